// A dataset's custom column schemas, one per schema kind ("tabular" unless
// another is named): read, replace, lock, unlock for an upgrade, add a
// column, and let the service infer one from a CSV sample. The schema
// documents pass through untouched.
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_requests.h"
#include "net/query.h"

namespace velto {
namespace {

// Sent when the caller gives no schema_kind; the put and infer requests carry no schemaKind at
// all.
constexpr std::string_view kDefaultSchemaKind = "tabular";
// Used when sample_rows is None; any given value, zero or negative included, is sent as it is.
constexpr int32_t kDefaultSampleRows = 100;

// The tail is empty or starts with "/": dataset 7 with tail "/lock" gives kDatasetsApi +
// "/7/custom-schema/lock".
std::string schema_path(int32_t dataset_id, std::string_view tail) {
  return strfmt("{}/{}/custom-schema{}", kDatasetsApi, dataset_id, tail);
}

// The kind is neither trimmed nor checked: an empty kind is sent empty.
std::string schema_path(int32_t dataset_id, std::string_view tail, const std::optional<std::string>& schema_kind) {
  // The schemaKind query is added after the path, so read, lock, unlock and add-column all name
  // the kind the same way.
  return UrlQuery()
      .add("schemaKind", schema_kind ? std::string_view(*schema_kind) : kDefaultSchemaKind)
      .after(schema_path(dataset_id, tail));
}

PyRef get_dataset_custom_schema(const ClientValue& client, int32_t dataset_id, std::optional<std::string> schema_kind) {
  return session_request(client, "GET", schema_path(dataset_id, "", schema_kind));
}

// The Python object is serialised by py_to_json_text and becomes the whole body; unlike the read
// and lock calls, no schemaKind query is added.
PyRef put_dataset_custom_schema(const ClientValue& client, int32_t dataset_id, PyObject* schema) {
  std::string body = py_to_json_text(schema);
  return session_request(client, "PUT", schema_path(dataset_id, ""), std::move(body));
}

// Lock and unlock are bodiless POSTs; they differ only in the path tail.
PyRef lock_dataset_custom_schema(const ClientValue& client, int32_t dataset_id,
                                 std::optional<std::string> schema_kind) {
  return session_request(client, "POST", schema_path(dataset_id, "/lock", schema_kind));
}

PyRef unlock_dataset_custom_schema(const ClientValue& client, int32_t dataset_id,
                                   std::optional<std::string> schema_kind) {
  return session_request(client, "POST", schema_path(dataset_id, "/unlock-for-upgrade", schema_kind));
}

// The CSV sample is sent as a JSON text member, not as a file upload.
PyRef infer_dataset_custom_schema(const ClientValue& client, int32_t dataset_id, std::string csv_content,
                                  std::optional<int32_t> sample_rows) {
  std::string text;
  JsonObjectWriter body(text);
  // With sample_rows None, the body is {"csvContent": ..., "sampleRows": 100}; member returns the
  // writer, which lets the calls chain.
  body.member("csvContent", csv_content).member("sampleRows", sample_rows.value_or(kDefaultSampleRows));
  // close ends the object; the text is only complete after it, so it must come before the request.
  body.close();
  return session_request(client, "POST", schema_path(dataset_id, "/infer"), std::move(text));
}

// The column object is serialised as is and posted to the /columns path, with the kind as a query.
PyRef add_dataset_custom_schema_column(const ClientValue& client, int32_t dataset_id, PyObject* column,
                                       std::optional<std::string> schema_kind) {
  std::string body = py_to_json_text(column);
  return session_request(client, "POST", schema_path(dataset_id, "/columns", schema_kind), std::move(body));
}

}  // namespace

// Each signature text gives the parameters Python sees; a parameter defaulting to None arrives as
// an empty optional.
MethodRows custom_schema_methods() {
  return {
      method<&get_dataset_custom_schema>("get_dataset_custom_schema", "($self, dataset_id, schema_kind=None)"),
      method<&put_dataset_custom_schema>("put_dataset_custom_schema", "($self, dataset_id, schema)"),
      method<&lock_dataset_custom_schema>("lock_dataset_custom_schema", "($self, dataset_id, schema_kind=None)"),
      method<&unlock_dataset_custom_schema>("unlock_dataset_custom_schema", "($self, dataset_id, schema_kind=None)"),
      method<&infer_dataset_custom_schema>("infer_dataset_custom_schema",
                                           "($self, dataset_id, csv_content, sample_rows=None)"),
      method<&add_dataset_custom_schema_column>("add_dataset_custom_schema_column",
                                                "($self, dataset_id, column, schema_kind=None)"),
  };
}

}  // namespace velto
