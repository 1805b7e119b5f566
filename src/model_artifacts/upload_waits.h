// The waits of an upload session (admission waits before another create
// request, back-off before a part is tried again): sleeps of the calling
// thread, which keeps the interpreter lock. They last up to a minute, so
// Ctrl-C ends them: a KeyboardInterrupt (or whatever a signal handler
// raises) is thrown as PythonErrorPending and fails the upload like any
// other failure at that point.
#pragma once

namespace velto {

void upload_wait(double seconds);

// Tests only: replaces the sleep with `wait` (nullptr restores it), so a
// test can see the schedule of waits without spending it.
using UploadWaitFunction = void (*)(double seconds);
void replace_upload_wait_for_tests(UploadWaitFunction wait) noexcept;

}  // namespace velto
