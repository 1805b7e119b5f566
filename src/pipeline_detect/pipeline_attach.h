// Attaching a pipeline to an inference that exists on the model service:
// the caller's own body completed with a few defaults, or a draft detected
// from the interpreter and the artifact files, optionally pointed at a
// serving endpoint, sent with PUT .../inferences/{model}/{inference}/pipeline.
// Every outcome is a status, never an exception, so a caller that has
// already created an inference reports the attachment beside it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/json_value.h"
#include "pipeline_detect/pipeline_status.h"

namespace velto {

// The status's JSON form. An inference id of 0 means the caller has none
// ("no inferenceId", nothing sent). `pipeline` (may be null or None) is an
// explicit body; without one, detection runs on the artifact paths, the
// model (may be null), the entrypoint and the candidate names. A non-blank
// `endpoint_url` is stored trimmed in the draft with pipeline type 0.
JsonValue attach_inference_pipeline(const ClientValue& client, const std::string& model_id, int32_t inference_id,
                                    const std::vector<std::string>& artifact_paths, PyObject* pipeline,
                                    int32_t pipeline_type, PyObject* model,
                                    const std::optional<std::string>& entrypoint,
                                    const std::vector<std::string>& candidate_names,
                                    const std::optional<std::string>& endpoint_url);

// A body object gets "pipelineType", "pipelineConfig" ({}) and
// "pipelineConfig"."source" ("manual") where it has none; other values
// come back unchanged.
JsonValue apply_manual_pipeline_defaults(JsonValue body, int32_t pipeline_type);

// Sends the status's draft (when it has one). A refused PUT clears
// "attached" and gives the reason: "backend has no inference pipeline
// route" for a failure naming 404 or "not found", else the failure's text
// ("ValueError: HTTP 500 ..."); the draft stays for the caller to see.
PipelineAttachStatus put_pipeline_draft(const ClientValue& client, const std::string& model_id, int32_t inference_id,
                                        PipelineAttachStatus status);

// result["pipeline"] = status, replacing a value there.
void insert_pipeline_status(JsonObject& result, JsonValue status);

}  // namespace velto
