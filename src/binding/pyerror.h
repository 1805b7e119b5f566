// The one boundary between C++ errors and Python exceptions.
#pragma once

#include <Python.h>

#include <atomic>
#include <string>

#include "binding/pyref.h"
#include "core/error.h"

namespace velto {

// Thrown right after a CPython call failed: it takes the pending Python
// exception out of the thread state, so nothing that runs while the C++
// stack unwinds can lose or clobber it, and puts it back at the boundary.
class PythonErrorPending {
 public:
  PythonErrorPending() noexcept;
  PythonErrorPending(PythonErrorPending&&) noexcept = default;
  PythonErrorPending& operator=(PythonErrorPending&&) noexcept = default;

  // Sets the held exception as the current one (the object is emptied).
  void restore() noexcept;
  // The normalised exception instance (borrowed; may be null).
  PyObject* value() const noexcept { return value_.get(); }

 private:
  PyRef type_, value_, traceback_;
};

// Throws PythonErrorPending when a Python error is set; a null result with
// no error set becomes SystemError, as CPython would report it.
[[noreturn]] void throw_python_error();

// Checks a CPython result: returns it owned, or throws the pending error.
inline PyRef check(PyObject* result) {
  if (!result) throw_python_error();
  return PyRef::steal(result);
}

// The Python exception class of an error kind (borrowed).
PyObject* exception_type(ErrorKind kind);

// A failure as Python prints it: the exception's type name, ": " and its
// message ("RuntimeError: HTTP 429 Too Many Requests: busy"). Fallbacks
// and hints that look for a status or a server code in a failure read
// this form. The second needs the interpreter lock.
std::string failure_text(const Error& error);
std::string failure_text(const PythonErrorPending& pending);
// The same for the exception being handled, inside a catch block: a
// velto::Error or a pending Python error. The internal fault, a pending
// Python exception that is not an Exception (KeyboardInterrupt, SystemExit)
// and anything else are thrown on unchanged: they end the call, whatever
// the caller would have made of a failure.
std::string current_failure_text();
// Inside a catch block: lets a velto::Error or a pending Python Exception
// go; the rest is thrown on unchanged, as for current_failure_text.
void drop_current_failure();

// Creates the exception instance of an error, with its cause chain.
PyRef make_exception(const Error& error);

// Raises an error as the current Python exception. For the internal fault
// the text is also written to standard error.
void set_python_error(const Error& error);

// The module's own exception for internal faults: a BaseException subclass,
// so `except Exception` does not swallow it. Not registered on the module.
PyObject* internal_fault_type();

// Writes the fault text to standard error and raises the internal fault.
void raise_internal_fault(const std::string& message);

// Turns the exception in flight (inside a catch block) into the pending
// Python exception.
void set_error_from_current_exception() noexcept;

// Entry guard for every trampoline that CPython calls: empties the queue of
// references dropped off the interpreter lock, runs the body, and turns
// any C++ exception into the Python exception of the call, so no C++
// exception ever crosses into CPython.
void drain_pending_releases() noexcept;

template <class R, class F>
R entry_guard(R failure, F&& body) noexcept {
  drain_pending_releases();
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

// Inside a catch block: whether the exception being handled ends the run
// rather than being a failure of it: a pending KeyboardInterrupt (Ctrl-C)
// or SystemExit. Work that a failure would throw away (an upload's open
// session) is kept for a later run instead.
bool current_failure_is_interruption() noexcept;

// Runs the pending signal handlers when this thread holds the interpreter
// lock; throws PythonErrorPending when one of them raised (Ctrl-C's
// KeyboardInterrupt). Without the lock there is nothing to run them with;
// on a thread inside an InterruptScope it throws TransferInterrupted once
// the scope's flag is set.
void check_pending_signals();

// What check_pending_signals throws on a worker whose waiting caller has
// seen Ctrl-C: it ends the worker's transfer, and the caller, which raises
// the signal handler's exception itself, drops it.
struct TransferInterrupted {};

// Signal handlers run only on the main thread, and only with the
// interpreter lock, so a runtime worker that transfers for a caller waiting
// without the lock never sees Ctrl-C itself. The waiting caller runs the
// handlers instead and sets `flag` when one raised; while this scope lives
// on the worker, its transfer check looks at the flag.
class InterruptScope {
 public:
  explicit InterruptScope(const std::atomic<bool>& flag) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// While one lives on a thread, internal faults raised there leave standard
// error alone. For callbacks whose every exception is dropped (the bulk
// upload's progress reports): a fault nobody will see is no news, and one
// that repeats at every report would fill the log.
class QuietInternalFaults {
 public:
  QuietInternalFaults() noexcept;
  ~QuietInternalFaults();
  QuietInternalFaults(const QuietInternalFaults&) = delete;
  QuietInternalFaults& operator=(const QuietInternalFaults&) = delete;
};

// Queues or releases one Python reference. With the interpreter lock held
// the reference is released at once; on a thread without it (a runtime
// worker) it waits in a process-wide queue for the next entry into the
// module.
void release_python_ref(PyObject* obj) noexcept;

}  // namespace velto
