// The data service's server-side jobs: reading, listing, retrying and
// cancelling bulk upload, bulk mutation and version build jobs, and the
// three waiters, which share one polling loop (rows: job_methods()).
#pragma once

#include <Python.h>

#include <functional>
#include <optional>
#include <string>

#include "binding/pyref.h"

namespace velto {

// How long a waiter sleeps between polls: the given interval raised to at
// least 0.2 s (NaN counts as 0.2), else 2.0 s. ValueError for an interval
// too large to sleep (infinite, or 2**64 seconds and more).
double effective_poll_interval(std::optional<double> poll_interval_secs);

// The given time-out, else the kind's default; NaN also takes the default,
// since no elapsed time ever reaches it.
double effective_timeout(std::optional<double> timeout_secs, double default_secs);

// The shortest decimal that reads back to the same double, never with an
// exponent: 600 -> "600", 2.5 -> "2.5", 0 -> "0".
std::string shortest_fixed_decimal(double value);

// One job kind as the waiters see it.
struct JobWaitKind {
  const char* label;  // "bulk upload job": also the noun of the time-out message
  double default_timeout_secs;
};

// Polls `fetch` until the snapshot's own `is_wait_complete()` (called by
// name) answers True, and returns that snapshot. At least one fetch comes
// before the time-out test; `on_progress`, when callable, sees every
// snapshot, its result and exceptions dropped (a KeyboardInterrupt or
// SystemExit still ends the wait). Sleeps hold the interpreter lock but let signals in.
PyRef wait_for_job(const JobWaitKind& kind, const std::string& job_id, std::optional<double> poll_interval_secs,
                   std::optional<double> timeout_secs, PyObject* on_progress, const std::function<PyRef()>& fetch);

}  // namespace velto
