#include "net/url.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/text_rules.h"

namespace velto {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Schemes whose URLs always have a host and read "\" as "/".
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// A URL parser drops surrounding spaces and control characters and every
// tab and line break inside, so a pasted URL with a stray newline still
// names the same resource.
std::string prepare(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Length of the "scheme" in front of ':' or 0 when the text has none.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// One dot-separated part of an IPv4 host: decimal, hexadecimal after "0x"
// or octal after a leading "0" ("0x" alone is 0); std::nullopt when it is
// not such a number. Values past 2^32 stop growing there, which keeps every
// range test right.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (is_ascii_digit(c))
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// The parts of a host, without the empty part a single trailing dot leaves.
std::vector<std::string_view> host_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last part is a number is an IPv4 address or no host at all,
// so "127.1", "0x7f.0.0.1" and "127.0.0.1." all name 127.0.0.1, while
// "1.2.3.4.5" or "a.1" name nothing.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = host_parts(host);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = host_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills every byte the others left.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
         std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

struct ParsedUrl {
  std::string scheme;  // lower case
  bool special = false;
  bool has_authority = false;
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string_view host;
  std::optional<std::uint32_t> ipv4;  // a special URL's host read as an IPv4 address
  std::string_view port;              // digits only, may be empty
  bool has_port = false;
  std::string_view path;
  std::string_view query;  // without '?'
  bool has_query = false;
};

// What a "#" after the authority is: the start of a fragment (in a
// redirect's Location, which a server may write with one) or a character of
// the path or query (in a request URL, whose ids are joined in as they are).
enum class Hash { StartsFragment, IsText };

// Splits a prepared absolute URL; std::nullopt when it has no scheme, or
// when its authority is malformed (empty host of a special scheme, a port
// that is not a number up to 65535). A "#" always ends the authority.
std::optional<ParsedUrl> parse(std::string_view s, Hash hash = Hash::StartsFragment) {
  std::size_t scheme_len = scheme_length(s);
  if (scheme_len == 0) return std::nullopt;
  ParsedUrl url;
  url.scheme = ascii_lower(s.substr(0, scheme_len));
  url.special = is_special_scheme(url.scheme);
  std::string_view rest = s.substr(scheme_len + 1);

  std::string_view authority_ends = url.special ? "/\\?#" : "/?#";
  if (url.special) {
    std::size_t skip = 0;
    while (skip < rest.size() && (rest[skip] == '/' || rest[skip] == '\\')) ++skip;
    rest.remove_prefix(skip);
    url.has_authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    url.has_authority = true;
  }

  if (url.has_authority) {
    std::size_t end = rest.find_first_of(authority_ends);
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      url.userinfo = authority.substr(0, at);
      url.has_userinfo = true;
      authority.remove_prefix(at + 1);
    }
    std::size_t colon;
    if (!authority.empty() && authority[0] == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      colon = after.empty() ? std::string_view::npos : close + 1;
    } else {
      colon = authority.find(':');
      url.host = authority.substr(0, colon);
    }
    if (colon != std::string_view::npos) {
      url.port = authority.substr(colon + 1);
      url.has_port = true;
      long value = 0;
      for (char c : url.port) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
      }
    }
    if (url.special && url.host.empty()) return std::nullopt;
    if (url.special && url.host[0] != '[' && ends_in_a_number(url.host)) {
      url.ipv4 = parse_ipv4(url.host);
      if (!url.ipv4) return std::nullopt;
    }
  }

  const bool fragments = hash == Hash::StartsFragment;
  std::size_t query_or_fragment = rest.find_first_of(fragments ? "?#" : "?");
  url.path = rest.substr(0, query_or_fragment);
  if (query_or_fragment != std::string_view::npos && rest[query_or_fragment] == '?') {
    std::string_view after = rest.substr(query_or_fragment + 1);
    url.query = fragments ? after.substr(0, after.find('#')) : after;
    url.has_query = true;
  }
  return url;
}

// The host as it goes out and as origins compare it.
std::string host_text(const ParsedUrl& url) { return url.ipv4 ? ipv4_text(*url.ipv4) : ascii_lower(url.host); }

int port_value(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

enum class EncodeSet { Userinfo, Path, Query };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>': return true;
    case '\'': return set == EncodeSet::Query;
    case '?':
    case '`':
    case '{':
    case '}': return set != EncodeSet::Query;
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return set == EncodeSet::Userinfo;
    default: return false;
  }
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
}

bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool is_double_dot(std::string_view seg) {
  if (seg == "..") return true;
  if (seg.size() == 4 && (seg[0] == '.' || seg[3] == '.')) {
    std::string_view enc = seg[0] == '.' ? seg.substr(1) : seg.substr(0, 3);
    return enc == "%2e" || enc == "%2E";
  }
  return seg.size() == 6 && is_single_dot(seg.substr(0, 3)) && is_single_dot(seg.substr(3)) && seg[0] == '%' &&
         seg[3] == '%';
}

// The path of a special URL with "\" read as "/", dot segments resolved
// and the path encode set applied; never empty.
std::string normalise_special_path(std::string_view raw) {
  std::string path(raw);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::vector<std::string_view> kept;
  std::string_view view = path;
  if (!view.empty() && view[0] == '/') view.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = view.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view seg = view.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot(seg)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    append_encoded(out, seg, EncodeSet::Path);
  }
  if (out.empty()) out = "/";
  return out;
}

std::string serialise_special(const ParsedUrl& url) {
  std::string out = url.scheme;
  out += "://";
  if (url.has_userinfo) {
    std::size_t colon = url.userinfo.find(':');
    std::string_view user = url.userinfo.substr(0, colon);
    std::string_view password = colon == std::string_view::npos ? std::string_view() : url.userinfo.substr(colon + 1);
    if (!user.empty() || !password.empty()) {
      append_encoded(out, user, EncodeSet::Userinfo);
      if (!password.empty()) {
        out += ':';
        append_encoded(out, password, EncodeSet::Userinfo);
      }
      out += '@';
    }
  }
  out += host_text(url);
  if (url.has_port && !url.port.empty()) {
    int port = port_value(url.port);
    if (port != default_port(url.scheme)) {
      out += ':';
      out += std::to_string(port);
    }
  }
  out += normalise_special_path(url.path);
  if (url.has_query) {
    out += '?';
    append_encoded(out, url.query, EncodeSet::Query);
  }
  return out;
}

std::string encode_url(std::string_view joined, Hash hash) {
  std::string text = prepare(joined);
  std::optional<ParsedUrl> url = parse(text, hash);
  if (!url) return text;
  if (!url->special) return text.substr(0, text.find('#'));
  return serialise_special(*url);
}

}  // namespace

// A request never carries a fragment, and the path is joined from ids as
// they are, so a "#" there is part of an id: cutting the URL at it would
// send the request to another object ("1#x" deleting version "1"). Both
// encode sets write it as %23.
std::string encode_request_url(std::string_view joined) { return encode_url(joined, Hash::IsText); }

std::string encode_given_url(std::string_view url) { return encode_url(url, Hash::StartsFragment); }

std::optional<UrlOrigin> split_origin(std::string_view url) {
  std::string text = prepare(url);
  std::optional<ParsedUrl> parsed = parse(text);
  if (!parsed || !parsed->has_authority || parsed->host.empty()) return std::nullopt;
  UrlOrigin origin;
  origin.scheme = parsed->scheme;
  origin.host = host_text(*parsed);
  origin.port = parsed->has_port && !parsed->port.empty() ? port_value(parsed->port) : default_port(parsed->scheme);
  return origin;
}

std::optional<std::string> resolve_redirect(std::string_view base_url, std::string_view location) {
  if (!is_valid_utf8(location)) return std::nullopt;
  std::string base_text = prepare(base_url);
  std::optional<ParsedUrl> base = parse(base_text);
  if (!base || !base->special) return std::nullopt;
  std::string loc = prepare(location);

  std::string candidate;
  std::string_view relative = loc;
  bool is_relative = true;
  if (std::size_t len = scheme_length(loc); len != 0) {
    std::string scheme = ascii_lower(loc.substr(0, len));
    std::string_view rest = std::string_view(loc).substr(len + 1);
    // "http:foo" against an http URL is a relative reference to a URL
    // parser; only "http://..." starts over.
    if (scheme == base->scheme && rest.substr(0, 2) != "//") {
      relative = rest;
    } else {
      candidate = loc;
      is_relative = false;
    }
  }

  if (is_relative) {
    auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    std::string origin_part = base->scheme + "://";
    if (base->has_userinfo) {
      origin_part += base->userinfo;
      origin_part += '@';
    }
    origin_part += base->host;
    if (base->has_port && !base->port.empty()) {
      origin_part += ':';
      origin_part += base->port;
    }
    std::string base_path = normalise_special_path(base->path);
    if (relative.size() >= 2 && is_slash(relative[0]) && is_slash(relative[1])) {
      candidate = base->scheme + ":" + std::string(relative);
    } else if (!relative.empty() && is_slash(relative[0])) {
      candidate = origin_part + std::string(relative);
    } else if (!relative.empty() && relative[0] == '?') {
      candidate = origin_part + base_path + std::string(relative);
    } else if (relative.empty() || relative[0] == '#') {
      candidate = origin_part + base_path;
      if (base->has_query) candidate += "?" + std::string(base->query);
    } else {
      candidate = origin_part + base_path.substr(0, base_path.rfind('/') + 1) + std::string(relative);
    }
  }

  std::optional<ParsedUrl> target = parse(candidate);
  if (!target) return std::nullopt;
  return encode_url(candidate, Hash::StartsFragment);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace velto
