/*
 * Builds a query string by appending key=value pairs, joined by '&', to one string. add
 * percent-encodes text before add_raw appends it, and after adds '?' only once some pair exists.
 */
#include "net/query.h"

#include "net/url.h"

namespace velto {

UrlQuery& UrlQuery::add(std::string_view key, std::string_view text) { return add_raw(key, percent_encode(text)); }

UrlQuery& UrlQuery::add_raw(std::string_view key, std::string_view value) {
  if (!text_.empty()) text_ += '&';
  text_ += key;
  text_ += '=';
  text_ += value;
  return *this;
}

std::string UrlQuery::after(std::string_view path) const {
  std::string out(path);
  if (!text_.empty()) {
    out += '?';
    out += text_;
  }
  return out;
}

}  // namespace velto
