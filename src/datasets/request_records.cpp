#include "datasets/request_records.h"

#include "binding/args.h"
#include "binding/bindings.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/binding_helpers.h"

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

using dataset_binding::add_field;
using dataset_binding::call;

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

ClassDecl new_dataset_class_decl() {
  using R = NewDataset;
  ClassItems fields;
  add_field<&R::user_id>(fields, "user_id");
  add_field<&R::dataset_name>(fields, "dataset_name");
  add_field<&R::dataset_type>(fields, "dataset_type");
  add_field<&R::dataset_short_info>(fields, "dataset_short_info");
  add_field<&R::dataset_tags>(fields, "dataset_tags");
  add_field<&R::dataset_verification_type>(fields, "dataset_verification_type");
  ClassItems methods;
  methods.slots.push_back(constructor<&make_new_dataset>());
  methods.members = {method<&call<&R::to_api_json>>("to_api_json", "($self)", kNewDatasetToJsonDoc)};
  return make_class_decl<R>(std::move(fields), std::move(methods));
}

ClassDecl update_dataset_request_class_decl() {
  using R = UpdateDatasetRequest;
  ClassItems fields;
  add_field<&R::dataset_name>(fields, "dataset_name");
  add_field<&R::dataset_status>(fields, "dataset_status");
  add_field<&R::remark>(fields, "remark");
  add_field<&R::dataset_verification_type>(fields, "dataset_verification_type");
  add_field<&R::dataset_short_info>(fields, "dataset_short_info");
  ClassItems methods;
  methods.slots.push_back(constructor<&make_update_dataset_request>());
  methods.members = {method<&call<&R::to_api_json>>("to_api_json", "($self)")};
  return make_class_decl<R>(std::move(fields), std::move(methods));
}

ClassDecl update_dataset_label_class_decl() {
  using R = UpdateDatasetLabel;
  ClassItems fields;
  add_field<&R::label_id>(fields, "label_id");
  add_field<&R::label>(fields, "label");
  ClassItems methods;
  methods.slots.push_back(constructor<&make_update_dataset_label>());
  methods.members = {method<&call<&R::to_api_json>>("to_api_json", "($self)")};
  return make_class_decl<R>(std::move(fields), std::move(methods));
}

ClassDecl delete_dataset_entities_class_decl() {
  using R = DeleteDatasetEntities;
  ClassItems fields;
  add_field<&R::dataset_entity_ids>(fields, "dataset_entity_ids");
  add_field<&R::remark>(fields, "remark");
  add_field<&R::version_id>(fields, "version_id");
  ClassItems methods;
  methods.slots.push_back(constructor<&make_delete_dataset_entities>());
  methods.members = {method<&call<&R::to_api_json>>("to_api_json", "($self)")};
  return make_class_decl<R>(std::move(fields), std::move(methods));
}

ClassDecl new_dataset_version_class_decl() {
  using R = NewDatasetVersion;
  ClassItems fields;
  add_field<&R::version_availability>(fields, "version_availability");
  add_field<&R::version_type>(fields, "version_type");
  add_field<&R::version_remark>(fields, "version_remark");
  ClassItems methods;
  methods.slots.push_back(constructor<&make_new_dataset_version>());
  methods.members = {method<&call<&R::to_api_json>>("to_api_json", "($self)")};
  return make_class_decl<R>(std::move(fields), std::move(methods));
}

}  // namespace velto
