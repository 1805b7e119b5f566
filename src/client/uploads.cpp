/*
 * Builds multipart forms for the upload functions, sends each through send_request with a declared
 * content-length, and returns the parsed JSON reply. Three functions assemble the whole body in
 * memory with MultipartForm and pass it to send_form, which measures it. The streamed upload
 * instead sends the part headers, then the file read from its descriptor by ExactFileReader, then
 * the closing boundary, all through one FormStream, and it sums their lengths first. A read
 * failure leaves the HTTP client inside FileReadStopped, and upload_named_file_streamed turns it
 * back into its Error.
 */
#include "client/uploads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "net/headers.h"
#include "net/multipart.h"

namespace velto {
namespace {

// Exact, case-sensitive comparison, so callers pass the method already upper-cased.
bool one_of(const std::string& method, std::initializer_list<const char*> accepted) {
  for (const char* name : accepted)
    if (method == name) return true;
  return false;
}

// Total content bytes across all files, used only to size the form's reservation.
std::size_t content_size(const std::vector<EntityFilePart>& files) {
  std::size_t total = 0;
  for (const EntityFilePart& file : files) total += file.content.size();
  return total;
}

// Every file becomes a part named "files" with the octet-stream type, in list order.
void add_file_parts(MultipartForm& form, const std::vector<EntityFilePart>& files) {
  for (const EntityFilePart& file : files) form.add_file("files", file.file_name, kOctetStream, file.content);
}

// The form goes out with its length declared up front.
PyRef send_form_body(const ClientValue& client, std::string method, std::string url, const MultipartForm& form,
                     HttpBody body, std::uint64_t length, const std::optional<std::string>& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // The form supplies only the content type here, so it must be the form whose boundary the body
  // was built with.
  request.headers.push_back({"content-type", form.content_type()});
  request.headers.push_back({"content-length", std::to_string(length)});
  request.headers.push_back({"accept", "application/json"});
  add_bearer_token(request.headers, token);
  request.body = std::move(body);
  // A non-success status raises before the reply is parsed as JSON.
  HttpResponse response = send_request(client, request);
  raise_for_status(response);
  return json_to_py(parse_response_json(response));
}

PyRef send_form(const ClientValue& client, std::string method, std::string url, MultipartForm& form,
                const std::optional<std::string>& token) {
  // finish() yields the complete body, and its size is the declared length.
  std::string body = form.finish();
  const std::uint64_t length = body.size();
  return send_form_body(client, std::move(method), std::move(url), form, std::move(body), length, token);
}

// Thrown by the body reader past the HTTP client, which hands on anything
// that is not a velto::Error unchanged.
struct FileReadStopped {
  Error error;
};

// Exactly `size` bytes of the file, as the HTTP client asks for them.
class ExactFileReader {
 public:
  explicit ExactFileReader(const StreamedFileContent& content) : content_(content), remaining_(content.size) {}

  std::size_t operator()(char* buffer, std::size_t capacity) {
    // Once `size` bytes are out it returns 0, so the stream moves on to the closing boundary.
    if (remaining_ == 0) return 0;
    // Reads never go past `size`, so a file that grew sends only its first `size` bytes; e.g. size
    // 10 with capacity 4 gives reads of 4, 4, 2, then 0.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, remaining_));
    for (;;) {
      ssize_t got = ::read(content_.fd, buffer, wanted);
      if (got > 0) {
        remaining_ -= static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        // The declared length is on the wire already; a file that shrank
        // cannot fill it.
        throw FileReadStopped{content_.read_failure("the file is shorter than when the upload started")};
      }
      // An interrupted read is retried; any other error stops the transfer with the system's text.
      if (errno != EINTR) throw FileReadStopped{content_.read_failure(std::strerror(errno))};
    }
  }

 private:
  // A reference: the caller's StreamedFileContent must stay alive while the body is read.
  const StreamedFileContent& content_;
  std::uint64_t remaining_;
};

}  // namespace

PyRef upload_named_file(const ClientValue& client, std::string_view method, std::string_view endpoint,
                        std::string_view part_name, std::string file_bytes, std::string_view file_name,
                        const std::optional<std::string>& token) {
  std::string url = request_url(client, endpoint);
  std::string upper = upper_case_method(method);
  MultipartForm form;
  form.reserve(file_bytes.size(), 1);
  form.add_file(part_name, file_name, kOctetStream, file_bytes);
  // Swapping with an empty string releases the buffer itself, which clear() would keep.
  std::string().swap(file_bytes);  // the form holds the only copy now
  // The method is checked only after the form is built; a refused method still sends nothing.
  if (!one_of(upper, {"POST", "PUT", "PATCH"}))
    throw_value_error(strfmt("Unsupported method for named file upload: {}", upper));
  return send_form(client, std::move(upper), std::move(url), form, token);
}

PyRef upload_named_file_streamed(const ClientValue& client, std::string_view method, std::string_view endpoint,
                                 std::string_view part_name, const StreamedFileContent& content,
                                 std::string_view file_name, const std::optional<std::string>& token) {
  std::string url = request_url(client, endpoint);
  std::string upper = upper_case_method(method);
  // Checked before any form is built, unlike upload_named_file.
  if (!one_of(upper, {"POST", "PUT", "PATCH"}))
    throw_value_error(strfmt("Unsupported method for named file upload: {}", upper));
  MultipartForm form;
  form.begin_file(part_name, file_name, kOctetStream);
  // head holds the part's headers and tail the closing boundary; the file bytes go between them.
  std::string head = form.take_built();
  std::string tail = form.closing();
  // e.g. a 120-byte head, a 1000-byte file and a 40-byte tail declare 1160.
  const std::uint64_t length = head.size() + content.size + tail.size();
  // Shared, so every copy of the body's read function advances the one stream.
  auto stream = std::make_shared<FormStream>(std::move(head), ExactFileReader(content), std::move(tail));
  StreamedBody body{[stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); }, length};
  try {
    return send_form_body(client, std::move(upper), std::move(url), form, std::move(body), length, token);
  } catch (FileReadStopped& stopped) {
    // The HTTP client passed the wrapper through unchanged; the Error it carries is what the
    // caller sees.
    throw std::move(stopped.error);
  }
}

PyRef upload_multipart_files(const ClientValue& client, std::string_view method, std::string_view endpoint,
                             std::vector<EntityFilePart> files, const std::optional<std::string>& token) {
  // Checked before anything else, the method included.
  if (files.empty()) throw_value_error("At least one file is required for multipart upload");
  std::string url = request_url(client, endpoint);
  std::string upper = upper_case_method(method);
  MultipartForm form;
  form.reserve(content_size(files), files.size());
  add_file_parts(form, files);
  // Drops the file buffers, now copied into the form, before the request goes out.
  files = {};
  if (!one_of(upper, {"POST", "PUT"})) throw_value_error(strfmt("Unsupported method for multipart upload: {}", upper));
  return send_form(client, std::move(upper), std::move(url), form, token);
}

PyRef entity_request(const ClientValue& client, std::string_view method, std::string_view endpoint,
                     std::string_view part_name, std::string_view json_text, std::vector<EntityFilePart> files,
                     const std::optional<std::string>& token) {
  std::string url = request_url(client, endpoint);
  std::string upper = upper_case_method(method);
  MultipartForm form;
  // One extra part for the JSON text, which goes first.
  form.reserve(json_text.size() + content_size(files), files.size() + 1);
  form.add_text(part_name, json_text);
  add_file_parts(form, files);
  files = {};
  // PATCH is not accepted here, unlike the named file upload.
  if (!one_of(upper, {"POST", "PUT"})) throw_value_error(strfmt("Unsupported method for entity request: {}", upper));
  return send_form(client, std::move(upper), std::move(url), form, token);
}

}  // namespace velto
