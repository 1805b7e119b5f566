// The streamed bulk archive upload: one file from disk, sent while it is
// read, as the "file" part of a form beside a "sources" text field, with
// the interpreter lock released for the whole transfer and progress
// reported to an optional Python callback.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/pyref.h"
#include "client/client.h"
#include "core/json_value.h"
#include "net/http_client.h"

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
