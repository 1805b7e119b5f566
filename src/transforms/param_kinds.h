// Argument kinds of the transform constructors beyond the binding layer's
// own: numbers held in single precision, and (text, text) pairs.
#pragma once

#include <Python.h>

#include <string>

#include "binding/args.h"
#include "core/strfmt.h"

namespace velto {

// A number held as a 32-bit float. Anything the interpreter turns into a
// float is taken (float, int, objects with __float__ or __index__), so a
// float argument reaches an outside package widened back from single
// precision: 0.15 arrives as 0.15000000596046448.
struct Float32 {
  float value;
};

template <>
struct FromPy<Float32> {
  static Float32 convert(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    return Float32{static_cast<float>(v)};
  }
};

template <>
struct ToPy<Float32> {
  static PyRef convert(Float32 v) { return check(PyFloat_FromDouble(static_cast<double>(v.value))); }
};

// A tuple of exactly two str.
struct TextPair {
  std::string first;
  std::string second;
};

template <>
struct FromPy<TextPair> {
  static TextPair convert(PyObject* obj) {
    if (!PyTuple_Check(obj)) throw_conversion_error(obj, "tuple");
    Py_ssize_t size = PyTuple_GET_SIZE(obj);
    if (size != 2) {
      throw Error(ErrorKind::ValueError, strfmt("expected tuple of length 2, but got tuple of length {}", size));
    }
    return TextPair{FromPy<std::string>::convert(PyTuple_GET_ITEM(obj, 0)),
                    FromPy<std::string>::convert(PyTuple_GET_ITEM(obj, 1))};
  }
};

template <>
struct ToPy<TextPair> {
  static PyRef convert(const TextPair& pair) {
    PyRef first = ToPy<std::string>::convert(pair.first);
    PyRef second = ToPy<std::string>::convert(pair.second);
    return check(PyTuple_Pack(2, first.get(), second.get()));
  }
};

}  // namespace velto
