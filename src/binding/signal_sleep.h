// Sleeping on the calling thread with the interpreter lock held, while
// still answering Ctrl-C: pending signal handlers run between short slices,
// so a KeyboardInterrupt ends the sleep within a slice.
#pragma once

namespace velto {

// Sleeps `seconds` (finite, not negative) on a monotonic clock. Before each
// slice of at most kInterruptCheckInterval (core/interrupt_check.h) the
// interpreter's signal handlers run; an
// exception one of them raises is thrown (PythonErrorPending). Needs the
// interpreter lock, and keeps it.
void sleep_checking_signals(double seconds);

}  // namespace velto
