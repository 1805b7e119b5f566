// Review, report and expert methods of a benchmark. Note the two orders of
// ids in paths: a review path names the expert before the benchmark, the
// assignment path the benchmark before the expert.
#include "benchmarks/benchmarks_api.h"

#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "model_artifacts/artifact_downloads.h"

namespace velto {
namespace {

// Takes the benchmark id first but writes the expert id first in the path: benchmark "b1" with
// expert 7 gives kBenchmarksPath + "/review/7/b1". Get, save and finalize all use this one path,
// so only their HTTP verbs (GET, PUT, POST) tell them apart.
std::string review_path(const std::string& benchmark_id, int32_t expert_id) {
  return strfmt("{}/review/{}/{}", kBenchmarksPath, expert_id, benchmark_id);
}

// The reply of session_request is returned to Python as it is, with nothing read out of it or
// checked here.
PyRef get_benchmark_report(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "GET", strfmt("{}/report/{}", kBenchmarksPath, benchmark_id));
}

// Uses the same path as saving and finalizing; the GET verb alone makes this a read.
PyRef get_benchmark_review(const ClientValue& client, const std::string& benchmark_id, int32_t expert_id) {
  return session_request(client, "GET", review_path(benchmark_id, expert_id));
}

// Only the dumped text of the review is sent as the PUT body. Nothing here checks its shape, so
// the service alone judges whether the review object is acceptable.
PyRef save_benchmark_review(const ClientValue& client, const std::string& benchmark_id, int32_t expert_id,
                            DumpedJson review) {
  return session_request(client, "PUT", review_path(benchmark_id, expert_id), review.text);
}

// A POST with no body on the review path. The doc asks for a prior save, but nothing here checks
// that one happened.
PyRef finalize_benchmark_review(const ClientValue& client, const std::string& benchmark_id, int32_t expert_id) {
  return session_request(client, "POST", review_path(benchmark_id, expert_id));
}

// Sits under the review prefix yet carries no expert id, so it has one segment fewer than
// review_path builds.
PyRef regenerate_benchmark_report(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "PATCH", strfmt("{}/review/report/{}", kBenchmarksPath, benchmark_id));
}

// The report goes to a temporary file and replaces what stands at
// dest_path only once whole, so an existing report is never left cut
// short.
std::string download_benchmark_report(const ClientValue& client, const std::string& benchmark_id,
                                      const std::string& dest_path, std::optional<std::string> lang) {
  // A missing lang means "en". The check is exact and case-sensitive, so "EN" or "de" raise
  // ValueError before any token is read or any request is made.
  const std::string language = lang.value_or("en");
  if (language != "en" && language != "ru") throw_value_error("lang must be 'en' or 'ru'");
  std::string endpoint = strfmt("{}/report/download/{}/{}", kBenchmarksPath, benchmark_id, language);
  // The token is required before download_to_path runs, so a failure here ends the call before
  // anything is fetched or written.
  std::string token = require_token(client);
  download_to_path(client, endpoint, token, dest_path);
  // Returns dest_path exactly as the caller gave it, not a resolved or absolute form.
  return dest_path;
}

// Takes no benchmark id: one schema serves every benchmark.
PyRef get_benchmark_flow_schema(const ClientValue& client) {
  return session_request(client, "GET", strfmt("{}/flow-schema", kBenchmarksPath));
}

// This management path has no "expert" segment, unlike the response, proposal and dataset routes
// below.
PyRef assign_benchmark_expert(const ClientValue& client, const std::string& benchmark_id, int32_t expert_id) {
  return session_request(client, "POST", strfmt("{}/management/{}/{}", kBenchmarksPath, benchmark_id, expert_id));
}

// The answer becomes a path segment rather than a body: accept=True on "b1" posts to
// .../management/expert/b1/2, and accept=False posts to .../management/expert/b1/0.
PyRef respond_to_benchmark_expert_request(const ClientValue& client, const std::string& benchmark_id, bool accept) {
  return session_request(client, "POST",
                         strfmt("{}/management/expert/{}/{}", kBenchmarksPath, benchmark_id, accept ? 2 : 0));
}

// Dataset id and version id follow the benchmark id in the path, in that order; swapping the two
// arguments would name a different dataset version with no error here.
PyRef propose_benchmark_dataset(const ClientValue& client, const std::string& benchmark_id, int32_t dataset_id,
                                int32_t dataset_version_id) {
  return session_request(
      client, "POST",
      strfmt("{}/management/expert/{}/{}/{}", kBenchmarksPath, benchmark_id, dataset_id, dataset_version_id));
}

// Confirm and reject share the prefix management/expert/<id>/dataset and differ only in the last
// segment; neither sends a body.
PyRef confirm_benchmark_dataset(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "POST",
                         strfmt("{}/management/expert/{}/dataset/confirm", kBenchmarksPath, benchmark_id));
}

PyRef reject_benchmark_dataset(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "POST",
                         strfmt("{}/management/expert/{}/dataset/reject-proposal", kBenchmarksPath, benchmark_id));
}

// Keyed by the dataset and its version, not by a benchmark, so it answers for every benchmark
// using that version.
PyRef get_benchmark_dataset_attachments(const ClientValue& client, int32_t dataset_id, int32_t dataset_version_id) {
  return session_request(client, "GET",
                         strfmt("{}/datasets/attachments/{}/{}", kBenchmarksPath, dataset_id, dataset_version_id));
}

constexpr const char* kGetReportDoc = "Report metadata (`reportId`, `reportName`, `reportStatus`).";
constexpr const char* kGetReviewDoc =
    "Inference results plus saved expert reviews. The first call moves status 5 \u2192 6.";
constexpr const char* kSaveReviewDoc =
    "Save expert review progress (`{\"reviews\": {entityUuid: {...}}, \"finalScore\": ...}`).";
constexpr const char* kFinalizeReviewDoc = "Finalize the review and schedule report generation. Save the review first.";
constexpr const char* kRegenerateReportDoc = "Schedule report regeneration (requires `benchmark.manage`).";
constexpr const char* kDownloadReportDoc =
    "Write the benchmark report PDF to `dest_path`. `lang` is `\"en\"` (default) or `\"ru\"`.";
constexpr const char* kFlowSchemaDoc = "Stage/step definitions behind the benchmark progress UI.";
constexpr const char* kAssignExpertDoc = "Assign an expert to a benchmark (requires `benchmark.manage`).";
constexpr const char* kRespondDoc = "Accept or reject an expert request as the assigned expert.";
constexpr const char* kProposeDoc = "Propose an evaluation dataset version for a benchmark (expert action).";
constexpr const char* kConfirmDoc =
    "Confirm the proposed evaluation dataset. Requires the expert to have accepted first.";
constexpr const char* kRejectDoc = "Reject the proposed evaluation dataset.";
constexpr const char* kCompleteInferenceDoc =
    "Attach a model version's inference results to the benchmark (status 4 \u2192 5).";
constexpr const char* kAttachmentsDoc = "Which benchmarks are already attached to a dataset version.";
constexpr const char* kPackageManifestDoc =
    "Package manifest for the benchmark evaluation set (benchmark-proxied route).";

}  // namespace

// Defined outside the anonymous namespace, so other files can call it. Submission uses it to link
// the chosen model version to the benchmark.
PyRef complete_benchmark_inference(const ClientValue& client, const std::string& benchmark_id,
                                   int32_t model_version_id) {
  return session_request(client, "POST",
                         strfmt("{}/inferences/{}/{}", kBenchmarksPath, benchmark_id, model_version_id));
}

// Also defined outside the anonymous namespace, so other files can call it directly as well as
// through its Python row.
PyRef get_benchmark_dataset_package_manifest(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "GET", strfmt("{}/datasets/{}/package", kBenchmarksPath, benchmark_id));
}

// Each row pairs a function with its Python name, signature text and docstring. The client
// parameter stands for $self, and the remaining names must match the C++ parameters in count and
// order; for example, lang=None matches the std::optional<std::string> of
// download_benchmark_report.
MethodRows benchmark_review_methods() {
  return {
      method<&complete_benchmark_inference>("complete_benchmark_inference", "($self, benchmark_id, model_version_id)",
                                            kCompleteInferenceDoc),
      method<&get_benchmark_flow_schema>("get_benchmark_flow_schema", "($self)", kFlowSchemaDoc),
      method<&respond_to_benchmark_expert_request>("respond_to_benchmark_expert_request",
                                                   "($self, benchmark_id, accept)", kRespondDoc),
      method<&assign_benchmark_expert>("assign_benchmark_expert", "($self, benchmark_id, expert_id)", kAssignExpertDoc),
      method<&propose_benchmark_dataset>("propose_benchmark_dataset",
                                         "($self, benchmark_id, dataset_id, dataset_version_id)", kProposeDoc),
      method<&confirm_benchmark_dataset>("confirm_benchmark_dataset", "($self, benchmark_id)", kConfirmDoc),
      method<&reject_benchmark_dataset>("reject_benchmark_dataset", "($self, benchmark_id)", kRejectDoc),
      method<&get_benchmark_dataset_attachments>("get_benchmark_dataset_attachments",
                                                 "($self, dataset_id, dataset_version_id)", kAttachmentsDoc),
      method<&get_benchmark_review>("get_benchmark_review", "($self, benchmark_id, expert_id)", kGetReviewDoc),
      method<&save_benchmark_review>("save_benchmark_review", "($self, benchmark_id, expert_id, review)",
                                     kSaveReviewDoc),
      method<&finalize_benchmark_review>("finalize_benchmark_review", "($self, benchmark_id, expert_id)",
                                         kFinalizeReviewDoc),
      method<&regenerate_benchmark_report>("regenerate_benchmark_report", "($self, benchmark_id)",
                                           kRegenerateReportDoc),
      method<&get_benchmark_report>("get_benchmark_report", "($self, benchmark_id)", kGetReportDoc),
      method<&download_benchmark_report>("download_benchmark_report", "($self, benchmark_id, dest_path, lang=None)",
                                         kDownloadReportDoc),
      method<&get_benchmark_dataset_package_manifest>("get_benchmark_dataset_package_manifest", "($self, benchmark_id)",
                                                      kPackageManifestDoc),
  };
}

}  // namespace velto
