/*
 * Builds the JSON documents that describe an inference run: markers for the model's files,
 * normalized prediction entries, a full result document or the completion of one the caller wrote,
 * a schema summary and a joined error text. build_inference_result derives the wrap key from the
 * schema once, then normalizes each entry with it, so a bare predicted string is wrapped only when
 * the schema allows it.
 */
#include "inference_writer/inference_document.h"

#include <sys/stat.h>

#include <initializer_list>
#include <string_view>

#include "binding/pyerror.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "model_artifacts/artifact_upload.h"
#include "utils/file_utils.h"
#include "utils/git_utils.h"

namespace velto {
namespace {

JsonValue file_marker(const std::string& path, std::string_view name) {
  // When stat fails the size is reported as 0, which is within the hash limit, so hashing is still
  // tried; files above the limit get an empty fileHash.
  struct stat facts {};
  const std::uint64_t size = ::stat(path.c_str(), &facts) == 0 ? static_cast<std::uint64_t>(facts.st_size) : 0;
  std::string hash;
  if (size <= kMarkerHashLimitBytes) {
    try {
      hash = git_blob_id(path, check_pending_signals);
    } catch (const Error&) {
      // An unreadable file is still described, without its hash; Ctrl-C
      // while it is hashed is no velto::Error and ends the call.
    }
  }
  // The size is sent as decimal text, so a 1536-byte file gives fileSize "1536".
  return JsonValue(JsonObject{
      {"fileHash", JsonValue(std::move(hash))},
      {"fileName", JsonValue(name)},
      {"fileSize", JsonValue(strfmt("{}", size))},
      {"fileType", JsonValue(file_extension(name))},
  });
}

// The value reached by following `keys` through nested objects, or null.
const JsonValue* follow(const JsonValue* value, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // A missing key at any depth ends the walk with null; a null start gives null at once.
    if (value == nullptr) return nullptr;
    value = value->find(key);
  }
  return value;
}

[[noreturn]] void prediction_error(std::size_t index, std::string_view problem) {
  // The problem text is appended directly, so index 2 with " must be an object" reads "prediction
  // #2 must be an object".
  throw_value_error(strfmt("prediction #{}{}", index, problem));
}

// Moves `alias` to `key` unless `key` is there already; the alias goes
// either way.
void fold_alias(JsonObject& map, std::string_view alias, std::string key) {
  JsonValue* found = map.find(alias);
  if (found == nullptr) return;
  JsonValue value = std::move(*found);
  map.erase(alias);
  // With both {"entity_id": "a", "entityId": "b"} present, the result is {"entityId": "b"}.
  if (!map.contains(key)) map.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace

JsonArray collect_file_information(const std::vector<std::string>& paths) {
  JsonArray markers;
  for (const std::string& file : artifact_files(paths)) {
    // artifact_files keeps only files with a valid UTF-8 name.
    markers.push_back(file_marker(file, *last_path_component(file)));
  }
  return markers;
}

std::optional<std::string> predicted_wrap_key(const JsonValue* schema) {
  // Walks the schema to the item schema of results.predictions[].predicted; a null schema or any
  // missing step gives no key.
  const JsonValue* predicted = follow(
      schema, {"schemaJson", "properties", "results", "properties", "predictions", "items", "properties", "predicted"});
  if (predicted == nullptr) return std::nullopt;
  const JsonValue* required = predicted->find("required");
  const JsonArray* names = required ? required->if_array() : nullptr;
  // Only exactly one required name whose property declares type "string" qualifies: required
  // ["label"] with properties.label.type "string" gives "label", and two required names give none.
  if (names == nullptr || names->size() != 1 || !names->front().is_string()) return std::nullopt;
  const std::string& key = names->front().as_string();
  const JsonValue* type = follow(predicted, {"properties", key, "type"});
  if (type == nullptr || type->if_string() == nullptr || *type->if_string() != "string") return std::nullopt;
  return key;
}

JsonValue normalize_prediction(JsonValue prediction, std::size_t index, const std::optional<std::string>& wrap_key) {
  JsonObject* found = prediction.if_object();
  if (found == nullptr) prediction_error(index, " must be an object");
  JsonObject map = std::move(*found);

  fold_alias(map, "entity_id", "entityId");
  JsonValue* entity = map.find("entityId");
  // A numeric entityId is replaced by its JSON text, so 42 becomes "42"; an empty string, another
  // type or no entityId fails.
  if (entity != nullptr && entity->is_number()) {
    *entity = JsonValue(write_json(*entity));
  } else if (entity == nullptr || !entity->is_string() || entity->as_string().empty()) {
    prediction_error(index, " is missing a non-empty entityId");
  }

  fold_alias(map, "prediction", "predicted");
  JsonValue* predicted = map.find("predicted");
  // An explicit null counts as missing.
  if (predicted == nullptr || predicted->is_null()) prediction_error(index, " is missing 'predicted'");
  // With wrap key "label" the string "cat" becomes {"label": "cat"}; objects and other non-null
  // values pass unchanged.
  if (predicted->is_string()) {
    if (!wrap_key) {
      prediction_error(index,
                       ": a bare predicted string is only wrapped when the schema has a single required string key; "
                       "pass a dict matching get_model_inference_schema()");
    }
    *predicted = JsonValue(JsonObject{{*wrap_key, std::move(*predicted)}});
  }
  return JsonValue(std::move(map));
}

JsonValue build_inference_result(const std::string& model_id, const std::optional<std::string>& benchmark_id,
                                 const std::optional<JsonValue>& predictions, const std::optional<JsonValue>& metrics,
                                 const JsonArray& markers, const JsonValue* schema) {
  static const JsonArray kNone;
  // Absent predictions stand for an empty list and so fail with the not-empty message; a value
  // that is not a list fails first.
  const JsonArray* given = predictions ? predictions->if_array() : &kNone;
  if (given == nullptr) throw_value_error("predictions must be a list of objects");
  if (given->empty()) {
    throw_value_error("predictions must not be empty \u2014 the inference schema requires results.predictions[]");
  }
  const std::optional<std::string> wrap_key = predicted_wrap_key(schema);
  JsonArray normalized;
  normalized.reserve(given->size());
  // Each entry is copied before normalizing, so the caller's predictions stay unchanged; the index
  // in errors is zero-based.
  for (std::size_t i = 0; i < given->size(); ++i) normalized.push_back(normalize_prediction((*given)[i], i, wrap_key));

  JsonValue metric_values = JsonValue(JsonObject{});
  // Null metrics are treated like absent ones and give an empty object.
  if (metrics && !metrics->is_null()) {
    if (!metrics->is_object()) throw_value_error("metrics must be a dict of metric name -> value");
    metric_values = *metrics;
  }
  // fileInformation is always null here, and benchmarkId is null when not given.
  return JsonValue(JsonObject{
      {"benchmarkId", benchmark_id ? JsonValue(*benchmark_id) : JsonValue()},
      {"fileInformation", JsonValue()},
      {"modelId", JsonValue(model_id)},
      {"modelInformation", JsonValue(markers)},
      {"results",
       JsonValue(JsonObject{{"metrics", std::move(metric_values)}, {"predictions", JsonValue(std::move(normalized))}})},
  });
}

JsonValue complete_inference_result(JsonValue document, const std::string& model_id,
                                    const std::optional<std::string>& benchmark_id, const JsonArray& markers) {
  // A document that is not an object becomes the results member of a new object.
  if (!document.is_object()) document = JsonValue(JsonObject{{"results", std::move(document)}});
  JsonObject& object = document.as_object();
  // Keys the caller already set are never replaced; markers are added only when there are some.
  if (!object.contains("modelId")) object.insert_or_assign("modelId", model_id);
  if (benchmark_id && !object.contains("benchmarkId")) object.insert_or_assign("benchmarkId", *benchmark_id);
  if (!markers.empty() && !object.contains("modelInformation")) {
    object.insert_or_assign("modelInformation", JsonValue(markers));
  }
  return document;
}

JsonValue summarize_inference_schema(const JsonValue& schema) {
  JsonObject summary;
  for (std::string_view key : {"isCustomized", "kind", "schemaVersion", "source"}) {
    const JsonValue* value = schema.find(key);
    // Every one of the four keys appears in the summary, null when the schema lacks it.
    summary.insert_or_assign(std::string(key), value ? *value : JsonValue());
  }
  return JsonValue(std::move(summary));
}

std::string join_validation_errors(const JsonArray& errors) {
  std::string joined;
  bool first = true;
  for (const JsonValue& entry : errors) {
    const std::string* text = entry.if_string();
    // Entries that are not strings are skipped: ["a", 1, "b"] gives "a; b", and an empty list
    // gives an empty text.
    if (text == nullptr) continue;
    if (!first) joined += "; ";
    joined += *text;
    first = false;
  }
  return joined;
}

}  // namespace velto
