// The crossing between Python objects and JSON. It always goes through
// Python's own `json` module, so Python sees exactly the conversions it
// knows, and through our reader and writer on the native side.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "binding/pyref.h"

namespace velto {

// Value -> compact JSON text -> json.loads. The caller holds the lock.
PyRef json_to_py(const JsonValue& value);

// json.loads of a JSON text.
PyRef python_json_loads(std::string_view text);

// json.dumps(obj) read back by our reader; a text the reader refuses (NaN,
// Infinity) fails with ValueError `message_prefix` + the reader's words.
JsonValue python_to_json_value(PyObject* obj, std::string_view message_prefix);

// json.dumps(obj) -> our reader; a text the reader refuses fails with
// "Failed to parse {label} JSON: {}". Takes the lock when not held.
JsonValue py_to_json(PyObject* obj, const char* label);

// The text json.dumps makes of the object, with its default settings.
std::string python_json_dumps(PyObject* obj);

// Nothing for an absent argument or None, else the dumped object read back
// ("Invalid JSON: {}" when the reader refuses it).
std::optional<JsonValue> optional_python_to_json(PyObject* obj);

// Nothing for an absent argument or None; one path for a str; else a
// sequence of str.
std::optional<std::vector<std::string>> extract_path_list(PyObject* obj);

}  // namespace velto
