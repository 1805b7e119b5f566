#include "binding/argument_converters.h"

#include "binding/json_bridge.h"
#include "binding/pyerror.h"

namespace velto {

DumpedJson FromPy<DumpedJson>::convert(PyObject* obj) {
  return DumpedJson{py_to_json_text(obj == nullptr ? Py_None : obj)};
}

OptionalJson FromPy<OptionalJson>::convert(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return OptionalJson{};
  return OptionalJson{py_to_json(obj, JsonFailure{"Invalid JSON: {}"})};
}

PathList FromPy<PathList>::convert(PyObject* obj) {
  PathList list;
  if (obj == nullptr || obj == Py_None) return list;
  try {
    if (PyUnicode_Check(obj)) {
      list.paths.push_back(FromPy<std::string>::convert(obj));
      return list;
    }
    if (PySequence_Check(obj)) {
      const Py_ssize_t size = PySequence_Size(obj);
      if (size < 0) throw_python_error();
      list.paths.reserve(static_cast<std::size_t>(size));
      for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = check(PySequence_GetItem(obj, i));
        if (!PyUnicode_Check(item.get())) break;
        list.paths.push_back(FromPy<std::string>::convert(item.get()));
      }
      if (list.paths.size() == static_cast<std::size_t>(size)) return list;
    }
  } catch (...) {
    // Whatever kept the value from being a list of paths (a sequence that
    // fails to answer, a str with a lone surrogate), the caller gets the
    // one message; Ctrl-C and the internal fault are no such failure.
    drop_current_failure();
  }
  throw_value_error(kPathListMessage);
}

}  // namespace velto
