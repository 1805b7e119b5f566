#include "datasets/dataset_records.h"

#include "binding/bindings.h"

namespace velto {

const RecordFields<Dataset>& Dataset::json_fields() {
  static const RecordFields<Dataset> fields(
      "Dataset", {
                     field<&Dataset::dataset_id>("datasetId"),
                     field<&Dataset::dataset_name>("datasetName"),
                     field<&Dataset::dataset_type>("datasetType"),
                     field<&Dataset::dataset_type_interp>("datasetTypeInterp"),
                     field<&Dataset::dataset_short_info>("datasetShortInfo"),
                     field<&Dataset::dataset_status>("datasetStatus"),
                     field<&Dataset::dataset_status_interp>("datasetStatusInterp"),
                     field<&Dataset::dataset_tags>("datasetTags"),
                     field<&Dataset::publish_type>("publishType"),
                     field<&Dataset::created_on>("createdOn"),
                     field<&Dataset::modified_on>("modifiedOn"),
                     // May be left out of an object, but not of the array
                     // form: eleven values are too few.
                     field_required_in_array<&Dataset::version_no>("versionNo"),
                 });
  return fields;
}

Dataset Dataset::from_json_value(const JsonValue& value) { return read_from_value<Dataset>(value); }

const RecordFields<DatasetVersionDetails>& DatasetVersionDetails::json_fields() {
  static const RecordFields<DatasetVersionDetails> fields(
      "DatasetVersionDetails", {
                                   field<&DatasetVersionDetails::id>("id"),
                                   field<&DatasetVersionDetails::user_id>("userId"),
                                   field<&DatasetVersionDetails::dataset_id>("datasetId"),
                                   field<&DatasetVersionDetails::version_availability>("versionAvailability"),
                                   field<&DatasetVersionDetails::version_no>("versionNo"),
                                   field<&DatasetVersionDetails::version_remark>("versionRemark"),
                                   field<&DatasetVersionDetails::publish_type>("publishType"),
                                   field<&DatasetVersionDetails::created_on>("createdOn"),
                                   field<&DatasetVersionDetails::modified_on>("modifiedOn"),
                               });
  return fields;
}

DatasetVersionDetails DatasetVersionDetails::from_json_value(const JsonValue& value) {
  return read_from_value<DatasetVersionDetails>(value);
}

const RecordFields<DatasetLabel>& DatasetLabel::json_fields() {
  static const RecordFields<DatasetLabel> fields(
      "DatasetLabel", {
                          field_default_when_absent<&DatasetLabel::label_id>("labelId"),
                          field_default_when_absent<&DatasetLabel::dataset_id>("datasetId"),
                          field<&DatasetLabel::label>("label"),
                          field<&DatasetLabel::created_on>("createdOn"),
                          field<&DatasetLabel::modified_on>("modifiedOn"),
                      });
  return fields;
}

DatasetLabel DatasetLabel::from_json_value(const JsonValue& value) { return read_from_value<DatasetLabel>(value); }

// ---- Python surface ----------------------------------------------------------

namespace {

// Lossy on purpose: a path that is not valid UTF-8 still shows, with
// U+FFFD in place of the bytes that do not decode.
std::string item_file_path(const ItemFile& f) { return f.file.string(); }

}  // namespace

ClassDecl Dataset::python_class() {
  using D = Dataset;
  return ClassDef<D>()
      .getter<&D::dataset_id>("dataset_id")
      .getter<&D::dataset_name>("dataset_name")
      .getter<&D::dataset_type>("dataset_type")
      .getter<&D::dataset_type_interp>("dataset_type_interp")
      .getter<&D::dataset_short_info>("dataset_short_info")
      .getter<&D::dataset_status>("dataset_status")
      .getter<&D::dataset_status_interp>("dataset_status_interp")
      .getter<&D::dataset_tags>("dataset_tags")
      .getter<&D::publish_type>("publish_type")
      .getter<&D::created_on>("created_on")
      .getter<&D::modified_on>("modified_on")
      .getter<&D::version_no>("version_no");
}

ClassDecl DatasetVersionDetails::python_class() {
  using D = DatasetVersionDetails;
  return ClassDef<D>()
      .getter<&D::id>("id")
      .getter<&D::user_id>("user_id")
      .getter<&D::dataset_id>("dataset_id")
      .getter<&D::version_availability>("version_availability")
      .getter<&D::version_no>("version_no")
      .getter<&D::version_remark>("version_remark")
      .getter<&D::publish_type>("publish_type")
      .getter<&D::created_on>("created_on")
      .getter<&D::modified_on>("modified_on");
}

ClassDecl DatasetLabel::python_class() {
  using D = DatasetLabel;
  return ClassDef<D>()
      .getter<&D::label_id>("label_id")
      .getter<&D::dataset_id>("dataset_id")
      .getter<&D::label>("label")
      .getter<&D::created_on>("created_on")
      .getter<&D::modified_on>("modified_on");
}

ClassDecl DatasetDownloadDetails::python_class() {
  using D = DatasetDownloadDetails;
  return ClassDef<D>()
      .getter<&D::dataset_id>("dataset_id")
      .getter<&D::version_no>("version_no")
      .getter<&D::data_path>("data_path")
      .getter<&D::download_status>("download_status");
}

ClassDecl ItemFile::python_class() {
  using F = ItemFile;
  return ClassDef<F>()
      .getter<&F::file_id>("file_id", "Get the file ID associated with this file.")
      .getter<&F::file_name>("file_name", "Get the file name.")
      .getter<&item_file_path>("file", "Get the full file path as a string.");
}

}  // namespace velto
