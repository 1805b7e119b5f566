// One local file sent to an inference of a model as an artifact: in one
// multipart request ("the plain upload"), or through a resumable upload
// session when the caller asks for one, when the file is larger than the
// session threshold and the caller did not decide, or when the service
// refuses the plain upload as too large and the caller did not decide.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/pyref.h"
#include "client/client.h"

namespace velto {

// Files strictly larger than this go to a session when the caller did not
// choose (512 MiB).
inline constexpr std::uint64_t kSessionThresholdBytes = 536870912;

// True when a failure's text ("TypeName: message") says the service's
// synchronous cap was hit: "413" anywhere, or "USE_VELTO_RYN" in its
// ASCII-upper-cased form.
bool is_sync_cap_error(std::string_view failure_text);

// The upload. `file_category` defaults to 2 (Inference) and must be 1..6;
// category 6 needs a non-blank entity_id and field_name. The plain
// transport streams the file from disk (so memory does not grow with the
// file) to POST (PATCH with `replace`)
//   /model-micro-services/v2/models/inferences/files/{model_id}/{inference_id}?file_category={c}
//   [&entityId={trimmed, encoded}][&fieldName={trimmed, encoded}]
// as the form part "file", after the file has been opened and before the
// token is checked. With `use_session` absent a refusal that passes
// is_sync_cap_error is answered by a session instead. Returns the decoded
// reply, or what the session returns. Failures: ValueError for the
// category rules and "Cannot read file {}: {}" (also for a file that is
// not a regular one, before anything is sent); the request layer's
// failures; the session's failures.
PyRef upload_model_inference_file(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                  const std::string& file_path, std::optional<std::int32_t> file_category, bool replace,
                                  std::optional<bool> use_session, const std::optional<std::string>& entity_id,
                                  const std::optional<std::string>& field_name);

}  // namespace velto
