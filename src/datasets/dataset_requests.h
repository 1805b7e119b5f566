// The data service's base path; its methods send `session_request`
// (client/request.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/pyref.h"
#include "client/client.h"
#include "client/request.h"

namespace velto {

inline constexpr std::string_view kDatasetsApi = "/data-micro-services/v2/datasets";

}  // namespace velto
