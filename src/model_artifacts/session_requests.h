// The five requests on an artifact upload session of the model service:
// create, presigned part URLs, complete, get and abort. Each goes through
// the JSON request core with the bearer token and keeps the interpreter
// lock while it waits; none retries or waits (admission waits belong to
// the session driver).
//
//   POST   {models}/inferences/files/{model_id}/{inference_id}/upload-session
//   POST   .../upload-session/{upload_id}/part-urls
//   POST   .../upload-session/{upload_id}/complete
//   GET    .../upload-session/{upload_id}
//   DELETE .../upload-session/{upload_id}
//
// model_id and upload_id go into the path unchanged (a "/" in them adds a
// level), inference_id in decimal.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/pyref.h"
#include "client/client.h"
#include "model_artifacts/upload_checkpoint.h"

namespace velto {

inline constexpr const char* kModelsPath = "/model-micro-services/v2/models";
inline constexpr const char* kFileCategoryRange =
    "file_category must be 1\u20136 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other, 6 Prediction output)";

// Whether a file category is one of 1..6.
constexpr bool is_file_category(std::int32_t category) { return category >= 1 && category <= 6; }

// Token check, then GET / DELETE; the decoded answer.
PyRef get_model_artifact_upload_session(const ClientValue& client, const std::string& model_id,
                                        std::int32_t inference_id, const std::string& upload_id);
PyRef abort_model_artifact_upload_session(const ClientValue& client, const std::string& model_id,
                                          std::int32_t inference_id, const std::string& upload_id);

// Checks, in this order and before anything is sent: the file name (not
// empty, no "/", no "\", no ".."), the size (not 0), a given category
// (1..6); then the token. Body {"bytesExpected", "checksumSha256" when
// given, "fileCategory" when given, "fileName"}. The decoded answer.
PyRef create_upload_session(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                            const std::string& file_name, std::uint64_t size, std::optional<std::int32_t> file_category,
                            const std::optional<std::string>& checksum);

// What a create answer must hold: a string "uploadId" and an integer
// "partSize" of at least 1.
struct UploadSessionAnswer {
  std::string upload_id;
  std::uint64_t part_size = 0;
};
UploadSessionAnswer read_upload_session_answer(PyObject* answer);

// One (part number, presigned URL) pair per usable entry of the answer's
// "parts", in answer order, numbers asked for or not.
std::vector<std::pair<std::int32_t, std::string>> request_part_urls(const ClientValue& client,
                                                                    const std::string& model_id,
                                                                    std::int32_t inference_id,
                                                                    const std::string& upload_id,
                                                                    const std::vector<std::int32_t>& part_numbers);

// Body {"parts": [{"etag", "partNumber"}, ...]} in ascending part order.
PyRef complete_upload_session(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                              const std::string& upload_id, const UploadedParts& parts);

}  // namespace velto
