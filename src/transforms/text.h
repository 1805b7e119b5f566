// The text transforms: thin wrappers over the classes of the same name in
// `torchtext.transforms`, one value type per class
// (TextTransform<"Truncate">), all declared from one table in text.cpp.
#pragma once

#include <string_view>

#include "binding/pyref.h"
#include "binding/types.h"
#include "transforms/outer_transform.h"

namespace velto {

// The table row of the text transform called `name`.
const OuterClass& text_class(std::string_view name);

// LabelToIndex's `label_names`: a new list of str from the torchtext
// object's attribute, at every read.
PyRef read_label_names(const PyRef& wrapped);

template <ClassName Name>
struct TextTransform {
  PyRef wrapped;  // the torchtext object

  static ClassDecl python_class() {
    ClassDef<TextTransform> def = outer_class_def<TextTransform>(text_class(Name.view()));
    if constexpr (Name.view() == "LabelToIndex") def.template getter<&label_names>("label_names");
    return def;
  }

 private:
  static PyRef label_names(const TextTransform& self) { return read_label_names(self.wrapped); }
};

}  // namespace velto
