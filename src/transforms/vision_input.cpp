/*
 * Turns whatever a vision transform receives into an image, and applies the output rule that all
 * of them share. load_sample_image accepts an image (anything with resize and crop), a sample
 * dict, or a path string. For a dict it reuses a cached "image"; otherwise it opens the path of
 * the first entry in "files" and caches the result. read_image_size and size_fitting_crop validate
 * image.size and check that a crop fits before crop_image builds the box, so callers can subtract
 * crop sizes from image sizes. A malformed sample becomes a ValueError with one of the fixed
 * messages below.
 */
#include "transforms/vision_input.h"

#include <limits>

#include "binding/pyerror.h"
#include "binding/python_calls.h"
#include "core/error.h"
#include "core/strfmt.h"

namespace velto {
namespace {

// Fixed messages of the ValueErrors raised for each malformed case handled below.
constexpr const char kMissingFiles[] = "Sample is missing key 'files'";
constexpr const char kFilesNone[] = "Sample['files'] is None; expected a list of ItemFile objects";
constexpr const char kFilesNotSequence[] = "Sample['files'] must be a sequence of ItemFile objects";
constexpr const char kFilesEmpty[] = "Sample['files'] is empty; expected at least one file";
constexpr const char kFileWithoutPath[] = "Sample['files'][0] must have a string attribute 'file' (path)";
constexpr const char kUnknownInput[] = "Expected a PIL.Image, a sample dict, or an image path string";
constexpr const char kInvalidSize[] = "PIL image has invalid 'size'";

// Whether `obj` has attribute `name`; errors other than AttributeError pass.
bool has_attribute(PyObject* obj, const char* name) {
  // The attribute is actually fetched, so a property getter runs; its value is dropped at once.
  PyRef value = PyRef::steal(PyObject_GetAttr(obj, interned(name)));
  if (value) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
  PyErr_Clear();
  return false;
}

PyRef open_rgb(PyObject* path) {
  PyRef pil = import_or_value_error("PIL.Image", kPillowMissing);
  PyRef opened = call_method(pil.get(), "open", {path});
  // Converting to RGB forces the pixel data to load, so a file that opens but cannot be decoded
  // fails here. It also gives later transforms three channels.
  return call_method(opened.get(), "convert", {interned("RGB")});
}

bool is_sequence_of_files(PyObject* files) {
  // Lists and tuples pass without importing collections.abc. A dict is a Mapping and not a
  // Sequence, so it is refused.
  if (PyList_Check(files) || PyTuple_Check(files)) return true;
  PyRef abc = import_module("collections.abc");
  PyRef sequence = attribute(abc.get(), "Sequence");
  int result = PyObject_IsInstance(files, sequence.get());
  if (result < 0) {
    // A broken __instancecheck__ is not the caller's question; it is
    // reported, and the files are taken as not a sequence.
    PyErr_WriteUnraisable(files);
    return false;
  }
  return result == 1;
}

// The first file of a sample, opened, and cached in the dict.
PyRef load_from_files(PyObject* sample) {
  PyRef files_ref = find_item(sample, "files");  // held: the dict may drop it meanwhile
  if (!files_ref) throw_value_error(kMissingFiles);
  PyObject* files = files_ref.get();
  // None is tested before the sequence check so that it gets its own message.
  if (files == Py_None) throw_value_error(kFilesNone);
  if (!is_sequence_of_files(files)) throw_value_error(kFilesNotSequence);
  PyRef index = check(PyLong_FromLong(0));
  // Indexing through PyObject_GetItem works for any sequence. Any failure at index 0, such as an
  // IndexError from an empty list, is cleared and reported as an empty files list.
  PyRef first = PyRef::steal(PyObject_GetItem(files, index.get()));
  if (!first) {
    PyErr_Clear();
    throw_value_error(kFilesEmpty);
  }
  PyRef path = PyRef::steal(PyObject_GetAttr(first.get(), interned("file")));
  // Only a str path is accepted; a missing attribute and a non-str value both end in the same
  // ValueError.
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    throw_value_error(kFileWithoutPath);
  }
  PyRef image = open_rgb(path.get());
  // The cached image lets later transforms in a chain reuse it instead of reopening the file.
  set_item(sample, "image", image.get());
  return image;
}

}  // namespace

// The test is by attributes, not by type, and crop is looked up only when resize exists.
bool is_image(PyObject* obj) { return has_attribute(obj, "resize") && has_attribute(obj, "crop"); }

PyRef load_sample_image(PyObject* input) {
  // The image test comes first, so an image is never treated as a dict or a path.
  if (is_image(input)) return PyRef::borrow(input);
  if (PyDict_Check(input)) {
    PyRef cached = find_item(input, "image");
    // A cached value that is not image-like is ignored, and the files are loaded again,
    // overwriting it.
    if (cached && is_image(cached.get())) return cached;
    return load_from_files(input);
  }
  // A path string is opened anew at every call and cached nowhere.
  if (PyUnicode_Check(input)) return open_rgb(input);
  throw_value_error(kUnknownInput);
}

PyRef apply_output_rule(PyObject* input, const char* key, PyRef result) {
  // The dict is changed in place and handed back as a new reference to the same object, so callers
  // keep seeing one sample.
  if (!PyDict_Check(input)) return result;
  set_item(input, key, result.get());
  return PyRef::borrow(input);
}

ImageSize read_image_size(PyObject* image) {
  PyRef size = attribute(image, "size");
  // Pillow gives size as (width, height); for example (640, 480) gives width 640 and height 480.
  if (!PyTuple_Check(size.get()) || PyTuple_GET_SIZE(size.get()) != 2) throw_value_error(kInvalidSize);
  std::uint32_t parts[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    // Items go through __index__, so ints and bools pass, while a float fails and is reported as
    // an invalid size.
    PyRef item = PyRef::steal(PyNumber_Index(PyTuple_GET_ITEM(size.get(), i)));
    if (!item) {
      PyErr_Clear();
      throw_value_error(kInvalidSize);
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(item.get());
    // A negative value raises OverflowError in the conversion, and a value above 2^32 - 1 fails
    // the range test; both are reported as an invalid size.
    if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) ||
        v > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_Clear();
      throw_value_error(kInvalidSize);
    }
    parts[i] = static_cast<std::uint32_t>(v);
  }
  return ImageSize{parts[0], parts[1]};
}

ImageSize size_fitting_crop(PyObject* image, const char* transform, std::uint32_t height, std::uint32_t width) {
  const ImageSize size = read_image_size(image);
  // A crop equal in size to the image passes and leaves no slack. CenterCrop(300, 200) on a 640 x
  // 240 image fails with "CenterCrop size (300, 200) exceeds image size (240, 640)".
  if (size.width < width || size.height < height) {
    // Heights first in both pairs.
    throw_value_error(
        strfmt("{} size ({}, {}) exceeds image size ({}, {})", transform, height, width, size.height, size.width));
  }
  return size;
}

// Pillow's box is (left, upper, right, lower), with right and lower exclusive, so the result is
// width x height.
PyRef crop_image(PyObject* image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  // The box is at most 2^32 - 1 on each side, as every size is.
  return check(PyObject_CallMethod(image, "crop", "((kkkk))", static_cast<unsigned long>(left),
                                   static_cast<unsigned long>(top), static_cast<unsigned long>(left + width),
                                   static_cast<unsigned long>(top + height)));
}

}  // namespace velto
