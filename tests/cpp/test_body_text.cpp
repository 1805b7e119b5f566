/*
 * Tests how response bodies are decoded by charset. The checks are grouped into tables: charset
 * labels mapped to encoding names, three high bytes run through each single-byte code page, whole
 * bodies under different Content-Type values, and a concurrency check. Each table is a struct of
 * input and expected output, fed by INSTANTIATE_TEST_SUITE_P to a TEST_P body that makes one call
 * and compares the result exactly. The PrintTo overloads make a failing parameter report a short
 * label instead of raw bytes. Every expected output is a UTF-8 byte string, and bad input shows up
 * as replacement sequences rather than errors.
 */
#include "net/body_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto {
namespace {

// ---------------------------------------------------------------------------
// Labels

struct LabelCase {
  const char* label;
  // Expected encoding name, or nullopt when the label must be rejected, as with empty, misspelled,
  // space-containing or non-ASCII labels.
  std::optional<std::string_view> encoding;
};
// gtest calls this overload to print a parameter, so a failing case is reported by its quoted
// label alone.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << '"' << c.label << '"'; }

// Carries only the LabelCase parameter and holds no state of its own.
class EncodingLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(EncodingLabels, NameTheStandardsEncoding) {
  // The two optionals are compared directly, so a rejected label fails the case if any name comes
  // back, and a known label fails it if nullopt comes back.
  EXPECT_EQ(encoding_name_for_label(GetParam().label), GetParam().encoding);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, EncodingLabels,
    ::testing::Values(
        // Latin-1 and ASCII are read as the Windows code page.
        LabelCase{"iso-8859-1", "windows-1252"}, LabelCase{"ascii", "windows-1252"},
        LabelCase{"us-ascii", "windows-1252"}, LabelCase{"iso-8859-9", "windows-1254"},
        LabelCase{"latin5", "windows-1254"}, LabelCase{"tis-620", "windows-874"},
        LabelCase{"iso-8859-11", "windows-874"}, LabelCase{"x-cp1251", "windows-1251"},
        // Chinese, Japanese and Korean aliases.
        LabelCase{"gb2312", "GBK"}, LabelCase{"chinese", "GBK"}, LabelCase{"x-gbk", "GBK"},
        LabelCase{"gb18030", "gb18030"}, LabelCase{"big5-hkscs", "Big5"},
        LabelCase{"windows-31j", "Shift_JIS"}, LabelCase{"ms932", "Shift_JIS"},
        LabelCase{"x-euc-jp", "EUC-JP"}, LabelCase{"csiso2022jp", "ISO-2022-JP"},
        LabelCase{"ks_c_5601-1987", "EUC-KR"}, LabelCase{"windows-949", "EUC-KR"},
        // Cyrillic, Hebrew, Mac.
        LabelCase{"koi", "KOI8-R"}, LabelCase{"koi8-ru", "KOI8-U"},
        LabelCase{"cp866", "IBM866"}, LabelCase{"x-mac-ukrainian", "x-mac-cyrillic"},
        LabelCase{"mac", "macintosh"}, LabelCase{"logical", "ISO-8859-8-I"},
        LabelCase{"visual", "ISO-8859-8"}, LabelCase{"l9", "ISO-8859-15"},
        // Unicode.
        LabelCase{"unicode11utf8", "UTF-8"}, LabelCase{"utf8", "UTF-8"},
        LabelCase{"utf-16", "UTF-16LE"}, LabelCase{"unicode", "UTF-16LE"},
        LabelCase{"unicodefffe", "UTF-16BE"},
        // Encodings that are never decoded.
        LabelCase{"iso-2022-kr", "replacement"}, LabelCase{"hz-gb-2312", "replacement"},
        LabelCase{"iso-2022-cn-ext", "replacement"}, LabelCase{"x-user-defined", "x-user-defined"},
        // ASCII white space around and ASCII case do not matter.
        LabelCase{" \t Latin1\r\n\f", "windows-1252"}, LabelCase{"SHIFT_JIS", "Shift_JIS"},
        // Unknown labels.
        LabelCase{"", std::nullopt}, LabelCase{"klingon", std::nullopt},
        LabelCase{"utf-32", std::nullopt}, LabelCase{"latin 1", std::nullopt},
        LabelCase{"iso-8859-1x", std::nullopt}, LabelCase{"windows", std::nullopt},
        LabelCase{"\xC3\xA9", std::nullopt}));
// clang-format on

// ---------------------------------------------------------------------------
// Single-byte encodings: three bytes tell every one of them apart, so a
// wrong or missing converter shows.

struct SingleByteCase {
  // Appended after charset= to form the Content-Type value, so it goes through the same label
  // lookup as a real header.
  const char* label;
  const char* text;  // of "\x80\xA4\xFE"
};
// A failing case prints only its label; the expected bytes are not readable as text.
void PrintTo(const SingleByteCase& c, std::ostream* os) { *os << '"' << c.label << '"'; }

class SingleByteEncodings : public ::testing::TestWithParam<SingleByteCase> {};

TEST_P(SingleByteEncodings, DecodeTheirOwnTable) {
  // For example, label koi8-r gives "text/plain; charset=koi8-r", which is then parsed like a
  // received header.
  std::string content_type = std::string("text/plain; charset=") + GetParam().label;
  // A leading ASCII a guards against converters that change plain ASCII; the expected output is
  // that a followed by the case's UTF-8 text.
  EXPECT_EQ(decode_body_text("a\x80\xA4\xFE", content_type), std::string("a") + GetParam().text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SingleByteEncodings,
    ::testing::Values(
        SingleByteCase{"ibm866", "\xD0\x90\xD0\xB4\xE2\x96\xA0"},
        SingleByteCase{"iso-8859-2", "\xC2\x80\xC2\xA4\xC5\xA3"},
        SingleByteCase{"iso-8859-3", "\xC2\x80\xC2\xA4\xC5\x9D"},
        SingleByteCase{"iso-8859-4", "\xC2\x80\xC2\xA4\xC5\xAB"},
        SingleByteCase{"iso-8859-5", "\xC2\x80\xD0\x84\xD1\x9E"},
        SingleByteCase{"iso-8859-6", "\xC2\x80\xC2\xA4\xEF\xBF\xBD"},
        SingleByteCase{"iso-8859-7", "\xC2\x80\xE2\x82\xAC\xCF\x8E"},
        SingleByteCase{"iso-8859-8", "\xC2\x80\xC2\xA4\xE2\x80\x8F"},
        SingleByteCase{"iso-8859-8-i", "\xC2\x80\xC2\xA4\xE2\x80\x8F"},
        SingleByteCase{"iso-8859-10", "\xC2\x80\xC4\xAA\xC3\xBE"},
        SingleByteCase{"iso-8859-13", "\xC2\x80\xC2\xA4\xC5\xBE"},
        SingleByteCase{"iso-8859-14", "\xC2\x80\xC4\x8A\xC5\xB7"},
        SingleByteCase{"iso-8859-15", "\xC2\x80\xE2\x82\xAC\xC3\xBE"},
        SingleByteCase{"iso-8859-16", "\xC2\x80\xE2\x82\xAC\xC8\x9B"},
        SingleByteCase{"koi8-r", "\xE2\x94\x80\xE2\x95\x93\xD0\xA7"},
        SingleByteCase{"koi8-u", "\xE2\x94\x80\xD1\x94\xD0\xA7"},
        SingleByteCase{"macintosh", "\xC3\x84\xC2\xA7\xCB\x9B"},
        SingleByteCase{"windows-874", "\xE2\x82\xAC\xE0\xB8\x84\xEF\xBF\xBD"},
        SingleByteCase{"windows-1250", "\xE2\x82\xAC\xC2\xA4\xC5\xA3"},
        SingleByteCase{"windows-1251", "\xD0\x82\xC2\xA4\xD1\x8E"},
        SingleByteCase{"windows-1252", "\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
        SingleByteCase{"windows-1253", "\xE2\x82\xAC\xC2\xA4\xCF\x8E"},
        SingleByteCase{"windows-1254", "\xE2\x82\xAC\xC2\xA4\xC5\x9F"},
        SingleByteCase{"windows-1255", "\xE2\x82\xAC\xE2\x82\xAA\xE2\x80\x8F"},
        SingleByteCase{"windows-1256", "\xE2\x82\xAC\xC2\xA4\xE2\x80\x8F"},
        SingleByteCase{"windows-1257", "\xE2\x82\xAC\xC2\xA4\xC5\xBE"},
        SingleByteCase{"windows-1258", "\xE2\x82\xAC\xC2\xA4\xE2\x82\xAB"},
        SingleByteCase{"x-mac-cyrillic", "\xD0\x90\xC2\xA7\xD1\x8E"}));
// clang-format on

// ---------------------------------------------------------------------------
// Whole bodies

struct DecodeCase {
  // The whole header value. An empty string is read as having no charset, so the body decodes as
  // UTF-8.
  const char* content_type;
  // std::string rather than const char*, so bodies built with an explicit length keep their
  // embedded NUL bytes.
  std::string body;
  // Expected UTF-8 output, also built with explicit lengths where it contains a NUL.
  std::string text;
};
// Prints the body's size rather than its bytes, because bodies are arbitrary binary and may
// contain NUL.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << '"' << c.content_type << "\" body of " << c.body.size() << " bytes";
}

class DecodeBodyText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBodyText, DecodesByCharsetWithReplacement) {
  // Worked example: a 4-byte body that starts with a UTF-16 mark, sent with charset=klingon. The
  // unknown label counts as no charset, so the body decodes as UTF-8: each mark byte becomes one
  // 3-byte replacement, and h and NUL pass through, giving 8 bytes. With charset=windows-1251 the
  // same body gives way to the mark, which is dropped, leaving h.
  EXPECT_EQ(decode_body_text(GetParam().body, GetParam().content_type), GetParam().text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodeBodyText,
    ::testing::Values(
        DecodeCase{"", "plain \xC3\xA9", "plain \xC3\xA9"},
        DecodeCase{"application/json", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated sequence is one replacement, the next byte survives.
        DecodeCase{"text/plain", "\xE2\x82x\xF0\x9F\x98", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        DecodeCase{"text/plain", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"text/plain; charset=klingon", "\xC3\xA9", "\xC3\xA9"},
        DecodeCase{"text/plain; charset=\"\"", "\xC3\xA9", "\xC3\xA9"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ByteOrderMarks, DecodeBodyText,
    ::testing::Values(
        // Without a charset the text is UTF-8: a UTF-8 mark is dropped, a
        // UTF-16 one is two bad bytes.
        DecodeCase{"", "\xEF\xBB\xBF" "a", "a"},
        DecodeCase{"", std::string("\xFF\xFEh\0", 4), std::string("\xEF\xBF\xBD\xEF\xBF\xBDh\0", 8)},
        DecodeCase{"text/plain", "\xFE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // An unknown label is no charset.
        DecodeCase{"text/plain; charset=klingon", std::string("\xFF\xFEh\0", 4),
                   std::string("\xEF\xBF\xBD\xEF\xBF\xBDh\0", 8)},
        // A named charset gives way to a mark, which is dropped.
        DecodeCase{"text/plain; charset=latin1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
        DecodeCase{"text/plain; charset=windows-1251", std::string("\xFF\xFEh\0", 4), "h"},
        DecodeCase{"text/plain; charset=shift_jis", std::string("\xFE\xFF\0h", 4), "h"},
        DecodeCase{"text/plain; charset=utf-8", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Legacy, DecodeBodyText,
    ::testing::Values(
        DecodeCase{"text/plain; charset=\"latin1\"", "\xE9\x80", "\xC3\xA9\xE2\x82\xAC"},
        DecodeCase{"text/plain;format=x; Charset = us-ascii", "\xE9", "\xC3\xA9"},
        // Undefined bytes of a Windows code page are the C1 controls.
        DecodeCase{"text/plain; charset=windows-1250", "\x81\x8A", "\xC2\x81\xC5\xA0"},
        DecodeCase{"text/plain; charset=windows-1251", "\x98", "\xC2\x98"},
        DecodeCase{"text/plain; charset=windows-874", "\x81\xDB", "\xC2\x81\xEF\xBF\xBD"},
        // Bytes where the standard follows the current vendor tables.
        DecodeCase{"text/plain; charset=koi8-u", "\xAE\xBE", "\xD1\x9E\xD0\x8E"},
        DecodeCase{"text/plain; charset=macintosh", "\xC6\xF0", "\xE2\x88\x86\xEF\xA3\xBF"},
        DecodeCase{"text/plain; charset=x-mac-cyrillic", "\xFF", "\xE2\x82\xAC"},
        DecodeCase{"text/plain; charset=windows-1255", "\xCA", "\xD6\xBA"},
        // Messages as servers send them.
        DecodeCase{"text/plain; charset=windows-1251", "\xCE\xF8\xE8\xE1\xEA\xE0",
                   "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},
        DecodeCase{"text/plain; charset=koi8-r", "\xEF\xDB\xC9\xC2\xCB\xC1",
                   "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},
        DecodeCase{"text/plain; charset=iso-8859-2", "B\xB3\xB1" "d", "B\xC5\x82\xC4\x85" "d"},
        DecodeCase{"text/plain; charset=shift_jis", "\x83\x47\x83\x89\x81\x5B",
                   "\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC"},
        DecodeCase{"text/plain; charset=euc-jp", "\xC6\xFC\xCB\xDC\xB8\xEC",
                   "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        DecodeCase{"text/plain; charset=iso-2022-jp",
                   "\x1B\x24\x42\x25\x28\x25\x69\x21\x3C\x1B\x28\x42" "!",
                   "\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC!"},
        DecodeCase{"text/plain; charset=euc-kr", "\xBF\xC0\xB7\xF9\x81\x41",
                   "\xEC\x98\xA4\xEB\xA5\x98\xEA\xB0\x82"},
        DecodeCase{"text/plain; charset=gb2312", "\xB4\xED\xCE\xF3\x80", "\xE9\x94\x99\xE8\xAF\xAF\xE2\x82\xAC"},
        DecodeCase{"text/plain; charset=gb18030", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
        DecodeCase{"text/plain; charset=big5", "\xBF\xF9\xBB\x7E\x88\x62",
                   "\xE9\x8C\xAF\xE8\xAA\xA4\xC3\x8A\xCC\x84"},
        // Bad and cut-off sequences: one replacement each, and an ASCII
        // byte after a bad lead byte is kept.
        DecodeCase{"text/plain; charset=shift_jis", "\x81 A\x80", "\xEF\xBF\xBD A\xC2\x80"},
        DecodeCase{"text/plain; charset=euc-kr", "x\xB0", "x\xEF\xBF\xBD"},
        DecodeCase{"text/plain; charset=big5", "\xFF" "ok", "\xEF\xBF\xBDok"},
        // Encodings the standard never decodes, and x-user-defined.
        DecodeCase{"text/plain; charset=iso-2022-kr", "abc", "\xEF\xBF\xBD"},
        DecodeCase{"text/plain; charset=replacement", "", ""},
        DecodeCase{"text/plain; charset=x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        // UTF-16.
        DecodeCase{"text/plain; charset=utf-16le", std::string("h\0\xAC\x20", 4), "h\xE2\x82\xAC"},
        DecodeCase{"text/plain; charset=utf-16be", std::string("\xD8\x3D\xDE\x00\xD8", 5),
                   "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        // A leading surrogate and half of the next unit: one character cut
        // off, one replacement.
        DecodeCase{"text/plain; charset=utf-16be", "\xD8\x3D\xDE", "\xEF\xBF\xBD"},
        DecodeCase{"text/plain; charset=utf-16le", std::string("a\0\x3D\xD8\xDE", 5), "a\xEF\xBF\xBD"}));
// clang-format on

TEST(DecodeBodyText, TablesBuiltFromManyThreadsAtOnceAgree) {
  // One slot per thread. Each thread writes only its own element, so the threads need no lock
  // between them.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // Each lambda captures a reference to one element. The vector is never resized while the threads
  // run, so those references stay valid.
  for (std::string& result : results)
    threads.emplace_back([&result] { result = decode_body_text("\xC6\xE0", "text/plain; charset=iso-8859-13"); });
  // Every thread is joined before any slot is read; reading earlier would race with the writes.
  for (std::thread& t : threads) t.join();
  // All eight results must equal the same decoded pair, so a half-built or torn shared state in
  // any thread shows as a mismatch.
  for (const std::string& result : results) EXPECT_EQ(result, "\xC4\x98\xC4\x85");
}

}  // namespace
}  // namespace velto
