/*
 * Implements the client's account queries and exposes them as Python method rows. The profile and
 * permission test call require_token before fetching a typed reply. The raw permission and
 * configuration lookups go straight to session_request, and make_request forwards to the generic
 * JSON request with whatever token the caller passes. has_permission walks the fetched permission
 * JSON recursively and accepts any string that ends with the trimmed code.
 */
#include "client/account.h"

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/json_value.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "net/query.h"

namespace velto {
namespace {

// The result has a value only when there is a user and that user has a token; otherwise it is None
// on the Python side.
std::optional<std::string> get_token(const ClientValue& client) {
  if (client.user && client.user->token) return *client.user->token;
  return std::nullopt;
}

bool is_authenticated(const ClientValue& client) { return client.user && client.user->token; }

std::string get_base_url(const ClientValue& client) { return client.base_url; }

void set_base_url(ClientValue& client, std::string new_url) { client.base_url = std::move(new_url); }

PyRef make_request(const ClientValue& client, std::string method, std::string endpoint, std::optional<std::string> data,
                   std::optional<std::string> token) {
  // Nothing here calls require_token, so the request goes out with exactly the token that was
  // given, including none.
  return make_json_request(client, method, endpoint, data, token);
}

User get_user_profile(const ClientValue& client) {
  // The token is required before the fetch, so its check comes before any request is sent.
  std::string token = require_token(client);
  return fetch<User>(client, "GET", "/user-micro-services/v2/users/me", std::nullopt, token, "user profile");
}

// get_my_permissions and has_permission both build their URL here, so they always query the same
// address for the same scopes.
std::string permissions_path(std::optional<int32_t> dataset_id, std::optional<int32_t> org_id) {
  return UrlQuery()
      .add("dataset_id", dataset_id)
      .add("org_id", org_id)
      .after("/user-micro-services/v2/users/me/permissions");
}

PyRef get_my_permissions(const ClientValue& client, std::optional<int32_t> dataset_id, std::optional<int32_t> org_id) {
  return session_request(client, "GET", permissions_path(dataset_id, org_id));
}

// Whether some string at any depth of `value` ends with `code`; the keys
// "code" (else "permissionCode") and "permission" are tried first.
bool permission_granted(const JsonValue& value, std::string_view code) {
  // The match is a suffix test, so the code "dataset.write" matches "org.dataset.write" and also
  // "xdataset.write".
  if (const std::string* text = value.if_string()) return std::string_view(*text).ends_with(code);
  if (const JsonArray* items = value.if_array()) {
    for (const JsonValue& item : *items) {
      if (permission_granted(item, code)) return true;
    }
    return false;
  }
  if (const JsonObject* object = value.if_object()) {
    // These named keys only change the order of the search. The loop below visits every member
    // again, these keys included, so the result is the same as a plain walk.
    const JsonValue* named = object->find("code");
    if (!named) named = object->find("permissionCode");
    if (named && permission_granted(*named, code)) return true;
    if (const JsonValue* permission = object->find("permission"); permission && permission_granted(*permission, code)) {
      return true;
    }
    for (const auto& [key, member] : *object) {
      if (permission_granted(member, code)) return true;
    }
  }
  // Numbers, booleans and null never match.
  return false;
}

}  // namespace

bool has_permission(const ClientValue& client, std::string code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id) {
  // The permissions are fetched before the code is looked at, so a blank
  // code still needs a session and still sends the request.
  std::string token = require_token(client);
  JsonValue permissions =
      fetch<JsonValue>(client, "GET", permissions_path(dataset_id, org_id), std::nullopt, token, "permissions");
  // The view points into `code`, which lives until the return, so it stays valid. For example, "
  // dataset.write " becomes "dataset.write".
  std::string_view trimmed = trim_white_space(code);
  if (trimmed.empty()) return false;
  return permission_granted(permissions, trimmed);
}

PyRef get_system_config(const ClientValue& client, std::string tag) {
  std::string path = "/user-micro-services/v2/system/config/";
  // The tag is trimmed and appended as it is, with no encoding. An empty or blank tag leaves the
  // path ending in "/".
  path += trim_white_space(tag);
  return session_request(client, "GET", path);
}

namespace {

// This is the docstring of make_request; a JSON body is passed as an already-serialized string.
constexpr const char* kMakeRequestDoc =
    "Make HTTP request with optional authentication.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "import json\n\n"
    "token = client.get_token()\n"
    "datasets = client.make_request(\"GET\", \"/data-micro-services/v2/datasets\", None, token)\n"
    "created = client.make_request(\"POST\", \"/data-micro-services/v2/datasets/new\",\n"
    "                              json.dumps({\"datasetName\": \"demo\"}), token)\n"
    "```";

constexpr const char* kSystemConfigDoc =
    "System configuration rows (`GET /user-micro-services/v2/system/config/{tag}`).\n\n"
    "Examples: ``\"dataset_type\"``, ``\"dataset_tags_1\"`` (CV predefined ML tags).";

}  // namespace

// Each row binds one function to its Python name, its signature text and its docstring; `$self`
// stands for the client.
MethodRows account_methods() {
  return {
      method<&make_request>("make_request", "($self, method, endpoint, data, token)", kMakeRequestDoc),
      method<&get_base_url>("get_base_url", "($self)", "Get the current base URL."),
      method<&set_base_url>("set_base_url", "($self, new_url)", "Set a new base URL."),
      method<&get_token>("get_token", "($self)", "Get the current authentication token."),
      method<&is_authenticated>("is_authenticated", "($self)",
                                "Return `True` if the client has a valid session token."),
      method<&get_user_profile>("get_user_profile", "($self)",
                                "Get the authenticated user's profile (`GET /user-micro-services/v2/users/me`)."),
      method<&get_my_permissions>("get_my_permissions", "($self, dataset_id=None, org_id=None)",
                                  "Effective permissions (`GET /users/me/permissions`), optionally scoped."),
      method<&has_permission>("has_permission", "($self, code, dataset_id=None, org_id=None)",
                              "Whether `code` (e.g. ``dataset.write``) is granted for the optional scopes."),
      method<&get_system_config>("get_system_config", "($self, tag)", kSystemConfigDoc),
  };
}

}  // namespace velto
