/*
 * Puts each registered class from the catalogue onto a module as an attribute and appends its name
 * to the module's `__all__` list, which is created empty when the module has none. Both functions
 * return 0 on success, or -1 with a Python error set, and stop at the first failure.
 */
#include "class_registry.h"

#include "binding/catalogue.h"
#include "binding/pyref.h"
#include "binding/types.h"

namespace velto {

int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing attribute is treated as "no list yet"; any other lookup error is passed up.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  // From here `all_ref` owns the reference, so every return below releases it.
  PyRef all_ref = PyRef::steal(all);
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  if (PyList_Append(all, name) < 0) return -1;
  return PyObject_SetAttr(module, name, value);
}

int register_classes(PyObject* module) {
  for (const ClassRow& row : class_catalogue()) {
    if (!row.registered) continue;
    PyTypeObject* type = try_type_object(row);
    if (!type) return -1;
    PyRef name = PyRef::steal(PyUnicode_FromString(row.name));
    if (!name) return -1;
    if (add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  return 0;
}

}  // namespace velto
