#include "datasets/dataset_records.h"

#include "binding/args.h"
#include "binding/bindings.h"
#include "datasets/binding_helpers.h"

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

using dataset_binding::read;

// Lossy on purpose: a path that is not valid UTF-8 still shows, with
// U+FFFD in place of the bytes that do not decode.
std::string item_file_path(const ItemFile& f) { return f.file.string(); }

}  // namespace

ClassDecl dataset_class_decl() {
  using D = Dataset;
  ClassItems methods;
  methods.members = {
      getter<&read<&D::dataset_id>>("dataset_id"),
      getter<&read<&D::dataset_name>>("dataset_name"),
      getter<&read<&D::dataset_type>>("dataset_type"),
      getter<&read<&D::dataset_type_interp>>("dataset_type_interp"),
      getter<&read<&D::dataset_short_info>>("dataset_short_info"),
      getter<&read<&D::dataset_status>>("dataset_status"),
      getter<&read<&D::dataset_status_interp>>("dataset_status_interp"),
      getter<&read<&D::dataset_tags>>("dataset_tags"),
      getter<&read<&D::publish_type>>("publish_type"),
      getter<&read<&D::created_on>>("created_on"),
      getter<&read<&D::modified_on>>("modified_on"),
      getter<&read<&D::version_no>>("version_no"),
  };
  return make_class_decl<D>({}, std::move(methods));
}

ClassDecl dataset_version_details_class_decl() {
  using D = DatasetVersionDetails;
  ClassItems methods;
  methods.members = {
      getter<&read<&D::id>>("id"),
      getter<&read<&D::user_id>>("user_id"),
      getter<&read<&D::dataset_id>>("dataset_id"),
      getter<&read<&D::version_availability>>("version_availability"),
      getter<&read<&D::version_no>>("version_no"),
      getter<&read<&D::version_remark>>("version_remark"),
      getter<&read<&D::publish_type>>("publish_type"),
      getter<&read<&D::created_on>>("created_on"),
      getter<&read<&D::modified_on>>("modified_on"),
  };
  return make_class_decl<D>({}, std::move(methods));
}

ClassDecl dataset_label_class_decl() {
  using D = DatasetLabel;
  ClassItems methods;
  methods.members = {
      getter<&read<&D::label_id>>("label_id"),
      getter<&read<&D::dataset_id>>("dataset_id"),
      getter<&read<&D::label>>("label"),
      getter<&read<&D::created_on>>("created_on"),
      getter<&read<&D::modified_on>>("modified_on"),
  };
  return make_class_decl<D>({}, std::move(methods));
}

ClassDecl dataset_download_details_class_decl() {
  using D = DatasetDownloadDetails;
  ClassItems methods;
  methods.members = {
      getter<&read<&D::dataset_id>>("dataset_id"),
      getter<&read<&D::version_no>>("version_no"),
      getter<&read<&D::data_path>>("data_path"),
      getter<&read<&D::download_status>>("download_status"),
  };
  return make_class_decl<D>({}, std::move(methods));
}

ClassDecl item_file_class_decl() {
  using F = ItemFile;
  ClassItems methods;
  methods.members = {
      getter<&read<&F::file_id>>("file_id", "Get the file ID associated with this file."),
      getter<&read<&F::file_name>>("file_name", "Get the file name."),
      getter<&item_file_path>("file", "Get the full file path as a string."),
  };
  return make_class_decl<F>({}, std::move(methods));
}

}  // namespace velto
