#include "model_artifacts/upload_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "model_artifacts/part_upload.h"
#include "model_artifacts/session_requests.h"
#include "model_artifacts/upload_checkpoint.h"
#include "model_artifacts/upload_waits.h"
#include "utils/digest.h"
#include "utils/file_utils.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackFileName = "artifact.bin";
constexpr std::size_t kHashReadSize = 8388608;
constexpr std::uint32_t kAdmissionWaits = 5;
constexpr std::size_t kPartUrlBatch = 100;
constexpr const char* kAdmissionHint =
    "{} Hint: the server allows only a couple of concurrent large uploads per model \u2014 upload shards one at a "
    "time, or abort stale sessions with abort_model_artifact_upload_session().";

struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

FileFacts read_file_facts(const std::string& file_path) {
  // The system cannot see past a NUL: such a path would name another file.
  if (file_path.find('\0') != std::string::npos)
    throw_value_error(strfmt("Cannot read file {}: {}", file_path, os_error_text(EINVAL)));
  struct stat st;
  if (::stat(file_path.c_str(), &st) != 0)
    throw_value_error(strfmt("Cannot read file {}: {}", file_path, os_error_text(errno)));
  // A folder has metadata (and a size) of its own on Linux, and a FIFO or a
  // device would hold up the checksum for good; refusing them here keeps
  // the service from opening a session for them.
  if (std::optional<std::string> reason = unsendable_file_text(st.st_mode))
    throw_value_error(strfmt("Cannot read file {}: {}", file_path, *reason));
  return FileFacts{static_cast<std::uint64_t>(st.st_size),
                   st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0};
}

UniqueFd open_for_reading(const std::string& file_path) {
  UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_value_error(strfmt("Cannot open file {}: {}", file_path, os_error_text(errno)));
  return fd;
}

std::string hash_file(const std::string& file_path) {
  UniqueFd fd = open_for_reading(file_path);
  Digest digest = Digest::sha256();
  // The file may be of any size, and nothing else runs the signal handlers
  // until the first request: Ctrl-C is looked for between blocks.
  if (int err = digest.update_from_file(fd.get(), kHashReadSize, check_pending_signals); err != 0)
    throw Error(ErrorKind::OSError, strfmt("Failed to hash {}: {}", file_path, os_error_text(err)));
  return digest.hex();
}

bool is_admission_refusal(const std::string& text) {
  return text.find("429") != std::string::npos ||
         text.find("MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT") != std::string::npos;
}

double admission_wait_seconds(std::uint32_t attempt) {
  return std::min(5.0 * std::pow(2.0, std::min<std::uint32_t>(attempt, 5)), 60.0);
}

double part_retry_wait_seconds(std::uint64_t retry) { return std::pow(2.0, std::min<std::uint64_t>(retry, 5)); }

// The create request, sent again after a wait while the service refuses it
// for its admission limit (a "429" or the limit's code in the failure's
// text); every other failure passes through unchanged at once.
template <class Call>
PyRef create_with_admission_waits(const UploadSessionOptions& options, Call&& create) {
  const std::uint32_t waits = options.wait_for_slot ? kAdmissionWaits : 0;
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string text;
    try {
      return create();
    } catch (...) {
      text = current_failure_text();
      if (!is_admission_refusal(text)) throw;
    }
    if (attempt >= waits) throw_runtime_error(strfmt(kAdmissionHint, text));
    upload_wait(admission_wait_seconds(attempt));
  }
}

// Where the upload continues: a fresh session, or one found in the
// checkpoint with the parts it already holds.
struct SessionTarget {
  std::string upload_id;
  std::uint64_t part_size = 0;
  UploadedParts recorded;
};

bool is_pending_session(const JsonValue& answer, std::uint64_t part_size) {
  const JsonValue* status = answer.find("status");
  if (status == nullptr || !status->is_string() || ascii_lower(status->as_string()) != "pending") return false;
  const JsonValue* size = answer.find("partSize");
  return size != nullptr && size->is_uint() && size->as_uint() == part_size;
}

// The resume test: a usable checkpoint's session, or nothing (after
// deleting a checkpoint that can never be used again).
std::optional<SessionTarget> resume_from_checkpoint(const ClientValue& client, const std::string& model_id,
                                                    std::int32_t inference_id, const fs::path& checkpoint,
                                                    const FileFacts& facts) {
  std::optional<UploadState> state = load_upload_checkpoint(checkpoint);
  if (!state) return std::nullopt;
  if (state->bytes != facts.size || state->mtime != facts.mtime || state->part_size == 0) {
    delete_upload_checkpoint(checkpoint);
    return std::nullopt;
  }
  JsonValue answer;
  try {
    PyRef reply = get_model_artifact_upload_session(client, model_id, inference_id, state->upload_id);
    answer = py_to_json(reply.get(), "upload session");
  } catch (...) {
    drop_current_failure();
    return std::nullopt;  // the service may only be unreachable: keep the checkpoint
  }
  if (!is_pending_session(answer, state->part_size)) {
    delete_upload_checkpoint(checkpoint);
    return std::nullopt;
  }
  return SessionTarget{std::move(state->upload_id), state->part_size, std::move(state->parts)};
}

void report_progress(PyObject* on_progress, std::uint64_t sent, std::uint64_t total) {
  PyRef sent_py = check(PyLong_FromUnsignedLongLong(sent));
  PyRef total_py = check(PyLong_FromUnsignedLongLong(total));
  PyRef percent_py = check(PyLong_FromLongLong(session_progress_percent(sent, total)));
  PyObject* args[] = {sent_py.get(), total_py.get(), percent_py.get()};
  check(PyObject_Vectorcall(on_progress, args, 3, nullptr));
}

// One run's parts phase: everything it needs, and the parts it recorded.
class PartsPhase {
 public:
  PartsPhase(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
             const std::string& file_path, const std::string& file_name, const FileFacts& facts,
             const std::optional<fs::path>& checkpoint, const UploadSessionOptions& options, SessionTarget& target)
      : client_(client),
        model_id_(model_id),
        inference_id_(inference_id),
        file_path_(file_path),
        file_name_(file_name),
        facts_(facts),
        checkpoint_(checkpoint),
        options_(options),
        target_(target) {}

  void run() {
    const std::uint64_t part_size = target_.part_size;
    const std::uint64_t count = std::max<std::uint64_t>(1, facts_.size / part_size + (facts_.size % part_size != 0));
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      throw_value_error(strfmt("Upload session part size {} splits {} bytes into more parts than a session can number",
                               part_size, facts_.size));
    count_ = static_cast<std::int32_t>(count);
    sent_ = bytes_covered_by_parts(target_.recorded, part_size, facts_.size);
    UniqueFd file = open_for_reading(file_path_);
    std::string buffer;
    for (std::int64_t next = 1; next <= count_; ++next) {
      const auto n = static_cast<std::int32_t>(next);
      if (target_.recorded.contains(n)) continue;
      const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * part_size;
      if (offset >= facts_.size) continue;
      const std::uint64_t length = std::min(part_size, facts_.size - offset);
      read_part(file.get(), n, offset, length, buffer);
      std::string etag = send_part(n, buffer);
      target_.recorded.insert_or_assign(n, std::move(etag));
      urls_.erase(n);
      if (checkpoint_) save_upload_checkpoint(*checkpoint_, state());
      sent_ += length;
      if (options_.on_progress) report_progress(options_.on_progress.get(), sent_, facts_.size);
    }
  }

 private:
  void read_part(int fd, std::int32_t n, std::uint64_t offset, std::uint64_t length, std::string& buffer) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
      throw Error(ErrorKind::OSError,
                  strfmt("Failed to seek to part {} of {}: {}", n, file_path_, os_error_text(errno)));
    buffer.resize(static_cast<std::size_t>(length));
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const std::string reason = got == 0 ? "the file ended before the part" : os_error_text(errno);
        throw Error(ErrorKind::OSError, strfmt("Failed to read part {} of {}: {}", n, file_path_, reason));
      }
      filled += static_cast<std::size_t>(got);
    }
  }

  // Fetches presigned URLs for `n` and the parts after it that need one.
  void fetch_urls_from(std::int32_t n) {
    std::vector<std::int32_t> batch;
    for (std::int64_t next = n; next <= count_ && batch.size() < kPartUrlBatch; ++next) {
      const auto m = static_cast<std::int32_t>(next);
      if (!target_.recorded.contains(m) && !urls_.contains(m)) batch.push_back(m);
    }
    for (auto& [number, url] : request_part_urls(client_, model_id_, inference_id_, target_.upload_id, batch))
      urls_.insert_or_assign(number, std::move(url));
  }

  std::string send_part(std::int32_t n, std::string& buffer) {
    for (std::uint64_t retry = 0;; ++retry) {
      if (!urls_.contains(n)) fetch_urls_from(n);
      auto url = urls_.find(n);
      if (url == urls_.end()) throw_value_error(strfmt("No presigned URL returned for part {}", n));
      try {
        return block_on_part_upload_without_gil(*client_.runtime, client_.http, url->second, buffer);
      } catch (const Error& e) {
        if (e.kind() == ErrorKind::InternalFault) throw;
        if (retry >= options_.max_retries) {
          throw_runtime_error(strfmt("Part {} of {} failed after {} attempts: {}", n, count_,
                                     static_cast<std::uint64_t>(options_.max_retries) + 1, failure_text(e)));
        }
      }
      // The URL may have expired or been refused: the next try asks anew.
      urls_.erase(n);
      upload_wait(part_retry_wait_seconds(retry));
    }
  }

  UploadState state() const {
    return UploadState{target_.upload_id, file_name_, facts_.size, facts_.mtime, target_.part_size, target_.recorded};
  }

  const ClientValue& client_;
  const std::string& model_id_;
  std::int32_t inference_id_;
  const std::string& file_path_;
  const std::string& file_name_;
  const FileFacts& facts_;
  const std::optional<fs::path>& checkpoint_;
  const UploadSessionOptions& options_;
  SessionTarget& target_;
  std::int32_t count_ = 0;
  std::uint64_t sent_ = 0;
  std::map<std::int32_t, std::string> urls_;
};

// After Ctrl-C (or sys.exit() from the progress callback): the run ends,
// but the upload has not failed. The session stays open, neither aborted
// nor completed, and the checkpoint names it with every part acknowledged
// so far, so running the same upload again sends only the missing parts.
// It is written even before the first part: the open session would
// otherwise be named by nothing, and it holds one of the service's few
// upload slots.
void keep_session_for_resume(const std::string& file_name, const FileFacts& facts, const SessionTarget& target,
                             const std::optional<fs::path>& checkpoint) noexcept {
  if (!checkpoint) return;
  try {
    save_upload_checkpoint(*checkpoint, UploadState{target.upload_id, file_name, facts.size, facts.mtime,
                                                    target.part_size, target.recorded});
  } catch (...) {
    // No memory for the record: the parts already saved stay on disk.
  }
}

// After a failed parts phase: the session is given up on the server (its
// answer and any failure of it do not matter) and the checkpoint goes.
void abandon_session(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                     const SessionTarget& target, const std::optional<fs::path>& checkpoint) noexcept {
  try {
    abort_model_artifact_upload_session(client, model_id, inference_id, target.upload_id);
  } catch (...) {
    // The failure that led here is the one to report.
  }
  if (checkpoint) delete_upload_checkpoint(*checkpoint);
}

}  // namespace

std::int64_t session_progress_percent(std::uint64_t sent, std::uint64_t total) noexcept {
  if (total == 0) return 100;
  const double percent = std::round(static_cast<double>(sent) / static_cast<double>(total) * 100.0);
  return static_cast<std::int64_t>(percent);
}

std::uint64_t bytes_covered_by_parts(const std::map<std::int32_t, std::string>& parts, std::uint64_t part_size,
                                     std::uint64_t size) noexcept {
  std::uint64_t covered = 0;
  for (const auto& entry : parts) {
    const std::int32_t n = entry.first;
    if (n < 1) continue;
    const std::uint64_t index = static_cast<std::uint64_t>(n) - 1;
    if (part_size != 0 && index > std::numeric_limits<std::uint64_t>::max() / part_size) continue;
    const std::uint64_t offset = index * part_size;
    if (offset >= size) continue;
    covered += std::min(part_size, size - offset);
  }
  return covered;
}

std::string artifact_upload_file_name(const std::string& file_path) {
  std::optional<std::string_view> last = last_path_component(file_path);
  if (!last || !is_valid_utf8(*last)) return kFallbackFileName;
  return std::string(*last);
}

PyRef upload_model_artifact_session(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                    const std::string& file_path, UploadSessionOptions options) {
  const FileFacts facts = read_file_facts(file_path);
  const std::string file_name = artifact_upload_file_name(file_path);
  const std::optional<fs::path> checkpoint =
      upload_checkpoint_path(model_id, inference_id, file_path, facts.size, facts.mtime);

  std::optional<SessionTarget> target;
  if (options.resume && checkpoint) target = resume_from_checkpoint(client, model_id, inference_id, *checkpoint, facts);
  if (!target) {
    std::optional<std::string> digest;
    if (options.checksum) digest = hash_file(file_path);
    PyRef answer = create_with_admission_waits(options, [&] {
      return create_upload_session(client, model_id, inference_id, file_name, facts.size, options.file_category,
                                   digest);
    });
    UploadSessionAnswer created = read_upload_session_answer(answer.get());
    target = SessionTarget{std::move(created.upload_id), created.part_size, {}};
  }

  try {
    PartsPhase(client, model_id, inference_id, file_path, file_name, facts, checkpoint, options, *target).run();
  } catch (...) {
    if (current_failure_is_interruption())
      keep_session_for_resume(file_name, facts, *target, checkpoint);
    else
      abandon_session(client, model_id, inference_id, *target, checkpoint);
    throw;
  }

  // The checkpoint has served its purpose whatever the complete request
  // answers: a repeat of the call then starts a new session. Only Ctrl-C
  // keeps it, since the request may not have reached the service: a repeat
  // then finds the session still pending and completes it at once.
  PyRef answer;
  try {
    answer = complete_upload_session(client, model_id, inference_id, target->upload_id, target->recorded);
  } catch (...) {
    if (checkpoint && !current_failure_is_interruption()) delete_upload_checkpoint(*checkpoint);
    throw;
  }
  if (checkpoint) delete_upload_checkpoint(*checkpoint);
  return answer;
}

PyRef upload_session_with_defaults(const ClientValue& client, const std::string& model_id, std::int32_t inference_id,
                                   const std::string& file_path, std::int32_t file_category) {
  UploadSessionOptions options;
  options.file_category = file_category;
  return upload_model_artifact_session(client, model_id, inference_id, file_path, std::move(options));
}

}  // namespace velto
