#include "datasets/request_records.h"

#include "binding/bindings.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {
namespace {

// Writes the members of one JSON object in the order they are added.
class OrderedObjectWriter {
 public:
  OrderedObjectWriter() { out_ = "{"; }

  void add(std::string_view key, std::string_view text) {
    start(key);
    append_json_string(out_, text);
  }
  void add(std::string_view key, int32_t number) {
    start(key);
    out_ += std::to_string(number);
  }
  void add(std::string_view key, const std::vector<std::string>& texts) {
    start(key);
    out_ += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out_ += ',';
      append_json_string(out_, texts[i]);
    }
    out_ += ']';
  }
  template <class T>
  void add_if_set(std::string_view key, const std::optional<T>& value) {
    if (value) add(key, *value);
  }

  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void start(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    append_json_string(out_, key);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

void check_dataset_short_info(std::string_view short_info) {
  if (count_scalar_values(short_info) > kMaxDatasetShortInfo) {
    throw_value_error(strfmt("datasetShortInfo must be at most {} characters", kMaxDatasetShortInfo));
  }
}

std::string NewDataset::to_api_json() const {
  check_dataset_short_info(dataset_short_info);
  OrderedObjectWriter w;
  if (user_id != 0) w.add("userId", user_id);
  w.add("datasetName", dataset_name);
  w.add("datasetType", dataset_type);
  w.add("datasetShortInfo", dataset_short_info);
  w.add("datasetTags", dataset_tags);
  w.add("datasetVerificationType", dataset_verification_type);
  return std::move(w).finish();
}

std::string UpdateDatasetRequest::to_api_json() const {
  if (dataset_short_info) check_dataset_short_info(*dataset_short_info);
  OrderedObjectWriter w;
  w.add_if_set("datasetName", dataset_name);
  w.add_if_set("datasetStatus", dataset_status);
  w.add_if_set("remark", remark);
  w.add_if_set("datasetVerificationType", dataset_verification_type);
  w.add_if_set("datasetShortInfo", dataset_short_info);
  return std::move(w).finish();
}

std::string UpdateDatasetLabel::to_api_json() const {
  OrderedObjectWriter w;
  w.add("labelId", label_id);
  w.add("label", label);
  return std::move(w).finish();
}

std::string DeleteDatasetEntities::to_api_json() const {
  OrderedObjectWriter w;
  w.add("datasetEntityIds", dataset_entity_ids);
  w.add("remark", remark);
  w.add_if_set("versionId", version_id);
  return std::move(w).finish();
}

std::string NewDatasetVersion::to_api_json() const {
  OrderedObjectWriter w;
  w.add("versionAvailability", version_availability);
  w.add_if_set("versionType", version_type);
  w.add_if_set("versionRemark", version_remark);
  return std::move(w).finish();
}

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
      .field<&R::user_id>("user_id")
      .field<&R::dataset_name>("dataset_name")
      .field<&R::dataset_type>("dataset_type")
      .field<&R::dataset_short_info>("dataset_short_info")
      .field<&R::dataset_tags>("dataset_tags")
      .field<&R::dataset_verification_type>("dataset_verification_type")
      .method<&R::to_api_json>("to_api_json", "($self)", kNewDatasetToJsonDoc);
}

ClassDecl UpdateDatasetRequest::python_class() {
  using R = UpdateDatasetRequest;
  return ClassDef<R>()
      .constructor<&make_update_dataset_request>()
      .field<&R::dataset_name>("dataset_name")
      .field<&R::dataset_status>("dataset_status")
      .field<&R::remark>("remark")
      .field<&R::dataset_verification_type>("dataset_verification_type")
      .field<&R::dataset_short_info>("dataset_short_info")
      .method<&R::to_api_json>("to_api_json", "($self)");
}

ClassDecl UpdateDatasetLabel::python_class() {
  using R = UpdateDatasetLabel;
  return ClassDef<R>()
      .constructor<&make_update_dataset_label>()
      .field<&R::label_id>("label_id")
      .field<&R::label>("label")
      .method<&R::to_api_json>("to_api_json", "($self)");
}

ClassDecl DeleteDatasetEntities::python_class() {
  using R = DeleteDatasetEntities;
  return ClassDef<R>()
      .constructor<&make_delete_dataset_entities>()
      .field<&R::dataset_entity_ids>("dataset_entity_ids")
      .field<&R::remark>("remark")
      .field<&R::version_id>("version_id")
      .method<&R::to_api_json>("to_api_json", "($self)");
}

ClassDecl NewDatasetVersion::python_class() {
  using R = NewDatasetVersion;
  return ClassDef<R>()
      .constructor<&make_new_dataset_version>()
      .field<&R::version_availability>("version_availability")
      .field<&R::version_type>("version_type")
      .field<&R::version_remark>("version_remark")
      .method<&R::to_api_json>("to_api_json", "($self)");
}

}  // namespace velto
