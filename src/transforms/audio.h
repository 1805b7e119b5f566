// The audio transforms: thin wrappers over the classes of the same name in
// `torchaudio.transforms`, one value type per class
// (AudioTransform<"Spectrogram">), all declared from one table in audio.cpp.
#pragma once

#include <string_view>

#include "binding/pyref.h"
#include "binding/types.h"
#include "transforms/outer_transform.h"

namespace velto {

// The table row of the audio transform called `name`.
const OuterClass& audio_class(std::string_view name);

template <ClassName Name>
struct AudioTransform {
  PyRef wrapped;  // the torchaudio object

  static ClassDecl python_class() { return outer_class_def<AudioTransform>(audio_class(Name.view())); }
};

}  // namespace velto
