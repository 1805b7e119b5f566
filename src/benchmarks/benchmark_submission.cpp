// Submitting a saved benchmark result: it is validated against the model's
// inference schema, created as an inference, given the model's files and a
// pipeline, put into a model version, and that version is linked to the
// benchmark. The steps run in this order and stop at the first failure;
// once the inference exists every failure says so, because it stays on the
// server.
#include <Python.h>

#include "benchmarks/benchmarks.h"
#include "benchmarks/benchmarks_api.h"
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "client/request.h"
#include "core/json_writer.h"
#include "core/record_fields.h"
#include "core/strfmt.h"
#include "model_artifacts/artifact_upload.h"
#include "models_api/model_service.h"
#include "models_api/service_ids.h"
#include "net/failure_mapping.h"
#include "pipeline_detect/pipeline_attach.h"
#include "pipeline_detect/pipeline_status.h"

namespace velto {
namespace {

constexpr int32_t kModelFileCategory = 3;
constexpr int32_t kBenchmarkPipelineType = 2;

constexpr const char* kNoUploadPaths =
    "upload_artifacts=True needs artifact_paths or a model_path given to save_benchmark()";

// The value `get` of the validation answer gives for `key`; nothing when
// the answer has no `get` or it raises.
PyRef lookup(PyObject* answer, const char* key) {
  PyRef value = PyRef::steal(PyObject_CallMethod(answer, "get", "s", key));
  if (!value) PyErr_Clear();
  return value;
}

// Only a plain False from the service stops the submission.
void check_validation(PyObject* answer) {
  PyRef valid = lookup(answer, "valid");
  if (!valid || valid.get() != Py_False) return;
  std::string detail = "schema validation failed";
  if (PyRef errors = lookup(answer, "errors")) {
    PyRef text = check(PyObject_Repr(errors.get()));
    detail = FromPy<std::string>::convert(text.get());
  }
  throw_value_error(strfmt("Inference schema validation failed: {}", detail));
}

// An id the service gave for the saved inference; one beyond 32 bits is
// refused rather than wrapped into the id of some other inference.
std::optional<int32_t> saved_inference_id(const JsonValue& answer) {
  return checked_service_id(answer.find("inferenceId"), "Inference was saved but the server returned an inferenceId");
}

// The version whose "inferenceId" is this inference, from the model's
// version list; none when the model has no version list (a failure naming
// 404), when no element matches, or when the first match has no id.
std::optional<int32_t> find_version_for_inference(const ClientValue& client, const std::string& model_id,
                                                  int32_t inference_id) {
  PyRef reply;
  try {
    reply = list_model_versions(client, model_id);
  } catch (...) {
    if (failure_means_no_version_list(current_failure_text())) return std::nullopt;
    throw;
  }
  const JsonValue versions = py_to_json(reply.get(), "model versions");
  const JsonArray* items = versions.if_array();
  if (!items) return std::nullopt;
  for (const JsonValue& item : *items) {
    const ServiceId holds = read_service_id(item.find("inferenceId"));
    if (holds.state != ServiceId::State::kValid || holds.id != inference_id) continue;
    return checked_service_id(
        item.find("id"),
        strfmt("Inference {} was saved but the server listed its model version with an id", inference_id));
  }
  return std::nullopt;
}

int32_t create_version_for_inference(const ClientValue& client, const std::string& model_id,
                                     const std::string& benchmark_id, int32_t inference_id) {
  std::string body;
  JsonObjectWriter(body)
      .member("inferenceId", inference_id)
      .member("versionAvailability", 1)
      .member("versionRemark", strfmt("Benchmark {}", benchmark_id))
      .member("versionType", "minor")
      .close();
  try {
    create_model_version(client, model_id, body);
  } catch (...) {
    throw_runtime_error(
        strfmt("Inference {} was saved but versioning it failed: {}. Pass model_version_id=\u2026 to link an existing "
               "version instead.",
               inference_id, current_failure_text()));
  }
  std::optional<int32_t> version = find_version_for_inference(client, model_id, inference_id);
  if (!version) {
    throw_runtime_error(
        strfmt("Created a model version for inference {} but the server did not list it.", inference_id));
  }
  return *version;
}

std::optional<std::string> submission_model_id(Benchmarks& benchmarks) {
  if (benchmarks.model_id_override) return benchmarks.model_id_override;
  try {
    // The cached details when there are any, else fetched; a failed fetch
    // only means that no model id is known.
    return ensure_details(benchmarks).ml_model_id;
  } catch (...) {
    drop_current_failure();
  }
  return std::nullopt;
}

// The result save_benchmark() kept, to be sent with the model's id.
BenchmarkResult saved_result(const Benchmarks& benchmarks) {
  if (!benchmarks.saved_result) throw_value_error("No benchmark result found. Call save_benchmark() first.");
  return *benchmarks.saved_result;
}

// The version the benchmark was given beforehand, when the inference is to
// be linked and the caller named none. Nothing is created before it is
// known that a version can be linked: with none assigned, one must be
// created.
std::optional<int32_t> assigned_version(Benchmarks& benchmarks, bool create_version) {
  const Benchmark details = ensure_details(benchmarks);
  std::optional<int32_t> assigned;
  if (details.mlmodel_version_id && *details.mlmodel_version_id > 0) assigned = details.mlmodel_version_id;
  if (!assigned && !create_version) {
    throw_value_error(
        "No model version is assigned to this benchmark. Pass model_version_id=\u2026, keep create_version=True "
        "to version the submitted inference, or pass complete_inference=False.");
  }
  return assigned;
}

// The files upload_artifacts=True sends. An empty artifact_paths is a
// mistake, not a request for the model path.
std::vector<std::string> artifacts_to_upload(const Benchmarks& benchmarks,
                                             const std::optional<std::vector<std::string>>& artifact_paths) {
  if (artifact_paths && !artifact_paths->empty()) return *artifact_paths;
  if (!artifact_paths && benchmarks.model_path) return {*benchmarks.model_path};
  throw_value_error(kNoUploadPaths);
}

std::string required_model_id(Benchmarks& benchmarks) {
  const std::optional<std::string> model_id = submission_model_id(benchmarks);
  if (!model_id) throw_value_error("Model ID not found.");
  return *model_id;
}

std::string inference_body(const BenchmarkResult& document) {
  std::string body;
  JsonObjectWriter(body).member("inferenceResult", result_value(document)).close();
  return body;
}

void validate_against_schema(const ClientValue& client, const std::string& model_id, const BenchmarkResult& document) {
  PyRef verdict = validate_inference_result_text(client, model_id, write_record_json(document));
  check_validation(verdict.get());
}

// Uploads the files to the saved inference; they are then where its
// pipeline is detected.
std::vector<std::string> upload_to_inference(const ClientValue& client, const std::string& model_id,
                                             std::optional<int32_t> inference_id, std::vector<std::string> uploads,
                                             PyObject* on_progress) {
  if (!inference_id) {
    throw_value_error("Inference was saved but the server returned no inferenceId, so artifacts were not uploaded.");
  }
  try {
    upload_model_artifacts(client, model_id, *inference_id, uploads, kModelFileCategory, std::nullopt, true,
                           std::nullopt, on_progress == Py_None ? PyRef() : PyRef::borrow(on_progress));
  } catch (...) {
    throw_runtime_error(
        strfmt("Inference {} was saved but uploading its artifacts failed: {}", *inference_id, current_failure_text()));
  }
  return uploads;
}

// Without uploads the pipeline is detected from the model path, if any.
std::vector<std::string> model_path_only(const Benchmarks& benchmarks) {
  if (benchmarks.model_path) return {*benchmarks.model_path};
  return {};
}

// The pipeline step's status for the answer; the attachment reports its
// failures there rather than raising them.
JsonValue attach_pipeline_to_inference(const ClientValue& client, const Benchmarks& benchmarks,
                                       const std::string& model_id, std::optional<int32_t> inference_id,
                                       const std::vector<std::string>& detection_paths, PyObject* pipeline,
                                       std::optional<int32_t> pipeline_type, PyObject* model,
                                       const std::optional<std::string>& entrypoint) {
  std::vector<std::string> candidates;
  if (benchmarks.project_files) {
    for (const BenchmarkFileInformation& file : *benchmarks.project_files) candidates.push_back(file.file_name);
  }
  return attach_inference_pipeline(client, model_id, inference_id.value_or(0), detection_paths, pipeline,
                                   pipeline_type.value_or(kBenchmarkPipelineType), model, entrypoint, candidates,
                                   std::nullopt);
}

// The version to link: the caller's, else the one assigned beforehand, else
// the one holding the inference, created when it is missing.
int32_t version_to_link(const ClientValue& client, const Benchmarks& benchmarks, const std::string& model_id,
                        std::optional<int32_t> inference_id, std::optional<int32_t> model_version_id,
                        std::optional<int32_t> assigned) {
  if (model_version_id) return *model_version_id;
  if (assigned) return *assigned;
  if (!inference_id) {
    throw_value_error(
        "Inference was saved but the server returned no inferenceId, so it could not be versioned and linked to "
        "the benchmark.");
  }
  if (std::optional<int32_t> found = find_version_for_inference(client, model_id, *inference_id)) return *found;
  return create_version_for_inference(client, model_id, benchmarks.benchmark_id, *inference_id);
}

void link_to_benchmark(const ClientValue& client, Benchmarks& benchmarks, int32_t version) {
  try {
    complete_benchmark_inference(client, benchmarks.benchmark_id, version);
  } catch (...) {
    throw_runtime_error(strfmt("Inference was saved but linking it to benchmark {} failed: {}", benchmarks.benchmark_id,
                               current_failure_text()));
  }
  // The benchmark moved on; the next use reads its details again.
  benchmarks.cached_details.reset();
}

// The service's answer to the creation, with the pipeline step's status.
PyRef submission_answer(JsonValue created, JsonValue status) {
  if (JsonObject* object = created.if_object()) insert_pipeline_status(*object, std::move(status));
  return json_to_py(created);
}

// The saved result, the version to link, the files to upload and the model
// id are checked, and with `strict` the result validated, before anything
// is created on the server; only the inference id the server answers with
// is checked after.
PyRef submit_benchmark(Benchmarks& benchmarks, bool strict, std::optional<int32_t> model_version_id,
                       bool complete_inference, bool create_version, bool upload_artifacts,
                       std::optional<std::vector<std::string>> artifact_paths, PyObject* on_progress,
                       bool attach_pipeline, PyObject* pipeline, std::optional<int32_t> pipeline_type, PyObject* model,
                       std::optional<std::string> entrypoint) {
  BenchmarkResult document = saved_result(benchmarks);
  const std::optional<int32_t> assigned =
      complete_inference && !model_version_id ? assigned_version(benchmarks, create_version) : std::nullopt;
  const std::vector<std::string> uploads =
      upload_artifacts ? artifacts_to_upload(benchmarks, artifact_paths) : std::vector<std::string>();
  const std::string model_id = required_model_id(benchmarks);
  document.model_id = model_id;
  const std::string body = inference_body(document);

  ClassRef<ClientValue> borrowed = ClassRef<ClientValue>::borrow(benchmarks.client.get());
  const ClientValue& client = *borrowed;
  if (strict) validate_against_schema(client, model_id, document);
  JsonValue created = py_to_json(create_model_inference(client, model_id, body).get(), "create inference response");
  const std::optional<int32_t> inference_id = saved_inference_id(created);

  const std::vector<std::string> detection_paths =
      uploads.empty() ? model_path_only(benchmarks)
                      : upload_to_inference(client, model_id, inference_id, uploads, on_progress);
  JsonValue status = attach_pipeline
                         ? attach_pipeline_to_inference(client, benchmarks, model_id, inference_id, detection_paths,
                                                        pipeline, pipeline_type, model, entrypoint)
                         : PipelineAttachStatus::not_attached("skipped").to_json();
  if (complete_inference) {
    link_to_benchmark(client, benchmarks,
                      version_to_link(client, benchmarks, model_id, inference_id, model_version_id, assigned));
  }
  return submission_answer(std::move(created), std::move(status));
}

constexpr const char* kSubmitDoc =
    "Submit the saved benchmark result as a model inference.\n"
    "\n"
    "``strict`` (default ``True``) validates the result against the model's inference\n"
    "schema first.\n"
    "\n"
    "``complete_inference`` (default ``True``) links the saved inference to the benchmark,\n"
    "moving it from *Pending Inference* to *Inference Completed*. The model version is\n"
    "``model_version_id`` when given, else the benchmark's ``mlmodelVersionId`` when one\n"
    "was assigned, else the version holding the inference just saved, which\n"
    "``create_version`` (default ``True``) creates when it is missing.\n"
    "\n"
    "``upload_artifacts`` also uploads the model files to the new inference:\n"
    "``artifact_paths`` when given, otherwise the ``model_path`` of :meth:`save_benchmark`.\n"
    "Large weight files go through a resumable multipart session, and ``on_progress``\n"
    "receives ``(file_name, bytes_sent, total_bytes, percent)``.\n"
    "\n"
    "After the artifacts, a pipeline draft is detected from the running program and PUT\n"
    "on the inference before the version is created (Velto \u2265 2.14 has this route; a\n"
    "missing route is skipped). ``attach_pipeline=False`` skips the step; ``pipeline``\n"
    "gives an explicit body.\n"
    "\n"
    "Example::\n"
    "\n"
    "    benchmark.save_benchmark(predictions, metrics, model_path=\"./model\")\n"
    "    benchmark.submit_benchmark(upload_artifacts=True)";

}  // namespace

MemberDef submit_benchmark_row() {
  return method<&submit_benchmark>(
      "submit_benchmark",
      "($self, strict=True, model_version_id=None, complete_inference=True, create_version=True, "
      "upload_artifacts=False, artifact_paths=None, on_progress=None, attach_pipeline=True, pipeline=None, "
      "pipeline_type=None, model=None, entrypoint=None)",
      kSubmitDoc);
}

}  // namespace velto
