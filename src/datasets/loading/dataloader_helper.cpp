/*
 * Backs the three static methods of the DataLoaderHelper Python class. peek_batch takes the first
 * element of a fresh iterator over any iterable. infer_tf_output_signature runs the embedded
 * Python source with that batch and the imported tensorflow module, and returns the "signature"
 * the source binds. make_tf_loader chains the pieces: it asks the client's get_dataset_loader for
 * a "velto" loader, peeks one batch, infers the signature from it, then calls get_dataset_loader
 * again with loader_type "tensorflow" and that signature. Both calls use one kwargs dict, so every
 * other key the caller passed reaches both loaders alike.
 */
#include "datasets/loading/dataloader_helper.h"

#include <optional>
#include <utility>

#include "binding/args.h"
#include "binding/bindings.h"
#include "binding/python_calls.h"

namespace velto {

// `loader_kwargs`: a dict (or a subclass of dict).
struct KwargsDict {
  // The caller's dict object itself, not a copy; make_tf_loader copies its items before changing
  // anything.
  PyRef dict;
};
template <>
struct FromPy<KwargsDict> {
  static KwargsDict convert(PyObject* obj) {
    // PyDict_Check also accepts dict subclasses; any other object fails with a conversion error
    // that names "dict".
    if (!PyDict_Check(obj)) throw_conversion_error(obj, "dict");
    return KwargsDict{PyRef::borrow(obj)};
  }
};

namespace {

// Infers a nested tf.TensorSpec structure from one batch. Runs in a fresh
// namespace per call holding "sample_batch" and "tf"; only the first
// element of a list decides the kind of the whole list.
constexpr const char* kSignatureSource = R"PY(
import numpy as _np


def _velto_torch_array(obj):
    import torch

    if isinstance(obj, torch.Tensor):
        return obj.detach().cpu().numpy()
    return None


def _velto_spec_from_obj(obj):
    if isinstance(obj, dict):
        return {key: _velto_spec_from_obj(value) for key, value in obj.items()}
    if isinstance(obj, (list, tuple)):
        if len(obj) == 0:
            return tf.TensorSpec(shape=(None,), dtype=tf.float32)
        elem = obj[0]
        if isinstance(elem, dict):
            return {key: _velto_spec_from_obj([item.get(key) for item in obj]) for key in elem.keys()}
        try:
            array = _velto_torch_array(elem)
            if array is not None:
                return tf.TensorSpec(shape=(None,) + tuple(array.shape), dtype=tf.as_dtype(array.dtype))
        except Exception:
            pass
        if hasattr(elem, "numpy"):
            try:
                array = elem.numpy()
                return tf.TensorSpec(shape=(None,) + tuple(array.shape), dtype=tf.as_dtype(array.dtype))
            except Exception:
                pass
        if isinstance(elem, str):
            return tf.TensorSpec(shape=(None,), dtype=tf.string)
        if isinstance(elem, bool):
            return tf.TensorSpec(shape=(None,), dtype=tf.bool)
        if isinstance(elem, int):
            return tf.TensorSpec(shape=(None,), dtype=tf.int64)
        if isinstance(elem, float):
            return tf.TensorSpec(shape=(None,), dtype=tf.float32)
        array = _np.array(obj)
        return tf.TensorSpec(shape=(None,) + tuple(array.shape[1:]), dtype=tf.as_dtype(array.dtype))
    try:
        array = _velto_torch_array(obj)
        if array is not None:
            return tf.TensorSpec(shape=tuple(array.shape), dtype=tf.as_dtype(array.dtype))
    except Exception:
        pass
    if hasattr(obj, "numpy"):
        try:
            array = obj.numpy()
            return tf.TensorSpec(shape=tuple(array.shape), dtype=tf.as_dtype(array.dtype))
        except Exception:
            pass
    if isinstance(obj, str):
        return tf.TensorSpec(shape=(), dtype=tf.string)
    if isinstance(obj, bool):
        return tf.TensorSpec(shape=(), dtype=tf.bool)
    if isinstance(obj, int):
        return tf.TensorSpec(shape=(), dtype=tf.int64)
    if isinstance(obj, float):
        return tf.TensorSpec(shape=(), dtype=tf.float32)
    array = _np.array(obj)
    return tf.TensorSpec(shape=array.shape, dtype=tf.as_dtype(array.dtype))


signature = _velto_spec_from_obj(sample_batch)
)PY";

// Each call builds a new iterator, so the batch comes from the start of a new pass over the
// loader. The error that next raises on an empty loader is not caught here.
PyRef peek_batch(PyObject* loader) {
  PyRef builtins = import_module("builtins");
  PyRef iterator = call_method(builtins.get(), "iter", {loader});
  return call_method(builtins.get(), "next", {iterator.get()});
}

// A failed import becomes a ValueError before any source runs. In the source, bool is tested
// before int because bool is an int subclass. Example: [{"x": 1}, {"x": 2}] is a list whose first
// element is a dict, so the values of "x" are gathered into [1, 2]. That is a list of int, which
// gives {"x": TensorSpec(shape=(None,), dtype=int64)}.
PyRef infer_tf_output_signature(PyObject* sample_batch) {
  PyRef tf = import_or_value_error("tensorflow",
                                   "TensorFlow is required for infer_tf_output_signature but could not be imported");
  return run_python_source_for(kSignatureSource, {{"sample_batch", sample_batch}, {"tf", tf.get()}}, "signature",
                               "Failed to infer signature");
}

// The method is looked up on the client object by name, so whatever that name resolves to is
// called. Every argument is passed as a keyword.
PyRef call_get_dataset_loader(PyObject* client, PyObject* kwargs) {
  PyRef get_dataset_loader = attribute(client, "get_dataset_loader");
  PyRef no_args = check(PyTuple_New(0));
  return check(PyObject_Call(get_dataset_loader.get(), no_args.get(), kwargs));
}

PyRef make_tf_loader(PyObject* client, std::optional<KwargsDict> loader_kwargs) {
  // A copy: the caller's dict keeps its own values.
  PyRef kwargs = check(PyDict_New());
  // The caller's keys are copied into the new dict. If the update fails, the pending Python error
  // is raised.
  if (loader_kwargs && PyDict_Update(kwargs.get(), loader_kwargs->dict.get()) < 0) throw_python_error();
  PyRef velto = to_py_string("velto");
  // This overrides any loader_type the caller gave, so the temporary loader is always a velto one.
  set_item(kwargs.get(), "loader_type", velto.get());
  PyRef signature;
  {
    // These references live only inside this block, so the temporary loader and its batch are
    // released before the TensorFlow loader is built.
    PyRef loader = call_get_dataset_loader(client, kwargs.get());
    PyRef batch = peek_batch(loader.get());
    signature = infer_tf_output_signature(batch.get());
  }
  PyRef tensorflow = to_py_string("tensorflow");
  // The same dict is changed in place. Any tf_output_signature the caller passed is replaced by
  // the inferred one.
  set_item(kwargs.get(), "loader_type", tensorflow.get());
  set_item(kwargs.get(), "tf_output_signature", signature.get());
  // This is a second full loader build; the velto loader above is not reused.
  return call_get_dataset_loader(client, kwargs.get());
}

constexpr const char* kPeekBatchDoc =
    "Return one batch from any iterable data loader.\n\n"
    "Equivalent to Python: `next(iter(loader))`.";

constexpr const char* kInferDoc =
    "Infer a TensorFlow `output_signature` from a Velto batch-like object.\n\n"
    "Typical input is one batch produced by `VeltoDataLoader` (a list of dicts). The\n"
    "result is a nested `tf.TensorSpec` structure with a flexible batch dimension\n"
    "(`None`), for use as the `output_signature` of `tf.data.Dataset.from_generator`.";

constexpr const char* kMakeTfLoaderDoc =
    "Build a TensorFlow loader from a Velto client in one step.\n\n"
    "`loader_kwargs` holds the same keys as `get_dataset_loader` (dataset and version\n"
    "ids, `batch_size`, `shuffle`, ...). The method creates a temporary Velto loader,\n"
    "peeks one batch, infers `tf_output_signature`, then creates and returns the\n"
    "TensorFlow loader.";

}  // namespace

// Only static methods are registered, so callers use them on the class without creating an
// instance.
ClassDecl DataLoaderHelper::python_class() {
  return ClassDef<DataLoaderHelper>()
      .static_method<&peek_batch>("peek_batch", "(loader)", kPeekBatchDoc)
      .static_method<&infer_tf_output_signature>("infer_tf_output_signature", "(sample_batch)", kInferDoc)
      .static_method<&make_tf_loader>("make_tf_loader", "(client, loader_kwargs=None)", kMakeTfLoaderDoc);
}

}  // namespace velto
