/*
 * Builds the Python-facing client object and its class declaration. make_client stores the base
 * URL, login id and password, then creates the HTTP client and the async runtime, turning a
 * failure of either into a runtime error. The destructor gives those shares up before the texts
 * and wipes the password. client_class_decl gathers the method rows handed in by each subsystem
 * and places each one by its name's index in the fixed table kMethodOrder. It sorts them into that
 * order, rejects a name the table lacks or one that comes twice, and declares the class with
 * make_client as its constructor.
 */
#include "client/client.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "binding/bindings.h"
#include "core/strfmt.h"

namespace velto {

// The HTTP client is reset before the runtime, so the runtime's share is the last one this object
// drops. Only then are the texts cleared and the user record dropped, and the password is wiped
// rather than just released.
ClientValue::~ClientValue() {
  http.reset();
  runtime.reset();
  base_url.clear();
  login_id.clear();
  passwd.wipe();
  user.reset();
}

// The three fields are filled before anything that can throw. If either creation below fails, the
// local client is destroyed during unwinding, and its destructor wipes the password already
// stored.
ClientValue make_client(std::string base_url, std::string login_id, SecretString passwd) {
  ClientValue client;
  client.base_url = std::move(base_url);
  client.login_id = std::move(login_id);
  client.passwd = std::move(passwd);
  try {
    // Python runs signal handlers only between bytecodes; a request that
    // keeps the interpreter lock would hold Ctrl-C back until the server
    // answers, so the transfers run them while they wait.
    client.http = HttpClient::create(&check_pending_signals);
  } catch (const Error& e) {
    // Only an Error from HttpClient::create is caught here; its message is kept inside the runtime
    // error's text. Any other exception type passes through unchanged.
    throw_runtime_error(strfmt("Failed to create HTTP client: {}", e.message()));
  }
  try {
    // The runtime is created second, so if it fails, the HTTP client already made is released by
    // the destructor of the discarded client.
    client.runtime = Runtime::create();
  } catch (const Error& e) {
    throw_runtime_error(strfmt("Failed to create async runtime: {}", e.message()));
  }
  return client;
}

namespace {

// The client's method table, in its fixed order: the methods of every
// subsystem. Subsystems hand in their rows in any order; this list alone
// decides where each one goes.
// clang-format off
constexpr std::string_view kMethodOrder[] = {
    "connect", "make_request", "get_base_url", "set_base_url", "close", "__enter__", "__exit__", "get_token",
    "is_authenticated", "get_user_profile", "get_my_permissions", "has_permission", "get_system_config",
    "list_predefined_ml_tags", "list_datasets", "list_datasets_typed", "get_dataset_version_details",
    "download_dataset_version_archive", "load_velto_dataset", "get_dataset_loader", "add_dataset", "update_dataset",
    "patch_dataset_tags", "add_dataset_entity", "update_dataset_entity", "get_dataset_details", "filter_datasets",
    "get_dataset_fields", "delete_dataset", "recover_datasets", "check_dataset_name_availability",
    "add_dataset_labels", "get_dataset_labels", "get_dataset_label_names", "update_dataset_label",
    "list_dataset_entities", "get_dataset_entity", "filter_dataset_entities", "count_dataset_entities",
    "delete_dataset_entities", "recover_dataset_entities", "upload_dataset_entity_files",
    "delete_dataset_entity_files", "bulk_upload_dataset_entities", "get_bulk_upload_job", "list_bulk_upload_jobs",
    "cancel_bulk_upload_job", "cancel_stale_bulk_upload_jobs", "wait_for_bulk_upload_job",
    "mark_dataset_entities_labeled", "get_mark_labeled_stats", "get_self_verify_stats",
    "bulk_self_verify_dataset_entities", "auto_verify_dataset_entities", "get_bulk_mutation_job",
    "list_bulk_mutation_jobs", "cancel_bulk_mutation_job", "wait_for_bulk_mutation_job", "create_dataset_version",
    "list_dataset_versions", "delete_dataset_version", "publish_dataset_version", "recover_dataset_version",
    "refresh_dataset_version", "get_version_build_job", "retry_version_build_job", "wait_for_version_build_job",
    "get_dataset_version_package_manifest", "download_dataset_version_package", "retry_bulk_upload_job",
    "download_dataset_entity_file", "get_dataset_custom_schema", "put_dataset_custom_schema",
    "lock_dataset_custom_schema", "unlock_dataset_custom_schema", "infer_dataset_custom_schema",
    "add_dataset_custom_schema_column", "load_benchmark", "filter_models", "get_model", "create_model",
    "update_model", "delete_model", "get_model_history", "create_model_version", "list_model_versions",
    "get_model_version", "update_model_version", "delete_model_version", "create_model_inference",
    "list_model_inferences", "update_model_inference", "upload_model_inference_file",
    "upload_prediction_output_file", "write_model_inference", "upload_model_artifacts",
    "upload_model_artifact_session", "get_model_artifact_upload_session", "abort_model_artifact_upload_session",
    "get_model_inference_artifacts_package", "get_model_version_artifacts_package",
    "download_model_inference_artifact_file", "download_model_inference_artifacts_package",
    "download_model_inference_artifacts", "download_model_version_artifacts", "get_model_version_inference",
    "get_model_inference_schema", "update_model_inference_schema", "delete_model_inference_schema",
    "validate_inference_result", "list_inference_metrics", "list_inference_schema_types",
    "get_model_inference_schema_history", "get_inference_schema_type", "list_model_pipelines",
    "create_model_pipeline", "get_model_pipeline", "update_model_pipeline", "delete_model_pipeline",
    "validate_model_pipeline", "detect_model_pipeline", "put_inference_pipeline", "prediction_file_ref",
    "list_benchmarks", "filter_benchmarks", "get_benchmark", "create_benchmark", "update_benchmark",
    "delete_benchmark", "complete_benchmark_inference", "get_benchmark_flow_schema", "list_benchmark_remarks",
    "add_benchmark_remark", "respond_to_benchmark_expert_request", "assign_benchmark_expert",
    "propose_benchmark_dataset", "confirm_benchmark_dataset", "reject_benchmark_dataset",
    "get_benchmark_dataset_attachments", "get_benchmark_review", "save_benchmark_review",
    "finalize_benchmark_review", "regenerate_benchmark_report", "get_benchmark_report", "download_benchmark_report",
    "get_benchmark_dataset_package_manifest", "download_benchmark_dataset_package",
};
// clang-format on

std::size_t place_in_table(std::string_view name) {
  // A linear scan over the table, comparing the text of the name. Each row placed costs up to one
  // pass over the whole table.
  const auto found = std::find(std::begin(kMethodOrder), std::end(kMethodOrder), name);
  if (found == std::end(kMethodOrder)) {
    // A name that is not in the table stops the class build; it is not skipped.
    throw_internal_fault(strfmt("VeltoRynClient.{} has no place in the client's method table", name));
  }
  // The index is the distance from the table's start. For example, "connect" gives 0,
  // "make_request" gives 1 and "close" gives 4.
  return static_cast<std::size_t>(found - std::begin(kMethodOrder));
}

}  // namespace

ClassDecl client_class_decl(std::vector<MethodRows> subsystems) {
  std::vector<std::pair<std::size_t, MemberDef>> placed;
  for (MethodRows& list : subsystems) {
    // Each row's position is looked up once, and the row is moved into the pair, which leaves the
    // subsystem lists holding moved-from rows.
    for (MemberDef& row : list) placed.emplace_back(place_in_table(row.name), std::move(row));
  }
  // The sort compares positions only. Ties can only come from the same name given twice, and those
  // are rejected next, so the order among equal positions never matters.
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  MethodRows rows;
  for (auto& [place, row] : placed) {
    // After sorting, two rows with the same name sit next to each other, so comparing with the
    // last row kept catches every duplicate. For example, two "close" rows both placed at 4: the
    // second finds a back row whose position is 4 and throws. The back row's position is looked up
    // again rather than taken from the pair.
    if (!rows.empty() && place_in_table(rows.back().name) == place) {
      throw_internal_fault(strfmt("VeltoRynClient.{} is declared twice", row.name));
    }
    rows.push_back(std::move(row));
  }
  // A table name that no subsystem supplies leaves no gap; the rows simply keep their relative
  // table order.
  return ClassDef<ClientValue>().constructor<&make_client>().methods(std::move(rows));
}

}  // namespace velto
