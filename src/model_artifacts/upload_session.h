// The resumable upload of one large file as an artifact of a model
// inference: create a session (waiting for an admission slot when the
// service is full), send the file part by part to presigned object-storage
// URLs, retry a failed part against a freshly presigned URL, checkpoint
// every acknowledged part so an interrupted run resumes, report progress,
// and complete the session with the parts' ETags. A parts phase that fails
// for good aborts the session and removes the checkpoint; Ctrl-C (or
// SystemExit) there, or during the complete request, aborts nothing and
// keeps the checkpoint, so that a later run continues the session.
//
// Runs on the calling thread with the interpreter lock held, except for
// each part transfer, which releases it. Only one part is in memory at a
// time, whatever the file's size.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "binding/pyref.h"
#include "client/client.h"

namespace velto {

struct UploadSessionOptions {
  std::optional<std::int32_t> file_category;  // sent as "fileCategory" when given
  PyRef on_progress;                          // called (bytes_sent, total_bytes, percent); null for none
  bool checksum = false;                      // SHA-256 of the file in the create request
  bool resume = true;                         // consult the checkpoint first
  std::uint32_t max_retries = 5;              // further tries of a failed part
  bool wait_for_slot = true;                  // wait and retry an admission refusal
};

// The run; returns the decoded answer of the complete request. Failures
// (the Python exception each becomes):
//   ValueError "Cannot read file {}: {}"       the file's metadata, or a
//                                              file that is not regular
//   ValueError "Cannot open file {}: {}"       for hashing or for the parts
//   IOError    "Failed to hash {}: {}"
//   the create request's own refusals (create_upload_session)
//   RuntimeError "{} Hint: the server allows only a couple of concurrent
//              large uploads per model — ..." admission refused for good
//   ValueError "Upload session response has no uploadId" / "... no usable
//              partSize"                       (session left open)
//   IOError    "Failed to seek to part {} of {}: {}" / "Failed to read part
//              {} of {}: {}"
//   ValueError "No presigned URL returned for part {}"
//   RuntimeError "Part {} of {} failed after {} attempts: {}"
//   whatever on_progress raises
//   KeyboardInterrupt / SystemExit             (not aborted, checkpoint kept)
//   the complete request's failures            (not aborted)
PyRef upload_model_artifact_session(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                    const std::string& file_path, UploadSessionOptions options);

// The run with every option fixed but the category: no progress, no
// checksum, resume on, 5 retries, waiting for a slot.
PyRef upload_session_with_defaults(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                   const std::string& file_path, std::int32_t file_category);

// Whole percent of sent/total: sent ÷ total × 100 in double precision,
// halves away from zero; 100 when total is 0.
std::int64_t session_progress_percent(std::uint64_t sent, std::uint64_t total) noexcept;

// Bytes that the recorded parts cover: min(part size, size − (n − 1) ×
// part size) for each recorded n, where a number below 1 or an offset past
// 64 bits or past the size counts 0.
std::uint64_t bytes_covered_by_parts(const std::map<std::int32_t, std::string>& parts, std::uint64_t part_size,
                                     std::uint64_t size) noexcept;

// The upload's file name: the last component of the path when it is valid
// UTF-8, else "artifact.bin".
std::string artifact_upload_file_name(const std::string& file_path);

}  // namespace velto
