/*
 * Gives each dataset request record its JSON writer and its Python class. The writers of
 * NewDataset and UpdateDatasetRequest run the short-info length check first, so an oversized text
 * raises before any body text exists; the other three writers have no checks of their own. Each
 * record's field table feeds its constructor, its read-write attributes and its writer alike.
 */
#include "datasets/request_records.h"

#include "binding/bindings.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

void check_dataset_short_info(std::string_view short_info) {
  // The limit counts scalar values, not bytes: 10000 copies of a two-byte character such as "é"
  // take 20000 bytes of UTF-8 and still pass, while 10001 of them fail.
  if (count_scalar_values(short_info) > kMaxDatasetShortInfo) {
    throw_value_error(strfmt("datasetShortInfo must be at most {} characters", kMaxDatasetShortInfo));
  }
}

std::string NewDataset::to_api_json() const {
  check_dataset_short_info(dataset_short_info);
  return write_record_json(*this);
}

std::string UpdateDatasetRequest::to_api_json() const {
  // An unset short info is left out of the body, so it is not checked at all.
  if (dataset_short_info) check_dataset_short_info(*dataset_short_info);
  return write_record_json(*this);
}

std::string UpdateDatasetLabel::to_api_json() const { return write_record_json(*this); }

std::string DeleteDatasetEntities::to_api_json() const { return write_record_json(*this); }

std::string NewDatasetVersion::to_api_json() const { return write_record_json(*this); }

// ---- Python surface ----------------------------------------------------------

namespace {

constexpr const char* kNewDatasetToJsonDoc =
    "Serialize to the JSON string expected by the dataset service (camelCase keys).";

}  // namespace

ClassDecl NewDataset::python_class() {
  using R = NewDataset;
  // Only this class attaches a doc string to to_api_json; the four classes below pass the
  // signature alone.
  return ClassDef<R>().constructor_from(fields()).read_write(fields()).method<&R::to_api_json>("to_api_json", "($self)",
                                                                                               kNewDatasetToJsonDoc);
}

ClassDecl UpdateDatasetRequest::python_class() {
  using R = UpdateDatasetRequest;
  return ClassDef<R>().constructor_from(fields()).read_write(fields()).method<&R::to_api_json>("to_api_json",
                                                                                               "($self)");
}

ClassDecl UpdateDatasetLabel::python_class() {
  using R = UpdateDatasetLabel;
  return ClassDef<R>().constructor_from(fields()).read_write(fields()).method<&R::to_api_json>("to_api_json",
                                                                                               "($self)");
}

ClassDecl DeleteDatasetEntities::python_class() {
  using R = DeleteDatasetEntities;
  return ClassDef<R>().constructor_from(fields()).read_write(fields()).method<&R::to_api_json>("to_api_json",
                                                                                               "($self)");
}

ClassDecl NewDatasetVersion::python_class() {
  using R = NewDatasetVersion;
  return ClassDef<R>().constructor_from(fields()).read_write(fields()).method<&R::to_api_json>("to_api_json",
                                                                                               "($self)");
}

}  // namespace velto
