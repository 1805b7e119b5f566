// The layout of every module object, object creation, borrowing and
// release. A class is a C++ value type V that declares
// `static ClassDecl python_class();` and has a row in the class catalogue;
// everything here is generic over V.
#pragma once

#include <Python.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/catalogue.h"
#include "binding/pyerror.h"
#include "binding/types.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "core/thread_id.h"

namespace velto {

// A value type that is a Python class of the module: it says what Python
// sees of it, and its row in the class catalogue names it.
template <class V>
concept PythonClass = requires {
  { V::python_class() } -> std::same_as<ClassDecl>;
};

// The value of a class whose own behaviour has not been written yet: it
// exists as a type with its name, doc and signature, and holds nothing.
struct Placeholder {};

constexpr std::uint64_t kExclusiveBorrow = ~std::uint64_t{0};

template <class V>
struct ClassObject {
  PyObject_HEAD V value;
  std::atomic<std::uint64_t> borrow_flag;
  // The thread that made the object, for thread-bound classes; 0 for
  // every other class (no thread has the id 0).
  std::uint64_t owner_thread;
};

template <class V>
inline ClassObject<V>* as_class_object(PyObject* obj) noexcept {
  return reinterpret_cast<ClassObject<V>*>(obj);
}

// The type of value type V's class, built on first use.
template <class V>
PyTypeObject* class_type() {
  // A cell never changes once full, so the pointer can be kept.
  static PyTypeObject* type = nullptr;
  if (!type) type = type_object(class_row<V>());
  return type;
}

// ---- creation --------------------------------------------------------

// Ends a value that was handed over to be placed in an object and could not
// be: what it owns (a file, a Python reference) is given up now rather than
// left in the caller's moved-from copy. A temporary, not a named local, so
// that a value with nothing to destroy draws no unused-variable warning.
template <class V>
void discard_value(V&& value) {
  static_cast<void>(std::remove_cvref_t<V>(std::move(value)));
}

// Places a value in a new object of `type`. On failure the value has been
// destroyed and the error is thrown.
template <class V>
PyRef alloc_in(V&& value, PyTypeObject* type) {
  // A class whose registered declaration names another value type would
  // get memory of the wrong size: refuse before writing into it.
  if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(ClassObject<V>))) {
    discard_value(std::move(value));
    throw_internal_fault(strfmt("class {} is declared with another value type", class_row<V>().name));
  }
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  PyObject* obj = alloc(type, 0);
  if (!obj) {
    PythonErrorPending error;  // SystemError when nothing was set
    discard_value(std::move(value));
    throw error;
  }
  auto* co = as_class_object<V>(obj);
  new (&co->value) V(std::move(value));
  new (&co->borrow_flag) std::atomic<std::uint64_t>(0);
  co->owner_thread = class_row<V>().thread_bound ? current_thread_id() : 0;
  return PyRef::steal(obj);
}

// The wrap path: a value made by the module's own code becomes an object
// of its class.
template <class V>
PyRef wrap(V&& value) {
  PyTypeObject* type;
  try {
    type = class_type<V>();
  } catch (...) {
    discard_value(std::move(value));
    throw;
  }
  return alloc_in<V>(std::move(value), type);
}

// ---- borrowing -------------------------------------------------------

inline std::string type_qualname(PyObject* obj) {
  PyRef qual = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (qual && PyUnicode_Check(qual.get())) {
    if (const char* s = PyUnicode_AsUTF8(qual.get())) return s;
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

// Type check in front of every borrow.
template <class V>
ClassObject<V>* downcast_checked(PyObject* obj) {
  PyTypeObject* type = class_type<V>();
  if (Py_TYPE(obj) != type && !PyType_IsSubtype(Py_TYPE(obj), type)) {
    throw Error(ErrorKind::TypeError,
                strfmt("'{}' object cannot be converted to '{}'", type_qualname(obj), class_row<V>().name));
  }
  return as_class_object<V>(obj);
}

template <class V>
void check_owner_thread(ClassObject<V>* co) {
  if (co->owner_thread == 0) return;
  std::uint64_t current = current_thread_id();
  if (current != co->owner_thread) {
    throw_internal_fault(strfmt("{} is unsendable, but sent to another thread (calling thread {}, owner thread {})",
                                type_path(class_row<V>()), current, co->owner_thread));
  }
}

inline void take_shared(std::atomic<std::uint64_t>& flag) {
  std::uint64_t seen = flag.load(std::memory_order_acquire);
  for (;;) {
    if (seen == kExclusiveBorrow) throw_runtime_error("Already mutably borrowed");
    if (flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) return;
  }
}

inline void take_exclusive(std::atomic<std::uint64_t>& flag) {
  std::uint64_t expected = 0;
  if (!flag.compare_exchange_strong(expected, kExclusiveBorrow, std::memory_order_acquire)) {
    throw_runtime_error("Already borrowed");
  }
}

// A shared borrow held for the length of a call.
template <class V>
class ClassRef {
 public:
  // Full borrow: type check, owner-thread check, counter.
  static ClassRef borrow(PyObject* obj) {
    ClassObject<V>* co = downcast_checked<V>(obj);
    check_owner_thread(co);
    take_shared(co->borrow_flag);
    return ClassRef(co);
  }
  // For objects whose type is known already (declared-field getters,
  // objects the module holds itself).
  static ClassRef borrow_unchecked(PyObject* obj) {
    ClassObject<V>* co = as_class_object<V>(obj);
    take_shared(co->borrow_flag);
    return ClassRef(co);
  }
  ClassRef(ClassRef&& o) noexcept : co_(std::exchange(o.co_, nullptr)) {}
  ClassRef& operator=(ClassRef&&) = delete;
  ~ClassRef() {
    if (co_) {
      co_->borrow_flag.fetch_sub(1, std::memory_order_release);
      Py_DECREF(reinterpret_cast<PyObject*>(co_));
    }
  }
  const V& operator*() const noexcept { return co_->value; }
  const V* operator->() const noexcept { return &co_->value; }
  const V& value() const noexcept { return co_->value; }
  PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(co_); }

 private:
  explicit ClassRef(ClassObject<V>* co) noexcept : co_(co) { Py_INCREF(reinterpret_cast<PyObject*>(co_)); }
  ClassObject<V>* co_;
};

// The exclusive borrow held for the length of a call.
template <class V>
class ClassRefMut {
 public:
  static ClassRefMut borrow(PyObject* obj) {
    ClassObject<V>* co = downcast_checked<V>(obj);
    check_owner_thread(co);
    take_exclusive(co->borrow_flag);
    return ClassRefMut(co);
  }
  static ClassRefMut borrow_unchecked(PyObject* obj) {
    ClassObject<V>* co = as_class_object<V>(obj);
    take_exclusive(co->borrow_flag);
    return ClassRefMut(co);
  }
  ClassRefMut(ClassRefMut&& o) noexcept : co_(std::exchange(o.co_, nullptr)) {}
  ClassRefMut& operator=(ClassRefMut&&) = delete;
  ~ClassRefMut() {
    if (co_) {
      co_->borrow_flag.store(0, std::memory_order_release);
      Py_DECREF(reinterpret_cast<PyObject*>(co_));
    }
  }
  V& operator*() const noexcept { return co_->value; }
  V* operator->() const noexcept { return &co_->value; }
  V& value() const noexcept { return co_->value; }
  PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(co_); }

 private:
  explicit ClassRefMut(ClassObject<V>* co) noexcept : co_(co) { Py_INCREF(reinterpret_cast<PyObject*>(co_)); }
  ClassObject<V>* co_;
};

// A plain strong reference to an object checked to be of class V, with no
// borrow (a loader keeps its dataset this way).
template <class V>
PyRef downcast(PyObject* obj) {
  downcast_checked<V>(obj);
  return PyRef::borrow(obj);
}

// ---- release ---------------------------------------------------------

// Reports an error of release as unraisable: release never raises.
void report_unraisable_current_exception() noexcept;
void free_class_object(PyObject* obj);

template <class V>
void dealloc(PyObject* obj) noexcept {
  drain_pending_releases();
  try {
    auto* co = as_class_object<V>(obj);
    bool destroy = true;
    if (co->owner_thread != 0 && co->owner_thread != current_thread_id()) {
      // The value holds references that belong to another thread's
      // objects: leave it, report, and free only the memory.
      std::string message =
          strfmt("{} is unsendable, but is being dropped on another thread", type_path(class_row<V>()));
      // Release can run while another exception propagates; keep it.
      PyObject *et, *ev, *etb;
      PyErr_Fetch(&et, &ev, &etb);
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(et, ev, etb);
      destroy = false;
    }
    if (destroy) {
      co->value.~V();
      co->borrow_flag.~atomic();
    }
    free_class_object(obj);
  } catch (...) {
    report_unraisable_current_exception();
  }
}

}  // namespace velto
