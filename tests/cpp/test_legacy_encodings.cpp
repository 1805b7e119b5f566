// The legacy decoders held to the Encoding Standard's own index files.
//
// Expectations come from the files in third_party/whatwg-encoding, read
// here as the standard's text says to read them, never from the tables the
// build generates; the rules around the indexes (pointer formulas, which
// bytes are put back after an error) are written from the standard's
// decoder steps. Everything goes through decode_body_text with a charset
// label, so the label's choice of decoder is tested too.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_rules.h"
#include "net/body_text.h"

namespace velto {
namespace {

using Index = std::map<std::uint32_t, char32_t>;

// Lines split on LF, empty lines and comments dropped, each line split on
// TAB: the pointer in decimal, then the code point in hexadecimal.
Index read_index_file(const std::string& name) {
  const std::string path = std::string(VELTO_SOURCE_DIR) + "/third_party/whatwg-encoding/index-" + name + ".txt";
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream content;
  content << file.rdbuf();
  Index index;
  std::string line;
  while (std::getline(content, line, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab + 1);
    index[static_cast<std::uint32_t>(std::stoul(line.substr(0, tab)))] =
        static_cast<char32_t>(std::stoul(line.substr(tab + 1, tab2 - tab - 1), nullptr, 16));
  }
  if (index.empty()) throw std::runtime_error(path + " has no entries");
  return index;
}

const Index& index_file(const std::string& name) {
  static std::map<std::string, Index> read;
  auto found = read.find(name);
  if (found == read.end()) found = read.emplace(name, read_index_file(name)).first;
  return found->second;
}

std::optional<char32_t> index_code_point(const std::string& name, std::uint32_t pointer) {
  const Index& index = index_file(name);
  auto found = index.find(pointer);
  if (found == index.end()) return std::nullopt;
  return found->second;
}

std::string utf8_char(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

const std::string kReplacement = utf8(U"\uFFFD");

std::string decode(std::string_view label, std::string_view bytes) {
  return decode_body_text(bytes, "text/plain; charset=" + std::string(label));
}

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// "81 7F" for a failure message.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// "U+4E9C U+007A" for a failure message.
std::string code_points_of(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (Utf8Char c : utf8_chars(text)) {
    std::string digits;
    for (char32_t v = c.code_point; v != 0 || digits.size() < 4; v >>= 4)
      digits.insert(digits.begin(), kDigits[v & 15]);
    out += (out.empty() ? "U+" : " U+") + digits;
  }
  return out;
}

// Decodes every body on its own and names those that decode wrong, at
// most a dozen; returns how many it found.
int expect_each(std::string_view label, const std::vector<std::pair<std::string, std::string>>& cases) {
  int wrong = 0;
  for (const auto& [bytes, want] : cases) {
    std::string got = decode(label, bytes);
    if (got == want) continue;
    if (++wrong > 12) continue;
    ADD_FAILURE() << label << " " << hex(bytes) << ": got " << code_points_of(got) << ", want " << code_points_of(want);
  }
  if (wrong > 12) ADD_FAILURE() << "... " << wrong - 12 << " more";
  return wrong;
}

// Each case's bytes are self-contained (the decoder is back in its first
// state after them), so the whole table is one body and one comparison,
// and only a difference has the cases decoded one by one to name them.
void expect_all(std::string_view label, const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string body, want;
  for (const auto& [bytes, text] : cases) {
    body += bytes;
    want += text;
  }
  if (decode(label, body) == want) return;
  if (expect_each(label, cases) == 0)
    ADD_FAILURE() << label << ": each case decodes right alone, but not all of them in one body";
}

// What a pair whose pointer finds nothing in the index gives: one error,
// and an ASCII trail byte put back and read again on its own.
std::string unmapped(int trail) { return trail < 0x80 ? kReplacement + static_cast<char>(trail) : kReplacement; }

std::string from_index(const std::string& index, std::optional<std::uint32_t> pointer, int trail) {
  std::optional<char32_t> code_point = pointer ? index_code_point(index, *pointer) : std::nullopt;
  return code_point ? utf8_char(*code_point) : unmapped(trail);
}

bool in_range(int byte, int low, int high) { return byte >= low && byte <= high; }

// ---------------------------------------------------------------------------
// Single-byte encodings: every byte.

struct SingleByteCase {
  const char* label;
  const char* index;
};
void PrintTo(const SingleByteCase& c, std::ostream* os) { *os << c.label; }

class SingleByteIndexes : public ::testing::TestWithParam<SingleByteCase> {};

TEST_P(SingleByteIndexes, EveryByteDecodesAsTheIndexSays) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (int b = 0; b < 256; ++b) {
    std::string want;
    if (b < 0x80) {
      want = std::string(1, static_cast<char>(b));
    } else {
      std::optional<char32_t> code_point = index_code_point(GetParam().index, static_cast<std::uint32_t>(b - 0x80));
      want = code_point ? utf8_char(*code_point) : kReplacement;
    }
    cases.emplace_back(bytes_of({b}), want);
  }
  expect_all(GetParam().label, cases);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    All, SingleByteIndexes,
    ::testing::Values(
        SingleByteCase{"ibm866", "ibm866"}, SingleByteCase{"iso-8859-2", "iso-8859-2"},
        SingleByteCase{"iso-8859-3", "iso-8859-3"}, SingleByteCase{"iso-8859-4", "iso-8859-4"},
        SingleByteCase{"iso-8859-5", "iso-8859-5"}, SingleByteCase{"iso-8859-6", "iso-8859-6"},
        SingleByteCase{"iso-8859-7", "iso-8859-7"}, SingleByteCase{"iso-8859-8", "iso-8859-8"},
        SingleByteCase{"iso-8859-8-i", "iso-8859-8"}, SingleByteCase{"iso-8859-10", "iso-8859-10"},
        SingleByteCase{"iso-8859-13", "iso-8859-13"}, SingleByteCase{"iso-8859-14", "iso-8859-14"},
        SingleByteCase{"iso-8859-15", "iso-8859-15"}, SingleByteCase{"iso-8859-16", "iso-8859-16"},
        SingleByteCase{"koi8-r", "koi8-r"}, SingleByteCase{"koi8-u", "koi8-u"},
        SingleByteCase{"macintosh", "macintosh"}, SingleByteCase{"windows-874", "windows-874"},
        SingleByteCase{"windows-1250", "windows-1250"}, SingleByteCase{"windows-1251", "windows-1251"},
        SingleByteCase{"windows-1252", "windows-1252"}, SingleByteCase{"windows-1253", "windows-1253"},
        SingleByteCase{"windows-1254", "windows-1254"}, SingleByteCase{"windows-1255", "windows-1255"},
        SingleByteCase{"windows-1256", "windows-1256"}, SingleByteCase{"windows-1257", "windows-1257"},
        SingleByteCase{"windows-1258", "windows-1258"}, SingleByteCase{"x-mac-cyrillic", "x-mac-cyrillic"}));
// clang-format on

// ---------------------------------------------------------------------------
// Two-byte encodings: every lead byte with every trail byte, each pair
// followed by "z" (which shows whether the pair took text after it), and
// every byte alone at the end of the body.

// The text of a lead and trail byte, before the "z".
using PairRule = std::function<std::string(int lead, int trail)>;
// The text of one byte that ends the body.
using LoneRule = std::function<std::string(int byte)>;

struct TwoByteCase {
  const char* label;
  std::vector<std::pair<int, int>> leads;  // ranges of lead bytes
  PairRule pair;
  LoneRule lone;
};
void PrintTo(const TwoByteCase& c, std::ostream* os) { *os << c.label; }

std::string gb18030_pair(int lead, int trail) {
  // A digit starts four bytes, which the "z" breaks off: the digit is read
  // again as itself.
  if (in_range(trail, 0x30, 0x39)) return kReplacement + static_cast<char>(trail);
  std::optional<std::uint32_t> pointer;
  if (in_range(trail, 0x40, 0x7E) || in_range(trail, 0x80, 0xFE))
    pointer = (lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41);
  return from_index("gb18030", pointer, trail);
}

std::string big5_pair(int lead, int trail) {
  std::optional<std::uint32_t> pointer;
  if (in_range(trail, 0x40, 0x7E) || in_range(trail, 0xA1, 0xFE))
    pointer = (lead - 0x81) * 157 + trail - (trail < 0x7F ? 0x40 : 0x62);
  if (pointer == 1133u) return utf8(U"\u00CA\u0304");
  if (pointer == 1135u) return utf8(U"\u00CA\u030C");
  if (pointer == 1164u) return utf8(U"\u00EA\u0304");
  if (pointer == 1166u) return utf8(U"\u00EA\u030C");
  return from_index("big5", pointer, trail);
}

std::string euc_jp_pair(int lead, int trail) {
  if (lead == 0x8E) return in_range(trail, 0xA1, 0xDF) ? utf8_char(0xFF61 - 0xA1 + trail) : unmapped(trail);
  // The start of three bytes, which the "z" breaks off; the "z" is read
  // again.
  if (lead == 0x8F) return in_range(trail, 0xA1, 0xFE) ? kReplacement : unmapped(trail);
  std::optional<std::uint32_t> pointer;
  if (in_range(trail, 0xA1, 0xFE)) pointer = (lead - 0xA1) * 94 + trail - 0xA1;
  return from_index("jis0208", pointer, trail);
}

std::string shift_jis_pair(int lead, int trail) {
  std::optional<std::uint32_t> pointer;
  if (in_range(trail, 0x40, 0x7E) || in_range(trail, 0x80, 0xFC))
    pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41);
  if (pointer && *pointer >= 8836 && *pointer <= 10715) return utf8_char(0xE000 - 8836 + *pointer);
  return from_index("jis0208", pointer, trail);
}

std::string euc_kr_pair(int lead, int trail) {
  std::optional<std::uint32_t> pointer;
  if (in_range(trail, 0x41, 0xFE)) pointer = (lead - 0x81) * 190 + trail - 0x41;
  return from_index("euc-kr", pointer, trail);
}

// Most decoders give an ASCII byte as itself and an error for any other
// byte that ends the body, a lead byte included.
std::string ascii_or_error(int byte) { return byte < 0x80 ? std::string(1, static_cast<char>(byte)) : kReplacement; }

class TwoByteIndexes : public ::testing::TestWithParam<TwoByteCase> {};

TEST_P(TwoByteIndexes, EveryPairDecodesAsTheIndexSays) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (auto [low, high] : GetParam().leads)
    for (int lead = low; lead <= high; ++lead)
      for (int trail = 0; trail < 256; ++trail)
        cases.emplace_back(bytes_of({lead, trail, 'z'}), GetParam().pair(lead, trail) + "z");
  expect_all(GetParam().label, cases);
}

TEST_P(TwoByteIndexes, EveryByteAloneAtTheEnd) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (int b = 0; b < 256; ++b) cases.emplace_back(bytes_of({b}), GetParam().lone(b));
  // Each byte is a body of its own: a lead byte is cut off by the end.
  expect_each(GetParam().label, cases);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    All, TwoByteIndexes,
    ::testing::Values(
        TwoByteCase{"gb18030", {{0x81, 0xFE}}, gb18030_pair,
                    [](int b) { return b == 0x80 ? utf8(U"\u20AC") : ascii_or_error(b); }},
        // GBK decodes as gb18030 does.
        TwoByteCase{"gbk", {{0x81, 0xFE}}, gb18030_pair,
                    [](int b) { return b == 0x80 ? utf8(U"\u20AC") : ascii_or_error(b); }},
        TwoByteCase{"big5", {{0x81, 0xFE}}, big5_pair, ascii_or_error},
        TwoByteCase{"euc-jp", {{0x8E, 0x8F}, {0xA1, 0xFE}}, euc_jp_pair, ascii_or_error},
        TwoByteCase{"shift_jis", {{0x81, 0x9F}, {0xE0, 0xFC}}, shift_jis_pair,
                    [](int b) {
                      if (b == 0x80) return utf8(U"\u0080");
                      if (in_range(b, 0xA1, 0xDF)) return utf8_char(0xFF61 - 0xA1 + b);
                      return ascii_or_error(b);
                    }},
        TwoByteCase{"euc-kr", {{0x81, 0xFE}}, euc_kr_pair, ascii_or_error}),
    [](const ::testing::TestParamInfo<TwoByteCase>& info) {
      std::string name;
      for (const char* c = info.param.label; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });
// clang-format on

// ---------------------------------------------------------------------------
// gb18030's four bytes.

// The standard's "index gb18030 ranges code point".
std::optional<char32_t> gb18030_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return U'\uE7C7';
  const Index& ranges = index_file("gb18030-ranges");
  auto range = std::prev(ranges.upper_bound(pointer));
  return static_cast<char32_t>(range->second + pointer - range->first);
}

TEST(Gb18030FourBytes, EverySequenceDecodesAsTheRangesSay) {
  // Every first byte, so every range and both limits are crossed: about
  // 1.6 million sequences, a body per first byte.
  for (int first = 0x81; first <= 0xFE; ++first) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (int second = 0x30; second <= 0x39; ++second)
      for (int third = 0x81; third <= 0xFE; ++third)
        for (int fourth = 0x30; fourth <= 0x39; ++fourth) {
          const auto pointer = static_cast<std::uint32_t>((first - 0x81) * 12600 + (second - 0x30) * 1260 +
                                                          (third - 0x81) * 10 + fourth - 0x30);
          std::optional<char32_t> code_point = gb18030_ranges_code_point(pointer);
          cases.emplace_back(bytes_of({first, second, third, fourth}),
                             code_point ? utf8_char(*code_point) : kReplacement);
        }
    expect_all("gb18030", cases);
    if (HasFailure()) return;
  }
}

TEST(Gb18030FourBytes, BrokenSequencesPutTheirBytesBack) {
  const std::string a = utf8_char(*index_code_point("gb18030", (0x81 - 0x81) * 190 + 0x7A - 0x40));
  const std::string cuo_wu = utf8(U"\u9519\u8BEF");  // B4 ED CE F3
  expect_each("gb18030", {
                             // The fourth byte is no digit: the second and third are read again,
                             // the third as the lead of a pair with that byte.
                             {bytes_of({0x81, 0x30, 0x81, 0x7A}), kReplacement + "0" + a},
                             // The third byte is no lead: the second is read again.
                             {bytes_of({0x81, 0x30, 0x7A}), kReplacement + "0z"},
                             // Cut off by the end of the body: one error whatever the length.
                             {bytes_of({'a', 0x81, 0x30, 0x81}), "a" + kReplacement},
                             {bytes_of({'a', 0x81, 0x30}), "a" + kReplacement},
                             // Beyond the ranges, four bytes are one error, never their digits.
                             {bytes_of({0x84, 0x31, 0xA5, 0x30, 0xB4, 0xED, 0xCE, 0xF3}), kReplacement + cuo_wu},
                             {bytes_of({0xE3, 0x32, 0x9A, 0x36, 0xB4, 0xED, 0xCE, 0xF3}), kReplacement + cuo_wu},
                         });
  // The first pointer beyond the limit and the last below it.
  EXPECT_EQ(decode("gb18030", bytes_of({0xE3, 0x32, 0x9A, 0x35})), utf8(U"\U0010FFFF"));
  EXPECT_EQ(decode("gb18030", bytes_of({0x84, 0x31, 0xA4, 0x39})), utf8(U"\uFFFF"));
}

// ---------------------------------------------------------------------------
// EUC-JP's three bytes: 0x8F and a pair of JIS X 0212.

TEST(EucJpThreeBytes, EverySequenceDecodesAsJis0212Says) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (int lead = 0xA1; lead <= 0xFE; ++lead)
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      std::optional<char32_t> code_point =
          index_code_point("jis0212", static_cast<std::uint32_t>((lead - 0xA1) * 94 + trail - 0xA1));
      cases.emplace_back(bytes_of({0x8F, lead, trail, 'z'}),
                         (code_point ? utf8_char(*code_point) : kReplacement) + "z");
    }
  expect_all("euc-jp", cases);
}

TEST(EucJpThreeBytes, BrokenSequences) {
  const std::string nichi = utf8_char(*index_code_point("jis0208", (0xC6 - 0xA1) * 94 + 0xFC - 0xA1));
  expect_each("euc-jp", {
                            // An ASCII third byte is read again; the pair after it is JIS X 0208
                            // again, not 0212.
                            {bytes_of({0x8F, 0xA2, 'z', 0xC6, 0xFC}), kReplacement + "z" + nichi},
                            {bytes_of({0x8F, 0xA2, 0xAF, 0xC6, 0xFC}),
                             utf8_char(*index_code_point("jis0212", 94 + 0xAF - 0xA1)) + nichi},
                            {bytes_of({0x8F, 0xA2}), kReplacement},
                            {bytes_of({0x8F}), kReplacement},
                            // 0x8F with a byte that is no lead: one error, an ASCII byte kept.
                            {bytes_of({0x8F, 0x41, 0xC6, 0xFC}), kReplacement + "A" + nichi},
                        });
}

// ---------------------------------------------------------------------------
// ISO-2022-JP

const std::string kEsc(1, '\x1B');

std::string jis0208_text(int lead, int trail) {
  std::optional<char32_t> code_point =
      index_code_point("jis0208", static_cast<std::uint32_t>((lead - 0x21) * 94 + trail - 0x21));
  return code_point ? utf8_char(*code_point) : kReplacement;
}

TEST(Iso2022Jp, EveryPairDecodesAsJis0208Says) {
  // Both escapes of the two-byte state; an unmapped pair takes its trail
  // byte with it, as both bytes are in range.
  for (const std::string& escape : {kEsc + "$B", kEsc + "$@"}) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (int lead = 0x21; lead <= 0x7E; ++lead)
      for (int trail = 0x21; trail <= 0x7E; ++trail)
        cases.emplace_back(escape + bytes_of({lead, trail}) + kEsc + "(Bz", jis0208_text(lead, trail) + "z");
    expect_all("iso-2022-jp", cases);
  }
}

TEST(Iso2022Jp, EveryByteOfTheSingleByteStates) {
  struct State {
    std::string escape;
    std::function<std::string(int)> text;
  };
  const State states[] = {
      {"",
       [](int b) { return b < 0x80 && b != 0x0E && b != 0x0F ? std::string(1, static_cast<char>(b)) : kReplacement; }},
      {kEsc + "(J",
       [](int b) {
         if (b == 0x5C) return utf8(U"\u00A5");
         if (b == 0x7E) return utf8(U"\u203E");
         return b < 0x80 && b != 0x0E && b != 0x0F ? std::string(1, static_cast<char>(b)) : kReplacement;
       }},
      {kEsc + "(I", [](int b) { return in_range(b, 0x21, 0x5F) ? utf8_char(0xFF61 - 0x21 + b) : kReplacement; }},
  };
  for (const State& state : states) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (int b = 0; b < 256; ++b)
      if (b != 0x1B) cases.emplace_back(state.escape + bytes_of({b}), state.text(b));
    expect_each("iso-2022-jp", cases);
  }
}

struct EscapeCase {
  std::string bytes;
  std::string text;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << hex(c.bytes); }

class Iso2022JpEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Iso2022JpEscapes, ChangeStateAsTheStandardSays) {
  EXPECT_EQ(code_points_of(decode("iso-2022-jp", GetParam().bytes)), code_points_of(GetParam().text));
}

// 0x30 0x21 is the first kanji of JIS X 0208, 0x24 0x41 a hiragana.
std::string kanji() { return jis0208_text(0x30, 0x21); }
std::string hiragana() { return jis0208_text(0x24, 0x41); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Iso2022JpEscapes,
    ::testing::Values(
        // The known escapes, there and back.
        EscapeCase{kEsc + "$B0!" + kEsc + "(Ba", kanji() + "a"},
        EscapeCase{kEsc + "$@0!" + kEsc + "(Ja\\", kanji() + "a" + utf8(U"\u00A5")},
        EscapeCase{kEsc + "(I1" + kEsc + "(B1", utf8(U"\uFF71") + "1"},
        // The state lasts until the next escape.
        EscapeCase{kEsc + "(J~~" + kEsc + "(B~", utf8(U"\u203E\u203E") + "~"},
        // Unknown escapes: one error, and their bytes are read again as text
        // of the state before them, never as another character set.
        EscapeCase{kEsc + "$Aab", kReplacement + "$Aab"},
        EscapeCase{kEsc + "$(Cab", kReplacement + "$(Cab"},
        EscapeCase{kEsc + "$(Dab", kReplacement + "$(Dab"},
        EscapeCase{kEsc + "(Dab", kReplacement + "(Dab"},
        EscapeCase{kEsc + "Nab", kReplacement + "Nab"},
        EscapeCase{kEsc + kEsc + "(Ba", kReplacement + "a"},
        // ... in the two-byte state the bytes are read as a pair.
        EscapeCase{kEsc + "$B0!" + kEsc + "$A0!", kanji() + kReplacement + hiragana() + kanji()},
        // An escape cut off by the end of the body.
        EscapeCase{"a" + kEsc, "a" + kReplacement},
        EscapeCase{"a" + kEsc + "$", "a" + kReplacement + "$"},
        EscapeCase{"a" + kEsc + "(", "a" + kReplacement + "("},
        // ... where the "$" is read again as a lead byte, cut off in turn.
        EscapeCase{kEsc + "$B" + kEsc + "$", kReplacement + kReplacement},
        // An escape right after another is an error; at the start it is not.
        EscapeCase{kEsc + "(Ba", "a"},
        EscapeCase{kEsc + "(J" + kEsc + "(Ba", kReplacement + "a"},
        EscapeCase{kEsc + "$B" + kEsc + "(Ba", kReplacement + "a"},
        EscapeCase{"a" + kEsc + "(J" + kEsc + "(J" + kEsc + "(Ba", "a" + kReplacement + kReplacement + "a"},
        // The shifts of other ISO 2022 forms are errors.
        EscapeCase{"a\x0E" "b\x0F" "c", "a" + kReplacement + "b" + kReplacement + "c"},
        EscapeCase{"a\x80\xFF", "a" + kReplacement + kReplacement},
        // The two-byte state: a pair broken by an escape or by a byte out
        // of range is one error; the escape still counts, the byte does not.
        EscapeCase{kEsc + "$B0" + kEsc + "(Ba", kReplacement + "a"},
        EscapeCase{kEsc + "$B0\n0!", kReplacement + kanji()},
        EscapeCase{kEsc + "$B0", kReplacement},
        EscapeCase{kEsc + "$B\n0!", kReplacement + kanji()}));

// ---------------------------------------------------------------------------
// An unmapped pair followed by real text: one error, and the text after it
// intact (the trail byte is no lead of the next character).

struct UnmappedCase {
  const char* label;
  const char* index;
  std::optional<std::uint32_t> pointer;  // of the unmapped pair, none for a trail out of range
  std::string bytes;                     // the pair, then the text
  std::u32string text;
};
void PrintTo(const UnmappedCase& c, std::ostream* os) { *os << c.label << " " << hex(c.bytes); }

class UnmappedPairs : public ::testing::TestWithParam<UnmappedCase> {};

TEST_P(UnmappedPairs, TakeNothingOfTheTextAfterThem) {
  if (GetParam().pointer) {
    ASSERT_EQ(index_code_point(GetParam().index, *GetParam().pointer), std::nullopt) << "the pair is mapped";
  }
  EXPECT_EQ(code_points_of(decode(GetParam().label, GetParam().bytes)),
            code_points_of(kReplacement + utf8(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnmappedPairs,
    ::testing::Values(
        UnmappedCase{"euc-kr", "euc-kr", (0xA2 - 0x81) * 190 + 0xE8 - 0x41, "\xA2\xE8\xBF\xC0\xB7\xF9",
                     U"\uC624\uB958"},
        UnmappedCase{"big5", "big5", (0xA3 - 0x81) * 157 + 0xE2 - 0x62, "\xA3\xE2\xBF\xF9\xBB\x7E", U"\u932F\u8AA4"},
        UnmappedCase{"shift_jis", "jis0208", (0x85 - 0x81) * 188 + 0x9F - 0x41, "\x85\x9F\x83\x47\x83\x89\x81\x5B",
                     U"\u30A8\u30E9\u30FC"},
        UnmappedCase{"euc-jp", "jis0208", (0xA9 - 0xA1) * 94 + 0xA1 - 0xA1, "\xA9\xA1\xC6\xFC\xCB\xDC\xB8\xEC",
                     U"\u65E5\u672C\u8A9E"},
        UnmappedCase{"iso-2022-jp", "jis0208", (0x29 - 0x21) * 94 + 0x21 - 0x21,
                     "\x1B$B)!%(%i!<\x1B(B!", U"\u30A8\u30E9\u30FC!"},
        // gb18030's two-byte index maps every pair whose trail byte is in
        // range, so here the trail is out of range and there is no pointer.
        UnmappedCase{"gbk", "gb18030", std::nullopt, "\x81\xFF\xB4\xED\xCE\xF3", U"\u9519\u8BEF"}));

}  // namespace
}  // namespace velto

// clang-format on