/*
 * Turns a table row into a live outside object. build_outer_object binds the Python arguments to
 * the catalogue parameter list and converts each one by its kind through hand_on_value. It then
 * imports the module, fetches the class and calls it in the row's hand-on form. outer_parameters
 * and find_outer_class run when a wrapper class is declared, and stop with an internal fault when
 * a row and its signature disagree. Conversion failures leave as Python exceptions through
 * throw_python_error.
 */
#include "transforms/outer_transform.h"

#include <cstdint>
#include <string>

#include "core/strfmt.h"

namespace velto {
namespace {

template <class T>
PyRef convert_kind(PyObject* value) {
  // The round trip through the C++ type both checks the value and normalises it. A NumPy boolean
  // reaches the outside class as True, and a Real of 0.1 arrives as the float32 value
  // 0.10000000149011612.
  return ToPy<T>::convert(FromPy<T>::convert(value));
}

PyRef object_tuple(std::vector<PyRef> items) {
  PyRef tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyTuple_SET_ITEM takes over the reference, so each item is released rather than copied.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

// The object handed on for one argument (the matched object, or the
// signature's default), or no value. A TypeError of the conversion is named
// after the parameter; any other error (OverflowError for an int out of
// range) passes unchanged.
std::optional<PyRef> hand_on_value(const OuterParam& param, const Parameter& signature, PyObject* value) {
  // Optional means no default is required and the default text is exactly "None"; only then does
  // None mean no value.
  const bool optional = !signature.required && signature.default_text == "None";
  if (optional && value == Py_None) {
    if (param.fixed_text) return to_py_string(param.fixed_text);
    return std::nullopt;
  }
  PyRef converted;
  try {
    switch (param.kind) {
      case ParamKind::Text: converted = convert_kind<std::string>(value); break;
      case ParamKind::Flag: converted = convert_kind<bool>(value); break;
      case ParamKind::Int: converted = convert_kind<std::int32_t>(value); break;
      case ParamKind::Real: converted = convert_kind<Float32>(value); break;
      case ParamKind::TextList: converted = convert_kind<std::vector<std::string>>(value); break;
      case ParamKind::PatternList: converted = convert_kind<std::vector<TextPair>>(value); break;
      case ParamKind::Object: converted = PyRef::borrow(value); break;
      case ParamKind::ObjectList: converted = object_tuple(FromPy<std::vector<PyRef>>::convert(value)); break;
    }
  } catch (...) {
    // Any C++ exception becomes the current Python error first, so wrap_argument_error can name
    // the parameter before it is raised again.
    set_error_from_current_exception();
    wrap_argument_error(signature.name.c_str());
    throw_python_error();
  }
  // A flag with IfTrue is dropped unless it converted to True: GriffinLim with normalized=False
  // passes no keyword at all.
  if (param.rule == PassRule::IfTrue && converted.get() != Py_True) return std::nullopt;
  return converted;
}

PyRef none() { return PyRef::borrow(Py_None); }

PyRef call_outer_class(const OuterClass& spec, const ParameterList& params, std::vector<std::optional<PyRef>>& values,
                       PyObject* outer_class) {
  switch (spec.hand_on) {
    case HandOn::Positional:
    case HandOn::PositionalLastIfGiven: {
      std::size_t count = values.size();
      // Only the last slot can be dropped. Three values with the last missing give a 2-tuple,
      // while a missing middle value still sends None.
      if (spec.hand_on == HandOn::PositionalLastIfGiven && count > 0 && !values.back()) --count;
      PyRef args = check(PyTuple_New(static_cast<Py_ssize_t>(count)));
      for (std::size_t i = 0; i < count; ++i) {
        PyRef item = values[i] ? std::move(*values[i]) : none();
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return check(PyObject_Call(outer_class, args.get(), nullptr));
    }
    case HandOn::Spread: {
      // The single sequence parameter was converted to a tuple of its items.
      PyRef args = values.empty() || !values[0] ? check(PyTuple_New(0)) : std::move(*values[0]);
      return check(PyObject_Call(outer_class, args.get(), nullptr));
    }
    case HandOn::Keywords:
    case HandOn::KeywordsIfGiven: {
      PyRef args = check(PyTuple_New(0));
      PyRef kwargs = check(PyDict_New());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Keywords sends None for a missing value, while KeywordsIfGiven leaves the name out so
        // the outside default applies.
        if (!values[i] && spec.hand_on == HandOn::KeywordsIfGiven) continue;
        PyRef item = values[i] ? std::move(*values[i]) : none();
        // Keyword names come from the signature, which outer_parameters has checked against the
        // row.
        if (PyDict_SetItemString(kwargs.get(), params.positional[i].name.c_str(), item.get()) < 0) {
          throw_python_error();
        }
      }
      return check(PyObject_Call(outer_class, args.get(), kwargs.get()));
    }
  }
  // Reached only for a hand-on value outside the enum's cases.
  throw_internal_fault("unknown hand-on form");
}

}  // namespace

PyRef build_outer_object(const OuterClass& spec, const ParameterList& params, PyObject* args, PyObject* kwargs) {
  MatchedArguments matched = extract_arguments_tuple(params, args, kwargs);
  std::vector<std::optional<PyRef>> values;
  // values[i] lines up with spec.params[i] and params.positional[i]; outer_parameters makes sure
  // the two lists agree in count and names.
  values.reserve(spec.params.size());
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    values.push_back(hand_on_value(spec.params[i], params.positional[i], matched.slots[i]));
  }
  // The interpreter's module cache makes every import after the first a
  // dictionary look-up; no reference to the module is kept.
  PyRef module = check(PyImport_ImportModule(spec.module));
  // Copied because a string_view need not end in a NUL, which PyObject_GetAttrString expects.
  const std::string name(spec.name);
  PyRef outer_class = check(PyObject_GetAttrString(module.get(), name.c_str()));
  return call_outer_class(spec, params, values, outer_class.get());
}

ParameterList outer_parameters(const OuterClass& spec, const ClassRow& row) {
  // The table row is the constructor's function: the signature lists as
  // many parameters, and then the same names.
  ParameterList params = ParameterList::parse(strfmt("{}.__new__()", row.name), row.text_signature,
                                              FunctionShape{spec.params.size(), std::nullopt});
  // The class name must match as well as every parameter name, since the row's name is also what
  // gets fetched from the module.
  bool same = spec.name == row.name;
  for (std::size_t i = 0; same && i < spec.params.size(); ++i) {
    same = params.positional[i].name == spec.params[i].name;
  }
  if (!same) {
    throw_internal_fault(strfmt("the transform row of {} differs from its signature {}", row.name, row.text_signature));
  }
  return params;
}

const OuterClass& find_outer_class(const std::vector<OuterClass>& table, std::string_view name) {
  // A linear search; the first row with the name wins.
  for (const OuterClass& row : table) {
    if (row.name == name) return row;
  }
  throw_internal_fault(strfmt("no transform row for class {}", name));
}

}  // namespace velto
