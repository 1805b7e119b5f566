/*
 * Tests the ChaCha block function, the ChaCha12Rng generator built on it, the uniform and float
 * draw helpers, and the per-thread generator. The block function is first checked against a
 * standard test vector. The generator's words are then compared with blocks computed directly from
 * its key and counter, so both rest on that one checked function. The draw tests run a second
 * generator with the same seed alongside, to count exactly which words each draw consumes. The
 * fork test reads the child's words back through a pipe.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "core/chacha_rng.h"

namespace velto {
namespace {

TEST(ChaChaBlock, TwentyRoundsGiveTheRfc8439BlockVector) {
  // RFC 8439 section 2.3.2: key 00..1f, block count 1, nonce
  // 00:00:00:09:00:00:00:4a:00:00:00:00.
  std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                         0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                         0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // The second argument counts double rounds: 10 gives the twenty rounds the test name refers to,
  // and 6 below gives ChaCha12.
  EXPECT_EQ(chacha_block(input, 10), expected);
}

TEST(ChaCha12Rng, WordsRunThroughConsecutiveBlocks) {
  const std::array<std::uint32_t, 8> key = {1, 2, 3, 4, 5, 6, 7, 8};
  ChaCha12Rng rng(key);
  for (std::uint64_t block = 0; block < 3; ++block) {
    // The generator's block is the four constant words, the eight key words, the block counter in
    // word 12 and zeros in words 13 to 15. Each block yields 16 words, so three blocks check 48
    // words in order.
    std::array<std::uint32_t, 16> input = {
        0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 1, 2, 3, 4, 5, 6, 7, 8, static_cast<std::uint32_t>(block),
        0,          0,          0};
    const auto words = chacha_block(input, 6);
    for (std::uint32_t word : words) EXPECT_EQ(rng.next_u32(), word);
  }
}

TEST(ChaCha12Rng, TheSameSeedGivesTheSameWords) {
  // Equal seeds must give equal streams. A different seed must differ in more than 30 of 40 words,
  // which leaves room for rare chance matches.
  ChaCha12Rng a = ChaCha12Rng::seed_from_u64(99), b = ChaCha12Rng::seed_from_u64(99);
  ChaCha12Rng c = ChaCha12Rng::seed_from_u64(100);
  int differing = 0;
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t word = a.next_u32();
    EXPECT_EQ(word, b.next_u32());
    differing += word != c.next_u32();
  }
  EXPECT_GT(differing, 30);
}

TEST(Draws, UniformOverASingleValueRejectsWordsAboveHalfRange) {
  // For 0..0 the zone is 2^31 - 1: every word above it is drawn again.
  ChaCha12Rng draws = ChaCha12Rng::seed_from_u64(5), words = ChaCha12Rng::seed_from_u64(5);
  int rejected = 0;
  for (int i = 0; i < 64; ++i) {
    // With a bound of 0 every accepted draw is 0, so only the number of words consumed can differ.
    EXPECT_EQ(draw_uniform_inclusive(draws, 0), 0u);
    while (words.next_u32() > 0x7fffffffu) ++rejected;
  }
  // At least one rejection in 64 draws ensures the replay loop was actually exercised.
  EXPECT_GT(rejected, 0);
  // If the draws consumed a different number of words, these next words would not match.
  EXPECT_EQ(draws.next_u32(), words.next_u32());  // both consumed the same words
}

TEST(Draws, UniformStaysInRangeAndCoversIt) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
  std::array<int, 7> seen{};
  // 700 draws over 7 values average 100 each, so a floor of 50 per value checks coverage without
  // failing by chance.
  for (int i = 0; i < 700; ++i) {
    const std::uint32_t value = draw_uniform_inclusive(rng, 6);
    ASSERT_LE(value, 6u);
    ++seen[value];
  }
  for (int count : seen) EXPECT_GT(count, 50);
  // The largest bound short of the full 32-bit range must still stay in range.
  EXPECT_LE(draw_uniform_inclusive(rng, 0xfffffffeu), 0xfffffffeu);
}

TEST(Draws, UnitFloatUsesTheTopTwentyFourBits) {
  ChaCha12Rng draws = ChaCha12Rng::seed_from_u64(3), words = ChaCha12Rng::seed_from_u64(3);
  for (int i = 0; i < 32; ++i) {
    const float r = draw_unit_float(draws);
    // Shifting right by 8 keeps the top 24 bits, and dividing by 2^24 maps them into [0, 1). For
    // example, the word 0xFFFFFFFF gives 16777215/16777216, just below 1.
    EXPECT_EQ(r, static_cast<float>(words.next_u32() >> 8) / 16777216.0f);
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
  }
}

TEST(ThreadRng, AForkedChildDrawsAFreshSequence) {
  // The thread generator is used once so its state already exists when the process forks. A child
  // that inherits that state is the case under test.
  ChaCha12Rng& parent = thread_rng();
  parent.next_u32();  // keyed before the fork
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the child, _exit skips gtest's teardown and atexit handlers. The exit code reports whether
  // all four words were written.
  if (child == 0) {
    std::uint32_t words[4];
    for (std::uint32_t& word : words) word = thread_rng().next_u32();
    _exit(write(pipe_fds[1], words, sizeof words) == sizeof words ? 0 : 1);
  }
  // Closing the parent's write end lets read see end-of-file if the child exits without writing.
  close(pipe_fds[1]);
  std::uint32_t child_words[4];
  ASSERT_EQ(read(pipe_fds[0], child_words, sizeof child_words), static_cast<ssize_t>(sizeof child_words));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A status of 0 means the child exited normally with code 0.
  EXPECT_EQ(status, 0);
  // Without rekeying, the child would repeat the parent's next words.
  int same = 0;
  // Each child word is compared with the parent's next word at the same position. Fewer than 4
  // matches shows the child did not continue the parent's stream.
  for (std::uint32_t word : child_words) same += word == parent.next_u32();
  EXPECT_LT(same, 4);
}

}  // namespace
}  // namespace velto
