// Registration of the module's classes, in the order Python sees them.
#pragma once

#include <Python.h>

namespace velto {

// Appends `name` to the module's `__all__`, then sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* value);

// Registers the catalogue's registered classes, in its order: the core
// classes, then the vision, text and audio transforms.
int register_classes(PyObject* module);

}  // namespace velto
