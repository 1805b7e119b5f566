// The pure rules of a bulk upload: file extensions and the idempotency
// key's form.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "core/system_random.h"
#include "datasets/bulk_upload_checks.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

// The extension comes from the last path name: ASCII case is kept, a name that only starts with a
// dot or ends with one has none, a trailing slash or . is skipped to the name before it, and ..
// gives none.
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

// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx: lower-case hex digits, the version
// 4, and Y one of 8, 9, a, b (the variant of the standard).
bool has_version4_uuid_form(std::string_view key) {
  constexpr std::string_view kForm = "xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx";
  // Checking the length first keeps the index valid in both views; a matching key is 36
  // characters.
  if (key.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool fits = kForm[i] == 'x'   ? hex
                      : kForm[i] == 'Y' ? std::string_view("89ab").find(c) != std::string_view::npos
                                        : c == kForm[i];
    if (!fits) return false;
  }
  return true;
}

TEST(BulkUploadRules, IdempotencyKeysAreRandomVersion4Uuids) {
  // Each rejected key breaks exactly one rule: version 5 here, variant c next, then upper-case
  // hex.
  EXPECT_FALSE(has_version4_uuid_form("0123abcd-0123-5123-8123-0123456789ab"));
  EXPECT_FALSE(has_version4_uuid_form("0123abcd-0123-4123-c123-0123456789ab"));
  EXPECT_FALSE(has_version4_uuid_form("0123ABCD-0123-4123-8123-0123456789ab"));
  // Collecting the keys in a set checks that 64 fresh keys are all distinct, not only well formed.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string key = new_uuid_v4();
    EXPECT_TRUE(has_version4_uuid_form(key)) << key;
    seen.insert(key);
  }
  // A set size below 64 would mean a repeated key.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace velto
