/*
 * Turns a refused HTTP reply into an Error and reads failure texts afterwards. The body is first
 * reduced to the server's detail. That detail is then prefixed with the status and its reason
 * phrase. The status picks the error kind, and for 403 and 409 a known code in the upper-cased
 * detail adds a hint or a fixed message. The failure_means_* tests are plain substring searches
 * over a failure's text.
 */
#include "net/failure_mapping.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {
namespace {

// Covers 3xx, 4xx and 5xx only, so any 1xx or 2xx status also gets the placeholder phrase.
const char* reason_phrase(unsigned status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The server's explanation: a "detail" string as it is, any other "detail"
// as compact JSON, else the whole body untouched.
std::string extract_detail(std::string body) {
  // A body that is not JSON throws JsonParseError; the catch swallows it so the raw body is
  // returned.
  try {
    JsonValue value = parse_json(body);
    if (value.is_object()) {
      if (const JsonValue* detail = value.find("detail")) {
        if (detail->is_string()) return detail->as_string();
        return write_json(*detail);
      }
    }
  } catch (const JsonParseError&) {
  }
  // Reached for invalid JSON, a non-object, or an object with no "detail" key.
  return body;
}

// Links a server error code to the sentence appended to a 409 message when that code appears in
// the detail.
struct CodeHint {
  const char* code;
  const char* hint;
};

// Tried in this order: the first code found wins.
constexpr CodeHint kConflictHints[] = {
    {"DATASET_PERMANENTLY_DELETED", " Dataset was permanently deleted after the recover window (entity files purged)."},
    {"DATASET_DELETED", " Dataset is soft-deleted (status 0); recover first or omit short-info edits."},
    {"PRIMARY_TAG_IMMUTABLE", " Cannot remove or replace the primary ML tag via PATCH tags."},
};

}  // namespace

std::string status_text(unsigned status) { return strfmt("{} {}", status, reason_phrase(status)); }

Error http_status_error(unsigned status, std::string body) {
  std::string detail = extract_detail(std::move(body));
  // For example, 404 with detail "x" gives "HTTP 404 Not Found: x", and with an empty detail gives
  // "HTTP 404 Not Found".
  std::string base =
      detail.empty() ? strfmt("HTTP {}", status_text(status)) : strfmt("HTTP {}: {}", status_text(status), detail);
  // Upper-casing lets the codes match however the server cased them.
  std::string search = ascii_upper(detail);
  switch (status) {
    case 401: return Error(ErrorKind::PermissionError, base);
    case 403:
      if (search.find("PRIVATE_VERSION_ORG_ONLY") != std::string::npos) {
        // This message replaces base, so the server's own detail is not shown.
        return Error(ErrorKind::PermissionError, "HTTP 403: This version is private to the owning organization.");
      }
      return Error(ErrorKind::PermissionError, strfmt("{}. Hint: call client.get_my_permissions(dataset_id=...) or "
                                                      "has_permission('dataset.write', dataset_id=...).",
                                                      base));
    case 409:
      for (const CodeHint& h : kConflictHints) {
        // Each hint starts with a space, so it reads as a sentence after base.
        if (search.find(h.code) != std::string::npos) return Error(ErrorKind::RuntimeError, base + h.hint);
      }
      return Error(ErrorKind::RuntimeError, base);
    case 429:
      return Error(ErrorKind::RuntimeError,
                   strfmt("{} (server busy \u2014 retry after Retry-After / retryAfterSeconds)", base));
    // Every status without its own case, 404 and 500 included, becomes a ValueError.
    default: return Error(ErrorKind::ValueError, base);
  }
}

namespace {
bool names_404(std::string_view text) { return text.find("404") != std::string_view::npos; }
}  // namespace

bool failure_means_not_found(std::string_view text) {
  // Lower-casing first lets "Not Found" or "NOT FOUND" match too.
  return names_404(text) || ascii_lower(text).find("not found") != std::string::npos;
}

bool failure_means_no_validation_route(std::string_view text) { return names_404(text); }

bool failure_means_no_version_list(std::string_view text) { return names_404(text); }

bool failure_means_no_single_archive(std::string_view text) { return names_404(text); }

}  // namespace velto
