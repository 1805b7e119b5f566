/*
 * Implements a ChaCha generator with 12 rounds and a 64-bit block counter. It is keyed either from
 * a seed through PCG32 steps or from the operating system. One generator per thread is keyed again
 * after fork(). next_u32 hands out the 16 words of one block before refill computes the next, and
 * the draw functions turn words into a unit float or a bounded integer.
 */
#include "core/chacha_rng.h"

#include <pthread.h>

#include <atomic>
#include <bit>
#include <mutex>

#include "core/system_random.h"

namespace velto {
namespace {

// "expand 32-byte k"
constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

constexpr std::uint64_t kPcgMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kPcgIncrement = 11634580027462260723ULL;

// Add, xor and rotate steps with rotations of 16, 12, 8 and 7 bits, all in place.
inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) noexcept {
  a += b;
  d ^= a;
  d = std::rotl(d, 16);
  c += d;
  b ^= c;
  b = std::rotl(b, 12);
  a += b;
  d ^= a;
  d = std::rotl(d, 8);
  c += d;
  b ^= c;
  b = std::rotl(b, 7);
}

// Bumped in every child after fork(); a thread generator made under an
// older generation is keyed afresh before its next word.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// Each pass mixes the four columns, then the four diagonals; the input is added back after all the
// passes.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int double_rounds) noexcept {
  std::array<std::uint32_t, 16> x = input;
  for (int i = 0; i < double_rounds; ++i) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint32_t, 8>& key) noexcept : key_(key) {}

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) noexcept {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (std::uint32_t& word : key) {
    // The state steps before each word, so even the first key word comes from an advanced state.
    state = state * kPcgMultiplier + kPcgIncrement;
    auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    auto rotation = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rotation);
  }
  return ChaCha12Rng(key);
}

ChaCha12Rng ChaCha12Rng::from_os() {
  std::array<std::uint32_t, 8> key{};
  fill_system_random(key.data(), sizeof key);
  return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() noexcept {
  // Words 12 and 13 hold a 64-bit block counter, 14 and 15 the stream
  // number (always 0 here).
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = kSigma[i];
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key_[i];
  input[12] = static_cast<std::uint32_t>(counter_);
  input[13] = static_cast<std::uint32_t>(counter_ >> 32);
  // Six double rounds make the 12 rounds of ChaCha12.
  block_ = chacha_block(input, 6);
  ++counter_;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() noexcept {
  // index_ starts at 16, so the first call computes block 0.
  if (index_ >= block_.size()) refill();
  return block_[index_++];
}

ChaCha12Rng& thread_rng() {
  static std::once_flag registered;
  // Registered once per process, so every child after fork() bumps the generation.
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &note_fork_in_child); });
  struct Keyed {
    ChaCha12Rng rng = ChaCha12Rng::from_os();
    std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  };
  thread_local Keyed keyed;
  std::uint64_t now = fork_generation.load(std::memory_order_relaxed);
  // Keyed before the latest fork: the child takes a fresh key instead of continuing the parent's
  // sequence.
  if (keyed.generation != now) {
    keyed.rng = ChaCha12Rng::from_os();
    keyed.generation = now;
  }
  return keyed.rng;
}

float draw_unit_float(ChaCha12Rng& rng) noexcept {
  constexpr float kScale = 1.0f / static_cast<float>(1u << 24);
  // Shifting by 8 keeps the top 24 bits; the largest word gives 16777215/16777216, so 1 is never
  // reached.
  return static_cast<float>(rng.next_u32() >> 8) * kScale;
}

std::uint32_t draw_uniform_inclusive(ChaCha12Rng& rng, std::uint32_t k) noexcept {
  const std::uint32_t n = k + 1;  // k < 2^32 - 1, so n is never 0
  // e.g. k = 5: n = 6 and countl_zero is 29, so 6 << 29 is 0xC0000000 and zone is 0xBFFFFFFF. A
  // word is kept when the low half of word * 6 is at most zone, and the high half, 0..5, is
  // returned.
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(rng.next_u32()) * n;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

}  // namespace velto
