/*
 * Wraps the CPython calls of the data and transform subsystems so that each failure is thrown
 * rather than returned as null. Names given as text go through interned, so attribute reads,
 * method calls and dict access reuse one key object per text. run_python_source_for seeds a fresh
 * dict, runs the source there and reads one name back.
 */
#include "binding/python_calls.h"

#include <map>
#include <string>

namespace velto {

PyObject* interned(const char* text) {
  // One process-wide table: the module refuses sub-interpreters, so the
  // strings are never seen by another interpreter.
  static auto* table = new std::map<std::string, PyObject*, std::less<>>();
  // std::less<> lets find take a string_view, so a hit builds no std::string; the table is never
  // freed, so its references live to process end and are handed out borrowed.
  auto found = table->find(std::string_view(text));
  if (found != table->end()) return found->second;
  PyObject* key = PyUnicode_InternFromString(text);
  // Nothing is stored on failure, so the next call for the same text tries again.
  if (!key) throw_python_error();
  table->emplace(text, key);
  return key;
}

PyRef import_module(const char* name) { return check(PyImport_ImportModule(name)); }

PyRef import_or_value_error(const char* name, const char* message) {
  try {
    return import_module(name);
  } catch (...) {
    drop_current_failure();  // an interrupted import is not a missing package
  }
  throw_value_error(message);
}

PyRef attribute(PyObject* obj, const char* name) { return check(PyObject_GetAttr(obj, interned(name))); }

// Example: call_method(o, "get", {k}) builds [o, k] with count 2, so get is looked up on o and
// called with k as its one argument.
PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
  std::vector<PyObject*> vector;
  vector.reserve(args.size() + 1);
  vector.push_back(obj);
  vector.insert(vector.end(), args.begin(), args.end());
  return check(PyObject_VectorcallMethod(interned(name), vector.data(), vector.size(), nullptr));
}

void set_item(PyObject* dict, const char* key, PyObject* value) {
  if (PyDict_SetItem(dict, interned(key), value) < 0) throw_python_error();
}

PyObject* get_item(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemWithError(dict, interned(key));
  if (!value) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, interned(key));
    throw_python_error();
  }
  return value;
}

PyRef find_item(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemWithError(dict, interned(key));
  if (!value && PyErr_Occurred()) throw_python_error();
  return PyRef::borrow(value);
}

void run_python_source(const char* source, PyObject* namespace_dict) {
  if (!PyDict_GetItemString(namespace_dict, "__builtins__")) {
    if (PyDict_SetItemString(namespace_dict, "__builtins__", PyEval_GetBuiltins()) < 0) throw_python_error();
  }
  PyRef code = check(Py_CompileString(source, "<string>", Py_file_input));
  check(PyEval_EvalCode(code.get(), namespace_dict, namespace_dict));
}

PyRef run_python_source_for(const char* source, std::initializer_list<std::pair<const char*, PyObject*>> names,
                            const char* result, const char* missing_message) {
  // One namespace per call, so concurrent calls share no names.
  PyRef namespace_dict = check(PyDict_New());
  for (const auto& [name, value] : names) set_item(namespace_dict.get(), name, value);
  run_python_source(source, namespace_dict.get());
  PyObject* value = PyDict_GetItemWithError(namespace_dict.get(), interned(result));
  if (!value) {
    if (PyErr_Occurred()) throw_python_error();
    throw_runtime_error(missing_message);
  }
  // The borrow takes a new reference before namespace_dict, the value's other owner, is released
  // on return.
  return PyRef::borrow(value);
}

}  // namespace velto
