/*
 * PUTs one part's bytes to a presigned object-storage URL and returns the ETag sent back, stripped
 * of quotes. The second function runs that upload on a worker with the interpreter lock released
 * and returns the worker's result. The caller's buffer is lent to the request and handed back
 * afterwards, so the same buffer can be reused.
 */
#include "model_artifacts/part_upload.h"

#include <string_view>
#include <utility>

#include "client/worker_wait.h"
#include "core/error.h"
#include "core/strfmt.h"

namespace velto {
namespace {

// Accepts only tabs and printable ASCII, so a header carrying control or non-ASCII bytes is
// refused.
bool is_usable_etag(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::string upload_part(const HttpClient& http, const std::string& url, std::string& body) {
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = std::move(body);
  // Gives the buffer back to the caller whatever happens to the transfer.
  struct GiveBack {
    HttpRequest& request;
    std::string& body;
    // Because the buffer is moved back here, the caller still holds the part's bytes after a
    // failed transfer.
    ~GiveBack() { body = std::move(std::get<std::string>(request.body)); }
  } give_back{request, body};
  // Object storage's answer body is of no use; it is drained unread so the
  // connection stays reusable.
  request.sink = ResponseSink{nullptr, [](std::string_view) {}};

  HttpResponse response;
  try {
    response = http.perform(request);
  } catch (const Error& e) {
    // Only connection failures are reworded; every other error kind passes up unchanged.
    if (e.kind() != ErrorKind::ConnectionError) throw;
    throw_runtime_error(strfmt("Part upload request failed: {}", e.message()));
  }
  if (response.status < 200 || response.status > 299)
    throw_runtime_error(strfmt("Part upload failed with HTTP {}", response.status));
  const std::string* etag = response.header("etag");
  if (etag == nullptr || !is_usable_etag(*etag))
    throw_runtime_error("Object storage did not return an ETag for the uploaded part");
  return strip_quotes(*etag);
}

std::string block_on_part_upload_without_gil(Runtime& runtime, std::shared_ptr<HttpClient> http, const std::string& url,
                                             std::string& body) {
  return block_on_worker_without_gil(
      runtime, [http = std::move(http), &url, &body]() -> std::string { return upload_part(*http, url, body); });
}

}  // namespace velto
