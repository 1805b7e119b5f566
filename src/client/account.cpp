#include "client/account.h"

#include "client/request.h"
#include "binding/json_bridge.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

std::optional<std::string> get_token(const ClientValue& client) {
  if (client.user && client.user->token) return *client.user->token;
  return std::nullopt;
}

bool is_authenticated(const ClientValue& client) { return client.user && client.user->token; }

std::string get_base_url(const ClientValue& client) { return client.base_url; }

void set_base_url(ClientValue& client, std::string new_url) { client.base_url = std::move(new_url); }

PyRef make_request(const ClientValue& client, std::string method, std::string endpoint,
                      std::optional<std::string> data, std::optional<std::string> token) {
  return make_json_request(client, method, endpoint, data, token);
}

PyRef get_user_profile(const ClientValue& client) {
  std::string token = require_token(client);
  PyRef reply = make_json_request(client, "GET", "/user-micro-services/v2/users/me", std::nullopt, token);
  JsonValue value = py_to_json(reply.get(), "user profile");
  User user;
  try {
    user = User::from_json_value(value);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to decode user profile: {}", e.what()));
  }
  return wrap(std::move(user));
}

PyRef get_my_permissions(const ClientValue& client, std::optional<int32_t> dataset_id,
                         std::optional<int32_t> org_id) {
  std::string token = require_token(client);
  std::string path = "/user-micro-services/v2/users/me/permissions";
  char separator = '?';
  if (dataset_id) {
    path += strfmt("{}dataset_id={}", separator, *dataset_id);
    separator = '&';
  }
  if (org_id) path += strfmt("{}org_id={}", separator, *org_id);
  return make_json_request(client, "GET", path, std::nullopt, token);
}

bool permission_granted(const JsonValue& value, std::string_view code) {
  if (const std::string* text = value.if_string()) return std::string_view(*text).ends_with(code);
  if (const JsonArray* items = value.if_array()) {
    for (const JsonValue& item : *items) {
      if (permission_granted(item, code)) return true;
    }
    return false;
  }
  if (const JsonObject* object = value.if_object()) {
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
  return false;
}

bool has_permission(const ClientValue& client, std::string code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id) {
  // The permissions are fetched before the code is looked at, so a blank
  // code still needs a session and still sends the request.
  PyRef reply = get_my_permissions(client, dataset_id, org_id);
  JsonValue permissions = py_to_json(reply.get(), "permissions");
  std::string_view trimmed = trim_white_space(code);
  if (trimmed.empty()) return false;
  return permission_granted(permissions, trimmed);
}

PyRef get_system_config(const ClientValue& client, std::string tag) {
  std::string token = require_token(client);
  std::string path = "/user-micro-services/v2/system/config/";
  path += trim_white_space(tag);
  return make_json_request(client, "GET", path, std::nullopt, token);
}

}  // namespace velto
