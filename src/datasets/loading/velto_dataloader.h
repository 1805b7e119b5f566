// VeltoDataLoader: the module's own batch iterator over a VeltoDataset.
// Per epoch it keeps an ordered list of active item indices (reshuffled at
// each epoch reset when asked to, and leaving out excluded entity ids when
// dropout is on) and builds each batch only when it is asked for.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "binding/class_object.h"
#include "binding/pyref.h"
#include "binding/types.h"

namespace velto {

struct VeltoDataLoader {
  std::vector<std::size_t> active_indices;  // the order of the current epoch
  PyRef dataset;                            // a VeltoDataset object, never borrowed exclusively
  std::unordered_set<std::string> excluded_entity_ids;
  std::uint64_t batch_size = 1;  // at least 1
  std::uint64_t position = 0;    // where the next batch starts in active_indices
  std::uint64_t min_remaining_entities = 1;
  bool shuffle = true;
  bool drop_last = false;
  bool dropout_enabled = false;

  static ClassDecl python_class();
};

// A loader over `dataset` (a VeltoDataset object) with its first epoch
// prepared; batch size 0 counts as 1.
VeltoDataLoader new_data_loader(PyRef dataset, std::uint64_t batch_size, bool shuffle, bool drop_last);

// The active index list under the current settings, the state untouched.
// When dropout would leave fewer than min_remaining_entities items the full
// dataset is used and a warning goes through warnings.warn; an exception of
// that call is thrown.
std::vector<std::size_t> compute_active_indices(const VeltoDataLoader& loader);

// A new epoch: fresh active list (shuffled when asked), position 0. On a
// failure the state is left as it was.
void reset_epoch(VeltoDataLoader& loader);

}  // namespace velto
