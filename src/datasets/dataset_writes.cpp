// Changes to a dataset's own record: creation (with the primary-ML-tag
// check), metadata update, soft delete and recovery, the name check, the
// non-primary tags and the field definition.
#include "binding/bindings.h"
#include "client/request.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_requests.h"
#include "datasets/ml_tag_checks.h"
#include "datasets/record_body.h"
#include "datasets/request_records.h"
#include "net/query.h"

namespace velto {
namespace {

// Route of a single dataset, for example ".../datasets/42", shared by update, soft delete and the
// tag patch.
std::string dataset_path(int32_t dataset_id) { return strfmt("{}/{}", kDatasetsApi, dataset_id); }

// The short-info limit on the JSON text of a create or update body, made by
// a record or by json.dumps alike: the first of "datasetShortInfo" and
// "dataset_short_info" that holds a string may hold at most 10000
// characters (a key holding anything else, null say, is passed over).
void validate_dataset_short_info(std::string_view body) {
  JsonValue value;
  // The body is parsed again after it is built, so the limit is checked on the very text that will
  // be sent. A parse failure becomes ValueError with an "Invalid dataset JSON" prefix.
  try {
    value = parse_json(body);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Invalid dataset JSON: {}", e.what()));
  }
  // The snake_case key is looked at only when the camelCase one is missing or not a string. For
  // example, {"datasetShortInfo": null, "dataset_short_info": "x"} checks "x".
  for (std::string_view key : {"datasetShortInfo", "dataset_short_info"}) {
    const JsonValue* member = value.find(key);
    if (const std::string* text = member ? member->if_string() : nullptr) {
      check_dataset_short_info(*text);
      // Stops at the first string found, so at most one of the two keys is ever checked.
      return;
    }
  }
}

PyRef add_dataset(const ClientValue& client, PyObject* dataset, std::optional<bool> check_tags) {
  // Order matters: build the body, check the short info, then optionally check the tags, and only
  // then POST to "/new". Any failed check stops before the create request is sent.
  std::string body = record_or_python_json<NewDataset>(dataset);
  validate_dataset_short_info(body);
  // A missing check_tags counts as true, so the tag check is skipped only when False is passed.
  if (check_tags.value_or(true)) check_body_ml_tags(client, body, kDatasetTypeKeys, kDatasetTagKeys);
  return session_request(client, "POST", strfmt("{}/new", kDatasetsApi), std::move(body));
}

PyRef update_dataset(const ClientValue& client, int32_t dataset_id, PyObject* update) {
  std::string body = record_or_python_json<UpdateDatasetRequest>(update);
  // Same short-info check as on create, but no primary-tag check is made on an update.
  validate_dataset_short_info(body);
  return session_request(client, "PUT", dataset_path(dataset_id), std::move(body));
}

PyRef delete_dataset(const ClientValue& client, int32_t dataset_id, std::optional<std::string> remark) {
  // A soft delete: the service keeps the dataset, with status 0.
  std::string body;
  // A missing remark is sent as an empty string, giving the body {"datasetStatus":0,"remark":""}.
  JsonObjectWriter(body).member("datasetStatus", 0).member("remark", remark.value_or(std::string())).close();
  return session_request(client, "PUT", dataset_path(dataset_id), std::move(body));
}

PyRef recover_datasets(const ClientValue& client, std::vector<int32_t> dataset_ids) {
  std::string body;
  // The ids are sent as given, for example {"datasetIds":[3,4]}; an empty list is not rejected
  // here.
  JsonObjectWriter(body).member("datasetIds", dataset_ids).close();
  return session_request(client, "POST", strfmt("{}/recover", kDatasetsApi), std::move(body));
}

PyRef check_dataset_name_availability(const ClientValue& client, std::string dataset_name) {
  // The name travels as the datasetName query parameter on the "/nameAvailability" route.
  return session_request(
      client, "GET", UrlQuery().add("datasetName", dataset_name).after(strfmt("{}/nameAvailability", kDatasetsApi)));
}

PyRef patch_dataset_tags(const ClientValue& client, int32_t dataset_id, std::optional<std::vector<std::string>> add,
                         std::optional<std::vector<std::string>> remove) {
  // None and an empty list are treated alike, so a call with nothing to add or remove raises
  // before any request.
  std::vector<std::string> added = add.value_or(std::vector<std::string>());
  std::vector<std::string> removed = remove.value_or(std::vector<std::string>());
  if (added.empty() && removed.empty()) {
    throw_value_error("patch_dataset_tags requires at least one tag in add or remove");
  }
  // Sent as given: whether a tag is the primary one is the service's call
  // (409 PRIMARY_TAG_IMMUTABLE).
  std::string body;
  JsonObjectWriter(body).member("add", added).member("remove", removed).close();
  return session_request(client, "PATCH", strfmt("{}/tags", dataset_path(dataset_id)), std::move(body));
}

PyRef get_dataset_fields(const ClientValue& client, int32_t dataset_id) {
  // Here the id follows "/fields/" rather than using dataset_path, so the route is
  // ".../datasets/fields/{id}".
  return session_request(client, "GET", strfmt("{}/fields/{}", kDatasetsApi, dataset_id));
}

constexpr const char* kAddDatasetDoc =
    "Create a dataset (`POST /data-micro-services/v2/datasets/new`).\n"
    "\n"
    "When ``check_tags`` is true (default), loads predefined tags for\n"
    "``dataset_type`` from system config and requires the **first**\n"
    "``dataset_tags`` entry to be one of them (custom tags may follow).";

constexpr const char* kUpdateDatasetDoc =
    "Update dataset metadata (`PUT /data-micro-services/v2/datasets/{dataset_id}`).\n"
    "\n"
    "Velto \u2265 2.13: pass `datasetShortInfo` (max 10\u202f000) to edit the blurb; omit to leave it.\n"
    "Soft-deleted / permanently deleted datasets reject short-info edits (`409`).";

constexpr const char* kDeleteDatasetDoc =
    "Soft-delete a dataset (sets `datasetStatus = 0`).\n"
    "\n"
    "Use `recover_datasets` to restore it while still inside the recover window.\n"
    "Velto \u2265 2.13: after expiry the dataset is status **5** and recover is `409`.";

constexpr const char* kRecoverDatasetsDoc =
    "Recover soft-deleted datasets (`POST .../datasets/recover`).\n"
    "\n"
    "Velto \u2265 2.13: `409 DATASET_PERMANENTLY_DELETED` after the expiry window.";

constexpr const char* kPatchTagsDoc =
    "Add/remove non-primary dataset tags (`PATCH \u2026/datasets/{id}/tags`, Velto \u2265 2.13).\n"
    "\n"
    "Cannot drop the primary ML tag (`409 PRIMARY_TAG_IMMUTABLE`). Custom tags are allowed.";

constexpr const char* kDatasetFieldsDoc =
    "Return the field/schema definition for a dataset.\n"
    "\n"
    "Velto \u2265 2.13 merges `dataset_outputs` (strictest `nullable`). Create still allows\n"
    "missing outputs; Labelled / Verified require them.";

}  // namespace

// The seven rows are exposed to Python as client methods, each with its signature text and
// docstring.
MethodRows dataset_change_methods() {
  return {
      method<&add_dataset>("add_dataset", "($self, dataset, check_tags=True)", kAddDatasetDoc),
      method<&update_dataset>("update_dataset", "($self, dataset_id, update)", kUpdateDatasetDoc),
      method<&delete_dataset>("delete_dataset", "($self, dataset_id, remark=None)", kDeleteDatasetDoc),
      method<&recover_datasets>("recover_datasets", "($self, dataset_ids)", kRecoverDatasetsDoc),
      method<&check_dataset_name_availability>(
          "check_dataset_name_availability", "($self, dataset_name)",
          "Check whether a dataset name is available (`GET .../nameAvailability`)."),
      method<&patch_dataset_tags>("patch_dataset_tags", "($self, dataset_id, add=None, remove=None)", kPatchTagsDoc),
      method<&get_dataset_fields>("get_dataset_fields", "($self, dataset_id)", kDatasetFieldsDoc),
  };
}

}  // namespace velto
