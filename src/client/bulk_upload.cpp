#include "client/bulk_upload.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/json_bridge.h"
#include "binding/pyerror.h"
#include "client/request.h"
#include "client/worker_wait.h"
#include "core/json_reader.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "net/failure_mapping.h"
#include "net/headers.h"
#include "net/multipart.h"

namespace velto {
namespace {

constexpr const char* kFallbackFileName = "upload.bin";

// Closes the file when the body stream that reads it goes away, on
// whichever thread that is.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int code) {
  char buffer[256];
  // GNU strerror_r hands back the text, in `buffer` or in static storage.
  return strerror_r(code, buffer, sizeof buffer);
}

std::unique_ptr<OpenFile> open_for_upload(const std::string& file_path) {
  int fd;
  do {
    fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error(ErrorKind::OSError, strfmt("Cannot open {}: {}", file_path, errno_text(errno)));
  auto file = std::make_unique<OpenFile>(fd);
  // Linux opens a folder for reading, and the first read would then fail
  // with the form half sent; refuse it up front like any file that cannot
  // be read.
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Error(ErrorKind::OSError, strfmt("Cannot open {}: {}", file_path, errno_text(EISDIR)));
  }
  return file;
}

// The file's part of the bulk form: chunks of at most kStreamChunkSize
// bytes, read only as the HTTP client asks for more, each counted for the
// progress report.
class BulkFileReader {
 public:
  BulkFileReader(std::unique_ptr<OpenFile> file, std::shared_ptr<UploadProgress> progress)
      : file_(std::move(file)), progress_(std::move(progress)) {}

  std::size_t operator()(char* buffer, std::size_t capacity) {
    for (;;) {
      ssize_t got = ::read(file_->get(), buffer, std::min(capacity, kStreamChunkSize));
      if (got > 0) {
        upload_progress_hook(*progress_, static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (got == 0) return 0;
      if (errno != EINTR) throw Error(ErrorKind::OSError, errno_text(errno));
    }
  }

 private:
  std::shared_ptr<OpenFile> file_;
  std::shared_ptr<UploadProgress> progress_;
};

// Calls the callback with the lock taken on this thread; nothing it does
// reaches the upload, nor the log: a request it starts here is refused with
// the internal fault at every report, and that fault is dropped with the
// rest.
void report_progress(PyObject* callback, std::uint64_t sent, std::uint64_t total, std::int32_t percent) noexcept {
  GilAcquire gil;
  QuietInternalFaults quiet;
  PyObject* result = PyObject_CallFunction(callback, "KKi", static_cast<unsigned long long>(sent),
                                           static_cast<unsigned long long>(total), static_cast<int>(percent));
  if (result == nullptr)
    PyErr_Clear();
  else
    Py_DECREF(result);
}

bool is_non_empty_string(const JsonValue* member) noexcept {
  return member != nullptr && member->is_string() && !member->as_string().empty();
}

bool ascii_iequals(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Everything after the status has arrived, without the interpreter lock:
// the reply as a JSON value to hand back, or the error to raise. Every
// status, success included, is read as text first (charset decoded, bad
// bytes replaced, empty when the body broke off), so a parse failure
// speaks only with the JSON reader's words.
JsonValue read_upload_reply(const HttpResponse& response) {
  const long status = response.status;
  std::string text = response.text();
  if (status >= 200 && status <= 299) {
    try {
      return parse_json(text);
    } catch (const JsonParseError& e) {
      throw_value_error(strfmt("Failed to parse response: {}", e.what()));
    }
  }
  if (status == 400) {
    try {
      JsonValue reply = parse_json(text);
      if (is_job_reply(reply)) return reply;
    } catch (const JsonParseError&) {
      // Not JSON: an ordinary refusal.
    }
  }
  throw http_status_error(static_cast<unsigned>(status), std::move(text));
}

}  // namespace

SharedPyObject share_python_object(PyObject* obj) {
  Py_INCREF(obj);
  return SharedPyObject(obj, [](PyObject* o) noexcept { release_python_ref(o); });
}

std::int32_t upload_percent(std::uint64_t sent, std::uint64_t total) noexcept {
  if (total == 0) return 0;
  const double quotient = static_cast<double>(sent) * 100.0 / static_cast<double>(total);
  const double rounded = std::round(quotient);  // halves away from zero
  std::int32_t percent;
  if (std::isnan(rounded))
    percent = 0;
  else if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    percent = std::numeric_limits<std::int32_t>::max();
  else if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    percent = std::numeric_limits<std::int32_t>::min();
  else
    percent = static_cast<std::int32_t>(rounded);
  return std::clamp<std::int32_t>(percent, 0, 100);
}

void upload_progress_hook(UploadProgress& progress, std::size_t chunk_size) noexcept {
  const std::uint64_t sent = progress.sent.fetch_add(chunk_size) + chunk_size;
  const std::int32_t percent = upload_percent(sent, progress.total);
  const std::int32_t previous = progress.last_percent.exchange(percent);
  if ((percent != previous || sent >= progress.total) && progress.callback) {
    report_progress(progress.callback.get(), sent, progress.total, percent);
  }
}

bool is_job_reply(const JsonValue& reply) noexcept {
  const JsonObject* object = reply.is_object() ? &reply.as_object() : nullptr;
  if (object == nullptr) return false;
  // A "jobId" of the wrong kind leaves the job unnamed; "job_id" is read
  // only when "jobId" is missing altogether.
  const JsonValue* job_id = object->find("jobId");
  const bool named = job_id != nullptr ? is_non_empty_string(job_id) : is_non_empty_string(object->find("job_id"));
  if (!named) return false;
  const JsonValue* status = object->find("status");
  const bool needs_correction = is_non_empty_string(status) && ascii_iequals(status->as_string(), "needs_correction");
  const JsonValue* retryable = object->find("retryable");
  const bool can_retry = retryable != nullptr && retryable->is_bool() && retryable->as_bool();
  return needs_correction || can_retry;
}

std::string upload_file_name(std::string_view file_path) {
  std::optional<std::string_view> last = last_path_component(file_path);
  return last ? std::string(*last) : std::string(kFallbackFileName);
}

PyRef upload_bulk_archive(const ClientValue& client, std::string_view endpoint, std::string_view sources,
                          const std::string& file_path, const std::vector<HttpHeader>& extra_headers,
                          const std::optional<std::string>& token, PyObject* on_upload_progress) {
  std::string url = request_url(client, endpoint);
  std::shared_ptr<HttpClient> http = client.http;
  // Held on this thread to the end: the last share of a runtime must never
  // be dropped on one of its own workers.
  std::shared_ptr<Runtime> runtime = client.runtime;
  auto progress = std::make_shared<UploadProgress>();
  if (on_upload_progress != nullptr && on_upload_progress != Py_None)
    progress->callback = share_python_object(on_upload_progress);

  // Everything the transfer needs is plain C++ from here on, so it runs
  // with the lock released.
  auto transfer = [http = std::move(http), url = std::move(url), sources = std::string(sources), file_path,
                   headers = extra_headers, token, progress = std::move(progress)]() mutable -> JsonValue {
    struct stat info;
    progress->total = ::stat(file_path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    std::unique_ptr<OpenFile> file = open_for_upload(file_path);

    MultipartForm form;
    form.add_text("sources", sources);
    form.begin_file("file", upload_file_name(file_path), kOctetStream);
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"content-type", form.content_type()});
    request.headers.push_back({"accept", "application/json"});
    add_bearer_token(request.headers, token);
    for (HttpHeader& header : headers) request.headers.push_back(std::move(header));
    auto stream = std::make_shared<FormStream>(form.take_built(), BulkFileReader(std::move(file), std::move(progress)),
                                               form.closing());
    request.body =
        StreamedBody{[stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); }};
    HttpResponse response = perform_request(*http, request);
    return read_upload_reply(response);
  };

  JsonValue reply = block_on_worker_without_gil(*runtime, std::move(transfer));
  return json_to_py(reply);
}

}  // namespace velto
