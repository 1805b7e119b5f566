// The streamed bulk archive upload: one file from disk, sent while it is
// read, as the "file" part of a form beside a "sources" text field, with
// the interpreter lock released for the whole transfer and progress
// reported to an optional Python callback.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "client/client.h"
#include "core/json_value.h"
#include "net/http_client.h"
#include "net/runtime.h"

namespace velto {

// A strong reference to a Python object that may be dropped on a thread
// without the interpreter lock (it then waits in the pending-release
// queue). Take it with the lock held.
using SharedPyObject = std::shared_ptr<PyObject>;
SharedPyObject share_python_object(PyObject* obj);

// Progress of one upload, shared by the body stream and the operation.
// `sent` and `total` count the file's bytes only, not the form around
// them.
struct UploadProgress {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::int32_t> last_percent{-1};  // -1: the first chunk always reports
  std::uint64_t total = 0;                     // 0 when the size could not be read
  SharedPyObject callback;                     // null when none was given
};

// Whole percent of sent/total, rounded half away from zero and kept within
// 0..100; 0 when total is 0.
std::int32_t upload_percent(std::uint64_t sent, std::uint64_t total) noexcept;

// Counts one chunk of `chunk_size` file bytes that is on its way to the
// HTTP client, and calls the callback as callback(sent, total, percent)
// under the interpreter lock (taken on this thread) when the whole percent
// changed or sent reached total. Whatever the callback raises is dropped.
// A failed read never comes here.
void upload_progress_hook(UploadProgress& progress, std::size_t chunk_size) noexcept;

// True for the one kind of status-400 reply that is handed back instead of
// raised: a JSON object naming a job ("jobId", else "job_id", a non-empty
// string) that needs correction ("status", ASCII case-insensitive) or is
// retryable ("retryable": true).
bool is_job_reply(const JsonValue& reply) noexcept;

// The name the file part carries: the last component of `file_path`
// ("/"-separated; empty and "." components skipped), or "upload.bin" when
// there is none or it is "..".
std::string upload_file_name(std::string_view file_path);

// How often a caller that waits for an upload without the interpreter lock
// runs the pending signal handlers.
inline constexpr std::chrono::milliseconds kUploadSignalPoll{50};

// Releases the interpreter lock, runs `op` on a worker of `runtime` while
// the calling thread waits, and takes the lock back (also when `op` throws)
// before handing over the outcome. References dropped by workers
// meanwhile are released once the lock is back.
//
// Ctrl-C still ends the wait. Python runs signal handlers on the main
// thread only, with the lock held, so neither the worker nor this thread
// (which waits without the lock) would ever run them before the upload
// ends. This thread therefore takes the lock back every kUploadSignalPoll
// and runs them. When one raises (KeyboardInterrupt), it sets the flag of
// the worker's InterruptScope, which the worker's transfer check turns
// into the end of its transfer within a tick of the HTTP client; once the
// worker has let go of what `op` borrowed, the handler's exception is
// thrown here and `op`'s outcome is dropped. (A transfer that completed
// just before the worker saw the flag is dropped too: an upload part sent
// again on the next run.) On a thread other than the main one the
// handlers never run, as for any Python code there.
template <class Op>
auto block_on_upload_without_gil(Runtime& runtime, Op&& op) -> std::invoke_result_t<std::decay_t<Op>&> {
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
      kUploadSignalPoll,
      [&interrupted] {
        GilAcquire gil;
        if (PyErr_CheckSignals() == 0) return;
        interrupted.store(true);
        throw_python_error();
      });
}

// The upload. POST of the form ("sources", then "file" with the file's
// name and "application/octet-stream") to `endpoint` under the base URL,
// chunked with no declared length; headers: the form's content type,
// "accept: application/json", the bearer token when given, then
// `extra_headers` in order. `on_upload_progress` is borrowed; null or None
// means none.
//
// The caller holds the interpreter lock and a shared borrow of the client
// for the whole call; the lock is released for the transfer. Failures:
// OSError "Cannot open {file_path}: {}" before anything is sent;
// ConnectionError "Request failed: {}"; for 2xx ValueError "Failed to parse
// response: {}" (the JSON reader's own words); a 400 job reply is the
// result; any other status raises the failure mapping's error.
PyRef upload_bulk_archive(const ClientValue& client, std::string_view endpoint, std::string_view sources,
                          const std::string& file_path, const std::vector<HttpHeader>& extra_headers,
                          const std::optional<std::string>& token, PyObject* on_upload_progress);

}  // namespace velto
