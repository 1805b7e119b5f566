// Turns a refused request (status outside 2xx) into the error users see.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velto {

// "404 Not Found"; "<unknown status code>" in place of a missing phrase.
std::string status_text(unsigned status);

// The error for a status outside 200..299 and the response body as text.
Error http_status_error(unsigned status, std::string body);

}  // namespace velto
