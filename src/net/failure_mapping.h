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

// Whether a failure's text (as failure_text writes it) says that what was
// asked for is not there: "404", or "not found" in any ASCII case. The
// fallbacks to an older route ask this of a refusal.
bool failure_means_not_found(std::string_view text);

}  // namespace velto
