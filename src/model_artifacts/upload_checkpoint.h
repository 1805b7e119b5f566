// The checkpoint of a resumable artifact upload: one small JSON file per
// file being uploaded, naming the server-side session and the parts that
// object storage already holds, so that an interrupted upload of the same
// unchanged file continues where it stopped.
//
//   <cache root>/velto-ryn/uploads/<first 32 hex digits of SHA-256(key)>.json
//   key = "{model_id}|{inference_id}|{canonical path}|{size}|{mtime}"
//
// Nothing about a checkpoint is ever reported to the caller: a file that
// cannot be read or parsed counts as no checkpoint, and failures to create
// folders, write or delete are ignored. An upload never fails because of
// its checkpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

inline constexpr std::string_view kUploadCheckpointFolder = "velto-ryn";
inline constexpr std::string_view kUploadCheckpointSubfolder = "uploads";

// Part number -> ETag, in ascending part order.
using UploadedParts = std::map<std::int32_t, std::string>;

// The checkpoint record; its fields in the order of the file.
struct UploadState {
  std::string upload_id;
  std::string file_name;
  std::uint64_t bytes = 0;      // size of the local file
  std::uint64_t mtime = 0;      // its modification time, whole seconds since 1970 (0 before)
  std::uint64_t part_size = 0;  // the session's part size
  UploadedParts parts;

  bool operator==(const UploadState&) const = default;
};

// Compact JSON, keys in declared order, parts as [number, "etag"] pairs
// in ascending order: {"upload_id":"u","file_name":"f","bytes":1,...}.
std::string write_upload_state(const UploadState& state);

// Reads a checkpoint text: exactly one JSON object (white space may
// follow); the six keys in any order, each once, others ignored; bytes,
// mtime and part_size non-negative 64-bit integers; parts an array of
// two-element arrays [signed 32-bit integer, string] (a repeated part
// number keeps its last ETag). Nothing for anything else.
std::optional<UploadState> read_upload_state(std::string_view text);

// The checkpoint file for one file of one upload target. Absent only when
// no cache root can be had (no home and no usable temporary folder). The
// folders are not created here.
std::optional<std::filesystem::path> upload_checkpoint_path(std::string_view model_id, std::int32_t inference_id,
                                                            const std::string& file_path, std::uint64_t size,
                                                            std::uint64_t mtime);

// The record at `path`, or nothing when the file is missing, unreadable or
// invalid; the file is left as it is either way.
std::optional<UploadState> load_upload_checkpoint(const std::filesystem::path& path) noexcept;

// Creates the missing folders, then replaces the file atomically: the
// record goes to a temporary file beside it, is synced and renamed over
// it, so a crash never leaves a torn checkpoint. Failures are ignored.
void save_upload_checkpoint(const std::filesystem::path& path, const UploadState& state) noexcept;

// Removes the file; failures (a file that is not there) are ignored.
void delete_upload_checkpoint(const std::filesystem::path& path) noexcept;

}  // namespace velto
