// Starting a bulk entity upload: every client-side check in its fixed
// order, the "sources" description, the idempotency key, then the streamed
// upload of the file.
#include <optional>
#include <string>

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/bulk_upload.h"
#include "client/request.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/system_random.h"
#include "core/text_rules.h"
#include "datasets/bulk_upload_checks.h"
#include "datasets/client_methods.h"
#include "datasets/entity_records.h"
#include "datasets/write_permission.h"
#include "net/query.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

struct UploadKind {
  const char* extension;
  std::uint64_t limit;
  const char* label;
};

constexpr UploadKind kCsvUpload{"csv", kBulkCsvLimit, "bulk CSV"};
constexpr UploadKind kArchiveUpload{"zip", kBulkArchiveLimit, "bulk archive"};

struct BulkUploadRequest {
  int32_t dataset_id = 0;
  std::string file_path;
  std::string upload_type;
  std::string labeling_algo;
  std::optional<std::string> source;
  std::optional<JsonValue> dataset_schema;
  std::optional<std::string> bulk_split;
  std::optional<std::string> archive_layout;
  bool strict = true;
  std::optional<std::string> idempotency_key;
  bool check_permission = false;
};

// The "sources" text field, compact with its keys in ascending order. The
// split is checked before the layout, which a CSV upload also has checked
// (and sent) when it gives one.
std::string build_sources(const BulkUploadRequest& request, const std::string& upload_type,
                          std::string_view labeling_algo) {
  std::optional<std::string> split;
  if (request.bulk_split) split = validate_bulk_split(*request.bulk_split);
  std::optional<std::string> layout;
  if (request.archive_layout) layout = validate_archive_layout(*request.archive_layout);
  const JsonValue* schema = nullptr;
  if (const auto& given = request.dataset_schema; given && !given->is_null()) {
    const JsonObject* object = given->if_object();
    if (object == nullptr || !object->empty()) schema = &*given;
  }

  std::string text;
  JsonObjectWriter sources(text);
  if (layout) sources.member("archiveLayout", *layout);
  if (split) sources.member("bulkSplit", *split);
  if (schema) sources.member("datasetSchema", *schema);
  sources.member("labelingAlgo", labeling_algo);
  if (request.source) sources.member("source", *request.source);
  sources.member("uploadType", upload_type);
  sources.close();
  return text;
}

// The checks (the permission gate first when asked for, the session last),
// then the upload. Returns the start reply, or the body of a 400 reply that
// names a job needing correction.
PyRef start_bulk_upload(const ClientValue& client, const BulkUploadRequest& request, PyObject* on_upload_progress) {
  if (request.check_permission) require_dataset_write(client, request.dataset_id);

  std::string upload_type = ascii_lower(trim_white_space(request.upload_type));
  if (upload_type != "csv" && upload_type != "archive") throw_value_error("upload_type must be 'archive' or 'csv'");
  const UploadKind& kind = upload_type == "csv" ? kCsvUpload : kArchiveUpload;

  std::string_view labeling_algo = trim_white_space(request.labeling_algo);
  if (labeling_algo.empty() || ascii_lower(labeling_algo) == "none") {
    throw_value_error("labeling_algo is required and cannot be empty or 'none'");
  }

  if (request.source) validate_entity_source(*request.source);

  if (ascii_lower(file_extension(request.file_path)) != kind.extension) {
    throw_value_error(strfmt("upload_type '{}' requires a .{} file", upload_type, kind.extension));
  }

  if (upload_type == "archive") {
    if (!request.archive_layout) {
      throw_value_error("archive_layout is required for upload_type='archive' ('input_output' or 'classes')");
    }
    std::string layout = validate_archive_layout(*request.archive_layout);
    validate_archive_schema(layout, request.dataset_schema ? &*request.dataset_schema : nullptr);
  }

  validate_input_file(request.file_path, kind.limit, kind.label);

  std::string sources = build_sources(request, upload_type, labeling_algo);
  std::string key = request.idempotency_key ? *request.idempotency_key : new_uuid_v4();
  std::string token = require_token(client);

  std::string endpoint =
      UrlQuery()
          .add("strict", request.strict)
          .after(strfmt("/data-micro-services/v2/datasets/datasetEntities/bulk/{}", request.dataset_id));
  // A callback that cannot be called is left out rather than failing on a
  // worker thread halfway through the transfer.
  PyObject* callback =
      on_upload_progress != nullptr && PyCallable_Check(on_upload_progress) ? on_upload_progress : nullptr;
  return upload_bulk_archive(client, endpoint, sources, request.file_path, {{"X-Idempotency-Key", std::move(key)}},
                             token, callback);
}

PyRef bulk_upload_dataset_entities(const ClientValue& client, int32_t dataset_id, std::string file_path,
                                   std::string upload_type, std::string labeling_algo,
                                   std::optional<std::string> source, PyObject* dataset_schema,
                                   std::optional<std::string> bulk_split, std::optional<std::string> archive_layout,
                                   bool strict, std::optional<std::string> idempotency_key,
                                   PyObject* on_upload_progress, bool check_permission) {
  BulkUploadRequest request;
  // The schema is read before anything else is looked at: NaN or an
  // infinity in it fails here, ahead of every other check.
  if (dataset_schema != nullptr && dataset_schema != Py_None) {
    request.dataset_schema = py_to_json(dataset_schema, JsonFailure{"dataset_schema must be JSON-serializable: {}"});
  }
  request.dataset_id = dataset_id;
  request.file_path = std::move(file_path);
  request.upload_type = std::move(upload_type);
  request.labeling_algo = std::move(labeling_algo);
  request.source = std::move(source);
  request.bulk_split = std::move(bulk_split);
  request.archive_layout = std::move(archive_layout);
  request.strict = strict;
  request.idempotency_key = std::move(idempotency_key);
  request.check_permission = check_permission;
  return start_bulk_upload(client, request, on_upload_progress);
}

constexpr const char* kBulkUploadDoc =
    "Start an async bulk entity upload (`archive` zip or `csv`).\n\n"
    "* CSV max **2\u202fGB**; archive `.zip` max **50\u202fGB** (streamed from disk).\n"
    "* `archive_layout` required for archive: ``input_output`` | ``classes``.\n"
    "* `on_upload_progress(bytes_sent, total_bytes, percent)` \u2014 transfer % (FE parity).\n"
    "* Returns the start response dict with `jobId`; poll the job with `get_bulk_upload_job`.";

}  // namespace

MethodRows bulk_upload_methods() {
  return {
      method<&bulk_upload_dataset_entities>(
          "bulk_upload_dataset_entities",
          "($self, dataset_id, file_path, upload_type, labeling_algo, source=None, dataset_schema=None, "
          "bulk_split=None, archive_layout=None, strict=True, idempotency_key=None, on_upload_progress=None, "
          "check_permission=False)",
          kBulkUploadDoc),
  };
}

}  // namespace velto
