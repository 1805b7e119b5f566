/*
 * Sends each upload wait to the test hook when one is stored, otherwise to the signal-checking
 * sleep.
 */
#include "model_artifacts/upload_waits.h"

#include <atomic>

#include "binding/signal_sleep.h"

namespace velto {
namespace {

// A null hook means the real sleep is used.
std::atomic<UploadWaitFunction> replaced_wait{nullptr};

}  // namespace

void upload_wait(double seconds) {
  if (UploadWaitFunction wait = replaced_wait.load()) {
    wait(seconds);
    return;
  }
  sleep_checking_signals(seconds);
}

void replace_upload_wait_for_tests(UploadWaitFunction wait) noexcept { replaced_wait.store(wait); }

}  // namespace velto
