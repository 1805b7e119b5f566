/*
 * Downloads a dataset version into the local cache, either as one zip archive or as the shards
 * listed by the package manifest. Both entry points take the session token first, then resolve the
 * dataset and version through the lookup services and compute the cache folder; a folder that is
 * already complete ends the call with no download. The package path asks for the manifest and
 * falls back to the archive path when the manifest is not found or lists no shards, and that
 * fallback resolves everything a second time.
 */
#include "datasets/version_download.h"

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_lookup.h"
#include "net/failure_mapping.h"
#include "net/url.h"
#include "utils/cache_paths.h"
#include "utils/package_download.h"
#include "utils/package_manifest.h"

namespace velto {
namespace {

constexpr const char* kVersionsPath = "/data-micro-services/v2/datasets/versions";

// The version a download is about, resolved through the two lookups.
struct ResolvedVersion {
  Dataset dataset;
  std::string version_no;  // the given number, else the record's
  // The cache folder, from the override path or the default place for this dataset name and
  // version number.
  std::filesystem::path folder;
};

ResolvedVersion resolve_version(const ClientValue& client, std::optional<int32_t> dataset_id,
                                const std::optional<std::string>& dataset_name, std::optional<int32_t> version_id,
                                const std::optional<std::string>& version_no,
                                const std::optional<std::string>& dataset_path) {
  Dataset dataset = get_dataset_details(client, dataset_id, dataset_name);
  // A version id of 0 counts as absent and an empty number likewise; with neither the call fails
  // before the version lookup.
  bool id_given = version_id && *version_id != 0;
  bool number_given = version_no && !version_no->empty();
  if (!id_given && !number_given) throw_value_error("version_id or version_no is required.");
  DatasetVersionDetails version =
      get_dataset_version_details(client, dataset.dataset_id, std::nullopt, version_id, version_no);
  // A given number wins over the record's, so the folder and the URLs use the text the caller
  // passed.
  std::string effective = number_given ? *version_no : version.version_no;
  std::optional<std::string> override_path;
  // An empty override path means the default cache location.
  if (dataset_path && !dataset_path->empty()) override_path = dataset_path;
  std::filesystem::path folder = dataset_cache_dir(override_path, dataset.dataset_name, effective);
  return ResolvedVersion{std::move(dataset), std::move(effective), std::move(folder)};
}

DatasetDownloadDetails details_of(const ResolvedVersion& resolved) {
  return DatasetDownloadDetails{resolved.dataset.dataset_id, resolved.version_no, resolved.folder.string(), true};
}

std::string manifest_path(int32_t dataset_id, std::string_view version_no) {
  // Unlike the archive URL, the version number is percent-encoded here.
  return strfmt("{}/{}/{}/package", kVersionsPath, dataset_id, percent_encode(version_no));
}

}  // namespace

DatasetDownloadDetails download_dataset_version_archive(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                        std::optional<std::string> dataset_name,
                                                        std::optional<int32_t> version_id,
                                                        std::optional<std::string> version_no,
                                                        std::optional<std::string> dataset_path) {
  std::string token = require_token(client);
  ResolvedVersion resolved = resolve_version(client, dataset_id, dataset_name, version_id, version_no, dataset_path);
  // The check comes after both lookups, so even a cached version needs the services to answer
  // them.
  if (is_cache_complete(resolved.folder)) return details_of(resolved);
  // The version number goes into the path as it is.
  std::string url =
      strfmt("{}{}/archive/{}/{}", client.base_url, kVersionsPath, resolved.dataset.dataset_id, resolved.version_no);
  try {
    download_and_extract_zip(*client.http, url, resolved.folder, token, client.runtime.get(), check_pending_signals);
  } catch (const Error& e) {
    // Internal faults pass unchanged; every other velto::Error from the download becomes
    // ValueError with the same message, plus a hint to use the package download when the message
    // shows the server has no single archive.
    if (e.kind() == ErrorKind::InternalFault) throw;
    std::string message = e.message();
    if (failure_means_no_single_archive(message)) {
      message += " Hint: large versions are sharded \u2014 use download_dataset_version_package().";
    }
    throw_value_error(std::move(message));
  }
  return details_of(resolved);
}

DatasetDownloadDetails download_dataset_version_package(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                        std::optional<std::string> dataset_name,
                                                        std::optional<int32_t> version_id,
                                                        std::optional<std::string> version_no,
                                                        std::optional<std::string> dataset_path) {
  std::string token = require_token(client);
  ResolvedVersion resolved = resolve_version(client, dataset_id, dataset_name, version_id, version_no, dataset_path);
  if (is_cache_complete(resolved.folder)) return details_of(resolved);

  // The archive fallback, given the resolved dataset id, name and version number; the caller's
  // dataset_path goes unchanged, so an empty one still means the default folder.
  auto single_archive = [&] {
    return download_dataset_version_archive(client, resolved.dataset.dataset_id, resolved.dataset.dataset_name,
                                            version_id.value_or(0), resolved.version_no, dataset_path);
  };
  PyRef reply;
  try {
    reply = make_json_request(client, "GET", manifest_path(resolved.dataset.dataset_id, resolved.version_no),
                              std::nullopt, token);
  } catch (const Error& e) {
    // Only a not-found failure of the manifest request leads to the archive; any other failure,
    // internal faults included, propagates.
    if (e.kind() == ErrorKind::InternalFault || !failure_means_not_found(failure_text(e))) throw;
    return single_archive();
  }
  JsonValue manifest = py_to_json(reply.get(), "version package manifest");
  // When read_package_manifest gives no shard list, the single archive is downloaded instead.
  std::optional<std::vector<std::string>> shards = read_package_manifest(manifest);
  if (!shards) return single_archive();
  // The shards go into the same folder that the cache check looked at.
  download_dataset_version_shards(*client.http, client.base_url, token, resolved.dataset.dataset_id,
                                  resolved.version_no, resolved.folder, *shards, client.runtime.get(),
                                  check_pending_signals);
  return details_of(resolved);
}

namespace {

// Fetches the manifest directly by dataset id and number, with no lookups and no cache check.
PyRef get_dataset_version_package_manifest(const ClientValue& client, int32_t dataset_id, std::string version_no) {
  return session_request(client, "GET", manifest_path(dataset_id, version_no));
}

}  // namespace

MethodRows version_download_methods() {
  return {
      method<&download_dataset_version_archive>(
          "download_dataset_version_archive",
          "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, dataset_path=None)",
          "Download and extract a dataset version archive to the local cache."),
      method<&get_dataset_version_package_manifest>(
          "get_dataset_version_package_manifest", "($self, dataset_id, version_no)",
          "Fetch the sharded version package manifest (`GET \u2026/package`)."),
      method<&download_dataset_version_package>(
          "download_dataset_version_package",
          "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, dataset_path=None)",
          "Download a sharded version package into the local cache (falls back to legacy zip)."),
  };
}

}  // namespace velto
