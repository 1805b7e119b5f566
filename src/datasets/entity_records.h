// Request bodies of the data service's add-entity and update-entity calls.
// Beside texts and integers they hold two free-form Python objects (the
// entity's info and the per-file category map), kept as the caller's own
// objects (an empty optional where None means unset) and turned into JSON
// only when the body is written, through Python's `json.dumps`. The body is
// built as a JsonValue object, so its keys come out in ascending order.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/pyref.h"
#include "binding/types.h"
#include "core/json_value.h"
#include "core/record_fields.h"

namespace velto {

// An entity source must hold 3 to 100 Unicode scalar values once Unicode
// White_Space is trimmed from both ends: ValueError "source must be at
// least 3 characters" / "Entity source must be at most 100 characters.".
// The caller sends its own untrimmed text.
void validate_entity_source(std::string_view source);

// Puts the trimmed split into `info` as its "split" member, replacing an
// info that is absent or not an object by {"split": ...}. ValueError
// "split must be a non-empty string (e.g. 'train', 'validation', 'test')"
// when nothing is left after trimming.
void merge_entity_split(std::optional<JsonValue>& info, std::string_view split);

// Both serializers call json.dumps: the caller holds the interpreter lock.
struct NewDatasetEntity {
  std::string ds_entity_name;
  std::string collected_on;
  std::string labeling_algo;
  PyRef ds_entity_info;    // always set; the None object is sent as null
  int32_t dataset_id = 0;  // sent only when not 0
  int32_t user_id = 0;     // sent only when not 0
  std::optional<std::string> entity_source;
  std::optional<int32_t> location_id;
  std::optional<PyRef> files_category;
  std::optional<std::string> split;

  // Failures in this order: the info, the split, the source, the files
  // category.
  std::string to_api_json() const;

  // The Python attributes and constructor parameters; the body keeps rules
  // of its own (see above). The object fields hand out the very object they
  // hold, not a copy.
  static constexpr auto fields() {
    using R = NewDatasetEntity;
    return field_table("NewDatasetEntity", attribute<&R::dataset_id>("dataset_id"), attribute<&R::user_id>("user_id"),
                       attribute<&R::ds_entity_name>("ds_entity_name"), attribute<&R::entity_source>("entity_source"),
                       attribute<&R::collected_on>("collected_on"), attribute<&R::labeling_algo>("labeling_algo"),
                       attribute<&R::location_id>("location_id"), attribute<&R::split>("split"),
                       attribute<&R::ds_entity_info>("ds_entity_info"),
                       attribute<&R::files_category>("files_category"));
  }
  static ClassDecl python_class();
};

struct UpdateDatasetEntity {
  std::string remark;
  std::optional<std::string> ds_entity_name;
  std::optional<std::string> entity_source;
  std::optional<std::string> collected_on;
  std::optional<std::string> labeling_algo;
  std::optional<PyRef> ds_entity_info;
  std::optional<int32_t> location_id;
  std::optional<int32_t> ds_entity_status;
  std::optional<PyRef> files_category;
  int32_t version_id = 0;             // sent only when not 0
  bool update_latest_entity = false;  // sent only when true
  std::optional<std::string> split;

  // Failures in this order: the source, the info, the split, the files
  // category.
  std::string to_api_json() const;

  static constexpr auto fields() {
    using R = UpdateDatasetEntity;
    return field_table("UpdateDatasetEntity", attribute<&R::ds_entity_name>("ds_entity_name"),
                       attribute<&R::entity_source>("entity_source"), attribute<&R::collected_on>("collected_on"),
                       attribute<&R::labeling_algo>("labeling_algo"), attribute<&R::location_id>("location_id"),
                       attribute<&R::ds_entity_status>("ds_entity_status"), attribute<&R::remark>("remark"),
                       attribute<&R::version_id>("version_id"),
                       attribute<&R::update_latest_entity>("update_latest_entity"), attribute<&R::split>("split"),
                       attribute<&R::ds_entity_info>("ds_entity_info"),
                       attribute<&R::files_category>("files_category"));
  }
  static ClassDecl python_class();
};

}  // namespace velto
