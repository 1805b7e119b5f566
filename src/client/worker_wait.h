// A caller that holds the interpreter lock hands a piece of work to a
// runtime worker and waits for it without the lock (the login, the bulk
// upload, each part of an upload session), still answering Ctrl-C.
#pragma once

#include <Python.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "core/interrupt_check.h"
#include "net/runtime.h"

namespace velto {

// Releases the interpreter lock, runs `op` on a worker of `runtime` while
// the calling thread waits, and takes the lock back (also when `op` throws)
// before handing over the outcome. References dropped by workers
// meanwhile are released once the lock is back.
//
// Ctrl-C still ends the wait. Python runs signal handlers on the main
// thread only, with the lock held, so neither the worker nor this thread
// (which waits without the lock) would ever run them before `op` ends. This
// thread therefore takes the lock back every kInterruptCheckInterval and
// runs them, as any other wait of the module looks for Ctrl-C. When one
// raises (KeyboardInterrupt), it sets the flag of the worker's
// InterruptScope, which the worker's transfer check turns into the end of
// its transfer within a tick of the HTTP client; once the worker has let go
// of what `op` borrowed, the handler's exception is thrown here and `op`'s
// outcome is dropped. (A transfer that completed just before the worker saw
// the flag is dropped too: an upload part sent again on the next run, a
// login whose session is never used.) On a thread other than the main one
// the handlers never run, as for any Python code there.
template <class Op>
auto block_on_worker_without_gil(Runtime& runtime, Op&& op) -> std::invoke_result_t<std::decay_t<Op>&> {
  struct DrainAfter {
    ~DrainAfter() { drain_pending_releases(); }
  } drain;  // runs after `unlocked` has taken the lock back
  // On this stack: run_checking returns or throws only once the worker is
  // done with `op`, so the flag outlives every look at it.
  std::atomic<bool> interrupted{false};
  GilRelease unlocked;
  return runtime.run_checking(
      [op = std::forward<Op>(op), &interrupted]() mutable {
        InterruptScope scope(interrupted);
        return op();
      },
      kInterruptCheckInterval,
      [&interrupted] {
        GilAcquire gil;
        if (PyErr_CheckSignals() == 0) return;
        interrupted.store(true);
        throw_python_error();
      });
}

}  // namespace velto
