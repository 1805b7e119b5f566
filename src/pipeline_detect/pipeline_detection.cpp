/*
 * Proposes a pipeline draft from three framework signals: the artifact file names (through
 * artifact_signals), the module of the model object's class, and the first framework module found
 * in sys.modules. detect_pipeline prefers the artifact framework, then the model's, then the
 * process's, and gives up when the artifacts name two or more. Its draft's pipelineConfig records
 * the framework, the files and modules seen, the entrypoint, the interpreter version and the model
 * class. Every Python read goes through probe, so a value that cannot be read only leaves its key
 * out. detect_model_pipeline exposes this to Python with no HTTP.
 */
#include "pipeline_detect/pipeline_detection.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/client.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "pipeline_detect/artifact_scan.h"

namespace velto {
namespace {

// The reasons a status carries when detect_pipeline returns without a draft; with a draft the
// reason is kDetectedSource.
constexpr const char* kMixedArtifacts = "mixed artifact frameworks; pass pipeline=\u2026 to attach explicitly";
constexpr const char* kNoFramework = "no framework detected from process or artifacts";

// One module name to look for in sys.modules and the framework it maps to; several modules share a
// framework (onnxruntime and onnx both give "onnx").
struct ModuleProbe {
  const char* module;
  const char* framework;
};

// Loaded modules and the framework each one points to; the first loaded
// row gives the process framework.
constexpr std::array<ModuleProbe, 10> kModuleProbes{{
    {"transformers", "transformers"},
    {"torch", "pytorch"},
    {"onnxruntime", "onnx"},
    {"onnx", "onnx"},
    {"tensorflow", "tensorflow"},
    {"keras", "tensorflow"},
    {"sklearn", "sklearn"},
    {"paddle", "paddle"},
    {"jax", "jax"},
    {"flax", "jax"},
}};

// Usual entrypoint names, looked for among the caller's file names.
constexpr std::array<std::string_view, 6> kEntrypointNames{"eval.py",      "evaluate.py", "predict.py",
                                                           "inference.py", "infer.py",    "__main__.py"};

// Every probe goes through these: a failed read clears the Python error and
// gives nothing, so detection goes on without the value.
PyRef probe(PyObject* result) {
  // A null result means the call raised. Clearing the error keeps it from surfacing in a later,
  // unrelated call, and the empty PyRef tells the caller the value is absent.
  if (!result) PyErr_Clear();
  return PyRef::steal(result);
}

// Only a str or a str subclass gives text. The size is kept, so embedded NUL characters survive
// the copy into std::string.
std::optional<std::string> str_value(PyObject* value) {
  if (!value || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) {
    PyErr_Clear();  // a lone surrogate has no UTF-8 form
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> str_attribute(PyObject* object, const char* name) {
  PyRef value = probe(PyObject_GetAttrString(object, name));
  return str_value(value.get());
}

std::optional<int32_t> int32_attribute(PyObject* object, const char* name) {
  PyRef value = probe(PyObject_GetAttrString(object, name));
  if (!value || !PyLong_Check(value.get())) return std::nullopt;
  int overflow = 0;
  // A value beyond long long sets `overflow` and returns -1 without raising, so only a -1 with a
  // pending error is a failure. A number outside int32 (for example 3000000000) gives nothing
  // rather than a truncated value.
  const long long number = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(number);
}

// The probe rows whose module sys.modules holds, asked through the
// mapping's own __contains__; only a real True counts.
std::vector<const ModuleProbe*> loaded_framework_modules() {
  std::vector<const ModuleProbe*> loaded;
  PyRef sys = probe(PyImport_ImportModule("sys"));
  if (!sys) return loaded;
  PyRef modules = probe(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return loaded;
  // Asking through the mapping's __contains__ means any answer other than exactly True leaves the
  // row out: a false value, a truthy non-bool, or an error that probe clears.
  PyRef contains = probe(PyUnicode_FromString("__contains__"));
  if (!contains) return loaded;
  for (const ModuleProbe& row : kModuleProbes) {
    PyRef name = probe(PyUnicode_FromString(row.module));
    if (!name) continue;
    PyRef answer = probe(PyObject_CallMethodOneArg(modules.get(), contains.get(), name.get()));
    // Rows are kept in table order, not import order, so with both torch and transformers loaded,
    // loaded.front() is the transformers row.
    if (answer.get() == Py_True) loaded.push_back(&row);
  }
  return loaded;
}

// The framework a model class's module names, by the first rule that holds.
std::optional<std::string> model_framework(std::string_view module) {
  // The module is lowercased, and the checks run in this order. So "torch.onnx.utils" gives
  // "pytorch", because torch is tested before onnx, and "keras.src.models" gives "tensorflow".
  const std::string m = ascii_lower(module);
  auto starts = [&](std::string_view prefix) { return m.starts_with(prefix); };
  auto holds = [&](std::string_view part) { return m.find(part) != std::string::npos; };
  if (starts("transformers")) return "transformers";
  if (starts("torch")) return "pytorch";
  if (holds("onnx")) return "onnx";
  if (starts("tensorflow")) return "tensorflow";
  if (holds("keras")) return "tensorflow";
  if (starts("sklearn")) return "sklearn";
  if (starts("paddle")) return "paddle";
  if (starts("jax") || starts("flax")) return "jax";
  return std::nullopt;
}

struct ModelFacts {
  std::optional<std::string> framework;
  std::optional<std::string> class_text;  // "module.QualName"
};

// The module and name come from the model's type, not the instance. __qualname__ is preferred so a
// nested class keeps its enclosing names. The framework can be set even when class_text stays
// empty.
ModelFacts read_model_class(PyObject* model) {
  ModelFacts facts;
  if (!model) return facts;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(model));
  const std::optional<std::string> module = str_attribute(type, "__module__");
  if (module) facts.framework = model_framework(*module);
  std::optional<std::string> name = str_attribute(type, "__qualname__");
  if (!name) name = str_attribute(type, "__name__");
  if (module && name && !module->empty() && !name->empty()) facts.class_text = strfmt("{}.{}", *module, *name);
  return facts;
}

// The entrypoint: the caller's own, else the main script's file name, else
// the first usual name found among the candidates (spelled as listed).
std::optional<std::string> resolve_entrypoint(const std::optional<std::string>& given,
                                              const std::vector<std::string>& candidate_names) {
  // An empty string counts as no entrypoint given.
  if (given && !given->empty()) return given;
  if (PyRef main = probe(PyImport_ImportModule("__main__"))) {
    const std::optional<std::string> file = str_attribute(main.get(), "__file__");
    // A main module run with -c reports "-c" as its file, which is not a script name.
    if (file && !file->empty() && *file != "-c") {
      const std::optional<std::string_view> name = last_path_component(*file);
      if (name) return std::string(*name);
    }
  }
  // The outer loop runs over the usual names, so their order wins over the candidates' order. The
  // match ignores ASCII case, so a candidate "Predict.py" returns "predict.py".
  for (std::string_view usual : kEntrypointNames) {
    for (const std::string& candidate : candidate_names) {
      if (ascii_lower(candidate) == usual) return std::string(usual);
    }
  }
  return std::nullopt;
}

// "3.11" for the running interpreter; nothing when it cannot be read.
std::optional<std::string> python_version() {
  // Both parts must read as int32, or no version is given.
  PyRef sys = probe(PyImport_ImportModule("sys"));
  if (!sys) return std::nullopt;
  PyRef info = probe(PyObject_GetAttrString(sys.get(), "version_info"));
  if (!info) return std::nullopt;
  const std::optional<int32_t> major = int32_attribute(info.get(), "major");
  const std::optional<int32_t> minor = int32_attribute(info.get(), "minor");
  if (!major || !minor) return std::nullopt;
  return strfmt("{}.{}", *major, *minor);
}

JsonValue string_array(const std::vector<std::string>& items) {
  return JsonValue(JsonArray(items.begin(), items.end()));
}

}  // namespace

PipelineAttachStatus detect_pipeline(const std::vector<std::string>& artifact_paths, PyObject* model,
                                     const std::optional<std::string>& entrypoint,
                                     const std::vector<std::string>& candidate_names, int32_t pipeline_type) {
  // Artifacts are scanned before the process and the model are probed, and all three feed the
  // candidates even when no draft follows.
  const ArtifactSignals signals = artifact_signals(scan_artifacts(artifact_paths));
  const std::vector<const ModuleProbe*> loaded = loaded_framework_modules();
  const std::optional<std::string> process_framework =
      loaded.empty() ? std::nullopt : std::optional<std::string>(loaded.front()->framework);
  const ModelFacts model_facts = read_model_class(model);

  // The std::set removes duplicates and sorts by bytes, which gives `candidates` its order.
  std::set<std::string> considered(signals.frameworks.begin(), signals.frameworks.end());
  if (process_framework) considered.insert(*process_framework);
  if (model_facts.framework) considered.insert(*model_facts.framework);

  PipelineAttachStatus status;
  status.candidates.assign(considered.begin(), considered.end());
  // Two artifact frameworks leave the choice to the caller, whatever the
  // model or the process say.
  if (signals.frameworks.size() >= 2) {
    status.reason = kMixedArtifacts;
    return status;
  }
  // Artifact over model over process: with artifacts saying "onnx" and a torch model, the
  // framework is "onnx".
  const std::optional<std::string> framework = signals.framework       ? signals.framework
                                               : model_facts.framework ? model_facts.framework
                                                                       : process_framework;
  if (!framework) {
    status.reason = kNoFramework;
    return status;
  }

  std::vector<std::string> module_names;
  // Every loaded probe module is listed, not only the one that chose the framework.
  for (const ModuleProbe* row : loaded) module_names.emplace_back(row->module);
  JsonObject config{
      {"framework", JsonValue(*framework)},
      {"signals",
       JsonValue(JsonObject{{"files", string_array(signals.files)}, {"modules", string_array(module_names)}})},
      {"source", JsonValue(kDetectedSource)},
  };
  // insert_or_assign adds each optional key only when its value was found, so an unreadable
  // version or class leaves no key at all.
  if (std::optional<std::string> resolved = resolve_entrypoint(entrypoint, candidate_names)) {
    config.insert_or_assign("entrypoint", *resolved);
  }
  if (std::optional<std::string> version = python_version()) config.insert_or_assign("python", *version);
  if (model_facts.class_text) config.insert_or_assign("modelClass", *model_facts.class_text);

  JsonObject draft{
      {"endpointUrl", JsonValue()},
      {"pipelineName", JsonValue(strfmt("auto: {}", *framework))},
      {"pipelineType", JsonValue(pipeline_type)},
  };
  // The artifact reference goes both into the config and onto the draft's top level.
  if (signals.artifact_ref) {
    config.insert_or_assign("artifactRef", *signals.artifact_ref);
    draft.insert_or_assign("artifactRef", *signals.artifact_ref);
  }
  draft.insert_or_assign("pipelineConfig", JsonValue(std::move(config)));

  // The reason doubles as the source marker, and `attached` is set as soon as there is a draft.
  status.reason = kDetectedSource;
  status.draft = JsonValue(std::move(draft));
  status.attached = true;
  return status;
}

namespace {

// The paths are converted after the type checks of the other arguments.
PyRef detect_model_pipeline(const ClientValue& /*client*/, PyObject* artifact_paths, PyObject* model,
                            std::optional<std::string> entrypoint, std::optional<int32_t> pipeline_type) {
  const std::vector<std::string> paths = FromPy<PathList>::convert(artifact_paths).paths;
  // None is read as no model, so read_model_class returns empty facts.
  if (model == Py_None) model = nullptr;
  // No candidate names are passed, so the entrypoint comes only from the argument or the main
  // script. A missing pipeline_type becomes 1.
  PipelineAttachStatus status = detect_pipeline(paths, model, entrypoint, {}, pipeline_type.value_or(1));
  return json_to_py(status.to_json());
}

constexpr const char* kDetectDoc =
    "Detect a pipeline draft from the running program and local artifact paths (no HTTP).";

}  // namespace

// The rows the client class registers; the text signature is what Python's help shows.
MethodRows pipeline_detection_methods() {
  return {
      method<&detect_model_pipeline>("detect_model_pipeline",
                                     "($self, artifact_paths=None, model=None, entrypoint=None, pipeline_type=None)",
                                     kDetectDoc),
  };
}

}  // namespace velto
