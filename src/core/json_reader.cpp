/*
 * Parses JSON text with one byte cursor, JsonTextCursor, that either builds JsonValues (read_value
 * and its helpers) or only checks a value's form (skip_value). Every error throws JsonParseError
 * with a line and a byte column worked out from the offset. Strings without escapes are read as
 * views of the input before being stored. Nesting depth is capped while building values but not
 * while skipping them. parse_json reads one value and refuses anything after it.
 */
#include "core/json_reader.h"

#include "core/text_rules.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "core/strfmt.h"

namespace velto {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Bytes a string may hold as they are: printable ASCII other than the quote
// and the backslash. Bytes from 0x80 are checked as UTF-8 separately.
constexpr std::array<bool, 256> make_plain_table() {
  // True only for 0x20..0x7F without the quote and the backslash; control bytes stay false and end
  // a plain run.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number the double conversion refused as out of range: decides between
// overflow (magnitude >= 1) and underflow from the digits and the exponent.
bool magnitude_at_least_one(std::string_view num) {
  std::size_t i = (!num.empty() && num[0] == '-') ? 1 : 0;
  // e.g. "0.00123e-400": no non-zero integer digit, and the first non-zero fraction digit is the
  // third, so lead is -3 and lead + exp is -403, an underflow. "1e400": lead 0 and exp 400, an
  // overflow.
  int64_t lead = 0;  // power of ten of the first non-zero digit
  bool found = false;
  int64_t int_digits = 0;
  std::size_t int_start = i;
  while (i < num.size() && is_digit(num[i])) ++i;
  int_digits = static_cast<int64_t>(i - int_start);
  for (std::size_t k = int_start; k < i; ++k) {
    if (num[k] != '0') {
      lead = int_digits - 1 - static_cast<int64_t>(k - int_start);
      found = true;
      break;
    }
  }
  if (i < num.size() && num[i] == '.') {
    ++i;
    int64_t j = 0;
    while (i < num.size() && is_digit(num[i])) {
      if (!found && num[i] != '0') {
        lead = -(j + 1);
        found = true;
      }
      ++i;
      ++j;
    }
  }
  int64_t exp = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) {
      neg = num[i] == '-';
      ++i;
    }
    while (i < num.size() && is_digit(num[i])) {
      // Capped so a very long exponent cannot overflow int64.
      if (exp < 1'000'000'000) exp = exp * 10 + (num[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // found stays false only when every digit is zero.
  return found && lead + exp >= 0;
}

}  // namespace

// Without a position, the description is the problem alone.
JsonParseError::JsonParseError(std::string problem) : problem_(std::move(problem)), description_(problem_) {}

JsonParseError::JsonParseError(std::string problem, std::size_t line, std::size_t column)
    : problem_(std::move(problem)),
      line_(line),
      column_(column),
      description_(strfmt("{} at line {} column {}", problem_, line_, column_)) {}

JsonValue parse_json(std::string_view text) {
  JsonTextCursor cursor(text);
  JsonValue value = cursor.read_value();
  cursor.finish();
  return value;
}

// Skips whitespace by advancing pos_ past it. Bytes come back as 0..255, so -1 (only whitespace
// left) stays distinct.
int JsonTextCursor::peek() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      return static_cast<unsigned char>(c);
    }
    ++pos_;
  }
  return -1;
}

void JsonTextCursor::fail_at_offset(std::string problem, std::size_t offset) const {
  const std::string_view before = text_.substr(0, offset);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text_[i] == '\n') ++line;
  }
  throw JsonParseError(std::move(problem), line, offset - line_start);
}

void JsonTextCursor::fail(std::string problem) const { fail_at_offset(std::move(problem), pos_); }

void JsonTextCursor::fail_at_next(std::string problem) const {
  // Reports one past pos_, so the byte at pos_ gets a 1-based column; at the end the offset stops
  // at the text's size.
  fail_at_offset(std::move(problem), pos_ < text_.size() ? pos_ + 1 : text_.size());
}

void JsonTextCursor::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) fail(std::string(kEofValue));
    // The increment comes first, so fail's offset lands one past the wrong byte, which is its
    // 1-based column.
    if (text_[pos_++] != expected) fail("expected ident");
  }
}

void JsonTextCursor::read_null() {
  bump();
  read_literal("ull");
}

bool JsonTextCursor::read_bool() {
  const bool value = text_[pos_] == 't';
  bump();
  read_literal(value ? "rue" : "alse");
  return value;
}

bool JsonTextCursor::scan_number() {
  const std::size_t n = text_.size();
  // A minus sign alone at the end reads as EOF.
  if (text_[pos_] == '-') ++pos_;
  if (pos_ == n) fail(std::string(kEofValue));
  const char lead = text_[pos_++];
  // e.g. "01" fails, positioned at the second digit.
  if (lead == '0') {
    // Only one leading zero.
    if (pos_ < n && is_digit(text_[pos_])) fail_at_next("invalid number");
  } else if (lead >= '1' && lead <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    fail("invalid number");
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    // A point needs at least one digit: "1." at the end is EOF, and "1.x" is an invalid number.
    if (pos_ == digits) {
      fail_at_next(pos_ < n ? "invalid number" : std::string(kEofValue));
    }
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == n) fail(std::string(kEofValue));
    if (!is_digit(text_[pos_++])) fail("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  return is_float;
}

JsonValue JsonTextCursor::read_number() {
  const std::size_t start = pos_;
  const bool is_float = scan_number();
  const std::string_view num = text_.substr(start, pos_ - start);
  if (!is_float) {
    const bool negative = num[0] == '-';
    uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < num.size(); ++i) {
      const uint64_t digit = static_cast<uint64_t>(num[i] - '0');
      // Stops before magnitude * 10 + digit would pass 2^64 - 1; such integers, like
      // "18446744073709551616", become doubles below.
      if (magnitude > (UINT64_MAX - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      // "-0" gives unsigned 0, not a signed zero.
      if (!negative || magnitude == 0) return JsonValue(magnitude);
      // Magnitudes above 2^63, such as "-9223372036854775809", skip this and become doubles.
      if (magnitude <= (uint64_t{1} << 63)) {
        // Two's complement wrap gives INT64_MIN for 2^63.
        return JsonValue(static_cast<int64_t>(uint64_t{0} - magnitude));
      }
    }
  }
  double value = 0.0;
  const auto result = std::from_chars(num.data(), num.data() + num.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(num)) fail("number out of range");
    // An underflow keeps the sign as a signed zero.
    value = num[0] == '-' ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != num.data() + num.size()) {
    // The text was checked above, so the conversion cannot refuse it.
    fail("invalid number");
  }
  return JsonValue(value);
}

unsigned JsonTextCursor::read_hex4() {
  // With fewer than four bytes left, pos_ moves to the end so the error is reported there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail(std::string(kEofString));
  }
  unsigned value = 0;
  bool valid = true;
  // All four digits are consumed before a bad one is reported, so the position is after the group.
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(text_[pos_ + i]);
    if (h < 0) valid = false;
    value = (value << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!valid) fail("invalid escape");
  return value;
}

void JsonTextCursor::read_escape(std::string& out) {
  if (pos_ == text_.size()) fail(std::string(kEofString));
  const char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail("invalid escape");
  }
  const unsigned first = read_hex4();
  if (first >= 0xDC00 && first <= 0xDFFF) {
    // A trailing surrogate with nothing before it.
    fail("lone leading surrogate in hex escape");
  }
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) fail(std::string(kEofString));
    if (text_[pos_++] != expected) fail("unexpected end of hex escape");
  }
  const unsigned second = read_hex4();
  if (second < 0xDC00 || second > 0xDFFF) {
    fail("lone leading surrogate in hex escape");
  }
  append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

void JsonTextCursor::skip_plain() {
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  while (pos_ < n) {
    const unsigned char c = bytes[pos_];
    if (kPlain[c]) {
      ++pos_;
    } else if (c >= 0x80) {
      // Multi-byte UTF-8 characters are checked whole and stay in the plain run; an invalid one is
      // reported one byte past its start.
      const Utf8Char decoded = decode_utf8_at(text_, pos_);
      if (!decoded.valid) {
        ++pos_;
        fail("invalid unicode code point");
      }
      pos_ += decoded.length;
    } else {
      return;
    }
  }
}

void JsonTextCursor::scan_string(std::string* out) {
  // With no output, escapes are decoded into this buffer and thrown away, so skipping still checks
  // them.
  std::string escape_buf;
  for (;;) {
    const std::size_t run = pos_;
    skip_plain();
    if (out) out->append(text_.data() + run, pos_ - run);
    if (pos_ == text_.size()) fail(std::string(kEofString));
    const char c = text_[pos_++];
    if (c == '"') return;
    if (c == '\\') {
      read_escape(out ? *out : escape_buf);
      escape_buf.clear();
      continue;
    }
    // Any byte skip_plain stops at, other than the quote or backslash, is a control byte below
    // 0x20.
    fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

std::string_view JsonTextCursor::read_string(std::string& scratch) {
  bump();
  const std::size_t start = pos_;
  // Most strings hold no escape: hand out a view of the text itself.
  skip_plain();
  // The fast path: a plain run ended by the closing quote.
  if (pos_ < text_.size() && text_[pos_] == '"') {
    ++pos_;
    // The view points into the input and stays valid only as long as the input does.
    return text_.substr(start, pos_ - 1 - start);
  }
  // An escape or an error follows. The plain prefix is copied and scan_string carries on after it,
  // so the result is a view of `scratch`.
  scratch.assign(text_.data() + start, pos_ - start);
  scan_string(&scratch);
  return scratch;
}

void JsonTextCursor::enter() {
  // Building values recurses, so depth is capped at kJsonMaxDepth.
  if (depth_ >= kJsonMaxDepth) fail_at_next("recursion limit exceeded");
  ++depth_;
  bump();
}

bool JsonTextCursor::next_element(bool& first) {
  int c = peek();
  // The closing bracket is left for end_array to consume.
  if (c == ']') return false;
  // A comma is accepted only after an element; `first` is cleared once the first element starts.
  if (c == ',' && !first) {
    bump();
    c = peek();
    if (c == ']') fail_at_next("trailing comma");
    if (c == -1) fail_at_next(std::string(kEofValue));
    return true;
  }
  if (c == -1) fail_at_next("EOF while parsing a list");
  if (!first) fail_at_next("expected `,` or `]`");
  first = false;
  return true;
}

void JsonTextCursor::end_array() {
  int c = peek();
  if (c == ']') {
    bump();
    return;
  }
  if (c == ',') {
    bump();
    c = peek();
    fail_at_next(c == ']' ? "trailing comma" : "trailing characters");
  }
  if (c == -1) fail_at_next("EOF while parsing a list");
  fail_at_next("trailing characters");
}

bool JsonTextCursor::next_key(bool& first, std::string_view& key, std::string& scratch) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (c == -1) {
    fail_at_next("EOF while parsing an object");
  } else if (!first) {
    fail_at_next("expected `,` or `}`");
  } else {
    first = false;
  }
  if (c == '"') {
    key = read_string(scratch);
    return true;
  }
  if (c == '}') fail_at_next("trailing comma");
  if (c == -1) fail_at_next(std::string(kEofValue));
  fail_at_next("key must be a string");
}

void JsonTextCursor::read_colon() {
  const int c = peek();
  if (c == ':') {
    bump();
    return;
  }
  if (c == -1) fail_at_next("EOF while parsing an object");
  fail_at_next("expected `:`");
}

void JsonTextCursor::end_object() {
  const int c = peek();
  if (c == '}') {
    bump();
    return;
  }
  if (c == ',') fail_at_next("trailing comma");
  if (c == -1) fail_at_next("EOF while parsing an object");
  fail_at_next("trailing characters");
}

void JsonTextCursor::finish() {
  if (peek() != -1) fail_at_next("trailing characters");
}

JsonValue JsonTextCursor::read_array() {
  enter();
  JsonArray items;
  bool first = true;
  while (next_element(first)) items.push_back(read_value());
  end_array();
  leave();
  return JsonValue(std::move(items));
}

JsonValue JsonTextCursor::read_object() {
  enter();
  std::vector<JsonObject::Member> members;
  std::string scratch;
  std::string_view key;
  bool first = true;
  while (next_key(first, key, scratch)) {
    // The key may be a view of `scratch`, which the next key overwrites, so it is copied first.
    std::string owned_key(key);
    read_colon();
    JsonValue value = read_value();
    members.emplace_back(std::move(owned_key), std::move(value));
  }
  end_object();
  leave();
  return JsonValue(JsonObject::from_members(std::move(members)));
}

JsonValue JsonTextCursor::read_value() {
  const int c = peek();
  switch (c) {
    case -1: fail_at_next(std::string(kEofValue));
    case 'n': read_null(); return JsonValue();
    case 't':
    case 'f': return JsonValue(read_bool());
    case '"': {
      std::string owned;
      const std::string_view s = read_string(owned);
      // Equal data pointers mean the string was unescaped into `owned`, so it can be moved instead
      // of copied.
      if (s.data() == owned.data()) return JsonValue(std::move(owned));
      return JsonValue(std::string(s));
    }
    case '[': return read_array();
    case '{': return read_object();
    default:
      if (c == '-' || is_digit(c)) return read_number();
      fail_at_next("expected value");
  }
}

void JsonTextCursor::skip_value() {
  // Iterative, with a stack of open brackets: a skipped value is only
  // checked for well-formedness, so its depth needs no limit.
  std::string open;
  std::string scratch;
  std::string_view key;
  for (;;) {
    const int c = peek();
    // `open` holds one '[' or '{' per unclosed container; a container with a first element sets
    // `opened` and loops back to read it.
    bool opened = false;
    switch (c) {
      case -1: fail_at_next(std::string(kEofValue));
      case 'n': read_null(); break;
      case 't':
      case 'f': read_bool(); break;
      case '"':
        bump();
        scan_string(nullptr);
        break;
      case '[':
      case '{': {
        bump();
        open.push_back(static_cast<char>(c));
        bool first = true;
        if (c == '[') {
          opened = next_element(first);
        } else if (next_key(first, key, scratch)) {
          read_colon();
          opened = true;
        }
        if (!opened) {
          bump();  // empty: the closing bracket was peeked
          open.pop_back();
        }
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          scan_number();
          break;
        }
        fail_at_next("expected value");
    }
    if (opened) continue;
    // A value ended: close what is complete, or go on to the next value.
    for (;;) {
      if (open.empty()) return;
      // false: a comma is now required before any further element or key.
      bool first = false;
      if (open.back() == '[') {
        if (next_element(first)) break;
      } else if (next_key(first, key, scratch)) {
        read_colon();
        break;
      }
      // next_element or next_key returned false at a peeked closing bracket, so it is consumed and
      // one level closes.
      bump();
      open.pop_back();
    }
  }
}

}  // namespace velto
