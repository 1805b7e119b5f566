// The evaluation-set download: a benchmark's dataset version placed in a
// per-benchmark cache folder, by the data service's version package when
// the caller may read the dataset, else through the benchmark proxy.
#include <filesystem>

#include "benchmarks/benchmarks_api.h"
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/dataset_requests.h"
#include "net/url.h"
#include "utils/cache_paths.h"
#include "utils/package_download.h"
#include "utils/package_manifest.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// The download URLs are built on the base URL without its trailing "/";
// the manifest requests go through the request layer, which keeps it.
std::string download_base(const ClientValue& client) {
  std::string_view base = client.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::optional<int32_t> int32_member(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  // A float, a text, or an id beyond 32 bits: unknown, so the proxy route
  // (which needs no dataset id) is taken.
  return value ? json_int32(*value) : std::nullopt;
}

// One archive into the folder; its failure is a ValueError with the
// download's own text.
void download_single_archive(const ClientValue& client, const std::string& url, const fs::path& folder,
                             const std::string& token) {
  try {
    download_and_extract_zip(*client.http, url, folder, token, nullptr, check_pending_signals);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::InternalFault) throw;
    throw_value_error(e.message());
  }
}

void fetch_via_data_service(const ClientValue& client, int32_t dataset_id, const std::string& version_no,
                            const fs::path& folder) {
  std::string token = require_token(client);
  const std::string version = percent_encode(version_no);
  PyRef reply = make_json_request(client, "GET", strfmt("{}/versions/{}/{}/package", kDatasetsApi, dataset_id, version),
                                  std::nullopt, token);
  JsonValue manifest = py_to_json(reply.get(), "version package manifest");
  std::optional<std::vector<std::string>> shards = read_package_manifest(manifest);
  const std::string base = download_base(client);
  if (!shards) {
    download_single_archive(client, strfmt("{}{}/versions/archive/{}/{}", base, kDatasetsApi, dataset_id, version),
                            folder, token);
    return;
  }
  download_benchmark_shards_via_data_service(*client.http, base, token, dataset_id, version, folder, *shards, nullptr,
                                             check_pending_signals);
}

void fetch_via_proxy(const ClientValue& client, const std::string& benchmark_id, const fs::path& folder) {
  std::string token = require_token(client);
  const std::string base = download_base(client);
  const std::string archive_url = strfmt("{}{}/datasets/download/{}", base, kBenchmarksPath, benchmark_id);
  PyRef reply;
  try {
    reply = get_benchmark_dataset_package_manifest(client, benchmark_id);
  } catch (...) {
    std::string text = current_failure_text();
    if (text.find("409") != std::string::npos || ascii_upper(text).find("NOT_READY") != std::string::npos) {
      throw_runtime_error(strfmt("Benchmark dataset archive is not ready yet: {}", text));
    }
    // Any other refusal: the proxy still serves the single archive.
  }
  std::optional<std::vector<std::string>> shards;
  if (reply) shards = read_package_manifest(py_to_json(reply.get(), "benchmark package manifest"));
  if (!shards) {
    download_single_archive(client, archive_url, folder, token);
    return;
  }
  download_benchmark_shards_via_proxy(*client.http, base, token, benchmark_id, folder, *shards, nullptr,
                                      check_pending_signals);
}

constexpr const char* kDownloadDoc =
    "Download the benchmark evaluation set the same way the web client does.\n"
    "\n"
    "Tries the dataset-services package for the benchmark's `datasetId` /\n"
    "`datasetVersionNo` first, then falls back to the benchmark proxy when you only hold\n"
    "`benchmark.read`; either path uses the legacy single zip when the manifest says so.\n"
    "Both IDs are read from the benchmark detail when omitted. Returns the extraction\n"
    "directory, cached under the OS cache dir `velto-framework/benchmarks/{id}/`.";

}  // namespace

fs::path fetch_evaluation_set(const ClientValue& client, const std::string& benchmark_id,
                              std::optional<int32_t> dataset_id, std::optional<std::string> version_no,
                              const std::optional<std::string>& dataset_path) {
  const fs::path folder =
      resolve_cache_dir(dataset_path, {std::string(kBenchmarksComponent)}, sanitize_path_component(benchmark_id));
  // A complete set is served as it is: no session, no request.
  if (is_cache_complete(folder)) return folder;

  const bool both_given = dataset_id && *dataset_id > 0 && version_no && !version_no->empty();
  if (!both_given) {
    // A value the caller gave wins, whatever it is; the details fill in
    // only what is missing.
    JsonValue details = py_to_json(get_benchmark(client, benchmark_id).get(), "benchmark details");
    if (!dataset_id) dataset_id = int32_member(details, "datasetId");
    if (!version_no) {
      if (const JsonValue* number = details.find("datasetVersionNo"); number && number->is_string()) {
        version_no = number->as_string();
      }
    }
  }

  if (version_no && !version_no->empty() && dataset_id && *dataset_id > 0) {
    try {
      fetch_via_data_service(client, *dataset_id, *version_no, folder);
      return folder;
    } catch (...) {
      std::string text = current_failure_text();
      if (is_approval_pending(text)) {
        throw Error(ErrorKind::PermissionError,
                    strfmt("Dataset download approval is still pending for dataset {}: {}", *dataset_id, text));
      }
      if (!is_access_denied_or_missing(text)) throw;
      // Refused or missing on the data service: the proxy serves the same
      // set to whoever may read the benchmark.
    }
  }
  fetch_via_proxy(client, benchmark_id, folder);
  return folder;
}

namespace {

// The folder's path as text; parts that are not valid UTF-8 become U+FFFD.
std::string download_benchmark_dataset_package(const ClientValue& client, const std::string& benchmark_id,
                                               std::optional<int32_t> dataset_id, std::optional<std::string> version_no,
                                               std::optional<std::string> dataset_path) {
  return make_valid_utf8(
      fetch_evaluation_set(client, benchmark_id, dataset_id, std::move(version_no), dataset_path).native());
}

}  // namespace

MethodRows evaluation_set_methods() {
  return {
      method<&download_benchmark_dataset_package>(
          "download_benchmark_dataset_package",
          "($self, benchmark_id, dataset_id=None, version_no=None, dataset_path=None)", kDownloadDoc),
  };
}

}  // namespace velto
