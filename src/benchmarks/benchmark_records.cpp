#include "benchmarks/benchmark_records.h"

#include <sys/stat.h>

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "core/json_reader.h"
#include "core/strfmt.h"
#include "utils/git_utils.h"

namespace velto {

namespace {

constexpr const char* kNoMetricVariant = "data did not match any variant of untagged enum MetricValue";

constexpr const char* kToDictDoc = "The result exactly as it is sent to the model service (`inferenceResult`).";

PyRef to_dict(const BenchmarkResult& result) { return json_to_py(result_value(result)); }

}  // namespace

std::vector<Prediction> read_predictions(std::string_view json_text) {
  JsonTextCursor cursor(json_text);
  std::vector<Prediction> predictions = read_from_text<std::vector<Prediction>>(cursor);
  cursor.finish();
  return predictions;
}

BenchmarkMetrics read_metrics(const JsonValue& value) {
  const JsonObject* object = value.if_object();
  if (!object) record_detail::fail_invalid_type(value, "a map", "null");
  BenchmarkMetrics metrics;
  metrics.reserve(object->size());
  for (const auto& [name, member] : *object) {
    try {
      metrics.emplace_back(name, MetricValue::from_json_value(member));
    } catch (const JsonParseError&) {
      // The shapes are those of an annotation value; the refusal is ours.
      throw JsonParseError(kNoMetricVariant);
    }
  }
  return metrics;
}

BenchmarkFileInformation describe_file(const std::filesystem::path& path, std::string file_name,
                                       std::string file_type) {
  BenchmarkFileInformation marker{std::move(file_name), std::move(file_type), 0, ""};
  struct stat facts {};
  if (::stat(path.c_str(), &facts) == 0) marker.file_size = static_cast<uint64_t>(facts.st_size);
  try {
    marker.file_hash = git_blob_id(path, check_pending_signals);
  } catch (const Error&) {
    // A file that cannot be hashed is still described, with no hash;
    // Ctrl-C while it is hashed is no velto::Error and ends the call.
  }
  return marker;
}

JsonValue result_value(const BenchmarkResult& result) {
  // Written in declared order, then read back: the reader keeps every
  // object's keys in ascending order, and numbers keep their form (a
  // float stays a float).
  return parse_json(write_record_json(result));
}

std::string result_repr(const BenchmarkResult& result) {
  const std::size_t metrics = result.results.metrics ? result.results.metrics->size() : 0;
  std::size_t files = 0;
  if (result.model_information) {
    files = result.model_information->size();
  } else if (result.file_information) {
    files = result.file_information->size();
  }
  return strfmt("BenchmarkResult(benchmark_id='{}', predictions={}, metrics={}, files={})", result.benchmark_id,
                result.results.predictions.size(), metrics, files);
}

ClassDecl BenchmarkResult::python_class() {
  return ClassDef<BenchmarkResult>()
      .getter<&BenchmarkResult::benchmark_id>("benchmark_id")
      .method<&to_dict>("to_dict", "($self)", kToDictDoc)
      .repr<&result_repr>();
}

}  // namespace velto
