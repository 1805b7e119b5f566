// The read-only records of the data service: a dataset, a dataset version,
// a label, the result of a version download and one file of a dataset
// item. Python sees each as a class with read-only attributes; objects are
// made only by the module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "binding/class_object.h"
#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "binding/types.h"
#include "core/json_value.h"
#include "core/record_fields.h"

namespace velto {

// Readers: `from_json_value` takes an object by key (entries in ascending
// key order, so of several bad values the first-sorted key is reported,
// and a bad value before any missing field) or an array by position in
// declared order. Failures throw JsonParseError whose problem() is the
// message ("missing field `datasetId`", "invalid type: null, expected a
// string", ...), for the caller to put into its own text.

struct Dataset {
  int32_t dataset_id = 0;
  std::string dataset_name;
  int32_t dataset_type = 0;
  std::string dataset_type_interp;
  std::string dataset_short_info;
  int32_t dataset_status = 0;
  std::string dataset_status_interp;
  std::string dataset_tags;
  int32_t publish_type = 0;
  std::string created_on;
  std::string modified_on;
  std::optional<std::string> version_no;

  static Dataset from_json_value(const JsonValue& value);
  static constexpr auto fields() {
    using R = Dataset;
    return field_table(
        "Dataset", field<&R::dataset_id>("datasetId", "dataset_id"),
        field<&R::dataset_name>("datasetName", "dataset_name"), field<&R::dataset_type>("datasetType", "dataset_type"),
        field<&R::dataset_type_interp>("datasetTypeInterp", "dataset_type_interp"),
        field<&R::dataset_short_info>("datasetShortInfo", "dataset_short_info"),
        field<&R::dataset_status>("datasetStatus", "dataset_status"),
        field<&R::dataset_status_interp>("datasetStatusInterp", "dataset_status_interp"),
        field<&R::dataset_tags>("datasetTags", "dataset_tags"), field<&R::publish_type>("publishType", "publish_type"),
        field<&R::created_on>("createdOn", "created_on"), field<&R::modified_on>("modifiedOn", "modified_on"),
        // May be left out of an object, but not of the array
        // form: eleven values are too few.
        field<&R::version_no>("versionNo", "version_no").required_in_array());
  }
  static ClassDecl python_class();
  friend bool operator==(const Dataset&, const Dataset&) = default;
};

struct DatasetVersionDetails {
  int32_t id = 0;
  int32_t user_id = 0;
  int32_t dataset_id = 0;
  int32_t version_availability = 0;
  std::string version_no;
  std::string version_remark;
  int32_t publish_type = 0;
  std::string created_on;
  std::string modified_on;

  static DatasetVersionDetails from_json_value(const JsonValue& value);
  static constexpr auto fields() {
    using R = DatasetVersionDetails;
    return field_table(
        "DatasetVersionDetails", field<&R::id>("id", "id"), field<&R::user_id>("userId", "user_id"),
        field<&R::dataset_id>("datasetId", "dataset_id"),
        field<&R::version_availability>("versionAvailability", "version_availability"),
        field<&R::version_no>("versionNo", "version_no"), field<&R::version_remark>("versionRemark", "version_remark"),
        field<&R::publish_type>("publishType", "publish_type"), field<&R::created_on>("createdOn", "created_on"),
        field<&R::modified_on>("modifiedOn", "modified_on"));
  }
  static ClassDecl python_class();
  friend bool operator==(const DatasetVersionDetails&, const DatasetVersionDetails&) = default;
};

struct DatasetLabel {
  int32_t label_id = 0;    // 0 when the key is absent
  int32_t dataset_id = 0;  // 0 when the key is absent
  std::string label;
  std::optional<std::string> created_on;
  std::optional<std::string> modified_on;

  static DatasetLabel from_json_value(const JsonValue& value);
  static constexpr auto fields() {
    using R = DatasetLabel;
    return field_table("DatasetLabel", field<&R::label_id>("labelId", "label_id").default_when_absent(),
                       field<&R::dataset_id>("datasetId", "dataset_id").default_when_absent(),
                       field<&R::label>("label", "label"), field<&R::created_on>("createdOn", "created_on"),
                       field<&R::modified_on>("modifiedOn", "modified_on"));
  }
  static ClassDecl python_class();
  friend bool operator==(const DatasetLabel&, const DatasetLabel&) = default;
};

// Built by the download methods, only after a download succeeded.
struct DatasetDownloadDetails {
  int32_t dataset_id = 0;
  std::string version_no;
  std::string data_path;
  bool download_status = false;

  static constexpr auto fields() {
    using R = DatasetDownloadDetails;
    return field_table("DatasetDownloadDetails", attribute<&R::dataset_id>("dataset_id"),
                       attribute<&R::version_no>("version_no"), attribute<&R::data_path>("data_path"),
                       attribute<&R::download_status>("download_status"));
  }
  static ClassDecl python_class();
  friend bool operator==(const DatasetDownloadDetails&, const DatasetDownloadDetails&) = default;
};

struct ItemFile {
  std::string file_id;  // the owning item's entity id
  std::string file_name;
  std::filesystem::path file;  // the item's folder joined with file_name

  static ClassDecl python_class();
  friend bool operator==(const ItemFile&, const ItemFile&) = default;
};

}  // namespace velto
