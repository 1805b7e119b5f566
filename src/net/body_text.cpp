#include "net/body_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "core/text_rules.h"

namespace velto {

namespace {

enum class Decoder {
  Utf8,
  Utf16Le,
  Utf16Be,
  Windows1252,
  SingleByte,  // a 128-entry table built from a glibc converter
  MultiByte,   // streamed through a glibc converter
  Replacement,
  UserDefined,
};

// A byte whose meaning the standard gives differently from glibc's table.
struct ByteOverride {
  unsigned char byte;
  char32_t code_point;
};

struct Encoding {
  std::string_view name;    // as the standard writes it
  std::string_view labels;  // every label, space separated, lower case
  Decoder decoder;
  const char* converter = nullptr;  // glibc's name, for SingleByte and MultiByte
  // Windows code pages: bytes 0x80-0x9F that the code page leaves undefined
  // stand for the C1 control of the same number, as Windows decodes them.
  bool c1_holes = false;
  std::array<ByteOverride, 2> overrides{};
  std::size_t override_count = 0;
  // MultiByte: what a lone 0x80 byte means where glibc refuses it (0: an
  // error like any other).
  char32_t lone_0x80 = 0;
};

// The standard's table of encodings and their labels.
const Encoding kEncodings[] = {
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8",
     Decoder::Utf8},
    {"IBM866", "866 cp866 csibm866 ibm866", Decoder::SingleByte, "IBM866"},
    {"ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2",
     Decoder::SingleByte, "ISO-8859-2"},
    {"ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3",
     Decoder::SingleByte, "ISO-8859-3"},
    {"ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4",
     Decoder::SingleByte, "ISO-8859-4"},
    {"ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988",
     Decoder::SingleByte, "ISO-8859-5"},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987",
     Decoder::SingleByte, "ISO-8859-6"},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek",
     Decoder::SingleByte, "ISO-8859-7"},
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual",
     Decoder::SingleByte, "ISO-8859-8"},
    // Logical order changes how text is shown, not how it decodes.
    {"ISO-8859-8-I", "csiso88598i iso-8859-8-i logical", Decoder::SingleByte, "ISO-8859-8"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6",
     Decoder::SingleByte, "ISO-8859-10"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913", Decoder::SingleByte, "ISO-8859-13"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914", Decoder::SingleByte, "ISO-8859-14"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9",
     Decoder::SingleByte, "ISO-8859-15"},
    {"ISO-8859-16", "iso-8859-16", Decoder::SingleByte, "ISO-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r", Decoder::SingleByte, "KOI8-R"},
    // The standard's KOI8-U has the two Belarusian letters of KOI8-RU.
    {"KOI8-U", "koi8-ru koi8-u", Decoder::SingleByte, "KOI8-U", false,
     {{{0xAE, U'\u045E'}, {0xBE, U'\u040E'}}}, 2},
    // Apple's current table: INCREMENT rather than GREEK CAPITAL DELTA, and
    // the Apple logo in the private use area.
    {"macintosh", "csmacintosh mac macintosh x-mac-roman", Decoder::SingleByte, "MACINTOSH",
     false, {{{0xC6, U'\u2206'}, {0xF0, U'\uF8FF'}}}, 2},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874",
     Decoder::SingleByte, "CP874", true},
    {"windows-1250", "cp1250 windows-1250 x-cp1250", Decoder::SingleByte, "CP1250", true},
    {"windows-1251", "cp1251 windows-1251 x-cp1251", Decoder::SingleByte, "CP1251", true},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252",
     Decoder::Windows1252},
    {"windows-1253", "cp1253 windows-1253 x-cp1253", Decoder::SingleByte, "CP1253", true},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254",
     Decoder::SingleByte, "CP1254", true},
    {"windows-1255", "cp1255 windows-1255 x-cp1255", Decoder::SingleByte, "CP1255", true},
    {"windows-1256", "cp1256 windows-1256 x-cp1256", Decoder::SingleByte, "CP1256", true},
    {"windows-1257", "cp1257 windows-1257 x-cp1257", Decoder::SingleByte, "CP1257", true},
    {"windows-1258", "cp1258 windows-1258 x-cp1258", Decoder::SingleByte, "CP1258", true},
    // Apple's Ukrainian table, which has the euro sign at 0xFF.
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian", Decoder::SingleByte, "MAC-UK", false,
     {{{0xFF, U'\u20AC'}}}, 1},
    // GBK decodes as gb18030 does; both read a lone 0x80 as the euro sign.
    {"GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk",
     Decoder::MultiByte, "GB18030", false, {}, 0, U'\u20AC'},
    {"gb18030", "gb18030", Decoder::MultiByte, "GB18030", false, {}, 0, U'\u20AC'},
    // The standard's Big5 is Big5 with the Hong Kong supplement.
    {"Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5", Decoder::MultiByte, "BIG5-HKSCS"},
    // The standard's Japanese tables carry the NEC and IBM extensions that
    // Windows added, as these converters do.
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp", Decoder::MultiByte, "EUC-JP-MS"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp", Decoder::MultiByte, "ISO-2022-JP-2"},
    {"Shift_JIS", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis",
     Decoder::MultiByte, "CP932", false, {}, 0, U'\u0080'},
    // The standard's EUC-KR is Windows' superset of it (UHC).
    {"EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949",
     Decoder::MultiByte, "CP949"},
    // Encodings that can smuggle markup past a filter are not decoded at all.
    {"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement",
     Decoder::Replacement},
    {"UTF-16BE", "unicodefffe utf-16be", Decoder::Utf16Be},
    {"UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le",
     Decoder::Utf16Le},
    {"x-user-defined", "x-user-defined", Decoder::UserDefined},
};

constexpr std::size_t kEncodingCount = std::size(kEncodings);

bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_ascii_whitespace(std::string_view s) {
  while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

bool has_label(std::string_view labels, std::string_view label) {
  while (!labels.empty()) {
    std::size_t space = labels.find(' ');
    if (labels.substr(0, space) == label) return true;
    if (space == std::string_view::npos) break;
    labels.remove_prefix(space + 1);
  }
  return false;
}

const Encoding* encoding_for_label(std::string_view label) {
  std::string key = ascii_lower(trim_ascii_whitespace(label));
  if (key.empty()) return nullptr;
  for (const Encoding& encoding : kEncodings)
    if (has_label(encoding.labels, key)) return &encoding;
  return nullptr;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string_view charset_parameter(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii_whitespace(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        ascii_lower(trim_ascii_whitespace(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii_whitespace(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_utf8(std::string_view in) {
  if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  return make_valid_utf8(in);
}

std::string decode_windows1252(std::string_view in) {
  // Windows fills the five undefined bytes with the C1 controls.
  static constexpr std::uint16_t kHigh[32] = {
      0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
      0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008d, 0x017d, 0x008f,
      0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
      0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b >= 0x80 && b < 0xa0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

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
      }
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

std::string decode_user_defined(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

class Converter {
 public:
  explicit Converter(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Streams `in` through glibc's converter. Each byte it refuses becomes one
// U+FFFD and decoding goes on after it, so an ASCII byte that follows a bad
// lead byte survives; a sequence cut off at the end is one U+FFFD.
std::string decode_multi_byte(std::string_view in, const Encoding& encoding) {
  Converter converter(encoding.converter);
  // A system without glibc's converter modules still gets readable ASCII.
  if (!converter.ok()) return make_valid_utf8(in);
  std::string out;
  out.reserve(in.size() * 2);
  char* next = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char buffer[4096];
  while (left > 0) {
    char* produced = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t result = iconv(converter.get(), &next, &left, &produced, &room);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(produced - buffer));
    if (result != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    if (error == EINVAL) {  // the input ends inside a sequence
      append_utf8(out, kReplacementCharacter);
      break;
    }
    const bool lone_0x80 = static_cast<unsigned char>(*next) == 0x80 && encoding.lone_0x80 != 0;
    append_utf8(out, lone_0x80 ? encoding.lone_0x80 : kReplacementCharacter);
    ++next;
    --left;
  }
  // A stateful converter may still hold output.
  char* produced = buffer;
  std::size_t room = sizeof buffer;
  iconv(converter.get(), nullptr, nullptr, &produced, &room);
  out.append(buffer, static_cast<std::size_t>(produced - buffer));
  return out;
}

using ByteTable = std::array<char32_t, 128>;  // bytes 0x80-0xFF

ByteTable build_byte_table(const Encoding& encoding) {
  ByteTable table;
  table.fill(kReplacementCharacter);
  Converter converter(encoding.converter);
  if (converter.ok()) {
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      char in = static_cast<char>(b);
      char* next = &in;
      std::size_t left = 1;
      char out[8];
      char* produced = out;
      std::size_t room = sizeof out;
      iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
      // windows-1258's converter holds a letter back until it knows no
      // combining mark follows, so each byte is flushed out on its own.
      if (iconv(converter.get(), &next, &left, &produced, &room) == static_cast<std::size_t>(-1) ||
          iconv(converter.get(), nullptr, nullptr, &produced, &room) == static_cast<std::size_t>(-1))
        continue;
      std::string_view text(out, static_cast<std::size_t>(produced - out));
      if (text.empty()) continue;
      Utf8Char c = decode_utf8_at(text, 0);
      if (c.valid && c.length == text.size()) table[b - 0x80] = c.code_point;
    }
  }
  if (encoding.c1_holes)
    for (unsigned b = 0x80; b <= 0x9F; ++b)
      if (table[b - 0x80] == kReplacementCharacter) table[b - 0x80] = b;
  for (std::size_t i = 0; i < encoding.override_count; ++i)
    table[encoding.overrides[i].byte - 0x80] = encoding.overrides[i].code_point;
  return table;
}

// Each table is built once, on first use, from any thread.
const ByteTable& byte_table(const Encoding& encoding) {
  static std::once_flag built[kEncodingCount];
  static ByteTable tables[kEncodingCount];
  const std::size_t index = static_cast<std::size_t>(&encoding - kEncodings);
  std::call_once(built[index], [&] { tables[index] = build_byte_table(encoding); });
  return tables[index];
}

std::string decode_single_byte(std::string_view in, const Encoding& encoding) {
  const ByteTable& table = byte_table(encoding);
  std::string out;
  out.reserve(in.size() * 2);
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out += ch;
    else
      append_utf8(out, table[b - 0x80]);
  }
  return out;
}

std::string decode_with(const Encoding& encoding, std::string_view body) {
  switch (encoding.decoder) {
    case Decoder::Utf8:
      return make_valid_utf8(body);
    case Decoder::Utf16Le:
      return decode_utf16(body, false);
    case Decoder::Utf16Be:
      return decode_utf16(body, true);
    case Decoder::Windows1252:
      return decode_windows1252(body);
    case Decoder::SingleByte:
      return decode_single_byte(body, encoding);
    case Decoder::MultiByte:
      return decode_multi_byte(body, encoding);
    case Decoder::Replacement: {
      std::string out;
      if (!body.empty()) append_utf8(out, kReplacementCharacter);
      return out;
    }
    case Decoder::UserDefined:
      return decode_user_defined(body);
  }
  return make_valid_utf8(body);
}

}  // namespace

std::optional<std::string_view> encoding_name_for_label(std::string_view label) {
  const Encoding* encoding = encoding_for_label(label);
  if (encoding == nullptr) return std::nullopt;
  return encoding->name;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  const Encoding* encoding = encoding_for_label(charset_parameter(content_type));
  // Only a server that names a charset gets its byte-order mark read: text
  // without a charset is UTF-8, whatever its first bytes look like.
  if (encoding == nullptr) return decode_utf8(body);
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
