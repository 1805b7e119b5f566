#include "client/downloads.h"

#include <utility>

#include "client/request.h"
#include "core/strfmt.h"
#include "net/failure_mapping.h"
#include "net/headers.h"

namespace velto {

std::string request_bytes(const ClientValue& client, std::string_view endpoint,
                          const std::optional<std::string>& token) {
  HttpRequest request;
  request.method = "GET";
  request.url = request_url(client, endpoint);
  request.headers.push_back({"accept", "*/*"});
  add_bearer_token(request.headers, token);
  HttpResponse response =
      send_request(client, request, [](const std::string& reason) { return strfmt("Download failed: {}", reason); });
  raise_for_status(response);
  if (response.body_error) throw_value_error(strfmt("Failed to read download body: {}", *response.body_error));
  return std::move(response.body);
}

std::string fetch_url_body(const ClientValue& client, const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  std::string body;
  // A refused status ends the exchange at its head: that body is never read.
  request.sink = ResponseSink{
      [&url](const HttpResponse& head) {
        if (head.status < 200 || head.status > 299) {
          throw_value_error(strfmt("URL returned HTTP {}: {}", status_text(static_cast<unsigned>(head.status)), url));
        }
      },
      [&body, limit = request.memory_body_limit](std::string_view chunk) { append_bounded(body, chunk, limit); }};
  HttpResponse response = send_request(
      client, request, [&url](const std::string& reason) { return strfmt("Failed to fetch URL {}: {}", url, reason); });
  if (response.body_error) {
    throw_value_error(strfmt("Failed to read response body from {}: {}", url, *response.body_error));
  }
  return body;
}

}  // namespace velto
