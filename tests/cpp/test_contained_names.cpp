/*
 * Table-driven tests for the name and path checks in contained_names: folder-name sanitizing,
 * verbatim-prefix stripping, containment of a path in a base folder, zip entry name verdicts,
 * package-relative names and shard file names. Each parameterized suite pairs an input with one
 * expected result and has no per-platform branch. Drive letters, backslashes, device names and UNC
 * forms must therefore be judged the same way on every system.
 */
#include "utils/contained_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_fixtures.h"

namespace velto {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- folder names

struct SanitizeCase {
  // The rows show the rules. Empty names, or names of only dots and spaces, become download.
  // Leading and trailing spaces and dots are trimmed. Each control or reserved character becomes
  // one underscore. Invalid UTF-8 becomes U+FFFD.
  std::string input;
  std::string expected;
};

class SanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

// Device names such as CON, AUX, NUL, PRN, COM0 to COM9 and LPT1 to LPT9 get an underscore prefix
// in any case, even with an extension or surrounding spaces; COM10, LPT and console do not.
// "../../etc" gives "_.._etc": the slashes become underscores and the leading dots are trimmed.
TEST_P(SanitizeTest, GivesAPortableFolderName) {
  EXPECT_EQ(sanitize_path_component(GetParam().input), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeTest,
    ::testing::Values(
        SanitizeCase{"", "download"}, SanitizeCase{"...", "download"},
        SanitizeCase{" . ", "download"}, SanitizeCase{"a:b", "a_b"},
        SanitizeCase{"x,y", "x,y"}, SanitizeCase{" My Data. ", "My Data"},
        SanitizeCase{"a\u0085b", "a_b"}, SanitizeCase{"a\x7f" "b", "a_b"},
        SanitizeCase{"t\tn\nz\0"s, "t_n_z_"},
        SanitizeCase{"\"*/:<>?\\|", "_________"},
        SanitizeCase{"../../etc", "_.._etc"},
        SanitizeCase{"\u6570\u636e\u96c6 v1", "\u6570\u636e\u96c6 v1"},
        SanitizeCase{"con", "_con"}, SanitizeCase{"CON", "_CON"},
        SanitizeCase{"aux.txt", "_aux.txt"},
        SanitizeCase{"Con.tar.gz", "_Con.tar.gz"},
        SanitizeCase{"LPT9", "_LPT9"}, SanitizeCase{"COM0", "_COM0"},
        SanitizeCase{"nul", "_nul"}, SanitizeCase{"PrN", "_PrN"},
        SanitizeCase{" aux ", "_aux"}, SanitizeCase{"COM10", "COM10"},
        SanitizeCase{"console", "console"}, SanitizeCase{"LPT", "LPT"},
        SanitizeCase{"trailing.  ..", "trailing"},
        SanitizeCase{"bad\xFF", "bad\uFFFD"}));
// clang-format on

// ---------------------------------------------------------------- paths

struct StripCase {
  std::string input;
  std::string expected;
};

class StripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTest, RemovesOnlyAVerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix(GetParam().input).native(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, StripTest,
    ::testing::Values(StripCase{"\\\\?\\C:\\x", "C:\\x"},
                      StripCase{"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
                      StripCase{"\\\\?", "\\\\?"},
                      StripCase{"/home/u/x", "/home/u/x"},
                      StripCase{"\\\\srv\\share", "\\\\srv\\share"}));
// clang-format on

struct WithinCase {
  std::string path;
  std::string base;
  bool within;
};

class WithinTest : public ::testing::TestWithParam<WithinCase> {};

// Paths are compared component by component, so C:\ab is not inside C:\a. Drive and server names
// match without regard to ASCII case, and a verbatim prefix on the path is ignored. Empty and .
// components drop out, while .. is kept as a component: /home/u/.cache/x/../y counts as inside
// because the base's components are its prefix. A drive-relative or relative path does not match
// an absolute base.
TEST_P(WithinTest, ComparesWholeComponentsIgnoringAsciiCase) {
  EXPECT_EQ(is_within_directory(GetParam().path, GetParam().base), GetParam().within)
      << GetParam().path << " in " << GetParam().base;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, WithinTest,
    ::testing::Values(
        WithinCase{"C:\\A\\b", "c:\\a", true},
        WithinCase{"\\\\?\\C:\\a\\b", "C:\\a", true},
        WithinCase{"C:\\ab", "C:\\a", false},
        WithinCase{"C:\\a", "C:\\a\\b", false},
        WithinCase{"C:\\a", "C:\\a", true},
        WithinCase{"C:/a//./b", "C:\\a", true},
        WithinCase{"D:\\a\\b", "C:\\a", false},
        WithinCase{"C:a\\b", "C:\\a", false},
        WithinCase{"\\\\srv\\share\\x\\y", "\\\\SRV\\Share\\x", true},
        WithinCase{"\\\\srv\\other\\x", "\\\\srv\\share", false},
        WithinCase{"/home/u/.cache/x/y", "/home/u/.cache/x", true},
        WithinCase{"/home/u/.cache/xy", "/home/u/.cache/x", false},
        WithinCase{"/home/u/.cache/x/../y", "/home/u/.cache/x", true},
        WithinCase{"home/u", "/home/u", false},
        WithinCase{"./a/b", "./a", true},
        WithinCase{"a/b", "./a", false}));
// clang-format on

// ---------------------------------------------------------------- names

struct NameCase {
  std::string name;
  ZipNameVerdict verdict;
  std::vector<std::string> components;
};

class EntryNameTest : public ::testing::TestWithParam<NameCase> {};

// kEscapes covers any .. component, even one that stays inside such as a/../b. It also covers a
// leading slash or backslash, a drive-relative C:x, a drive in a later component, a lone \\server,
// and any NUL. kAbsolute covers full drive, UNC, verbatim and device paths. Everything else is
// kInside, and only then are components filled: split on either slash, with empty and . parts
// dropped, so "" gives none.
TEST_P(EntryNameTest, FollowsWindowsPathGrammarOnEverySystem) {
  const NameCase& c = GetParam();
  ZipNameCheck check = check_zip_entry_name(c.name);
  EXPECT_EQ(check.verdict, c.verdict);
  EXPECT_EQ(check.components, c.components);
}

using V = ZipNameVerdict;
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, EntryNameTest,
    ::testing::Values(
        NameCase{"../x", V::kEscapes, {}},
        NameCase{"a/../../x", V::kEscapes, {}},
        NameCase{"a/../b", V::kEscapes, {}},
        NameCase{"a\\..\\x", V::kEscapes, {}},
        NameCase{"/etc/x", V::kEscapes, {}},
        NameCase{"\\x", V::kEscapes, {}},
        NameCase{"C:x", V::kEscapes, {}},
        NameCase{"a/C:b", V::kEscapes, {}},
        NameCase{"\\\\server", V::kEscapes, {}},
        NameCase{"a\0b"s, V::kEscapes, {}},
        NameCase{"ok.txt\0/../../x"s, V::kEscapes, {}},
        NameCase{"C:\\x", V::kAbsolute, {}},
        NameCase{"C:/x", V::kAbsolute, {}},
        NameCase{"\\\\server\\share\\x", V::kAbsolute, {}},
        NameCase{"//server/share/x", V::kAbsolute, {}},
        NameCase{"\\\\?\\C:\\x", V::kAbsolute, {}},
        NameCase{"\\\\?\\UNC\\srv\\share\\x", V::kAbsolute, {}},
        NameCase{"\\\\.\\COM1", V::kAbsolute, {}},
        NameCase{"a/b/c.txt", V::kInside, {"a", "b", "c.txt"}},
        NameCase{"a/./b", V::kInside, {"a", "b"}},
        NameCase{"./a/./b.txt", V::kInside, {"a", "b.txt"}},
        NameCase{"a\\b.txt", V::kInside, {"a", "b.txt"}},
        NameCase{"a//b", V::kInside, {"a", "b"}},
        NameCase{"data/", V::kInside, {"data"}},
        NameCase{"data\\", V::kInside, {"data"}},
        NameCase{"ab:c", V::kInside, {"ab:c"}},
        NameCase{"...", V::kInside, {"..."}},
        NameCase{"", V::kInside, {}}));
// clang-format on

// ---------------------------------------------------------------- package files

TEST(StaysInsidePackage, PackageRelativeNames) {
  // Dots inside a component, as in a..b or ..a, are ordinary, and the empty name stays inside. A
  // .. component, a rooted path, a drive anywhere (as in img/C:x) or a verbatim prefix puts the
  // name outside.
  for (const char* inside : {"a.png", "img/a.png", "./a.png", "img/./b/c.wav", "a..b", "..a", "a b/c.txt", ""}) {
    EXPECT_TRUE(stays_inside_package(inside)) << inside;
  }
  for (const char* outside : {"..", "../a", "a/../../b", "a/..", "/etc/passwd", "//srv/share/x", "\\x", "C:\\x", "C:x",
                              "img/C:x", "\\\\?\\C:\\x"}) {
    EXPECT_FALSE(stays_inside_package(outside)) << outside;
  }
  // The explicit length keeps the NUL in the view; built from the C string alone, the name would
  // end at a.
  EXPECT_FALSE(stays_inside_package(std::string_view("a\0b", 3)));
}

// ---------------------------------------------------------------- shard files

class ShardFileName : public ::testing::TestWithParam<TextCase> {};
TEST_P(ShardFileName, IsTheLastComponentOrTheFallback) { EXPECT_EQ(shard_file_name(GetParam().in), GetParam().out); }
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ShardFileName,
    ::testing::Values(TextCase{"part-a.zip", "part-a.zip"}, TextCase{"dir/part.zip", "part.zip"},
                      TextCase{"dir\\sub\\part.zip", "part.zip"},
                      TextCase{"dir/part.zip/", "part.zip"}, TextCase{"dir/part.zip/.", "part.zip"},
                      TextCase{"a/../b.zip", "b.zip"}, TextCase{"", "shard.zip"},
                      TextCase{"..", "shard.zip"}, TextCase{"a/..", "shard.zip"},
                      TextCase{".", "shard.zip"}, TextCase{"C:", "shard.zip"},
                      TextCase{"/", "shard.zip"}, TextCase{"C:x.zip", "x.zip"}));
// clang-format on

}  // namespace
}  // namespace velto
