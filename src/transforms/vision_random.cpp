/*
 * Implements the random flips and RandomCrop, drawing from a seeded generator owned by the object
 * or from the calling thread's generator. Each call builds a DrawSource after loading its image.
 * For a seeded object, the DrawSource holds the GeneratorCell taken until the call ends, so a
 * re-entrant use of that object raises instead of interleaving draws. A flip makes exactly one
 * draw per call. RandomCrop checks the fit before it draws left and then top, so a seed fixes the
 * sequence of crop positions. Outputs follow the dict rule shared by the vision transforms.
 */
#include "transforms/vision_random.h"

#include "binding/bindings.h"
#include "binding/python_calls.h"
#include "core/strfmt.h"
#include "transforms/param_kinds.h"
#include "transforms/vision_input.h"

namespace velto {

GeneratorCell::Taken::Taken(const GeneratorCell& cell) : cell_(cell) {
  // The flag is mutable, so a cell reached through a const object can still be marked; the
  // destructor of Taken clears it.
  if (cell_.taken_) throw_runtime_error("Already borrowed");
  cell_.taken_ = true;
}

namespace {

constexpr const char kCallSignature[] = "($self, input)";

std::optional<GeneratorCell> make_generator(const std::optional<std::uint64_t>& seed) {
  // Without a seed, the object gets no generator and draws come from the calling thread; a seed of
  // 0 still gives a generator of its own.
  if (!seed) return std::nullopt;
  return GeneratorCell(*seed);
}

// Draws from the object's own generator, holding it for the rest of the
// call, or from the calling thread's.
class DrawSource {
 public:
  explicit DrawSource(const std::optional<GeneratorCell>& generator) {
    if (generator) {
      // Taken lives in this object, so the cell stays held until the DrawSource goes out of scope
      // at the end of the call.
      taken_.emplace(*generator);
      rng_ = &taken_->rng();
    } else {
      rng_ = &thread_rng();
    }
  }
  ChaCha12Rng& rng() const noexcept { return *rng_; }

 private:
  std::optional<GeneratorCell::Taken> taken_;
  ChaCha12Rng* rng_ = nullptr;
};

// ---- flips ---------------------------------------------------------------

template <FlipAxis Axis>
RandomFlip<Axis> make_flip(Float32 p, std::optional<std::uint64_t> seed) {
  // The negated test also refuses NaN, which fails both comparisons; p=1.0 passes and p=1.5 does
  // not.
  if (!(p.value >= 0.0f && p.value <= 1.0f)) {
    throw_value_error(strfmt("{} requires p in [0, 1]", class_row<RandomFlip<Axis>>().name));
  }
  return RandomFlip<Axis>{make_generator(seed), p.value};
}

template <FlipAxis Axis>
constexpr const char* flip_member() {
  return Axis == FlipAxis::Horizontal ? "FLIP_LEFT_RIGHT" : "FLIP_TOP_BOTTOM";
}

template <FlipAxis Axis>
PyRef call_flip(const RandomFlip<Axis>& self, PyObject* input) {
  PyRef image = load_sample_image(input);
  DrawSource source(self.generator);
  // One draw per call, whatever p is.
  if (!(draw_unit_float(source.rng()) < self.p)) return PyRef::borrow(input);
  PyRef pil = import_or_value_error("PIL.Image", kPillowMissing);
  // Pillow's Image.Transpose holds the flip members named by flip_member.
  PyRef transpose = attribute(pil.get(), "Transpose");
  PyRef method = attribute(transpose.get(), flip_member<Axis>());
  PyRef flipped = call_method(image.get(), "transpose", {method.get()});
  return apply_output_rule(input, "image", std::move(flipped));
}

// ---- RandomCrop ------------------------------------------------------------

RandomCrop make_random_crop(std::uint32_t height, std::uint32_t width, std::optional<std::uint64_t> seed) {
  // Zero sizes are refused when the object is made, so no call ever crops to an empty box.
  if (height == 0 || width == 0) throw_value_error("RandomCrop requires non-zero height and width");
  return RandomCrop{make_generator(seed), height, width};
}

PyRef call_random_crop(const RandomCrop& self, PyObject* input) {
  PyRef image = load_sample_image(input);
  // A crop that cannot fit is refused before any draw.
  const ImageSize size = size_fitting_crop(image.get(), "RandomCrop", self.height, self.width);
  DrawSource source(self.generator);
  // The slack bounds each offset: a 640 x 480 image cropped to 224 x 224 gives bounds of 416 for
  // left and 256 for top.
  const std::uint32_t left = draw_uniform_inclusive(source.rng(), size.width - self.width);
  const std::uint32_t top = draw_uniform_inclusive(source.rng(), size.height - self.height);
  return apply_output_rule(input, "image", crop_image(image.get(), left, top, self.width, self.height));
}

}  // namespace

template <FlipAxis Axis>
ClassDecl RandomFlip<Axis>::python_class() {
  return ClassDef<RandomFlip>().template constructor<&make_flip<Axis>>().template call<&call_flip<Axis>>(
      kCallSignature);
}
// These instantiations match the extern declarations in the header, so python_class is compiled
// here, once for each axis.
template struct RandomFlip<FlipAxis::Horizontal>;
template struct RandomFlip<FlipAxis::Vertical>;

ClassDecl RandomCrop::python_class() {
  return ClassDef<RandomCrop>().constructor<&make_random_crop>().call<&call_random_crop>(kCallSignature);
}

}  // namespace velto
