// Job snapshots: the field kinds with their paired keys, the status tests
// of each class, the percent rules and the repr.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "datasets/job_snapshots.h"

namespace velto {
namespace {

// Each helper parses the text and wraps the resulting JsonValue in a snapshot. parse_json throws
// on malformed text, so every payload here must be valid JSON even where a field holds the wrong
// kind.
BulkUploadJob upload(std::string_view text) { return BulkUploadJob{parse_json(text)}; }
BulkMutationJob mutation(std::string_view text) { return BulkMutationJob{parse_json(text)}; }
VersionBuildJob build(std::string_view text) { return VersionBuildJob{parse_json(text)}; }

// ------------------------------------------------------------- field kinds

TEST(JobFieldKinds, FirstKeyDecidesEvenWhenNullOrOfTheWrongKind) {
  // The camelCase key is looked up first. Once it is present, even as null, the snake_case key is
  // ignored and the member falls back to its empty default, here "".
  EXPECT_EQ(mutation(R"({"jobId":null,"job_id":"snake"})").job_id(), "");
  EXPECT_EQ(mutation(R"({"job_id":"snake"})").job_id(), "snake");
  EXPECT_EQ(mutation(R"({"jobId":"camel","job_id":"snake"})").job_id(), "camel");
  // "7" is a string, not an integer, so the camel key gives 0 instead of falling through to the
  // snake key's 7.
  EXPECT_EQ(mutation(R"({"datasetId":"7","dataset_id":7})").dataset_id(), 0);
  EXPECT_EQ(mutation(R"({"dataset_id":7})").dataset_id(), 7);
  // A null camel flag reads false and hides the snake key's true, by the same first-key rule.
  EXPECT_FALSE(mutation(R"({"canCancel":null,"can_cancel":true})").can_cancel());
  EXPECT_TRUE(mutation(R"({"can_cancel":true})").can_cancel());
  // 1.5 is a double, which an integer count does not accept, so the result is 0 even though the
  // snake key holds 4.
  EXPECT_EQ(build(R"({"totalEntities":1.5,"total_entities":4})").total_entities(), 0);
  // An optional text member gives nullopt for a null first key, not the snake key's "soon".
  EXPECT_EQ(mutation(R"({"etaHuman":null,"eta_human":"soon"})").eta_human(), std::nullopt);
}

// Text members take JSON strings as they are and turn any other non-null value into its compact
// JSON text.
TEST(JobFieldKinds, TextOfOtherJsonValuesIsTheirCompactJson) {
  EXPECT_EQ(mutation(R"({"etaHuman":90})").eta_human(), "90");
  // The object is written again with its keys in byte order ("a" before "b"), and the double 2.0
  // keeps its ".0".
  EXPECT_EQ(build(R"({"errorJson":{"b":1,"a":[true,null,2.0]}})").error_json(), R"({"a":[true,null,2.0],"b":1})");
  EXPECT_EQ(upload(R"({"phase":false})").phase(), "false");
  EXPECT_EQ(upload(R"({"status":3})").status(), "3");
  // status is plain text, so null and a missing key both give "". phase is optional and gives
  // nullopt when absent.
  EXPECT_EQ(upload(R"({"status":null})").status(), "");
  EXPECT_EQ(upload(R"({})").status(), "");
  EXPECT_EQ(upload(R"({"phase":"x"})").phase(), "x");
  EXPECT_EQ(upload(R"({})").phase(), std::nullopt);
}

// Int32 members take any JSON integer and keep its low 32 bits as a signed value. Doubles,
// strings, booleans and null give 0. For example, 4294967301 is 2**32 + 5 and reads 5, and
// 2147483648 is 2**31, whose low 32 bits are INT32_MIN.
TEST(JobFieldKinds, Int32KeepsTheLow32Bits) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  // -9223372036854775808 is -2**63, whose low 32 bits are all zero, so it reads 0. The largest
  // unsigned 64-bit value is all ones and reads -1. 5.0 and 5e0 parse as doubles and read 0, like
  // the string "7".
  for (const Case& c : {Case{"4294967301", 5}, Case{"2147483648", INT32_MIN}, Case{"-1", -1},
                        Case{"18446744073709551615", -1}, Case{"-9223372036854775808", 0}, Case{"5.0", 0},
                        Case{"5e0", 0}, Case{"\"7\"", 0}, Case{"true", 0}, Case{"null", 0}}) {
    const std::string text = std::string(R"({"datasetId":)") + c.value + "}";
    EXPECT_EQ(upload(text).dataset_id(), c.expected) << c.value;
    // The snake key goes through the same conversion as the camel key in the upload check above.
    EXPECT_EQ(build(std::string(R"({"version_id":)") + c.value + "}").version_id(), c.expected) << c.value;
  }
}

// Int64 members take signed and unsigned JSON integers and reinterpret an unsigned value above
// INT64_MAX bit for bit. 2**63 therefore reads INT64_MIN and 2**64 - 1 reads -1. Strings and
// doubles read 0.
TEST(JobFieldKinds, Int64ReadsIntegersOnly) {
  struct Case {
    const char* value;
    int64_t expected;
  };
  for (const Case& c : {Case{"10", 10}, Case{"\"10\"", 0}, Case{"10.0", 0}, Case{"-3", -3},
                        Case{"9223372036854775808", INT64_MIN}, Case{"18446744073709551615", -1}}) {
    EXPECT_EQ(mutation(std::string(R"({"totalCount":)") + c.value + "}").total_count(), c.expected) << c.value;
    EXPECT_EQ(upload(std::string(R"({"processed_rows":)") + c.value + "}").processed_rows(), c.expected) << c.value;
  }
}

TEST(JobFieldKinds, FlagIsTrueOnlyForTheLiteralTrue) {
  EXPECT_TRUE(upload(R"({"canCancel":true})").can_cancel());
  // The number 1, the string "true", null, false and an empty object all give false.
  for (const char* value : {"1", "\"true\"", "null", "false", "{}"}) {
    EXPECT_FALSE(upload(std::string(R"({"canCancel":)") + value + "}").can_cancel()) << value;
  }
}

// Each upload accessor is checked against its snake_case key, then against the camelCase
// spellings.
TEST(JobFieldKinds, EveryUploadMemberReadsItsKeys) {
  const BulkUploadJob job =
      upload(R"({"job_id":"j","dataset_id":3,"upload_type":"csv","status":"running","phase":"parse",)"
             R"("total_rows":10,"processed_rows":4,"source":"s3","filename":"f.csv","failure_kind":"k",)"
             R"("labeling_algo":"manual","retryable":true,"can_cancel":true,"can_retry":true,"is_stale":true,)"
             R"("preflight_deferred":true})");
  EXPECT_EQ(job.job_id(), "j");
  EXPECT_EQ(job.dataset_id(), 3);
  EXPECT_EQ(job.upload_type(), "csv");
  EXPECT_EQ(job.status(), "running");
  EXPECT_EQ(job.phase(), "parse");
  EXPECT_EQ(job.total_rows(), 10);
  EXPECT_EQ(job.processed_rows(), 4);
  // percent is derived from the rows: 4 * 100 / 10 is exactly 40, so no rounding is involved.
  EXPECT_EQ(job.percent(), 40);
  EXPECT_EQ(job.source(), "s3");
  EXPECT_EQ(job.filename(), "f.csv");
  EXPECT_EQ(job.failure_kind(), "k");
  EXPECT_EQ(job.labeling_algo(), "manual");
  EXPECT_TRUE(job.retryable() && job.can_cancel() && job.can_retry() && job.is_stale() && job.preflight_deferred());
  // The camelCase spellings.
  const BulkUploadJob camel =
      upload(R"({"uploadType":"zip","totalRows":2,"processedRows":1,"failureKind":"x","labelingAlgo":"a",)"
             R"("canRetry":true,"isStale":true,"preflightDeferred":true})");
  EXPECT_EQ(camel.upload_type(), "zip");
  EXPECT_EQ(camel.total_rows(), 2);
  EXPECT_EQ(camel.processed_rows(), 1);
  EXPECT_EQ(camel.failure_kind(), "x");
  EXPECT_EQ(camel.labeling_algo(), "a");
  EXPECT_TRUE(camel.can_retry() && camel.is_stale() && camel.preflight_deferred());
}

// The payloads mix camel and snake spellings, so each member must find whichever spelling is
// present.
TEST(JobFieldKinds, EveryMutationAndBuildMemberReadsItsKeys) {
  const BulkMutationJob m =
      mutation(R"({"jobType":"delete","succeededCount":5,"skipped_count":2,"failedCount":1,"processedCount":8,)"
               R"("errorDetail":"boom","eta_human":"1m"})");
  EXPECT_EQ(m.job_type(), "delete");
  EXPECT_EQ(m.succeeded_count(), 5);
  EXPECT_EQ(m.skipped_count(), 2);
  EXPECT_EQ(m.failed_count(), 1);
  EXPECT_EQ(m.processed_count(), 8);
  EXPECT_EQ(m.error_detail(), "boom");
  EXPECT_EQ(m.eta_human(), "1m");
  const VersionBuildJob b =
      build(R"({"versionId":4,"versionNo":"1.0","job_type":"archive","shardsTotal":6,"shards_uploaded":3,)"
            R"("processed_entities":7,"etaHuman":"now","error_json":"e"})");
  EXPECT_EQ(b.version_id(), 4);
  EXPECT_EQ(b.version_no(), "1.0");
  EXPECT_EQ(b.job_type(), "archive");
  EXPECT_EQ(b.shards_total(), 6);
  EXPECT_EQ(b.shards_uploaded(), 3);
  EXPECT_EQ(b.processed_entities(), 7);
  EXPECT_EQ(b.eta_human(), "now");
  EXPECT_EQ(b.error_json(), "e");
}

// A top-level array, string or null has no keys, so every member reads its absent default: empty
// text, nullopt for optional text and percent, 0 for counts, false for flags and status tests, and
// a null pointer for the result summary.
TEST(JobFieldKinds, APayloadThatIsNotAnObjectReadsAsAllAbsent) {
  const BulkMutationJob m = mutation(R"([{"jobId":"x"},"status"])");
  EXPECT_EQ(m.job_id(), "");
  EXPECT_EQ(m.status(), "");
  EXPECT_EQ(m.phase(), std::nullopt);
  EXPECT_EQ(m.dataset_id(), 0);
  EXPECT_EQ(m.total_count(), 0);
  EXPECT_FALSE(m.can_cancel());
  EXPECT_EQ(m.percent(), std::nullopt);
  EXPECT_EQ(m.result_summary(), nullptr);
  EXPECT_FALSE(m.is_terminal());
  EXPECT_FALSE(m.mutation_failed());
  EXPECT_EQ(upload(R"("text")").percent(), std::nullopt);
  EXPECT_FALSE(build("null").is_ready());
}

TEST(JobFieldKinds, ResultSummaryFollowsThePairedKeys) {
  // result_summary obeys the first-key rule as a pointer. A null camel value gives a pointer to
  // that null, not to the snake object.
  const BulkMutationJob null_camel = mutation(R"({"resultSummary":null,"result_summary":{"a":1}})");
  ASSERT_NE(null_camel.result_summary(), nullptr);
  EXPECT_TRUE(null_camel.result_summary()->is_null());
  const BulkMutationJob snake = mutation(R"({"result_summary":{"processed":2}})");
  ASSERT_NE(snake.result_summary(), nullptr);
  // The pointer refers to the stored value, so writing it gives back the compact JSON of the
  // original object.
  EXPECT_EQ(write_json(*snake.result_summary()), R"({"processed":2})");
  // The pointer is null only when neither key exists.
  EXPECT_EQ(mutation("{}").result_summary(), nullptr);
}

// ------------------------------------------------------------ status tests

struct StatusCase {
  const char* status;  // JSON text of the "status" value
  bool upload_terminal;
  bool upload_needs_correction;
  bool mutation_terminal;
  bool build_terminal;
};

// Each StatusCase row holds the expected results for one status value across all three snapshot
// classes.
class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, EachClassHasItsOwnSet) {
  const StatusCase& c = GetParam();
  // The same payload goes to all three classes, so each row compares their separate status sets
  // side by side.
  const std::string payload = std::string(R"({"status":)") + c.status + "}";
  const BulkUploadJob u = upload(payload);
  // Upload treats error, failed, canceled, cancelled, complete, completed and
  // completed_with_errors as terminal. Matching folds ASCII case but does not trim, so " failed"
  // and "failed " do not match, and neither does the prefix "fail".
  EXPECT_EQ(u.is_terminal(), c.upload_terminal);
  EXPECT_EQ(u.needs_correction(), c.upload_needs_correction);
  // An upload wait is complete on a terminal status or on needs_correction, which is not itself
  // terminal.
  EXPECT_EQ(u.is_wait_complete(), c.upload_terminal || c.upload_needs_correction);
  // For mutations the terminal set is the failure and cancel statuses plus succeeded. complete and
  // completed are not in it.
  EXPECT_EQ(mutation(payload).is_terminal(), c.mutation_terminal);
  // Builds count complete and completed as terminal but not succeeded or completed_with_errors. A
  // non-string status such as 3 reads as the text "3" and matches nothing.
  EXPECT_EQ(build(payload).is_terminal(), c.build_terminal);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(StatusCase{R"("error")", true, false, true, true},
                      StatusCase{R"("FAILED")", true, false, true, true},
                      StatusCase{R"("canceled")", true, false, true, true},
                      StatusCase{R"("Cancelled")", true, false, true, true},
                      StatusCase{R"("complete")", true, false, false, true},
                      StatusCase{R"("completed")", true, false, false, true},
                      StatusCase{R"("completed_with_errors")", true, false, false, false},
                      StatusCase{R"("Succeeded")", false, false, true, false},
                      StatusCase{R"("NEEDS_CORRECTION")", false, true, false, false},
                      StatusCase{R"(" failed")", false, false, false, false},
                      StatusCase{R"("failed ")", false, false, false, false},
                      StatusCase{R"("fail")", false, false, false, false},
                      StatusCase{R"("running")", false, false, false, false},
                      StatusCase{"3", false, false, false, false},
                      StatusCase{"null", false, false, false, false},
                      // Only ASCII letters fold: a dotless capital I is not "i".
                      StatusCase{"\"FA\xC4\xB0LED\"", false, false, false, false}));
// clang-format on

TEST(JobStatus, MutationFailedLooksAtTheFailedCountToo) {
  // A positive failed count makes the mutation failed even when the status is succeeded.
  EXPECT_TRUE(mutation(R"({"status":"succeeded","failedCount":2})").mutation_failed());
  // 2.0 is a double, so the count reads 0 and the succeeded status alone does not fail.
  EXPECT_FALSE(mutation(R"({"status":"succeeded","failedCount":2.0})").mutation_failed());
  // The snake key is read as well, and no status is needed for the count to decide.
  EXPECT_TRUE(mutation(R"({"failed_count":1})").mutation_failed());
  EXPECT_FALSE(mutation(R"({"status":"succeeded","failedCount":0,"processedCount":0})").mutation_failed());
  EXPECT_TRUE(mutation(R"({"status":"Error"})").mutation_failed());
  // A negative count is not a failure, and a cancelled status does not count as failed here even
  // though it is terminal.
  EXPECT_FALSE(mutation(R"({"status":"cancelled","failedCount":-1})").mutation_failed());
}

// is_ready holds when the status folds to complete or completed, or when the phase folds to ready.
TEST(JobStatus, BuildIsReadyOnCompletionOrReadyPhase) {
  const VersionBuildJob ready_phase = build(R"({"status":"running","phase":"Ready"})");
  EXPECT_TRUE(ready_phase.is_ready());
  // A ready phase does not make a running status terminal.
  EXPECT_FALSE(ready_phase.is_terminal());
  EXPECT_TRUE(build(R"({"status":"COMPLETED"})").is_ready());
  EXPECT_TRUE(build(R"({"phase":"READY"})").is_ready());
  // "ready " with a trailing space is no match, and a failed status does not make the build ready.
  EXPECT_FALSE(build(R"({"status":"failed","phase":"ready "})").is_ready());
  // succeeded is not a completion status for builds, so it gives false.
  EXPECT_FALSE(build(R"({"status":"succeeded"})").is_ready());
}

// ----------------------------------------------------------------- percent

struct PercentCase {
  const char* payload;
  std::optional<int32_t> expected;
};

class MutationPercentTest : public ::testing::TestWithParam<PercentCase> {};

// A reported overallPercent integer (first key wins, int32 low bits) is clamped to 0..100. Without
// one, processed * 100 / total is rounded half up and clamped, but only when total is a positive
// integer; otherwise the result is nullopt.
TEST_P(MutationPercentTest, ReportedElseDerived) {
  // Examples from the rows: 2 of 3 is 66.67 and gives 67. 250 of 200 clamps to 100. A string
  // processed count reads 0 and gives 0. A total of 2**64 - 1 reads -1, and a double 8.0 reads 0,
  // so both give nullopt. A reported double 42.0 is ignored, so 1 of 4 gives 25.
  EXPECT_EQ(mutation(GetParam().payload).percent(), GetParam().expected) << GetParam().payload;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MutationPercentTest,
    ::testing::Values(PercentCase{R"({"processedCount":1,"totalCount":8})", 13},  // 12.5 rounds up
                      PercentCase{R"({"processedCount":2,"totalCount":3})", 67},
                      PercentCase{R"({"processedCount":1,"totalCount":3})", 33},
                      PercentCase{R"({"processedCount":999,"totalCount":1000})", 100},
                      PercentCase{R"({"processedCount":250,"totalCount":200})", 100},
                      PercentCase{R"({"processedCount":-5,"totalCount":10})", 0},
                      PercentCase{R"({"processedCount":"5","totalCount":10})", 0},
                      PercentCase{R"({"totalCount":10})", 0},
                      PercentCase{R"({"processedCount":1,"totalCount":0})", std::nullopt},
                      PercentCase{R"({"processedCount":1,"totalCount":-4})", std::nullopt},
                      PercentCase{R"({"processedCount":1,"totalCount":"8"})", std::nullopt},
                      PercentCase{R"({"processedCount":1,"totalCount":8.0})", std::nullopt},
                      PercentCase{R"({"processedCount":1,"totalCount":18446744073709551615})", std::nullopt},
                      PercentCase{R"({"processedCount":1})", std::nullopt},
                      PercentCase{R"({"processed_count":3,"total_count":4})", 75},
                      PercentCase{R"({"overallPercent":150})", 100},
                      PercentCase{R"({"overallPercent":-3})", 0},
                      PercentCase{R"({"overallPercent":42})", 42},
                      PercentCase{R"({"overallPercent":4294967303})", 7},  // low 32 bits
                      PercentCase{R"({"overallPercent":42.0,"processedCount":1,"totalCount":4})", 25},
                      PercentCase{R"({"overallPercent":null,"overall_percent":50,"processedCount":1,)"
                                  R"("totalCount":2})",
                                  50},
                      PercentCase{R"({"overallPercent":null,"overall_percent":50})", std::nullopt},
                      PercentCase{R"({"overall_percent":50,"processedCount":1,"totalCount":4})", 50}));
// clang-format on

TEST(JobPercent, UploadHasNoReportedPercent) {
  // Upload ignores overallPercent and always derives from the rows, so 1 of 4 gives 25. With no
  // rows the result is nullopt, and 1 of 8 rounds 12.5 up to 13.
  EXPECT_EQ(upload(R"({"overallPercent":50,"totalRows":4,"processedRows":1})").percent(), 25);
  EXPECT_EQ(upload(R"({"overallPercent":50})").percent(), std::nullopt);
  EXPECT_EQ(upload(R"({"total_rows":8,"processed_rows":1})").percent(), 13);
}

TEST(JobPercent, BuildUsesEntityCounts) {
  // Builds derive from entity counts: 2 of 3 is 66.67, which gives 67.
  EXPECT_EQ(build(R"({"totalEntities":3,"processedEntities":2})").percent(), 67);
  // A reported overallPercent takes precedence over the entity counts.
  EXPECT_EQ(build(R"({"totalEntities":3,"processedEntities":2,"overallPercent":5})").percent(), 5);
  // Builds do not read totalCount and processedCount, so nothing can be derived.
  EXPECT_EQ(build(R"({"totalCount":3,"processedCount":2})").percent(), std::nullopt);
}

// -------------------------------------------------------------------- repr

TEST(JobRepr, FillsEachClassFormat) {
  // repr quotes text members and writes optional values as Some(...) or None. The mutation form
  // includes job_type and derives percent 1 of 8 as Some(13).
  EXPECT_EQ(mutation(R"({"jobId":"j-1","status":"running","totalCount":8,"processedCount":1})").repr(),
            R"(BulkMutationJob(job_id="j-1", job_type="", status="running", percent=Some(13), phase=None))");
  // The newline in the phase is written as the two characters backslash and n.
  EXPECT_EQ(upload(R"({"job_id":"u","status":"queued","phase":"line1\nline2"})").repr(),
            R"(BulkUploadJob(job_id="u", status="queued", percent=None, phase=Some("line1\nline2")))");
  // A numeric status shows as "7", its compact JSON text. An empty phase is present, so it shows
  // as Some("") and not None.
  EXPECT_EQ(build(R"({"jobId":"b","versionNo":"v1","status":7,"overallPercent":100,"phase":""})").repr(),
            R"(VersionBuildJob(job_id="b", version_no="v1", status="7", percent=Some(100), phase=Some("")))");
  EXPECT_EQ(upload("[]").repr(), R"(BulkUploadJob(job_id="", status="", percent=None, phase=None))");
}

TEST(JobRepr, QuotesTextWithEscapes) {
  struct Case {
    std::string job_id;  // raw text
    std::string quoted;
  };
  const Case cases[] = {
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string("t\tr\rz\0e", 7), R"("t\tr\rz\0e")"},
      {"\x01\x7f\xc2\x85", R"("\u{1}\u{7f}\u{85}")"},
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u{200b}\u{2028}")"},
      // Combining marks and the other grapheme extenders are escaped; the
      // precomposed letter and the emoji stay.
      {"e\xcc\x81", R"("e\u{301}")"},
      {"\xcc\x81", R"("\u{301}")"},
      {"\xe0\xa4\x95\xe0\xa4\xbc", "\"\xe0\xa4\x95\\u{93c}\""},
      {"\xef\xbe\x9e", R"("\u{ff9e}")"},
      {"\xe2\x80\x8c", R"("\u{200c}")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    // The payload is built directly as a JsonObject so the raw bytes, including NUL, reach jobId
    // without first going through JSON escaping.
    JsonObject payload;
    payload.insert_or_assign("jobId", c.job_id);
    // The object is moved into the JsonValue that the snapshot reads.
    const BulkUploadJob job{JsonValue(std::move(payload))};
    EXPECT_EQ(job.repr(), "BulkUploadJob(job_id=" + c.quoted + ", status=\"\", percent=None, phase=None)") << c.quoted;
  }
}

}  // namespace
}  // namespace velto
