// The request shape of most data service methods: the session check, then
// one JSON request with the bearer token, the reply handed back decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/pyref.h"
#include "client/client.h"
#include "client/request.h"

namespace velto {

inline constexpr std::string_view kDatasetsApi = "/data-micro-services/v2/datasets";

inline PyRef session_request(const ClientValue& client, std::string_view method, std::string_view path,
                             const std::optional<std::string>& body = std::nullopt) {
  std::string token = require_token(client);
  return make_json_request(client, method, path, body, token);
}

}  // namespace velto
