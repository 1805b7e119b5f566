#include "client/uploads.h"

#include <initializer_list>
#include <utility>

#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "net/headers.h"
#include "net/multipart.h"

namespace velto {
namespace {

bool one_of(const std::string& method, std::initializer_list<const char*> accepted) {
  for (const char* name : accepted)
    if (method == name) return true;
  return false;
}

std::size_t content_size(const std::vector<EntityFilePart>& files) {
  std::size_t total = 0;
  for (const EntityFilePart& file : files) total += file.content.size();
  return total;
}

void add_file_parts(MultipartForm& form, const std::vector<EntityFilePart>& files) {
  for (const EntityFilePart& file : files) form.add_file("files", file.file_name, kOctetStream, file.content);
}

// The form goes out whole, with its length declared up front.
PyRef send_form(const ClientValue& client, std::string method, std::string url, MultipartForm& form,
                const std::optional<std::string>& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  std::string body = form.finish();
  request.headers.push_back({"content-type", form.content_type()});
  request.headers.push_back({"content-length", std::to_string(body.size())});
  request.headers.push_back({"accept", "application/json"});
  add_bearer_token(request.headers, token);
  request.body = std::move(body);
  HttpResponse response = send_request(client, request);
  raise_for_status(response);
  return json_to_py(parse_response_json(response));
}

}  // namespace

PyRef upload_named_file(const ClientValue& client, std::string_view method, std::string_view endpoint,
                        std::string_view part_name, std::string file_bytes, std::string_view file_name,
                        const std::optional<std::string>& token) {
  std::string url = request_url(client, endpoint);
  std::string upper = upper_case_method(method);
  MultipartForm form;
  form.reserve(file_bytes.size(), 1);
  form.add_file(part_name, file_name, kOctetStream, file_bytes);
  std::string().swap(file_bytes);  // the form holds the only copy now
  if (!one_of(upper, {"POST", "PUT", "PATCH"}))
    throw_value_error(strfmt("Unsupported method for named file upload: {}", upper));
  return send_form(client, std::move(upper), std::move(url), form, token);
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
  files = {};
  if (!one_of(upper, {"POST", "PUT"}))
    throw_value_error(strfmt("Unsupported method for multipart upload: {}", upper));
  return send_form(client, std::move(upper), std::move(url), form, token);
}

PyRef entity_request(const ClientValue& client, std::string_view method, std::string_view endpoint,
                     std::string_view part_name, std::string_view json_text, std::vector<EntityFilePart> files,
                     const std::optional<std::string>& token) {
  std::string url = request_url(client, endpoint);
  std::string upper = upper_case_method(method);
  MultipartForm form;
  form.reserve(json_text.size() + content_size(files), files.size() + 1);
  form.add_text(part_name, json_text);
  add_file_parts(form, files);
  files = {};
  if (!one_of(upper, {"POST", "PUT"}))
    throw_value_error(strfmt("Unsupported method for entity request: {}", upper));
  return send_form(client, std::move(upper), std::move(url), form, token);
}

}  // namespace velto
