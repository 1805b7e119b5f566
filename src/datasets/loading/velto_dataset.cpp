/*
 * Holds a list of dataset items with optional input and target transforms, and turns an item into
 * a sample on demand. Python indexing normalises a negative index and then calls build_sample,
 * which the loaders also use. build_sample makes a dict of entity_id, files and annotations. The
 * input transform gets either that dict or, in "content" mode, the first file loaded by
 * load_content according to its extension. Pillow and torchaudio are imported only when an image
 * or audio file is actually loaded.
 */
#include "datasets/loading/velto_dataset.h"

#include <utility>

#include "binding/args.h"
#include "binding/bindings.h"
#include "binding/python_calls.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

// An element of `items`: a copy of the item the object holds.
template <>
struct FromPy<DatasetItem> {
  // Used when the constructor's `items` argument is converted, so the dataset holds its own copies
  // of the items.
  static DatasetItem convert(PyObject* obj) { return copy_dataset_item(obj); }
};

namespace {

constexpr const char* kIndexOutOfRange = "Index out of range";

enum class ContentKind { Image, Audio, Text, Path };

struct ExtensionRow {
  std::string_view extension;
  ContentKind kind;
};
// Matched against the lowercased extension by exact comparison; any extension not listed falls
// back to Path.
constexpr ExtensionRow kContentKinds[] = {
    {"jpg", ContentKind::Image}, {"png", ContentKind::Image},  {"bmp", ContentKind::Image},
    {"gif", ContentKind::Image}, {"jpeg", ContentKind::Image}, {"webp", ContentKind::Image},
    {"wav", ContentKind::Audio}, {"mp3", ContentKind::Audio},  {"ogg", ContentKind::Audio},
    {"m4a", ContentKind::Audio}, {"aac", ContentKind::Audio},  {"flac", ContentKind::Audio},
    {"txt", ContentKind::Text},  {"csv", ContentKind::Text},   {"text", ContentKind::Text},
    {"md", ContentKind::Text},
};

// The text after the last "." of the name, or the whole name without one
// (so a file named "wav" is audio).
ContentKind content_kind(std::string_view file_name) {
  // "Photo.JPG" gives "jpg" (Image), "a.tar.gz" gives "gz" (Path), and "notes." gives an empty
  // extension (Path).
  std::size_t dot = file_name.rfind('.');
  std::string extension = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (const ExtensionRow& row : kContentKinds) {
    if (row.extension == extension) return row.kind;
  }
  return ContentKind::Path;
}

// Lists and tuples pass at once; anything else is tested with isinstance against
// collections.abc.Sequence. A Python error during that test yields false, and only InternalFault
// is rethrown.
bool is_sequence_of_files(PyObject* files) {
  if (PyList_Check(files) || PyTuple_Check(files)) return true;
  try {
    PyRef abc = import_module("collections.abc");
    PyRef sequence = attribute(abc.get(), "Sequence");
    int is_instance = PyObject_IsInstance(files, sequence.get());
    if (is_instance < 0) throw_python_error();
    return is_instance == 1;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::InternalFault) throw;
  } catch (const PythonErrorPending&) {
  }
  return false;
}

// Raises ValueError with `message` when the attribute is not a str; a missing attribute raises
// through attribute().
std::string string_attribute(PyObject* obj, const char* name, const char* message) {
  PyRef value = attribute(obj, name);
  if (!PyUnicode_Check(value.get())) throw_value_error(message);
  return FromPy<std::string>::convert(value.get());
}

// A missing Pillow raises ValueError with an install hint; the opened image is converted to RGB
// before it is returned.
PyRef load_image(PyObject* path) {
  PyRef image_module =
      import_or_value_error("PIL.Image", "Pillow is required for image content loading (pip install pillow)");
  PyRef image = call_method(image_module.get(), "open", {path});
  PyRef mode = to_py_string("RGB");
  return call_method(image.get(), "convert", {mode.get()});
}

PyRef load_audio(PyObject* path) {
  PyRef torchaudio =
      import_or_value_error("torchaudio", "torchaudio is required for audio content loading (pip install torchaudio)");
  PyRef loaded = call_method(torchaudio.get(), "load", {path});
  // Element 0 of what torchaudio.load returns is taken as the result.
  return check(PySequence_GetItem(loaded.get(), 0));
}

PyRef load_text(PyObject* path) {
  PyRef builtins = import_module("builtins");
  PyRef mode = to_py_string("r");
  PyRef file = call_method(builtins.get(), "open", {path, mode.get()});
  // Closed here rather than left to the collector, so a loop over many
  // samples holds no more than one descriptor at a time.
  PyRef text;
  try {
    text = call_method(file.get(), "read", {});
  } catch (...) {
    // The read's own error is the one to report; a failing close is not.
    PyRef closed = PyRef::steal(PyObject_CallMethod(file.get(), "close", nullptr));
    if (!closed) PyErr_Clear();
    throw;
  }
  // After a successful read, a failure to close propagates.
  call_method(file.get(), "close", {});
  return text;
}

PyRef call_transform(const PyRef& transform, PyObject* argument) {
  return check(PyObject_CallOneArg(transform.get(), argument));
}

// ---- Python surface ---------------------------------------------------------

std::size_t dataset_length(const VeltoDataset& dataset) { return dataset.items.size(); }

// With 5 items, -1 becomes 4, while -6 (which becomes -1) and 5 both raise IndexError.
PyRef dataset_get_item(const VeltoDataset& dataset, int64_t idx) {
  const auto length = static_cast<int64_t>(dataset.items.size());
  if (idx < 0) idx += length;
  if (idx < 0 || idx >= length) throw Error(ErrorKind::IndexError, kIndexOutOfRange);
  return build_sample(dataset, static_cast<std::size_t>(idx));
}

}  // namespace

// An absent transform leaves a null PyRef, which build_sample checks; an absent mode keeps
// "content".
VeltoDataset make_velto_dataset(std::vector<DatasetItem> items, std::optional<PyRef> transform,
                                std::optional<PyRef> target_transform,
                                std::optional<std::string> transform_input_mode) {
  VeltoDataset dataset;
  dataset.items = std::move(items);
  if (transform_input_mode) dataset.transform_input_mode = std::move(*transform_input_mode);
  if (transform) dataset.transform = std::move(*transform);
  if (target_transform) dataset.target_transform = std::move(*target_transform);
  return dataset;
}

PyRef build_sample(const VeltoDataset& dataset, std::size_t index) {
  if (index >= dataset.items.size()) throw Error(ErrorKind::IndexError, kIndexOutOfRange);
  const DatasetItem& item = dataset.items[index];

  PyRef sample = check(PyDict_New());
  // Held here for the LoaderSample: a transform may change the dict.
  PyRef entity_id = to_py_string(item.entity_id);
  set_item(sample.get(), "entity_id", entity_id.get());
  // "files" is None when the item has no file list, which load_content rejects.
  set_item(sample.get(), "files", (item.files ? wrap_list(*item.files) : PyRef::borrow(Py_None)).get());
  set_item(sample.get(), "annotations", item_annotations(item).get());

  PyRef x;
  if (!dataset.transform) {
    x = sample.clone();
  } else if (dataset.transform_input_mode == kContentInputMode) {
    PyRef content = load_content(sample.get());
    x = call_transform(dataset.transform, content.get());
  } else {
    x = call_transform(dataset.transform, sample.get());
  }
  PyRef y;
  // The target transform runs after the input transform on the same dict, so it sees any change
  // the input transform made to it.
  if (dataset.target_transform) y = call_transform(dataset.target_transform, sample.get());

  // Without a target transform, "y" is left out rather than set to None; entity_id comes from the
  // held string, not from the possibly altered dict.
  PyRef out = check(PyDict_New());
  set_item(out.get(), "x", x.get());
  if (y) set_item(out.get(), "y", y.get());
  set_item(out.get(), "entity_id", entity_id.get());
  return out;
}

PyRef load_content(PyObject* sample) {
  // Only a KeyError becomes "Missing key"; any other lookup error propagates as it is.
  PyRef files = PyRef::steal(PyObject_GetItem(sample, interned("files")));
  if (!files) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_python_error();
    PyErr_Clear();
    throw_value_error("Missing key 'files' in sample");
  }
  if (files.get() == Py_None) throw_value_error("Sample['files'] is None; content loading requires at least one file");
  if (!is_sequence_of_files(files.get())) throw_value_error("Sample['files'] must be a sequence of ItemFile objects");
  PyRef zero = check(PyLong_FromLong(0));
  // Any failure to take element 0 is cleared and reported as an empty list.
  PyRef first = PyRef::steal(PyObject_GetItem(files.get(), zero.get()));
  if (!first) {
    PyErr_Clear();
    throw_value_error("Sample['files'] is empty; content loading requires at least one file");
  }
  PyRef path = attribute(first.get(), "file");
  if (!PyUnicode_Check(path.get())) throw_value_error("ItemFile.file must be a string");
  std::string file_name = string_attribute(first.get(), "file_name", "ItemFile.file_name must be a string");
  // The loader is chosen from file_name, while `file` is the path that is opened.
  switch (content_kind(file_name)) {
    case ContentKind::Image: return load_image(path.get());
    case ContentKind::Audio: return load_audio(path.get());
    case ContentKind::Text: return load_text(path.get());
    case ContentKind::Path: break;
  }
  // For a Path kind, the transform gets str() of the path.
  return check(PyObject_Str(path.get()));
}

ClassDecl VeltoDataset::python_class() {
  return ClassDef<VeltoDataset>()
      .constructor<&make_velto_dataset>()
      .len<&dataset_length>()
      .getitem<&dataset_get_item>();
}

}  // namespace velto
