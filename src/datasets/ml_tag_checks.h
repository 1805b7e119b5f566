// The client side of the primary-ML-tag rule: the catalog of predefined
// tags per dataset (or model) type, read from the user service's system
// configuration, and the check that a create body's first tag comes from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"

namespace velto {

// Where `add_dataset` looks for the type id and the tag text in its body.
inline constexpr std::string_view kDatasetTypeKeys[] = {"datasetType", "dataset_type"};
inline constexpr std::string_view kDatasetTagKeys[] = {"datasetTags", "dataset_tags"};

// The trimmed, non-empty display values of the catalog
// "dataset_tags_{type_id}", in row order. ValueError for a type id below 1
// (before any request); TypeError when the configuration is not a list.
std::vector<std::string> list_predefined_ml_tags(const ClientValue& client, int32_t type_id);

// Checks the JSON text of a create body: the type id under the first of
// `type_keys` that gives one, the tag text under the first of `tag_keys`
// that holds a string, then the catalog of that type and the tag rules
// with the primary first. Throws the first failure; the body is not changed.
void check_body_ml_tags(const ClientValue& client, std::string_view body, std::span<const std::string_view> type_keys,
                        std::span<const std::string_view> tag_keys);

}  // namespace velto
