/*
 * Holds the entity-source length rule and the split merge that the payload builder also uses, and
 * writes NewDatasetEntity and UpdateDatasetEntity records as the API's JSON body. Python-side
 * values such as dsEntityInfo and filesCategory go through py_to_json, with kNotSerializable as
 * the message for values JSON cannot hold. The create body always carries name, collectedOn,
 * labelingAlgo and dsEntityInfo and leaves out zero ids; the update body carries only what is set,
 * plus remark. python_class gives each record a constructor and read-write attributes over
 * fields(), plus to_api_json.
 */
#include "datasets/entity_records.h"

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

void validate_entity_source(std::string_view source) {
  // Counted after trimming, in Unicode scalar values: " ab " counts 2 and fails, "été" counts 3
  // and passes.
  const std::size_t length = count_scalar_values(trim_white_space(source));
  if (length < 3) throw_value_error("source must be at least 3 characters");
  if (length > 100) throw_value_error("Entity source must be at most 100 characters.");
}

namespace {
// What the reader says of the NaN or infinity that json.dumps wrote.
constexpr JsonFailure kNotSerializable{"Value is not JSON-serializable: {}"};
}  // namespace

void merge_entity_split(std::optional<JsonValue>& info, std::string_view split) {
  const std::string_view trimmed = trim_white_space(split);
  // E.g. " train " is stored as "train"; blank text is refused.
  if (trimmed.empty()) throw_value_error("split must be a non-empty string (e.g. 'train', 'validation', 'test')");
  if (info) {
    if (JsonObject* object = info->if_object()) {
      object->insert_or_assign("split", JsonValue(trimmed));
      return;
    }
  }
  // Absent or non-object info, such as a list, is replaced whole by {"split": value}, dropping its
  // old content.
  info = JsonValue(JsonObject{{"split", JsonValue(trimmed)}});
}

std::string NewDatasetEntity::to_api_json() const {
  std::optional<JsonValue> info = py_to_json(ds_entity_info.get(), kNotSerializable);
  if (split) merge_entity_split(info, *split);
  JsonObject body;
  // A zero id counts as unset and is left out.
  if (dataset_id != 0) body.insert_or_assign("datasetId", dataset_id);
  if (user_id != 0) body.insert_or_assign("userId", user_id);
  body.insert_or_assign("dsEntityName", ds_entity_name);
  if (entity_source) {
    // Checked on the trimmed length but sent as written.
    validate_entity_source(*entity_source);
    body.insert_or_assign("entitySource", *entity_source);
  }
  body.insert_or_assign("collectedOn", collected_on);
  body.insert_or_assign("labelingAlgo", labeling_algo);
  body.insert_or_assign("dsEntityInfo", std::move(*info));
  if (location_id) body.insert_or_assign("locationId", *location_id);
  if (files_category) body.insert_or_assign("filesCategory", py_to_json(files_category->get(), kNotSerializable));
  return write_json(JsonValue(std::move(body)));
}

std::string UpdateDatasetEntity::to_api_json() const {
  JsonObject body;
  if (ds_entity_name) body.insert_or_assign("dsEntityName", *ds_entity_name);
  if (entity_source) {
    validate_entity_source(*entity_source);
    body.insert_or_assign("entitySource", *entity_source);
  }
  if (collected_on) body.insert_or_assign("collectedOn", *collected_on);
  if (labeling_algo) body.insert_or_assign("labelingAlgo", *labeling_algo);
  std::optional<JsonValue> info;
  if (ds_entity_info) info = py_to_json(ds_entity_info->get(), kNotSerializable);
  if (split) merge_entity_split(info, *split);
  if (info) body.insert_or_assign("dsEntityInfo", std::move(*info));
  if (location_id) body.insert_or_assign("locationId", *location_id);
  if (ds_entity_status) body.insert_or_assign("dsEntityStatus", *ds_entity_status);
  // remark is always sent, even when empty.
  body.insert_or_assign("remark", remark);
  if (files_category) body.insert_or_assign("filesCategory", py_to_json(files_category->get(), kNotSerializable));
  if (version_id != 0) body.insert_or_assign("versionId", version_id);
  // Sent only as true; false is left out.
  if (update_latest_entity) body.insert_or_assign("updateLatestEntity", true);
  return write_json(JsonValue(std::move(body)));
}

// ---- Python surface ----------------------------------------------------------

ClassDecl NewDatasetEntity::python_class() {
  using R = NewDatasetEntity;
  return ClassDef<R>().constructor_from(fields()).read_write(fields()).method<&R::to_api_json>("to_api_json",
                                                                                               "($self)");
}

ClassDecl UpdateDatasetEntity::python_class() {
  using R = UpdateDatasetEntity;
  return ClassDef<R>().constructor_from(fields()).read_write(fields()).method<&R::to_api_json>("to_api_json",
                                                                                               "($self)");
}

}  // namespace velto
