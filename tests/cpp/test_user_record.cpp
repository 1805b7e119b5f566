// The User record readers (from text and from a parsed value) and the
// record framework underneath them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/user.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/record_fields.h"

namespace velto {
namespace {

// Sets every User field, including an empty middleName and both nested detail records in object
// form. The object-form tests expect exactly these values, and the array-form test compares its
// thirteen-element read against this text.
constexpr const char* kFullUser = R"({"userId":7,"userName":"jd","firstName":"Jane","middleName":"",)"
                                  R"("lastName":"Doe","email":"j@x.org","userTypeId":2,"orgId":11,)"
                                  R"("userTypeDetails":{"userTypeId":2,"userType":"admin"},)"
                                  R"("orgDetails":{"orgId":11,"orgName":"Acme"},"profilePic":"http://p/1",)"
                                  R"("token":"tok","tokenExpiryDate":"2030-01-01T00:00:00Z"})";

// Runs the text reader and returns the thrown JsonParseError's description, which carries the " at
// line L column C" suffix. Success returns "<read>", so an unexpected success shows up as a
// mismatched string rather than a missing exception.
std::string text_error(std::string_view text) {
  try {
    User::from_json_text(text);
  } catch (const JsonParseError& e) {
    return e.description();
  }
  return "<read>";
}

// Parses the text before reading, so the text must be well-formed JSON. Only the value reader's
// JsonParseError is caught here; a parse failure would leave the helper unhandled.
std::string value_error(std::string_view text) {
  const JsonValue value = parse_json(text);
  try {
    User::from_json_value(value);
  } catch (const JsonParseError& e) {
    // A parsed value has no text to point into, so the value reader's errors must come without a
    // position.
    EXPECT_FALSE(e.has_position());
    return e.description();
  }
  return "<read>";
}

// Mirrors kFullUser field by field. Optional members compare directly against plain values, so an
// absent member fails the comparison.
void expect_full_user(const User& u) {
  EXPECT_EQ(u.user_id, 7);
  EXPECT_EQ(u.user_name, "jd");
  EXPECT_EQ(u.first_name, "Jane");
  EXPECT_EQ(u.middle_name, "");  // present, not absent
  EXPECT_EQ(u.last_name, "Doe");
  EXPECT_EQ(u.email, "j@x.org");
  EXPECT_EQ(u.user_type_id, 2);
  EXPECT_EQ(u.org_id, 11);
  EXPECT_EQ(u.user_type_details.user_type_id, 2);
  EXPECT_EQ(u.user_type_details.user_type, "admin");
  // ASSERT rather than EXPECT, so the dereferences below never run on an empty org_details.
  ASSERT_TRUE(u.org_details.has_value());
  EXPECT_EQ(u.org_details->org_id, 11);
  EXPECT_EQ(u.org_details->org_name, "Acme");
  EXPECT_EQ(u.profile_pic, "http://p/1");
  EXPECT_EQ(u.token, "tok");
  EXPECT_EQ(u.token_expiry_date, "2030-01-01T00:00:00Z");
}

// Both readers must produce the same record from one text.
TEST(UserRecord, ReadsEveryFieldFromTextAndFromValue) {
  expect_full_user(User::from_json_text(kFullUser));
  expect_full_user(User::from_json_value(parse_json(kFullUser)));
}

// The first text omits every optional key and the second sets several of them to null. Both must
// leave the optionals empty, so null and absence read the same for optional members.
TEST(UserRecord, OptionalFieldsAbsentOrNull) {
  const char* texts[] = {
      R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}})",
      R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2,"userType":null},
          "orgId":null,"orgDetails":null,"email":null,"token":null})",
  };
  for (const char* text : texts) {
    // Each text is read once by each reader. The braced list copies both results, so a throw from
    // either reader fails the whole case.
    for (const User& u : {User::from_json_text(text), User::from_json_value(parse_json(text))}) {
      EXPECT_EQ(u.user_id, 7);
      EXPECT_EQ(u.user_type_id, 2);
      // userType is absent in the first text and null in the second; both must become nullopt.
      EXPECT_EQ(u.user_type_details, (UserTypeDetails{2, std::nullopt}));
      // Each optional member converts to false when empty, so this single expression checks all
      // ten at once.
      EXPECT_FALSE(u.user_name || u.first_name || u.middle_name || u.last_name || u.email || u.org_id ||
                   u.org_details || u.profile_pic || u.token || u.token_expiry_date)
          << text;
    }
  }
}

// Positions follow the declared field order: userId at 0, userTypeId at 6 and userTypeDetails at
// 8, itself in array form as [userTypeId]. Optional positions 9 to 12 may be left off the end.
TEST(UserRecord, ArrayFormTakesFieldsByPosition) {
  const char* text = R"([7, null, null, null, null, null, 2, null, [2]])";
  for (const User& u : {User::from_json_text(text), User::from_json_value(parse_json(text))}) {
    EXPECT_EQ(u.user_id, 7);
    EXPECT_EQ(u.user_type_id, 2);
    EXPECT_EQ(u.user_type_details, (UserTypeDetails{2, std::nullopt}));
    EXPECT_FALSE(u.org_details || u.profile_pic || u.token || u.token_expiry_date);
  }
  // All thirteen positions filled, with one nested record in array form and one in object form,
  // must equal the object-form read of kFullUser.
  const User all =
      User::from_json_text(R"([7,"jd","Jane","","Doe","j@x.org",2,11,[2,"admin"],{"orgId":11,"orgName":"Acme"},)"
                           R"("http://p/1","tok","2030-01-01T00:00:00Z"])");
  EXPECT_EQ(all, User::from_json_text(kFullUser));
}

// Texts whose failure is the same in both readers; the text reader adds the
// position where it stopped.
struct FailureCase {
  std::string text;
  std::string message;
  // Appended by the text reader only, so the value reader's expected message is this case's
  // message alone.
  std::string position;  // " at line L column C"
};

class UserRecordFailure : public ::testing::TestWithParam<FailureCase> {};

// A single table checks both readers: identical problem text, and a position from the text reader
// only.
TEST_P(UserRecordFailure, SameMessageFromTextAndValue) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(text_error(c.text), c.message + c.position);
  EXPECT_EQ(value_error(c.text), c.message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Reader, UserRecordFailure,
    ::testing::Values(
        // Completeness is checked after the closing brace, in declared order.
        FailureCase{"{}", "missing field `userId`", " at line 1 column 2"},
        FailureCase{R"({"token":"t"})", "missing field `userId`",
                    " at line 1 column 13"},
        FailureCase{R"({"userId":7,"userTypeDetails":{"userTypeId":2}})",
                    "missing field `userTypeId`", " at line 1 column 47"},
        FailureCase{R"({"userId":7,"userTypeId":2})",
                    "missing field `userTypeDetails`", " at line 1 column 27"},
        FailureCase{
            R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2},"orgDetails":{"orgName":"A"}})",
            "missing field `orgId`", " at line 1 column 90"},
        // Keys match exactly: other letter cases and snake case are skipped.
        FailureCase{
            R"({"UserId":7,"user_id":7,"userid":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}})",
            "missing field `userId`", " at line 1 column 85"},
        FailureCase{
            R"({"user":{"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}}})",
            "missing field `userId`", " at line 1 column 71"},
        // Value types.
        FailureCase{R"({"userId":"7"})",
                    "invalid type: string \"7\", expected i32",
                    " at line 1 column 13"},
        FailureCase{R"({"userId":2147483648})",
                    "invalid value: integer `2147483648`, expected i32",
                    " at line 1 column 20"},
        FailureCase{R"({"userId":-2147483649})",
                    "invalid value: integer `-2147483649`, expected i32",
                    " at line 1 column 21"},
        FailureCase{R"({"userId":7.0})",
                    "invalid type: floating point `7.0`, expected i32",
                    " at line 1 column 13"},
        FailureCase{R"({"userId":7e2})",
                    "invalid type: floating point `700.0`, expected i32",
                    " at line 1 column 13"},
        FailureCase{R"({"userId":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e19`, "
                    "expected i32",
                    " at line 1 column 30"},
        FailureCase{R"({"userId":null})", "invalid type: null, expected i32",
                    " at line 1 column 14"},
        FailureCase{R"({"userId":true})",
                    "invalid type: boolean `true`, expected i32",
                    " at line 1 column 14"},
        // Arrays and objects are described without being read: the text
        // reader stops just before them.
        FailureCase{R"({"userId":[1]})", "invalid type: sequence, expected i32",
                    " at line 1 column 10"},
        FailureCase{R"({"userId": {}})", "invalid type: map, expected i32",
                    " at line 1 column 11"},
        FailureCase{R"({"token":5})",
                    "invalid type: integer `5`, expected a string",
                    " at line 1 column 10"},
        FailureCase{R"({"email":-2.5})",
                    "invalid type: floating point `-2.5`, expected a string",
                    " at line 1 column 13"},
        FailureCase{R"({"orgId":"a\"b\\\n\u0001é"})",
                    "invalid type: string \"a\\\"b\\\\\\n\\u0001é\", expected i32",
                    " at line 1 column 27"},
        FailureCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":null})",
                    "invalid type: null, expected struct UserTypeDetails",
                    " at line 1 column 49"},
        FailureCase{R"({"orgDetails":"acme"})",
                    "invalid type: string \"acme\", expected struct OrgDetails",
                    " at line 1 column 20"},
        // The whole record.
        FailureCase{R"("x")", "invalid type: string \"x\", expected struct User",
                    " at line 1 column 3"},
        FailureCase{"5", "invalid type: integer `5`, expected struct User",
                    " at line 1 column 1"},
        FailureCase{"null", "invalid type: null, expected struct User",
                    " at line 1 column 4"},
        // Array form: a missing required position reports that position.
        FailureCase{R"([7,"x"])",
                    "invalid length 6, expected struct User with 13 elements",
                    " at line 1 column 7"},
        FailureCase{"[]", "invalid length 0, expected struct User with 13 elements",
                    " at line 1 column 2"},
        FailureCase{"[7,null,null,null,null,null,2]",
                    "invalid length 8, expected struct User with 13 elements",
                    " at line 1 column 30"},
        FailureCase{"[7,null,null,null,null,null,2,null,[]]",
                    "invalid length 0, expected struct UserTypeDetails with 2 "
                    "elements",
                    " at line 1 column 37"},
        FailureCase{R"(["7"])", "invalid type: string \"7\", expected i32",
                    " at line 1 column 4"},
        // A type fault is reported before a missing field.
        FailureCase{R"({"userTypeDetails":{"userTypeId":2,"userType":1}})",
                    "invalid type: integer `1`, expected a string",
                    " at line 1 column 47"}));
// clang-format on

TEST(UserRecord, TextPositionsCountLines) {
  EXPECT_EQ(text_error("{\n  \"userId\": \"7\"\n}"), "invalid type: string \"7\", expected i32 at line 2 column 15");
  EXPECT_EQ(text_error("\n\n  {\n  }"), "missing field `userId` at line 4 column 3");
  // Nothing was read, so the column is 0. With two spaces the column becomes 2.
  EXPECT_EQ(text_error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text_error("  "), "EOF while parsing a value at line 1 column 2");
}

// Only the text reader can see a repeated key. Counting gives the second "token" key's closing
// quote at column 81, so the duplicate is found before that key's value is read.
TEST(UserRecord, TextReaderRefusesRepeatedFieldKeys) {
  const std::string text = R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2},)"
                           R"("token":"a","token":"b"})";
  EXPECT_EQ(text_error(text), "duplicate field `token` at line 1 column 81");
  // Also for a field whose first value was null, and in nested records.
  EXPECT_EQ(text_error(R"({"orgId":null, "orgId" :1})"), "duplicate field `orgId` at line 1 column 23");
  // Duplicate detection applies inside nested records as well as in the outer one.
  EXPECT_EQ(text_error(R"({"userTypeDetails":{"userType":"a","userType":"a"}})"),
            "duplicate field `userType` at line 1 column 45");
  // A parsed value keeps the last occurrence only, so the value reader sees
  // one token.
  EXPECT_EQ(User::from_json_value(parse_json(text)).token, "b");
  // A repeated unknown key is skipped like any other.
  EXPECT_NO_THROW(
      User::from_json_text(R"({"x":1,"x":2,"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}})"));
}

// Both members are wrong, so whichever error comes back shows which member each reader visited
// first.
TEST(UserRecord, ReadersTakeMembersInTheirOwnOrder) {
  // Text order: userTypeId comes first. Value order: userId sorts first.
  const char* text = R"({"userTypeId":"x","userId":"y"})";
  // The text reader goes in document order. It fails on "x", whose closing quote is at column 17.
  EXPECT_EQ(text_error(text), "invalid type: string \"x\", expected i32 at line 1 column 17");
  // The value reader reaches "userId" first and fails on "y".
  EXPECT_EQ(value_error(text), "invalid type: string \"y\", expected i32");
}

TEST(UserRecord, ExtraArrayElements) {
  // Exactly the thirteen User positions, with "tok" at position 11, and deliberately no closing
  // bracket so each check can choose its own ending.
  const std::string thirteen = R"([7,null,null,null,null,null,2,null,[2],null,null,"tok",null)";
  EXPECT_EQ(User::from_json_text(thirteen + "]").token, "tok");
  // A fourteenth element is refused by the text reader at the first character past position 12,
  // column 62.
  EXPECT_EQ(text_error(thirteen + ", 5]"), "trailing characters at line 1 column 62");
  EXPECT_EQ(text_error(thirteen + ",]"), "trailing comma at line 1 column 61");
  // The value reader has the whole array at once, so it reports the total count of 14 instead of a
  // position.
  EXPECT_EQ(value_error(thirteen + ",5]"), "invalid length 14, expected fewer elements in array");
  // Nested records too.
  EXPECT_EQ(text_error("[7,null,null,null,null,null,2,null,[2,null,3]]"), "trailing characters at line 1 column 44");
  // The nested UserTypeDetails has two positions; a third element fails the same way at the nested
  // level.
  EXPECT_EQ(value_error("[7,null,null,null,null,null,2,null,[2,null,3]]"),
            "invalid length 3, expected fewer elements in array");
}

// Unknown keys carry objects, arrays, escapes, exponents, null and booleans, and none of them
// affects the known fields read around them.
TEST(UserRecord, UnknownKeysSkippedWhateverTheirValue) {
  const char* text = R"({"a":{"b":[1,{"c":null},"\u00e9",-1.5e3]},"userId":7,"n":null,)"
                     R"("userTypeId":2,"l":[[[]]],"userTypeDetails":{"userTypeId":2,"x":{}},"z":true})";
  EXPECT_EQ(User::from_json_text(text).user_id, 7);
  EXPECT_EQ(User::from_json_value(parse_json(text)).user_id, 7);
  // Skipped values must still be well-formed, and deep ones are fine.
  EXPECT_EQ(text_error(R"({"x":[1,],"userId":7})"), "trailing comma at line 1 column 9");
  EXPECT_EQ(text_error(R"({"x":{"a" 1}})"), "expected `:` at line 1 column 11");
  EXPECT_EQ(text_error(R"({"x":"\q"})"), "invalid escape at line 1 column 8");
  // 300 opening and 300 closing brackets. With the five characters before them and the final
  // brace, the record ends at column 5 + 600 + 1 = 606, where the missing "userId" is reported.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(text_error(R"({"x":)" + deep + "}"), "missing field `userId` at line 1 column 606");
}

// The string overload reads one record and ignores what follows it. The cursor overload leaves the
// cursor just past the record, so the caller decides whether the rest is allowed.
TEST(UserRecord, TextReaderStopsAfterTheRecord) {
  const std::string text = R"( {"userId":7,"userTypeId":2,"userTypeDetails":[2]}  xyz)";
  EXPECT_EQ(User::from_json_text(text).user_id, 7);
  JsonTextCursor cursor(text);
  EXPECT_EQ(User::from_json_text(cursor).user_type_id, 2);
  try {
    // The leading space shifts the record so its closing brace is at column 50. After two spaces,
    // the "x" at column 53 is the first trailing character.
    cursor.finish();
    FAIL() << "trailing text accepted";
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.description(), "trailing characters at line 1 column 53");
  }
  // Syntax faults inside the record come with the reader's own problems.
  EXPECT_EQ(text_error(R"({"userId":7,})"), "trailing comma at line 1 column 13");
  EXPECT_EQ(text_error(R"({"userId":7)"), "EOF while parsing an object at line 1 column 11");
  // A leading zero followed by a digit is refused at the second digit, column 12.
  EXPECT_EQ(text_error(R"({"userId":07})"), "invalid number at line 1 column 12");
}

// clone must deep-copy. Editing the copy's optional token and nested org name must leave the
// original's values unchanged.
TEST(UserRecord, CloneSharesNothing) {
  const User original = User::from_json_text(kFullUser);
  User copy = original.clone();
  EXPECT_EQ(copy, original);
  copy.token->assign("changed");
  copy.org_details->org_name = std::nullopt;
  EXPECT_EQ(original.token, "tok");
  EXPECT_EQ(original.org_details->org_name, "Acme");
}

// The framework's other member types and rules, on a record of its own.
struct Sample {
  // Covers the full unsigned 64-bit range, including values above INT64_MAX.
  uint64_t big = 0;
  int64_t signed_big = 0;
  double ratio = 0.0;
  bool flag = false;
  // default_when_absent in fields() lets this key be missing, so 42 survives. A null value is
  // still a type error, as MemberKindFailures shows.
  int32_t count = 42;  // kept when the key is absent
  std::vector<std::string> tags;
  std::optional<std::vector<int32_t>> sizes;
  // Must hold a JSON object; a sequence here is refused with "expected a map".
  JsonObject extra;
  // Takes any JSON value unchanged, including arrays that mix null and floats.
  JsonValue raw;
  // A list of nested records. Each element may be in object or array form.
  std::vector<OrgDetails> orgs;

  // Declares member pointers with their JSON keys. The order sets array-form positions, and the
  // ten entries give the "with 10 elements" message. with_null_text makes a null value read as
  // "unit value" in this record's errors, where User reports "null".
  static constexpr auto fields() {
    using S = Sample;
    return field_table("Sample", field<&S::big>("big"), field<&S::signed_big>("signedBig"), field<&S::ratio>("ratio"),
                       field<&S::flag>("flag"), field<&S::count>("count").default_when_absent(),
                       field<&S::tags>("tags"), field<&S::sizes>("sizes"), field<&S::extra>("extra"),
                       field<&S::raw>("raw"), field<&S::orgs>("orgs"))
        .with_null_text("unit value");
  }
};

// Holds the extreme values UINT64_MAX and INT64_MIN. ratio is written as the integer 4, and count
// is left out so its default is kept.
constexpr const char* kSample = R"({"big":18446744073709551615,"signedBig":-9223372036854775808,"ratio":4,)"
                                R"("flag":true,"tags":["a","b"],"sizes":[1,-2],"extra":{"k":[1]},)"
                                R"("raw":[null,1.5],"orgs":[{"orgId":1},[2,"two"]]})";

TEST(RecordReader, ReadsEveryMemberKind) {
  for (const Sample& s : {read_from_text<Sample>(kSample), read_from_value<Sample>(parse_json(kSample))}) {
    EXPECT_EQ(s.big, UINT64_MAX);
    EXPECT_EQ(s.signed_big, INT64_MIN);
    // An integer literal is accepted for an f64 member and widens to 4.0.
    EXPECT_EQ(s.ratio, 4.0);
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.count, 42);
    EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.sizes, (std::vector<int32_t>{1, -2}));
    EXPECT_EQ(JsonValue(s.extra), parse_json(R"({"k":[1]})"));
    EXPECT_EQ(s.raw, parse_json("[null,1.5]"));
    ASSERT_EQ(s.orgs.size(), 2u);
    // The second org was given as [2,"two"], which shows the array form works inside a list.
    EXPECT_EQ(s.orgs[1], (OrgDetails{2, "two"}));
  }
}

TEST(RecordReader, MemberKindFailures) {
  // Supplies the remaining required members so that each case fails only on its own member.
  const std::string rest = R"("flag":true,"tags":[],"extra":{},"raw":0)";
  struct Case {
    std::string members;
    std::string message;
  };
  const Case cases[] = {
      {R"("big":-1,"signedBig":0,"ratio":1,)", "invalid value: integer `-1`, expected u64"},
      {R"("big":0,"signedBig":9223372036854775808,"ratio":1,)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("big":0,"signedBig":0,"ratio":"1",)", "invalid type: string \"1\", expected f64"},
      {R"("big":0,"signedBig":0,"ratio":1,"count":null,)", "invalid type: unit value, expected i32"},
      {R"("big":0,"signedBig":0,"ratio":1,"sizes":"1",)", "invalid type: string \"1\", expected a sequence"},
      {R"("big":0,"signedBig":0,"ratio":1,"sizes":[1,2.5],)", "invalid type: floating point `2.5`, expected i32"},
      {R"("big":0,"signedBig":0,"ratio":1,"orgs":[{}],)", "missing field `orgId`"},
  };
  for (const Case& c : cases) {
    // Each case puts its faulty member before the others in both orders.
    std::string text = "{" + c.members + rest;
    // Appends an empty orgs unless the case provides its own, so only the case's fault remains.
    if (c.members.find("orgs") == std::string::npos) text += R"(,"orgs":[])";
    text += "}";
    try {
      read_from_value<Sample>(parse_json(text));
      ADD_FAILURE() << "read: " << text;
    } catch (const JsonParseError& e) {
      EXPECT_EQ(e.description(), c.message) << text;
    }
    try {
      read_from_text<Sample>(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const JsonParseError& e) {
      // problem() is the message without its position. The position must still exist, since the
      // text reader always knows where it stopped.
      EXPECT_EQ(e.problem(), c.message) << text;
      EXPECT_TRUE(e.has_position());
    }
  }
  // The integer 1 is not a boolean.
  EXPECT_THROW(read_from_text<Sample>(R"({"flag":1})"), JsonParseError);
  try {
    read_from_value<Sample>(parse_json(R"({"flag":true,"extra":[]})"));
    ADD_FAILURE();
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.description(), "invalid type: sequence, expected a map");
  }
  // Array form: a defaulted position past the end is no fault, the next
  // required one is.
  try {
    // Four elements fill positions 0 to 3. Position 4 is count, which may be absent, so position 5
    // (tags) is the first required one past the end; the error reports that length, 5.
    read_from_value<Sample>(parse_json("[1,2,3.5,false]"));
    ADD_FAILURE();
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.description(), "invalid length 5, expected struct Sample with 10 elements");
  }
}

}  // namespace
}  // namespace velto
