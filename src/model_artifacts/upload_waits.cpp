#include "model_artifacts/upload_waits.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace velto {
namespace {

std::atomic<UploadWaitFunction> replaced_wait{nullptr};

}  // namespace

void upload_wait(double seconds) {
  if (UploadWaitFunction wait = replaced_wait.load()) {
    wait(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void replace_upload_wait_for_tests(UploadWaitFunction wait) noexcept { replaced_wait.store(wait); }

}  // namespace velto
