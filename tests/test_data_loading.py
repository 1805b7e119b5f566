"""Data loading end to end: a version package from the fake platform loaded as a
VeltoDataset, batched by VeltoDataLoader and by the framework loaders."""
import io
import itertools
import json
import sys
import types
import warnings
import wave

import pytest

import velto_ryn
from fake_platform.archives import zip_bytes

FILTER = "/data-micro-services/v2/datasets/filter"
VERSIONS = "/data-micro-services/v2/datasets/versions"
MARKER = ".velto-cache-complete"
DROPOUT_WARNING = ("VeltoDataLoader: dropout would leave 0 samples (< min_remaining_entities=1); "
                   "keeping full dataset.")

_names = itertools.count()


def dataset_record(name):
    return {"datasetId": 7, "datasetName": name, "datasetType": 1, "datasetTypeInterp": "Image",
            "datasetShortInfo": "", "datasetStatus": 1, "datasetStatusInterp": "Active", "datasetTags": "x",
            "publishType": 1, "createdOn": "c", "modifiedOn": "m"}


VERSION = {"id": 3, "userId": 1, "datasetId": 7, "versionAvailability": 1, "versionNo": "1.0",
           "versionRemark": "", "publishType": 1, "createdOn": "c", "modifiedOn": "m"}


def script_lookups(platform, name):
    platform.script(method="GET", path=FILTER, json={"items": [dataset_record(name)]})
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0", json=VERSION)


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "velto-framework" / "datasets"


def info(split=None, **fields):
    """An information document; `split` goes into the entity info."""
    if split is not None:
        fields["split"] = split
    return fields


@pytest.fixture
def package(platform, cache):
    """Places a complete package folder in the cache and scripts the two lookups
    that find it; returns the selector keywords of the load methods."""
    def place(entities, files=None):
        name = f"pkg{next(_names)}"
        folder = cache / f"{name}_1.0"
        folder.mkdir(parents=True)
        for entity_id, document in entities.items():
            (folder / f"{entity_id}_info.json").write_text(json.dumps(document))
        for rel, data in (files or {}).items():
            (folder / rel).parent.mkdir(parents=True, exist_ok=True)
            (folder / rel).write_bytes(data if isinstance(data, bytes) else data.encode())
        (folder / MARKER).write_text("ok")
        script_lookups(platform, name)
        place.folder = folder
        return {"dataset_id": 7, "version_no": "1.0"}
    return place


@pytest.fixture
def load(client, package):
    """A VeltoDataset of `n` items e0..e{n-1} (annotation {"i": index}), or of the given entities."""
    def make(n=0, entities=None, files=None, **kwargs):
        if entities is None:
            entities = {f"e{i}": info(annotations=[{"i": i}]) for i in range(n)}
        return client.load_velto_dataset(**package(entities, files), **kwargs)
    return make


def entity_ids(batch):
    return [sample["entity_id"] for sample in batch]


def order_of(dataset):
    """The dataset's own item order: the package folder's listing order."""
    return [sample["entity_id"] for sample in dataset]


def drain(loader):
    """The batches left in the current epoch, without starting a new one."""
    batches = []
    while True:
        try:
            batches.append(next(loader))
        except StopIteration:
            return batches


# ---- end to end through the download road ---------------------------------------


def serve_package(platform, name, members):
    """Scripts a two-shard package download of `members` (name -> bytes or text)."""
    names = sorted(members)
    half = len(names) // 2
    shards = [{k: members[k] for k in names[:half]}, {k: members[k] for k in names[half:]}]
    script_lookups(platform, name)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                    json={"shards": [{"name": "s1.zip"}, {"name": "s2.zip"}], "buildStatus": "ready"})
    for shard_name, shard in zip(["s1.zip", "s2.zip"], shards):
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/{shard_name}", body=zip_bytes(shard))


def test_downloaded_package_loads_with_every_loader_kind(platform, client, cache):
    members = {}
    for i in range(6):
        members[f"e{i}_info.json"] = json.dumps({
            "files": [f"data/e{i}.txt"], "annotations": [{"value": i}],
            "split": "test" if i == 5 else "train"})
        members[f"data/e{i}.txt"] = f"text {i}"
    serve_package(platform, "cats", members)

    dataset = client.load_velto_dataset(dataset_id=7, version_no="1.0", splits=["train"],
                                        transform=lambda text: text.upper())
    assert type(dataset) is velto_ryn.VeltoDataset and len(dataset) == 5
    assert (cache / "cats_1.0" / MARKER).read_text() == "ok"
    samples = sorted((s for s in dataset), key=lambda s: s["entity_id"])
    assert [(s["entity_id"], s["x"]) for s in samples] == [(f"e{i}", f"TEXT {i}") for i in range(5)]

    def select(sample):
        return sample["annotations"][0]["value"]

    def loader(kind, **kwargs):
        script_lookups(platform, "cats")  # the cached folder is found again by its lookups
        return client.get_dataset_loader(dataset_id=7, version_no="1.0", loader_type=kind, batch_size=4,
                                         shuffle=False, transform=select, transform_input_mode="sample", **kwargs)

    velto = loader("velto")
    assert type(velto) is velto_ryn.VeltoDataLoader
    batches = list(velto)
    assert [len(b) for b in batches] == [4, 2]
    assert sorted(s["x"] for b in batches for s in b) == list(range(6))

    torch = pytest.importorskip("torch")
    batches = list(loader("pytorch"))
    assert [len(b["entity_id"]) for b in batches] == [4, 2]
    pairs = [(e, x) for b in batches for e, x in zip(b["entity_id"], b["x"].tolist())]
    assert sorted(pairs) == [(f"e{i}", i) for i in range(6)]

    pytest.importorskip("transformers")
    batches = list(loader("transformers", target_transform=lambda sample: -select(sample)))
    # The default collator stacks the number columns and leaves the text column out.
    assert [sorted(b) for b in batches] == [["x", "y"], ["x", "y"]]
    pairs = [(x, y) for b in batches for x, y in zip(b["x"].tolist(), b["y"].tolist())]
    assert sorted(pairs) == [(i, -i) for i in range(6)]

    tf = pytest.importorskip("tensorflow")
    signature = {"x": tf.TensorSpec(shape=(None,), dtype=tf.int64),
                 "entity_id": tf.TensorSpec(shape=(None,), dtype=tf.string)}
    tf_dataset = loader("tensorflow", tf_output_signature=signature)
    assert isinstance(tf_dataset, tf.data.Dataset)
    for _ in range(2):  # each iteration is a new epoch of the underlying loader
        batches = list(tf_dataset.as_numpy_iterator())
        assert [len(b["x"]) for b in batches] == [4, 2]
        assert sorted(int(v) for b in batches for v in b["x"]) == list(range(6))
        assert sorted(e.decode() for b in batches for e in b["entity_id"]) == [f"e{i}" for i in range(6)]


def test_package_naming_files_outside_is_refused(platform, client, cache):
    serve_package(platform, "evil", {
        "a_info.json": json.dumps({"files": ["a.txt"]}),
        "b_info.json": json.dumps({"files": ["ok.txt", "../outside"]}),
        "c_info.json": json.dumps({"files": ["/etc/passwd"]}),
        "a.txt": "fine",
    })
    with pytest.raises(ValueError) as excinfo:
        client.load_velto_dataset(dataset_id=7, version_no="1.0")
    assert str(excinfo.value) in {
        f'Failed to parse files: invalid value: string "{name}", expected a relative path inside the package folder'
        for name in ("../outside", "/etc/passwd")}


# ---- the builders ---------------------------------------------------------------


def test_selector_checks(platform):
    anonymous = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    with pytest.raises(ValueError, match="^Either dataset_id or dataset_name is required$"):
        anonymous.load_velto_dataset(version_no="1.0")
    with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
        anonymous.get_dataset_loader()
    platform.assert_no_request()


def test_get_dataset_loader_without_selectors_fails_in_the_lookup(client):
    with pytest.raises(ValueError, match=r"^dataset_id or dataset_name is required\.$"):
        client.get_dataset_loader()


@pytest.mark.parametrize("loader_type, outcome", [
    ("VELTO", velto_ryn.VeltoDataLoader),
    ("jax", "Unsupported loader_type: jax. Expected 'velto', 'pytorch', 'tensorflow', or 'transformers'."),
    (" velto", "Unsupported loader_type:  velto. Expected 'velto', 'pytorch', 'tensorflow', or 'transformers'."),
    ("\u0130", "Unsupported loader_type: i\u0307. Expected 'velto', 'pytorch', 'tensorflow', or 'transformers'."),
])
def test_loader_type_is_lower_cased_and_judged_after_the_read(client, package, platform, loader_type, outcome):
    selectors = package({"e0": {}})
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as excinfo:
            client.get_dataset_loader(**selectors, loader_type=loader_type)
        assert str(excinfo.value) == outcome
    else:
        assert type(client.get_dataset_loader(**selectors, loader_type=loader_type)) is outcome
    assert len(platform.requests()) == 2  # the lookups that found the package ran first


def test_dataset_name_is_ignored_beside_an_id(client, package, platform):
    dataset = client.load_velto_dataset(dataset_name="other", **package({"e0": {}}))
    assert len(dataset) == 1
    assert "other" not in platform.requests()[0].target


def test_unmatched_splits_give_an_empty_dataset(client, package, load):
    assert len(load(3, splits=["validation"])) == 0
    loader = client.get_dataset_loader(**package({"e0": {}}), splits=["test"])
    assert len(loader) == 0
    with pytest.raises(StopIteration):
        next(loader)


def test_argument_types_are_checked_before_any_request(client, platform):
    with pytest.raises(TypeError, match="^argument 'splits': "):
        client.load_velto_dataset(dataset_id=7, splits="train")
    with pytest.raises(TypeError, match="^argument 'batch_size': "):
        client.get_dataset_loader(dataset_id=7, batch_size="4")
    with pytest.raises(OverflowError):
        client.get_dataset_loader(dataset_id=7, batch_size=-1)
    platform.assert_no_request()


def test_tensorflow_needs_a_signature_after_the_read(client, package, platform):
    pytest.importorskip("tensorflow")
    with pytest.raises(ValueError, match=r"^loader_type='tensorflow' requires tf_output_signature, e\.g\. a nested "
                                         r"tf\.TensorSpec structure$"):
        client.get_dataset_loader(**package({"e0": {}}), loader_type="tensorflow")
    assert len(platform.requests()) == 2


def test_tensorflow_generator_columns(client, package, monkeypatch):
    # A stand-in tensorflow hands back the generator the adapter builds, so
    # its batches can be read as they are, before TensorFlow converts them.
    built = {}

    class Dataset:
        @staticmethod
        def from_generator(generator, output_signature):
            built.update(generator=generator, signature=output_signature)
            return "tf dataset"

    standin = types.ModuleType("tensorflow")
    standin.data = types.SimpleNamespace(Dataset=Dataset)
    monkeypatch.setitem(sys.modules, "tensorflow", standin)
    numpy = pytest.importorskip("numpy")
    entities = {"e0": info(annotations=[{"v": [1, 2]}]), "e1": info(annotations=[{"v": [3]}])}
    signature = object()
    result = client.get_dataset_loader(**package(entities), loader_type="tensorflow", batch_size=2, shuffle=False,
                                       transform=lambda s: s["annotations"][0]["v"], target_transform=len,
                                       transform_input_mode="sample", tf_output_signature=signature)
    assert result == "tf dataset" and built["signature"] is signature
    for _ in range(2):  # each call of the generator factory is a new epoch
        (batch,) = list(built["generator"]())
        assert list(batch) == ["x", "y", "entity_id"]
        order = list(batch["entity_id"])
        assert sorted(order) == ["e0", "e1"] and batch["entity_id"].dtype.kind == "U"
        # Ragged values cannot form one array: the column stays a plain list.
        assert batch["x"] == [{"e0": [1, 2], "e1": [3]}[e] for e in order]
        assert isinstance(batch["y"], numpy.ndarray) and batch["y"].tolist() == [3, 3]


def test_pytorch_gets_the_batch_size_unchanged(client, package):
    pytest.importorskip("torch")
    with pytest.raises(ValueError, match="batch_size"):
        client.get_dataset_loader(**package({"e0": {}}), loader_type="pytorch", batch_size=0)


@pytest.mark.parametrize("loader_type, missing, message", [
    ("pytorch", ["torch"], "PyTorch is required for loader_type='pytorch' but could not be imported"),
    ("transformers", ["torch"], "PyTorch is required for loader_type='transformers' but could not be imported"),
    ("transformers", ["transformers"], "transformers is required for loader_type='transformers' but could not be "
                                       "imported"),
    # Both packages are imported before anything is taken from torch, so a
    # torch without its DataLoader still reports the missing transformers.
    ("transformers", ["transformers", "torch.utils"], "transformers is required for loader_type='transformers' but "
                                                      "could not be imported"),
    ("tensorflow", ["tensorflow"], "TensorFlow is required for loader_type='tensorflow' but could not be imported"),
])
def test_missing_framework_package_is_named(client, package, monkeypatch, loader_type, missing, message):
    for name in missing:
        if "." in name:
            # A package whose submodule was never there: the attribute is missing.
            parent, child = name.split(".")
            monkeypatch.setitem(sys.modules, parent, types.ModuleType(parent))
        else:
            # A None entry in sys.modules makes the import fail as if the package were absent.
            monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ValueError) as excinfo:
        client.get_dataset_loader(**package({"e0": {}}), loader_type=loader_type)
    assert str(excinfo.value) == message
    # The package's own import error is dropped, not chained.
    assert excinfo.value.__cause__ is None and excinfo.value.__context__ is None


# ---- VeltoDataset -----------------------------------------------------------------


def test_index_access_and_iteration(load):
    dataset = load(3)
    order = order_of(dataset)
    assert sorted(order) == ["e0", "e1", "e2"]
    assert [dataset[i]["entity_id"] for i in (-1, -3, 1)] == [order[2], order[0], order[1]]
    for index in (-4, 3, 2**62):
        with pytest.raises(IndexError, match="^Index out of range$"):
            dataset[index]
    with pytest.raises(TypeError, match="^'str' object cannot be interpreted as an integer$"):
        dataset["0"]
    assert sorted(dataset[0]) == ["entity_id", "x"]


def test_sample_dict_without_transforms(load):
    dataset = load(entities={"cat": info(files=["c.png"], annotations=[{"f": 1.0, "big": 3000000000, "n": 2}])})
    sample = dataset[0]
    assert list(sample) == ["x", "entity_id"]
    x = sample["x"]
    assert list(x) == ["entity_id", "files", "annotations"]
    assert x["entity_id"] == "cat" and sample["entity_id"] == "cat"
    annotation = x["annotations"][0]
    assert annotation == {"f": 1.0, "big": 3000000000.0, "n": 2}
    assert type(annotation["f"]) is float and type(annotation["big"]) is float and type(annotation["n"]) is int
    (item_file,) = x["files"]
    assert type(item_file) is velto_ryn.ItemFile
    assert (item_file.file_id, item_file.file_name) == ("cat", "c.png")
    assert item_file.file.endswith("_1.0/c.png")
    # Every access builds new objects.
    assert dataset[0]["x"]["files"][0] is not item_file


def test_transforms_and_input_modes(load):
    seen = []

    def target(sample):
        seen.append(sample)
        return len(sample)

    dataset = load(entities={"e": info()}, target_transform=target)
    sample = dataset[0]
    assert list(sample) == ["x", "y", "entity_id"]
    assert sample["x"] is seen[0] and sample["y"] == 3 and sample["x"]["files"] is None

    def scrub(sample):
        del sample["entity_id"]
        sample["extra"] = 1
        return "x"

    dataset = load(entities={"e": info()}, transform=scrub, target_transform=lambda s: sorted(s),
                   transform_input_mode="Content")
    assert dataset[0] == {"x": "x", "y": ["annotations", "extra", "files"], "entity_id": "e"}


@pytest.mark.parametrize("files, message", [
    (None, "Sample['files'] is None; content loading requires at least one file"),
    ([], "Sample['files'] is empty; content loading requires at least one file"),
])
def test_content_mode_needs_a_file(load, files, message):
    entities = {"e": info() if files is None else info(files=files)}
    for mode in (None, "content"):
        dataset = load(entities=entities, transform=lambda x: x, transform_input_mode=mode)
        with pytest.raises(ValueError) as excinfo:
            dataset[0]
        assert str(excinfo.value) == message


def wav_bytes():
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes(b"\x00\x01" * 80)
    return buffer.getvalue()


def png_bytes():
    image_module = pytest.importorskip("PIL.Image")
    buffer = io.BytesIO()
    image_module.new("L", (3, 2)).save(buffer, format="PNG")
    return buffer.getvalue()


def test_content_loading_by_extension(load, package):
    pytest.importorskip("torchaudio")
    names = ["scan.JPG", "clip.Flac", "notes.MD", "data.parquet", "README", "wav"]
    files = {"scan.JPG": png_bytes(), "clip.Flac": wav_bytes(), "notes.MD": "# notes\n", "data.parquet": "x",
             "README": "r", "wav": wav_bytes()}
    entities = {f"e{i}": info(files=[name]) for i, name in enumerate(names)}

    image_module = pytest.importorskip("PIL.Image")
    torch = pytest.importorskip("torch")

    def describe(content):
        if isinstance(content, image_module.Image):
            return ("image", content.mode, content.size)
        if isinstance(content, torch.Tensor):
            return ("waveform", tuple(content.shape))
        return (type(content).__name__, content)

    dataset = load(entities=entities, files=files, transform=describe)
    results = {s["entity_id"]: s["x"] for s in dataset}
    folder = package.folder
    assert results == {
        "e0": ("image", "RGB", (3, 2)),
        "e1": ("waveform", (1, 80)),
        "e2": ("str", "# notes\n"),
        "e3": ("str", str(folder / "data.parquet")),
        "e4": ("str", str(folder / "README")),
        "e5": ("waveform", (1, 80)),
    }


def test_dataset_from_items_refuses_anything_else():
    assert len(velto_ryn.VeltoDataset([])) == 0
    for items, found in (("ab", "str"), (["ab"], "str"), ([1], "int")):
        with pytest.raises(TypeError, match=f"^argument 'items': '{found}' object cannot be converted to"):
            velto_ryn.VeltoDataset(items)
    with pytest.raises(TypeError, match="^argument 'transform_input_mode': "):
        velto_ryn.VeltoDataset([], transform_input_mode=1)


# ---- VeltoDataLoader --------------------------------------------------------------


@pytest.mark.parametrize("n, batch_size, drop_last, sizes", [
    (10, 4, False, [4, 4, 2]),
    (10, 4, True, [4, 4]),
    (8, 4, True, [4, 4]),
    (3, 0, False, [1, 1, 1]),
    (3, 5, False, [3]),
    (3, 5, True, []),
    (0, 2, False, []),
])
def test_batches_and_length(load, n, batch_size, drop_last, sizes):
    dataset = load(n) if n else velto_ryn.VeltoDataset([])
    loader = velto_ryn.VeltoDataLoader(dataset, batch_size=batch_size, shuffle=False, drop_last=drop_last)
    assert len(loader) == len(sizes)
    # The constructor prepared the first epoch: next() works without iter().
    batches = drain(loader)
    assert [len(b) for b in batches] == sizes
    assert [e for b in batches for e in entity_ids(b)] == order_of(dataset)[:sum(sizes)]
    assert loader.num_active_samples() == n and loader.excluded_count() == 0


def test_epochs_stop_for_good_until_iter(load):
    dataset = load(5)
    o = order_of(dataset)
    loader = velto_ryn.VeltoDataLoader(dataset, batch_size=2, shuffle=False)
    assert [entity_ids(b) for b in loader] == [o[0:2], o[2:4], o[4:]]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(loader)
    assert iter(loader) is loader
    assert entity_ids(next(loader)) == o[0:2]
    # Nested loops share the loader's one position.
    pairs = [(entity_ids(a), entity_ids(b)) for a in loader for b in loader]
    assert pairs == [(o[0:2], o[0:2]), (o[0:2], o[2:4]), (o[0:2], o[4:])]


def test_each_epoch_reshuffles(load):
    loader = velto_ryn.VeltoDataLoader(load(8), batch_size=3)
    orders = []
    for _ in range(12):
        order = [e for batch in loader for e in entity_ids(batch)]
        assert sorted(order) == [f"e{i}" for i in range(8)]
        orders.append(tuple(order))
    # Twelve equal orders out of 8! would mean no shuffling at all.
    assert len(set(orders)) > 1


def test_len_and_iter_do_not_disturb_each_other(load):
    loader = velto_ryn.VeltoDataLoader(load(6), batch_size=2)
    first = next(loader)
    assert len(loader) == 3
    rest = drain(loader)
    assert sorted(entity_ids(first) + [e for b in rest for e in entity_ids(b)]) == [f"e{i}" for i in range(6)]


def test_dropout_applies_at_the_next_epoch(load):
    dataset = load(entities={"a": {}, "b": {}, "b2": {}, "c": {}})
    everything = order_of(dataset)
    loader = velto_ryn.VeltoDataLoader(dataset, batch_size=10, shuffle=False)
    loader.set_excluded_entity_ids(["b", "b", "zzz"])
    assert len(list(iter(loader))[0]) == 4  # ids without dropout enabled change nothing
    loader.set_dropout_enabled(True)
    assert (loader.num_active_samples(), loader.excluded_count()) == (4, 0)
    assert len(loader) == 1
    assert entity_ids(next(iter(loader))) == [e for e in everything if e != "b"]
    assert (loader.num_active_samples(), loader.excluded_count()) == (3, 1)
    loader.clear_excluded_entity_ids()
    assert entity_ids(next(iter(loader))) == everything
    loader.set_excluded_entity_ids(("a", "b", "b2", "c"))
    with pytest.warns(UserWarning) as record:
        assert entity_ids(next(iter(loader))) == everything
        assert len(loader) == 1
    assert [str(w.message) for w in record] == [DROPOUT_WARNING, DROPOUT_WARNING]
    assert loader.excluded_count() == 0


def test_dropout_warning_as_error_keeps_the_previous_epoch(load):
    dataset = load(3)
    loader = velto_ryn.VeltoDataLoader(dataset, batch_size=1, shuffle=False)
    next(loader)
    loader.set_excluded_entity_ids(["e0", "e1", "e2"])
    loader.set_dropout_enabled(True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^VeltoDataLoader: dropout would leave 0 samples"):
            iter(loader)
        with pytest.raises(UserWarning):
            len(loader)
    assert entity_ids(next(loader)) == order_of(dataset)[1:2]


def test_dropout_on_an_empty_dataset_is_silent(load):
    loader = velto_ryn.VeltoDataLoader(velto_ryn.VeltoDataset([]))
    loader.set_excluded_entity_ids(["x"])
    loader.set_dropout_enabled(True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert list(loader) == [] and len(loader) == 0
    assert (loader.num_active_samples(), loader.excluded_count()) == (0, 0)


def test_a_failing_sample_loses_only_its_batch(load):
    bad = {}

    def transform(sample):
        if sample["entity_id"] == bad.get("id"):
            raise KeyError("bad sample")
        return 1

    dataset = load(5, transform=transform, transform_input_mode="sample")
    order = order_of(dataset)
    bad["id"] = order[1]
    loader = velto_ryn.VeltoDataLoader(dataset, batch_size=2, shuffle=False)
    with pytest.raises(KeyError, match="bad sample"):
        next(loader)
    assert entity_ids(next(loader)) == order[2:4]


def test_transform_calling_back_into_its_loader(load):
    outcomes = []
    holder = {}

    def transform(sample):
        for call in (lambda: holder["loader"].set_dropout_enabled(True), lambda: len(holder["loader"]),
                     lambda: holder["loader"].num_active_samples(), lambda: next(holder["loader"]),
                     lambda: len(holder["dataset"])):
            try:
                outcomes.append(call())
            except RuntimeError as error:
                outcomes.append(str(error))
        return sample

    dataset = load(1, transform=transform, transform_input_mode="sample")
    holder["dataset"] = dataset
    holder["loader"] = velto_ryn.VeltoDataLoader(dataset)
    next(holder["loader"])
    assert outcomes[:4] == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed",
                            "Already borrowed"]
    assert outcomes[4] == 1  # the dataset is only read, so it stays reachable
    outcomes.clear()
    holder["loader"] = None


@pytest.mark.parametrize("call, error, message", [
    (lambda: velto_ryn.VeltoDataLoader([]), TypeError,
     "argument 'dataset': 'list' object cannot be converted to 'VeltoDataset'"),
    (lambda: velto_ryn.VeltoDataLoader(velto_ryn.VeltoDataset([]), batch_size=-1), OverflowError, None),
    (lambda: velto_ryn.VeltoDataLoader(velto_ryn.VeltoDataset([]), shuffle=1), TypeError,
     "argument 'shuffle': "),
    (lambda: velto_ryn.VeltoDataLoader(velto_ryn.VeltoDataset([])).set_excluded_entity_ids("abc"), TypeError,
     "argument 'ids': "),
    (lambda: velto_ryn.VeltoDataLoader(velto_ryn.VeltoDataset([])).set_excluded_entity_ids([1]), TypeError,
     "argument 'ids': "),
])
def test_loader_argument_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    if message:
        assert str(excinfo.value).startswith(message)


def test_loader_holds_its_dataset_until_it_is_freed(load):
    dataset = load(2)
    before = sys.getrefcount(dataset)
    loader = velto_ryn.VeltoDataLoader(dataset, batch_size=2)
    assert sys.getrefcount(dataset) == before + 1
    del loader
    assert sys.getrefcount(dataset) == before


# ---- DataLoaderHelper -------------------------------------------------------------


def test_peek_batch(load):
    helper = velto_ryn.DataLoaderHelper
    assert helper.peek_batch([5, 6]) == 5
    with pytest.raises(StopIteration):
        helper.peek_batch([])
    dataset = load(2)
    loader = velto_ryn.VeltoDataLoader(dataset, batch_size=1, shuffle=False)
    list(loader)
    # The peek starts a new epoch of the exhausted loader.
    assert entity_ids(helper.peek_batch(loader=loader)) == order_of(dataset)[:1]
    assert entity_ids(next(loader)) == order_of(dataset)[1:]
    with pytest.raises(TypeError, match="^No constructor defined for DataLoaderHelper$"):
        helper()


def test_infer_tf_output_signature():
    tf = pytest.importorskip("tensorflow")
    import numpy
    import torch

    infer = velto_ryn.DataLoaderHelper.infer_tf_output_signature

    def spec(shape, dtype):
        return tf.TensorSpec(shape=shape, dtype=dtype)

    assert infer([{"n": 1, "s": "a"}, {"n": 2, "s": "b"}]) == {"n": spec((None,), tf.int64),
                                                                "s": spec((None,), tf.string)}
    assert infer([True, False]) == spec((None,), tf.bool)
    assert infer([]) == spec((None,), tf.float32)
    assert infer(3) == spec((), tf.int64)
    assert infer([[1, 2], [3, 4]]) == spec((None, 2), tf.as_dtype(numpy.array([1]).dtype))
    assert infer([torch.zeros(2, 3)]) == spec((None, 2, 3), tf.float32)
    assert infer(torch.zeros(4, dtype=torch.int32)) == spec((4,), tf.int32)
    assert infer(tf.constant([1.5])) == spec((1,), tf.float32)
    # Only the first element decides: later elements lacking a key give None.
    assert infer([{"a": 1.5, "b": "x"}, {"a": 2.5, "c": 1}]) == {"a": spec((None,), tf.float32),
                                                                  "b": spec((None,), tf.string)}


def test_make_tf_loader_calls_the_client_twice():
    tf = pytest.importorskip("tensorflow")
    calls = []

    class Client:
        def get_dataset_loader(self, **kwargs):
            calls.append(dict(kwargs))
            return [[{"x": 1, "entity_id": "e"}]] if kwargs["loader_type"] == "velto" else "tf loader"

    given = {"dataset_id": 7, "loader_type": "pytorch", "tf_output_signature": "mine"}
    assert velto_ryn.DataLoaderHelper.make_tf_loader(Client(), given) == "tf loader"
    assert given == {"dataset_id": 7, "loader_type": "pytorch", "tf_output_signature": "mine"}
    expected_signature = {"x": tf.TensorSpec(shape=(None,), dtype=tf.int64),
                          "entity_id": tf.TensorSpec(shape=(None,), dtype=tf.string)}
    assert calls == [{"dataset_id": 7, "loader_type": "velto", "tf_output_signature": "mine"},
                     {"dataset_id": 7, "loader_type": "tensorflow", "tf_output_signature": expected_signature}]
    calls.clear()
    velto_ryn.DataLoaderHelper.make_tf_loader(client=Client())
    assert calls[0] == {"loader_type": "velto"}
    with pytest.raises(TypeError, match="^argument 'loader_kwargs': 'list' object cannot be converted to 'dict'$"):
        velto_ryn.DataLoaderHelper.make_tf_loader(Client(), [])
    with pytest.raises(AttributeError):
        velto_ryn.DataLoaderHelper.make_tf_loader(object())


def test_make_tf_loader_with_a_real_client(client, package, platform):
    tf = pytest.importorskip("tensorflow")
    entities = {f"e{i}": info(annotations=[{"v": i}]) for i in range(3)}
    selectors = package(entities)
    script_lookups(platform, package.folder.name[:-len("_1.0")])  # the second call finds the same folder
    tf_dataset = velto_ryn.DataLoaderHelper.make_tf_loader(client, dict(
        selectors, batch_size=2, shuffle=False, transform=lambda s: s["annotations"][0]["v"],
        transform_input_mode="sample"))
    batches = list(tf_dataset.as_numpy_iterator())
    assert [len(b["x"]) for b in batches] == [2, 1]
    pairs = [(e.decode(), int(x)) for b in batches for e, x in zip(b["entity_id"], b["x"])]
    assert sorted(pairs) == [("e0", 0), ("e1", 1), ("e2", 2)]
    assert isinstance(tf_dataset, tf.data.Dataset)


def test_a_thread_bound_transform_fails_in_the_tensorflow_loader(client, package):
    # TensorFlow runs the generator on threads of its own, so the transform is
    # called away from the thread that made it (as the README says).
    tf = pytest.importorskip("tensorflow")
    tf_dataset = client.get_dataset_loader(
        **package({"e0": info()}), loader_type="tensorflow", transform=velto_ryn.RandomCrop(1, 1, seed=1),
        transform_input_mode="sample", tf_output_signature={"x": tf.TensorSpec(shape=(None,), dtype=tf.int64)})
    with pytest.raises(tf.errors.UnknownError,
                       match="InternalFault: velto_ryn::transforms::vision::RandomCrop is unsendable, "
                             "but sent to another thread"):
        list(tf_dataset.as_numpy_iterator())
