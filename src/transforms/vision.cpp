/*
 * Implements the six vision transforms without randomness as pairs of a make_ function and a call_
 * function, bound together in each python_class. Most calls follow one path. load_sample_image
 * turns the input into an image, Pillow, NumPy or torch does the pixel work, and apply_output_rule
 * either returns the result or stores it in the sample dict under "image" or "tensor" and returns
 * the dict. Compose only chains other callables, and Normalize reads a tensor rather than an
 * image. Modules are imported inside each call, so a transform needs them only when it runs.
 */
#include "transforms/vision.h"

#include "binding/bindings.h"
#include "binding/python_calls.h"
#include "transforms/param_kinds.h"
#include "transforms/vision_input.h"

namespace velto {
namespace {

// Signature text shared by the call of every class below.
constexpr const char kCallSignature[] = "($self, input)";

// ---- Compose ------------------------------------------------------------

Compose make_compose(std::vector<PyRef> transforms) { return Compose{std::move(transforms)}; }

// Each transform receives the previous one's output. An empty list gives back the input itself. A
// failure stops the chain, but changes that earlier transforms made to a dict input remain.
PyRef call_compose(const Compose& self, PyObject* input) {
  PyRef x = PyRef::borrow(input);
  // For example, [LoadImage(), Resize(2, 3)] on a sample dict first stores the loaded image, then
  // the resized one, under "image", and the dict comes back.
  for (const PyRef& transform : self.transforms) x = check(PyObject_CallOneArg(transform.get(), x.get()));
  return x;
}

// ---- LoadImage ----------------------------------------------------------

LoadImage make_load_image() { return LoadImage{}; }

// A dict input gets its image under "image" and comes back itself. An image input comes back as it
// is, and a path string gives the opened RGB image.
PyRef call_load_image(const LoadImage&, PyObject* input) {
  return apply_output_rule(input, "image", load_sample_image(input));
}

// ---- Resize and CenterCrop -------------------------------------------

Resize make_resize(std::uint32_t height, std::uint32_t width) { return Resize{height, width}; }

PyRef call_resize(const Resize& self, PyObject* input) {
  // Resize(224, 320) calls image.resize((320, 224)). The result is a new image, so the input image
  // is left unchanged.
  PyRef image = load_sample_image(input);
  // Pillow takes (width, height).
  PyRef resized = check(PyObject_CallMethod(image.get(), "resize", "((kk))", static_cast<unsigned long>(self.width),
                                            static_cast<unsigned long>(self.height)));
  return apply_output_rule(input, "image", std::move(resized));
}

CenterCrop make_center_crop(std::uint32_t height, std::uint32_t width) { return CenterCrop{height, width}; }

PyRef call_center_crop(const CenterCrop& self, PyObject* input) {
  PyRef image = load_sample_image(input);
  // The size check guarantees that the image is at least as large as the crop, so the subtractions
  // below cannot wrap.
  const ImageSize size = size_fitting_crop(image.get(), "CenterCrop", self.height, self.width);
  // Integer division puts an odd extra pixel on the right and bottom: a width of 101 cropped to 50
  // gives left 25 and a box from 25 to 75, leaving 25 columns before it and 26 after.
  const std::uint32_t left = (size.width - self.width) / 2;
  const std::uint32_t top = (size.height - self.height) / 2;
  return apply_output_rule(input, "image", crop_image(image.get(), left, top, self.width, self.height));
}

// ---- ToTensor -----------------------------------------------------------

VisionToTensor make_vision_to_tensor() { return VisionToTensor{}; }

PyRef call_vision_to_tensor(const VisionToTensor&, PyObject* input) {
  PyRef image = load_sample_image(input);
  // Both imports come before any conversion, so a missing module is reported as a ValueError with
  // its install hint.
  PyRef numpy = import_or_value_error("numpy", "numpy is required for ToTensor (pip install numpy)");
  PyRef torch = import_or_value_error("torch", "torch is required for ToTensor (pip install torch)");
  // An RGB image becomes a height x width x 3 uint8 array; from_numpy wraps that array without
  // copying.
  PyRef array = call_method(numpy.get(), "array", {image.get()});
  PyRef tensor = call_method(torch.get(), "from_numpy", {array.get()});
  // Height x width x channels becomes channels first.
  tensor = check(PyObject_CallMethod(tensor.get(), "permute", "iii", 2, 0, 1));
  PyRef float32 = attribute(torch.get(), "float32");
  // The conversion to float32 copies, so the returned tensor no longer shares memory with the
  // array.
  tensor = call_method(tensor.get(), "to", {float32.get()});
  PyRef scale = check(PyFloat_FromDouble(255.0));
  // Division maps 0..255 onto 0.0..1.0; for example 128 becomes about 0.502.
  tensor = check(PyNumber_TrueDivide(tensor.get(), scale.get()));
  return apply_output_rule(input, "tensor", std::move(tensor));
}

// ---- Normalize ----------------------------------------------------------

std::vector<float> plain_floats(const std::vector<Float32>& values) {
  // The values were already rounded to single precision when the arguments were converted; only
  // the wrapper is removed here.
  std::vector<float> out;
  out.reserve(values.size());
  for (Float32 v : values) out.push_back(v.value);
  return out;
}

Normalize make_normalize(std::vector<Float32> mean, std::vector<Float32> stddev) {
  // The length check runs first: mean=[] with std=[0.5] reports the length mismatch, and only two
  // empty lists report emptiness.
  if (mean.size() != stddev.size()) throw_value_error("Normalize requires mean and std with same length");
  if (mean.empty()) throw_value_error("Normalize requires non-empty mean/std");
  return Normalize{plain_floats(mean), plain_floats(stddev)};
}

// torch.tensor(values).view(-1, 1, 1): one value per channel, broadcast
// over height and width.
PyRef channel_tensor(PyObject* torch, const std::vector<float>& values) {
  // Every slot is filled before the list is used; PyList_SET_ITEM takes over the reference that
  // release hands it.
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), ToPy<Float32>::convert(Float32{values[i]}).release());
  }
  PyRef tensor = call_method(torch, "tensor", {list.get()});
  // Three means give shape (3, 1, 1), which broadcasts against a (3, H, W) tensor.
  return check(PyObject_CallMethod(tensor.get(), "view", "iii", -1, 1, 1));
}

PyRef call_normalize(const Normalize& self, PyObject* input) {
  PyRef tensor;
  // No image is loaded here: a dict must already hold a "tensor", and any other input is taken to
  // be the tensor itself.
  if (PyDict_Check(input)) {
    tensor = find_item(input, "tensor");
    if (!tensor) throw_value_error("Sample is missing key 'tensor'; run ToTensor first");
  } else {
    tensor = PyRef::borrow(input);
  }
  PyRef torch = import_or_value_error("torch", "torch is required for Normalize (pip install torch)");
  PyRef mean = channel_tensor(torch.get(), self.mean);
  PyRef stddev = channel_tensor(torch.get(), self.stddev);
  // Called as methods, so an input without them (an image, a str) fails
  // with AttributeError rather than being loaded.
  PyRef centred = call_method(tensor.get(), "__sub__", {mean.get()});
  // Each channel is computed as (x - mean) / std; a value of 0.5 with mean 0.5 and std 0.25
  // becomes 0.
  PyRef out = call_method(centred.get(), "__truediv__", {stddev.get()});
  // A dict has its "tensor" replaced by the normalized one.
  return apply_output_rule(input, "tensor", std::move(out));
}

}  // namespace

// Each binding pairs the constructor and call function defined above with the shared signature.
ClassDecl Compose::python_class() {
  return ClassDef<Compose>().constructor<&make_compose>().call<&call_compose>(kCallSignature);
}

ClassDecl LoadImage::python_class() {
  return ClassDef<LoadImage>().constructor<&make_load_image>().call<&call_load_image>(kCallSignature);
}

ClassDecl Resize::python_class() {
  return ClassDef<Resize>().constructor<&make_resize>().call<&call_resize>(kCallSignature);
}

ClassDecl CenterCrop::python_class() {
  return ClassDef<CenterCrop>().constructor<&make_center_crop>().call<&call_center_crop>(kCallSignature);
}

ClassDecl VisionToTensor::python_class() {
  return ClassDef<VisionToTensor>().constructor<&make_vision_to_tensor>().call<&call_vision_to_tensor>(kCallSignature);
}

ClassDecl Normalize::python_class() {
  return ClassDef<Normalize>().constructor<&make_normalize>().call<&call_normalize>(kCallSignature);
}

}  // namespace velto
