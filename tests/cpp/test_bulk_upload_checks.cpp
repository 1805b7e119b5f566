// The pure rules of a bulk upload: file extensions and the idempotency
// key's form.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/system_random.h"
#include "datasets/bulk_upload_checks.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

TEST(BulkUploadRules, FileExtensionOfTheLastComponent) {
  EXPECT_EQ(file_extension("data/rows.CSV"), "CSV");
  EXPECT_EQ(file_extension("a.b.zip"), "zip");
  EXPECT_EQ(file_extension(".zip"), "");
  EXPECT_EQ(file_extension("dir/.zip"), "");
  EXPECT_EQ(file_extension("..zip"), "zip");
  EXPECT_EQ(file_extension("rows"), "");
  EXPECT_EQ(file_extension("rows."), "");
  EXPECT_EQ(file_extension("set.zip/"), "zip");
  EXPECT_EQ(file_extension("set.zip/."), "zip");
  EXPECT_EQ(file_extension("set.zip/.."), "");
  EXPECT_EQ(file_extension("dir.d/rows"), "");
  EXPECT_EQ(file_extension(""), "");
}

TEST(BulkUploadRules, IdempotencyKeysAreRandomVersion4Uuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string key = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace velto
