// Request bodies of the data service that hold only texts and integers:
// dataset creation and update, label rename, bulk entity deletion and new
// version. Python builds and changes them freely; `to_api_json` writes the
// body with its members in declared field order, leaving unset optional
// fields out rather than sending null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/types.h"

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

  static ClassDecl python_class();
};

struct UpdateDatasetLabel {
  int32_t label_id = 0;
  std::string label;

  std::string to_api_json() const;

  static ClassDecl python_class();
};

struct DeleteDatasetEntities {
  std::vector<std::string> dataset_entity_ids;
  std::string remark;
  std::optional<int32_t> version_id;

  std::string to_api_json() const;

  static ClassDecl python_class();
};

struct NewDatasetVersion {
  int32_t version_availability = 1;
  std::optional<std::string> version_type;
  std::optional<std::string> version_remark;

  // Also the body of `create_dataset_version` when given such a record.
  std::string to_api_json() const;

  static ClassDecl python_class();
};

}  // namespace velto
