/*
 * Defines the module-level functions that report the SDK version, backend limits and compatibility
 * notes, and wrap the ML tag helpers for Python. Each is a plain C++ function; module_function
 * turns it into a PyMethodDef row with its Python signature and docstring, and
 * module_function_defs hands the rows, in a fixed order, to the module's initialisation. The
 * version text comes from the build, so this file does not compile without VELTO_VERSION.
 */
#include "module_functions.h"

#include <cstdint>
#include <string>

#include "binding/bindings.h"
#include "ml_tags/ml_tags.h"

namespace velto {
namespace {

// The top-level VERSION file, which setup.py reads too; CMake passes it to
// this file alone.
#ifndef VELTO_VERSION
#error "VELTO_VERSION must be defined: CMake reads it from the VERSION file"
#endif
constexpr const char* kSdkVersion = VELTO_VERSION;
constexpr const char* kMinBackendVersion = "2.11.0";
// Byte limits that compatibility_info reports; the notes below give them as 2 GB for CSV and
// entity files, 50 MB for the backend's CSV default and 50 GB for bulk archives.
constexpr std::uint64_t kBulkCsvMaxBytes = 2147483648ULL;
constexpr std::uint64_t kBulkCsvBackendDefaultBytes = 52428800ULL;
constexpr std::uint64_t kEntityFileMaxBytes = 2147483648ULL;
constexpr std::uint64_t kBulkArchiveMaxBytes = 53687091200ULL;

// Each note becomes one string of the notes list, in this order, so any edit here changes what
// scripts and CI read.
constexpr const char* kCompatibilityNotes[] = {
    "Bulk mutations (self-verify, auto-verify, mark-labeled, delete/recover/files): async 202 + job poll",
    "Mark-labeled dual envelope: poll only if start JSON has jobId (2.11\u20132.12 any size; 2.13 "
    "multi/allEligible). Velto \u2265 2.13 single-ID may return 200 (no jobId) or 422 completeness",
    "Bulk job: status=failed or failedCount>0 is 2.13 completeness failure; succeeded with 0 processed "
    "remains valid on 2.11\u20132.12",
    "Velto \u2265 2.13: required outputs gated at Labelled/Verified, not at create; get_dataset_fields "
    "merges dataset_outputs",
    "Version create/refresh: archive build jobs; wait until buildStatus=ready before publish/download",
    "Version package: sharded manifest + shard download (legacy single-zip archive still available)",
    "Bulk upload: staging/retry, archiveLayout, admission (429), large zip (up to 50 GB)",
    "Entity files: file_category input|output; single-file max 2 GB",
    "CSV bulk: client allows up to 2 GB; backend default BULK_UPLOAD_MAX_CSV_BYTES is 50 MB",
    "Archive dataset_schema: input_output needs inputDataPath; classes needs classes[]",
    "Tabular custom-schema + entity split; Dataset Admin / dataset.delete",
    "Model inference artifacts + file_category 1\u20135; Velto \u2265 2.14 also 6 (prediction output) with "
    "entityId/fieldName",
    "ML tags: first tag must be predefined for dataset_type/model_type (dataset_tags_{id})",
    "PUT datasetShortInfo max 10k; PATCH /datasets/{id}/tags; entity_source max 100 (Velto \u2265 2.13)",
    "Velto \u2265 2.14: predicted keys follow dataset outputs (label/output_text); original is not required; "
    "inference pipeline draft auto-detect on submit",
};

std::string version() { return kSdkVersion; }

std::string min_backend_version() { return kMinBackendVersion; }

// Takes the value as a PyRef, so its reference is dropped when the call ends; PyDict_SetItemString
// adds a reference of its own, and a failure is raised as the pending Python error.
void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

// Builds a new dict on each call, so a caller that changes the result does not change what later
// calls return.
PyRef compatibility_info() {
  PyRef info = check(PyDict_New());
  set_item(info.get(), "sdk_version", to_py_string(kSdkVersion));
  set_item(info.get(), "min_backend_version", to_py_string(kMinBackendVersion));
  set_item(info.get(), "bulk_csv_max_bytes", ToPy<std::uint64_t>::convert(kBulkCsvMaxBytes));
  set_item(info.get(), "bulk_csv_be_default_bytes", ToPy<std::uint64_t>::convert(kBulkCsvBackendDefaultBytes));
  set_item(info.get(), "entity_file_max_bytes", ToPy<std::uint64_t>::convert(kEntityFileMaxBytes));
  set_item(info.get(), "bulk_archive_max_bytes", ToPy<std::uint64_t>::convert(kBulkArchiveMaxBytes));
  PyRef notes = check(PyList_New(0));
  for (const char* note : kCompatibilityNotes) {
    // The temporary string's reference is released after the append, because PyList_Append keeps
    // its own.
    if (PyList_Append(notes.get(), to_py_string(note).get()) < 0) throw_python_error();
  }
  set_item(info.get(), "notes", std::move(notes));
  return info;
}

// Backs join_ml_tags(primary_ml_tag, *extras): the extras arrive as the raw argument tuple, and
// each item must convert to a string or the call fails.
std::string join_ml_tags_py(std::string primary_ml_tag, VarArgs extras) {
  // The primary is judged first: a blank one is the error even when an
  // extra is not a text.
  join_ml_tags_primary(primary_ml_tag);
  std::vector<std::string> texts;
  // PyTuple_GET_SIZE and PyTuple_GET_ITEM do no type or bounds checks, so this relies on
  // extras.tuple being a tuple; the items it yields are borrowed references.
  Py_ssize_t n = PyTuple_GET_SIZE(extras.tuple);
  texts.reserve(static_cast<std::size_t>(n));
  // An extra has no parameter name of its own, so its conversion error
  // is raised as it is.
  for (Py_ssize_t i = 0; i < n; ++i) texts.push_back(FromPy<std::string>::convert(PyTuple_GET_ITEM(extras.tuple, i)));
  return join_ml_tags(primary_ml_tag, texts);
}

// Both wrappers take their arguments as converted C++ types and pass them unchanged to the ml_tags
// functions of the same name.
std::string ensure_primary_ml_tag_first_py(std::string tags, std::string primary_ml_tag) {
  return ensure_primary_ml_tag_first(tags, primary_ml_tag);
}

void validate_ml_tags_py(std::string tags, std::vector<std::string> predefined_display_values,
                         bool require_primary_first) {
  validate_ml_tags(tags, predefined_display_values, require_primary_first);
}

}  // namespace

const std::vector<PyMethodDef>& module_function_defs() {
  // The vector is allocated once and never freed, so the PyMethodDef rows and their name and doc
  // pointers stay valid for every function object the module builds from them; a function-local
  // static is initialised on the first call only.
  static const std::vector<PyMethodDef>* defs = new std::vector<PyMethodDef>{
      module_function<&version>("version", "()", "Returns the version of the vf-sdk / velto_ryn library."),
      module_function<&min_backend_version>("min_backend_version", "()",
                                            "Return the minimum supported Velto-framework version (`\"2.11.0\"`)."),
      module_function<&compatibility_info>("compatibility_info", "()",
                                           "Return `{ sdk_version, min_backend_version, notes }` for scripts and CI."),
      module_function<&join_ml_tags_py>(
          "join_ml_tags", "(primary_ml_tag, *extras)",
          "Join a required primary (predefined) ML tag with optional custom tags.\n\n"
          "The primary tag is always first. Duplicates (case/normalize-insensitive) are dropped."),
      module_function<&ensure_primary_ml_tag_first_py>(
          "ensure_primary_ml_tag_first", "(tags, primary_ml_tag)",
          "Move `primary_ml_tag` to the front of a comma-separated tag string (insert if missing)."),
      module_function<&validate_ml_tags_py>(
          "validate_ml_tags", "(tags, predefined_display_values, require_primary_first=True)",
          "Validate tags against a predefined catalog (display values from `dataset_tags_{type}`).\n\n"
          "Rules (FE + recommended SDK practice):\n"
          "- at least one tag required\n"
          "- at least one tag must be in `predefined_display_values`\n"
          "- when `require_primary_first` (default true), the **first** tag must be predefined"),
  };
  return *defs;
}

}  // namespace velto
