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

// The tests that read a failure's text (as failure_text writes it: the
// type name, ": " and the message) to decide what a refusal means. Each is a
// plain substring search over the whole text, so a "404" anywhere counts,
// an id such as 14049 included; each keeps the rule of the step that asks.

// Whether what was asked for is not there: "404", or "not found" in any
// ASCII case. The fallbacks to an older route ask this of a refusal: a
// route or an object that is missing is what they fall back for, however
// the server words it.
bool failure_means_not_found(std::string_view text);

// Whether the model service has no validation route: "404" only. The
// inference writer then writes the document unvalidated; a failure that
// merely says "not found" (a model or schema the service could not find)
// ends the write instead, so a document is never let through unchecked on
// a wording.
bool failure_means_no_validation_route(std::string_view text);

// Whether the model service has no version list: "404" only. The
// benchmark submission then makes a new version for its inference; any
// other failure, one that says "not found" included, is raised rather than
// making a version on a wording.
bool failure_means_no_version_list(std::string_view text);

// Whether a single-archive download failed because the version has no
// single archive: "404" only, asked of the failure's message. The archive
// route answers 404 for a version served as shards, so the failure gets a
// hint pointing at the package download; a failure of the extraction or of
// the disk gets none.
bool failure_means_no_single_archive(std::string_view text);

}  // namespace velto
