// The JSON text of a request body given either as one of the module's
// request records or as any JSON-serialisable Python value.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "binding/class_object.h"
#include "binding/json_bridge.h"

namespace velto {

// The record's own `to_api_json()` when `obj` is an object of class V (or a
// subclass) that can be borrowed for reading; its failures propagate. A
// record that is being changed at this moment is not an error here: it
// gives nothing, and the caller falls back like for any other object.
template <class V>
std::optional<std::string> record_api_json(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, class_type<V>())) return std::nullopt;
  std::optional<ClassRef<V>> record;
  try {
    record.emplace(ClassRef<V>::borrow(obj));
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::RuntimeError) throw;
    return std::nullopt;
  }
  return record->value().to_api_json();  // the borrow ends with the text made
}

// The record's `to_api_json()`, else the text of Python's `json.dumps` with
// its default settings, sent as it is (whatever dumps raises passes).
template <class V>
std::string record_or_python_json(PyObject* obj) {
  if (std::optional<std::string> text = record_api_json<V>(obj)) return std::move(*text);
  return py_to_json_text(obj);
}

}  // namespace velto
