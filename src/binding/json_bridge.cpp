/*
 * Converts between Python objects and native JSON values by passing text through Python's `json`
 * module. Native to Python, values are written by our writer and parsed by json.loads. Python to
 * native, json.dumps text is parsed by our reader.
 */
#include "binding/json_bridge.h"

#include "binding/args.h"
#include "binding/pyerror.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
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
    // Writer errors are reported to Python as ValueError carrying the writer's message.
    append_json(text, value);
  } catch (const Error& e) {
    throw_value_error(strfmt("Serialization error: {}", e.message()));
  }
  return json_to_py(JsonText{text});
}

PyRef json_to_py(JsonText json) {
  PyRef loads = json_function("loads");
  // Uses the text's own length, so the view does not need a terminating NUL.
  PyRef py_text = check(PyUnicode_FromStringAndSize(json.text.data(), static_cast<Py_ssize_t>(json.text.size())));
  return check(PyObject_CallOneArg(loads.get(), py_text.get()));
}

JsonValue py_to_json(PyObject* obj, JsonFailure failure) {
  // The lock is taken before any Python call, including dumps inside py_to_json_text.
  GilAcquire gil;  // a no-op cost when the lock is held already
  std::string text = py_to_json_text(obj);
  try {
    return parse_json(text);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt(failure.message, e.description()));
  }
}

JsonValue py_to_json(PyObject* obj, std::string_view label) {
  // The trailing "{}" is inserted literally, so it survives as the slot for the reader's
  // description. For example, label "request" yields "Failed to parse request JSON: {}".
  const std::string message = strfmt("Failed to parse {} JSON: {}", label, "{}");
  return py_to_json(obj, JsonFailure{message});
}

std::string py_to_json_text(PyObject* obj) {
  PyRef dumps = json_function("dumps");
  PyRef text = check(PyObject_CallOneArg(dumps.get(), obj));
  // dumps normally returns str. Anything else is reported as a conversion error rather than being
  // read.
  if (!PyUnicode_Check(text.get())) throw_conversion_error(text.get(), "str");
  return FromPy<std::string>::convert(text.get());
}

}  // namespace velto
