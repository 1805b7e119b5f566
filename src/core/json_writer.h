// Compact JSON writer: no whitespace, object members in the object's
// (ascending) key order, integers in decimal, doubles in the shortest form
// that reads back to the same value and always as a float ("7.0", "1e30"),
// non-finite doubles as null. Strings escape only the quote, the backslash
// and control characters; everything else is written as raw UTF-8.
//
// append_json is the one writer: every JSON text the module builds, a
// JsonValue or members in an order of the caller's own (JsonObjectWriter,
// the field tables of core/record_fields.h), goes through it.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace velto {

std::string write_json(const JsonValue& value);

// Appends `value` to `out` as JSON text.
void append_json(std::string& out, const JsonValue& value);
void append_json(std::string& out, const JsonObject& object);
// A quoted string.
void append_json(std::string& out, std::string_view text);
inline void append_json(std::string& out, const std::string& text) { append_json(out, std::string_view(text)); }
inline void append_json(std::string& out, const char* text) { append_json(out, std::string_view(text)); }
// The shortest round-trip form: plain decimal for magnitudes from 1e-5 up
// to below 1e16, a whole number ending in ".0" ("7.0", "3000000000.0"),
// otherwise with an exponent ("1e16", "1.5e-7"). NaN and the infinities
// are written as null.
void append_json(std::string& out, double number);
void append_json_integer(std::string& out, long long number);
void append_json_integer(std::string& out, unsigned long long number);

// Only a real bool is written as true or false (a text literal must never
// turn into one).
template <class B>
requires std::same_as<B, bool>
void append_json(std::string& out, B flag) { out += flag ? "true" : "false"; }

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) void append_json(std::string& out, T number) {
  if constexpr (std::is_signed_v<T>) {
    append_json_integer(out, static_cast<long long>(number));
  } else {
    append_json_integer(out, static_cast<unsigned long long>(number));
  }
}

template <class T>
void append_json(std::string& out, const std::vector<T>& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    append_json(out, item);
  }
  out += ']';
}

// null when empty.
template <class T>
void append_json(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_json(out, *value);
  } else {
    out += "null";
  }
}

// The members of one object, in the order they are added.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Starts a member; the value is then appended to the returned text.
  std::string& key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json(out_, key);
    out_ += ':';
    return out_;
  }
  template <class T>
  JsonObjectWriter& member(std::string_view name, const T& value) {
    append_json(key(name), value);
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace velto
