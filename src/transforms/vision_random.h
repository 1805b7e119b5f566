// The random vision transforms: RandomHorizontalFlip, RandomVerticalFlip
// and RandomCrop. Given a seed, an object owns a generator whose decisions
// are fixed by the seed; without one it draws from the calling thread's
// generator. The objects are bound to the thread that made them.
#pragma once

#include <cstdint>
#include <optional>

#include "binding/types.h"
#include "core/chacha_rng.h"

namespace velto {

// A seeded generator that calls may advance while the object is only
// shared-borrowed. It is taken for a whole call; a call that re-enters the
// same object meanwhile is refused rather than interleaving draws.
class GeneratorCell {
 public:
  explicit GeneratorCell(std::uint64_t seed) : rng_(ChaCha12Rng::seed_from_u64(seed)) {}

  class Taken {
   public:
    explicit Taken(const GeneratorCell& cell);
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() { cell_.taken_ = false; }
    ChaCha12Rng& rng() const noexcept { return cell_.rng_; }

   private:
    const GeneratorCell& cell_;
  };

 private:
  mutable ChaCha12Rng rng_;
  mutable bool taken_ = false;
};

enum class FlipAxis { Horizontal, Vertical };

// RandomHorizontalFlip and RandomVerticalFlip.
template <FlipAxis Axis>
struct RandomFlip {
  std::optional<GeneratorCell> generator;
  float p;
  static ClassDecl python_class();
};
extern template struct RandomFlip<FlipAxis::Horizontal>;
extern template struct RandomFlip<FlipAxis::Vertical>;

struct RandomCrop {
  std::optional<GeneratorCell> generator;
  std::uint32_t height;
  std::uint32_t width;
  static ClassDecl python_class();
};

}  // namespace velto
