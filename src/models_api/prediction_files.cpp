// Prediction output files: files that stand for a predicted value (an
// output image, say), uploaded to an inference as category 6 artifacts and
// referenced from a prediction's predicted values.
#include <initializer_list>

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "core/json_value.h"
#include "model_artifacts/plain_upload.h"
#include "models_api/model_service.h"

namespace velto {
namespace {

// The value of the first of `keys` that the upload answer has. A key
// counts once present, even holding null.
const JsonValue* first_present(const JsonValue& upload, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const JsonValue* value = upload.find(key)) return value;
  }
  return nullptr;
}

// {artifactId, contentType (when known), fileName}; values taken from the
// answer keep their JSON type.
JsonValue file_ref(const JsonValue& upload, const std::optional<std::string>& file_name,
                   const std::optional<std::string>& content_type) {
  JsonObject ref;
  const JsonValue* id = first_present(upload, {"fileId", "artifactId", "file_id"});
  ref.insert_or_assign("artifactId", id ? *id : JsonValue());
  if (file_name) {
    ref.insert_or_assign("fileName", *file_name);
  } else {
    const JsonValue* name = first_present(upload, {"fileName", "file_name"});
    ref.insert_or_assign("fileName", name ? *name : JsonValue());
  }
  if (content_type && !content_type->empty()) {
    ref.insert_or_assign("contentType", *content_type);
  } else if (const JsonValue* type = first_present(upload, {"contentType", "content_type"})) {
    ref.insert_or_assign("contentType", *type);
  }
  return JsonValue(std::move(ref));
}

PyRef prediction_file_ref(const ClientValue& /*client*/, PyObject* upload, std::optional<std::string> file_name,
                          std::optional<std::string> content_type) {
  return json_to_py(file_ref(py_to_json(upload, "prediction file upload"), file_name, content_type));
}

// Always the plain upload, never a session: the service takes prediction
// outputs (category 6) on this route only, so a refusal is reported rather
// than retried another way.
PyRef upload_prediction_output_file(const ClientValue& client, std::string model_id, int32_t inference_id,
                                    std::string file_path, std::string entity_id, std::string field_name,
                                    std::optional<std::string> content_type) {
  constexpr int32_t kPredictionOutput = 6;
  PyRef upload = upload_model_inference_file(client, model_id, inference_id, file_path, kPredictionOutput, false, false,
                                             entity_id, field_name);
  return json_to_py(file_ref(py_to_json(upload.get(), "prediction file upload"), std::nullopt, content_type));
}

constexpr const char* kUploadPredictionDoc =
    "Upload a prediction output file (`file_category=6`) and return a predicted file-ref.\n"
    "\n"
    "Velto \u2265 2.14. Use the returned dict as `predicted[field_name]` (e.g. `output_image`).\n"
    "Older backends reject category 6.";

constexpr const char* kPredictionFileRefDoc = "Build `{artifactId, fileName, contentType}` from an upload response.";

}  // namespace

MethodRows prediction_file_methods() {
  return {
      method<&upload_prediction_output_file>(
          "upload_prediction_output_file",
          "($self, model_id, inference_id, file_path, entity_id, field_name, content_type=None)", kUploadPredictionDoc),
      method<&prediction_file_ref>("prediction_file_ref", "($self, upload, file_name=None, content_type=None)",
                                   kPredictionFileRefDoc),
  };
}

}  // namespace velto
