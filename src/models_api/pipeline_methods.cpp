// The pipelines of a model's versions and the pipeline of one inference.
#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "models_api/model_service.h"

namespace velto {
namespace {

// The model id comes after "pipelines", then the version: "m1" and 4 give {models}/pipelines/m1/4.
std::string pipeline_path(const std::string& model_id, int32_t version_id) {
  return strfmt("{}/pipelines/{}/{}", kModelsPath, model_id, version_id);
}

PyRef list_model_pipelines(const ClientValue& client, std::string model_id) {
  // pipeline_path without the version id, so all pipelines of one model are listed.
  return session_request(client, "GET", strfmt("{}/pipelines/{}", kModelsPath, model_id));
}

PyRef create_model_pipeline(const ClientValue& client, std::string model_id, int32_t version_id, DumpedJson pipeline) {
  // The pipeline text is sent unchanged as the body; POST here, PUT in update_model_pipeline on
  // the same path.
  return session_request(client, "POST", pipeline_path(model_id, version_id), pipeline.text);
}

PyRef get_model_pipeline(const ClientValue& client, std::string model_id, int32_t version_id) {
  return session_request(client, "GET", pipeline_path(model_id, version_id));
}

PyRef update_model_pipeline(const ClientValue& client, std::string model_id, int32_t version_id, DumpedJson pipeline) {
  return session_request(client, "PUT", pipeline_path(model_id, version_id), pipeline.text);
}

PyRef delete_model_pipeline(const ClientValue& client, std::string model_id, int32_t version_id) {
  return session_request(client, "DELETE", pipeline_path(model_id, version_id));
}

PyRef validate_model_pipeline(const ClientValue& client, std::string model_id, int32_t version_id) {
  // A POST with no body: "m1" and 4 give {models}/pipelines/m1/4/validate.
  return session_request(client, "POST", strfmt("{}/validate", pipeline_path(model_id, version_id)));
}

PyRef put_inference_pipeline(const ClientValue& client, std::string model_id, int32_t inference_id,
                             DumpedJson pipeline) {
  // Only the argument's JSON text goes on, to the exported entry point that the pipeline
  // attachment flow also uses.
  return put_inference_pipeline_text(client, model_id, inference_id, pipeline.text);
}

// The docstring attached to put_inference_pipeline in the table below.
constexpr const char* kPutInferencePipelineDoc =
    "`PUT /models/inferences/{modelId}/{inferenceId}/pipeline` (Velto \u2265 2.14).";

}  // namespace

PyRef put_inference_pipeline_text(const ClientValue& client, const std::string& model_id, int32_t inference_id,
                                  const std::string& pipeline_json) {
  // The route goes through inferences rather than pipelines: "m1" and 9 give
  // {models}/inferences/m1/9/pipeline, keyed by inference id, not version id.
  return session_request(client, "PUT", strfmt("{}/inferences/{}/{}/pipeline", kModelsPath, model_id, inference_id),
                         pipeline_json);
}

MethodRows pipeline_methods() {
  // Rows in Python-visible order; only put_inference_pipeline carries a docstring.
  return {
      method<&list_model_pipelines>("list_model_pipelines", "($self, model_id)"),
      method<&create_model_pipeline>("create_model_pipeline", "($self, model_id, version_id, pipeline)"),
      method<&get_model_pipeline>("get_model_pipeline", "($self, model_id, version_id)"),
      method<&update_model_pipeline>("update_model_pipeline", "($self, model_id, version_id, pipeline)"),
      method<&delete_model_pipeline>("delete_model_pipeline", "($self, model_id, version_id)"),
      method<&validate_model_pipeline>("validate_model_pipeline", "($self, model_id, version_id)"),
      method<&put_inference_pipeline>("put_inference_pipeline", "($self, model_id, inference_id, pipeline)",
                                      kPutInferencePipelineDoc),
  };
}

}  // namespace velto
