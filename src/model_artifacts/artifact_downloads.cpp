/*
 * Downloads model version and inference artifacts to local paths. Single files and zip archives
 * stream through download_to_path; archive failures gain a size hint. The package download first
 * fetches a manifest and falls back to the inference archive when the package route is not found
 * or the manifest asks for a single zip. Otherwise it creates dest_dir and downloads each listed
 * file by its fileId under a name reduced to its last path component.
 */
#include "model_artifacts/artifact_downloads.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "client/downloads.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "model_artifacts/session_requests.h"
#include "net/failure_mapping.h"
#include "utils/file_utils.h"
#include "utils/path_download.h"

namespace velto {

namespace fs = std::filesystem;

void download_to_path(const ClientValue& client, const std::string& endpoint, const std::string& token,
                      const std::string& dest_path) {
  // check_pending_signals is handed to PathDownload so the download can stop on a pending signal;
  // commit runs only after the whole stream has arrived.
  PathDownload file(dest_path, check_pending_signals);
  stream_bytes(client, endpoint, token, file.sink());
  file.commit();
}

namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The archive downloads' failure, with a hint when the archive was refused
// for its size.
Error with_zip_too_large_hint(const Error& error) {
  std::string text = failure_text(error);
  // The error is returned unchanged unless its text holds "409" or, in any case,
  // PACKAGE_TOO_LARGE_FOR_ZIP; with either it becomes a RuntimeError carrying the hint.
  if (text.find("409") == std::string::npos && ascii_upper(text).find("PACKAGE_TOO_LARGE_FOR_ZIP") == std::string::npos)
    return error;
  return Error(ErrorKind::RuntimeError, strfmt("{} Hint: this package is too large for a single zip \u2014 use "
                                               "download_model_inference_artifacts_package().",
                                               text));
}

std::string download_archive(const ClientValue& client, const std::string& endpoint, const std::string& dest_path) {
  // A token is required before any request is made.
  std::string token = require_token(client);
  try {
    download_to_path(client, endpoint, token, dest_path);
  } catch (const Error& e) {
    // InternalFault errors are rethrown as they are, without the hint.
    if (e.kind() == ErrorKind::InternalFault) throw;
    throw with_zip_too_large_hint(e);
  }
  return dest_path;
}

// The inference manifest, or nothing when the backend has no package
// routes (the archive is then the way).
std::optional<PyRef> fetch_inference_manifest(const ClientValue& client, const std::string& model_id,
                                              std::int32_t inference_id) {
  try {
    return get_model_inference_artifacts_package(client, model_id, inference_id);
  } catch (...) {
    // Only a not-found failure means there are no package routes; any other failure propagates.
    if (!failure_means_not_found(current_failure_text())) throw;
  }
  return std::nullopt;
}

// Returned paths are converted from the platform's native form to valid UTF-8 text.
std::string path_text(const fs::path& path) { return make_valid_utf8(path.native()); }

}  // namespace

std::optional<std::string> artifact_entry_file_name(std::string_view name) {
  // The name is split at both '/' and '\\', so "dir\\sub/a.txt" gives "a.txt"; a last component
  // with a NUL or invalid UTF-8 gives nothing.
  std::optional<std::string_view> last = last_path_component(name, "/\\");
  if (!last || last->find('\0') != std::string_view::npos || !is_valid_utf8(*last)) return std::nullopt;
  return std::string(*last);
}

PyRef get_model_version_artifacts_package(const ClientValue& client, const std::string& model_id,
                                          std::int32_t version_id) {
  std::string path = strfmt("{}/versions/{}/{}/artifacts/package", kModelsPath, model_id, version_id);
  return session_request(client, "GET", path);
}

PyRef get_model_inference_artifacts_package(const ClientValue& client, const std::string& model_id,
                                            std::int32_t inference_id) {
  std::string path = strfmt("{}/inferences/{}/{}/package", kModelsPath, model_id, inference_id);
  return session_request(client, "GET", path);
}

std::string download_model_version_artifacts(const ClientValue& client, const std::string& model_id,
                                             std::int32_t version_id, const std::string& dest_path) {
  return download_archive(client, strfmt("{}/versions/{}/{}/artifacts/zip", kModelsPath, model_id, version_id),
                          dest_path);
}

std::string download_model_inference_artifacts(const ClientValue& client, const std::string& model_id,
                                               std::int32_t inference_id, const std::string& dest_path) {
  return download_archive(client, strfmt("{}/inferences/files/{}/{}/zip", kModelsPath, model_id, inference_id),
                          dest_path);
}

std::string download_model_inference_artifact_file(const ClientValue& client, const std::string& model_id,
                                                   std::int32_t inference_id, const std::string& file_id,
                                                   const std::string& dest_path, bool redirect) {
  std::string path = strfmt("{}/inferences/files/{}/{}/{}", kModelsPath, model_id, inference_id, file_id);
  // With redirect the request carries redirect=true as a query parameter.
  if (redirect) path += "?redirect=true";
  std::string token = require_token(client);
  download_to_path(client, path, token, dest_path);
  return dest_path;
}

std::vector<std::string> download_model_inference_artifacts_package(const ClientValue& client,
                                                                    const std::string& model_id,
                                                                    std::int32_t inference_id,
                                                                    const std::string& dest_dir, bool redirect) {
  auto archive_fallback = [&] {
    // For inference 7 this is "inference_7_artifacts.zip" inside dest_dir.
    std::string target = path_text(fs::path(dest_dir) / strfmt("inference_{}_artifacts.zip", inference_id));
    return std::vector<std::string>{download_model_inference_artifacts(client, model_id, inference_id, target)};
  };

  std::optional<PyRef> reply = fetch_inference_manifest(client, model_id, inference_id);
  if (!reply) return archive_fallback();
  JsonValue manifest = py_to_json(reply->get(), "model artifact package manifest");
  const JsonValue* legacy = manifest.find("legacySingleZip");
  // Only a boolean true for legacySingleZip chooses the archive.
  if (legacy != nullptr && legacy->is_bool() && legacy->as_bool()) return archive_fallback();

  const JsonValue* files = manifest.find("files");
  // An empty or absent file list fails before any folder is created.
  if (files == nullptr || !files->is_array() || files->as_array().empty())
    throw_value_error("Artifact package manifest lists no files");
  // A NUL would cut the folder's path short and name another folder.
  if (has_nul(dest_dir))
    throw Error(ErrorKind::OSError, strfmt("Failed to create {}: {}", dest_dir, os_error_text(EINVAL)));
  std::error_code ec;
  // The error_code form reports failure through ec instead of throwing, and an existing folder is
  // not an error.
  fs::create_directories(fs::path(dest_dir), ec);
  if (ec) throw Error(ErrorKind::OSError, strfmt("Failed to create {}: {}", dest_dir, os_error_text(ec.value())));

  std::vector<std::string> written;
  for (const JsonValue& entry : files->as_array()) {
    const JsonValue* file_id = entry.find("fileId");
    if (file_id == nullptr || !file_id->is_string()) throw_value_error("Artifact package entry is missing fileId");
    std::optional<std::string> name;
    // The manifest's fileName is preferred; when it is missing, not a string or unusable, the
    // fileId's last component is tried.
    if (const JsonValue* file_name = entry.find("fileName"); file_name != nullptr && file_name->is_string())
      name = artifact_entry_file_name(file_name->as_string());
    if (!name) name = artifact_entry_file_name(file_id->as_string());
    // Without a usable name the entry could only be written outside
    // dest_dir or over it; it is refused rather than skipped unseen.
    if (!name)
      throw_value_error(strfmt("Artifact package entry {} has no usable file name", quote_text(file_id->as_string())));
    std::string target = path_text(fs::path(dest_dir) / *name);
    // Files download one at a time in manifest order; a failure stops the loop, and files already
    // written stay in dest_dir.
    written.push_back(
        download_model_inference_artifact_file(client, model_id, inference_id, file_id->as_string(), target, redirect));
  }
  // The local paths of the files written, in manifest order.
  return written;
}

}  // namespace velto
