// Argument matching and conversion for every callable of the module.
// A callable's parameter names and defaults come from its text signature,
// the single source that Python also shows as `__text_signature__`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "core/error.h"
#include "core/secret.h"

namespace velto {

struct Parameter {
  std::string name;
  bool required = true;
  std::string default_text;                   // as written in the signature
  mutable PyObject* default_value = nullptr;  // made on first use, kept
};

// What the C++ function behind a text signature takes, its receiver left
// out: `count` parameters, of which the one at `variadic_at` (a VarArgs)
// collects the surplus positionals. No parameter type collects keywords, so
// a signature with a "**name" parameter never matches a function.
struct FunctionShape {
  std::size_t count = 0;
  std::optional<std::size_t> variadic_at;
};

struct ParameterList {
  std::string display_name;           // "VeltoRynClient.__new__()" or "join_ml_tags()"
  std::string signature;              // the text signature as the row writes it
  std::vector<Parameter> positional;  // positional-or-keyword parameters
  std::size_t required_count = 0;
  bool var_positional = false;  // collects surplus positionals (*extras)

  // Parses "(a, b=1, *rest)"; a leading "$self" is skipped. Needs the
  // interpreter lock: each default is made once here to prove it readable.
  // Every refusal below is the internal fault, so the class build or import
  // that declares the row stops, rather than every call failing later.
  //
  // The signature must list what `function` takes, in the same places: a
  // row that names fewer parameters would leave the function reading
  // arguments that were never matched, one that names more would drop what
  // the caller passed. A mismatch throws "{display_name}: the text
  // signature {signature} does not fit its C++ function: {n} parameters in
  // the signature, {m} parameters in the function", each count followed by
  // "(variadic at {i})" / "(keyword-rest at {i})" where one sits (counted
  // from 1).
  //
  // A name given to two parameters (the starred ones included) is refused:
  // "{display_name}: the text signature {signature} names '{name}' twice".
  //
  // The matcher takes the first `required_count` parameters as the
  // required ones, so a required parameter after one with a default is
  // refused: "{display_name}: the text signature {signature} lists the
  // required parameter '{name}' after a parameter with a default".
  //
  // A default must be one the matcher can make (see `make_default` in
  // args.cpp), else "{display_name}: the text signature {signature} gives
  // '{name}' the default {text}, which the argument parser cannot read (it
  // reads None, True, False, a decimal number, or a string in quotes
  // without backslashes or inner quotes)". An integer is read as Python's
  // grammar reads it, so "007" is refused, as `inspect` would refuse it.
  static ParameterList parse(std::string display_name, std::string_view signature, FunctionShape function);
};

// Installs `parsed` as the parameter list `held` of one bound C++ function.
// The entry points CPython calls are made per C++ function and receive no
// word of the row they serve, so the list is kept per function: a second
// row for the same function would silently give both rows its parameters.
// Such a row is refused with the internal fault "{display_name}: the text
// signature {signature} is a second row for the C++ function of {other
// display_name} {other signature}; a C++ function serves one row, so give
// this row a function of its own". The same row declared again (a class
// built once more) is no second row.
void bind_parameter_list(ParameterList& held, ParameterList parsed);

// The result of matching: one borrowed object per parameter (the default
// object when not given), plus the surplus positionals when collected.
struct MatchedArguments {
  std::vector<PyObject*> slots;
  PyRef extras;  // tuple, only for var_positional callables
};

MatchedArguments extract_arguments_fastcall(const ParameterList& params, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
MatchedArguments extract_arguments_tuple(const ParameterList& params, PyObject* args, PyObject* kwargs);

// Called with a conversion error pending: an exact TypeError becomes
// "argument '{}': {}" whose __cause__ is the original; anything else stays.
void wrap_argument_error(const char* name) noexcept;

// ---- conversions from Python -------------------------------------------

std::string python_type_name(PyObject* obj);
[[noreturn]] void throw_conversion_error(PyObject* obj, const char* expected);

template <class T, class Enable = void>
struct FromPy;

template <>
struct FromPy<PyObject*> {
  static PyObject* convert(PyObject* obj) { return obj; }
};

template <>
struct FromPy<PyRef> {
  static PyRef convert(PyObject* obj) { return PyRef::borrow(obj); }
};

template <>
struct FromPy<std::string> {
  static std::string convert(PyObject* obj);
};

// Read straight into the wiped buffer, so no stray copy of a password is
// left behind in freed memory.
template <>
struct FromPy<SecretString> {
  static SecretString convert(PyObject* obj);
};

template <>
struct FromPy<bool> {
  static bool convert(PyObject* obj);
};

template <>
struct FromPy<double> {
  static double convert(PyObject* obj);
};

long long convert_to_long_long(PyObject* obj);
unsigned long long convert_to_unsigned_long_long(PyObject* obj);

template <class T>
struct FromPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T convert(PyObject* obj) {
    if constexpr (std::is_signed_v<T>) {
      long long v = convert_to_long_long(obj);
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        throw Error(ErrorKind::OverflowError, "out of range integral type conversion attempted");
      }
      return static_cast<T>(v);
    } else {
      unsigned long long v = convert_to_unsigned_long_long(obj);
      if (v > std::numeric_limits<T>::max()) {
        throw Error(ErrorKind::OverflowError, "out of range integral type conversion attempted");
      }
      return static_cast<T>(v);
    }
  }
};

template <class T>
struct FromPy<std::optional<T>> {
  static std::optional<T> convert(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return FromPy<T>::convert(obj);
  }
};

// A sequence of items (a plain str is refused, though it is a sequence).
template <class T>
struct FromPy<std::vector<T>> {
  static std::vector<T> convert(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
      throw Error(ErrorKind::TypeError, "'str' object cannot be converted to a list; pass a list of items");
    }
    if (!PySequence_Check(obj)) throw_conversion_error(obj, "Sequence");
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw_python_error();
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = check(PySequence_GetItem(obj, i));
      out.push_back(FromPy<T>::convert(item.get()));
    }
    return out;
  }
};

// ---- conversions to Python -----------------------------------------------

PyRef to_py_string(std::string_view text);

template <class T, class Enable = void>
struct ToPy;

// An empty reference converts to None.
template <>
struct ToPy<PyRef> {
  static PyRef convert(PyRef&& v) { return v ? std::move(v) : PyRef::borrow(Py_None); }
  static PyRef convert(const PyRef& v) { return v ? v.clone() : PyRef::borrow(Py_None); }
};
template <>
struct ToPy<std::string> {
  static PyRef convert(const std::string& v) { return to_py_string(v); }
};
template <>
struct ToPy<bool> {
  static PyRef convert(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
};
template <>
struct ToPy<double> {
  static PyRef convert(double v) { return check(PyFloat_FromDouble(v)); }
};
template <class T>
struct ToPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static PyRef convert(T v) {
    if constexpr (std::is_signed_v<T>) {
      return check(PyLong_FromLongLong(v));
    } else {
      return check(PyLong_FromUnsignedLongLong(v));
    }
  }
};

// Containers hand their items on as they were given: moved out of a
// container that is given up (a function's result), copied otherwise.
template <class T>
struct ToPy<std::optional<T>> {
  template <class Opt>
  static PyRef convert(Opt&& v) {
    if (!v) return PyRef::borrow(Py_None);
    return ToPy<T>::convert(std::forward<Opt>(v).value());
  }
};
// A new list; when an item cannot be converted, those made so far are
// released and the error is thrown.
template <class T>
struct ToPy<std::vector<T>> {
  template <class Vec>
  static PyRef convert(Vec&& v) {
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyRef item;
      if constexpr (std::is_rvalue_reference_v<Vec&&>) {
        item = ToPy<T>::convert(std::move(v[i]));
      } else {
        item = ToPy<T>::convert(v[i]);
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  }
};

template <class R, class F>
PyObject* call_and_convert(F&& f) {
  if constexpr (std::is_void_v<R>) {
    f();
    Py_RETURN_NONE;
  } else {
    return ToPy<std::decay_t<R>>::convert(f()).release();
  }
}

// Whether a TypeError of T's conversion is reported as "argument '{}':
// {}". A converter whose errors belong to the value itself (json.dumps
// refusing an object) says `static constexpr bool names_argument = false;`
// and its errors pass unchanged.
template <class T>
constexpr bool names_argument_in_errors() {
  if constexpr (requires { FromPy<T>::names_argument; }) {
    return FromPy<T>::names_argument;
  } else {
    return true;
  }
}

// Converts slot `i` of a match to parameter type T, naming the parameter
// in a TypeError.
template <class T>
T convert_argument(const MatchedArguments& matched, const ParameterList& params, std::size_t i) {
  try {
    return FromPy<T>::convert(matched.slots[i]);
  } catch (...) {
    set_error_from_current_exception();
    if constexpr (names_argument_in_errors<T>()) wrap_argument_error(params.positional[i].name.c_str());
    throw_python_error();
  }
}

}  // namespace velto
