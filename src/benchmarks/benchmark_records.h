// The records of the benchmark workflow: a benchmark's details as the
// model service describes them, and the result a script builds with
// save_benchmark and sends with submit_benchmark (predictions, metrics and
// the markers of project and model files).
//
// A result has two JSON forms:
//   text form   write_record_json: compact, the fields of every record in
//               declared order (the strict schema check and the
//               verification body use it);
//   value form  result_value: the same as a JsonValue, whose objects keep
//               their keys in ascending order at every depth (to_dict and
//               the submitted inference use it).
// Absent optional fields are left out of both, never written as null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/types.h"
#include "core/json_value.h"
#include "core/record_fields.h"
#include "datasets/dataset_item.h"

namespace velto {

// One benchmark's details (GET of the benchmark). Read from the decoded
// reply, never written back. Null in a required field reads "invalid type:
// unit value, expected i32".
struct Benchmark {
  std::string benchmark_id;
  std::optional<std::string> ml_model_id;
  int32_t dataset_id = 0;
  int32_t dataset_version_id = 0;
  std::optional<std::string> dataset_version_no;
  std::optional<int32_t> mlmodel_version_id;
  std::optional<std::string> benchmark_description;
  int32_t benchmark_status = 0;
  int32_t user_id = 0;
  std::optional<int32_t> report_id;
  std::optional<double> expert_score;
  std::optional<int32_t> entities_reviewed;
  std::optional<std::string> created_on;
  std::optional<std::string> modified_on;

  static constexpr auto fields() {
    using R = Benchmark;
    return field_table(
               "Benchmark", field<&R::benchmark_id>("benchmarkId"), field<&R::ml_model_id>("mlModelId"),
               field<&R::dataset_id>("datasetId"), field<&R::dataset_version_id>("datasetVersionId"),
               field<&R::dataset_version_no>("datasetVersionNo"), field<&R::mlmodel_version_id>("mlmodelVersionId"),
               field<&R::benchmark_description>("benchmarkDescription"), field<&R::benchmark_status>("benchmarkStatus"),
               field<&R::user_id>("userId"), field<&R::report_id>("reportId"), field<&R::expert_score>("expertScore"),
               field<&R::entities_reviewed>("entitiesReviewed"), field<&R::created_on>("createdOn"),
               field<&R::modified_on>("modifiedOn"))
        .with_null_text("unit value");
  }
  friend bool operator==(const Benchmark&, const Benchmark&) = default;
};

// One prediction for one entity of the evaluation set. The two values are
// free JSON; null counts as absent.
struct Prediction {
  std::string entity_id;
  std::optional<JsonValue> original;
  std::optional<JsonValue> predicted;

  static constexpr auto fields() {
    using R = Prediction;
    return field_table("Prediction", field<&R::entity_id>("entityId"), field<&R::original>("original"),
                       field<&R::predicted>("predicted"));
  }
  friend bool operator==(const Prediction&, const Prediction&) = default;
};

// A metric's value has the nine shapes of an annotation value (text,
// 32-bit integer, number, boolean, lists of each, a map of values), tried
// in the same order; only its refusal names MetricValue.
using MetricValue = AnnotationValue;
// Metric name -> value, each name once; the text form writes the entries
// in the order they are held (the value form sorts them).
using BenchmarkMetrics = AnnotationMap;

// The predictions from JSON text (what json.dumps wrote of the caller's
// list): an array of prediction objects or 1..3-element arrays. Throws
// JsonParseError with the position.
std::vector<Prediction> read_predictions(std::string_view json_text);

// Metrics from a JSON object; each value by the MetricValue rules. Throws
// JsonParseError "invalid type: {}, expected a map" or "data did not match
// any variant of untagged enum MetricValue".
BenchmarkMetrics read_metrics(const JsonValue& value);

// A file of a project or a model. fileSize is written as a JSON number.
struct BenchmarkFileInformation {
  std::string file_name;
  std::string file_type;
  uint64_t file_size = 0;
  std::string file_hash;

  static constexpr auto fields() {
    using R = BenchmarkFileInformation;
    return field_table("BenchmarkFileInformation", field<&R::file_name>("fileName"), field<&R::file_type>("fileType"),
                       field<&R::file_size>("fileSize"), field<&R::file_hash>("fileHash"));
  }
  friend bool operator==(const BenchmarkFileInformation&, const BenchmarkFileInformation&) = default;
};

// The marker of the file at `path`: its size from the file system (links
// followed; 0 when that fails) and its git blob id (the empty text when it
// cannot be computed). Never fails.
BenchmarkFileInformation describe_file(const std::filesystem::path& path, std::string file_name, std::string file_type);

struct ResultsBody {
  std::optional<BenchmarkMetrics> metrics;
  std::vector<Prediction> predictions;

  static constexpr auto fields() {
    using R = ResultsBody;
    return field_table("ResultsBody", field<&R::metrics>("metrics"), field<&R::predictions>("predictions"));
  }
};

// A benchmark result, as saved on a Benchmarks object and sent as the
// submitted inference's document. Python sees it read-only.
struct BenchmarkResult {
  std::string benchmark_id;
  std::string model_id;
  std::optional<std::vector<BenchmarkFileInformation>> model_information;
  std::optional<std::vector<BenchmarkFileInformation>> file_information;
  ResultsBody results;

  static constexpr auto fields() {
    using R = BenchmarkResult;
    return field_table("BenchmarkResult", field<&R::benchmark_id>("benchmarkId"), field<&R::model_id>("modelId"),
                       field<&R::model_information>("modelInformation"), field<&R::file_information>("fileInformation"),
                       field<&R::results>("results"));
  }
  static ClassDecl python_class();
};

// The value form of a result.
JsonValue result_value(const BenchmarkResult& result);

// "BenchmarkResult(benchmark_id='{}', predictions={}, metrics={}, files={})"
// where files counts the model information when present (even when empty),
// else the file information, else 0.
std::string result_repr(const BenchmarkResult& result);

}  // namespace velto
