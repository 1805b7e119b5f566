// Thin wrappers over the transform objects of an outside Python package
// (the text and the audio transforms). Each class is one row of a table:
// the module that holds the outside class of the same name, how the
// converted arguments are handed to it, the kind of every constructor
// parameter, and the form of its call. Parameter names and defaults come
// from the class's catalogue signature; the row's names are checked
// against it when the class is built.
//
// Every object holds the one outside object its constructor built and is
// bound to the thread that made it (its catalogue row says kBound).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/bindings.h"
#include "binding/catalogue.h"
#include "binding/class_object.h"
#include "binding/types.h"
#include "transforms/param_kinds.h"

namespace velto {

// What a parameter accepts, and what reaches the outside class. A
// parameter whose signature default is None is optional: absent or None
// means it has no value; any other value follows its kind.
enum class ParamKind {
  Text,         // a str; handed on as a new str
  Flag,         // True or False (or a NumPy boolean); ints are refused
  Int,          // a 32-bit signed integer (anything with __index__)
  Real,         // a number, held as a 32-bit float
  TextList,     // a sequence (not a str) of str; a new list
  PatternList,  // a sequence (not a str) of (str, str) tuples; a new list of new tuples
  Object,       // any object, handed on as itself
  ObjectList,   // a sequence (not a str) of any objects; a tuple of the same objects
};

// When a parameter with a value is passed on.
enum class PassRule {
  Always,  // whenever the form of the hand-on passes it
  IfTrue,  // a flag passed only when True (the outside class's default is False)
};

struct OuterParam {
  std::string_view name;
  ParamKind kind;
  // For an optional str parameter: the text sent when it has no value.
  const char* fixed_text = nullptr;
  PassRule rule = PassRule::Always;
};

// How the converted constructor arguments are handed to the outside class.
enum class HandOn {
  Positional,             // every parameter in order, None for no value
  PositionalLastIfGiven,  // the same, but the last one only when it has a value
  Spread,                 // the items of the single sequence parameter, in order
  Keywords,               // every parameter by name, None for no value
  KeywordsIfGiven,        // by name, leaving out parameters without a value
};

// The call of an object: its input alone, or its input and one number
// (None there meaning "call with the input alone").
enum class CallForm { Input, InputAndReal };

struct OuterClass {
  std::string_view name;  // the class's name here and in the outside module
  const char* module;     // "torchaudio.transforms"
  HandOn hand_on;
  std::vector<OuterParam> params;
  CallForm call = CallForm::Input;
  const char* call_signature = "($self, input)";
};

// A class name as a template argument, so each wrapper class gets a value
// type of its own: TextTransform<"Truncate">.
template <std::size_t N>
struct ClassName {
  char text[N];
  constexpr ClassName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

// Binds and converts the constructor arguments, imports the module, and
// builds the outside object. Every argument is converted before anything is
// imported, so a bad argument is reported even where the package is missing.
PyRef build_outer_object(const OuterClass& spec, const ParameterList& params, PyObject* args, PyObject* kwargs);

// The constructor's parameter list, from the class's catalogue row; throws
// the internal fault when the table row's names differ from the signature's.
ParameterList outer_parameters(const OuterClass& spec, const ClassRow& row);

// The row named `name` of a table; throws the internal fault when missing.
const OuterClass& find_outer_class(const std::vector<OuterClass>& table, std::string_view name);

namespace detail {

template <class V>
struct OuterStatics {
  static inline const OuterClass* spec = nullptr;
  static inline ParameterList params;
};

template <class V>
PyObject* outer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using S = OuterStatics<V>;
    PyRef wrapped = build_outer_object(*S::spec, S::params, args, kwargs);
    return alloc_in(V{std::move(wrapped)}, type).release();
  });
}

template <class V>
PyRef call_with_input(const V& self, PyObject* input) {
  return check(PyObject_CallOneArg(self.wrapped.get(), input));
}

template <class V>
PyRef call_with_input_and_real(const V& self, PyObject* input, std::optional<Float32> extra) {
  if (!extra) return check(PyObject_CallOneArg(self.wrapped.get(), input));
  PyRef value = ToPy<Float32>::convert(*extra);
  return check(PyObject_CallFunctionObjArgs(self.wrapped.get(), input, value.get(), nullptr));
}

}  // namespace detail

// The class of wrapper value type V (`PyRef wrapped;`) from its table row:
// the constructor and the call; the caller may add members.
template <class V>
ClassDef<V> outer_class_def(const OuterClass& spec) {
  using S = detail::OuterStatics<V>;
  S::params = outer_parameters(spec, class_row<V>());
  S::spec = &spec;
  ClassDef<V> def;
  def.slot(PyType_Slot{Py_tp_new, reinterpret_cast<void*>(&detail::outer_new<V>)});
  if (spec.call == CallForm::Input) {
    def.template call<&detail::call_with_input<V>>(spec.call_signature);
  } else {
    def.template call<&detail::call_with_input_and_real<V>>(spec.call_signature);
  }
  return def;
}

}  // namespace velto
