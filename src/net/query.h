// Query strings, built parameter by parameter in the order added. Keys go
// in as given (they are the platform's fixed names); texts are
// percent-encoded (percent_encode); numbers are decimal; booleans are
// "true" and "false"; an unset optional adds nothing.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "core/strfmt.h"

namespace velto {

class UrlQuery {
 public:
  UrlQuery& add(std::string_view key, std::string_view text);

  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>) UrlQuery& add(std::string_view key, T number) {
    return add_raw(key, strfmt("{}", number));
  }

  // Only a real bool: a text literal must not turn into "true".
  template <class T>
  requires std::same_as<T, bool> UrlQuery& add(std::string_view key, T flag) {
    return add_raw(key, flag ? "true" : "false");
  }

  template <class T>
  UrlQuery& add(std::string_view key, const std::optional<T>& value) {
    if (value) add(key, *value);
    return *this;
  }

  // A value that goes in unchanged, for the few the platform takes so.
  UrlQuery& add_raw(std::string_view key, std::string_view value);

  // "a=1&b=x", without the "?".
  const std::string& text() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // `path` followed by "?" and the parameters; `path` alone without any.
  std::string after(std::string_view path) const;

 private:
  std::string text_;
};

}  // namespace velto
