// "{}" placeholder formatting for the module's fixed message templates.
// GCC 12 ships no <format>; the templates only ever need plain "{}"
// substitution, so this is all that is used.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace velto {

namespace detail {
inline void append_arg(std::string& out, std::string_view v) { out += v; }
inline void append_arg(std::string& out, const std::string& v) { out += v; }
inline void append_arg(std::string& out, const char* v) { out += v; }
inline void append_arg(std::string& out, char v) { out += v; }
template <class T>
requires std::is_integral_v<T>
inline void append_arg(std::string& out, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    out += std::to_string(v);
  }
}

inline void format_into(std::string& out, std::string_view tmpl) { out += tmpl; }
template <class A, class... Rest>
void format_into(std::string& out, std::string_view tmpl, const A& a, const Rest&... rest) {
  auto pos = tmpl.find("{}");
  if (pos == std::string_view::npos) {
    out += tmpl;
    return;
  }
  out += tmpl.substr(0, pos);
  append_arg(out, a);
  format_into(out, tmpl.substr(pos + 2), rest...);
}
}  // namespace detail

// Replaces each "{}" in order with the next argument.
template <class... Args>
std::string strfmt(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  detail::format_into(out, tmpl, args...);
  return out;
}

}  // namespace velto
