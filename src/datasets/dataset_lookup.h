// Dataset listing and lookup: the raw and typed lists, the filter, and the
// dataset and version lookups that the version downloads resolve through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"
#include "datasets/dataset_records.h"

namespace velto {

// `get_dataset_details`: the dataset by id, else by name.
Dataset get_dataset_details(const ClientValue& client, std::optional<int32_t> dataset_id,
                            std::optional<std::string> dataset_name);

// `get_dataset_version_details`: a version id of 0 and an empty version
// number count as absent.
DatasetVersionDetails get_dataset_version_details(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                  std::optional<std::string> dataset_name,
                                                  std::optional<int32_t> version_id,
                                                  std::optional<std::string> version_no);

}  // namespace velto
