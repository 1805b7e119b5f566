// Inferences, inference schemas, schema types and inference metrics.
#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "client/request.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "models_api/model_service.h"
#include "net/query.h"

namespace velto {
namespace {

// The model id follows the "inferences" segment, so model "m1" gives {models}/inferences/m1;
// inference ids are appended after it by update_model_inference.
std::string inferences_path(const std::string& model_id) { return strfmt("{}/inferences/{}", kModelsPath, model_id); }
// Unlike inferences_path, the id comes before the segment: model "m1" gives
// {models}/m1/inference-schema, the base for validate and history below.
std::string schema_path(const std::string& model_id) { return strfmt("{}/{}/inference-schema", kModelsPath, model_id); }

// One GET for the whole list; no paging query is added.
PyRef list_model_inferences(const ClientValue& client, std::string model_id) {
  return session_request(client, "GET", inferences_path(model_id));
}

// Only the argument's JSON text is used, and it is handed to the exported entry point, which other
// flows also call with ready-made bodies.
PyRef create_model_inference_method(const ClientValue& client, std::string model_id, DumpedJson inference) {
  return create_model_inference(client, model_id, inference.text);
}

// The update text goes as the PUT body unchanged; model "m1" and inference 7 give
// {models}/inferences/m1/7.
PyRef update_model_inference(const ClientValue& client, std::string model_id, int32_t inference_id, DumpedJson update) {
  return session_request(client, "PUT", strfmt("{}/{}", inferences_path(model_id), inference_id), update.text);
}

// The path reads versions/inference, then the model id, then the version id: "m1" and 3 give
// {models}/versions/inference/m1/3.
PyRef get_model_version_inference(const ClientValue& client, std::string model_id, int32_t version_id) {
  return session_request(client, "GET", strfmt("{}/versions/inference/{}/{}", kModelsPath, model_id, version_id));
}

// A service-wide list: no model id, no query.
PyRef list_inference_metrics(const ClientValue& client) {
  return session_request(client, "GET", strfmt("{}/inference-metrics", kModelsPath));
}

PyRef list_inference_schema_types(const ClientValue& client) {
  return session_request(client, "GET", strfmt("{}/inference-schemas/types", kModelsPath));
}

// The type number goes into the path as a decimal integer, e.g. 2 gives
// {models}/inference-schemas/types/2.
PyRef get_inference_schema_type(const ClientValue& client, int32_t model_type) {
  return session_request(client, "GET", strfmt("{}/inference-schemas/types/{}", kModelsPath, model_type));
}

// Delegates to the exported function, so the Python method and the other flows run the same GET.
PyRef get_model_inference_schema_method(const ClientValue& client, std::string model_id) {
  return get_model_inference_schema(client, model_id);
}

PyRef update_model_inference_schema(const ClientValue& client, std::string model_id, DumpedJson schema) {
  return session_request(client, "PUT", schema_path(model_id), schema.text);
}

// DELETE with no body on the same schema path that the GET and PUT use.
PyRef delete_model_inference_schema(const ClientValue& client, std::string model_id) {
  return session_request(client, "DELETE", schema_path(model_id));
}

PyRef get_model_inference_schema_history(const ClientValue& client, std::string model_id,
                                         std::optional<int32_t> limit) {
  UrlQuery query;
  // None becomes 50, so get_model_inference_schema_history("m1") sends limit=50 on
  // {models}/m1/inference-schema/history.
  query.add("limit", limit.value_or(50));
  return session_request(client, "GET", query.after(strfmt("{}/history", schema_path(model_id))));
}

// The argument arrives as JSON text and is parsed again by validate_inference_result_text before
// being wrapped.
PyRef validate_inference_result(const ClientValue& client, std::string model_id, DumpedJson inference_result) {
  return validate_inference_result_text(client, model_id, inference_result.text);
}

}  // namespace

PyRef get_model_inference_schema(const ClientValue& client, const std::string& model_id) {
  return session_request(client, "GET", schema_path(model_id));
}

PyRef create_model_inference(const ClientValue& client, const std::string& model_id,
                             const std::string& inference_json) {
  return session_request(client, "POST", inferences_path(model_id), inference_json);
}

PyRef validate_inference_result_text(const ClientValue& client, const std::string& model_id,
                                     const std::string& document_json) {
  const std::string endpoint = strfmt("{}/validate", schema_path(model_id));
  JsonValue document;
  try {
    // Parsing comes first, so a document that is not JSON fails with a ValueError quoting the
    // parser's description and no request is sent.
    document = parse_json(document_json);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("inference_result must be JSON: {}", e.description()));
  }
  std::string body;
  // The parsed value is written back out inside the wrapper object, so the body is re-serialized
  // rather than the caller's text spliced in.
  JsonObjectWriter(body).member("inferenceResult", document).close();
  return session_request(client, "POST", endpoint, body);
}

// The Python names come from these rows, not from the C++ names: get_model_inference_schema and
// create_model_inference bind the *_method wrappers, and "limit=None" matches the optional
// parameter.
MethodRows inference_methods() {
  return {
      method<&create_model_inference_method>("create_model_inference", "($self, model_id, inference)"),
      method<&list_model_inferences>("list_model_inferences", "($self, model_id)"),
      method<&update_model_inference>("update_model_inference", "($self, model_id, inference_id, update)"),
      method<&get_model_version_inference>("get_model_version_inference", "($self, model_id, version_id)"),
      method<&get_model_inference_schema_method>("get_model_inference_schema", "($self, model_id)"),
      method<&update_model_inference_schema>("update_model_inference_schema", "($self, model_id, schema)"),
      method<&delete_model_inference_schema>("delete_model_inference_schema", "($self, model_id)"),
      method<&validate_inference_result>("validate_inference_result", "($self, model_id, inference_result)"),
      method<&list_inference_metrics>("list_inference_metrics", "($self)"),
      method<&list_inference_schema_types>("list_inference_schema_types", "($self)"),
      method<&get_model_inference_schema_history>("get_model_inference_schema_history",
                                                  "($self, model_id, limit=None)"),
      method<&get_inference_schema_type>("get_inference_schema_type", "($self, model_type)"),
  };
}

}  // namespace velto
