#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/client.h"
#include "net/headers.h"

#include <string.h>

#include "client/request.h"
#include "client/worker_wait.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "net/failure_mapping.h"

namespace velto {
namespace {

constexpr const char* kLoginPath = "/user-micro-services/v2/session/new";
constexpr const char* kLogoutPath = "/user-micro-services/v2/session";

// The login body, compact, in this key order. Room for the longest escaped
// form is taken first, so no partial copy of the password is left behind
// in a buffer given up while the text grows.
std::string login_body(const std::string& login_id, const std::string& passwd) {
  std::string body;
  body.reserve(32 + 6 * (login_id.size() + passwd.size()));
  JsonObjectWriter writer(body);
  writer.member("loginId", login_id).member("passwd", passwd);
  writer.close();
  return body;
}

// The reply must be exactly one User record, with nothing but whitespace
// after it.
User parse_login_response(const HttpResponse& response) {
  if (response.body_error) {
    throw_value_error(strfmt("Failed to parse login response: {}", *response.body_error));
  }
  try {
    JsonTextCursor cursor(response.body);
    User user = User::from_json_text(cursor);
    cursor.finish();
    return user;
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to parse login response: error decoding response body: {}", e.what()));
  }
}

// The login exchange. Runs on a runtime worker with the interpreter lock
// released, so it touches no Python object.
User login_exchange(const ClientValue& client) {
  HttpRequest request;
  request.method = "POST";
  request.url = request_url(client, kLoginPath);
  request.headers.push_back({"accept", "application/json"});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = login_body(client.login_id, client.passwd.view());
  // A 307 or 308 would carry the body, password and all, wherever it
  // points; the login answers only to the origin it was made for.
  request.stay_on_first_origin = true;
  struct WipeBody {
    HttpRequest& request;
    ~WipeBody() {
      auto& body = std::get<std::string>(request.body);
      explicit_bzero(body.data(), body.capacity());
    }
  } wipe{request};
  HttpResponse response = perform_request(*client.http, request);
  if (response.status < 200 || response.status > 299) {
    std::string text = response.text();
    throw_value_error(strfmt("Login failed (HTTP {}): {}", status_text(static_cast<unsigned>(response.status)), text));
  }
  return parse_login_response(response);
}

JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }

// The 13-key dict of the login result.
JsonValue user_summary(const User& user) {
  JsonObject summary;
  summary.insert_or_assign("email", optional_text(user.email));
  summary.insert_or_assign("first_name", optional_text(user.first_name));
  summary.insert_or_assign("last_name", optional_text(user.last_name));
  summary.insert_or_assign("middle_name", optional_text(user.middle_name));
  if (user.org_details) {
    JsonObject org;
    org.insert_or_assign("org_id", JsonValue(user.org_details->org_id));
    org.insert_or_assign("org_name", optional_text(user.org_details->org_name));
    summary.insert_or_assign("org_details", JsonValue(std::move(org)));
  } else {
    summary.insert_or_assign("org_details", JsonValue());
  }
  summary.insert_or_assign("org_id", user.org_id ? JsonValue(*user.org_id) : JsonValue());
  summary.insert_or_assign("profile_pic", optional_text(user.profile_pic));
  summary.insert_or_assign("token", optional_text(user.token));
  summary.insert_or_assign("token_expiry_date", optional_text(user.token_expiry_date));
  summary.insert_or_assign("user_id", JsonValue(user.user_id));
  summary.insert_or_assign("user_name", optional_text(user.user_name));
  JsonObject type;
  type.insert_or_assign("user_type", optional_text(user.user_type_details.user_type));
  type.insert_or_assign("user_type_id", JsonValue(user.user_type_details.user_type_id));
  summary.insert_or_assign("user_type_details", JsonValue(std::move(type)));
  summary.insert_or_assign("user_type_id", JsonValue(user.user_type_id));
  return JsonValue(std::move(summary));
}

// `connect`: logs in and returns the login summary dict.
PyRef log_in(ClientValue& client) {
  if (client.passwd.empty()) {
    throw_value_error("Password unavailable (cleared after login). Create a new VeltoRynClient to reconnect.");
  }
  // Other Python threads run during the login; this call keeps its
  // exclusive borrow, so they cannot touch this client meanwhile. Waiting
  // for a worker rather than for the transfer itself keeps Ctrl-C alive:
  // nothing runs the signal handlers on a thread that waits without the
  // lock. An interrupted login leaves the client as a failed one does,
  // with its password kept.
  User user = block_on_worker_without_gil(*client.runtime, [&client] { return login_exchange(client); });
  client.user = user.clone();
  client.passwd.wipe();
  return json_to_py(user_summary(user));
}

// `close`: logs out; the client cannot log in again.
void log_out(ClientValue& client) {
  if (!client.user) throw Error(ErrorKind::PermissionError, "Not logged in. Call connect() first.");
  std::string url = request_url(client, kLogoutPath);
  if (!client.user->token) throw_value_error("Missing bearer token in login response");
  HttpRequest request;
  request.method = "DELETE";
  request.url = std::move(url);
  request.headers.push_back({"accept", "application/json"});
  add_bearer_token(request.headers, client.user->token);
  HttpResponse response = send_request(client, request);
  if (response.status < 200 || response.status > 299) {
    throw_value_error(strfmt("Failed to close session: HTTP {}", status_text(static_cast<unsigned>(response.status))));
  }
  client.user.reset();
  client.passwd.wipe();
}

PyRef enter_context(Exclusive<ClientValue> client) {
  log_in(client.value);
  return PyRef::borrow(client.object);
}

bool exit_context(ClientValue& client, PyObject*, PyObject*, PyObject*) {
  // A failed logout must not replace the exception that ended the block;
  // Ctrl-C while the logout waits (or the internal fault) is no failed
  // logout, and still ends the program.
  try {
    log_out(client);
  } catch (...) {
    drop_current_failure();
  }
  return false;
}

constexpr const char* kConnectDoc =
    "Authenticate with the server and return user info with token.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "response = client.connect()\n"
    "token = response[\"token\"]\n"
    "print(\"Logged in as:\", response[\"user_name\"])\n"
    "```";

constexpr const char* kCloseDoc =
    "Close the current session and logout.\n\n"
    "Clears the stored authentication state so `is_authenticated()` returns\n"
    "`False` after this call. The session token is also invalidated on the server.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "client.close()\n"
    "```";

constexpr const char* kEnterDoc =
    "Context manager entry \u2014 automatically connects.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "with VeltoRynClient(\"https://api.example.com\", \"user@example.com\", \"secret\") as client:\n"
    "    datasets = client.make_request(\"GET\", \"/data-micro-services/v2/datasets\", None, client.get_token())\n"
    "```";

}  // namespace

MethodRows session_methods() {
  return {
      method<&log_in>("connect", "($self)", kConnectDoc),
      method<&log_out>("close", "($self)", kCloseDoc),
      method<&enter_context>("__enter__", "($self)", kEnterDoc),
      method<&exit_context>("__exit__", "($self, _exc_type, _exc_val, _exc_tb)",
                            "Context manager exit \u2014 automatically closes the session."),
  };
}

}  // namespace velto
