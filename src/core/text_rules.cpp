#include "core/text_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace velto {

namespace {

// Range of continuation bytes allowed right after a lead byte; the later
// continuation bytes are always 0x80..0xBF. Narrowing the second byte is
// what refuses overlong forms, surrogates and values above U+10FFFF.
struct LeadRule {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

constexpr LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // 0x80..0xC1 and 0xF5..0xFF never start a character
}

struct Range {
  char32_t first;
  char32_t last;
};

// Code points outside the printable set, as Unicode 14 assigns them:
// controls (Cc), format characters (Cf), space separators other than
// U+0020 (Zs), the line and paragraph separators (Zl, Zp), surrogates (Cs)
// and private use (Co). Sorted, for the binary search below.
constexpr std::array<Range, 35> kNonPrintable{{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200A},   {0x200B, 0x200F},   {0x2028, 0x2028},
    {0x2029, 0x2029},   {0x202A, 0x202E},   {0x202F, 0x202F},
    {0x205F, 0x205F},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

void append_hex_escape(std::string& out, char32_t code_point) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[8];
  std::size_t n = 0;
  do {
    buffer[n++] = kDigits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (n > 0) out += buffer[--n];
  out += '}';
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const Utf8Char& c : utf8_chars(text)) {
    switch (c.code_point) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (!c.valid) {
          append_utf8(out, kReplacementCharacter);
        } else if (!is_printable(c.code_point)) {
          append_hex_escape(out, c.code_point);
        } else {
          out.append(text.substr(c.offset, c.length));
        }
    }
  }
  out += '"';
}

template <class T>
std::string quote_list_of(std::span<const T> items) {
  std::string out = "[";
  bool first = true;
  for (const T& item : items) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, item);
  }
  out += ']';
  return out;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return Utf8Char{lead, offset, 1, true};

  const LeadRule rule = lead_rule(lead);
  const auto ill_formed = [&](std::size_t consumed) {
    return Utf8Char{kReplacementCharacter, offset, consumed, false};
  };
  if (rule.length == 0) return ill_formed(1);

  char32_t value = lead & (0x7F >> rule.length);
  for (std::size_t k = 1; k < rule.length; ++k) {
    if (offset + k >= text.size()) return ill_formed(k);
    const unsigned char b = byte(offset + k);
    const unsigned char low = k == 1 ? rule.second_low : 0x80;
    const unsigned char high = k == 1 ? rule.second_high : 0xBF;
    // The bytes read so far form the maximal ill-formed subpart; the byte
    // that broke the sequence starts the next character.
    if (b < low || b > high) return ill_formed(k);
    value = (value << 6) | (b & 0x3F);
  }
  return Utf8Char{value, offset, rule.length, true};
}

void append_utf8(std::string& out, char32_t code_point) {
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) ||
      code_point > 0x10FFFF) {
    code_point = kReplacementCharacter;
  }
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: decoding backwards would have to re-find the
  // boundaries of ill-formed subparts, which only a forward walk defines.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (const Utf8Char& c : utf8_chars(text)) {
    if (!c.valid || !is_unicode_white_space(c.code_point)) {
      if (begin == text.size()) begin = c.offset;
      end = c.offset + c.length;
    }
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for ([[maybe_unused]] const Utf8Char& c : utf8_chars(text)) ++count;
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_upper(c);
  return out;
}

bool is_printable(char32_t code_point) {
  auto it = std::upper_bound(
      kNonPrintable.begin(), kNonPrintable.end(), code_point,
      [](char32_t cp, const Range& r) { return cp < r.first; });
  if (it == kNonPrintable.begin()) return true;
  --it;
  return code_point > it->last;
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quote_list(std::span<const std::string> items) {
  return quote_list_of(items);
}

std::string quote_list(std::span<const std::string_view> items) {
  return quote_list_of(items);
}

}  // namespace velto
