// Request bodies of the data service that hold only texts and integers:
// dataset creation and update, label rename, bulk entity deletion and new
// version. Python builds and changes them freely; `to_api_json` writes the
// body with its members in the order of the field table, leaving unset
// optional fields out rather than sending null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/types.h"
#include "core/record_fields.h"

namespace velto {

inline constexpr std::size_t kMaxDatasetShortInfo = 10000;

// ValueError "datasetShortInfo must be at most 10000 characters" when the
// text holds more than 10000 Unicode scalar values.
void check_dataset_short_info(std::string_view short_info);

struct NewDataset {
  int32_t user_id = 0;  // sent only when not 0
  std::string dataset_name;
  int32_t dataset_type = 0;
  std::string dataset_short_info;
  std::string dataset_tags;  // comma-separated ML tags, sent unchanged
  int32_t dataset_verification_type = 1;

  // The body; ValueError when the short info is too long.
  std::string to_api_json() const;

  static constexpr auto fields() {
    using R = NewDataset;
    return field_table("NewDataset", field<&R::user_id>("userId", "user_id").omit_when_zero(),
                       field<&R::dataset_name>("datasetName", "dataset_name"),
                       field<&R::dataset_type>("datasetType", "dataset_type"),
                       field<&R::dataset_short_info>("datasetShortInfo", "dataset_short_info"),
                       field<&R::dataset_tags>("datasetTags", "dataset_tags"),
                       field<&R::dataset_verification_type>("datasetVerificationType", "dataset_verification_type"));
  }
  static ClassDecl python_class();
};

struct UpdateDatasetRequest {
  std::optional<std::string> dataset_name;
  std::optional<int32_t> dataset_status;
  std::optional<std::string> remark;
  std::optional<int32_t> dataset_verification_type;
  std::optional<std::string> dataset_short_info;

  // Only the set fields; "{}" when none is. ValueError when the short info
  // is set and too long.
  std::string to_api_json() const;

  static constexpr auto fields() {
    using R = UpdateDatasetRequest;
    return field_table("UpdateDatasetRequest", field<&R::dataset_name>("datasetName", "dataset_name"),
                       field<&R::dataset_status>("datasetStatus", "dataset_status"),
                       field<&R::remark>("remark", "remark"),
                       field<&R::dataset_verification_type>("datasetVerificationType", "dataset_verification_type"),
                       field<&R::dataset_short_info>("datasetShortInfo", "dataset_short_info"));
  }
  static ClassDecl python_class();
};

struct UpdateDatasetLabel {
  int32_t label_id = 0;
  std::string label;

  std::string to_api_json() const;

  static constexpr auto fields() {
    using R = UpdateDatasetLabel;
    return field_table("UpdateDatasetLabel", field<&R::label_id>("labelId", "label_id"),
                       field<&R::label>("label", "label"));
  }
  static ClassDecl python_class();
};

struct DeleteDatasetEntities {
  std::vector<std::string> dataset_entity_ids;
  std::string remark;
  std::optional<int32_t> version_id;

  std::string to_api_json() const;

  static constexpr auto fields() {
    using R = DeleteDatasetEntities;
    return field_table("DeleteDatasetEntities", field<&R::dataset_entity_ids>("datasetEntityIds", "dataset_entity_ids"),
                       field<&R::remark>("remark", "remark"), field<&R::version_id>("versionId", "version_id"));
  }
  static ClassDecl python_class();
};

struct NewDatasetVersion {
  int32_t version_availability = 1;
  std::optional<std::string> version_type;
  std::optional<std::string> version_remark;

  // Also the body of `create_dataset_version` when given such a record.
  std::string to_api_json() const;

  static constexpr auto fields() {
    using R = NewDatasetVersion;
    return field_table("NewDatasetVersion",
                       field<&R::version_availability>("versionAvailability", "version_availability"),
                       field<&R::version_type>("versionType", "version_type"),
                       field<&R::version_remark>("versionRemark", "version_remark"));
  }
  static ClassDecl python_class();
};

}  // namespace velto
