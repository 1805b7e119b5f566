// Prediction output files: files that stand for a predicted value (an
// output image, say), uploaded to an inference as category 6 artifacts and
// referenced from a prediction's predicted values.
#include <initializer_list>

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "core/json_value.h"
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

constexpr const char* kPredictionFileRefDoc = "Build `{artifactId, fileName, contentType}` from an upload response.";

}  // namespace

MethodRows prediction_file_methods() {
  return {
      method<&prediction_file_ref>("prediction_file_ref", "($self, upload, file_name=None, content_type=None)",
                                   kPredictionFileRefDoc),
  };
}

}  // namespace velto
