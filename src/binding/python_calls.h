// Small calls into Python for the subsystems that drive outside packages
// (data loaders, transforms): imports at the point of use, attribute reads,
// method calls and dict entries under interned keys. Every failure is thrown
// as the pending Python error (or our own error for the "is required"
// imports).
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "core/error.h"

namespace velto {

// The key object of a text used on every call, made once and kept.
PyObject* interned(const char* text);

PyRef import_module(const char* name);

// The module, or ValueError `message` when it cannot be imported: the
// package's own exception is dropped, as the message names what to install.
// An interrupt during the import (anything but an Exception) passes as it is.
PyRef import_or_value_error(const char* name, const char* message);

PyRef attribute(PyObject* obj, const char* name);

PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args);

// dict[key] = value, the key interned.
void set_item(PyObject* dict, const char* key, PyObject* value);
// dict[key] (borrowed), the key interned; a missing key throws KeyError.
PyObject* get_item(PyObject* dict, const char* key);
// dict[key] as a new reference, the key interned; empty when missing.
PyRef find_item(PyObject* dict, const char* key);

// Compiles `source` as a module named "<string>" in "exec" mode and runs it
// with `namespace_dict` as both its globals and its locals (the builtins
// made available); an exception of the source is thrown as it is.
void run_python_source(const char* source, PyObject* namespace_dict);

// Runs `source` in a fresh namespace seeded with `names` and returns what
// it left under `result`; RuntimeError `missing_message` when nothing.
PyRef run_python_source_for(const char* source, std::initializer_list<std::pair<const char*, PyObject*>> names,
                            const char* result, const char* missing_message);

}  // namespace velto
