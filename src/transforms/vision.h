// The vision transforms without randomness: Compose, LoadImage, Resize,
// CenterCrop, ToTensor and Normalize. They carry their own logic and use
// Pillow, NumPy and PyTorch only for pixel work, each imported when a call
// needs it. Their objects hold only immutable state, so any thread holding
// the interpreter lock may use them.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/pyref.h"
#include "binding/types.h"

namespace velto {

struct Compose {
  std::vector<PyRef> transforms;
  static ClassDecl python_class();
};
struct LoadImage {
  static ClassDecl python_class();
};
struct Resize {
  std::uint32_t height;
  std::uint32_t width;
  static ClassDecl python_class();
};
struct CenterCrop {
  std::uint32_t height;
  std::uint32_t width;
  static ClassDecl python_class();
};
// The image ToTensor; the module attribute of that name is the text one.
struct VisionToTensor {
  static ClassDecl python_class();
};
struct Normalize {
  std::vector<float> mean;
  std::vector<float> stddev;
  static ClassDecl python_class();
};

}  // namespace velto
