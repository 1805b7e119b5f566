// What every vision transform works on and hands back: the image of an
// input (an image itself, a sample dict, or a path), and the output rule
// (a dict input gets the result stored under a key and comes back itself).
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/pyref.h"

namespace velto {

inline constexpr const char kPillowMissing[] = "PIL is required for vision transforms (pip install pillow)";

// An image is anything with both "resize" and "crop" attributes.
bool is_image(PyObject* obj);

// The image a transform works on. A dict without an image has the first
// of its "files" opened and cached under "image"; a str is opened as a
// path (converted to RGB); an image is returned as it is.
PyRef load_sample_image(PyObject* input);

// A dict input gets `result` under `key` and is returned itself; any other
// input gives `result`.
PyRef apply_output_rule(PyObject* input, const char* key, PyRef result);

// image.size as (width, height), each 0..2^32-1; ValueError "PIL image has
// invalid 'size'" otherwise.
struct ImageSize {
  std::uint32_t width;
  std::uint32_t height;
};
ImageSize read_image_size(PyObject* image);

// The size of an image that a crop of height x width must fit in;
// ValueError "{transform} size ({height}, {width}) exceeds image size ({h}, {w})"
// otherwise.
ImageSize size_fitting_crop(PyObject* image, const char* transform, std::uint32_t height, std::uint32_t width);

// image.crop((left, top, left + width, top + height)).
PyRef crop_image(PyObject* image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height);

}  // namespace velto
