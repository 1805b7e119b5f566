// Readers of the read-only dataset records, object and array forms, with
// the messages their callers pass on.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "datasets/dataset_records.h"

namespace velto {
namespace {

constexpr std::string_view kDataset =
    R"({"datasetId":7,"datasetName":"cats","datasetType":1,"datasetTypeInterp":"Image",)"
    R"("datasetShortInfo":"about","datasetStatus":5,"datasetStatusInterp":"Purged","datasetTags":"a,b",)"
    R"("publishType":2,"createdOn":"2024-01-01T00:00:00","modifiedOn":"2024-02-01","versionNo":"1.0",)"
    R"("extra":{"x":[null]},"other":null})";

template <class R>
std::string read_error(std::string_view text) {
  const JsonValue value = parse_json(text);
  try {
    R::from_json_value(value);
  } catch (const JsonParseError& e) {
    EXPECT_FALSE(e.has_position());
    return e.problem();
  }
  return "<read>";
}

TEST(DatasetReader, ReadsEveryFieldAndSkipsUnknownKeys) {
  const Dataset d = Dataset::from_json_value(parse_json(kDataset));
  EXPECT_EQ(d.dataset_id, 7);
  EXPECT_EQ(d.dataset_name, "cats");
  EXPECT_EQ(d.dataset_type, 1);
  EXPECT_EQ(d.dataset_type_interp, "Image");
  EXPECT_EQ(d.dataset_short_info, "about");
  EXPECT_EQ(d.dataset_status, 5);
  EXPECT_EQ(d.dataset_status_interp, "Purged");
  EXPECT_EQ(d.dataset_tags, "a,b");
  EXPECT_EQ(d.publish_type, 2);
  EXPECT_EQ(d.created_on, "2024-01-01T00:00:00");
  EXPECT_EQ(d.modified_on, "2024-02-01");
  EXPECT_EQ(d.version_no, "1.0");
}

TEST(DatasetReader, VersionNoIsOptionalInAnObject) {
  std::string without(kDataset);
  const std::string member = R"("versionNo":"1.0",)";
  without.replace(without.find(member), member.size(), "");
  EXPECT_EQ(Dataset::from_json_value(parse_json(without)).version_no, std::nullopt);
  std::string null_version(kDataset);
  null_version.replace(null_version.find(R"("1.0")"), 5, "null");
  EXPECT_EQ(Dataset::from_json_value(parse_json(null_version)).version_no, std::nullopt);
}

TEST(DatasetReader, ArrayFormTakesFieldsByPosition) {
  const std::string eleven = R"([7,"cats",1,"Image","about",5,"Purged","a,b",2,"c","m")";
  const Dataset d = Dataset::from_json_value(parse_json(eleven + R"(,null])"));
  EXPECT_EQ(d.dataset_id, 7);
  EXPECT_EQ(d.modified_on, "m");
  EXPECT_EQ(d.version_no, std::nullopt);
  EXPECT_EQ(Dataset::from_json_value(parse_json(eleven + R"(,"2"])")).version_no, "2");
}

struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class DatasetErrorTest : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(DatasetErrorTest, Message) { EXPECT_EQ(read_error<Dataset>(GetParam().text), GetParam().message); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetErrorTest,
    ::testing::Values(
        ErrorCase{"EmptyObject", "{}", "missing field `datasetId`"},
        ErrorCase{"MissingName", R"({"datasetId":1})", "missing field `datasetName`"},
        ErrorCase{"TypeBeforeMissing", R"({"datasetId":"7"})", "invalid type: string \"7\", expected i32"},
        // createdOn sorts before datasetId, so its bad value is reported.
        ErrorCase{"FirstSortedKeyWins", R"({"datasetId":"7","createdOn":5})",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"VersionNoNumber", R"({"versionNo":3})", "invalid type: integer `3`, expected a string"},
        ErrorCase{"NullText", R"({"datasetName":null})", "invalid type: null, expected a string"},
        ErrorCase{"FloatInInt", R"({"datasetType":5.0})", "invalid type: floating point `5.0`, expected i32"},
        ErrorCase{"ExponentInInt", R"({"datasetType":1e3})", "invalid type: floating point `1000.0`, expected i32"},
        ErrorCase{"TooLarge", R"({"datasetType":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{"TooSmall", R"({"datasetType":-2147483649})",
                  "invalid value: integer `-2147483649`, expected i32"},
        ErrorCase{"BoolInInt", R"({"publishType":true})", "invalid type: boolean `true`, expected i32"},
        ErrorCase{"ArrayInText", R"({"datasetTags":["a"]})", "invalid type: sequence, expected a string"},
        ErrorCase{"ObjectInText", R"({"createdOn":{}})", "invalid type: map, expected a string"},
        ErrorCase{"EscapedStringFound", R"({"datasetId":"a\"b\nc"})",
                  "invalid type: string \"a\\\"b\\nc\", expected i32"},
        ErrorCase{"StringRecord", R"("dataset")", "invalid type: string \"dataset\", expected struct Dataset"},
        ErrorCase{"NullRecord", "null", "invalid type: null, expected struct Dataset"},
        ErrorCase{"NumberRecord", "12", "invalid type: integer `12`, expected struct Dataset"},
        ErrorCase{"ElevenValues", R"([7,"n",1,"t","s",5,"st","tags",2,"c","m"])",
                  "invalid length 11, expected struct Dataset with 12 elements"},
        ErrorCase{"EmptyArray", "[]", "invalid length 0, expected struct Dataset with 12 elements"},
        ErrorCase{"ThirteenValues", R"([7,"n",1,"t","s",5,"st","tags",2,"c","m","v",0])",
                  "invalid length 13, expected fewer elements in array"},
        ErrorCase{"BadArrayElement", R"([7,8])", "invalid type: integer `8`, expected a string"}));
// clang-format on

TEST(DatasetExtremes, Int32Bounds) {
  std::string text(kDataset);
  text.replace(text.find(R"("datasetType":1)"), 15, R"("datasetType":2147483647)");
  EXPECT_EQ(Dataset::from_json_value(parse_json(text)).dataset_type, 2147483647);
  text.replace(text.find("2147483647"), 10, "-2147483648");
  EXPECT_EQ(Dataset::from_json_value(parse_json(text)).dataset_type, -2147483648);
}

TEST(DatasetVersionDetailsReader, ReadsObjectAndArray) {
  const DatasetVersionDetails expected{3, 4, 5, 1, "1.2", "first", 0, "c", "m"};
  EXPECT_EQ(DatasetVersionDetails::from_json_value(parse_json(
                R"({"modifiedOn":"m","createdOn":"c","publishType":0,"versionRemark":"first","versionNo":"1.2",)"
                R"("versionAvailability":1,"datasetId":5,"userId":4,"id":3,"x":[1]})")),
            expected);
  EXPECT_EQ(DatasetVersionDetails::from_json_value(parse_json(R"([3,4,5,1,"1.2","first",0,"c","m"])")), expected);
  EXPECT_EQ(read_error<DatasetVersionDetails>("{}"), "missing field `id`");
  EXPECT_EQ(
      read_error<DatasetVersionDetails>(R"({"id":1,"userId":1,"datasetId":1,"versionAvailability":1,)"
                                        R"("versionNo":"1","versionRemark":"r","publishType":1,"createdOn":"c"})"),
      "missing field `modifiedOn`");
  EXPECT_EQ(read_error<DatasetVersionDetails>(R"([3,4,5,1,"1.2","first",0,"c"])"),
            "invalid length 8, expected struct DatasetVersionDetails with 9 elements");
  EXPECT_EQ(read_error<DatasetVersionDetails>("true"),
            "invalid type: boolean `true`, expected struct DatasetVersionDetails");
}

TEST(DatasetLabelReader, DefaultsOnlyForAbsentKeys) {
  const DatasetLabel only_label = DatasetLabel::from_json_value(parse_json(R"({"label":" cat "})"));
  EXPECT_EQ(only_label, (DatasetLabel{0, 0, " cat ", std::nullopt, std::nullopt}));
  const DatasetLabel full = DatasetLabel::from_json_value(
      parse_json(R"({"labelId":4,"datasetId":9,"label":"dog","createdOn":"c","modifiedOn":null})"));
  EXPECT_EQ(full, (DatasetLabel{4, 9, "dog", "c", std::nullopt}));
  EXPECT_EQ(DatasetLabel::from_json_value(parse_json(R"([4,9,"dog"])")),
            (DatasetLabel{4, 9, "dog", std::nullopt, std::nullopt}));
  EXPECT_EQ(DatasetLabel::from_json_value(parse_json(R"([4,9,"dog","c","m"])")), (DatasetLabel{4, 9, "dog", "c", "m"}));
}

class DatasetLabelErrorTest : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(DatasetLabelErrorTest, Message) { EXPECT_EQ(read_error<DatasetLabel>(GetParam().text), GetParam().message); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetLabelErrorTest,
    ::testing::Values(
        ErrorCase{"EmptyObject", "{}", "missing field `label`"},
        ErrorCase{"NullLabelId", R"({"label":"a","labelId":null})", "invalid type: null, expected i32"},
        ErrorCase{"NullDatasetId", R"({"label":"a","datasetId":null})", "invalid type: null, expected i32"},
        ErrorCase{"NumberCreatedOn", R"({"label":"a","createdOn":1.5})",
                  "invalid type: floating point `1.5`, expected a string"},
        ErrorCase{"EmptyArray", "[]", "invalid length 2, expected struct DatasetLabel with 5 elements"},
        ErrorCase{"OneValue", "[1]", "invalid length 2, expected struct DatasetLabel with 5 elements"},
        ErrorCase{"TwoValues", "[1,2]", "invalid length 2, expected struct DatasetLabel with 5 elements"},
        ErrorCase{"SixValues", R"([1,2,"a",null,null,0])", "invalid length 6, expected fewer elements in array"},
        ErrorCase{"StringRecord", R"("label")", "invalid type: string \"label\", expected struct DatasetLabel"}));
// clang-format on

}  // namespace
}  // namespace velto
