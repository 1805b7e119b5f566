/*
 * Implements the Benchmarks object that Python scripts drive, plus the client method that creates
 * it. load_benchmark gives the object its own client value, which ensure_details uses to fetch and
 * cache the benchmark's details once. setup_project fills project_files from a sample of files
 * under the nearest "src" folder, and save_benchmark fills model_information from a model folder.
 * save_benchmark turns Python predictions and metrics into a BenchmarkResult and keeps a copy in
 * saved_result. save_benchmark needs setup_project, a model path or earlier model information, and
 * a setup_project call after a save also updates the saved result's file list.
 */
#include "benchmarks/benchmarks.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "benchmarks/benchmarks_api.h"
#include "benchmarks/folder_reader.h"
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/json_reader.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// The sample size that setup_project passes to sample_project_files.
constexpr std::size_t kProjectFileSample = 10;

Benchmarks load_benchmark(const ClientValue& client, std::string benchmark_id) {
  Benchmarks benchmarks;
  // No request is made here; the details are fetched lazily by ensure_details through this
  // separate client value.
  benchmarks.client = wrap(share_login(client));
  benchmarks.benchmark_id = std::move(benchmark_id);
  return benchmarks;
}

std::string benchmark_id_of(const Benchmarks& benchmarks) { return benchmarks.benchmark_id; }

std::optional<BenchmarkResult> saved_result_of(const Benchmarks& benchmarks) { return benchmarks.saved_result; }

void set_model_id(Benchmarks& benchmarks, std::string model_id) { benchmarks.model_id_override = std::move(model_id); }

// No request: details never fetched count as absent.
std::optional<std::string> get_model_id(const Benchmarks& benchmarks) {
  // An override set by set_model_id wins over the model id from the details, so a script can
  // replace a missing or unwanted id before submitting.
  if (benchmarks.model_id_override) return benchmarks.model_id_override;
  if (benchmarks.cached_details) return benchmarks.cached_details->ml_model_id;
  return std::nullopt;
}

std::string debug_benchmark_details(const Benchmarks& benchmarks) {
  if (!benchmarks.cached_details) return "No benchmark details loaded";
  const Benchmark& details = *benchmarks.cached_details;
  // The model id prints as Some("...") when present and as None when absent.
  std::string model_id = details.ml_model_id ? strfmt("Some({})", quote_text(*details.ml_model_id)) : "None";
  return strfmt("Benchmark ID: {}, Model ID: {}, Dataset ID: {}, Dataset Version ID: {}", details.benchmark_id,
                model_id, details.dataset_id, details.dataset_version_id);
}

// The nearest folder named "src" at or above the working directory.
fs::path find_project_src() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) throw_value_error("Could not locate project src directory");
  // Walks upward one folder at a time; from /a/b/c, with no src in c or b, it returns /a/src, and
  // it stops with a ValueError once parent_path gives back the same path at the root.
  for (;;) {
    fs::path candidate = dir / "src";
    if (path_is_directory(candidate)) return candidate;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) throw_value_error("Could not locate project src directory");
    dir = std::move(parent);
  }
}

void setup_project(Benchmarks& benchmarks) {
  const fs::path src = find_project_src();
  std::vector<SampledFile> chosen;
  try {
    chosen = sample_project_files(src, std::nullopt, kProjectFileSample);
  } catch (const Error& e) {
    // An InternalFault passes through unchanged, while any other sampling error becomes a
    // ValueError carrying the sampler's message.
    if (e.kind() == ErrorKind::InternalFault) throw;
    throw_value_error(strfmt("File selection failed: {}", e.message()));
  }
  std::vector<BenchmarkFileInformation> markers;
  markers.reserve(chosen.size());
  for (SampledFile& file : chosen) markers.push_back(describe_file(file.path, file.name, file.language));
  // A result saved earlier gets the new file list too, so saved_result stays in step with
  // project_files.
  if (benchmarks.saved_result) benchmarks.saved_result->file_information = markers;
  benchmarks.project_files = std::move(markers);
}

// The regular files at the top of the model folder, in listing order.
std::vector<BenchmarkFileInformation> describe_model_folder(const std::string& model_path) {
  FolderReader reader{fs::path(model_path)};
  if (!reader.ok()) {
    throw_value_error(strfmt("Failed to read model path '{}': {}", model_path, os_error_text(reader.error())));
  }
  std::vector<BenchmarkFileInformation> markers;
  while (std::optional<std::string> name = reader.next()) {
    const fs::path path = fs::path(model_path) / *name;
    // Folders and other non-regular entries are skipped, and no recursion into subfolders takes
    // place.
    if (!path_is_regular_file(path)) continue;
    // The name is made valid UTF-8 before its extension is taken as the file type.
    std::string file_name = make_valid_utf8(*name);
    std::string file_type(file_extension(file_name));
    markers.push_back(describe_file(path, std::move(file_name), std::move(file_type)));
  }
  return markers;
}

BenchmarkResult save_benchmark(Benchmarks& benchmarks, PyObject* predictions, PyObject* metrics,
                               std::optional<std::string> model_path) {
  // An empty model path counts as none.
  if (model_path && model_path->empty()) model_path.reset();

  std::optional<BenchmarkMetrics> metric_map;
  // When metrics is None, metric_map stays empty and the result later gets an empty metrics
  // object.
  if (metrics != Py_None) {
    JsonValue value = py_to_json(metrics, "metrics");
    try {
      metric_map = read_metrics(value);
    } catch (const JsonParseError& e) {
      throw_value_error(strfmt("Failed to decode metrics: {}", e.description()));
    }
  }
  std::vector<Prediction> prediction_list;
  {
    // Predictions are serialised to JSON text and then parsed, so a parse error is reported as a
    // ValueError naming the predictions.
    const std::string text = py_to_json_text(predictions);
    try {
      prediction_list = read_predictions(text);
    } catch (const JsonParseError& e) {
      throw_value_error(strfmt("Failed to decode predictions: {}", e.description()));
    }
  }
  // Runs only after both inputs have decoded, so a decode error is reported first; an empty
  // prediction list such as [] fails even when a model path is given.
  if (prediction_list.empty() || !(benchmarks.project_files || model_path || benchmarks.model_information)) {
    throw_value_error(
        "save_benchmark requires predictions and either setup_project(), model_path, or prior model metadata.");
  }
  // The folder is read before any field changes, so a failed read leaves the earlier model
  // information and path in place; a successful read replaces both.
  if (model_path) {
    benchmarks.model_information = describe_model_folder(*model_path);
    benchmarks.model_path = std::move(model_path);
  }

  BenchmarkResult result;
  result.benchmark_id = benchmarks.benchmark_id;
  result.model_information = benchmarks.model_information;
  result.file_information = benchmarks.project_files;
  // "metrics" is always written, as {} at least.
  result.results.metrics = metric_map ? std::move(*metric_map) : BenchmarkMetrics{};
  result.results.predictions = std::move(prediction_list);
  // The object keeps its own copy; the returned result is a separate value handed back to Python.
  benchmarks.saved_result = result;
  return result;
}

constexpr const char* kBenchmarkIdDoc =
    "Get the benchmark ID\n"
    "\n"
    "# Python Example\n"
    "\n"
    "```python\n"
    "print(benchmark.benchmark_id)\n"
    "```";

constexpr const char* kSetupProjectDoc =
    "Setup file markers\n"
    "\n"
    "# Returns\n"
    "\n"
    "None\n"
    "\n"
    "```python\n"
    "benchmark.setup_project()\n"
    "```";

constexpr const char* kDatasetDoc =
    "Load dataset\n"
    "\n"
    "# Parameters\n"
    "\n"
    "* `dataset_path` - The path to the dataset\n"
    "\n"
    "# Returns\n"
    "\n"
    "A list of dataset items\n"
    "```python\n"
    "data = benchmark.dataset()\n"
    "```\n"
    "\n"
    "```python\n"
    "data = benchmark.dataset(\"/path/to/dataset\")\n"
    "```";

constexpr const char* kSaveBenchmarkDoc =
    "Save benchmark\n"
    "\n"
    "# Parameters\n"
    "\n"
    "* `predictions` - The predictions\n"
    "* `metrics` - The metrics\n"
    "* `model_path` - The path to the model not required if model information is already set\n"
    "\n"
    "# Returns\n"
    "\n"
    "A benchmark result\n"
    "\n"
    "```python\n"
    "benchmark.save_benchmark(predictions, metrics, model_path)\n"
    "```";

}  // namespace

// Fields not assigned here keep their defaults, and the user record is cloned so the two clients
// hold separate copies of it.
ClientValue share_login(const ClientValue& client) {
  ClientValue copy;
  copy.base_url = client.base_url;
  copy.login_id = client.login_id;
  if (client.user) copy.user = client.user->clone();
  copy.http = client.http;
  copy.runtime = client.runtime;
  return copy;
}

// A cache hit returns at once with no token check; on a miss, require_token runs before the fetch,
// and only a successful fetch is cached.
Benchmark ensure_details(Benchmarks& benchmarks) {
  if (benchmarks.cached_details) return *benchmarks.cached_details;
  ClassRef<ClientValue> client = ClassRef<ClientValue>::borrow(benchmarks.client.get());
  const std::string endpoint = strfmt("{}/{}", kBenchmarksPath, benchmarks.benchmark_id);
  const std::string token = require_token(*client);
  Benchmark details = fetch<Benchmark>(*client, "GET", endpoint, std::nullopt, token, "benchmarks");
  benchmarks.cached_details = details;
  return details;
}

// Builds the Python class from the free functions above, with benchmark_dataset and the submit row
// defined in other files.
ClassDecl Benchmarks::python_class() {
  return ClassDef<Benchmarks>()
      .getter<&benchmark_id_of>("benchmark_id", kBenchmarkIdDoc)
      .method<&setup_project>("setup_project", "($self)", kSetupProjectDoc)
      .method<&set_model_id>("set_model_id", "($self, model_id)",
                             "Optionally set/override the model ID used for submission.")
      .method<&get_model_id>("get_model_id", "($self)", "Get the current model ID (from override or benchmark details)")
      .method<&debug_benchmark_details>("debug_benchmark_details", "($self)", "Debug method to print benchmark details")
      .method<&benchmark_dataset>("dataset", "($self, dataset_path=None)", kDatasetDoc)
      .method<&save_benchmark>("save_benchmark", "($self, predictions, metrics=None, model_path=None)",
                               kSaveBenchmarkDoc)
      .getter<&saved_result_of>("saved_result", "The result built by the last :meth:`save_benchmark` call, if any.")
      .methods({submit_benchmark_row()});
}

// The client-side row that creates Benchmarks objects, joined with the other lists by
// benchmark_client_methods.
MethodRows benchmark_workflow_methods() {
  return {
      method<&load_benchmark>("load_benchmark", "($self, benchmark_id)",
                              "Load a benchmark and return a reusable `Benchmarks` object."),
  };
}

}  // namespace velto
