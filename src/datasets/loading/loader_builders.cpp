/*
 * Implements the client methods load_velto_dataset and get_dataset_loader. Both read a package's
 * items with read_package_items, keep the items that pass filter_items_by_splits, and wrap them in
 * a VeltoDataset. get_dataset_loader then wraps that dataset according to loader_type. The result
 * is a VeltoDataLoader, a torch DataLoader, a torch DataLoader with transformers'
 * default_data_collator, or a tf.data.Dataset fed by an embedded Python generator over a
 * VeltoDataLoader. A framework module is imported only when its kind is chosen, and a failed
 * import becomes a ValueError that names the loader_type.
 */
#include "datasets/loading/loader_builders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/bindings.h"
#include "binding/python_calls.h"
#include "client/client.h"
#include "core/strfmt.h"
#include "datasets/loading/package_reader.h"
#include "datasets/loading/velto_dataloader.h"
#include "datasets/loading/velto_dataset.h"

namespace velto {
namespace {

// Used when batch_size is None; loaders of every kind get the same default.
constexpr std::uint64_t kDefaultBatchSize = 32;

// Runs once per tf.data.Dataset, in a namespace of its own holding
// "loader", "tf" and "output_signature"; each iteration of the dataset
// calls the generator anew, so each starts a new epoch of the loader.
constexpr const char* kTensorFlowAdapterSource = R"PY(
import numpy as _np


def _velto_tf_gen(loader):
    for batch in loader:
        if isinstance(batch, list) and batch and isinstance(batch[0], dict):
            columns = {}
            for key in batch[0].keys():
                values = [sample.get(key) for sample in batch]
                if key == "entity_id":
                    columns[key] = _np.array(values, dtype=_np.str_)
                    continue
                try:
                    columns[key] = _np.array(values)
                except Exception:
                    columns[key] = values
            yield columns
        else:
            yield batch


tf_dataset = tf.data.Dataset.from_generator(
    lambda: _velto_tf_gen(loader), output_signature=output_signature
)
)PY";

// Without a transform input mode the dataset keeps its own, "content".
PyRef make_dataset_object(std::vector<DatasetItem> items, std::optional<PyRef> transform,
                          std::optional<PyRef> target_transform, std::optional<std::string> transform_input_mode) {
  return wrap(make_velto_dataset(std::move(items), std::move(transform), std::move(target_transform),
                                 std::move(transform_input_mode)));
}

// The message names the kind that needed torch. For example, loader_type "transformers" fails with
// "...for loader_type='transformers'...".
PyRef import_torch(const char* loader_type) {
  return import_or_value_error(
      "torch", strfmt("PyTorch is required for loader_type='{}' but could not be imported", loader_type).c_str());
}

// The attributes are looked up one step at a time along torch.utils.data.DataLoader, and any
// missing one raises from attribute().
PyRef torch_data_loader_class(const PyRef& torch) {
  PyRef utils = attribute(torch.get(), "utils");
  PyRef data = attribute(utils.get(), "data");
  return attribute(data.get(), "DataLoader");
}

// DataLoader(dataset, batch_size=..., shuffle=..., drop_last=...[, collate_fn=...]).
PyRef call_torch_data_loader(PyObject* data_loader, PyObject* dataset, std::uint64_t batch_size, bool shuffle,
                             bool drop_last, PyObject* collate_fn) {
  PyRef kwargs = check(PyDict_New());
  PyRef size = ToPy<std::uint64_t>::convert(batch_size);
  set_item(kwargs.get(), "batch_size", size.get());
  set_item(kwargs.get(), "shuffle", shuffle ? Py_True : Py_False);
  set_item(kwargs.get(), "drop_last", drop_last ? Py_True : Py_False);
  // collate_fn is passed only when given, so the pytorch kind keeps torch's default collate
  // function.
  if (collate_fn) set_item(kwargs.get(), "collate_fn", collate_fn);
  // The dataset is the only positional argument; every option goes as a keyword.
  PyRef args = check(PyTuple_Pack(1, dataset));
  return check(PyObject_Call(data_loader, args.get(), kwargs.get()));
}

PyRef tensorflow_loader(PyObject* dataset, std::uint64_t batch_size, bool shuffle, bool drop_last,
                        const std::optional<PyRef>& output_signature) {
  // The import comes before the signature check, so a missing tensorflow is reported even when no
  // signature was given.
  PyRef tf = import_or_value_error("tensorflow",
                                   "TensorFlow is required for loader_type='tensorflow' but could not be imported");
  // The signature is never inferred here; DataLoaderHelper.make_tf_loader is the path that infers
  // one first.
  if (!output_signature) {
    throw_value_error("loader_type='tensorflow' requires tf_output_signature, e.g. a nested tf.TensorSpec structure");
  }
  // Batching, shuffling and drop_last happen in this VeltoDataLoader. The generator then turns
  // each list-of-dicts batch into one dict of columns, with keys taken from the first sample.
  // Example: [{"a": 1, "entity_id": 7}, {"a": 2, "entity_id": 8}] yields {"a": array([1, 2]),
  // "entity_id": array(["7", "8"])}. A key missing from a later sample contributes None, and
  // values numpy cannot turn into an array stay a plain list.
  PyRef loader = wrap(new_data_loader(PyRef::borrow(dataset), batch_size, shuffle, drop_last));
  return run_python_source_for(
      kTensorFlowAdapterSource,
      {{"loader", loader.get()}, {"tf", tf.get()}, {"output_signature", output_signature->get()}}, "tf_dataset",
      "Failed to create tf.data.Dataset");
}

// Full Unicode lower-casing, as Python's own str.lower() does it.
std::string lower_loader_type(const std::string& loader_type) {
  PyRef text = to_py_string(loader_type);
  // Python's own str.lower is used, so "PyTorch" becomes "pytorch" exactly as it would in Python.
  PyRef lowered = call_method(text.get(), "lower", {});
  return FromPy<std::string>::convert(lowered.get());
}

// ---- client methods ---------------------------------------------------------

PyRef load_velto_dataset(const ClientValue& client, std::optional<int32_t> dataset_id,
                         std::optional<std::string> dataset_name, std::optional<int32_t> version_id,
                         std::optional<std::string> version_no, std::optional<std::string> dataset_path,
                         std::optional<PyRef> transform, std::optional<PyRef> target_transform,
                         std::optional<std::string> transform_input_mode,
                         std::optional<std::vector<std::string>> splits) {
  // Raised before any request is made. Only here is a call with neither an id nor a name rejected
  // up front.
  if (!dataset_id && !dataset_name) throw_value_error("Either dataset_id or dataset_name is required");
  // The id decides the dataset; a name given beside it is not passed on.
  if (dataset_id) dataset_name.reset();
  std::vector<DatasetItem> items =
      read_package_items(client, dataset_id, dataset_name, version_id, version_no, dataset_path);
  // When splits is None, the items pass through as filter_items_by_splits decides.
  items = filter_items_by_splits(std::move(items), splits);
  return make_dataset_object(std::move(items), std::move(transform), std::move(target_transform),
                             std::move(transform_input_mode));
}

// Unlike load_velto_dataset, this method neither checks the id and name nor drops a name given
// beside an id. Both are passed on to read_package_items as given.
PyRef get_dataset_loader(const ClientValue& client, std::optional<int32_t> dataset_id,
                         std::optional<std::string> dataset_name, std::optional<int32_t> version_id,
                         std::optional<std::string> version_no, std::optional<std::string> dataset_path,
                         std::optional<std::string> loader_type, std::optional<std::uint64_t> batch_size,
                         std::optional<bool> shuffle, std::optional<bool> drop_last,
                         std::optional<PyRef> tf_output_signature, std::optional<PyRef> transform,
                         std::optional<PyRef> target_transform, std::optional<std::string> transform_input_mode,
                         std::optional<std::vector<std::string>> splits) {
  // loader_type is matched without regard to case, and a missing one means "velto". For example,
  // "TensorFlow" selects the tensorflow branch.
  const std::string kind = lower_loader_type(loader_type.value_or("velto"));
  const std::uint64_t size = batch_size.value_or(kDefaultBatchSize);
  const bool shuffled = shuffle.value_or(true);
  // The defaults are batch 32, shuffled, and the last short batch kept. All four loader kinds
  // receive these same values.
  const bool drop = drop_last.value_or(false);

  std::vector<DatasetItem> items =
      read_package_items(client, dataset_id, dataset_name, version_id, version_no, dataset_path);
  items = filter_items_by_splits(std::move(items), splits);
  PyRef dataset = make_dataset_object(std::move(items), std::move(transform), std::move(target_transform),
                                      std::move(transform_input_mode));

  // The kind is judged only now, so even an unknown one costs the package
  // download and read.
  if (kind == "velto") return wrap(new_data_loader(std::move(dataset), size, shuffled, drop));
  if (kind == "pytorch") {
    // Here "pytorch" is passed to the import helper only for its error message.
    PyRef data_loader = torch_data_loader_class(import_torch("pytorch"));
    return call_torch_data_loader(data_loader.get(), dataset.get(), size, shuffled, drop, nullptr);
  }
  if (kind == "transformers") {
    // Both imports come first, so a missing package is named before any
    // attribute of the other is looked up.
    PyRef torch = import_torch("transformers");
    PyRef transformers = import_or_value_error(
        "transformers", "transformers is required for loader_type='transformers' but could not be imported");
    PyRef data_loader = torch_data_loader_class(torch);
    // A missing default_data_collator attribute raises from attribute() after both imports have
    // succeeded.
    PyRef collator = attribute(transformers.get(), "default_data_collator");
    return call_torch_data_loader(data_loader.get(), dataset.get(), size, shuffled, drop, collator.get());
  }
  // tf_output_signature matters only on this branch; the other kinds ignore it.
  if (kind == "tensorflow") return tensorflow_loader(dataset.get(), size, shuffled, drop, tf_output_signature);
  // The message shows the lowered text. For example, "Keras" is reported as "Unsupported
  // loader_type: keras.".
  throw_value_error(
      strfmt("Unsupported loader_type: {}. Expected 'velto', 'pytorch', 'tensorflow', or 'transformers'.", kind));
}

constexpr const char* kLoadVeltoDatasetDoc =
    "Load a dataset version into a `VeltoDataset` instance.\n\n"
    "`splits` is an optional list of split names to keep (for example `[\"train\"]`).\n"
    "An item whose entity info has no split counts as `\"train\"`.";

constexpr const char* kGetDatasetLoaderDoc =
    "Load a dataset version and wrap it in a data loader.\n\n"
    "`loader_type` is one of `\"velto\"` (a `VeltoDataLoader`), `\"pytorch\"` (a\n"
    "`torch.utils.data.DataLoader`), `\"transformers\"` (a PyTorch `DataLoader` with\n"
    "`transformers.default_data_collator`) or `\"tensorflow\"` (a `tf.data.Dataset`, which\n"
    "needs `tf_output_signature`). See `load_velto_dataset` for `splits`.";

}  // namespace

// Every parameter in these signatures defaults to None, so each argument is optional in Python,
// and the real defaults are filled in above.
MethodRows data_loading_methods() {
  return {
      method<&load_velto_dataset>("load_velto_dataset",
                                  "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, "
                                  "dataset_path=None, transform=None, target_transform=None, "
                                  "transform_input_mode=None, splits=None)",
                                  kLoadVeltoDatasetDoc),
      method<&get_dataset_loader>("get_dataset_loader",
                                  "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, "
                                  "dataset_path=None, loader_type=None, batch_size=None, shuffle=None, "
                                  "drop_last=None, tf_output_signature=None, transform=None, "
                                  "target_transform=None, transform_input_mode=None, splits=None)",
                                  kGetDatasetLoaderDoc),
  };
}

}  // namespace velto
