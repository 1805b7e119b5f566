// VeltoDataset: the framework-neutral in-memory dataset, a list of dataset
// items with an optional input and target transform, and the sample
// builder that every loader draws its samples through.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/class_object.h"
#include "binding/pyref.h"
#include "binding/types.h"
#include "datasets/dataset_item.h"

namespace velto {

// The input mode in which the transform gets the loaded content of the
// sample's first file rather than the sample dict.
inline constexpr std::string_view kContentInputMode = "content";

struct VeltoDataset {
  std::vector<DatasetItem> items;  // copies; never changed after construction
  std::string transform_input_mode{kContentInputMode};
  PyRef transform;         // null when absent
  PyRef target_transform;  // null when absent

  static ClassDecl python_class();
};

VeltoDataset make_velto_dataset(std::vector<DatasetItem> items, std::optional<PyRef> transform,
                                std::optional<PyRef> target_transform, std::optional<std::string> transform_input_mode);

// The sample of item `index`: {"x", "y" (with a target transform),
// "entity_id"}, the transforms run on the calling thread. IndexError
// "Index out of range" when the index is not below the item count.
PyRef build_sample(const VeltoDataset& dataset, std::size_t index);

// What the transform gets in "content" mode: the first file of the sample
// dict's "files" loaded by its extension (an RGB image, an audio waveform,
// a text), or its path.
PyRef load_content(PyObject* sample);

}  // namespace velto
