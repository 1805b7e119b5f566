// Writing one inference in a single call: read the model's inference
// schema, build (or complete) the inference document, have the service
// validate it, create the inference, upload its artifacts and, in the
// client method, attach a pipeline. The server requests go, in this order:
// the schema read; the validation; the creation; the uploads; the
// pipeline. Every local check (paths, predictions, metrics) runs between
// the schema read and the validation, so a bad argument sends nothing but
// the schema read. From the creation on the inference exists; a later
// failure leaves it (and files sent so far) on the server and says so.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/pyref.h"
#include "binding/types.h"
#include "client/client.h"
#include "core/json_value.h"

namespace velto {

struct InferenceWriteRequest {
  std::vector<std::string> artifact_paths;  // files and folders, as the caller gave them
  std::optional<std::string> benchmark_id;
  std::optional<int32_t> file_category;
  std::optional<JsonValue> predictions;
  std::optional<JsonValue> metrics;
  std::optional<JsonValue> inference_result;  // when given, predictions and metrics are ignored
  PyRef on_progress;                          // may be empty
  bool validate = true;
  bool skip_existing = true;
  std::optional<bool> use_session;
};

// {"artifacts", "inferenceId", "inferenceResult", "modelId", "schema",
// "validation"}. Failures: the document's ValueErrors; a validation that
// says "valid": false (ValueError with the server's errors); the creation's
// failure (a 400 as ValueError with a hint naming the schema's kind); a
// reply without a usable 32-bit "inferenceId" (ValueError); an upload
// failure (RuntimeError naming the new inference).
JsonObject write_inference(const ClientValue& client, const std::string& model_id, InferenceWriteRequest request);

// write_model_inference, the client's row.
MethodRows inference_writer_methods();

}  // namespace velto
