// The benchmark details reader and the two JSON forms of a result.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "benchmarks/benchmark_records.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/record_fields.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

// The five fields the reader requires; tests that need a readable object start from these so that
// only the extra fields vary.
constexpr std::string_view kRequired =
    R"("benchmarkId":"b1","datasetId":7,"datasetVersionId":8,"benchmarkStatus":4,"userId":9)";

// Wraps kRequired in braces and appends `extra` after a comma, e.g.
// details_with(R"("expertScore":4)") gives {…,"userId":9,"expertScore":4}, and details_with("")
// gives the five required fields alone.
std::string details_with(std::string_view extra) {
  std::string text = "{";
  text += kRequired;
  // The comma goes in only for non-empty `extra`, so the empty case ends with "userId":9 and no
  // trailing comma.
  if (!extra.empty()) (text += ",") += extra;
  return text + "}";
}

// Returns the problem text of the JsonParseError the read throws, and checks that such a read
// error carries no position.
std::string read_error(std::string_view text) {
  try {
    read_from_value<Benchmark>(parse_json(text));
  } catch (const JsonParseError& e) {
    EXPECT_FALSE(e.has_position());
    return e.problem();
  }
  // Reached only when the read did not throw, so a failure case that unexpectedly reads shows
  // "<read>" instead of a message.
  return "<read>";
}

TEST(BenchmarkReader, RequiredFieldsAloneRead) {
  const Benchmark b = read_from_value<Benchmark>(parse_json(details_with("")));
  EXPECT_EQ(b.benchmark_id, "b1");
  EXPECT_EQ(b.dataset_id, 7);
  EXPECT_EQ(b.dataset_version_id, 8);
  EXPECT_EQ(b.benchmark_status, 4);
  EXPECT_EQ(b.user_id, 9);
  // The chain is false only when every optional member is disengaged.
  EXPECT_FALSE(b.ml_model_id || b.dataset_version_no || b.mlmodel_version_id || b.benchmark_description ||
               b.report_id || b.expert_score || b.entities_reviewed || b.created_on || b.modified_on);
}

TEST(BenchmarkReader, OptionalFields) {
  // null leaves mlModelId empty, while 0 is kept as an engaged 0. Integer 4 reads as expertScore
  // 4.0. Keys spelled otherwise (dataset_id, DatasetId) and unknown keys (extra) are ignored
  // whatever their values, so datasetId keeps 7.
  const Benchmark b = read_from_value<Benchmark>(parse_json(
      details_with(R"("mlModelId":null,"mlmodelVersionId":0,"expertScore":4,"datasetVersionNo":"1.0","dataset_id":"x",)"
                   R"("DatasetId":1.5,"extra":[null])")));
  EXPECT_EQ(b.ml_model_id, std::nullopt);
  EXPECT_EQ(b.mlmodel_version_id, 0);
  EXPECT_EQ(b.expert_score, 4.0);
  EXPECT_EQ(b.dataset_version_no, "1.0");
  EXPECT_EQ(b.dataset_id, 7);
}

// One refused input with the exact problem text expected for the first fault the reader meets.
struct ReaderCase {
  std::string text;
  std::string problem;
};

class BenchmarkReaderFailures : public testing::TestWithParam<ReaderCase> {};

// The cases show integer fields refusing floats, strings, null and values beyond i32. A missing
// key reports its camelCase name. Non-objects are refused, and arrays must hold from nine up to 14
// elements.
TEST_P(BenchmarkReaderFailures, NameTheFirstFault) { EXPECT_EQ(read_error(GetParam().text), GetParam().problem); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchmarkReaderFailures,
    testing::Values(
        ReaderCase{R"({"benchmarkId":"b1","datasetId":7.0,"datasetVersionId":8,"benchmarkStatus":4,"userId":9})",
                   "invalid type: floating point `7.0`, expected i32"},
        ReaderCase{R"({"benchmarkId":"b1","datasetId":3000000000,"datasetVersionId":8,"benchmarkStatus":4,"userId":9})",
                   "invalid value: integer `3000000000`, expected i32"},
        ReaderCase{R"({"benchmarkId":"b1","datasetId":"7","datasetVersionId":8,"benchmarkStatus":4,"userId":9})",
                   "invalid type: string \"7\", expected i32"},
        ReaderCase{details_with(R"("mlModelId":12)"), "invalid type: integer `12`, expected a string"},
        ReaderCase{details_with(R"("expertScore":"4")"), "invalid type: string \"4\", expected f64"},
        ReaderCase{R"({"benchmarkId":"b1","datasetId":7,"datasetVersionId":8,"benchmarkStatus":null,"userId":9})",
                   "invalid type: unit value, expected i32"},
        ReaderCase{R"({"benchmarkId":"b1","datasetId":7,"datasetVersionId":8,"benchmarkStatus":4})",
                   "missing field `userId`"},
        ReaderCase{R"({"datasetId":7,"datasetVersionId":8,"benchmarkStatus":4})", "missing field `benchmarkId`"},
        ReaderCase{R"({"benchmarkId":"b1","dataset_id":7,"datasetVersionId":8,"benchmarkStatus":4,"userId":9})",
                   "missing field `datasetId`"},
        ReaderCase{R"("b1")", "invalid type: string \"b1\", expected struct Benchmark"},
        ReaderCase{"5", "invalid type: integer `5`, expected struct Benchmark"},
        ReaderCase{R"(["b1",null])", "invalid length 2, expected struct Benchmark with 14 elements"},
        ReaderCase{R"(["b1",null,7,8,null,null,null,4,9,null,null,null,null,null,"extra"])",
                   "invalid length 15, expected fewer elements in array"}));
// clang-format on

TEST(BenchmarkReader, ArrayOfNineReadsWithLaterOptionalsAbsent) {
  // Array elements map by position: element 1 is mlModelId, element 5 mlmodelVersionId and element
  // 8 userId. Nine elements reach userId and leave the last five optional fields empty.
  const Benchmark b = read_from_value<Benchmark>(parse_json(R"(["b1","m1",7,8,"1.0",3,"d",4,9])"));
  EXPECT_EQ(b.ml_model_id, "m1");
  EXPECT_EQ(b.mlmodel_version_id, 3);
  EXPECT_EQ(b.user_id, 9);
  EXPECT_FALSE(b.report_id || b.expert_score || b.modified_on);
}

// Builds a result with model_information engaged but empty, one file entry, one metric holding [1,
// 2.5], and one prediction whose second member is nullopt.
BenchmarkResult sample_result() {
  BenchmarkResult result;
  result.benchmark_id = "b1";
  result.model_information = std::vector<BenchmarkFileInformation>{};
  result.file_information = std::vector<BenchmarkFileInformation>{{"a.py", "Python", 0, ""}};
  result.results.metrics = BenchmarkMetrics{};
  // metrics was engaged on the line above, so dereferencing it through -> here is valid.
  result.results.metrics->emplace_back("f1", MetricValue::from_json_value(parse_json("[1, 2.5]")));
  result.results.predictions.push_back(Prediction{"e1", std::nullopt, parse_json(R"({"z":1,"a":[null]})")});
  return result;
}

TEST(BenchmarkResultForms, TextFormKeepsDeclaredOrderAndValueFormSorts) {
  const BenchmarkResult result = sample_result();
  // write_record_json keeps declared field order. result_value followed by write_json sorts keys,
  // putting fileInformation before modelId and fileHash first in each file entry. Both print the
  // metric's 1 as 1.0, both omit the prediction's empty member, and both emit predicted with keys
  // sorted as {"a":…,"z":1}.
  EXPECT_EQ(
      write_record_json(result),
      R"({"benchmarkId":"b1","modelId":"","modelInformation":[],)"
      R"("fileInformation":[{"fileName":"a.py","fileType":"Python","fileSize":0,"fileHash":""}],)"
      R"("results":{"metrics":{"f1":[1.0,2.5]},"predictions":[{"entityId":"e1","predicted":{"a":[null],"z":1}}]}})");
  EXPECT_EQ(
      write_json(result_value(result)),
      R"({"benchmarkId":"b1","fileInformation":[{"fileHash":"","fileName":"a.py","fileSize":0,)"
      R"("fileType":"Python"}],"modelId":"","modelInformation":[],)"
      R"("results":{"metrics":{"f1":[1.0,2.5]},"predictions":[{"entityId":"e1","predicted":{"a":[null],"z":1}}]}})");
}

TEST(BenchmarkResultForms, ReprCountsModelInformationWhenPresent) {
  BenchmarkResult result = sample_result();
  // files counts model_information while it is engaged, even when empty (0). After reset it counts
  // file_information (1), and it is 0 once both are reset. metrics is 0 when disengaged.
  EXPECT_EQ(result_repr(result), "BenchmarkResult(benchmark_id='b1', predictions=1, metrics=1, files=0)");
  result.model_information.reset();
  EXPECT_EQ(result_repr(result), "BenchmarkResult(benchmark_id='b1', predictions=1, metrics=1, files=1)");
  result.file_information.reset();
  result.results.metrics.reset();
  EXPECT_EQ(result_repr(result), "BenchmarkResult(benchmark_id='b1', predictions=1, metrics=0, files=0)");
}

// Returns the text after the last dot, keeping its case. A name with no dot, a leading dot only,
// or a dot at the end gives "".
TEST(FileExtension, TextAfterTheLastDot) {
  EXPECT_EQ(file_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(file_extension(".env"), "");
  EXPECT_EQ(file_extension("Makefile"), "");
  EXPECT_EQ(file_extension("x."), "");
  EXPECT_EQ(file_extension("Model.PT"), "PT");
}

}  // namespace
}  // namespace velto
