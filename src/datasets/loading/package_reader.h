// The dataset package reader: the folder of one downloaded version turned
// into `DatasetItem` records, one per "<entity id>_info.json" file, and the
// split filter that keeps the requested splits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/json_value.h"
#include "datasets/dataset_item.h"

namespace velto {

// Null gives no annotations, an array the list of annotation maps; anything
// else throws ValueError "Failed to parse annotations: {}".
std::optional<std::vector<AnnotationMap>> decode_item_annotations(const JsonValue& value);

// One ItemFile per name, in order: the entity id as file id, the name as
// given, the folder joined with the name. Nothing on disk is looked at.
std::vector<ItemFile> make_item_files(const std::string& entity_id, const std::filesystem::path& folder,
                                      const std::vector<std::string>& names);

// The item of one information file, from its entity id and its text.
// Throws ValueError "Failed to parse info file JSON: {}", "Failed to parse
// annotations: {}", "Failed to parse json information: {}", "Failed to
// decode json information annotations: {}" or "Failed to parse files: {}"
// (also for a file name that is absolute or leaves the package folder).
DatasetItem read_item_info(std::string entity_id, const std::filesystem::path& folder, std::string_view text);

// Every item of a package folder, in listing order. Throws ValueError
// "Failed to read dataset directory: {}", "Failed to read info file: {}",
// the texts of read_item_info, or "No dataset items found in directory.";
// a failure discards every item read before it.
std::vector<DatasetItem> read_package_folder(const std::filesystem::path& folder);

// Has the version package placed in the cache (downloading it when the
// cached folder is not complete), then reads that folder. `dataset_path`
// moves the cache root; it never names the package folder itself.
std::vector<DatasetItem> read_package_items(const ClientValue& client, std::optional<int32_t> dataset_id,
                                            const std::optional<std::string>& dataset_name,
                                            std::optional<int32_t> version_id,
                                            const std::optional<std::string>& version_no,
                                            const std::optional<std::string>& dataset_path);

// The items whose split is one of `splits` (each trimmed; blank names left
// out), in order. No list, or no name left, keeps everything.
std::vector<DatasetItem> filter_items_by_splits(std::vector<DatasetItem> items,
                                                const std::optional<std::vector<std::string>>& splits);

}  // namespace velto
