/*
 * Maps C++ errors to Python exceptions and back, and renders failures as "Type: message" text. It
 * also defines the process-wide InternalFault type and per-thread scopes for quiet faults and
 * interrupt flags. References released by threads that do not hold the interpreter lock are queued
 * under a mutex. They are dropped later by drain_pending_releases on a thread that does hold the
 * lock.
 */
#include "binding/pyerror.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace velto {

PythonErrorPending::PythonErrorPending() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // With nothing pending, a SystemError is recorded instead, so the object always has a type.
  if (!type) {
    type = Py_NewRef(PyExc_SystemError);
    value = PyUnicode_FromString("attempted to fetch exception but none was set");
  }
  PyErr_NormalizeException(&type, &value, &tb);
  // Normalizing can produce a fresh value, so the traceback is attached to it explicitly.
  if (tb && value) PyException_SetTraceback(value, tb);
  type_ = PyRef::steal(type);
  value_ = PyRef::steal(value);
  traceback_ = PyRef::steal(tb);
}

// Ownership of all three references moves to the interpreter. A second restore would pass nulls
// and clear the error indicator.
void PythonErrorPending::restore() noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

void throw_python_error() { throw PythonErrorPending(); }

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TypeError: return PyExc_TypeError;
    case ErrorKind::ValueError: return PyExc_ValueError;
    case ErrorKind::RuntimeError: return PyExc_RuntimeError;
    case ErrorKind::PermissionError: return PyExc_PermissionError;
    case ErrorKind::ConnectionError: return PyExc_ConnectionError;
    case ErrorKind::TimeoutError: return PyExc_TimeoutError;
    case ErrorKind::OSError: return PyExc_OSError;
    case ErrorKind::IndexError: return PyExc_IndexError;
    case ErrorKind::AttributeError: return PyExc_AttributeError;
    case ErrorKind::ImportError: return PyExc_ImportError;
    case ErrorKind::OverflowError: return PyExc_OverflowError;
    case ErrorKind::SystemError: return PyExc_SystemError;
    case ErrorKind::MemoryError: return PyExc_MemoryError;
    case ErrorKind::InternalFault: return internal_fault_type();
  }
  // Reached only for a value outside the enumerators.
  return PyExc_SystemError;
}

namespace {

// type(e).__name__: a heap type's tp_name carries its module in front.
std::string short_type_name(PyObject* type) {
  std::string_view name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  // For example, "velto_ryn.InternalFault" becomes "InternalFault", while a name with no dot is
  // kept whole.
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

}  // namespace

std::string failure_text(const Error& error) {
  return short_type_name(exception_type(error.kind())) + ": " + error.message();
}

std::string failure_text(const PythonErrorPending& pending) {
  PyObject* value = pending.value();
  if (value == nullptr) return "SystemError: no exception";
  std::string text = short_type_name(reinterpret_cast<PyObject*>(Py_TYPE(value))) + ": ";
  PyRef str = PyRef::steal(PyObject_Str(value));
  const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (utf8 != nullptr) {
    text += utf8;
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

namespace {

// What `except Exception` would catch: Ctrl-C and sys.exit() are no
// failure of the step that a caller chose to tolerate or to reword.
bool is_ordinary_failure(const PythonErrorPending& pending) {
  PyObject* value = pending.value();
  return value == nullptr || PyErr_GivenExceptionMatches(value, PyExc_Exception);
}

}  // namespace

std::string current_failure_text() {
  try {
    // Must be called inside a catch handler. Exceptions of other types leave this function
    // unchanged, as do internal faults and non-Exception Python errors.
    throw;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::InternalFault) throw;
    return failure_text(e);
  } catch (const PythonErrorPending& pending) {
    if (!is_ordinary_failure(pending)) throw;
    return failure_text(pending);
  }
}

// Swallows an ordinary failure silently and rethrows everything else, like current_failure_text.
void drop_current_failure() {
  try {
    throw;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::InternalFault) throw;
  } catch (const PythonErrorPending& pending) {
    if (!is_ordinary_failure(pending)) throw;
  }
}

PyRef make_exception(const Error& error) {
  PyObject* type = exception_type(error.kind());
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(error.message().data(), static_cast<Py_ssize_t>(error.message().size()), "replace"));
  // An empty result means creating the exception failed and that failure is now the pending Python
  // error.
  if (!message) return PyRef();
  PyRef exc = PyRef::steal(PyObject_CallOneArg(type, message.get()));
  if (!exc) return PyRef();
  if (const Error* cause = error.cause()) {
    PyRef cause_exc = make_exception(*cause);
    // Causes are converted recursively, so a chain of Errors becomes a chain of __cause__ links.
    if (cause_exc) PyException_SetCause(exc.get(), cause_exc.release());
  }
  return exc;
}

void set_python_error(const Error& error) {
  if (error.kind() == ErrorKind::InternalFault) {
    raise_internal_fault(error.message());
    return;
  }
  PyRef exc = make_exception(error);
  if (!exc) return;  // creating it failed; that error is now set
  // The instance's own type is passed so the raised exception keeps the mapped class.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

PyObject* internal_fault_type() {
  // Made once and kept for the life of the process, like the class types.
  static PyObject* type =
      PyErr_NewExceptionWithDoc("velto_ryn.InternalFault", "Raised when the module meets a broken internal invariant.",
                                PyExc_BaseException, nullptr);
  // If creating the type fails, SystemError is used, and later calls retry nothing because the
  // static is already initialised.
  return type ? type : PyExc_SystemError;
}

namespace {
// Nesting counters and pointers per thread. Each scope affects only its own thread.
thread_local int t_quiet_faults = 0;
thread_local const std::atomic<bool>* t_interrupt = nullptr;
}  // namespace

QuietInternalFaults::QuietInternalFaults() noexcept { ++t_quiet_faults; }
QuietInternalFaults::~QuietInternalFaults() { --t_quiet_faults; }

// The previous flag is saved and restored, so nested scopes unwind correctly.
InterruptScope::InterruptScope(const std::atomic<bool>& flag) noexcept : outer_(t_interrupt) { t_interrupt = &flag; }
InterruptScope::~InterruptScope() { t_interrupt = outer_; }

void raise_internal_fault(const std::string& message) {
  // The stderr echo is suppressed while any QuietInternalFaults is alive on this thread.
  if (t_quiet_faults == 0) {
    std::fprintf(stderr, "velto_ryn internal fault: %s\n", message.c_str());
    std::fflush(stderr);
  }
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If decoding fails, the decode error stays set instead of the fault.
  if (!text) return;
  PyErr_SetObject(internal_fault_type(), text.get());
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (PythonErrorPending& pending) {
    pending.restore();
  } catch (const Error& error) {
    set_python_error(error);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
}

namespace {
std::mutex& queue_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PyObject*>& pending_queue() {
  static auto* q = new std::vector<PyObject*>();  // never destroyed: may be used at exit
  return *q;
}
}  // namespace

void drain_pending_releases() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(queue_mutex());
    if (pending_queue().empty()) return;
    // The batch is swapped out and released after unlocking, because a Py_DECREF can run
    // destructors that call release_python_ref, which locks the same mutex.
    batch.swap(pending_queue());
  }
  for (PyObject* obj : batch) Py_DECREF(obj);
}

namespace {
// Whether the calling thread holds the interpreter lock. PyGILState_Check
// cannot tell: once the process has made any sub-interpreter it answers yes
// on every thread. The thread state that holds the lock is compared with
// this thread's own instead (a thread that never ran Python has none).
bool holds_interpreter_lock() noexcept {
  PyThreadState* own = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  // The public unchecked getter exists only from 3.13. Earlier versions use the private one.
  return own != nullptr && own == PyThreadState_GetUnchecked();
#else
  return own != nullptr && own == _PyThreadState_UncheckedGet();
#endif
}
}  // namespace

void check_pending_signals() {
  // With the lock held, Python's own signal handlers run. Without it, only the scope's flag can
  // report an interrupt.
  if (holds_interpreter_lock()) {
    if (PyErr_CheckSignals() != 0) throw_python_error();
  } else if (t_interrupt != nullptr && t_interrupt->load()) {
    throw TransferInterrupted{};
  }
}

bool current_failure_is_interruption() noexcept {
  try {
    throw;
  } catch (const PythonErrorPending& pending) {
    PyObject* value = pending.value();
    return value != nullptr && (PyErr_GivenExceptionMatches(value, PyExc_KeyboardInterrupt) ||
                                PyErr_GivenExceptionMatches(value, PyExc_SystemExit));
  } catch (...) {
    return false;
  }
}

void release_python_ref(PyObject* obj) noexcept {
  if (!obj) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(obj);
    return;
  }
  // Queued until a thread holding the lock calls drain_pending_releases; dealloc of every class
  // object calls it first.
  std::lock_guard<std::mutex> lock(queue_mutex());
  pending_queue().push_back(obj);
}

}  // namespace velto
