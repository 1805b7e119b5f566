/*
 * Turns a VeltoDataset into batches of samples, built only when each batch is asked for.
 * new_data_loader stores the settings and prepares the first epoch through reset_epoch.
 * reset_epoch asks compute_active_indices for the item indices that survive the exclusion filter,
 * shuffles them if shuffle is set, and starts at position 0. Each __iter__ begins a new epoch, and
 * __next__ walks active_indices from position, building one sample per index through build_sample.
 * The exclusion setters change only stored settings, so they take effect at the next reset.
 */
#include "datasets/loading/velto_dataloader.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <utility>

#include "binding/bindings.h"
#include "binding/python_calls.h"
#include "core/chacha_rng.h"
#include "core/strfmt.h"
#include "datasets/loading/velto_dataset.h"

namespace velto {
namespace {

// For example, n=3 gives {0, 1, 2}; this is the unfiltered, unshuffled order.
std::vector<std::size_t> all_indices(std::size_t n) {
  std::vector<std::size_t> indices(n);
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  return indices;
}

// Goes through Python's warnings.warn with the message as its only argument; an exception it
// raises propagates to the caller.
void warn(const std::string& message) {
  PyRef warnings = import_module("warnings");
  PyRef text = to_py_string(message);
  call_method(warnings.get(), "warn", {text.get()});
}

// Fisher-Yates on the calling thread's own generator: every order equally
// likely, loaders on different threads share no random state.
void shuffle_in_place(std::vector<std::size_t>& indices) {
  auto& generator = thread_rng();
  // k runs from size-1 down to 1, and each step swaps slot k with a uniform pick in [0, k]. A list
  // of 0 or 1 indices is left untouched.
  for (std::size_t k = indices.size(); k-- > 1;) {
    std::uniform_int_distribution<std::size_t> pick(0, k);
    std::swap(indices[k], indices[pick(generator)]);
  }
}

std::size_t item_count(const VeltoDataLoader& loader) {
  auto dataset = ClassRef<VeltoDataset>::borrow_unchecked(loader.dataset.get());
  return dataset->items.size();
}

// ---- Python surface ---------------------------------------------------------

VeltoDataLoader make_data_loader(Downcast<VeltoDataset> dataset, std::uint64_t batch_size, bool shuffle,
                                 bool drop_last) {
  // Downcast admits only VeltoDataset objects, so later unchecked borrows of loader.dataset find
  // that type.
  return new_data_loader(std::move(dataset.object), batch_size, shuffle, drop_last);
}

// Resetting here is what makes exclusion changes and a reshuffle apply to each new `for` loop; the
// loader itself is returned as the iterator.
PyRef loader_iter(Exclusive<VeltoDataLoader> loader) {
  reset_epoch(loader.value);
  return PyRef::borrow(loader.object);
}

// With m=10 and batch 4, calls give [0,4), [4,8), [8,10), then None. With drop_last, the 2-item
// remainder is below 4, so position jumps to m and iteration ends.
std::optional<PyRef> loader_next(VeltoDataLoader& loader) {
  const std::size_t m = loader.active_indices.size();
  const std::size_t p = loader.position;
  if (p >= m) return std::nullopt;
  if (loader.drop_last && m - p < loader.batch_size) {
    loader.position = m;
    return std::nullopt;
  }
  // Comparing the remaining count first keeps p + batch_size from being computed when batch_size
  // is huge.
  const std::size_t end = m - p <= loader.batch_size ? m : p + loader.batch_size;
  // Moved first: a batch that fails to build is skipped by the next call.
  loader.position = end;
  auto dataset = ClassRef<VeltoDataset>::borrow_unchecked(loader.dataset.get());
  // Each slot takes ownership of its sample's reference through release().
  PyRef batch = check(PyList_New(static_cast<Py_ssize_t>(end - p)));
  for (std::size_t i = p; i < end; ++i) {
    PyList_SET_ITEM(batch.get(), static_cast<Py_ssize_t>(i - p),
                    build_sample(*dataset, loader.active_indices[i]).release());
  }
  return batch;
}

// Counts from a freshly computed active list under the current settings, not the current epoch's
// list. For example, m=10 with batch 4 gives 3 batches, or 2 with drop_last.
std::size_t loader_length(const VeltoDataLoader& loader) {
  const std::size_t m = compute_active_indices(loader).size();
  std::size_t batches = m / loader.batch_size;
  if (m % loader.batch_size != 0 && !loader.drop_last) ++batches;
  return batches;
}

void set_dropout_enabled(VeltoDataLoader& loader, bool enabled) { loader.dropout_enabled = enabled; }

// Duplicate ids collapse into one set entry.
void set_excluded_entity_ids(VeltoDataLoader& loader, std::vector<std::string> ids) {
  loader.excluded_entity_ids =
      std::unordered_set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

void clear_excluded_entity_ids(VeltoDataLoader& loader) { loader.excluded_entity_ids.clear(); }

// The active list only changes at an epoch reset, so its length is the
// count that reset made.
std::uint64_t num_active_samples(const VeltoDataLoader& loader) { return loader.active_indices.size(); }

// Counts items left out by the last reset, not ids. For example, 10 items with 7 active gives 3,
// and a dropout that fell back to the full dataset gives 0.
std::uint64_t excluded_count(const VeltoDataLoader& loader) {
  const std::size_t n = item_count(loader);
  const std::size_t active = loader.active_indices.size();
  return n > active ? n - active : 0;
}

}  // namespace

VeltoDataLoader new_data_loader(PyRef dataset, std::uint64_t batch_size, bool shuffle, bool drop_last) {
  VeltoDataLoader loader;
  loader.dataset = std::move(dataset);
  // Treating 0 as 1 keeps loader_length from dividing by zero and keeps each batch non-empty.
  loader.batch_size = batch_size == 0 ? 1 : batch_size;
  loader.shuffle = shuffle;
  loader.drop_last = drop_last;
  reset_epoch(loader);
  return loader;
}

std::vector<std::size_t> compute_active_indices(const VeltoDataLoader& loader) {
  std::size_t n;
  std::vector<std::size_t> kept;
  {
    // The borrow ends with this block, before warn runs any Python code.
    auto dataset = ClassRef<VeltoDataset>::borrow_unchecked(loader.dataset.get());
    n = dataset->items.size();
    if (!loader.dropout_enabled || loader.excluded_entity_ids.empty()) return all_indices(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!loader.excluded_entity_ids.contains(dataset->items[i].entity_id)) kept.push_back(i);
    }
  }
  // With the default minimum of 1, excluding all 5 items leaves 0 kept, so a warning is issued and
  // all 5 are used. An empty dataset returns an empty list without a warning.
  if (kept.size() >= loader.min_remaining_entities) return kept;
  if (kept.size() < n) {
    warn(strfmt("VeltoDataLoader: dropout would leave {} samples (< min_remaining_entities={}); keeping full dataset.",
                kept.size(), loader.min_remaining_entities));
  }
  return all_indices(n);
}

void reset_epoch(VeltoDataLoader& loader) {
  // The list is built and shuffled before anything is assigned, so an exception from warn leaves
  // the previous epoch intact.
  std::vector<std::size_t> indices = compute_active_indices(loader);
  if (loader.shuffle) shuffle_in_place(indices);
  loader.active_indices = std::move(indices);
  loader.position = 0;
}

ClassDecl VeltoDataLoader::python_class() {
  return ClassDef<VeltoDataLoader>()
      .constructor<&make_data_loader>()
      .iter<&loader_iter>()
      .next<&loader_next>()
      .len<&loader_length>()
      .method<&set_dropout_enabled>("set_dropout_enabled", "($self, enabled)",
                                    "Enable or disable bad-entity exclusion on the next epoch.")
      .method<&set_excluded_entity_ids>("set_excluded_entity_ids", "($self, ids)",
                                        "Replace the set of entity IDs excluded on the next `__iter__` / epoch reset.")
      .method<&clear_excluded_entity_ids>("clear_excluded_entity_ids", "($self)",
                                          "Clear exclusions \u2014 full dataset on next epoch.")
      .method<&num_active_samples>("num_active_samples", "($self)",
                                   "Samples available after the last epoch reset (after dropout filter).")
      .method<&excluded_count>("excluded_count", "($self)", "Number of entity IDs currently excluded.");
}

}  // namespace velto
