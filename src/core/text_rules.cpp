/*
 * Decodes, checks, repairs and quotes UTF-8 text, one character at a time in a forward walk.
 * decode_utf8_at reads one character using lead_rule's limits on the second byte. It reports an
 * ill-formed subpart as a replacement together with the bytes it spans, so every caller advances
 * by a nonzero length and resumes at the byte that broke the sequence. Quoting builds on that:
 * append_quoted gives special characters short escapes and writes non-printable ones, found by
 * binary search in sorted range tables, as hex escapes. Smaller helpers trim white space, change
 * ASCII case, map single-byte encodings through a 128-entry table, print hex and pick a path's
 * last component.
 */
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
  // Bytes in the whole sequence, lead included; 0 marks a byte that cannot start a character.
  std::size_t length;
  // Inclusive bounds on the byte right after the lead; both are 0 when length is 0.
  unsigned char second_low;
  unsigned char second_high;
};

constexpr LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  // E0 followed by 80..9F would spell code points below U+0800 in three bytes, which two bytes
  // already cover.
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  // Tested before the E1..EF range that also holds 0xED; with the wider rule, ED A0 80 would
  // decode to the surrogate U+D800.
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  // F0 followed by 80..8F would be overlong forms of code points below U+10000.
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  // F4 90 and above would reach past U+10FFFF.
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // 0x80..0xC1 and 0xF5..0xFF never start a character
}

struct Range {
  // Both ends are inclusive; a single code point has first equal to last.
  char32_t first;
  char32_t last;
};

// Code points outside the printable set, as Unicode 14 assigns them:
// controls (Cc), format characters (Cf), space separators other than
// U+0020 (Zs), the line and paragraph separators (Zl, Zp), surrogates (Cs)
// and private use (Co). Sorted, for the binary search below.
constexpr std::array<Range, 35> kNonPrintable{{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200A},   {0x200B, 0x200F},   {0x2028, 0x2028},
    {0x2029, 0x2029},   {0x202A, 0x202E},   {0x202F, 0x202F},   {0x205F, 0x205F},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// Grapheme_Extend (Unicode 14: Mn, Me and Other_Grapheme_Extend): the
// characters that attach to the one before them, so a quoted text that
// starts one or holds one after a quote or escape stays readable only
// when they are escaped.
constexpr std::array<Range, 353> kGraphemeExtend{{
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x07FD, 0x07FD},   {0x0816, 0x0819},
    {0x081B, 0x0823},   {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},   {0x0898, 0x089F},
    {0x08CA, 0x08E1},   {0x08E3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},   {0x09BC, 0x09BC},
    {0x09BE, 0x09BE},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},   {0x09D7, 0x09D7},   {0x09E2, 0x09E3},
    {0x09FE, 0x09FE},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A42},   {0x0A47, 0x0A48},
    {0x0A4B, 0x0A4D},   {0x0A51, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},
    {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC5},   {0x0AC7, 0x0AC8},   {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},
    {0x0AFA, 0x0AFF},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3E, 0x0B3F},   {0x0B41, 0x0B44},
    {0x0B4D, 0x0B4D},   {0x0B55, 0x0B57},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BBE, 0x0BBE},
    {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},   {0x0BD7, 0x0BD7},   {0x0C00, 0x0C00},   {0x0C04, 0x0C04},
    {0x0C3C, 0x0C3C},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},   {0x0C55, 0x0C56},
    {0x0C62, 0x0C63},   {0x0C81, 0x0C81},   {0x0CBC, 0x0CBC},   {0x0CBF, 0x0CBF},   {0x0CC2, 0x0CC2},
    {0x0CC6, 0x0CC6},   {0x0CCC, 0x0CCD},   {0x0CD5, 0x0CD6},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},
    {0x0D3B, 0x0D3C},   {0x0D3E, 0x0D3E},   {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0D57, 0x0D57},
    {0x0D62, 0x0D63},   {0x0D81, 0x0D81},   {0x0DCA, 0x0DCA},   {0x0DCF, 0x0DCF},   {0x0DD2, 0x0DD4},
    {0x0DD6, 0x0DD6},   {0x0DDF, 0x0DDF},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},
    {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECD},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},
    {0x0F37, 0x0F37},   {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},
    {0x0F8D, 0x0F97},   {0x0F99, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},   {0x1032, 0x1037},
    {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},   {0x105E, 0x1060},   {0x1071, 0x1074},
    {0x1082, 0x1082},   {0x1085, 0x1086},   {0x108D, 0x108D},   {0x109D, 0x109D},   {0x135D, 0x135F},
    {0x1712, 0x1714},   {0x1732, 0x1733},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},   {0x180B, 0x180D},
    {0x180F, 0x180F},   {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x1922},   {0x1927, 0x1928},
    {0x1932, 0x1932},   {0x1939, 0x193B},   {0x1A17, 0x1A18},   {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},
    {0x1A58, 0x1A5E},   {0x1A60, 0x1A60},   {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7C},
    {0x1A7F, 0x1A7F},   {0x1AB0, 0x1ACE},   {0x1B00, 0x1B03},   {0x1B34, 0x1B3A},   {0x1B3C, 0x1B3C},
    {0x1B42, 0x1B42},   {0x1B6B, 0x1B73},   {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},
    {0x1BAB, 0x1BAD},   {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},   {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},   {0x1CD4, 0x1CE0},   {0x1CE2, 0x1CE8},
    {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},   {0x1CF8, 0x1CF9},   {0x1DC0, 0x1DFF},   {0x200C, 0x200C},
    {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},   {0x2DE0, 0x2DFF},   {0x302A, 0x302F},
    {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},
    {0xA802, 0xA802},   {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA82C, 0xA82C},
    {0xA8C4, 0xA8C5},   {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},   {0xA947, 0xA951},
    {0xA980, 0xA982},   {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},   {0xA9E5, 0xA9E5},
    {0xAA29, 0xAA2E},   {0xAA31, 0xAA32},   {0xAA35, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},
    {0xAA7C, 0xAA7C},   {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABF},
    {0xAAC1, 0xAAC1},   {0xAAEC, 0xAAED},   {0xAAF6, 0xAAF6},   {0xABE5, 0xABE5},   {0xABE8, 0xABE8},
    {0xABED, 0xABED},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFF9E, 0xFF9F},
    {0x101FD, 0x101FD}, {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x10A01, 0x10A03}, {0x10A05, 0x10A06},
    {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27},
    {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11001, 0x11001}, {0x11038, 0x11046},
    {0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA},
    {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134}, {0x11173, 0x11173},
    {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC}, {0x111CF, 0x111CF}, {0x1122F, 0x11231},
    {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112DF}, {0x112E3, 0x112EA},
    {0x11300, 0x11301}, {0x1133B, 0x1133C}, {0x1133E, 0x1133E}, {0x11340, 0x11340}, {0x11357, 0x11357},
    {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11438, 0x1143F}, {0x11442, 0x11444}, {0x11446, 0x11446},
    {0x1145E, 0x1145E}, {0x114B0, 0x114B0}, {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BD, 0x114BD},
    {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x115AF, 0x115AF}, {0x115B2, 0x115B5}, {0x115BC, 0x115BD},
    {0x115BF, 0x115C0}, {0x115DC, 0x115DD}, {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},
    {0x116AB, 0x116AB}, {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x1171D, 0x1171F},
    {0x11722, 0x11725}, {0x11727, 0x1172B}, {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x11930, 0x11930},
    {0x1193B, 0x1193C}, {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x119D4, 0x119D7}, {0x119DA, 0x119DB},
    {0x119E0, 0x119E0}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47},
    {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99}, {0x11C30, 0x11C36},
    {0x11C38, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3},
    {0x11CB5, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45},
    {0x11D47, 0x11D47}, {0x11D90, 0x11D91}, {0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11EF3, 0x11EF4},
    {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F}, {0x16F8F, 0x16F92}, {0x16FE4, 0x16FE4},
    {0x1BC9D, 0x1BC9E}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1D165, 0x1D165}, {0x1D167, 0x1D169},
    {0x1D16E, 0x1D172}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244},
    {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F},
    {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6},
    {0x1E944, 0x1E94A}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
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

// The ranges must be sorted by first and must not overlap: upper_bound finds the first range
// starting past the code point, and only the one before it can hold it. For 0x2005 in
// kNonPrintable that is {0x2000, 0x200A}, which covers it.
bool in_ranges(std::span<const Range> ranges, char32_t code_point) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), code_point,
                             [](char32_t cp, const Range& r) { return cp < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return code_point <= it->last;
}

// The switch runs before the printable test, so quote, backslash, tab, CR, LF and NUL get their
// short escapes rather than a hex escape. Other characters are copied as their original bytes,
// with two exceptions. Each ill-formed subpart becomes one replacement character. Non-printable
// characters, plus every grapheme extender when escape_extenders is set, become hex escapes.
void append_quoted(std::string& out, std::string_view text, bool escape_extenders = false) {
  out += '"';
  for (const Utf8Char& c : utf8_chars(text)) {
    switch (c.code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (!c.valid) {
          append_utf8(out, kReplacementCharacter);
        } else if (!is_printable(c.code_point) || (escape_extenders && is_grapheme_extend(c.code_point))) {
          append_hex_escape(out, c.code_point);
        } else {
          out.append(text.substr(c.offset, c.length));
        }
    }
  }
  out += '"';
}

// Writes the items as quoted texts between brackets, separated by a comma and a space; an empty
// span gives []. As a template, both span types share it.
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

// offset must be below text.size(), since the lead byte is read unchecked. For C3 A9 the lead
// gives the 2-byte rule, value starts as 0xC3 & 0x1F = 0x03, and the second byte makes (0x03 << 6)
// | 0x29 = 0xE9. An ill-formed result carries the replacement character and the count of bytes it
// swallowed, always at least 1.
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return Utf8Char{lead, offset, 1, true};

  const LeadRule rule = lead_rule(lead);
  const auto ill_formed = [&](std::size_t consumed) {
    return Utf8Char{kReplacementCharacter, offset, consumed, false};
  };
  if (rule.length == 0) return ill_formed(1);

  // 0x7F >> length keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  char32_t value = lead & (0x7F >> rule.length);
  for (std::size_t k = 1; k < rule.length; ++k) {
    // A sequence cut off by the end of the text: E2 82 as the last two bytes gives an ill-formed
    // result of length 2.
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

// Copies each well-formed character's bytes unchanged and puts one replacement character in place
// of each ill-formed subpart; every step advances by at least one byte. For a E0 80 b the output
// is a, two replacements and b, since 0x80 is refused as E0's second byte and then fails again as
// a lead.
std::string make_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    Utf8Char c = decode_utf8_at(text, offset);
    if (c.valid) {
      out.append(text.substr(offset, c.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    offset += c.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as the replacement
  // character.
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    code_point = kReplacementCharacter;
  }
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // For 0x20AC the three bytes are 0xE0 | 0x2 = E2, 0x80 | 0x02 = 82 and 0x80 | 0x2C = AC.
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

// Bytes below 0x80 pass through; byte b maps to high[b - 0x80], and a 0 entry marks an unmapped
// byte, written as the replacement character. The reserve of twice the input is only a first
// guess, since a mapped byte can need three UTF-8 bytes.
std::string decode_single_byte(std::string_view in, std::span<const std::uint16_t, 128> high) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      const char32_t code_point = high[b - 0x80];
      append_utf8(out, code_point != 0 ? code_point : kReplacementCharacter);
    }
  }
  return out;
}

// Besides the listed code points, the default branch accepts the run U+2000..U+200A.
bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: decoding backwards would have to re-find the
  // boundaries of ill-formed subparts, which only a forward walk defines.
  std::size_t begin = text.size();
  // begin holds text.size() until the first character that is not white space is seen; end follows
  // the end of the last such character. Ill-formed bytes count as not white space and are kept.
  // For "  ab " begin is 2 and end 4, giving "ab".
  std::size_t end = 0;
  for (const Utf8Char& c : utf8_chars(text)) {
    if (!c.valid || !is_unicode_white_space(c.code_point)) {
      if (begin == text.size()) begin = c.offset;
      end = c.offset + c.length;
    }
  }
  // Only reached when nothing but white space was found, including empty text; the empty view
  // still points at the start of text.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

// Counts every item utf8_chars yields, so each ill-formed subpart counts as one, like a character.
std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for ([[maybe_unused]] const Utf8Char& c : utf8_chars(text)) ++count;
  return count;
}

// Works one byte at a time, so the result always has the input's length.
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

// Any character in separators splits the path. Empty and "." components are skipped and the last
// one left wins, so a/b/./ gives b. A ".." is not resolved against the component before it: a/b/..
// gives nullopt, as do an empty path and one made only of separators.
std::optional<std::string_view> last_path_component(std::string_view path, std::string_view separators) {
  std::string_view last;
  std::size_t start = 0;
  // The <= lets the loop visit the empty component after a trailing separator; start then passes
  // the size and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

// Stops at the first ill-formed subpart; empty text is valid.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_at(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

bool is_printable(char32_t code_point) { return !in_ranges(kNonPrintable, code_point); }

bool is_grapheme_extend(char32_t code_point) { return in_ranges(kGraphemeExtend, code_point); }

// The reserve covers the two quotes; escapes and replacements grow the string beyond it.
std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// With escape_extenders set, each grapheme extender is hex-escaped, wherever it stands in the
// text.
std::string quote_text_escaping_extenders(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, true);
  return out;
}

// Both overloads share quote_list_of; a string converts to the string_view that append_quoted
// takes.
std::string quote_list(std::span<const std::string> items) { return quote_list_of(items); }

std::string quote_list(std::span<const std::string_view> items) { return quote_list_of(items); }

// High nibble first, so 0xA7 becomes a7; the reserve grows out once for the whole span.
void append_hex(std::string& out, std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
}

}  // namespace velto
