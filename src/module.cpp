// The module's entry point: what runs on `import velto_ryn`.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "class_registry.h"
#include "module_functions.h"

namespace velto {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velto_ryn",
    "A Python module implemented in C++.",
    0,  // no per-module state: one module object for the process
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The first interpreter that imported the module; the objects of the
// module are tied to it, so other interpreters are refused.
std::atomic<std::int64_t> owner_interpreter{-1};
// Set once after a successful initialisation, then handed out again.
PyObject* module_object = nullptr;

int module_init(PyObject* module) {
  // A function row whose signature does not fit its function stops the
  // import here, as a Python error rather than a C++ exception.
  const std::vector<PyMethodDef>* defs =
      entry_guard<const std::vector<PyMethodDef>*>(nullptr, [] { return &module_function_defs(); });
  if (!defs) return -1;
  for (const PyMethodDef& def : *defs) {
    PyRef name = PyRef::steal(PyUnicode_FromString("velto_ryn"));
    if (!name) return -1;
    PyRef function = PyRef::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), module, name.get()));
    if (!function) return -1;
    PyRef fname = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!fname) return -1;
    if (add_to_module(module, fname.get(), function.get()) < 0) return -1;
  }
  return register_classes(module);
}

}  // namespace
}  // namespace velto

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velto_ryn() {
  using namespace velto;
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "velto_ryn does not support sub-interpreters: it can only be imported in the interpreter "
                    "that imported it first");
    return nullptr;
  }
  if (module_object) return Py_NewRef(module_object);
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (module_init(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  module_object = Py_NewRef(module);
  return module;
}
