/*
 * Sends GETs whose reply comes back as raw bytes. request_bytes holds the whole body, stream_bytes
 * passes a 2xx body to the caller's sink as it arrives, and fetch_url_body fetches an absolute URL
 * with no headers or credential. The first two build the same request through download_request and
 * map a refused status through raise_for_status. stream_bytes wraps the caller's sink so that a
 * refusal's body is collected, capped at 1 MiB, for the error message. An Error thrown by the sink
 * is carried inside SinkFailed past the request layer's rewording and unwrapped afterwards.
 */
#include "client/downloads.h"

#include <utility>

#include "client/request.h"
#include "core/strfmt.h"
#include "net/failure_mapping.h"
#include "net/headers.h"

namespace velto {

namespace {

// How much of a refusal's body is kept for its message: enough for any
// "detail" a service writes, bounded against an endless error page.
constexpr std::size_t kRefusalBodyLimit = 1 << 20;

// The endpoint is joined to the client's base URL, and the bearer header is added only when a
// token is given.
HttpRequest download_request(const ClientValue& client, std::string_view endpoint,
                             const std::optional<std::string>& token) {
  HttpRequest request;
  request.method = "GET";
  request.url = request_url(client, endpoint);
  request.headers.push_back({"accept", "*/*"});
  add_bearer_token(request.headers, token);
  return request;
}

std::string download_failed(const std::string& reason) { return strfmt("Download failed: {}", reason); }

void raise_for_body_error(const HttpResponse& response) {
  // Checked after the status, so a refused reply reports its status rather than a cut-short body.
  if (response.body_error) throw_value_error(strfmt("Failed to read download body: {}", *response.body_error));
}

// What the caller's sink threw, carried past the request layer, which
// would reword an Error of the transport's kind.
struct SinkFailed {
  Error error;
};

// perform_request catches only Error, and SinkFailed does not derive from it. The wrapped failure
// therefore passes through send_request without being reworded as a download failure.
template <class F>
void passing_failures_through(F&& step) {
  try {
    step();
  } catch (Error& e) {
    throw SinkFailed{std::move(e)};
  }
}

}  // namespace

std::string request_bytes(const ClientValue& client, std::string_view endpoint,
                          const std::optional<std::string>& token) {
  HttpResponse response = send_request(client, download_request(client, endpoint, token), download_failed);
  raise_for_status(response);
  raise_for_body_error(response);
  return std::move(response.body);
}

void stream_bytes(const ClientValue& client, std::string_view endpoint, const std::optional<std::string>& token,
                  const ResponseSink& into) {
  HttpRequest request = download_request(client, endpoint, token);
  bool refused = false;
  std::string refusal_body;
  request.sink = ResponseSink{[&](const HttpResponse& head) {
                                // A refused status marks the exchange and returns before the
                                // caller's on_head, so the caller never sees the head of a
                                // refusal.
                                if (head.status < 200 || head.status > 299) {
                                  refused = true;
                                  return;
                                }
                                if (into.on_head) passing_failures_through([&] { into.on_head(head); });
                              },
                              [&](std::string_view chunk) {
                                if (refused) {
                                  // The append is capped at the limit. For example, with 1,048,000
                                  // bytes held and a 1,000-byte chunk arriving, only 576 bytes are
                                  // added, and later chunks add nothing.
                                  if (refusal_body.size() < kRefusalBodyLimit)
                                    refusal_body.append(chunk.substr(0, kRefusalBodyLimit - refusal_body.size()));
                                  return;
                                }
                                if (into.on_body_chunk) passing_failures_through([&] { into.on_body_chunk(chunk); });
                              }};
  HttpResponse response;
  try {
    response = send_request(client, request, download_failed);
  } catch (SinkFailed& failed) {
    // The caller's own Error is rethrown as it was raised, with its kind and message unchanged.
    throw std::move(failed.error);
  }
  if (refused) {
    // The collected refusal body is put into the response so that raise_for_status words its error
    // from it.
    response.body = std::move(refusal_body);
    raise_for_status(response);
  }
  // The body-error check also runs after a 2xx reply has been streamed, so a body cut short fails
  // even though the sink has already received part of it.
  raise_for_body_error(response);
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
          // Throwing from the head callback ends the exchange before any body chunk arrives. A
          // 404, for example, raises "URL returned HTTP ..." without reading the page.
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
