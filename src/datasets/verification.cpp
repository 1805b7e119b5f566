// Verification of a dataset's entities: the self-verify counters, a bulk
// self-verification with a verdict, and the service's automatic
// verification. The two enqueued kinds run as bulk mutation jobs.
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_requests.h"

namespace velto {
namespace {

// The only two verdicts the bulk self-verification accepts; any other status is refused before the
// session is checked.
constexpr int32_t kStatusPass = 1;
constexpr int32_t kStatusNeedsModification = 3;

// For example route "auto-verify" and id 7 give the datasets API prefix followed by
// /verification/auto-verify/7.
std::string verification_path(std::string_view route, int32_t dataset_id) {
  return strfmt("{}/verification/{}/{}", kDatasetsApi, route, dataset_id);
}

PyRef get_self_verify_stats(const ClientValue& client, int32_t dataset_id) {
  return session_request(client, "GET", verification_path("self-verify-stats", dataset_id));
}

PyRef bulk_self_verify_dataset_entities(const ClientValue& client, int32_t dataset_id, int32_t status,
                                        std::optional<std::string> comment, PyObject* job_corrections_by_entity) {
  // json.dumps runs first, so what it refuses is refused before any check;
  // its text is read back only after the session check.
  std::optional<std::string> corrections;
  // Both a missing argument and Python's None leave the corrections out of the body.
  if (job_corrections_by_entity != nullptr && job_corrections_by_entity != Py_None) {
    corrections = py_to_json_text(job_corrections_by_entity);
  }
  if (status != kStatusPass && status != kStatusNeedsModification) {
    throw_value_error("status must be 1 (Pass) or 3 (Needs Modification)");
  }
  // A comment of only white space counts as none, so status 3 with "  " fails; with status 1 a
  // comment is optional and, when given, is sent untrimmed.
  if (status == kStatusNeedsModification && (!comment || trim_white_space(*comment).empty())) {
    throw_value_error("comment is required when status=3 (Needs Modification)");
  }
  // Taken after the argument checks, so a call with bad arguments reports them even without a
  // session.
  std::string token = require_token(client);

  std::optional<JsonValue> corrections_value;
  if (corrections) {
    // The dumped text is parsed back into a JSON value so it can be placed in the body as a
    // member; a parse failure becomes ValueError carrying the parser's description.
    try {
      corrections_value = parse_json(*corrections);
    } catch (const JsonParseError& e) {
      throw_value_error(strfmt("job_corrections_by_entity must be JSON object: {}", e.description()));
    }
  }
  // Members are written as comment, jobCorrectionsByEntity, status, the first two only when
  // present; a status-1 call with neither gives just the status member.
  std::string body;
  JsonObjectWriter members(body);
  if (comment) members.member("comment", *comment);
  if (corrections_value) members.member("jobCorrectionsByEntity", *corrections_value);
  members.member("status", status);
  members.close();
  return make_json_request(client, "POST", verification_path("self-verify-batch", dataset_id), body, token);
}

PyRef auto_verify_dataset_entities(const ClientValue& client, int32_t dataset_id) {
  return session_request(client, "POST", verification_path("auto-verify", dataset_id));
}

}  // namespace

MethodRows verification_methods() {
  return {
      method<&get_self_verify_stats>("get_self_verify_stats", "($self, dataset_id)",
                                     "Self-verify eligibility counters (`GET \u2026/self-verify-stats/{id}`)."),
      method<&bulk_self_verify_dataset_entities>(
          "bulk_self_verify_dataset_entities",
          "($self, dataset_id, status, comment=None, job_corrections_by_entity=None)",
          "Enqueue bulk self-verify (`status` 1=Pass, 3=Needs Modification)."),
      method<&auto_verify_dataset_entities>("auto_verify_dataset_entities", "($self, dataset_id)",
                                            "Enqueue auto-verify for the dataset (`dataset.manage`)."),
  };
}

}  // namespace velto
