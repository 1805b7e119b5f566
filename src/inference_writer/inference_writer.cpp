/*
 * Implements the one-call inference write and the Python method that exposes it. write_inference
 * reads the schema (any failure just means no schema), collects the artifact markers, builds or
 * completes the document, optionally has the service validate it, creates the inference, then
 * uploads the artifacts, and returns a summary object. write_model_inference turns the Python
 * arguments into an InferenceWriteRequest, runs write_inference and, when asked, attaches a
 * pipeline using the new inferenceId from that summary. Without a schema the write still goes
 * ahead; there is then no wrap key, no validation, no 400 hint and a null "schema".
 */
#include "inference_writer/inference_writer.h"

#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "inference_writer/inference_document.h"
#include "model_artifacts/artifact_upload.h"
#include "models_api/model_service.h"
#include "models_api/service_ids.h"
#include "net/failure_mapping.h"
#include "pipeline_detect/pipeline_attach.h"

namespace velto {
namespace {

// The model's effective schema, or nothing: a write goes on without one
// whatever kept it from being read (no session, no schema, a failure).
std::optional<JsonValue> read_schema(const ClientValue& client, const std::string& model_id) {
  // The catch-all covers every way the read can fail, and drop_current_failure clears the pending
  // failure so the write can go on as if there were no schema.
  try {
    PyRef schema = get_model_inference_schema(client, model_id);
    return py_to_json(schema.get(), "inference schema");
  } catch (...) {
    drop_current_failure();
    return std::nullopt;
  }
}

// The service's verdict on the document: its answer, or nothing when the
// service has no validation route (a failure naming 404).
std::optional<JsonValue> validate_document(const ClientValue& client, const std::string& model_id,
                                           const std::string& document_json) {
  // Declared outside the try so the answer outlives it and can be converted below.
  PyRef answer;
  try {
    answer = validate_inference_result_text(client, model_id, document_json);
  } catch (...) {
    // Only a failure whose text failure_means_no_validation_route accepts becomes "no verdict";
    // any other failure is rethrown unchanged.
    if (failure_means_no_validation_route(current_failure_text())) return std::nullopt;
    throw;
  }
  JsonValue verdict = py_to_json(answer.get(), "schema validation");
  const JsonValue* valid = verdict.find("valid");
  // Only an explicit boolean false fails the write; a verdict with no "valid" or a non-boolean one
  // passes and is returned as "validation". For example {"valid": false, "errors": ["a", "b"]}
  // gives the message ending "schema: a; b".
  if (valid != nullptr && valid->is_bool() && !valid->as_bool()) {
    const JsonValue* errors = verdict.find("errors");
    // An "errors" that is absent or not an array falls back to the generic detail.
    const std::string detail = errors != nullptr && errors->is_array() ? join_validation_errors(errors->as_array())
                                                                       : "schema validation failed";
    throw_value_error(strfmt("Inference result does not match the model's inference schema: {}", detail));
  }
  return verdict;
}

// The creation's answer. A refusal naming 400 is most often a document
// that breaks the schema, so it points at the schema the service applies.
JsonValue create_inference(const ClientValue& client, const std::string& model_id, const std::string& body,
                           const std::optional<JsonValue>& schema) {
  PyRef answer;
  try {
    answer = create_model_inference(client, model_id, body);
  } catch (...) {
    // The text is captured first because it is both searched and reused as the new message; a
    // failure without "400" anywhere in it is rethrown as it was.
    std::string failure = current_failure_text();
    if (failure.find("400") == std::string::npos) throw;
    // The hint is added only when the schema has a string "kind"; without it the 400 still becomes
    // a ValueError carrying the original text.
    const JsonValue* kind = schema ? schema->find("kind") : nullptr;
    if (kind != nullptr && kind->is_string()) {
      failure += strfmt(
          " The model's effective inference schema is '{}'; call get_model_inference_schema() to see "
          "its exampleJson.",
          kind->as_string());
    }
    throw_value_error(std::move(failure));
  }
  return py_to_json(answer.get(), "create inference");
}

// The creation's answer must carry an id that checked_service_id accepts, because the uploads and
// the pipeline attachment both need it; a nullopt result becomes a ValueError.
int32_t created_inference_id(const JsonValue& answer) {
  const std::optional<int32_t> id =
      checked_service_id(answer.find("inferenceId"), "Inference was created but the server returned an inferenceId");
  if (!id) throw_value_error("Inference was created but the server returned no inferenceId");
  return *id;
}

}  // namespace

JsonObject write_inference(const ClientValue& client, const std::string& model_id, InferenceWriteRequest request) {
  // The schema read comes first and before every local check, so a bad argument costs only this
  // one request.
  const std::optional<JsonValue> schema = read_schema(client, model_id);
  // Markers are collected before anything is created, so a missing artifact path raises here with
  // nothing written on the server.
  const JsonArray markers = collect_file_information(request.artifact_paths);
  // A caller-given inference_result wins and predictions and metrics are ignored; the schema only
  // matters to the builder, for the predicted wrap key.
  JsonValue document =
      request.inference_result
          ? complete_inference_result(std::move(*request.inference_result), model_id, request.benchmark_id, markers)
          : build_inference_result(model_id, request.benchmark_id, request.predictions, request.metrics, markers,
                                   schema ? &*schema : nullptr);

  std::optional<JsonValue> validation;
  // Validation runs only when asked for and a schema was read; the bare document is sent, not the
  // body that wraps it.
  if (request.validate && schema) validation = validate_document(client, model_id, write_json(document));

  std::string body;
  // The creation body is {"inferenceResult": document}.
  JsonObjectWriter(body).member("inferenceResult", document).close();
  // From here the inference exists on the server, so every later failure leaves it behind.
  const int32_t inference_id = created_inference_id(create_inference(client, model_id, body, schema));

  // Starts as an empty array so "artifacts" is a list even when no paths were given.
  JsonValue artifacts = JsonValue(JsonArray{});
  if (!request.artifact_paths.empty()) {
    // Any upload failure is rethrown as a RuntimeError that names the created inference, since it
    // stays on the server.
    try {
      artifacts = upload_model_artifacts(client, model_id, inference_id, request.artifact_paths, request.file_category,
                                         request.use_session, request.skip_existing, std::nullopt,
                                         std::move(request.on_progress));
    } catch (...) {
      throw_runtime_error(strfmt("Inference {} was created but uploading its artifacts failed: {}", inference_id,
                                 current_failure_text()));
    }
  }

  // "schema" and "validation" are null when there was no schema or no validation.
  return JsonObject{
      {"artifacts", std::move(artifacts)},
      {"inferenceId", JsonValue(inference_id)},
      {"inferenceResult", std::move(document)},
      {"modelId", JsonValue(model_id)},
      {"schema", schema ? summarize_inference_schema(*schema) : JsonValue()},
      {"validation", validation ? std::move(*validation) : JsonValue()},
  };
}

namespace {

// 0 (served) for an endpoint, 2 for a benchmark's inference, else 1.
int32_t default_pipeline_type(const std::optional<std::string>& endpoint_url,
                              const std::optional<std::string>& benchmark_id) {
  // An endpoint URL that is blank after trimming counts as absent; for example "  " with benchmark
  // "b1" gives 2, and neither given gives 1.
  if (endpoint_url && !trim_white_space(*endpoint_url).empty()) return 0;
  return benchmark_id ? 2 : 1;
}

// The paths and the JSON arguments are taken as objects and converted here,
// once every argument has passed its type check, paths first: with two bad
// arguments the error is the type error, else the paths' error.
PyRef write_model_inference(const ClientValue& client, std::string model_id, PyObject* predictions, PyObject* metrics,
                            PyObject* inference_result, PyObject* artifacts, std::optional<std::string> benchmark_id,
                            std::optional<int32_t> file_category, bool validate, std::optional<bool> use_session,
                            bool skip_existing, PyObject* on_progress, bool attach_pipeline, PyObject* pipeline,
                            std::optional<int32_t> pipeline_type, PyObject* model,
                            std::optional<std::string> entrypoint, std::optional<std::string> endpoint_url) {
  // Paths are converted before the JSON arguments, so with both bad the paths' error wins; the
  // local copy is kept because the request is moved into write_inference but the pipeline
  // attachment still needs the paths.
  const std::vector<std::string> paths = FromPy<PathList>::convert(artifacts).paths;
  InferenceWriteRequest request;
  request.artifact_paths = paths;
  request.predictions = FromPy<OptionalJson>::convert(predictions).value;
  request.metrics = FromPy<OptionalJson>::convert(metrics).value;
  request.inference_result = FromPy<OptionalJson>::convert(inference_result).value;
  request.benchmark_id = benchmark_id;
  request.file_category = file_category;
  // Python None leaves on_progress empty.
  if (on_progress != Py_None) request.on_progress = PyRef::borrow(on_progress);
  request.validate = validate;
  request.skip_existing = skip_existing;
  request.use_session = use_session;
  JsonObject result = write_inference(client, model_id, std::move(request));

  if (attach_pipeline) {
    // An explicit pipeline_type wins over the default derived from endpoint_url and benchmark_id.
    const int32_t type = pipeline_type.value_or(default_pipeline_type(endpoint_url, benchmark_id));
    // Reads back the id that write_inference put into its result.
    const int32_t inference_id = read_service_id(result.find("inferenceId")).id;
    // The attachment runs last, after the uploads, and its status is added to the returned result.
    insert_pipeline_status(result, attach_inference_pipeline(client, model_id, inference_id, paths, pipeline, type,
                                                             model, entrypoint, {}, endpoint_url));
  }
  return json_to_py(JsonValue(std::move(result)));
}

// Python docstring of write_model_inference.
constexpr const char* kWriteDoc =
    "Write an inference result and its artifacts in one call, following the model's schema.\n"
    "\n"
    "Reads the model's inference schema, builds the inference document from\n"
    "``predictions`` and ``metrics`` (each prediction needs an ``entityId`` and a\n"
    "``predicted`` value; a bare predicted string is wrapped under the schema's\n"
    "single required string key) or completes ``inference_result`` when given,\n"
    "validates it on the server when ``validate`` is true and a schema exists,\n"
    "creates the inference, uploads ``artifacts`` (files or folders) to it and,\n"
    "when ``attach_pipeline`` is true, attaches ``pipeline`` or a pipeline draft\n"
    "detected from the running program (pointed at ``endpoint_url`` when given).\n"
    "\n"
    "Returns a dict with ``modelId``, ``inferenceId``, ``inferenceResult`` (the\n"
    "document as sent), ``schema`` (a summary, or None), ``validation`` (the\n"
    "server's answer, or None), ``artifacts`` (one record per uploaded file) and,\n"
    "with ``attach_pipeline``, ``pipeline`` (the attachment's status).";

}  // namespace

// The signature text supplies the Python-side defaults, such as validate=True and
// attach_pipeline=True.
MethodRows inference_writer_methods() {
  return {
      method<&write_model_inference>(
          "write_model_inference",
          "($self, model_id, predictions=None, metrics=None, inference_result=None, artifacts=None, "
          "benchmark_id=None, file_category=None, validate=True, use_session=None, skip_existing=True, "
          "on_progress=None, attach_pipeline=True, pipeline=None, pipeline_type=None, model=None, entrypoint=None, "
          "endpoint_url=None)",
          kWriteDoc),
  };
}

}  // namespace velto
