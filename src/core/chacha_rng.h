// The random generator behind the module's random decisions (the random
// vision transforms, and shuffling). A seed must give the same decisions
// on every machine, so the generator is fixed to the word: ChaCha with 12
// rounds, keyed from a 64-bit seed by PCG32 output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velto {

class ChaCha12Rng {
 public:
  // The 256-bit key is eight 32-bit words; block counter and stream start
  // at 0.
  explicit ChaCha12Rng(const std::array<std::uint32_t, 8>& key) noexcept;

  // Key expansion of a 64-bit seed: the first eight outputs of a PCG32
  // generator whose state starts at the seed.
  static ChaCha12Rng seed_from_u64(std::uint64_t seed) noexcept;

  // A key from the operating system's random source.
  static ChaCha12Rng from_os();

  // The next keystream word: block 0 words 0..15, then block 1, ...
  std::uint32_t next_u32() noexcept;

  // A standard uniform random bit generator too, for <random>'s
  // distributions (shuffles, samples).
  using result_type = std::uint32_t;
  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return 0xffffffffu; }
  result_type operator()() noexcept { return next_u32(); }

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;  // the next block to compute
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;  // words of block_ already handed out
};

// The ChaCha block function over a full input state, with `double_rounds`
// column-and-diagonal round pairs (6 for ChaCha12, 10 for ChaCha20).
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int double_rounds) noexcept;

// The calling thread's generator, keyed from the operating system on first
// use and again in a child process after fork(), so forked data-loading
// workers never repeat each other's sequence. Every random choice without a
// seed draws from it: loader shuffles, file samples, the random transforms.
ChaCha12Rng& thread_rng();

// A float in [0, 1) from the top 24 bits of one word (exact in 32-bit
// floating point).
float draw_unit_float(ChaCha12Rng& rng) noexcept;

// An integer uniform in 0..k inclusive (k < 2^32 - 1), by widening
// multiplication with rejection: at least one word, another for each
// rejected word.
std::uint32_t draw_uniform_inclusive(ChaCha12Rng& rng, std::uint32_t k) noexcept;

}  // namespace velto
