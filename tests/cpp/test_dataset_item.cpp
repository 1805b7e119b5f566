// Annotation values read from JSON and written back, annotation maps and
// lists, and the entity split rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "datasets/dataset_item.h"

namespace velto {
namespace {

using Kind = AnnotationValue::Kind;
// The one message every unmatched value reports, whatever part of it failed, including a null
// nested deep inside an object.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum AnnotationValue";

// Serializes through write_json so tests compare the exact output text, including the .0 on
// floats.
std::string written(const AnnotationValue& v) {
  std::string out;
  v.write_json(out);
  return out;
}

// Returns the problem text of a JsonParseError thrown by f, or "<read>" when f returns normally. A
// wrongly accepted input therefore shows up as a string mismatch. Other exception types are not
// caught.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const JsonParseError& e) {
    return e.problem();
  }
  return "<read>";
}

struct RoundTrip {
  const char* input;
  Kind kind;
  const char* output;
};

class AnnotationRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Kinds are tried in order. A number that fits a signed 32-bit int is Integer, and a larger one,
// such as 2147483648 = 2^31, becomes Float and is written with .0. A list is IntegerList only when
// every element fits, otherwise FloatList. An empty list is read as StringList, and object keys
// are written back in sorted order.
TEST_P(AnnotationRoundTrip, ReadsTheFirstMatchingKindAndWritesItBack) {
  const RoundTrip& c = GetParam();
  const AnnotationValue v = AnnotationValue::from_json_value(parse_json(c.input));
  EXPECT_EQ(v.kind(), c.kind) << c.input;
  EXPECT_EQ(written(v), c.output) << c.input;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, AnnotationRoundTrip,
    ::testing::Values(RoundTrip{R"("2")", Kind::String, R"("2")"},
                      RoundTrip{R"("a\"b\\c\u0001é")", Kind::String, "\"a\\\"b\\\\c\\u0001\xc3\xa9\""},
                      RoundTrip{"2", Kind::Integer, "2"},
                      RoundTrip{"-2147483648", Kind::Integer, "-2147483648"},
                      RoundTrip{"2147483647", Kind::Integer, "2147483647"},
                      RoundTrip{"2147483648", Kind::Float, "2147483648.0"},
                      RoundTrip{"3000000000", Kind::Float, "3000000000.0"},
                      RoundTrip{"-2147483649", Kind::Float, "-2147483649.0"},
                      RoundTrip{"2.0", Kind::Float, "2.0"},
                      RoundTrip{"0.0", Kind::Float, "0.0"},
                      RoundTrip{"0.5", Kind::Float, "0.5"},
                      RoundTrip{"true", Kind::Boolean, "true"},
                      RoundTrip{"[]", Kind::StringList, "[]"},
                      RoundTrip{R"(["a","b"])", Kind::StringList, R"(["a","b"])"},
                      RoundTrip{"[1,2]", Kind::IntegerList, "[1,2]"},
                      RoundTrip{"[1,2.5]", Kind::FloatList, "[1.0,2.5]"},
                      RoundTrip{"[1,3000000000]", Kind::FloatList, "[1.0,3000000000.0]"},
                      RoundTrip{"[true,false]", Kind::BooleanList, "[true,false]"},
                      RoundTrip{R"({"o":{"i":1,"f":[0.5,1]}})", Kind::Object, R"({"o":{"f":[0.5,1.0],"i":1}})"},
                      RoundTrip{"{}", Kind::Object, "{}"}));
// clang-format on

TEST(AnnotationValueTest, NestedObjectKeepsItsKinds) {
  const AnnotationValue v = AnnotationValue::from_json_value(parse_json(R"({"o":{"i":1,"f":[0.5,1]}})"));
  const auto& outer = std::get<AnnotationMap>(v.value());
  ASSERT_EQ(outer.size(), 1u);
  // The maps are read as sequences of key/value pairs; the loop checks each kind without relying
  // on pair order.
  const auto& inner = std::get<AnnotationMap>(outer[0].second.value());
  ASSERT_EQ(inner.size(), 2u);
  for (const auto& [key, value] : inner) {
    if (key == "i") {
      EXPECT_EQ(value.kind(), Kind::Integer);
    } else {
      EXPECT_EQ(value.kind(), Kind::FloatList);
      EXPECT_EQ(std::get<std::vector<double>>(value.value()), (std::vector<double>{0.5, 1.0}));
    }
  }
}

TEST(AnnotationValueTest, NonFiniteFloatsAreWrittenAsNull) {
  using S = AnnotationValue::Storage;
  // Non-finite doubles have no JSON form, so NaN and infinities are written as null, including
  // inside lists.
  EXPECT_EQ(written(AnnotationValue(S(std::numeric_limits<double>::quiet_NaN()))), "null");
  EXPECT_EQ(written(AnnotationValue(S(-std::numeric_limits<double>::infinity()))), "null");
  EXPECT_EQ(written(AnnotationValue(S(std::vector<double>{1.0, std::numeric_limits<double>::infinity()}))),
            "[1.0,null]");
}

TEST(AnnotationValueTest, ValuesOfNoKindFailWithOneMessage) {
  // The inputs cover a top-level null, mixed-type lists, lists holding null, lists or objects, and
  // a bad value at any depth inside an object.
  for (const char* input : {"null", R"(["a",1])", "[1,null]", "[[1]]", R"([{"a":1}])", "[true,1]", R"({"a":null})",
                            R"({"a":{"b":[1,"x"]}})"}) {
    EXPECT_EQ(failure([&] { AnnotationValue::from_json_value(parse_json(input)); }), kNoVariant) << input;
  }
}

TEST(AnnotationMapTest, ReadsObjectsOnly) {
  const AnnotationMap map = read_annotation_map(parse_json(R"({"label":"cat","score":0.9,"box":[1,2,3,4]})"));
  ASSERT_EQ(map.size(), 3u);
  std::string out;
  append_json(out, map);
  // Both sides are reparsed, so the comparison does not depend on key order or float formatting in
  // out.
  EXPECT_EQ(parse_json(out), parse_json(R"({"label":"cat","score":0.9,"box":[1,2,3,4]})"));
  // Input that is not an object is refused with a type message, which quotes the value when it is
  // a string.
  EXPECT_EQ(failure([] { read_annotation_map(parse_json("[1]")); }), "invalid type: sequence, expected a map");
  EXPECT_EQ(failure([] { read_annotation_map(parse_json("\"x\"")); }), "invalid type: string \"x\", expected a map");
  EXPECT_EQ(failure([] { read_annotation_map(parse_json(R"({"ok":1,"bad":null})")); }), kNoVariant);
}

TEST(AnnotationMapTest, ListsOfMaps) {
  const auto maps = read_annotation_list(parse_json(R"([{"a":1},{},{"b":[true]}])"));
  ASSERT_EQ(maps.size(), 3u);
  // Empty maps stay {} inside the list, and an empty list writes [].
  EXPECT_EQ(write_annotation_list(maps), R"([{"a":1},{},{"b":[true]}])");
  EXPECT_EQ(write_annotation_list({}), "[]");
  EXPECT_EQ(failure([] { read_annotation_list(parse_json(R"({"a":1})")); }), "invalid type: map, expected a sequence");
  // One non-map element fails the whole list, and the message names the offending integer.
  EXPECT_EQ(failure([] { read_annotation_list(parse_json("[{},3]")); }), "invalid type: integer `3`, expected a map");
}

TEST(EntitySplitTest, TrimmedStringOrTrain) {
  struct Case {
    const char* info;  // null for an absent info
    const char* split;
  };
  // The split is read only from the exact key split, so Split is ignored, and only when the value
  // is a string. The value is trimmed of whitespace, including U+3000 and U+00A0, and an empty
  // result falls back to train. Case is kept, as Test shows.
  for (const Case& c : {Case{nullptr, "train"}, Case{"{}", "train"}, Case{R"({"other":"test"})", "train"},
                        Case{R"({"split":3})", "train"}, Case{R"({"split":null})", "train"},
                        Case{R"({"split":["test"]})", "train"}, Case{R"({"split":" \t\n"})", "train"},
                        Case{R"({"split":"\u3000\u00a0"})", "train"}, Case{R"({"split":""})", "train"},
                        Case{R"({"split":"  validation\n"})", "validation"}, Case{R"({"split":"Test"})", "Test"},
                        Case{R"({"split":" custom set "})", "custom set"}, Case{R"({"Split":"test"})", "train"}}) {
    std::optional<JsonObject> info;
    if (c.info) info = parse_json(c.info).as_object();
    EXPECT_EQ(read_entity_split(info), c.split) << (c.info ? c.info : "absent");
    // DatasetItem::split must agree with read_entity_split when given the same info as its fourth
    // constructor argument.
    DatasetItem item{"e", std::nullopt, std::nullopt, info};
    EXPECT_EQ(item.split(), c.split);
  }
}

}  // namespace
}  // namespace velto
