/*
 * Turns a JsonValue into compact JSON text with no whitespace. write_value switches on the value's
 * type and recurses into arrays and objects; object members go through JsonObjectWriter, whose
 * key() yields the string into which the member's value is then written, and close() ends the
 * object. Strings escape only the quote, the backslash and control bytes, and doubles are laid out
 * from their shortest round-trip digits in plain or exponent form.
 */
#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace velto {

namespace {

// Marks bytes below 0x20 plus the quote and the backslash; every other byte, including UTF-8 bytes
// of 0x80 and above, is copied unchanged.
constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kNeedsEscape = make_escape_table();

template <class Int>
void append_integer(std::string& out, Int n) {
  // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Declared here because they are defined after the public functions, in a second anonymous
// namespace.
void append_string(std::string& out, std::string_view s);
void append_double(std::string& out, double d);

void write_value(const JsonValue& value, std::string& out) {
  switch (value.type()) {
    case JsonValue::Type::Null: out += "null"; return;
    case JsonValue::Type::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonValue::Type::UInt: append_integer(out, value.as_uint()); return;
    case JsonValue::Type::Int: append_integer(out, value.as_int()); return;
    case JsonValue::Type::Double: append_double(out, value.as_double()); return;
    case JsonValue::Type::String: append_string(out, value.as_string()); return;
    case JsonValue::Type::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case JsonValue::Type::Object: {
      // Members come out in the object's sorted key order, so written keys are ascending.
      JsonObjectWriter writer(out);
      for (const auto& [key, item] : value.as_object()) write_value(item, writer.key(key));
      writer.close();
      return;
    }
  }
}

}  // namespace

std::string write_json(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  write_value(value, out);
  return out;
}

void append_json(std::string& out, const JsonValue& value) { write_value(value, out); }

void append_json(std::string& out, const JsonObject& object) {
  JsonObjectWriter writer(out);
  for (const auto& [key, item] : object) write_value(item, writer.key(key));
  writer.close();
}

void append_json(std::string& out, std::string_view text) { append_string(out, text); }

void append_json(std::string& out, double number) { append_double(out, number); }

void append_json_integer(std::string& out, long long number) { append_integer(out, number); }

void append_json_integer(std::string& out, unsigned long long number) { append_integer(out, number); }

namespace {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // `run` marks the first byte not yet copied, so unescaped stretches are appended in one call:
  // for a"b, "a" is appended at i = 1, then \", and "b" at the end.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_double(std::string& out, double d) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero is handled here so the sign survives: -0.0 is written as "-0.0".
  if (d == 0.0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // The scientific form gives the shortest round-trip digits and their
  // exponent; the layout below then picks plain or exponent notation.
  char buf[40];
  // Scientific to_chars gives the shortest digits that read back to the same double, e.g. 1234.5
  // gives "1.2345e+03".
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits[24];
  std::size_t len = 0;
  // Collects the mantissa digits without the dot: "12345", len = 5.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[len++] = c;
  }
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  if (exp_text.front() == '+' || exp_text.front() == '-') {
    exp_text.remove_prefix(1);
  }
  int exp = 0;
  // The exponent digits "03" parse to 3; its sign was taken off above.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  const int n = static_cast<int>(len);
  // For 1234.5: kk = 4 and k = 4 - 5 = -1.
  const int kk = exp + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - n;    // power of ten of the last digit
  // Whole numbers with at most 16 digits before the point: 1000 gives digits "1", kk = 4, k = 3,
  // written "1000.0".
  if (k >= 0 && kk <= 16) {
    out.append(digits, len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, len - static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, len);
  } else {
    // The rest use a single leading digit and an exponent without a plus sign or ".0": 1e-6 gives
    // kk = -5 and "1e-6", 1.5e20 gives "1.5e20".
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, len - 1);
    }
    out += 'e';
    append_integer(out, kk - 1);
  }
}

}  // namespace
}  // namespace velto
