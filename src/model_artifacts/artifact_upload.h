// Uploading model artifacts: the entry points for every flow that sends
// local files to an inference (the client's upload methods, the inference
// writer, benchmark submission).
//
//   upload_model_artifacts       a set of files and folders, one file at a
//                                time, each by the plain upload or a
//                                resumable session; skips files the
//                                inference already holds
//   upload_model_inference_file  one file (model_artifacts/plain_upload.h)
//   upload_model_artifact_session one file through a session
//                                (model_artifacts/upload_session.h)
//
// All of them run on the calling thread with the interpreter lock held
// (a session releases it while each part travels) and keep at most one
// part of one file in memory.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/pyref.h"
#include "client/client.h"
#include "core/json_value.h"
#include "model_artifacts/plain_upload.h"
#include "model_artifacts/upload_session.h"

namespace velto {

// Files of at most this size get a session checksum when the caller did
// not choose (1 GiB).
inline constexpr std::uint64_t kSessionChecksumLimitBytes = 1073741824;

// The driver. `paths` are files and folders (a folder stands for every
// regular file below it, links not followed); of several files with one
// name only the first goes up. `file_category` defaults to 3 (Model);
// `use_session` true forces sessions, false the plain upload, absent
// decides by size; `skip_existing` leaves out files whose name and size
// match an entry of the inference's package manifest; `checksum` absent
// hashes session uploads of at most 1 GiB; `on_progress` (may be null) is
// called (file_name, bytes_sent, total_bytes, percent) while a session's
// parts go up, never for a plain upload.
//
// Returns a JSON array with one record per file, in upload order:
//   uploaded: {"bytes", "fileId", "fileName", "path", "response",
//              "skipped": false, "transport": "sync" | "session"}
//   skipped:  {"bytes", "fileName", "path", "skipped": true,
//              "transport": "skipped"}
// A plain upload that the service answered with a session (a too-large
// refusal) still reports "sync". Failures: ValueError "Artifact path does
// not exist: {}" and "No artifact files found in the given paths" before
// anything is sent; then the first failing upload's exception, unchanged
// (files sent before it stay on the server).
JsonValue upload_model_artifacts(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                 std::vector<std::string> paths, std::optional<std::int32_t> file_category,
                                 std::optional<bool> use_session, bool skip_existing, std::optional<bool> checksum,
                                 PyRef on_progress);

// The files that a list of artifact paths stands for, in order: a folder
// (links followed at the path itself) gives every regular file below it
// (collect_artifact_files), a regular file itself; then the first file of
// each name (dedupe_by_file_name). ValueError "Artifact path does not
// exist: {}" for the first path that is neither. Uploads and the inference
// document's file markers both read paths this way.
std::vector<std::string> artifact_files(const std::vector<std::string>& paths);

// The regular files below `folder`, depth first in the order the file
// system lists them, as folder joined with their relative path; links and
// entries that cannot be read are passed over.
void collect_artifact_files(const std::string& folder, std::vector<std::string>& files);

// Keeps the first file of each last path component, in order; files
// without one, or whose one is not valid UTF-8, are dropped.
std::vector<std::string> dedupe_by_file_name(std::vector<std::string> files);

// File name -> size from a package manifest's "files": entries that are
// objects with a string "fileName" and a non-negative integer "bytes"; a
// later entry of the same name wins.
std::map<std::string, std::uint64_t> manifest_file_sizes(const JsonValue& manifest);

}  // namespace velto
