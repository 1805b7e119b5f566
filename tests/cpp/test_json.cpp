// JSON reader and writer: error texts and positions, exact integers, key
// order, depth limit, escapes, and the shortest float form.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"

namespace velto {
namespace {

// A malformed document together with the problem text, line and column the reader must report.
struct SyntaxCase {
  std::string text;
  std::string problem;
  std::size_t line;
  std::size_t column;
};

class JsonSyntaxError : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxError, ReportsProblemAndPosition) {
  const SyntaxCase& c = GetParam();
  try {
    parse_json(c.text);
    FAIL() << "accepted: " << c.text;
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.problem(), c.problem) << c.text;
    EXPECT_EQ(e.line(), c.line) << c.text;
    EXPECT_EQ(e.column(), c.column) << c.text;
    // description() joins the problem, line and column in one fixed sentence.
    EXPECT_EQ(e.description(),
              c.problem + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Reader, JsonSyntaxError,
    ::testing::Values(
        // End of input. Nothing consumed on the line gives column 0.
        SyntaxCase{"", "EOF while parsing a value", 1, 0},
        SyntaxCase{"  \n ", "EOF while parsing a value", 2, 1},
        SyntaxCase{"[", "EOF while parsing a list", 1, 1},
        SyntaxCase{"[1", "EOF while parsing a list", 1, 2},
        SyntaxCase{"[1,", "EOF while parsing a value", 1, 3},
        SyntaxCase{"{", "EOF while parsing an object", 1, 1},
        SyntaxCase{"{\"a\"", "EOF while parsing an object", 1, 4},
        SyntaxCase{"{\"a\":", "EOF while parsing a value", 1, 5},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        SyntaxCase{"\"abc", "EOF while parsing a string", 1, 4},
        SyntaxCase{"\"ab\\", "EOF while parsing a string", 1, 4},
        SyntaxCase{"nul", "EOF while parsing a value", 1, 3},
        SyntaxCase{"-", "EOF while parsing a value", 1, 1},
        SyntaxCase{"1.", "EOF while parsing a value", 1, 2},
        SyntaxCase{"1e+", "EOF while parsing a value", 1, 3},
        // Unexpected bytes: the column is that of the offending byte.
        SyntaxCase{"{\"a\" 1}", "expected `:`", 1, 6},
        SyntaxCase{"[1 2]", "expected `,` or `]`", 1, 4},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        SyntaxCase{"nulx", "expected ident", 1, 4},
        SyntaxCase{"[truE]", "expected ident", 1, 5},
        SyntaxCase{"x", "expected value", 1, 1},
        SyntaxCase{"[,1]", "expected value", 1, 2},
        SyntaxCase{"{\"a\": NaN}", "expected value", 1, 7},
        SyntaxCase{"[Infinity]", "expected value", 1, 2},
        SyntaxCase{"{1:2}", "key must be a string", 1, 2},
        SyntaxCase{"{,}", "key must be a string", 1, 2},
        SyntaxCase{"[1,]", "trailing comma", 1, 4},
        SyntaxCase{"{\"a\":1,}", "trailing comma", 1, 8},
        SyntaxCase{"1 2", "trailing characters", 1, 3},
        SyntaxCase{"[] x", "trailing characters", 1, 4},
        SyntaxCase{"{}\n\n}", "trailing characters", 3, 1},
        // Numbers.
        SyntaxCase{"01", "invalid number", 1, 2},
        SyntaxCase{"-x", "invalid number", 1, 2},
        SyntaxCase{"1.x", "invalid number", 1, 3},
        SyntaxCase{"1ex", "invalid number", 1, 3},
        SyntaxCase{"+1", "expected value", 1, 1},
        SyntaxCase{"1e400", "number out of range", 1, 5},
        SyntaxCase{"[-1.5e309]", "number out of range", 1, 9},
        SyntaxCase{"1" + std::string(400, '0'), "number out of range", 1, 401},
        // Strings and escapes.
        SyntaxCase{"\"\\x\"", "invalid escape", 1, 3},
        SyntaxCase{"\"\\u12G4\"", "invalid escape", 1, 7},
        SyntaxCase{"\"\\u12\"", "EOF while parsing a string", 1, 6},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape",
                   1, 13},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
        SyntaxCase{"\"\\uD800", "EOF while parsing a string", 1, 7},
        SyntaxCase{std::string("\"a\x01\""),
                   "control character (\\u0000-\\u001F) found while parsing a "
                   "string",
                   1, 3},
        // A raw line feed ends the line it is on: nothing after it yet.
        SyntaxCase{"[\"a\nb\"]",
                   "control character (\\u0000-\\u001F) found while parsing a "
                   "string",
                   2, 0},
        SyntaxCase{"\"\xff\"", "invalid unicode code point", 1, 2},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},
        // Lines count line feeds; columns count bytes.
        SyntaxCase{"[\n  1,\n  x]", "expected value", 3, 3},
        SyntaxCase{"{\"\xc3\xa9\":1 2}", "expected `,` or `}`", 1, 9}));
// clang-format on

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 127 nested arrays parse. The loop walks down through first elements to count the levels.
TEST(JsonReader, DepthLimitIs127) {
  JsonValue v = parse_json(nested_arrays(127));
  int depth = 0;
  for (const JsonValue* p = &v; p && p->is_array(); ++depth) {
    p = p->as_array().empty() ? nullptr : &p->as_array()[0];
  }
  EXPECT_EQ(depth, 127);

  try {
    // The 128th opening bracket is the one rejected, so the error points at column 128.
    parse_json(nested_arrays(128));
    FAIL() << "128 levels accepted";
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.description(), "recursion limit exceeded at line 1 column 128");
  }

  std::string objects;
  // Each "{\"a\":" is 5 bytes. 127 of them span 635 bytes, so the 128th brace sits at column 636.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  try {
    parse_json(objects);
    FAIL() << "128 object levels accepted";
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.description(), "recursion limit exceeded at line 1 column 636");
  }
  // Depth is counted per path, not per document.
  EXPECT_NO_THROW(parse_json("[" + nested_arrays(126) + "," + nested_arrays(126) + "]"));
}

// A number with no fraction or exponent stays an exact integer: UInt for 0 up to 2**64 - 1 and Int
// for negatives down to -2**63. Anything beyond that range, or written with '.', 'e' or 'E',
// becomes a Double.
TEST(JsonReader, IntegersStayExactInsideTheirRange) {
  struct Case {
    const char* text;
    JsonValue::Type type;
  };
  const Case cases[] = {
      {"0", JsonValue::Type::UInt},
      {"18446744073709551615", JsonValue::Type::UInt},
      {"18446744073709551616", JsonValue::Type::Double},
      {"9223372036854775808", JsonValue::Type::UInt},
      {"-1", JsonValue::Type::Int},
      {"-9223372036854775808", JsonValue::Type::Int},
      {"-9223372036854775809", JsonValue::Type::Double},
      {"1.0", JsonValue::Type::Double},
      {"1e2", JsonValue::Type::Double},
      {"1E+2", JsonValue::Type::Double},
      {"-0.0", JsonValue::Type::Double},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json(c.text).type(), c.type) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615").as_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_json("-9223372036854775808").as_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse_json("18446744073709551616").as_double(), 18446744073709551616.0);
  // -2**63 - 1 has no exact double and rounds to -2**63.
  EXPECT_EQ(parse_json("-9223372036854775809").as_double(), -9223372036854775808.0);
  EXPECT_EQ(parse_json("123456789012345678901234567890").as_double(), 1.2345678901234568e29);
  // "-0" has no fraction, so it is the integer zero.
  EXPECT_EQ(parse_json("-0"), JsonValue(0));
  // Below the smallest subnormal: zero with its sign, not an error.
  EXPECT_EQ(std::bit_cast<uint64_t>(parse_json("-1e-400").as_double()), std::bit_cast<uint64_t>(-0.0));
  // 4.9e-324 rounds to the smallest subnormal.
  EXPECT_EQ(parse_json("4.9e-324").as_double(), 4.9406564584124654e-324);
  EXPECT_EQ(parse_json("0.1").as_double(), 0.1);
}

// An id outside the signed 32-bit range is refused, never wrapped into it:
// a wrapped id would name another object.
TEST(JsonInt32, TakesOnlyIntegersInsideTheSigned32BitRange) {
  struct Case {
    const char* text;
    std::optional<int32_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"4294967297", std::nullopt},
      {"-1", -1},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"-2147483649", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    // json_int32 also refuses doubles such as 1.0 and non-numbers. "-0" parses as integer 0 and is
    // accepted.
    EXPECT_EQ(json_int32(parse_json(c.text)), c.expected) << c.text;
  }
}

TEST(JsonReader, ObjectKeysSortedByBytesAndLastDuplicateWins) {
  // Object keys are kept in byte order, so "B" (0x42) comes before lowercase letters, and a
  // repeated key keeps its last value.
  JsonValue v = parse_json(R"({"b":1,"B":2,"a":3,"a":4,"b":5})");
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(*v.find("a"), JsonValue(4));
  EXPECT_EQ(*v.find("b"), JsonValue(5));
  // The writer emits keys in the same stored order.
  EXPECT_EQ(write_json(v), R"({"B":2,"a":4,"b":5})");

  // Byte order of UTF-8 is code-point order (U+FF5E before U+1F600), which
  // UTF-16 order would reverse.
  JsonValue u = parse_json(R"({"\ud83d\ude00":1,"\uff5e":2,"z":3,"é":4})");
  keys.clear();
  for (const auto& [k, _] : u.as_object()) keys.push_back(k);
  // Keys decoded from surrogate-pair escapes are stored as UTF-8 and sorted by those bytes.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "\xc3\xa9", "\xef\xbd\x9e", "\xf0\x9f\x98\x80"}));
}

TEST(JsonReader, DecodesEscapesAndSurrogatePairs) {
  // Every short escape decodes, including \/.
  EXPECT_EQ(parse_json(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse_json(R"("\u0041\u00e9\u20AC\ud83d\ude00")").as_string(), "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_json(R"("a\u0000b")").as_string(), std::string("a\0b", 3));
  // Raw UTF-8 passes unchanged, also next to escapes.
  EXPECT_EQ(parse_json("\"\xc3\xa9\\n\xf0\x9f\x98\x80\"").as_string(), "\xc3\xa9\n\xf0\x9f\x98\x80");
  // Space, tab, carriage return and line feed are all skipped around a value.
  EXPECT_EQ(parse_json(" \t\r\n\"x\" \t\r\n").as_string(), "x");
}

TEST(JsonReader, ReadsWholeDocuments) {
  JsonValue v = parse_json(
      R"( {"list": [1, -2, 2.5, true, false, null, "s", [], {}],
          "nested": {"k": [{"x": 1}]}} )");
  // find gives a pointer to the member. The integers compare equal to integer JsonValues and 2.5
  // to a double.
  const JsonArray& list = v.find("list")->as_array();
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0], JsonValue(1));
  EXPECT_EQ(list[1], JsonValue(-2));
  EXPECT_EQ(list[2], JsonValue(2.5));
  EXPECT_EQ(list[3], JsonValue(true));
  EXPECT_EQ(list[4], JsonValue(false));
  EXPECT_TRUE(list[5].is_null());
  EXPECT_EQ(list[6], JsonValue("s"));
  EXPECT_TRUE(list[7].as_array().empty());
  EXPECT_TRUE(list[8].as_object().empty());
  EXPECT_EQ(*v.find("nested")->find("k")->as_array()[0].find("x"), JsonValue(1));
}

TEST(JsonObject, InsertReplacesAndKeepsOrder) {
  JsonObject o;
  o.insert_or_assign("m", 1);
  o.insert_or_assign("a", 2);
  o.insert_or_assign("z", 3);
  // Assigning to an existing key replaces its value without adding a second entry, and output
  // stays in key byte order whatever the insertion order.
  o.insert_or_assign("m", "again");
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(write_json(JsonValue(o)), R"({"a":2,"m":"again","z":3})");
  // erase reports whether a key was removed, so a second erase of the same key returns false.
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.find("a"), nullptr);
  // The list constructor follows the same rules as the reader.
  EXPECT_EQ(JsonObject({{"b", 1}, {"a", 2}, {"b", 3}}), parse_json(R"({"a":2,"b":3})").as_object());
}

struct FloatCase {
  double value;
  std::string text;
};

class JsonFloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(JsonFloatText, ShortestFormKeepsFloatness) {
  const FloatCase& c = GetParam();
  // The writer emits the shortest text that reads back to the same bits and always marks a double
  // with '.' or an exponent. Non-finite values become null, so only finite values are read back.
  // Fixed notation is used up to 1e15 and exponent form from 1e16, while small values switch to
  // exponent form at 1e-6.
  EXPECT_EQ(write_json(JsonValue(c.value)), c.text);
  if (std::isfinite(c.value)) {
    const JsonValue back = parse_json(c.text);
    ASSERT_TRUE(back.is_double()) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(back.as_double()), std::bit_cast<uint64_t>(c.value));
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Writer, JsonFloatText,
    ::testing::Values(
        FloatCase{7.0, "7.0"}, FloatCase{-7.0, "-7.0"}, FloatCase{0.0, "0.0"},
        FloatCase{-0.0, "-0.0"}, FloatCase{2.5, "2.5"},
        FloatCase{0.1, "0.1"}, FloatCase{0.3, "0.3"},
        FloatCase{1.0 / 3.0, "0.3333333333333333"},
        FloatCase{123.456, "123.456"}, FloatCase{100.0, "100.0"},
        FloatCase{3000000000.0, "3000000000.0"},
        FloatCase{1e15, "1000000000000000.0"}, FloatCase{1e16, "1e16"},
        FloatCase{1.5e16, "1.5e16"}, FloatCase{1e21, "1e21"},
        FloatCase{1.7976931348623157e308, "1.7976931348623157e308"},
        FloatCase{0.00001, "0.00001"}, FloatCase{0.000012, "0.000012"},
        FloatCase{1e-6, "1e-6"}, FloatCase{1.5e-7, "1.5e-7"},
        FloatCase{5e-324, "5e-324"},
        FloatCase{18446744073709551616.0, "1.8446744073709552e19"},
        FloatCase{std::numeric_limits<double>::quiet_NaN(), "null"},
        FloatCase{std::numeric_limits<double>::infinity(), "null"},
        FloatCase{-std::numeric_limits<double>::infinity(), "null"}));
// clang-format on

TEST(JsonWriter, RandomDoublesReadBackExactlyAsFloats) {
  // The fixed seed makes the 200000 random bit patterns the same on every run. NaN and infinite
  // patterns are skipped because they write as null.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = write_json(JsonValue(d));
    // Without a '.' or 'e' the text would read back as an integer rather than a double.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    const JsonValue back = parse_json(text);
    ASSERT_TRUE(back.is_double()) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(back.as_double()), std::bit_cast<uint64_t>(d)) << text;
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(write_json(JsonValue(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14))),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
  EXPECT_EQ(write_json(JsonValue(std::string("a\0b", 3))), "\"a\\u0000b\"");
  // Non-ASCII UTF-8 is written unchanged.
  EXPECT_EQ(write_json(JsonValue("\xc3\xa9\xf0\x9f\x98\x80")), "\"\xc3\xa9\xf0\x9f\x98\x80\"");
}

TEST(JsonWriter, CompactDocumentsRoundTrip) {
  const std::string texts[] = {
      R"({"B":[1,-2,2.5,true,false,null],"a":{"":"","x":{}},"b":[[],[{}]]})",
      R"([18446744073709551615,-9223372036854775808,1.8446744073709552e19])",
      R"("é\n\"\\")",
      "null",
  };
  for (const std::string& text : texts) {
    // These texts are already compact with sorted keys, so parsing and writing them reproduces
    // them byte for byte. Large integers stay exact, and the double 2**64 uses exponent form.
    EXPECT_EQ(write_json(parse_json(text)), text);
  }
  // The append form adds to what is there.
  std::string out = "x=";
  // append_json writes the compact, key-sorted form after the existing "x=" and drops the input's
  // whitespace.
  append_json(out, parse_json(R"( { "b" : 1 , "a" : [ ] } )"));
  EXPECT_EQ(out, R"(x={"a":[],"b":1})");
}

}  // namespace
}  // namespace velto
