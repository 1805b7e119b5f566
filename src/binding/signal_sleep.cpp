#include "binding/signal_sleep.h"

#include <Python.h>
#include <time.h>

#include <chrono>

#include "binding/pyerror.h"
#include "core/interrupt_check.h"

namespace velto {
namespace {

// The signal may land on another thread (a runtime worker), which leaves
// this thread's sleep uninterrupted; short slices bound how long the
// handler then waits to run.
constexpr double kSliceSeconds = std::chrono::duration<double>(kInterruptCheckInterval).count();

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void sleep_checking_signals(double seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (PyErr_CheckSignals() < 0) throw_python_error();
    const double left = seconds - seconds_since(start);
    if (!(left > 0)) return;
    const double slice = left < kSliceSeconds ? left : kSliceSeconds;
    timespec request;
    request.tv_sec = static_cast<time_t>(slice);
    request.tv_nsec = static_cast<long>((slice - static_cast<double>(request.tv_sec)) * 1e9);
    // EINTR (a signal on this thread) just ends the slice early.
    ::nanosleep(&request, nullptr);
  }
}

}  // namespace velto
