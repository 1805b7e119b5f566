// The JSON request core that every REST method of the client ends in, and
// the steps the other request functions share with it.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "binding/json_bridge.h"
#include "binding/pyref.h"
#include "client/client.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/record_fields.h"
#include "core/strfmt.h"
#include "net/http_client.h"

namespace velto {

inline constexpr const char* kNotAuthenticated = "Not authenticated. Call connect() first.";

// The session token, or PermissionError "Not authenticated. Call
// connect() first." (an empty token counts as present).
std::string require_token(const ClientValue& client);

// Base URL and path joined as text, then encoded the way a URL parser
// would before curl sees it.
std::string request_url(const ClientValue& client, std::string_view endpoint);

// Full Unicode upper-casing (so "straße" becomes "STRASSE"), done by
// Python's own str.upper(); needs the interpreter lock.
std::string upper_case_method(std::string_view method);

// Turns the HTTP client's description of a transport failure into the
// caller's message.
using TransportMessage = std::function<std::string(const std::string& reason)>;

// HttpClient::perform on any thread, with a transport failure thrown as
// ConnectionError worded by `message` ("Request failed: {}" by default).
HttpResponse perform_request(const HttpClient& http, const HttpRequest& request);
HttpResponse perform_request(const HttpClient& http, const HttpRequest& request, const TransportMessage& message);

// Sends one exchange on the calling thread: refused with the internal fault
// on a runtime worker (a callback, whose caller waits for it), and a
// transport failure becomes ConnectionError "Request failed: {}" or the
// caller's own wording.
HttpResponse send_request(const ClientValue& client, const HttpRequest& request);
HttpResponse send_request(const ClientValue& client, const HttpRequest& request, const TransportMessage& message);

// Status outside 2xx -> the mapped error, thrown; a body that did not
// arrive whole reads as empty text.
void raise_for_status(const HttpResponse& response);

// The whole 2xx body parsed as JSON ("Failed to parse response: {}").
JsonValue parse_response_json(const HttpResponse& response);

// JSON request: method checked, headers accept/Content-Type application/
// json and the bearer token when given, `data` sent unchanged; the reply
// comes back as a Python object.
PyRef make_json_request(const ClientValue& client, std::string_view method, std::string_view endpoint,
                        const std::optional<std::string>& data, const std::optional<std::string>& token);

// The request shape of most service methods: the session check, then one
// JSON request with the bearer token, the reply handed back decoded.
inline PyRef session_request(const ClientValue& client, std::string_view method, std::string_view path,
                             const std::optional<std::string>& body = std::nullopt) {
  std::string token = require_token(client);
  return make_json_request(client, method, path, body, token);
}

// T read from a JSON value; a value that does not read fails with
// ValueError "Failed to decode {label}: {reader's description}".
template <class T>
T decode_reply(const JsonValue& value, std::string_view label) {
  try {
    return read_from_value<T>(value);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to decode {}: {}", label, e.description()));
  }
}

// A request whose reply is a typed result (a record, a list of records,
// or a JsonValue to pick from). The record is not read from the bytes the
// server sent but from what Python's json.dumps writes of the reply as
// make_json_request hands it to Python: the platform's clients define
// typed results that way, so a typed result never sees anything that the
// dict of the same reply would not show (keys in ascending order, numbers
// as Python holds them). Failures: those of make_json_request, then
// ValueError "Failed to parse {label} JSON: {}" (py_to_json), then for a
// record "Failed to decode {label}: {}".
template <class T>
T fetch(const ClientValue& client, std::string_view method, std::string_view endpoint,
        const std::optional<std::string>& body, const std::string& token, std::string_view label) {
  PyRef reply = make_json_request(client, method, endpoint, body, token);
  JsonValue value = py_to_json(reply.get(), label);
  if constexpr (std::is_same_v<T, JsonValue>) {
    return value;
  } else {
    return decode_reply<T>(value, label);
  }
}

}  // namespace velto
