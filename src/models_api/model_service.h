// The model service's REST methods of VeltoRynClient: models and their
// versions, inferences, inference schemas and metrics, pipelines, and
// prediction output files. Each is one request under kModelsPath with the
// model id put into the path as it is (not trimmed, not encoded: a "/"
// adds a level) and the decoded answer handed back unchanged.
//
// The functions below are the entry points for the other flows of the
// model service (the inference writer, the pipeline attachment, benchmark
// submission); they take JSON bodies as text already made and run the
// same login check and request as the Python methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/pyref.h"
#include "binding/types.h"
#include "client/client.h"
#include "model_artifacts/session_requests.h"  // kModelsPath

namespace velto {

// GET {models}/versions/{model_id}.
PyRef list_model_versions(const ClientValue& client, const std::string& model_id);
// POST {models}/versions/{model_id} with `version_json` as the body.
PyRef create_model_version(const ClientValue& client, const std::string& model_id, const std::string& version_json);

// GET {models}/{model_id}/inference-schema.
PyRef get_model_inference_schema(const ClientValue& client, const std::string& model_id);
// POST {models}/inferences/{model_id} with `inference_json` as the body.
PyRef create_model_inference(const ClientValue& client, const std::string& model_id, const std::string& inference_json);
// The document read back from its JSON text (ValueError "inference_result
// must be JSON: {}" before the login check), wrapped as {"inferenceResult":
// document} in compact form with sorted keys, and POSTed to
// {models}/{model_id}/inference-schema/validate.
PyRef validate_inference_result_text(const ClientValue& client, const std::string& model_id,
                                     const std::string& document_json);

// PUT {models}/inferences/{model_id}/{inference_id}/pipeline with
// `pipeline_json` as the body.
PyRef put_inference_pipeline_text(const ClientValue& client, const std::string& model_id, int32_t inference_id,
                                  const std::string& pipeline_json);

// The rows of VeltoRynClient's method table, one list per file.
MethodRows model_methods();            // models_api/model_methods.cpp
MethodRows inference_methods();        // models_api/inference_methods.cpp
MethodRows pipeline_methods();         // models_api/pipeline_methods.cpp
MethodRows prediction_file_methods();  // models_api/prediction_files.cpp

// Every list above, joined; src/client_class.cpp hands it to the client.
MethodRows models_api_client_methods();

}  // namespace velto
