#include "binding/class_object.h"

namespace velto {

void report_unraisable_current_exception() noexcept {
  PyObject *et, *ev, *etb;
  PyErr_Fetch(&et, &ev, &etb);
  set_error_from_current_exception();
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(et, ev, etb);
}

void free_class_object(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (!free_fn) throw_internal_fault("PyBaseObject_Type should have tp_free");
  free_fn(obj);
  // The allocation took a reference to the heap type; give it back only
  // after the memory is gone.
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace velto
