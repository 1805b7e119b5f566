#include "binding/json_bridge.h"

#include "binding/args.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "binding/pyerror.h"
#include "core/strfmt.h"

namespace velto {
namespace {

// Imported on every call: no reference to the module outlives the call.
PyRef json_function(const char* name) {
  PyRef module = check(PyImport_ImportModule("json"));
  return check(PyObject_GetAttrString(module.get(), name));
}

}  // namespace

PyRef json_to_py(const JsonValue& value) {
  std::string text;
  text.reserve(128);
  try {
    write_json_into(text, value);
  } catch (const Error& e) {
    throw_value_error(strfmt("Serialization error: {}", e.message()));
  }
  return python_json_loads(text);
}

PyRef python_json_loads(std::string_view text) {
  PyRef loads = json_function("loads");
  PyRef py_text = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  return check(PyObject_CallOneArg(loads.get(), py_text.get()));
}

JsonValue python_to_json_value(PyObject* obj, std::string_view message_prefix) {
  std::string text = python_json_dumps(obj);
  try {
    return parse_json(text);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("{}{}", message_prefix, e.what()));
  }
}

std::string python_json_dumps(PyObject* obj) {
  PyRef dumps = json_function("dumps");
  PyRef text = check(PyObject_CallOneArg(dumps.get(), obj));
  if (!PyUnicode_Check(text.get())) throw_conversion_error(text.get(), "str");
  return FromPy<std::string>::convert(text.get());
}

JsonValue py_to_json(PyObject* obj, const char* label) {
  GilAcquire gil;  // a no-op cost when the lock is held already
  return python_to_json_value(obj, strfmt("Failed to parse {} JSON: ", label));
}

std::optional<JsonValue> optional_python_to_json(PyObject* obj) {
  if (!obj || obj == Py_None) return std::nullopt;
  return python_to_json_value(obj, "Invalid JSON: ");
}

std::optional<std::vector<std::string>> extract_path_list(PyObject* obj) {
  if (!obj || obj == Py_None) return std::nullopt;
  try {
    if (PyUnicode_Check(obj)) return std::vector<std::string>{FromPy<std::string>::convert(obj)};
    if (!PySequence_Check(obj)) throw_value_error("");
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw_python_error();
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = check(PySequence_GetItem(obj, i));
      if (!PyUnicode_Check(item.get())) throw_value_error("");
      paths.push_back(FromPy<std::string>::convert(item.get()));
    }
    return paths;
  } catch (PythonErrorPending&) {
  } catch (const Error&) {
  }
  // Whatever went wrong, the caller gets the one message.
  throw_value_error("artifact paths must be a string or a list of strings");
}

}  // namespace velto
