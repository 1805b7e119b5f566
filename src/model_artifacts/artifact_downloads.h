// Fetching what was uploaded to a model's inferences: the artifact package
// manifests of an inference or a model version, an inference's or a
// version's artifacts as one ZIP archive, single artifact files by file id,
// and a whole inference package file by file (falling back to the archive
// where the backend has no package routes).
//
// Every download streams into a temporary file and replaces the target's
// content only once the whole body is in (PathDownload), so a failure
// never leaves a torn file under the target's name. A redirect to object
// storage is followed without the bearer token (the HTTP client drops
// credentials once a redirect leaves the first origin).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/pyref.h"
#include "client/client.h"

namespace velto {

// The manifests, as the request layer decoded them.
PyRef get_model_version_artifacts_package(const ClientValue& client, const std::string& model_id,
                                          std::int32_t version_id);
PyRef get_model_inference_artifacts_package(const ClientValue& client, const std::string& model_id,
                                            std::int32_t inference_id);

// GET of `endpoint` under the base URL with the bearer token; the 2xx body
// streamed to dest_path through PathDownload (a temporary file, put in
// place once whole). The parent folders of dest_path are made only
// once a 2xx reply has arrived. Failures as the downloads below, without
// the session check; Ctrl-C while a pipe at dest_path waits for its
// reader raises KeyboardInterrupt.
void download_to_path(const ClientValue& client, const std::string& endpoint, const std::string& token,
                      const std::string& dest_path);

// The downloads; each returns dest_path. Failures: PermissionError
// without a session; the request layer's failures ("Download failed: {}",
// the failure mapping, "Failed to read download body: {}"); IOError
// "Failed to create parent dir for {}: {}" and "Failed to write {}: {}".
// The two archive downloads turn a failure whose text holds "409" or
// PACKAGE_TOO_LARGE_FOR_ZIP into a RuntimeError with a hint.
std::string download_model_version_artifacts(const ClientValue& client, const std::string& model_id,
                                             std::int32_t version_id, const std::string& dest_path);
std::string download_model_inference_artifacts(const ClientValue& client, const std::string& model_id,
                                               std::int32_t inference_id, const std::string& dest_path);
std::string download_model_inference_artifact_file(const ClientValue& client, const std::string& model_id,
                                                   std::int32_t inference_id, const std::string& file_id,
                                                   const std::string& dest_path, bool redirect);

// Every file of the inference's package, one after the other, each
// directly in dest_dir under the last component of its "fileName" (else
// of its "fileId"), whatever folders the manifest names; the written paths
// in manifest order. A manifest answered with 404 / "not found", or one
// marked "legacySingleZip": true, gives the archive at
// dest_dir/inference_{id}_artifacts.zip instead.
std::vector<std::string> download_model_inference_artifacts_package(const ClientValue& client,
                                                                    const std::string& model_id,
                                                                    std::int32_t inference_id,
                                                                    const std::string& dest_dir, bool redirect);

// The name an entry of a package manifest is written under: the last
// component of `name` read with "/" and "\" as separators, or nothing when
// there is none, it is "." or "..", holds a NUL or is not valid UTF-8.
std::optional<std::string> artifact_entry_file_name(std::string_view name);

}  // namespace velto
