/*
 * Implements the readers behind the three job snapshot types and exposes them as Python classes.
 * Every reader goes through find_paired, where the first key wins whenever it is present. The
 * found value is then converted by kind: text, a 32-bit id taken from the low bits, a 64-bit
 * count, or a flag. Percent is either computed from processed and total counts, or (for mutation
 * and build jobs) taken from a reported overallPercent first. Status tests lower-case the status
 * and compare it whole against fixed names. The python_class functions bind these readers as
 * getters and methods, so each Python attribute access reads the stored payload again.
 */
#include "datasets/job_snapshots.h"

#include <cmath>
#include <initializer_list>

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {
namespace {

// The first key's value is returned whenever it exists, even if it is null or of the wrong kind.
// The second key is looked up only when the first is absent and differs from it, so a single-key
// field (the same name passed twice) costs one lookup.
const JsonValue* find_paired(const JsonValue& payload, std::string_view first, std::string_view second) {
  if (const JsonValue* found = payload.find(first)) return found;
  if (second == first) return nullptr;
  return payload.find(second);
}

// The low 32 bits, read as signed: what a server's out-of-range id becomes.
int32_t low_32_bits(const JsonValue& integer) {
  // Unsigned values are taken as stored, and negative ones as their two's-complement bits. Cutting
  // to uint32 and then to int32 keeps the low word: 4294967297 (2^32+1) gives 1, 2147483648 gives
  // -2147483648, and -1 stays -1.
  const uint64_t bits = integer.is_uint() ? integer.as_uint() : static_cast<uint64_t>(integer.as_int());
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

// An unsigned value above INT64_MAX wraps through the cast, so 18446744073709551615 (2^64-1) reads
// as -1.
int64_t as_signed_64(const JsonValue& integer) {
  return integer.is_uint() ? static_cast<int64_t>(integer.as_uint()) : integer.as_int();
}

// Applied only to a reported percent that has already been cut to 32 bits: 150 becomes 100, and -5
// becomes 0.
int32_t clamp_percent(int64_t value) {
  if (value < 0) return 0;
  if (value > 100) return 100;
  return static_cast<int32_t>(value);
}

// processed * 100 / total, halves rounded away from zero, clamped to 0..100.
std::optional<int32_t> derived_percent(const JsonValue& payload, std::string_view total_key, std::string_view total_alt,
                                       std::string_view processed_key, std::string_view processed_alt) {
  // A missing or non-integer total yields None rather than 0, so callers can tell "no progress
  // known" apart from 0%.
  const JsonValue* total = find_paired(payload, total_key, total_alt);
  if (!total || !total->is_integer()) return std::nullopt;
  const int64_t total_value = as_signed_64(*total);
  // A zero or negative total also yields None, which keeps the division below from ever dividing
  // by zero.
  if (total_value <= 0) return std::nullopt;
  const JsonValue* processed = find_paired(payload, processed_key, processed_alt);
  // A missing or non-integer processed count is treated as 0, so a valid total still gives 0
  // rather than None.
  const double processed_value =
      processed && processed->is_integer() ? static_cast<double>(as_signed_64(*processed)) : 0.0;
  // Worked values: 1 of 3 gives 33.33, rounded to 33. 1 of 8 gives 12.5, rounded to 13. 250 of 200
  // gives 125, clamped to 100. A negative processed count ends at 0.
  const double rounded = std::round(processed_value * 100.0 / static_cast<double>(total_value));
  // The clamp runs on the double before the cast, so even huge counts convert to int32 within
  // range.
  if (rounded <= 0.0) return 0;
  if (rounded >= 100.0) return 100;
  return static_cast<int32_t>(rounded);
}

std::optional<int32_t> reported_or_derived_percent(const JsonValue& payload, std::string_view total_key,
                                                   std::string_view total_alt, std::string_view processed_key,
                                                   std::string_view processed_alt) {
  // An integer overallPercent wins over the derived value. A non-integer one, such as 42.5 or
  // "42", is ignored and the derivation runs. The reported value keeps only its low 32 bits before
  // clamping, so 4294967396 (2^32+100) reads as 100.
  const JsonValue* reported = find_paired(payload, "overallPercent", "overall_percent");
  if (reported && reported->is_integer()) return clamp_percent(low_32_bits(*reported));
  return derived_percent(payload, total_key, total_alt, processed_key, processed_alt);
}

// The status, ASCII-lower-cased, compared whole against each name.
bool status_is_one_of(const JsonValue& payload, std::initializer_list<std::string_view> names) {
  // The status is read through get_str_field, so a non-string status is compared by its JSON text
  // (5 as "5") and matches none of the names. An absent or null status gives false. "FAILED"
  // matches "failed", but "failed " does not.
  const std::optional<std::string> status = get_str_field(payload, "status", "status");
  if (!status) return false;
  const std::string lowered = ascii_lower(*status);
  for (std::string_view name : names) {
    if (lowered == name) return true;
  }
  return false;
}

// Renders the repr part as "Some(42)" when a percent exists and "None" when it does not.
std::string percent_part(const std::optional<int32_t>& percent) {
  return percent ? strfmt("Some({})", *percent) : std::string("None");
}

std::string phase_part(const std::optional<std::string>& phase) {
  // The phase gets the same quoting and escaping as the other repr text, wrapped in Some(...).
  return phase ? strfmt("Some({})", quote_text_escaping_extenders(*phase)) : std::string("None");
}

// Short alias used by the repr formatters.
std::string q(const std::string& text) { return quote_text_escaping_extenders(text); }

}  // namespace

// ---- value kinds -----------------------------------------------------------

std::optional<std::string> get_str_field(const JsonValue& payload, std::string_view first, std::string_view second) {
  // Null counts as absent here, but a null under the first key still hides the second key, because
  // find_paired stops at the first key.
  const JsonValue* found = find_paired(payload, first, second);
  if (!found || found->is_null()) return std::nullopt;
  if (const std::string* s = found->if_string()) return *s;
  // Numbers, booleans, arrays and objects come back as compact JSON text, e.g. 7 as "7" and true
  // as "true".
  return write_json(*found);
}

std::string get_text_field(const JsonValue& payload, std::string_view first, std::string_view second) {
  // Absent and null both become "", which cannot be told apart from a real empty string.
  return get_str_field(payload, first, second).value_or(std::string());
}

int32_t get_i32_field(const JsonValue& payload, std::string_view first, std::string_view second) {
  const JsonValue* found = find_paired(payload, first, second);
  // Anything that is not a JSON integer, such as the string "3", gives 0.
  return found && found->is_integer() ? low_32_bits(*found) : 0;
}

int64_t get_i64_field(const JsonValue& payload, std::string_view first, std::string_view second) {
  const JsonValue* found = find_paired(payload, first, second);
  // The same rule as the 32-bit reader, but without cutting to 32 bits: non-integers give 0.
  return found && found->is_integer() ? as_signed_64(*found) : 0;
}

bool get_flag_field(const JsonValue& payload, std::string_view first, std::string_view second) {
  const JsonValue* found = find_paired(payload, first, second);
  // Only the literal true counts: the string "true" and the number 1 both give false.
  return found && found->is_bool() && found->as_bool();
}

// ---- BulkUploadJob -----------------------------------------------------------

std::string BulkUploadJob::job_id() const { return get_text_field(payload, "jobId", "job_id"); }
int32_t BulkUploadJob::dataset_id() const { return get_i32_field(payload, "datasetId", "dataset_id"); }
std::string BulkUploadJob::upload_type() const { return get_text_field(payload, "uploadType", "upload_type"); }
std::string BulkUploadJob::status() const { return get_text_field(payload, "status", "status"); }
std::optional<std::string> BulkUploadJob::phase() const { return get_str_field(payload, "phase", "phase"); }
int64_t BulkUploadJob::total_rows() const { return get_i64_field(payload, "totalRows", "total_rows"); }
int64_t BulkUploadJob::processed_rows() const { return get_i64_field(payload, "processedRows", "processed_rows"); }
// Upload jobs ignore any reported overallPercent and always derive the percent from the row
// counts.
std::optional<int32_t> BulkUploadJob::percent() const {
  return derived_percent(payload, "totalRows", "total_rows", "processedRows", "processed_rows");
}
std::optional<std::string> BulkUploadJob::source() const { return get_str_field(payload, "source", "source"); }
std::optional<std::string> BulkUploadJob::filename() const { return get_str_field(payload, "filename", "filename"); }
std::optional<std::string> BulkUploadJob::failure_kind() const {
  return get_str_field(payload, "failureKind", "failure_kind");
}
std::optional<std::string> BulkUploadJob::labeling_algo() const {
  return get_str_field(payload, "labelingAlgo", "labeling_algo");
}
bool BulkUploadJob::retryable() const { return get_flag_field(payload, "retryable", "retryable"); }
bool BulkUploadJob::can_cancel() const { return get_flag_field(payload, "canCancel", "can_cancel"); }
bool BulkUploadJob::can_retry() const { return get_flag_field(payload, "canRetry", "can_retry"); }
bool BulkUploadJob::is_stale() const { return get_flag_field(payload, "isStale", "is_stale"); }
bool BulkUploadJob::preflight_deferred() const {
  return get_flag_field(payload, "preflightDeferred", "preflight_deferred");
}

// Includes completed_with_errors, which the mutation and build tests do not list.
bool BulkUploadJob::is_terminal() const {
  return status_is_one_of(
      payload, {"error", "failed", "complete", "completed", "canceled", "cancelled", "completed_with_errors"});
}
// Kept apart from is_terminal. The wait check below ORs the two, so polling stops on
// needs_correction even though the job is not terminal.
bool BulkUploadJob::needs_correction() const { return status_is_one_of(payload, {"needs_correction"}); }
bool BulkUploadJob::is_wait_complete() const { return is_terminal() || needs_correction(); }

// An absent job_id or status shows as quoted empty text, while percent and phase show as Some(...)
// or None.
std::string BulkUploadJob::repr() const {
  return strfmt("BulkUploadJob(job_id={}, status={}, percent={}, phase={})", q(job_id()), q(status()),
                percent_part(percent()), phase_part(phase()));
}

// ---- BulkMutationJob -------------------------------------------------------

std::string BulkMutationJob::job_id() const { return get_text_field(payload, "jobId", "job_id"); }
int32_t BulkMutationJob::dataset_id() const { return get_i32_field(payload, "datasetId", "dataset_id"); }
std::string BulkMutationJob::job_type() const { return get_text_field(payload, "jobType", "job_type"); }
std::string BulkMutationJob::status() const { return get_text_field(payload, "status", "status"); }
std::optional<std::string> BulkMutationJob::phase() const { return get_str_field(payload, "phase", "phase"); }
int64_t BulkMutationJob::total_count() const { return get_i64_field(payload, "totalCount", "total_count"); }
int64_t BulkMutationJob::processed_count() const { return get_i64_field(payload, "processedCount", "processed_count"); }
int64_t BulkMutationJob::succeeded_count() const { return get_i64_field(payload, "succeededCount", "succeeded_count"); }
int64_t BulkMutationJob::skipped_count() const { return get_i64_field(payload, "skippedCount", "skipped_count"); }
int64_t BulkMutationJob::failed_count() const { return get_i64_field(payload, "failedCount", "failed_count"); }
std::optional<int32_t> BulkMutationJob::percent() const {
  return reported_or_derived_percent(payload, "totalCount", "total_count", "processedCount", "processed_count");
}
std::optional<std::string> BulkMutationJob::eta_human() const {
  return get_str_field(payload, "etaHuman", "eta_human");
}
std::optional<std::string> BulkMutationJob::error_detail() const {
  return get_str_field(payload, "errorDetail", "error_detail");
}
bool BulkMutationJob::can_cancel() const { return get_flag_field(payload, "canCancel", "can_cancel"); }
// A null under either key is returned as a JSON null value. nullptr comes back only when both keys
// are absent.
const JsonValue* BulkMutationJob::result_summary() const {
  return find_paired(payload, "resultSummary", "result_summary");
}

// A failed or error status alone is enough, and so is any positive failedCount: a "succeeded" job
// with failedCount 3 still reports failure. A zero or negative count does not count as failure.
bool BulkMutationJob::mutation_failed() const {
  return status_is_one_of(payload, {"error", "failed"}) || failed_count() > 0;
}
// Only "succeeded" marks success for mutation jobs. "complete" and "completed" are not in this
// list, so they do not end a mutation wait.
bool BulkMutationJob::is_terminal() const {
  return status_is_one_of(payload, {"error", "failed", "canceled", "cancelled", "succeeded"});
}

std::string BulkMutationJob::repr() const {
  return strfmt("BulkMutationJob(job_id={}, job_type={}, status={}, percent={}, phase={})", q(job_id()), q(job_type()),
                q(status()), percent_part(percent()), phase_part(phase()));
}

// ---- VersionBuildJob -------------------------------------------------------

std::string VersionBuildJob::job_id() const { return get_text_field(payload, "jobId", "job_id"); }
int32_t VersionBuildJob::dataset_id() const { return get_i32_field(payload, "datasetId", "dataset_id"); }
int32_t VersionBuildJob::version_id() const { return get_i32_field(payload, "versionId", "version_id"); }
std::string VersionBuildJob::version_no() const { return get_text_field(payload, "versionNo", "version_no"); }
std::string VersionBuildJob::job_type() const { return get_text_field(payload, "jobType", "job_type"); }
std::string VersionBuildJob::status() const { return get_text_field(payload, "status", "status"); }
std::optional<std::string> VersionBuildJob::phase() const { return get_str_field(payload, "phase", "phase"); }
int64_t VersionBuildJob::total_entities() const { return get_i64_field(payload, "totalEntities", "total_entities"); }
int64_t VersionBuildJob::processed_entities() const {
  return get_i64_field(payload, "processedEntities", "processed_entities");
}
int64_t VersionBuildJob::shards_total() const { return get_i64_field(payload, "shardsTotal", "shards_total"); }
int64_t VersionBuildJob::shards_uploaded() const { return get_i64_field(payload, "shardsUploaded", "shards_uploaded"); }
// Same rule as mutation jobs: a reported integer percent first, otherwise processed entities over
// total entities.
std::optional<int32_t> VersionBuildJob::percent() const {
  return reported_or_derived_percent(payload, "totalEntities", "total_entities", "processedEntities",
                                     "processed_entities");
}
std::optional<std::string> VersionBuildJob::eta_human() const {
  return get_str_field(payload, "etaHuman", "eta_human");
}
std::optional<std::string> VersionBuildJob::error_json() const {
  return get_str_field(payload, "errorJson", "error_json");
}

bool VersionBuildJob::is_terminal() const {
  return status_is_one_of(payload, {"error", "failed", "complete", "completed", "canceled", "cancelled"});
}
// Ready on a complete or completed status, or on a phase equal to "ready" in any ASCII case,
// whatever the status says.
bool VersionBuildJob::is_ready() const {
  if (status_is_one_of(payload, {"complete", "completed"})) return true;
  const std::optional<std::string> phase_text = phase();
  return phase_text && ascii_lower(*phase_text) == "ready";
}

std::string VersionBuildJob::repr() const {
  return strfmt("VersionBuildJob(job_id={}, version_no={}, status={}, percent={}, phase={})", q(job_id()),
                q(version_no()), q(status()), percent_part(percent()), phase_part(phase()));
}

// ---- Python surface ----------------------------------------------------------

namespace {

// Builds the Python value from the stored payload through json_to_py on each call.
template <class Job>
PyRef as_dict(const Job& job) {
  return json_to_py(job.payload);
}

// When both keys are absent this returns an empty dict instead of None. A null summary goes
// through json_to_py like any other value.
PyRef result_summary_py(const BulkMutationJob& job) {
  if (const JsonValue* summary = job.result_summary()) return json_to_py(*summary);
  return check(PyDict_New());
}

// The waiting methods call `is_wait_complete` by name; for these two
// classes it is the terminal test itself.
bool mutation_wait_complete(const BulkMutationJob& job) { return job.is_terminal(); }
// Build jobs reuse the terminal test as their wait test, exactly as mutation jobs do.
bool build_wait_complete(const VersionBuildJob& job) { return job.is_terminal(); }

constexpr const char* kUploadPercentDoc =
    "Job processing percent (`processedRows / totalRows`), or `None` if total is 0.";
// Documents the split between is_terminal and is_wait_complete on upload jobs: needs_correction is
// not terminal, yet the wait stops on it.
constexpr const char* kUploadTerminalDoc =
    "True when status is a terminal job state (FE `isBulkJobTerminal` parity).\n\n"
    "Note: ``needs_correction`` is **not** terminal (FE still treats it as active for\n"
    "list filters) but :meth:`wait_for_bulk_upload_job` stops on it so callers can retry.";
constexpr const char* kUploadWaitDoc = "True when polling should stop (terminal **or** ``needs_correction``).";
constexpr const char* kUploadCorrectionDoc =
    "True when status is ``needs_correction`` (fix paths / retry with staging).";
constexpr const char* kAsDictDoc = "Full API payload as a Python dict.";
constexpr const char* kMutationPercentDoc = "Backend `overallPercent` when present; else derived from processed/total.";
constexpr const char* kResultSummaryDoc =
    "`{processed, succeeded, skipped, failed}` when the backend sends `resultSummary`.";
constexpr const char* kMutationFailedDoc =
    "True when Velto \u2265 2.13 reports a completeness / mutation failure.\n\n"
    "`status=failed` **or** `failedCount > 0`. A 2.11\u20132.12 job that finished\n"
    "`succeeded` with 0 processed returns **False** (legacy no-op success).";
constexpr const char* kMutationTerminalDoc = "True for `succeeded` / `failed` / `cancelled`.";
constexpr const char* kBuildTerminalDoc = "True for `completed` / `failed` / `cancelled`.";
constexpr const char* kBuildReadyDoc = "True when the build finished successfully (archive ready to publish/download).";

}  // namespace

// Each getter calls its C++ reader, so attribute access re-reads the payload. Upload jobs bind
// their own is_wait_complete member, which includes needs_correction.
ClassDecl BulkUploadJob::python_class() {
  using J = BulkUploadJob;
  return ClassDef<J>()
      .repr<&J::repr>()
      .getter<&J::job_id>("job_id")
      .getter<&J::dataset_id>("dataset_id")
      .getter<&J::upload_type>("upload_type")
      .getter<&J::status>("status")
      .getter<&J::phase>("phase")
      .getter<&J::total_rows>("total_rows")
      .getter<&J::processed_rows>("processed_rows")
      .getter<&J::percent>("percent", kUploadPercentDoc)
      .getter<&J::source>("source")
      .getter<&J::filename>("filename")
      .getter<&J::failure_kind>("failure_kind")
      .getter<&J::labeling_algo>("labeling_algo")
      .getter<&J::retryable>("retryable")
      .getter<&J::can_cancel>("can_cancel")
      .getter<&J::can_retry>("can_retry")
      .getter<&J::is_stale>("is_stale")
      .getter<&J::preflight_deferred>("preflight_deferred")
      .method<&J::is_terminal>("is_terminal", "($self)", kUploadTerminalDoc)
      .method<&J::is_wait_complete>("is_wait_complete", "($self)", kUploadWaitDoc)
      .method<&J::needs_correction>("needs_correction", "($self)", kUploadCorrectionDoc)
      .method<&as_dict<J>>("as_dict", "($self)", kAsDictDoc);
}

// result_summary is bound through result_summary_py, which gives a dict even when the summary is
// absent. is_wait_complete is bound under the same Python name as on the other classes, because
// the wait loop calls it by that name.
ClassDecl BulkMutationJob::python_class() {
  using J = BulkMutationJob;
  return ClassDef<J>()
      .repr<&J::repr>()
      .getter<&J::job_id>("job_id")
      .getter<&J::dataset_id>("dataset_id")
      .getter<&J::job_type>("job_type")
      .getter<&J::status>("status")
      .getter<&J::phase>("phase")
      .getter<&J::total_count>("total_count")
      .getter<&J::processed_count>("processed_count")
      .getter<&J::succeeded_count>("succeeded_count")
      .getter<&J::skipped_count>("skipped_count")
      .getter<&J::failed_count>("failed_count")
      .getter<&J::percent>("percent", kMutationPercentDoc)
      .getter<&J::eta_human>("eta_human")
      .getter<&J::error_detail>("error_detail")
      .getter<&J::can_cancel>("can_cancel")
      .getter<&result_summary_py>("result_summary", kResultSummaryDoc)
      .method<&J::mutation_failed>("mutation_failed", "($self)", kMutationFailedDoc)
      .method<&J::is_terminal>("is_terminal", "($self)", kMutationTerminalDoc)
      .method<&mutation_wait_complete>("is_wait_complete", "($self)")
      .method<&as_dict<J>>("as_dict", "($self)");
}

// Build jobs add is_ready beside is_terminal; percent is bound without a docstring.
ClassDecl VersionBuildJob::python_class() {
  using J = VersionBuildJob;
  return ClassDef<J>()
      .repr<&J::repr>()
      .getter<&J::job_id>("job_id")
      .getter<&J::dataset_id>("dataset_id")
      .getter<&J::version_id>("version_id")
      .getter<&J::version_no>("version_no")
      .getter<&J::job_type>("job_type")
      .getter<&J::status>("status")
      .getter<&J::phase>("phase")
      .getter<&J::total_entities>("total_entities")
      .getter<&J::processed_entities>("processed_entities")
      .getter<&J::shards_total>("shards_total")
      .getter<&J::shards_uploaded>("shards_uploaded")
      .getter<&J::percent>("percent")
      .getter<&J::eta_human>("eta_human")
      .getter<&J::error_json>("error_json")
      .method<&J::is_terminal>("is_terminal", "($self)", kBuildTerminalDoc)
      .method<&build_wait_complete>("is_wait_complete", "($self)")
      .method<&J::is_ready>("is_ready", "($self)", kBuildReadyDoc)
      .method<&as_dict<J>>("as_dict", "($self)");
}

}  // namespace velto
