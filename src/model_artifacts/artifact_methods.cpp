/*
 * Builds the client's table of model artifact methods, each row tying a Python method name to a
 * C++ function, its text signature and its docstring. The upload rows go through small wrappers
 * that turn Python arguments into what the upload layer takes: a None callback into an empty
 * reference, a PathList into a vector, and the session keyword arguments into an
 * UploadSessionOptions. The manifest, session inspection and download rows bind the library
 * functions directly, so the parameters those rows expose are exactly the bound functions'
 * parameters.
 */
#include "model_artifacts/artifact_methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "client/client.h"
#include "model_artifacts/artifact_downloads.h"
#include "model_artifacts/artifact_upload.h"
#include "model_artifacts/session_requests.h"

namespace velto {

namespace {

// None and a missing argument both become an empty PyRef, which the upload layer tests as false to
// mean no callback. Any other object, callable or not, is passed on through PyRef::borrow with no
// check here.
PyRef optional_callable(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return PyRef();
  return PyRef::borrow(obj);
}

// ---- uploads ---------------------------------------------------------------

constexpr const char* kUploadFileSignature =
    "($self, model_id, inference_id, file_path, file_category=None, replace=False, use_session=None, "
    "entity_id=None, field_name=None)";
// Docstring text only: nothing in this file enforces the category list, the size cap or the upsert
// behaviour it describes.
constexpr const char* kUploadFileDoc =
    "Upload an inference artifact file.\n\n"
    "`file_category`: 1 Training, 2 Inference (default), 3 Model, 4 Data, 5 Other, 6 Prediction output.\n"
    "Category 6 needs Velto \u2265 2.14 and both `entity_id` and `field_name`.\n"
    "`replace=True` sends PATCH to replace an existing artifact.\n"
    "Large files (over 512 MiB) take a resumable multipart upload session automatically;\n"
    "`use_session=True` forces one, `use_session=False` insists on the plain upload, which the\n"
    "server rejects with \"413 USE_VELTO_RYN\" past its sync cap. Sessions upsert by file name,\n"
    "so `replace` has no effect on them.";

// Forwards every argument unchanged and hands the upload layer's Python reply straight back.
// use_session stays three-valued, so leaving it absent keeps the automatic choice the docstring
// describes.
PyRef upload_model_inference_file_py(const ClientValue& client, std::string model_id, std::int32_t inference_id,
                                     std::string file_path, std::optional<std::int32_t> file_category, bool replace,
                                     std::optional<bool> use_session, std::optional<std::string> entity_id,
                                     std::optional<std::string> field_name) {
  return upload_model_inference_file(client, model_id, inference_id, file_path, file_category, replace, use_session,
                                     entity_id, field_name);
}

// The "$self" prefix follows CPython's text signature format, which marks the bound receiver so
// that introspection shows only the parameters after it.
constexpr const char* kUploadArtifactsSignature =
    "($self, model_id, inference_id, paths, file_category=None, use_session=None, skip_existing=True, "
    "checksum=None, on_progress=None)";
constexpr const char* kUploadArtifactsDoc =
    "Upload a set of artifacts (files, directories, weight shards) to one inference.\n\n"
    "Files go up one at a time, since the server admits only a couple of concurrent large\n"
    "uploads per model, and each picks its own transport: the plain upload for side files,\n"
    "a resumable multipart session past the sync cap. `skip_existing` compares names and\n"
    "sizes against the inference's package manifest, so a re-run after a failure only sends\n"
    "what is missing. `on_progress` receives `(file_name, bytes_sent, total_bytes, percent)`\n"
    "while a file's session parts go up. Returns one dict per file with `fileName`, `path`,\n"
    "`bytes`, `transport` (\"sync\", \"session\" or \"skipped\"), `skipped`, and for uploaded\n"
    "files `fileId` and `response`.";

// The PathList's paths are moved into the driver, and its JSON array of per-file records becomes a
// Python list of dicts through json_to_py. Here an absent file_category means 3 (Model), unlike
// the single-file route, and skip_existing defaults to true, so a repeated call sends only files
// whose name or size differ from the manifest.
PyRef upload_model_artifacts_py(const ClientValue& client, std::string model_id, std::int32_t inference_id,
                                PathList paths, std::optional<std::int32_t> file_category,
                                std::optional<bool> use_session, bool skip_existing, std::optional<bool> checksum,
                                PyObject* on_progress) {
  return json_to_py(upload_model_artifacts(client, model_id, inference_id, std::move(paths.paths), file_category,
                                           use_session, skip_existing, checksum, optional_callable(on_progress)));
}

constexpr const char* kSessionSignature =
    "($self, model_id, inference_id, file_path, file_category=None, on_progress=None, checksum=False, "
    "resume=True, max_retries=5, wait_for_slot=True)";
constexpr const char* kSessionDoc =
    "Upload a large artifact through an S3 multipart session with progress callbacks.\n\n"
    "`on_progress` receives `(bytes_sent, total_bytes, percent)` after each part. A failed part\n"
    "is retried (up to `max_retries` times) against a freshly presigned URL. The session is\n"
    "checkpointed on disk, so an interrupted run resumes where it stopped and sends only the\n"
    "missing parts (`resume=False` to always start over). `file_category` defaults to 3 (Model)\n"
    "on this route, unlike the plain upload's 2. With `wait_for_slot` a session refused for the\n"
    "server's admission limit is asked for again after a wait.";

// An absent file_category stays absent in the options, so the session layer's own default applies.
// checksum defaults to false on this route, whereas the multi-file driver hashes session uploads
// of up to 1 GiB when the caller does not choose.
PyRef upload_model_artifact_session_py(const ClientValue& client, std::string model_id, std::int32_t inference_id,
                                       std::string file_path, std::optional<std::int32_t> file_category,
                                       PyObject* on_progress, bool checksum, bool resume, std::uint32_t max_retries,
                                       bool wait_for_slot) {
  UploadSessionOptions options;
  options.file_category = file_category;
  options.on_progress = optional_callable(on_progress);
  options.checksum = checksum;
  options.resume = resume;
  options.max_retries = max_retries;
  options.wait_for_slot = wait_for_slot;
  return upload_model_artifact_session(client, model_id, inference_id, file_path, std::move(options));
}

// ---- downloads -------------------------------------------------------------

constexpr const char* kDownloadFileDoc =
    "Download one artifact by file ID.\n\n"
    "With `redirect=True` the download follows a presigned object-storage URL instead of\n"
    "streaming through the gateway; that works only where the storage is reachable.";

// For example, inference 42 falling back to the archive writes
// dest_dir/inference_42_artifacts.zip.
constexpr const char* kDownloadPackageDoc =
    "Download every artifact of an inference into `dest_dir`, file by file.\n\n"
    "Recommended over the single zip for big packages: the zip is refused with\n"
    "\"409 PACKAGE_TOO_LARGE_FOR_ZIP\" once it grows past the server's zip ceiling. Each file\n"
    "lands directly in `dest_dir` under its own name. On backends without package routes it\n"
    "falls back to the zip, saved as `inference_{id}_artifacts.zip` in `dest_dir`. Returns the\n"
    "written paths in manifest order.";

}  // namespace

// Rows are returned in a fixed order: uploads, then session inspection and abort, then manifests
// and downloads. The archive rows say "small packages only" because a zip past the server's
// ceiling is refused with 409, and those downloads turn that refusal into a RuntimeError with a
// hint.
MethodRows model_artifact_methods() {
  return {
      method<&upload_model_inference_file_py>("upload_model_inference_file", kUploadFileSignature, kUploadFileDoc),
      method<&upload_model_artifacts_py>("upload_model_artifacts", kUploadArtifactsSignature, kUploadArtifactsDoc),
      method<&upload_model_artifact_session_py>("upload_model_artifact_session", kSessionSignature, kSessionDoc),
      method<&get_model_artifact_upload_session>("get_model_artifact_upload_session",
                                                 "($self, model_id, inference_id, upload_id)",
                                                 "Inspect a pending artifact upload session."),
      method<&abort_model_artifact_upload_session>(
          "abort_model_artifact_upload_session", "($self, model_id, inference_id, upload_id)",
          "Abort a pending artifact upload session (frees an admission slot)."),
      method<&get_model_version_artifacts_package>("get_model_version_artifacts_package",
                                                   "($self, model_id, version_id)",
                                                   "Artifact manifest for the inference linked to a model version."),
      method<&get_model_inference_artifacts_package>(
          "get_model_inference_artifacts_package", "($self, model_id, inference_id)",
          "Artifact manifest for an inference (`files[]` with sizes, categories, download URLs)."),
      method<&download_model_version_artifacts>(
          "download_model_version_artifacts", "($self, model_id, version_id, dest_path)",
          "Download a model version's artifacts as one zip (small packages only)."),
      method<&download_model_inference_artifacts>("download_model_inference_artifacts",
                                                  "($self, model_id, inference_id, dest_path)",
                                                  "Download all inference artifacts as one zip (small packages only)."),
      method<&download_model_inference_artifact_file>(
          "download_model_inference_artifact_file",
          "($self, model_id, inference_id, file_id, dest_path, redirect=False)", kDownloadFileDoc),
      method<&download_model_inference_artifacts_package>("download_model_inference_artifacts_package",
                                                          "($self, model_id, inference_id, dest_dir, redirect=False)",
                                                          kDownloadPackageDoc),
  };
}

}  // namespace velto
