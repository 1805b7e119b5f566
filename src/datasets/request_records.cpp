#include "datasets/request_records.h"

#include "binding/bindings.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

void check_dataset_short_info(std::string_view short_info) {
  if (count_scalar_values(short_info) > kMaxDatasetShortInfo) {
    throw_value_error(strfmt("datasetShortInfo must be at most {} characters", kMaxDatasetShortInfo));
  }
}

std::string NewDataset::to_api_json() const {
  check_dataset_short_info(dataset_short_info);
  return write_record_json(*this);
}

std::string UpdateDatasetRequest::to_api_json() const {
  if (dataset_short_info) check_dataset_short_info(*dataset_short_info);
  return write_record_json(*this);
}

std::string UpdateDatasetLabel::to_api_json() const { return write_record_json(*this); }

std::string DeleteDatasetEntities::to_api_json() const { return write_record_json(*this); }

std::string NewDatasetVersion::to_api_json() const { return write_record_json(*this); }

// ---- Python surface ----------------------------------------------------------

namespace {

NewDataset make_new_dataset(std::string dataset_name, int32_t dataset_type, std::string dataset_short_info,
                            std::string dataset_tags, int32_t user_id, int32_t dataset_verification_type) {
  return NewDataset{user_id,
                    std::move(dataset_name),
                    dataset_type,
                    std::move(dataset_short_info),
                    std::move(dataset_tags),
                    dataset_verification_type};
}

UpdateDatasetRequest make_update_dataset_request(std::optional<std::string> dataset_name,
                                                 std::optional<int32_t> dataset_status,
                                                 std::optional<std::string> remark,
                                                 std::optional<int32_t> dataset_verification_type,
                                                 std::optional<std::string> dataset_short_info) {
  return UpdateDatasetRequest{std::move(dataset_name), dataset_status, std::move(remark), dataset_verification_type,
                              std::move(dataset_short_info)};
}

UpdateDatasetLabel make_update_dataset_label(int32_t label_id, std::string label) {
  return UpdateDatasetLabel{label_id, std::move(label)};
}

DeleteDatasetEntities make_delete_dataset_entities(std::vector<std::string> dataset_entity_ids, std::string remark,
                                                   std::optional<int32_t> version_id) {
  return DeleteDatasetEntities{std::move(dataset_entity_ids), std::move(remark), version_id};
}

NewDatasetVersion make_new_dataset_version(int32_t version_availability, std::optional<std::string> version_type,
                                           std::optional<std::string> version_remark) {
  return NewDatasetVersion{version_availability, std::move(version_type), std::move(version_remark)};
}

constexpr const char* kNewDatasetToJsonDoc =
    "Serialize to the JSON string expected by the dataset service (camelCase keys).";

}  // namespace

ClassDecl NewDataset::python_class() {
  using R = NewDataset;
  return ClassDef<R>()
      .constructor<&make_new_dataset>()
      .read_write(fields())
      .method<&R::to_api_json>("to_api_json", "($self)", kNewDatasetToJsonDoc);
}

ClassDecl UpdateDatasetRequest::python_class() {
  using R = UpdateDatasetRequest;
  return ClassDef<R>()
      .constructor<&make_update_dataset_request>()
      .read_write(fields())
      .method<&R::to_api_json>("to_api_json", "($self)");
}

ClassDecl UpdateDatasetLabel::python_class() {
  using R = UpdateDatasetLabel;
  return ClassDef<R>()
      .constructor<&make_update_dataset_label>()
      .read_write(fields())
      .method<&R::to_api_json>("to_api_json", "($self)");
}

ClassDecl DeleteDatasetEntities::python_class() {
  using R = DeleteDatasetEntities;
  return ClassDef<R>()
      .constructor<&make_delete_dataset_entities>()
      .read_write(fields())
      .method<&R::to_api_json>("to_api_json", "($self)");
}

ClassDecl NewDatasetVersion::python_class() {
  using R = NewDatasetVersion;
  return ClassDef<R>()
      .constructor<&make_new_dataset_version>()
      .read_write(fields())
      .method<&R::to_api_json>("to_api_json", "($self)");
}

}  // namespace velto
