// The account queries that other subsystems build on: the permission test
// behind upload gates, and the system configuration behind the ML tag
// catalog. Their Python methods are rows of account_methods().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding/pyref.h"
#include "client/client.h"

namespace velto {

// Whether the logged-in user holds `code` for the optional scopes: the
// permissions are fetched (the session check first), then a permission
// text equal to the code or ending with it counts. A blank code is false.
bool has_permission(const ClientValue& client, std::string code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id);

// GET "/user-micro-services/v2/system/config/{tag}" (tag trimmed, not
// encoded) after the session check; the rows as Python objects.
PyRef get_system_config(const ClientValue& client, std::string tag);

}  // namespace velto
