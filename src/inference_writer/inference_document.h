// The inference result document that the model service stores under
// "inferenceResult", and what the writer derives while making it: the
// artifact file markers, predictions normalised to the shape the model's
// inference schema expects, the summary of that schema and the joined
// errors of a failed validation. Everything here works on JSON values and
// looks at local files read-only; nothing talks to the server.
//
//   build_inference_result     from the caller's predictions and metrics
//   complete_inference_result  a document the caller built, given the
//                              model id, benchmark id and markers it lacks
//   collect_file_information   the file markers of artifact paths
//
// Every object is a sorted-key JsonObject, so the document reaches the
// server with its keys in ascending order at every depth.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"

namespace velto {

// Files larger than this (1 GiB) are not read for their marker's hash.
inline constexpr std::uint64_t kMarkerHashLimitBytes = 1073741824;

// One marker per file of the paths (folders walked, the first file of
// each name kept): {"fileHash", "fileName", "fileSize", "fileType"}, the
// size as a decimal string ("0" when unreadable), the hash the file's git
// blob id (empty above the limit or when hashing fails), the type the text
// after the name's last dot. ValueError "Artifact path does not exist: {}"
// for the first path that is neither a folder nor a file.
JsonArray collect_file_information(const std::vector<std::string>& paths);

// The single required string key of the schema's predicted object, which a
// bare predicted string is wrapped under; nothing when there is none or no
// schema.
std::optional<std::string> predicted_wrap_key(const JsonValue* schema);

// One prediction with "entityId" (a non-empty string; a number becomes its
// JSON text) and "predicted" (never null, a bare string wrapped under the
// wrap key), "entity_id" and "prediction" folded in; other keys kept.
// ValueError "prediction #{index} ..." when it cannot be made so.
JsonValue normalize_prediction(JsonValue prediction, std::size_t index, const std::optional<std::string>& wrap_key);

// {"benchmarkId", "fileInformation": null, "modelId", "modelInformation",
// "results": {"metrics", "predictions"}}. ValueError for predictions that
// are not a non-empty list of good predictions (the first bad one is
// named), then for metrics that are not an object.
JsonValue build_inference_result(const std::string& model_id, const std::optional<std::string>& benchmark_id,
                                 const std::optional<JsonValue>& predictions, const std::optional<JsonValue>& metrics,
                                 const JsonArray& markers, const JsonValue* schema);

// The caller's document (an object; any other value becomes its
// "results") with "modelId", "benchmarkId" (when given) and
// "modelInformation" (when there are markers) added only where absent.
JsonValue complete_inference_result(JsonValue document, const std::string& model_id,
                                    const std::optional<std::string>& benchmark_id, const JsonArray& markers);

// {"isCustomized", "kind", "schemaVersion", "source"} copied from the
// schema's top level, null where absent.
JsonValue summarize_inference_schema(const JsonValue& schema);

// The string entries of a validation's "errors", joined with "; ".
std::string join_validation_errors(const JsonArray& errors);

}  // namespace velto
