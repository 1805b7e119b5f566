/*
 * Builds a pipeline draft for one model inference and uploads it, always answering with a status
 * JSON instead of raising. attach_inference_pipeline takes the draft either from detection or from
 * the caller's body filled out by apply_manual_pipeline_defaults. It may stamp an endpoint URL on
 * the draft, then hands it to put_pipeline_draft, which turns a failed upload into a not-attached
 * status.
 */
#include "pipeline_detect/pipeline_attach.h"

#include "binding/argument_converters.h"
#include "binding/pyerror.h"
#include "core/json_writer.h"
#include "core/text_rules.h"
#include "models_api/model_service.h"
#include "net/failure_mapping.h"
#include "pipeline_detect/pipeline_detection.h"

namespace velto {
namespace {

constexpr const char* kManual = "manual";
constexpr const char* kNoRoute = "backend has no inference pipeline route";

// The caller's body as JSON, through the same conversion as any optional
// JSON argument; nothing when json.dumps or our reader refuses it.
std::optional<JsonValue> manual_body(PyObject* pipeline) {
  try {
    return FromPy<OptionalJson>::convert(pipeline).value;
  } catch (...) {
    // The conversion failure is cleared here, so a bad body becomes the "invalid pipeline body"
    // status rather than a pending error.
    drop_current_failure();
    return std::nullopt;
  }
}

}  // namespace

JsonValue apply_manual_pipeline_defaults(JsonValue body, int32_t pipeline_type) {
  JsonObject* object = body.if_object();
  // Defaults fill only missing keys. For example, {} with type 3 becomes
  // {"pipelineType":3,"pipelineConfig":{"source":"manual"}}.
  if (object == nullptr) return body;
  if (!object->contains("pipelineType")) object->insert_or_assign("pipelineType", pipeline_type);
  if (!object->contains("pipelineConfig")) object->insert_or_assign("pipelineConfig", JsonObject{});
  JsonObject* config = object->find("pipelineConfig")->if_object();
  // A caller's pipelineConfig that is not an object is kept and gets no source.
  if (config != nullptr && !config->contains("source")) config->insert_or_assign("source", kManual);
  return body;
}

PipelineAttachStatus put_pipeline_draft(const ClientValue& client, const std::string& model_id, int32_t inference_id,
                                        PipelineAttachStatus status) {
  // Without a draft nothing is sent.
  if (!status.draft) return status;
  try {
    put_inference_pipeline_text(client, model_id, inference_id, write_json(*status.draft));
  } catch (...) {
    const std::string failure = current_failure_text();
    status.attached = false;
    // A not-found failure means the backend lacks the route; any other failure keeps its own text.
    status.reason = failure_means_not_found(failure) ? kNoRoute : failure;
  }
  return status;
}

JsonValue attach_inference_pipeline(const ClientValue& client, const std::string& model_id, int32_t inference_id,
                                    const std::vector<std::string>& artifact_paths, PyObject* pipeline,
                                    int32_t pipeline_type, PyObject* model,
                                    const std::optional<std::string>& entrypoint,
                                    const std::vector<std::string>& candidate_names,
                                    const std::optional<std::string>& endpoint_url) {
  // An inferenceId of 0 returns before detection or any request.
  if (inference_id == 0) return PipelineAttachStatus::not_attached("no inferenceId").to_json();
  if (pipeline == Py_None) pipeline = nullptr;
  if (model == Py_None) model = nullptr;

  PipelineAttachStatus status;
  if (pipeline == nullptr) {
    status = detect_pipeline(artifact_paths, model, entrypoint, candidate_names, pipeline_type);
  } else if (std::optional<JsonValue> body = manual_body(pipeline)) {
    status.reason = kManual;
    status.draft = apply_manual_pipeline_defaults(std::move(*body), pipeline_type);
    status.attached = true;
  } else {
    status = PipelineAttachStatus::not_attached("invalid pipeline body");
  }

  if (endpoint_url) {
    const std::string_view url = trim_white_space(*endpoint_url);
    JsonObject* draft = status.draft ? status.draft->if_object() : nullptr;
    if (!url.empty() && draft != nullptr) {
      draft->insert_or_assign("endpointUrl", url);
      // Forces pipelineType 0 over both the caller's and the detected type.
      draft->insert_or_assign("pipelineType", 0);
    }
  }
  return put_pipeline_draft(client, model_id, inference_id, std::move(status)).to_json();
}

void insert_pipeline_status(JsonObject& result, JsonValue status) {
  result.insert_or_assign("pipeline", std::move(status));
}

}  // namespace velto
