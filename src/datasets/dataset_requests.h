// The data service's base path, joined in front of every dataset route.
#pragma once

#include <string_view>

namespace velto {

inline constexpr std::string_view kDatasetsApi = "/data-micro-services/v2/datasets";

}  // namespace velto
