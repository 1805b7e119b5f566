// Request URLs as a browser-grade URL parser would send them.
//
// Callers join the base URL and the path as plain text (a "/" at the end of
// one and the start of the other gives "//"). curl refuses characters that a
// URL parser would quietly percent-encode, such as a raw space, so the joined
// text goes through encode_request_url before curl sees it. None of these
// functions throws for a malformed URL: the HTTP client reports it when the
// request is sent, as a transport failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The joined text as a request URL: leading and trailing spaces and control
// characters trimmed, tabs and line breaks removed, the scheme and the ASCII
// letters of the host lower-cased, a host whose last part is a number
// written as the IPv4 address it stands for ("127.1", "0x7f.0.0.1" and
// "127.0.0.1." all become 127.0.0.1), a default port dropped, "." and ".."
// segments resolved, and in the path a space, '"', '#', '<', '>', '`', '{',
// '}', control characters and non-ASCII bytes percent-encoded (in the query
// a space, '"', '#', '\'', '<', '>', control characters and non-ASCII
// bytes). A '#' after the host starts no fragment: a request never carries
// one, and ids are joined into paths as they are, so it is written as %23.
// Existing %XX escapes stay as they are. For http and https a backslash
// counts as "/", as in browsers. Text that has no scheme, or an http(s) URL
// without a host or with a host that ends in a number but is no IPv4 address
// ("1.2.3.4.5", "a.1"), comes back trimmed but otherwise unchanged; other
// schemes (which the HTTP client refuses) come back without what follows a
// '#'.
std::string encode_request_url(std::string_view joined);

// A whole URL that someone else wrote (a presigned URL from a reply, a
// server a caller names), made ready as encode_request_url makes joined
// text, except that a '#' starts its fragment, which is dropped as a URL
// parser drops it. What encode_request_url returns comes back unchanged, so
// the HTTP client applies this one to every URL it is handed.
std::string encode_given_url(std::string_view url);

// Percent-encodes every byte of `text` except the unreserved characters
// (ASCII letters and digits, "-", ".", "_", "~"), with upper-case hex: the
// form of query values and single path segments ("/" becomes %2F).
std::string percent_encode(std::string_view text);

// What two URLs must share for credentials to travel from one to the other.
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // ASCII letters lower-cased; IPv4 dotted; IPv6 literals keep "[...]"
  int port = -1;       // the explicit port, else the scheme's default, else -1
  bool operator==(const UrlOrigin&) const = default;
};

// The origin of an absolute URL; std::nullopt when the text has no scheme,
// no "//" authority (http and https excepted, which a URL parser reads
// without one), no host, a host that ends in a number but is no IPv4
// address, or a port that is not a number up to 65535.
std::optional<UrlOrigin> split_origin(std::string_view url);

// The URL a redirect's Location value points to, resolved against the URL
// of the request that was redirected and encoded as encode_request_url
// does, except that a '#' in the location starts its fragment, which is
// dropped (a server writes a Location as a URL, fragment and all);
// std::nullopt when the location is not UTF-8 or does not resolve to a URL
// with a host (such a reply is then the final reply). A location of another
// scheme resolves; the HTTP client refuses it when it is fetched.
std::optional<std::string> resolve_redirect(std::string_view base_url, std::string_view location);

}  // namespace velto
