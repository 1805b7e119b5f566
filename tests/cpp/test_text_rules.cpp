#include "core/text_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  // Used only as the test name and by PrintTo.
  std::string name;
  // Raw bytes, possibly ill-formed, fed to utf8_chars.
  std::string bytes;
  // (code point, byte length) per character; invalid ones have U+FFFD.
  std::vector<std::pair<char32_t, std::size_t>> chars;
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, SplitsIntoCharactersAndMaximalIllFormedSubparts) {
  const DecodeCase& c = GetParam();
  std::vector<std::pair<char32_t, std::size_t>> got;
  // Each character must start where the previous one ended, so the lengths tile the input with no
  // gap or overlap.
  std::size_t expected_offset = 0;
  for (const Utf8Char& ch : utf8_chars(c.bytes)) {
    EXPECT_EQ(ch.offset, expected_offset);
    // Only a well-formed U+FFFD decodes to U+FFFD and is valid.
    EXPECT_EQ(ch.valid,
              ch.code_point != kReplacementCharacter || c.bytes.substr(ch.offset, ch.length) == "\xEF\xBF\xBD");
    got.emplace_back(ch.code_point, ch.length);
    expected_offset += ch.length;
  }
  // The offsets must reach the end of the input, so no trailing bytes are dropped.
  EXPECT_EQ(expected_offset, c.bytes.size());
  EXPECT_EQ(got, c.chars);
  // The count must agree with the decoder, with each replacement counting as one.
  EXPECT_EQ(count_scalar_values(c.bytes), c.chars.size());
}

// A short name keeps the expected tables below readable.
constexpr char32_t R = kReplacementCharacter;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodeTest,
    ::testing::Values(
        DecodeCase{"Empty", "", {}},
        DecodeCase{"Ascii", "a\x7F", {{U'a', 1}, {0x7F, 1}}},
        DecodeCase{"EveryLength",
                   "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
                   "\xF4\x8F\xBF\xBF",
                   {{0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3},
                    {0x10000, 4}, {0x10FFFF, 4}}},
        DecodeCase{"ReplacementCharacterItself", "\xEF\xBF\xBD", {{R, 3}}},
        DecodeCase{"OverlongTwoByte", "\xC0\x80", {{R, 1}, {R, 1}}},
        DecodeCase{"OverlongThreeByte", "\xE0\x80\x80",
                   {{R, 1}, {R, 1}, {R, 1}}},
        DecodeCase{"Surrogate", "\xED\xA0\x80", {{R, 1}, {R, 1}, {R, 1}}},
        DecodeCase{"AboveMax", "\xF4\x90\x80\x80",
                   {{R, 1}, {R, 1}, {R, 1}, {R, 1}}},
        DecodeCase{"NeverLeadBytes", "\xF5\xFF\x80", {{R, 1}, {R, 1}, {R, 1}}},
        DecodeCase{"TruncatedAtEnd", "a\xE2\x82", {{U'a', 1}, {R, 2}}},
        DecodeCase{"TruncatedFourByte", "\xF0\x9F\x98z",
                   {{R, 3}, {U'z', 1}}},
        DecodeCase{"BrokenByAscii", "\xE2\x82\x41\xE2\x82\xAC",
                   {{R, 2}, {U'A', 1}, {0x20AC, 3}}}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(AppendUtf8, RoundTripsBoundariesAndReplacesNonScalars) {
  // These are the boundaries of each encoding length plus the edges of the surrogate gap. Each
  // must decode back to itself with exactly the length append_utf8 wrote.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append_utf8(s, cp);
    const Utf8Char ch = decode_utf8_at(s, 0);
    EXPECT_TRUE(ch.valid) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(ch.code_point, cp);
    EXPECT_EQ(ch.length, s.size());
  }
  // Surrogates and values above U+10FFFF are not scalar values, so the encoded U+FFFD is written
  // instead.
  for (char32_t cp : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_EQ(s, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned>(cp);
  }
}

// ------------------------------------------------------------- white space

TEST(WhiteSpace, MatchesTheUnicodePropertyExactly) {
  // The full White_Space set; the loop checks every code point up to U+10FFFF against it, so one
  // extra or missing value fails.
  const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // ASSERT stops at the first mismatch instead of reporting up to about a million failures.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_unicode_white_space(cp), expected.count(cp) == 1) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

// One trimming example; expected is compared with the view that trim_white_space returns.
struct TrimCase {
  std::string name;
  std::string input;
  std::string expected;
  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsBothEnds) {
  const TrimCase& c = GetParam();
  // The result is a string_view into c.input, which lives as long as the test parameter.
  const std::string_view got = trim_white_space(c.input);
  EXPECT_EQ(got, c.expected);
  // The result is a view into the input, not a copy.
  if (!got.empty()) {
    EXPECT_GE(got.data(), c.input.data());
    EXPECT_LE(got.data() + got.size(), c.input.data() + c.input.size());
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(
        TrimCase{"Empty", "", ""},
        TrimCase{"AllWhite", " \t\n\r\v\f\u3000\u00A0\u0085", ""},
        TrimCase{"AsciiBlanks", "  a b  ", "a b"},
        TrimCase{"InnerWhiteKept", "\ta\u3000b\n", "a\u3000b"},
        TrimCase{"NonAsciiWhite",
                 "\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F"
                 "x\u3000",
                 "x"},
        // Python's str.strip() would remove these; White_Space does not.
        TrimCase{"InformationSeparatorsStay", "\x1C\x1D x \x1E\x1F",
                 "\x1C\x1D x \x1E\x1F"},
        TrimCase{"ZeroWidthSpaceAndBomStay", " \u200Bx\uFEFF ",
                 "\u200Bx\uFEFF"},
        TrimCase{"NulStays", " \0a\0 "s, "\0a\0"s},
        TrimCase{"IllFormedBytesStay", " \xFF" "a\xE2\x82 ",
                 "\xFF" "a\xE2\x82"},
        TrimCase{"NonAsciiEdges", " \u00E9t\u00E9 ", "\u00E9t\u00E9"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// ------------------------------------------------------------------ counts

TEST(CountScalarValues, CountsCharactersNotBytes) {
  EXPECT_EQ(count_scalar_values(""), 0u);
  EXPECT_EQ(count_scalar_values("abc"), 3u);
  EXPECT_EQ(count_scalar_values("d\u00E9j\u00E0"), 4u);
  EXPECT_EQ(count_scalar_values("\u65E5\u672C"), 2u);
  // A character outside the BMP takes four bytes but still counts once.
  EXPECT_EQ(count_scalar_values("\U0001F600x"), 2u);
  // The s suffix keeps the embedded NUL, and the NUL counts as a character.
  EXPECT_EQ(count_scalar_values("a\0b"s), 3u);
}

// ---------------------------------------------------------------- ASCII case

TEST(AsciiCase, MapsOnlyAsciiLetters) {
  // Letters outside ASCII pass through both mappings unchanged, including ones that have case. So
  // do @ [ ` {, the neighbours of the ASCII letter ranges.
  const std::string mixed = "AbZ-az_09@[`{\u00C4\u00E4\u017D";
  EXPECT_EQ(ascii_lower(mixed), "abz-az_09@[`{\u00C4\u00E4\u017D");
  EXPECT_EQ(ascii_upper(mixed), "ABZ-AZ_09@[`{\u00C4\u00E4\u017D");
  EXPECT_EQ(ascii_lower(""), "");
  // The single-character forms are constexpr, so these checks run at compile time.
  static_assert(ascii_to_lower('Q') == 'q' && ascii_to_lower('@') == '@');
  static_assert(ascii_to_upper('q') == 'Q' && ascii_to_upper('`') == '`');
}

// --------------------------------------------------------------- printable

TEST(IsPrintable, FollowsTheCategoryTable) {
  struct Case {
    char32_t cp;
    bool printable;
  };
  // Boundaries of the control, format, separator, surrogate and private-use ranges. Per the inline
  // notes, combining marks and unassigned code points count as printable.
  const Case cases[] = {
      {U' ', true},     {U'a', true},     {U'~', true},      {0x00, false},   {0x1F, false},    {0x7F, false},
      {0x85, false},    {0x9F, false},    {0xA0, false},  // Zs
      {0xA1, true},     {0xAD, false},    {0xE9, true},   // Cf, letter
      {0x0300, true},                                     // combining marks are out of this table's scope
      {0x061C, false},  {0x1680, false},  {0x180E, false},   {0x2000, false}, {0x200A, false},  {0x200B, false},
      {0x200F, false},  {0x2010, true},   {0x2028, false},   {0x2029, false}, {0x202E, false},  {0x202F, false},
      {0x2030, true},   {0x205F, false},  {0x2064, false},   {0x2065, true},  // unassigned counts as printable
      {0x2066, false},  {0x3000, false},  {0x4E2D, true},    {0xD7FF, true},  {0xD800, false},  {0xDFFF, false},
      {0xE000, false},  {0xF8FF, false},  {0xF900, true},    {0xFEFF, false}, {0xFFF9, false},  {0xFFFB, false},
      {0xFFFC, true},   {0xFFFD, true},   {0x110BD, false},  {0x1F600, true}, {0xE0001, false}, {0xE0020, false},
      {0xE007F, false}, {0xF0000, false}, {0x10FFFD, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_printable(c.cp), c.printable) << "U+" << std::hex << static_cast<unsigned>(c.cp);
  }
}

// ------------------------------------------------------------ quoted form

struct QuoteCase {
  std::string name;
  std::string input;
  std::string expected;
  friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

// Each case compares the whole output, including the surrounding double quotes.
TEST_P(QuoteTest, WritesTheQuotedForm) { EXPECT_EQ(quote_text(GetParam().input), GetParam().expected); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"Plain", "my tag", R"("my tag")"},
        QuoteCase{"QuotesAndBackslashes", R"(a"b\c\"d)",
                  R"("a\"b\\c\\\"d")"},
        QuoteCase{"SingleQuoteUnchanged", "it's", R"("it's")"},
        QuoteCase{"NamedEscapes", "\t\r\n\0"s, R"("\t\r\n\0")"},
        QuoteCase{"OtherControls", "\x01\x1B\x1C\x7F\u0085\u009F",
                  R"("\u{1}\u{1b}\u{1c}\u{7f}\u{85}\u{9f}")"},
        QuoteCase{"FormatAndSeparators",
                  "\u00AD\u200B\u2028\u2029\u202E\uFEFF",
                  R"("\u{ad}\u{200b}\u{2028}\u{2029}\u{202e}\u{feff}")"},
        QuoteCase{"SpacesOtherThanAsciiSpace", "a\u00A0b\u3000c\u202Fd",
                  R"("a\u{a0}b\u{3000}c\u{202f}d")"},
        QuoteCase{"PrivateUseAndTags", "\uE000\U000E0041\U0010FFFD",
                  R"("\u{e000}\u{e0041}\u{10fffd}")"},
        QuoteCase{"PrintableNonAsciiKept",
                  "D\u00E9tection \u65E5\u672C \U0001F600 \u2014 \u2265",
                  "\"D\u00E9tection \u65E5\u672C \U0001F600 \u2014 \u2265\""},
        QuoteCase{"IllFormedBecomesReplacement", "a\xFF\xE2\x82" "b",
                  "\"a\uFFFD\uFFFD" "b\""}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(QuoteList, BracketsQuotedItems) {
  // An empty list still gets its brackets.
  EXPECT_EQ(quote_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quote_list(std::vector<std::string>{"one"}), R"(["one"])");
  // Items get the same escaping as quote_text and are joined by a comma and a space; an empty item
  // still shows its two quotes.
  EXPECT_EQ(quote_list(std::vector<std::string>{"a\"b", "c\\", "", "x\ty"}), R"(["a\"b", "c\\", "", "x\ty"])");
  // quote_list also accepts a fixed array of string_views, not only vectors of strings.
  const std::array<std::string_view, 2> keys{"datasetType", "dataset_type"};
  EXPECT_EQ(quote_list(keys), R"(["datasetType", "dataset_type"])");
}

TEST(AppendHex, TwoLowerCaseDigitsPerByteAfterWhatIsThere) {
  std::string out = "id-";
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  // Appends after the existing prefix, two lowercase digits per byte with the leading zero kept:
  // 0x0f gives 0f.
  append_hex(out, bytes);
  EXPECT_EQ(out, "id-000fa5ff10");
  // An empty byte list leaves the text unchanged.
  append_hex(out, {});
  EXPECT_EQ(out, "id-000fa5ff10");
}

}  // namespace
}  // namespace velto
