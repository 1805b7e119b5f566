/*
 * Holds the request steps that the client's calls share. It covers joining the base URL to an
 * endpoint, requiring the session token, sending one exchange with transport failures reworded,
 * mapping a non-2xx status to an error, and parsing a JSON body. make_json_request chains these
 * steps in order: it checks the method, sets the JSON headers and the token, sends, raises on a
 * refused status, parses the body and hands the result back as a Python object.
 */
#include "client/request.h"

#include "binding/args.h"
#include "binding/json_bridge.h"
#include "core/json_reader.h"
#include "core/strfmt.h"
#include "net/failure_mapping.h"
#include "net/headers.h"
#include "net/runtime.h"
#include "net/url.h"

namespace velto {

std::string require_token(const ClientValue& client) {
  // Both a missing user record and a user without a token fail; an empty token string passes.
  if (!client.user || !client.user->token) throw Error(ErrorKind::PermissionError, kNotAuthenticated);
  return *client.user->token;
}

std::string request_url(const ClientValue& client, std::string_view endpoint) {
  std::string joined = client.base_url;
  joined += endpoint;
  return encode_request_url(joined);
}

std::string upper_case_method(std::string_view method) {
  PyRef text = to_py_string(method);
  // Calls Python's str.upper, so the interpreter lock must be held; check raises if the call
  // fails.
  PyRef upper = check(PyObject_CallMethod(text.get(), "upper", nullptr));
  return FromPy<std::string>::convert(upper.get());
}

namespace {
std::string request_failed(const std::string& reason) { return strfmt("Request failed: {}", reason); }
}  // namespace

HttpResponse perform_request(const HttpClient& http, const HttpRequest& request, const TransportMessage& message) {
  try {
    return http.perform(request);
  } catch (const Error& e) {
    // Only a ConnectionError is reworded; any other kind is rethrown unchanged.
    if (e.kind() != ErrorKind::ConnectionError) throw;
    throw Error(ErrorKind::ConnectionError, message(e.message()));
  }
}

HttpResponse perform_request(const HttpClient& http, const HttpRequest& request) {
  return perform_request(http, request, request_failed);
}

HttpResponse send_request(const ClientValue& client, const HttpRequest& request, const TransportMessage& message) {
  // The caller waits for this exchange; on one of the runtime's own
  // workers that wait could never end.
  if (Runtime::on_worker_thread()) throw_internal_fault(kRuntimeReentryMessage);
  return perform_request(*client.http, request, message);
}

HttpResponse send_request(const ClientValue& client, const HttpRequest& request) {
  return send_request(client, request, request_failed);
}

void raise_for_status(const HttpResponse& response) {
  // The whole 2xx range passes, including a 204 with an empty body.
  if (response.status >= 200 && response.status <= 299) return;
  std::string text = response.text();
  throw http_status_error(static_cast<unsigned>(response.status), std::move(text));
}

JsonValue parse_response_json(const HttpResponse& response) {
  // A body that did not arrive whole is never handed to the parser.
  if (response.body_error) throw_value_error(strfmt("Failed to parse response: {}", *response.body_error));
  try {
    return parse_json(response.body);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to parse response: {}", e.what()));
  }
}

PyRef make_json_request(const ClientValue& client, std::string_view method, std::string_view endpoint,
                        const std::optional<std::string>& data, const std::optional<std::string>& token) {
  HttpRequest request;
  request.url = request_url(client, endpoint);
  request.method = upper_case_method(method);
  // The method is checked after upper-casing, so "get" passes as GET, while "HEAD" is rejected
  // before anything is sent.
  if (request.method != "GET" && request.method != "POST" && request.method != "PUT" && request.method != "PATCH" &&
      request.method != "DELETE") {
    throw_value_error(strfmt("Unsupported HTTP method: {}", request.method));
  }
  request.headers.push_back({"accept", "application/json"});
  request.headers.push_back({"Content-Type", "application/json"});
  add_bearer_token(request.headers, token);
  // The body is set only when data is given; both JSON headers are sent even when no body is.
  if (data) request.body = *data;
  HttpResponse response = send_request(client, request);
  raise_for_status(response);
  return json_to_py(parse_response_json(response));
}

}  // namespace velto
