/*
 * Tests the ML tag helpers: the comparison key of normalize_ml_tag, the pieces of split_ml_tags,
 * catalog normalization, validation, joining, moving the primary tag first, and
 * tag_differs_from_primary. The key that every other helper compares by is lowercase ASCII letters
 * and digits, with each run of any other bytes turned into one underscore and underscores at
 * either end dropped. Most tests are parameterized tables. The validation, join and ensure tables
 * name each case by its name field, while the key and split tables print the input. Error cases
 * compare the exact ValueError text through value_error_of, built from the message constants
 * below, so a change of wording in ml_tags must be made here as well.
 */
#include "ml_tags/ml_tags.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace velto {
namespace {

using Strings = std::vector<std::string>;

// Expected when the tags split into no pieces; the validation table shows this wins even over an
// empty catalog.
const std::string kNoTags = "At least one tag is required.";
// Expected when no catalog entry has a non-empty key, for instance a catalog of only punctuation,
// blanks or U+2014.
const std::string kEmptyCatalog =
    "predefined_display_values is empty \u2014 fetch via "
    "client.list_predefined_ml_tags(type_id) first";
// Put in front of the quoted first piece by first_tag when the first tag is not predefined and the
// first-tag rule is on.
const std::string kFirstTagPrefix =
    "The first tag must be a predefined ML tag for this type (Label Studio / "
    "CVAT use the first predefined tag). Got first=";
// Put after the quoted first piece; prefix and suffix together form the whole message.
const std::string kFirstTagSuffix =
    ". Use join_ml_tags(primary, *custom) or "
    "ensure_primary_ml_tag_first(tags, primary).";
// Blank primary message of join_ml_tags; it differs from that of ensure_primary_ml_tag_first, so
// each function is checked against its own text.
const std::string kJoinBlank =
    "primary_ml_tag must be a non-empty predefined display value (e.g. "
    "'Image Classification' for dataset_type=1)";
const std::string kEnsureBlank = "primary_ml_tag must be non-empty";

// Both arguments are lists as the library prints them, written by the caller: brackets,
// double-quoted items with quotes and backslashes escaped, and ", " between items.
std::string no_predefined(const std::string& got, const std::string& examples) {
  return "Tags must include at least one predefined ML tag for this type. "
         "Got " +
         got + "; catalog examples: " + examples;
}

// The argument carries its own quotes, e.g. R"("my tag")".
std::string first_tag(const std::string& quoted) { return kFirstTagPrefix + quoted + kFirstTagSuffix; }

// The ValueError message `f` throws, or nullopt when it returns normally.
std::optional<std::string> value_error_of(const std::function<void()>& f) {
  // Only velto's Error is caught, so any other exception escapes and fails the test.
  try {
    f();
  } catch (const Error& e) {
    // An Error of the wrong kind records a failure, but its message is still returned so the
    // caller's comparison also reports it.
    EXPECT_EQ(e.kind(), ErrorKind::ValueError) << e.message();
    return e.message();
  }
  // Reached only when f returns normally, which matches the cases where the tags pass.
  return std::nullopt;
}

// ------------------------------------------------------------------- keys

struct KeyCase {
  // The text to normalize; key is the expected normalized result, possibly empty.
  std::string input;
  std::string key;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class NormalizeTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NormalizeTest, GivesTheComparisonKey) { EXPECT_EQ(normalize_ml_tag(GetParam().input), GetParam().key); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeTest,
    ::testing::Values(
        KeyCase{"Image Classification", "image_classification"},
        KeyCase{"  image-classification!  ", "image_classification"},
        KeyCase{"IMAGE__classification!", "image_classification"},
        KeyCase{"Image Classification 2", "image_classification_2"},
        KeyCase{"__a__b__", "a_b"},
        KeyCase{"A1 b2-C3", "a1_b2_c3"},
        KeyCase{"D\u00E9tection", "d_tection"},
        KeyCase{"\u00C9cole", "cole"},
        KeyCase{"x\u65E5\u672Cy", "x_y"},
        KeyCase{"\u3000Obj\u00A0Det\u3000", "obj_det"},
        KeyCase{"\x1C" "ab\x1F", "ab"},
        KeyCase{"a\xFF" "b", "a_b"},
        KeyCase{"!!!", ""},
        KeyCase{" \u2014 ", ""},
        KeyCase{"", ""}));
// clang-format on

// ---------------------------------------------------------------- splitting

struct SplitCase {
  // A raw comma-separated string; pieces are the trimmed, non-empty parts in order, with repeats
  // and case kept.
  std::string tags;
  Strings pieces;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.tags << '"'; }
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Trimming follows Unicode White_Space, so U+3000 and U+00A0 are stripped, while blanks inside a
// piece stay, as in "y  z".
TEST_P(SplitTest, GivesTrimmedNonEmptyPieces) { EXPECT_EQ(split_ml_tags(GetParam().tags), GetParam().pieces); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{"", {}},
        SplitCase{" , ,, \t,\u3000", {}},
        SplitCase{"Image Classification", {"Image Classification"}},
        SplitCase{"a, b ,c,", {"a", "b", "c"}},
        SplitCase{",a,,b", {"a", "b"}},
        SplitCase{"\u00A0x\u3000,  y  z ", {"x", "y  z"}},
        SplitCase{"a, a, A", {"a", "a", "A"}},
        // U+001C is no White_Space, so it is a piece of its own.
        SplitCase{"\x1C,a", {"\x1C", "a"}}));
// clang-format on

TEST(NormalizeCatalog, KeepsOrderAndRepeatsAndDropsEmptyKeys) {
  // Entries whose key is empty, such as "!!" and "", are dropped; the rest keep their order, and
  // equal keys appear twice.
  EXPECT_EQ(normalize_ml_tag_catalog({"Image Classification", "!!", "", "Object Detection", " image-classification "}),
            (Strings{"image_classification", "object_detection", "image_classification"}));
  EXPECT_EQ(normalize_ml_tag_catalog({}), Strings{});
}

// --------------------------------------------------------------- validation

struct ValidateCase {
  std::string name;
  std::string tags;
  Strings catalog;
  // When false, a custom first tag passes as long as some piece is predefined.
  bool require_primary_first;
  std::optional<std::string> error;  // nullopt: the tags pass
  friend void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// Per the table, the order of checks is: no pieces, then an empty catalog, then no predefined
// piece, then a first piece that is not predefined.
TEST_P(ValidateTest, AppliesTheRulesInOrder) {
  const ValidateCase& c = GetParam();
  // Both entry points get the same inputs and must throw the same message, or both must pass.
  EXPECT_EQ(value_error_of([&] { validate_ml_tag_list(c.tags, c.catalog, c.require_primary_first); }), c.error);
  // The module function is the same check.
  EXPECT_EQ(value_error_of([&] { validate_ml_tags(c.tags, c.catalog, c.require_primary_first); }), c.error);
}

// Shared by most validation cases: two display values whose keys are image_classification and
// object_detection.
const Strings kCatalog = {"Image Classification", "Object Detection"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(
        ValidateCase{"CommasAndBlanksOnly", " , ,\t, ", kCatalog, true,
                     kNoTags},
        ValidateCase{"NoTagsBeforeEmptyCatalog", "", {}, false, kNoTags},
        ValidateCase{"EmptyCatalog", "Image Classification", {}, true,
                     kEmptyCatalog},
        ValidateCase{"CatalogOfEmptyKeys", "Image Classification",
                     {"!!", " ", "", "\u2014"}, false, kEmptyCatalog},
        ValidateCase{
            "NoPredefinedTag", "my tag", kCatalog, true,
            no_predefined(R"(["my tag"])",
                          R"(["Image Classification", "Object Detection"])")},
        ValidateCase{"NoPredefinedTagWithFlagOff", "a, b", kCatalog, false,
                     no_predefined(R"(["a", "b"])",
                                   R"(["Image Classification", )"
                                   R"("Object Detection"])")},
        // Examples are the first five entries as written, unusable or
        // untrimmed ones included.
        ValidateCase{"ExamplesCappedAtFive", "x,  y ",
                     {" Alpha ", "!!", "Beta", "Gamma", "Delta", "Epsilon",
                      "Zeta"},
                     true,
                     no_predefined(R"(["x", "y"])",
                                   R"([" Alpha ", "!!", "Beta", "Gamma", )"
                                   R"("Delta"])")},
        ValidateCase{"ExamplesOfShortCatalog", "x", {"Only"}, true,
                     no_predefined(R"(["x"])", R"(["Only"])")},
        ValidateCase{"PiecesAreQuoted", "say \"hi\", back\\slash, t\tb",
                     {"Cat\"alog"}, true,
                     no_predefined(R"(["say \"hi\"", "back\\slash", "t\tb"])",
                                   R"(["Cat\"alog"])")},
        ValidateCase{"EmptyKeyPieceNeverMatches", "!!, ??",
                     {"!!", "Image Classification"}, false,
                     no_predefined(R"(["!!", "??"])",
                                   R"(["!!", "Image Classification"])")},
        ValidateCase{"CustomTagFirst", "my tag, Image Classification",
                     kCatalog, true, first_tag(R"("my tag")")},
        ValidateCase{"CustomTagFirstWithFlagOff",
                     "my tag, Image Classification", kCatalog, false,
                     std::nullopt},
        ValidateCase{"PunctuationFirst", "!!, Object Detection", kCatalog,
                     true, first_tag(R"("!!")")},
        ValidateCase{"FirstTagQuoted", "my \"x\"\\, Object Detection",
                     kCatalog, true, first_tag(R"("my \"x\"\\")")},
        ValidateCase{"KeysCompareNotTexts", "image_classification", kCatalog,
                     true, std::nullopt},
        ValidateCase{"ExtraBlanksInsideAndAround",
                     "  Image   Classification  , x", kCatalog, true,
                     std::nullopt},
        ValidateCase{"PredefinedFirstThenCustom",
                     "image-classification, my tag",
                     kCatalog, true, std::nullopt},
        ValidateCase{"NonAsciiLetterIsASeparator", "D\u00E9tection",
                     {"D tection"}, true, std::nullopt},
        ValidateCase{"NonAsciiLetterIsNotDropped", "D\u00E9tection",
                     {"Detection"}, true,
                     no_predefined("[\"D\u00E9tection\"]",
                                   R"(["Detection"])")}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// ------------------------------------------------------------------ joining

struct JoinCase {
  // primary is trimmed but kept as written; extras are comma-separated strings, split and merged
  // in order.
  std::string name;
  std::string primary;
  Strings extras;
  // Pieces joined by bare commas with no spaces.
  std::string expected;
  friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
};

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

// A piece whose key equals the primary's key or an earlier piece's key is dropped, so the first
// spelling of each key wins.
TEST_P(JoinTest, PutsPrimaryFirstAndDropsRepeats) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(join_ml_tags(c.primary, c.extras), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTest,
    ::testing::Values(
        JoinCase{"RepeatsAcrossExtras", "Image Classification",
                 {"cats, dogs", "Cats"},
                 "Image Classification,cats,dogs"},
        JoinCase{"NoExtras", "  Image Classification \u3000", {},
                 "Image Classification"},
        JoinCase{"InnerBlanksOfPrimaryKept", " Image  Classification ", {},
                 "Image  Classification"},
        JoinCase{"PrimaryRepeatsDropped", "Image Classification",
                 {"image-classification!, x", "IMAGE_CLASSIFICATION", " , "},
                 "Image Classification,x"},
        JoinCase{"RepeatsWithinOneExtra", "P", {"a, A, a!, b"}, "P,a,b"},
        JoinCase{"FirstSpellingWins", "P", {"Cats!", "cats"}, "P,Cats!"},
        // Punctuation-only pieces share the empty key, so only the first
        // of them is kept.
        JoinCase{"EmptyKeysAreEqual", "Image Classification",
                 {"!!, ??, x", "--"}, "Image Classification,!!,x"},
        JoinCase{"EmptyKeyPrimary", "!!", {"??, a"}, "!!,a"},
        JoinCase{"NonAsciiKeys", "D\u00E9tection", {"D tection", "Detection"},
                 "D\u00E9tection,Detection"},
        // U+001C is no White_Space, so the primary is not blank.
        JoinCase{"InformationSeparatorPrimary", "\x1C", {"a"}, "\x1C,a"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(JoinMlTags, BlankPrimaryFails) {
  // The const copy lets the loop hold the C-string literals; every blank form, Unicode White_Space
  // included, must give kJoinBlank.
  for (const std::string primary : {"", "   ", "\t\n", "\u3000\u00A0\u2028"}) {
    EXPECT_EQ(value_error_of([&] { join_ml_tags(primary, {"a"}); }), kJoinBlank);
  }
}

// -------------------------------------------------------- primary first

struct EnsureCase {
  // tags is comma-separated; primary is trimmed and written as given, taking the place of any
  // spelling of it already in the tags.
  std::string name;
  std::string tags;
  std::string primary;
  std::string expected;
  friend void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }
};

class EnsureTest : public ::testing::TestWithParam<EnsureCase> {};

// Every piece with the primary's key is removed and the primary is put first. Other repeats stay,
// so "a, a" keeps both.
TEST_P(EnsureTest, MovesPrimaryToTheFront) {
  const EnsureCase& c = GetParam();
  EXPECT_EQ(ensure_primary_ml_tag_first(c.tags, c.primary), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureTest,
    ::testing::Values(
        EnsureCase{"ReplacesAndMoves", "a, Image Classification, b",
                   "image classification", "image classification,a,b"},
        EnsureCase{"InsertsWhenMissing", "a,b", "P", "P,a,b"},
        EnsureCase{"EmptyTags", "", " Image Classification ",
                   "Image Classification"},
        EnsureCase{"BlankPiecesOnly", " , ,", "P", "P"},
        EnsureCase{"OnlyThePrimary", "IMAGE_CLASSIFICATION!",
                   "Image Classification", "Image Classification"},
        // Other repeats stay; every spelling of the primary goes.
        EnsureCase{"OtherRepeatsKept",
                   "a, a, IMAGE_CLASSIFICATION!, b, A, image-classification",
                   "Image Classification", "Image Classification,a,a,b,A"},
        EnsureCase{"EmptyKeyPrimaryDropsPunctuation", "!!, a, ??", "##",
                   "##,a"},
        EnsureCase{"PunctuationKeptForRealPrimary", "!!, a, ??", "P",
                   "P,!!,a,??"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(EnsurePrimaryMlTagFirst, BlankPrimaryFails) {
  // U+0085 and U+3000 count as blank here too, so the primary is rejected with kEnsureBlank.
  for (const std::string primary : {"", " \t\n", "\u0085\u3000"}) {
    EXPECT_EQ(value_error_of([&] { ensure_primary_ml_tag_first("a", primary); }), kEnsureBlank);
  }
}

// The first argument is already a key, and the second is normalized before comparing: "Image"
// gives image, which differs, and an empty key equals a punctuation-only tag such as "!!".
TEST(TagDiffersFromPrimary, ComparesKeys) {
  const std::string key = "image_classification";
  EXPECT_FALSE(tag_differs_from_primary(key, "Image Classification"));
  EXPECT_FALSE(tag_differs_from_primary(key, "image-classification"));
  EXPECT_FALSE(tag_differs_from_primary(key, "IMAGE_CLASSIFICATION!"));
  EXPECT_TRUE(tag_differs_from_primary(key, "Image Classification 2"));
  EXPECT_TRUE(tag_differs_from_primary(key, "Image"));
  EXPECT_FALSE(tag_differs_from_primary("", "!!"));
  EXPECT_TRUE(tag_differs_from_primary("", "a"));
}

}  // namespace
}  // namespace velto
