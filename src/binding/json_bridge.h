// The crossing between Python objects and JSON. It always goes through
// Python's own `json` module, so Python sees exactly the conversions it
// knows, and through our reader and writer on the native side. One name
// per direction: json_to_py (C++ to Python), py_to_json (Python to C++).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "binding/pyref.h"
#include "core/json_value.h"

namespace velto {

// A JSON text our own writer made, handed to json_to_py as it is.
struct JsonText {
  std::string_view text;
};

// Value -> compact JSON text -> json.loads; every dict comes back with its
// keys in ascending order. The caller holds the lock.
PyRef json_to_py(const JsonValue& value);
PyRef json_to_py(JsonText json);

// json.dumps(obj) read back by our reader. Whatever dumps raises passes
// unchanged; a text the reader refuses (NaN, Infinity) fails with
// ValueError "Failed to parse {label} JSON: {reader's description}".
// Takes the lock when the caller does not hold it.
JsonValue py_to_json(PyObject* obj, std::string_view label);

// The same with a wording of the caller's own for the reader's refusal,
// "{}" standing for the reader's description.
struct JsonFailure {
  std::string_view message;
};
JsonValue py_to_json(PyObject* obj, JsonFailure failure);

// The text json.dumps makes of the object with its default settings: the
// body of a request whose dict argument is sent as Python writes it.
std::string py_to_json_text(PyObject* obj);

}  // namespace velto
