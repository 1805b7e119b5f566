/*
 * Decodes reply bodies to UTF-8 by the charset label in a Content-Type value. decode_body_text
 * takes the charset parameter out, finds its row in kEncodings by label, lets a byte-order mark at
 * the start replace that row, and passes the bytes to decode_with. decode_with dispatches on the
 * row's Decoder to the UTF-8, UTF-16 and x-user-defined decoders here, the single-byte index
 * tables, or the multi-byte decoders. encoding_name_for_label uses the same lookup to give the
 * standard's name. Everything reads constant tables and keeps no state between calls.
 */
#include "net/body_text.h"

#include <array>
#include <cstdint>

#include "core/text_rules.h"
#include "net/encoding_indexes.h"
#include "net/multi_byte_decoders.h"

namespace velto {

namespace {

namespace idx = encoding_indexes;

// Chooses the routine decode_with runs for a row; several rows share one, as ISO-8859-8 and
// ISO-8859-8-I do, and GBK and gb18030.
enum class Decoder {
  Utf8,
  Utf16Le,
  Utf16Be,
  SingleByte,
  Gb18030,  // GBK's too
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  UserDefined,
};

// One row of kEncodings; index is read only for SingleByte rows and stays null for every other
// row.
struct Encoding {
  std::string_view name;    // as the standard writes it
  std::string_view labels;  // every label, space separated, lower case
  Decoder decoder;
  const idx::SingleByteIndex* index = nullptr;  // for SingleByte
};

// The standard's table of encodings and their labels.
const Encoding kEncodings[] = {
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8", Decoder::Utf8},
    {"IBM866", "866 cp866 csibm866 ibm866", Decoder::SingleByte, &idx::kIbm866},
    {"ISO-8859-2", "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2",
     Decoder::SingleByte, &idx::kIso8859_2},
    {"ISO-8859-3", "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3",
     Decoder::SingleByte, &idx::kIso8859_3},
    {"ISO-8859-4", "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4",
     Decoder::SingleByte, &idx::kIso8859_4},
    {"ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988",
     Decoder::SingleByte, &idx::kIso8859_5},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987",
     Decoder::SingleByte, &idx::kIso8859_6},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek",
     Decoder::SingleByte, &idx::kIso8859_7},
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual",
     Decoder::SingleByte, &idx::kIso8859_8},
    // Logical order changes how text is shown, not how it decodes.
    {"ISO-8859-8-I", "csiso88598i iso-8859-8-i logical", Decoder::SingleByte, &idx::kIso8859_8},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6", Decoder::SingleByte,
     &idx::kIso8859_10},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913", Decoder::SingleByte, &idx::kIso8859_13},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914", Decoder::SingleByte, &idx::kIso8859_14},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9", Decoder::SingleByte,
     &idx::kIso8859_15},
    {"ISO-8859-16", "iso-8859-16", Decoder::SingleByte, &idx::kIso8859_16},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r", Decoder::SingleByte, &idx::kKoi8R},
    {"KOI8-U", "koi8-ru koi8-u", Decoder::SingleByte, &idx::kKoi8U},
    {"macintosh", "csmacintosh mac macintosh x-mac-roman", Decoder::SingleByte, &idx::kMacintosh},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874", Decoder::SingleByte,
     &idx::kWindows874},
    {"windows-1250", "cp1250 windows-1250 x-cp1250", Decoder::SingleByte, &idx::kWindows1250},
    {"windows-1251", "cp1251 windows-1251 x-cp1251", Decoder::SingleByte, &idx::kWindows1251},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252",
     Decoder::SingleByte, &idx::kWindows1252},
    {"windows-1253", "cp1253 windows-1253 x-cp1253", Decoder::SingleByte, &idx::kWindows1253},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254",
     Decoder::SingleByte, &idx::kWindows1254},
    {"windows-1255", "cp1255 windows-1255 x-cp1255", Decoder::SingleByte, &idx::kWindows1255},
    {"windows-1256", "cp1256 windows-1256 x-cp1256", Decoder::SingleByte, &idx::kWindows1256},
    {"windows-1257", "cp1257 windows-1257 x-cp1257", Decoder::SingleByte, &idx::kWindows1257},
    {"windows-1258", "cp1258 windows-1258 x-cp1258", Decoder::SingleByte, &idx::kWindows1258},
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian", Decoder::SingleByte, &idx::kXMacCyrillic},
    {"GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk", Decoder::Gb18030},
    {"gb18030", "gb18030", Decoder::Gb18030},
    {"Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5", Decoder::Big5},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp", Decoder::EucJp},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp", Decoder::Iso2022Jp},
    {"Shift_JIS", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis", Decoder::ShiftJis},
    {"EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949",
     Decoder::EucKr},
    // Encodings that can smuggle markup past a filter are not decoded at all.
    {"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement", Decoder::Replacement},
    {"UTF-16BE", "unicodefffe utf-16be", Decoder::Utf16Be},
    {"UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le", Decoder::Utf16Le},
    {"x-user-defined", "x-user-defined", Decoder::UserDefined},
};

// Only these five ASCII whitespace bytes are trimmed, so a label padded with any other byte does
// not match.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim_ascii_whitespace(std::string_view s) {
  while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

// Walks the space-separated list one word at a time and compares whole words, so "latin1" never
// matches inside a longer label; the break after the last word ends the loop when no space is
// left.
bool has_label(std::string_view labels, std::string_view label) {
  while (!labels.empty()) {
    std::size_t space = labels.find(' ');
    if (labels.substr(0, space) == label) return true;
    if (space == std::string_view::npos) break;
    labels.remove_prefix(space + 1);
  }
  return false;
}

// Lower-cases and trims the label, then scans the table in order and returns the first row that
// lists it; an empty or all-blank label finds nothing. For example, "UTF8" becomes "utf8", which
// the UTF-8 row lists.
const Encoding* encoding_for_label(std::string_view label) {
  std::string key = ascii_lower(trim_ascii_whitespace(label));
  if (key.empty()) return nullptr;
  for (const Encoding& encoding : kEncodings)
    if (has_label(encoding.labels, key)) return &encoding;
  return nullptr;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string_view charset_parameter(std::string_view content_type) {
  // Walks the parameters after each ';' and returns the first whose name, trimmed and lower-cased,
  // is charset; a parameter without '=' is skipped. The value is trimmed and loses one pair of
  // surrounding quotes, so text/html; Charset = "utf-8" gives utf-8. The view points into
  // content_type and is valid only as long as that text.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii_whitespace(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii_whitespace(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii_whitespace(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    // The next ';' in the whole string sits at rest's start (pos + 1) plus its offset in rest;
    // when there is none, pos becomes npos and the loop ends.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_utf8(std::string_view in) {
  // The mark is dropped before validation, so it is not passed on as part of the text.
  if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  return make_valid_utf8(in);
}

// Reads two bytes per unit in the given byte order and joins a leading surrogate with a trailing
// one that follows it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A lone surrogate
// of either kind becomes U+FFFD, and decoding goes on after it.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    std::uint32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 1 < in.size()) {
        std::uint32_t low = unit_at(i);
        if (low >= 0xdc00 && low <= 0xdfff) {
          append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
          i += 2;
          continue;
        }
      } else if (i < in.size()) {
        // A leading surrogate and half a unit: one character cut off.
        append_utf8(out, kReplacementCharacter);
        // Returning here keeps the code below from adding more U+FFFD characters for the same
        // cut-off character.
        return out;
      }
      // Reached when the next unit is not a trailing surrogate or when input ends right after the
      // leading one; the next unit is not consumed, so the loop reads it again as its own
      // character.
      append_utf8(out, kReplacementCharacter);
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      append_utf8(out, kReplacementCharacter);
    } else {
      append_utf8(out, unit);
    }
  }
  if (i < in.size()) append_utf8(out, kReplacementCharacter);  // an odd last byte
  return out;
}

// Keeps bytes below 0x80 as ASCII and maps each higher byte into the private-use block starting at
// U+F780, so 0x80 gives U+F780 and 0xFF gives U+F7FF.
std::string decode_user_defined(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

// Every case returns, so the call after the switch runs only for a Decoder value outside the enum.
// The UTF-8 case does not strip a mark, because decode_body_text has already removed any mark
// before this call.
std::string decode_with(const Encoding& encoding, std::string_view body) {
  switch (encoding.decoder) {
    case Decoder::Utf8: return make_valid_utf8(body);
    case Decoder::Utf16Le: return decode_utf16(body, false);
    case Decoder::Utf16Be: return decode_utf16(body, true);
    case Decoder::SingleByte: return decode_single_byte(body, *encoding.index);
    case Decoder::Gb18030: return decode_gb18030(body);
    case Decoder::Big5: return decode_big5(body);
    case Decoder::EucJp: return decode_euc_jp(body);
    case Decoder::Iso2022Jp: return decode_iso_2022_jp(body);
    case Decoder::ShiftJis: return decode_shift_jis(body);
    case Decoder::EucKr: return decode_euc_kr(body);
    // A body in a replacement encoding becomes one U+FFFD however long it is, while an empty body
    // stays empty.
    case Decoder::Replacement: {
      std::string out;
      if (!body.empty()) append_utf8(out, kReplacementCharacter);
      return out;
    }
    case Decoder::UserDefined: return decode_user_defined(body);
  }
  return make_valid_utf8(body);
}

}  // namespace

// The view points into the constant table, so it stays valid for the whole program.
std::optional<std::string_view> encoding_name_for_label(std::string_view label) {
  const Encoding* encoding = encoding_for_label(label);
  if (encoding == nullptr) return std::nullopt;
  return encoding->name;
}

// An unknown label is handled like a missing one, because encoding_for_label returns null for
// both.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  const Encoding* encoding = encoding_for_label(charset_parameter(content_type));
  // Only a server that names a charset gets its byte-order mark read: text
  // without a charset is UTF-8, whatever its first bytes look like.
  if (encoding == nullptr) return decode_utf8(body);
  // For example, charset=windows-1252 with a body that starts FF FE decodes the bytes after those
  // two as UTF-16LE.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding = encoding_for_label("utf-8");
    body.remove_prefix(3);
  } else if (body.substr(0, 2) == "\xFF\xFE") {
    encoding = encoding_for_label("utf-16le");
    body.remove_prefix(2);
  } else if (body.substr(0, 2) == "\xFE\xFF") {
    encoding = encoding_for_label("utf-16be");
    body.remove_prefix(2);
  }
  return decode_with(*encoding, body);
}

}  // namespace velto
