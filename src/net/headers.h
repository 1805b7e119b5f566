// Request headers that several request functions send alike.
#pragma once

#include <optional>
#include <string>

#include "net/http_client.h"

namespace velto {

// "Authorization: Bearer <token>", appended only when a token is given.
// The HTTP client drops it when a redirect leaves the first origin.
void add_bearer_token(HttpHeaders& headers, const std::optional<std::string>& token);

}  // namespace velto
