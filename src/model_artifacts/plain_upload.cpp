/*
 * Picks the transport for one artifact upload to an inference and runs the plain one.
 * upload_model_inference_file checks the category rules and the path, stats the file, then either
 * hands off to upload_session_with_defaults or calls plain_upload. plain_upload opens the file
 * without blocking, refuses what unsendable_file_text names, builds the query path and streams the
 * file as the form part "file" through upload_named_file_streamed. When the caller left
 * use_session unset, a plain attempt whose failure passes is_sync_cap_error is followed by a
 * session upload of the same file.
 */
#include "model_artifacts/plain_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "binding/pyerror.h"
#include "client/request.h"
#include "client/uploads.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "model_artifacts/session_requests.h"
#include "model_artifacts/upload_session.h"
#include "net/query.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

// Used when the caller passes no category; kFileCategoryRange lists 2 as Inference.
constexpr std::int32_t kDefaultCategory = 2;
// The only category that needs entity_id and field_name.
constexpr std::int32_t kPredictionOutputCategory = 6;

// Shared by every read failure here, including the stream's own error factory, so each failure
// carries the same "Cannot read file" form.
std::string cannot_read(const std::string& file_path, const std::string& reason) {
  return strfmt("Cannot read file {}: {}", file_path, reason);
}

// The text trimmed, or nothing when there is none or it is blank.
std::optional<std::string_view> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view value = trim_white_space(*text);
  // A whitespace-only value counts as absent, so "  " adds no query parameter and fails the
  // category 6 check just as a missing value does.
  if (value.empty()) return std::nullopt;
  return value;
}

std::string upload_path(const std::string& model_id, std::int32_t inference_id, std::int32_t category,
                        const std::optional<std::string>& entity_id, const std::optional<std::string>& field_name) {
  // For example, model "m1", inference 7, category 2 and no ids give
  // "{kModelsPath}/inferences/files/m1/7?file_category=2".
  return UrlQuery()
      .add("file_category", category)
      .add("entityId", trimmed(entity_id))
      .add("fieldName", trimmed(field_name))
      .after(strfmt("{}/inferences/files/{}/{}", kModelsPath, model_id, inference_id));
}

// The plain transport: one form, the file streamed into it.
PyRef plain_upload(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                   const std::string& file_path, std::int32_t category, bool replace,
                   const std::optional<std::string>& entity_id, const std::optional<std::string>& field_name) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer before
  // the check below could refuse it; a regular file's reads ignore it.
  UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw_value_error(cannot_read(file_path, os_error_text(errno)));
  struct stat st;
  // fstat on the open descriptor, so the type and size checked are those of the file actually
  // streamed, not whatever the path names later.
  if (::fstat(fd.get(), &st) != 0) throw_value_error(cannot_read(file_path, os_error_text(errno)));
  if (std::optional<std::string> reason = unsendable_file_text(st.st_mode))
    throw_value_error(cannot_read(file_path, *reason));
  const std::string file_name = artifact_upload_file_name(file_path);
  const std::string path = upload_path(model_id, inference_id, category, entity_id, field_name);
  // The token is checked only after the file has passed, so a bad file is reported before a
  // missing token.
  std::string token = require_token(client);
  // The size is fixed here from fstat; the lambda holds file_path by reference, which stays valid
  // because content lives only for this call.
  StreamedFileContent content{
      fd.get(), static_cast<std::uint64_t>(st.st_size),
      [&file_path](const std::string& reason) { return Error(ErrorKind::ValueError, cannot_read(file_path, reason)); }};
  return upload_named_file_streamed(client, replace ? "PATCH" : "POST", path, "file", content, file_name, token);
}

}  // namespace

// For example, "HTTPError: 413 Payload Too Large" matches, and so does "use_velto_ryn" once
// upper-cased.
bool is_sync_cap_error(std::string_view failure_text) {
  return failure_text.find("413") != std::string_view::npos ||
         ascii_upper(failure_text).find("USE_VELTO_RYN") != std::string::npos;
}

PyRef upload_model_inference_file(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                  const std::string& file_path, std::optional<std::int32_t> file_category, bool replace,
                                  std::optional<bool> use_session, const std::optional<std::string>& entity_id,
                                  const std::optional<std::string>& field_name) {
  const std::int32_t category = file_category.value_or(kDefaultCategory);
  if (!is_file_category(category)) throw_value_error(kFileCategoryRange);
  // Checked before the file is touched, so category errors come first.
  if (category == kPredictionOutputCategory && (!trimmed(entity_id) || !trimmed(field_name)))
    throw_value_error("file_category=6 (prediction output) requires entity_id and field_name");
  // The system cannot see past a NUL: such a path would name another file.
  if (file_path.find('\0') != std::string::npos) throw_value_error(cannot_read(file_path, os_error_text(EINVAL)));
  struct stat st;
  if (::stat(file_path.c_str(), &st) != 0) throw_value_error(cannot_read(file_path, os_error_text(errno)));
  // With no explicit choice, a 600 MiB file (629145600 bytes) goes to a session, while a file of
  // exactly 536870912 bytes takes the plain path.
  const bool session = use_session.value_or(static_cast<std::uint64_t>(st.st_size) > kSessionThresholdBytes);
  if (session) return upload_session_with_defaults(client, model_id, inference_id, file_path, category);
  // An explicit false means plain only, with no fallback on a size refusal.
  if (use_session)
    return plain_upload(client, model_id, inference_id, file_path, category, replace, entity_id, field_name);

  // The caller left the choice to us: a refusal for size is answered by a
  // session.
  try {
    return plain_upload(client, model_id, inference_id, file_path, category, replace, entity_id, field_name);
  } catch (...) {
    // Any failure that is not a size cap is rethrown unchanged; only a cap refusal falls through
    // to the session below.
    if (!is_sync_cap_error(current_failure_text())) throw;
  }
  return upload_session_with_defaults(client, model_id, inference_id, file_path, category);
}

}  // namespace velto
