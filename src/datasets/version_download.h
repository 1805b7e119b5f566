// Bringing a dataset version into the cache: the single-archive download,
// the sharded package download (falling back to the archive) and the
// package manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"
#include "datasets/dataset_records.h"

namespace velto {

// `download_dataset_version_archive`; also the fallback of the package
// download.
DatasetDownloadDetails download_dataset_version_archive(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                        std::optional<std::string> dataset_name,
                                                        std::optional<int32_t> version_id,
                                                        std::optional<std::string> version_no,
                                                        std::optional<std::string> dataset_path);

// `download_dataset_version_package`, used by the data loaders as well.
DatasetDownloadDetails download_dataset_version_package(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                        std::optional<std::string> dataset_name,
                                                        std::optional<int32_t> version_id,
                                                        std::optional<std::string> version_no,
                                                        std::optional<std::string> dataset_path);

}  // namespace velto
