// Dataset listing and lookup: the raw and typed lists, the filter, and the
// dataset and version lookups that the version downloads resolve through.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"
#include "datasets/dataset_records.h"

namespace velto {

Dataset lookup_dataset(const ClientValue& client, std::optional<int32_t> dataset_id,
                       const std::optional<std::string>& dataset_name);

// A version id of 0 and an empty version number count as absent.
DatasetVersionDetails lookup_dataset_version(const ClientValue& client, std::optional<int32_t> dataset_id,
                                             const std::optional<std::string>& dataset_name, int32_t version_id,
                                             const std::string& version_no);

// Python methods.
PyRef list_datasets(const ClientValue& client, std::optional<int32_t> page, std::optional<int32_t> size,
                    std::optional<std::string> order_by, std::optional<std::string> order_keyword);
PyRef list_datasets_typed(const ClientValue& client, std::optional<int32_t> page, std::optional<int32_t> size,
                          std::optional<std::string> order_by, std::optional<std::string> order_keyword);
PyRef filter_datasets(const ClientValue& client, std::optional<std::string> search, std::optional<int32_t> dataset_id,
                      std::optional<std::string> dataset_name, std::optional<int32_t> dataset_type,
                      std::optional<std::string> dataset_tags, std::optional<int32_t> dataset_status,
                      std::optional<int32_t> publish_type, std::optional<int32_t> page, std::optional<int32_t> size,
                      std::optional<std::string> order_by, std::optional<std::string> order_keyword,
                      std::optional<bool> query_all, std::optional<std::string> start_date,
                      std::optional<std::string> end_date, std::optional<int32_t> selected_version_id,
                      std::optional<std::string> selected_version_no);
PyRef get_dataset_details(const ClientValue& client, std::optional<int32_t> dataset_id,
                          std::optional<std::string> dataset_name);
PyRef get_dataset_version_details(const ClientValue& client, std::optional<int32_t> dataset_id,
                                  std::optional<std::string> dataset_name, std::optional<int32_t> version_id,
                                  std::optional<std::string> version_no);

}  // namespace velto
