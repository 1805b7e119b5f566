/*
 * Builds the paths and JSON bodies for the upload session requests and reads their answers. Paths
 * come from session_path, whose upload_id form nests under the base one. Get, abort, create and
 * complete go through session_request, while request_part_urls calls fetch directly to get a
 * JsonValue it can pick apart. Every input check runs before the token is asked for or anything is
 * sent.
 */
#include "model_artifacts/session_requests.h"

#include <limits>

#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/json_writer.h"
#include "core/strfmt.h"

namespace velto {
namespace {

std::string session_path(const std::string& model_id, std::int32_t inference_id) {
  return strfmt("{}/inferences/files/{}/{}/upload-session", kModelsPath, model_id, inference_id);
}

// For example, model "m", inference 7 and upload "u" give
// "{kModelsPath}/inferences/files/m/7/upload-session/u".
std::string session_path(const std::string& model_id, std::int32_t inference_id, const std::string& upload_id) {
  return strfmt("{}/{}", session_path(model_id, inference_id), upload_id);
}

// ".." is refused anywhere in the name, not only as a whole component: "model..bin" fails, while
// "model.bin" passes.
bool is_bare_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// The answer's integer as a signed 64-bit value, when it is one.
std::optional<std::int64_t> as_i64(const JsonValue& value) {
  if (value.is_int()) return value.as_int();
  // An unsigned value above INT64_MAX yields nothing, and its entry is then skipped by the caller.
  if (value.is_uint() && value.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.as_uint());
  return std::nullopt;
}

}  // namespace

PyRef get_model_artifact_upload_session(const ClientValue& client, const std::string& model_id,
                                        std::int32_t inference_id, const std::string& upload_id) {
  return session_request(client, "GET", session_path(model_id, inference_id, upload_id));
}

PyRef abort_model_artifact_upload_session(const ClientValue& client, const std::string& model_id,
                                          std::int32_t inference_id, const std::string& upload_id) {
  return session_request(client, "DELETE", session_path(model_id, inference_id, upload_id));
}

PyRef create_upload_session(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                            const std::string& file_name, std::uint64_t size, std::optional<std::int32_t> file_category,
                            const std::optional<std::string>& checksum) {
  // The order of these checks is the order of the errors a caller can see: name, then size, then
  // category.
  if (!is_bare_file_name(file_name)) throw_value_error("file_name must be a bare name without path separators or '..'");
  if (size == 0) throw_value_error("bytes_expected must be greater than 0");
  // An absent category is allowed; it is then left out of the body.
  if (file_category && !is_file_category(*file_category)) throw_value_error(kFileCategoryRange);
  JsonObject body;
  body.insert_or_assign("bytesExpected", JsonValue(size));
  if (checksum) body.insert_or_assign("checksumSha256", JsonValue(*checksum));
  if (file_category) body.insert_or_assign("fileCategory", JsonValue(*file_category));
  body.insert_or_assign("fileName", JsonValue(file_name));
  return session_request(client, "POST", session_path(model_id, inference_id), write_json(JsonValue(std::move(body))));
}

UploadSessionAnswer read_upload_session_answer(PyObject* answer) {
  // The answer must convert to JSON before any key is looked at.
  JsonValue value = py_to_json(answer, "upload session");
  const JsonValue* upload_id = value.find("uploadId");
  if (upload_id == nullptr || !upload_id->is_string()) throw_value_error("Upload session response has no uploadId");
  const JsonValue* part_size = value.find("partSize");
  // A zero, negative or non-integer partSize is refused here, so the part count computed from it
  // later never divides by zero.
  if (part_size == nullptr || !part_size->is_uint() || part_size->as_uint() < 1)
    throw_value_error("Upload session response has no usable partSize");
  return UploadSessionAnswer{upload_id->as_string(), part_size->as_uint()};
}

std::vector<std::pair<std::int32_t, std::string>> request_part_urls(const ClientValue& client,
                                                                    const std::string& model_id,
                                                                    std::int32_t inference_id,
                                                                    const std::string& upload_id,
                                                                    const std::vector<std::int32_t>& part_numbers) {
  // Refused before the token check or any request.
  if (part_numbers.empty()) throw_value_error("part_numbers must not be empty");
  JsonArray numbers;
  numbers.reserve(part_numbers.size());
  for (std::int32_t number : part_numbers) numbers.emplace_back(number);
  // For example, the numbers {1, 2} give the body {"partNumbers":[1,2]}.
  std::string body = write_json(JsonValue(JsonObject{{"partNumbers", JsonValue(std::move(numbers))}}));
  std::string token = require_token(client);
  JsonValue value = fetch<JsonValue>(client, "POST", session_path(model_id, inference_id, upload_id) + "/part-urls",
                                     body, token, "upload part urls");

  std::vector<std::pair<std::int32_t, std::string>> urls;
  const JsonValue* parts = value.find("parts");
  // A missing or non-array "parts" gives an empty list, not an error; a caller then finds no URL
  // for its part.
  if (parts == nullptr || !parts->is_array()) return urls;
  for (const JsonValue& entry : parts->as_array()) {
    const JsonValue* number = entry.find("partNumber");
    const JsonValue* url = entry.find("url");
    // Entries lacking a number or a string URL are dropped silently, as are numbers that as_i64
    // rejects.
    if (number == nullptr || url == nullptr || !url->is_string()) continue;
    std::optional<std::int64_t> n = as_i64(*number);
    if (!n) continue;
    // The low 32 bits, as the part numbers of a session are held.
    urls.emplace_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*n)), url->as_string());
  }
  return urls;
}

PyRef complete_upload_session(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                              const std::string& upload_id, const UploadedParts& parts) {
  // Refused before the token check or any request.
  if (parts.empty()) throw_value_error("parts must not be empty");
  JsonArray list;
  list.reserve(parts.size());
  // UploadedParts is a std::map, so the list is in ascending part number order.
  for (const auto& [number, etag] : parts) {
    list.emplace_back(JsonObject{{"etag", JsonValue(etag)}, {"partNumber", JsonValue(number)}});
  }
  std::string body = write_json(JsonValue(JsonObject{{"parts", JsonValue(std::move(list))}}));
  return session_request(client, "POST", session_path(model_id, inference_id, upload_id) + "/complete", body);
}

}  // namespace velto
