/*
 * Expands a list of artifact paths into regular files, keeps the first file of each name, and
 * uploads the files one by one to an inference, recording one JSON object per file. The
 * inference's package manifest is read once before the loop, and a file matching an entry there by
 * name and size is recorded as skipped instead of sent. Path expansion raises before any request,
 * so a bad path sends nothing.
 */
#include "model_artifacts/artifact_upload.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>

#include "binding/args.h"
#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "model_artifacts/artifact_downloads.h"
#include "utils/file_utils.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Used for every file when the caller passes no category, for plain uploads as well as sessions,
// so this driver's plain uploads do not take the single-file method's default of 2.
constexpr std::int32_t kDefaultCategory = 3;

std::string file_name_of(const std::string& path) {
  return std::string(last_path_component(path).value_or(std::string_view()));
}

// The sizes the inference already holds, or none when skipping is off or
// the manifest cannot be had (skipping is then off for this call).
std::map<std::string, std::uint64_t> existing_sizes(const ClientValue& client, const std::string& model_id,
                                                    std::int32_t inference_id, bool skip_existing) {
  if (!skip_existing) return {};
  // Any failure to fetch or decode the manifest is cleared and yields an empty map, so the call
  // goes on and uploads every file instead of raising.
  try {
    PyRef reply = get_model_inference_artifacts_package(client, model_id, inference_id);
    return manifest_file_sizes(py_to_json(reply.get(), "package manifest"));
  } catch (...) {
    drop_current_failure();  // skipping is off for this call
  }
  return {};
}

// on_progress with the file's name bound in front, so the session's
// (bytes_sent, total_bytes, percent) reach it as (file_name, ...).
PyRef bind_file_name(PyObject* on_progress, const std::string& name) {
  // A functools.partial(on_progress, name) is built per file. A session's call partial(1048576,
  // 4194304, 25.0) reaches on_progress as (name, 1048576, 4194304, 25.0).
  PyRef functools = check(PyImport_ImportModule("functools"));
  PyRef partial = check(PyObject_GetAttrString(functools.get(), "partial"));
  PyRef name_py = to_py_string(name);
  PyObject* args[] = {on_progress, name_py.get()};
  return check(PyObject_Vectorcall(partial.get(), args, 2, nullptr));
}

// A reply that cannot be turned into JSON is recorded as null, which also makes the record's
// fileId null; the upload itself has already succeeded by then.
JsonValue response_json(PyObject* response) {
  try {
    return py_to_json(response, "artifact upload response");
  } catch (...) {
    drop_current_failure();  // the record says null
  }
  return JsonValue();
}

}  // namespace

// lstat means a symbolic link, even one to a folder, is neither walked nor taken. A folder that
// cannot be opened adds nothing and raises nothing. Files come in readdir order, unsorted.
void collect_artifact_files(const std::string& folder, std::vector<std::string>& files) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = (fs::path(folder) / name).native();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect_artifact_files(path, files);
    } else if (S_ISREG(st.st_mode)) {
      // Links are not followed, and only regular files are taken: a FIFO
      // would block the upload for good when it is opened.
      files.push_back(std::move(path));
    }
  }
}

// Names are compared by last path component only. Given ["a/w.bin", "b/w.bin", "c/x.bin"], it
// keeps a/w.bin and c/x.bin.
std::vector<std::string> dedupe_by_file_name(std::vector<std::string> files) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (std::string& path : files) {
    std::optional<std::string_view> name = last_path_component(path);
    if (!name || !is_valid_utf8(*name)) continue;
    if (!seen.emplace(*name).second) continue;
    kept.push_back(std::move(path));
  }
  return kept;
}

// A manifest without a "files" array gives an empty map. Entries lacking a string name or an
// unsigned integer size are passed over.
std::map<std::string, std::uint64_t> manifest_file_sizes(const JsonValue& manifest) {
  std::map<std::string, std::uint64_t> sizes;
  const JsonValue* files = manifest.find("files");
  if (files == nullptr || !files->is_array()) return sizes;
  for (const JsonValue& entry : files->as_array()) {
    const JsonValue* name = entry.find("fileName");
    const JsonValue* bytes = entry.find("bytes");
    if (name == nullptr || !name->is_string() || bytes == nullptr || !bytes->is_uint()) continue;
    sizes.insert_or_assign(name->as_string(), bytes->as_uint());
  }
  return sizes;
}

// stat, unlike the lstat in collect_artifact_files, follows a link given directly, so a top-level
// link to a folder is walked.
std::vector<std::string> artifact_files(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    struct stat st;
    // A NUL would cut the path short and name another file.
    const bool exists = path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      collect_artifact_files(path, files);
    } else if (exists && S_ISREG(st.st_mode)) {
      files.push_back(path);
    } else {
      throw_value_error(strfmt("Artifact path does not exist: {}", path));
    }
  }
  return dedupe_by_file_name(std::move(files));
}

JsonValue upload_model_artifacts(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                 std::vector<std::string> paths, std::optional<std::int32_t> file_category,
                                 std::optional<bool> use_session, bool skip_existing, std::optional<bool> checksum,
                                 PyRef on_progress) {
  std::vector<std::string> files = artifact_files(paths);
  paths.clear();
  // Reached, for example, when the only folder given holds nothing but links.
  if (files.empty()) throw_value_error("No artifact files found in the given paths");

  const std::map<std::string, std::uint64_t> existing = existing_sizes(client, model_id, inference_id, skip_existing);
  const std::int32_t category = file_category.value_or(kDefaultCategory);

  JsonArray records;
  for (const std::string& path : files) {
    const std::string name = file_name_of(path);
    const std::string text = make_valid_utf8(path);
    struct stat st;
    // A file whose stat fails here is recorded as 0 bytes.
    const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    // A skip needs both the same name and the same byte count; a same-named file of another size
    // is uploaded again.
    if (auto found = existing.find(name); found != existing.end() && found->second == size) {
      records.emplace_back(JsonObject{{"bytes", JsonValue(size)},
                                      {"fileName", JsonValue(name)},
                                      {"path", JsonValue(text)},
                                      {"skipped", JsonValue(true)},
                                      {"transport", JsonValue("skipped")}});
      continue;
    }

    // Absent use_session means a session only for files larger than kSessionThresholdBytes; true
    // or false applies to every file.
    const bool session = use_session.value_or(size > kSessionThresholdBytes);
    PyRef response;
    if (session) {
      UploadSessionOptions options;
      options.file_category = category;
      if (on_progress) options.on_progress = bind_file_name(on_progress.get(), name);
      // Absent checksum hashes only files of at most kSessionChecksumLimitBytes; for example, a 2
      // GiB shard goes up unhashed unless the caller passes true.
      options.checksum = checksum.value_or(size <= kSessionChecksumLimitBytes);
      response = upload_model_artifact_session(client, model_id, inference_id, path, std::move(options));
    } else {
      // replace is always false here, and use_session is passed through, so a forced-off choice
      // reaches the plain upload.
      response = upload_model_inference_file(client, model_id, inference_id, path, category, false, use_session,
                                             std::nullopt, std::nullopt);
    }

    JsonValue reply = response_json(response.get());
    const JsonValue* file_id = reply.find("fileId");
    JsonValue file_id_value = file_id != nullptr ? *file_id : JsonValue();
    records.emplace_back(JsonObject{{"bytes", JsonValue(size)},
                                    {"fileId", std::move(file_id_value)},
                                    {"fileName", JsonValue(name)},
                                    {"path", JsonValue(text)},
                                    {"response", std::move(reply)},
                                    {"skipped", JsonValue(false)},
                                    {"transport", JsonValue(session ? "session" : "sync")}});
  }
  return JsonValue(std::move(records));
}

}  // namespace velto
