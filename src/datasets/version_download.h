// Bringing a dataset version into the cache: the single-archive download,
// the sharded package download (falling back to the archive) and the
// package manifest.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"
#include "datasets/dataset_records.h"

namespace velto {

// The archive download; also the fallback of the package download.
DatasetDownloadDetails download_version_archive(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                const std::optional<std::string>& dataset_name,
                                                std::optional<int32_t> version_id,
                                                const std::optional<std::string>& version_no,
                                                const std::optional<std::string>& dataset_path);

// The package download, used by the data loaders as well.
DatasetDownloadDetails download_version_package(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                const std::optional<std::string>& dataset_name,
                                                std::optional<int32_t> version_id,
                                                const std::optional<std::string>& version_no,
                                                const std::optional<std::string>& dataset_path);

// Python methods.
PyRef download_dataset_version_archive(const ClientValue& client, std::optional<int32_t> dataset_id,
                                       std::optional<std::string> dataset_name, std::optional<int32_t> version_id,
                                       std::optional<std::string> version_no,
                                       std::optional<std::string> dataset_path);
PyRef download_dataset_version_package(const ClientValue& client, std::optional<int32_t> dataset_id,
                                       std::optional<std::string> dataset_name, std::optional<int32_t> version_id,
                                       std::optional<std::string> version_no,
                                       std::optional<std::string> dataset_path);
PyRef get_dataset_version_package_manifest(const ClientValue& client, int32_t dataset_id, std::string version_no);

}  // namespace velto
