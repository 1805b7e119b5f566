#include "datasets/dataset_records.h"

#include "binding/bindings.h"

namespace velto {

Dataset Dataset::from_json_value(const JsonValue& value) { return read_from_value<Dataset>(value); }

DatasetVersionDetails DatasetVersionDetails::from_json_value(const JsonValue& value) {
  return read_from_value<DatasetVersionDetails>(value);
}

DatasetLabel DatasetLabel::from_json_value(const JsonValue& value) { return read_from_value<DatasetLabel>(value); }

// ---- Python surface ----------------------------------------------------------

namespace {

// Lossy on purpose: a path that is not valid UTF-8 still shows, with
// U+FFFD in place of the bytes that do not decode.
std::string item_file_path(const ItemFile& f) { return f.file.string(); }

}  // namespace

ClassDecl Dataset::python_class() { return ClassDef<Dataset>().read_only(fields()); }

ClassDecl DatasetVersionDetails::python_class() { return ClassDef<DatasetVersionDetails>().read_only(fields()); }

ClassDecl DatasetLabel::python_class() { return ClassDef<DatasetLabel>().read_only(fields()); }

ClassDecl DatasetDownloadDetails::python_class() { return ClassDef<DatasetDownloadDetails>().read_only(fields()); }

ClassDecl ItemFile::python_class() {
  using F = ItemFile;
  return ClassDef<F>()
      .getter<&F::file_id>("file_id", "Get the file ID associated with this file.")
      .getter<&F::file_name>("file_name", "Get the file name.")
      .getter<&item_file_path>("file", "Get the full file path as a string.");
}

}  // namespace velto
