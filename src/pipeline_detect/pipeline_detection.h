// Proposing a model's pipeline without asking the platform: the framework
// from the artifact files' names, the model object's class and the
// framework modules loaded in the running interpreter; the entrypoint from
// the caller, the main script or the caller's file names; the interpreter
// version. The result is a status holding a draft body for the model
// service, or the reason there is none.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/types.h"
#include "pipeline_detect/pipeline_status.h"

namespace velto {

inline constexpr const char* kDetectedSource = "ryn_autodetect";

// Never raises: every Python error met while probing is cleared and the
// value sought counts as absent. Needs the interpreter lock (it imports
// modules and reads attributes). `model` may be null; `candidate_names`
// are file names of the caller's program, looked through for a usual
// entrypoint name.
PipelineAttachStatus detect_pipeline(const std::vector<std::string>& artifact_paths, PyObject* model,
                                     const std::optional<std::string>& entrypoint,
                                     const std::vector<std::string>& candidate_names, int32_t pipeline_type);

// detect_model_pipeline, the client's row.
MethodRows pipeline_detection_methods();

}  // namespace velto
