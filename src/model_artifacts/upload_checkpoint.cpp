/*
 * Serialises, parses, locates and stores upload checkpoints. write_upload_state emits the record
 * by hand so that parts come out as [number, etag] pairs. read_upload_state walks the text with a
 * JsonTextCursor through read_state, read_parts and the scalar readers; any broken rule throws the
 * file-local Invalid, which, like JsonParseError, becomes no result. upload_checkpoint_path hashes
 * the target and the canonical path into a file name under the cache root. Load, save and delete
 * wrap file access in noexcept functions that swallow every failure.
 */
#include "model_artifacts/upload_checkpoint.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "utils/cache_paths.h"
#include "utils/digest.h"
#include "utils/file_utils.h"
#include "utils/partial_file.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// The six keys, in the order they are written.
constexpr std::array<std::string_view, 6> kKeys = {"upload_id", "file_name", "bytes", "mtime", "part_size", "parts"};
// These values index kKeys and name the bits of read_state's seen mask, so they must stay in
// kKeys' order.
enum KeyIndex { kUploadId, kFileName, kBytes, kMtime, kPartSize, kParts };

// Hex digits of the digest kept for the file name.
constexpr std::size_t kNameDigits = 32;

// A checkpoint that breaks a reading rule; caught inside this file only.
struct Invalid {};

std::uint64_t read_u64(JsonTextCursor& cursor) {
  const int c = cursor.peek();
  // The peek guard keeps strings and objects away from read_number; a negative number passes it
  // but then fails is_uint.
  if (c != '-' && (c < '0' || c > '9')) throw Invalid{};
  JsonValue number = cursor.read_number();
  if (!number.is_uint()) throw Invalid{};
  return number.as_uint();
}

std::int32_t read_i32(JsonTextCursor& cursor) {
  const int c = cursor.peek();
  if (c != '-' && (c < '0' || c > '9')) throw Invalid{};
  JsonValue number = cursor.read_number();
  // json_int32 decides the range, so a value outside the signed 32-bit range is refused rather
  // than wrapped.
  if (std::optional<std::int32_t> value = json_int32(number)) return *value;
  throw Invalid{};
}

std::string read_text(JsonTextCursor& cursor) {
  if (cursor.peek() != '"') throw Invalid{};
  std::string scratch;
  // Copied so the result does not refer to scratch or to the cursor's text once this returns.
  return std::string(cursor.read_string(scratch));
}

UploadedParts read_parts(JsonTextCursor& cursor) {
  if (cursor.peek() != '[') throw Invalid{};
  cursor.enter();
  UploadedParts parts;
  bool first = true;
  while (cursor.next_element(first)) {
    if (cursor.peek() != '[') throw Invalid{};
    cursor.enter();
    bool first_item = true;
    // An empty pair "[]" is refused, as is "[1]" by the next check.
    if (!cursor.next_element(first_item)) throw Invalid{};
    const std::int32_t number = read_i32(cursor);
    if (!cursor.next_element(first_item)) throw Invalid{};
    std::string etag = read_text(cursor);
    cursor.end_array();  // a third element fails here
    cursor.leave();
    // A repeated part number overwrites, so [[1,"a"],[1,"b"]] keeps "b".
    parts.insert_or_assign(number, std::move(etag));
  }
  cursor.end_array();
  cursor.leave();
  return parts;
}

UploadState read_state(JsonTextCursor& cursor) {
  if (cursor.peek() != '{') throw Invalid{};
  cursor.enter();
  UploadState state;
  unsigned seen = 0;
  bool first = true;
  std::string scratch;
  std::string_view key;
  // Keys are matched against kKeys by linear search; an unknown key ends with index equal to 6.
  while (cursor.next_key(first, key, scratch)) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != key) ++index;
    cursor.read_colon();
    if (index == kKeys.size()) {
      cursor.skip_value();
      continue;
    }
    // A second occurrence of a known key makes the whole checkpoint invalid.
    if (seen & (1u << index)) throw Invalid{};
    seen |= 1u << index;
    switch (index) {
      case kUploadId: state.upload_id = read_text(cursor); break;
      case kFileName: state.file_name = read_text(cursor); break;
      case kBytes: state.bytes = read_u64(cursor); break;
      case kMtime: state.mtime = read_u64(cursor); break;
      case kPartSize: state.part_size = read_u64(cursor); break;
      case kParts: state.parts = read_parts(cursor); break;
    }
  }
  cursor.end_object();
  cursor.leave();
  // All six bits must be set, that is seen == 63; any missing key is refused.
  if (seen != (1u << kKeys.size()) - 1) throw Invalid{};
  return state;
}

// The file's canonical absolute path as text, or the path as given when
// it cannot be resolved.
std::string canonical_path_text(const std::string& file_path) {
  // realpath allocates the result, which is released with free; it fails when the file is missing,
  // and the path is then used as given.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(file_path.c_str(), nullptr), &::free);
  if (!resolved) return file_path;
  // The canonical path is made valid UTF-8 before it goes into the hashed key.
  return make_valid_utf8(resolved.get());
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  // A partial read counts as no text at all.
  if (read_all(fd.get(), text) != 0) return std::nullopt;
  return text;
}

}  // namespace

std::string write_upload_state(const UploadState& state) {
  std::string out;
  JsonObjectWriter writer(out);
  // The scalar members are written in kKeys order, matching the order read_state accepts in any
  // arrangement.
  writer.member(kKeys[kUploadId], state.upload_id)
      .member(kKeys[kFileName], state.file_name)
      .member(kKeys[kBytes], state.bytes)
      .member(kKeys[kMtime], state.mtime)
      .member(kKeys[kPartSize], state.part_size);
  // key() hands back the output buffer, so the parts array is appended to it raw.
  std::string& parts = writer.key(kKeys[kParts]);
  parts += '[';
  bool first = true;
  for (const auto& [number, etag] : state.parts) {
    if (!first) parts += ',';
    first = false;
    parts += '[';
    append_json(parts, number);
    parts += ',';
    append_json(parts, etag);
    parts += ']';
  }
  parts += ']';
  writer.close();
  return out;
}

std::optional<UploadState> read_upload_state(std::string_view text) {
  try {
    JsonTextCursor cursor(text);
    UploadState state = read_state(cursor);
    // finish refuses anything but white space after the object.
    cursor.finish();
    return state;
  } catch (const Invalid&) {
  } catch (const JsonParseError&) {
  }
  return std::nullopt;
}

std::optional<fs::path> upload_checkpoint_path(std::string_view model_id, std::int32_t inference_id,
                                               const std::string& file_path, std::uint64_t size, std::uint64_t mtime) {
  fs::path root;
  try {
    // When cache_root cannot supply a root it throws Error, and the upload then runs without a
    // checkpoint.
    root = cache_root();
  } catch (const Error&) {
    return std::nullopt;
  }
  // For example, model "m", inference 7, canonical path "/d/x.bin", size 1024 and mtime 5 give the
  // key "m|7|/d/x.bin|1024|5".
  const std::string key = strfmt("{}|{}|{}|{}|{}", model_id, inference_id, canonical_path_text(file_path), size, mtime);
  std::string name = sha256_hex(key).substr(0, kNameDigits);
  name += ".json";
  return root / kUploadCheckpointFolder / kUploadCheckpointSubfolder / name;
}

std::optional<UploadState> load_upload_checkpoint(const fs::path& path) noexcept {
  try {
    std::optional<std::string> text = read_whole_file(path);
    if (!text) return std::nullopt;
    return read_upload_state(*text);
  } catch (...) {
    return std::nullopt;  // out of memory: no checkpoint
  }
}

void save_upload_checkpoint(const fs::path& path, const UploadState& state) noexcept {
  try {
    const fs::path folder = path.parent_path();
    std::error_code ignored;
    // The error_code overload keeps a failure from throwing; a folder that is still missing makes
    // create_in fail below instead.
    fs::create_directories(folder, ignored);
    const std::string text = write_upload_state(state);
    PartialFile file;
    // The temporary file goes in the target's own folder, so that commit's rename stays on one
    // file system.
    if (file.create_in(folder, ".velto-checkpoint-", ".tmp") != 0) return;
    if (write_all(file.fd(), text) != 0) return;
    file.commit(path);
  } catch (...) {
    // A checkpoint that cannot be written is no checkpoint.
  }
}

// The result of unlink is ignored, so a file that is already gone is no error.
void delete_upload_checkpoint(const fs::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace velto
