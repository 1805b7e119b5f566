#include <gtest/gtest.h>

#include <string>

#include "core/secret.h"

namespace velto {
namespace {

bool all_zero(const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

TEST(SecretString, WipeZeroesTheWholeCapacity) {
  // Long enough for a heap buffer; the shorter text left behind by the
  // assignment leaves old bytes between its length and the capacity.
  std::string text(200, 'p');
  text.assign(10, 'q');
  SecretString secret(std::move(text));
  ASSERT_GE(secret.capacity(), 200u);
  ASSERT_FALSE(all_zero(secret.buffer() + 10, 190));
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(all_zero(secret.buffer(), secret.capacity()));
}

TEST(SecretString, ShortTextIsWipedToo) {
  SecretString secret(std::string("hunter2"));
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(all_zero(secret.buffer(), secret.capacity()));
}

TEST(SecretString, MoveLeavesNoCopyBehind) {
  SecretString from(std::string("short"));
  SecretString to(std::move(from));
  EXPECT_EQ(to.view(), "short");
  EXPECT_TRUE(from.empty());
  EXPECT_TRUE(all_zero(from.buffer(), from.capacity()));
}

}  // namespace
}  // namespace velto
