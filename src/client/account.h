// Account and configuration queries of the client.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"
#include "core/json_value.h"

namespace velto {

std::optional<std::string> get_token(const ClientValue& client);
bool is_authenticated(const ClientValue& client);
std::string get_base_url(const ClientValue& client);
void set_base_url(ClientValue& client, std::string new_url);
PyRef make_request(const ClientValue& client, std::string method, std::string endpoint,
                      std::optional<std::string> data, std::optional<std::string> token);
PyRef get_user_profile(const ClientValue& client);
PyRef get_my_permissions(const ClientValue& client, std::optional<int32_t> dataset_id,
                         std::optional<int32_t> org_id);
bool has_permission(const ClientValue& client, std::string code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id);
PyRef get_system_config(const ClientValue& client, std::string tag);

// Whether some string at any depth of `value` ends with `code`; the keys
// "code" (else "permissionCode") and "permission" are tried first.
bool permission_granted(const JsonValue& value, std::string_view code);

}  // namespace velto
