"""The source folders form layers that include one way only.

LAYERS below is the map: each folder of src/ with the folders it may
include. A subfolder with a line of its own is a layer above its folder;
any other subfolder belongs to its folder's layer. Files directly in src/ (the module entry, the class catalogue, the
client's class and the module functions) sit on top and may include
anything; nothing includes them. docs/developing.md shows the same map.
"""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

PYTHON_FREE = {"core", "net", "utils", "ml_tags"}

LAYERS = {
    # Python-free: errors, text rules, formatting, JSON, record field
    # tables, secrets, thread ids.
    "core": set(),
    # The CPython machinery: references, errors at the boundary, argument
    # handling, trampolines, type building, class objects, the JSON bridge.
    "binding": {"core"},
    # Python-free transport: HTTP client, URLs and queries, the worker
    # runtime, multipart forms, failure mapping.
    "net": {"core"},
    # Python-free local storage: cache folders, ZIP, packages, files, git.
    "utils": {"core", "net"},
    "ml_tags": {"core"},
    # The client object, the request core and the session.
    "client": {"core", "binding", "net"},
    "datasets": {"core", "binding", "net", "utils", "ml_tags", "client"},
    # Data loading (the package reader, VeltoDataset, VeltoDataLoader, the
    # loader builders) stands on the dataset records and methods beside it;
    # they never reach up into it.
    "datasets/loading": {"core", "binding", "net", "utils", "ml_tags", "client", "datasets"},
    "transforms": {"core", "binding"},
    "model_artifacts": {"core", "binding", "net", "utils", "client"},
    "models_api": {"core", "binding", "net", "utils", "client", "datasets", "model_artifacts"},
    # The writer attaches a pipeline to the inference it created.
    "inference_writer": {"core", "binding", "net", "utils", "client", "datasets", "model_artifacts",
                         "models_api", "pipeline_detect"},
    "pipeline_detect": {"core", "binding", "net", "utils", "client", "models_api"},
    "benchmarks": {"core", "binding", "net", "utils", "client", "datasets", "model_artifacts", "models_api",
                   "inference_writer", "pipeline_detect"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def source_files():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def folder_layer(parts):
    """The layer of a file given by its parts below src/: a subfolder with a
    line of its own in LAYERS is a layer of its own, any other subfolder
    belongs to its top folder's; None for the top level."""
    if len(parts) > 2 and "/".join(parts[:2]) in LAYERS:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else None


def layer_of(path):
    return folder_layer(path.relative_to(SRC).parts)


def includes(path):
    return [(kind, name) for kind, name in INCLUDE.findall(path.read_text(encoding="utf-8"))]


def test_every_folder_has_a_place_in_the_map():
    folders = sorted({layer_of(p) for p in source_files()} - {None})
    assert [f for f in folders if f not in LAYERS] == []


@pytest.mark.parametrize("path", source_files(), ids=lambda p: str(p.relative_to(SRC)))
def test_includes_go_down_the_layers(path):
    layer = layer_of(path)
    wrong = []
    for kind, name in includes(path):
        if kind == "<":
            if name == "Python.h" and layer in PYTHON_FREE:
                wrong.append(name)
            continue
        target = folder_layer(pathlib.PurePosixPath(name).parts)
        if target is None:
            # A header of the top level: only the top level includes it.
            if layer is not None:
                wrong.append(name)
        elif layer is not None and target != layer and target not in LAYERS[layer]:
            wrong.append(name)
    assert wrong == []


METHOD_LIST = re.compile(r"^MethodRows (\w+)\(\)( \{|;)", re.MULTILINE)


def test_method_lists_are_defined_in_the_layer_that_declares_them():
    # A list of a higher layer declared in a lower layer's header would let
    # the lower layer call up into it without any include showing it.
    declared, defined = {}, {}
    for path in source_files():
        for name, end in METHOD_LIST.findall(path.read_text(encoding="utf-8")):
            (defined if end == " {" else declared)[name] = layer_of(path)
    assert {name: (declared[name], layer) for name, layer in defined.items()
            if name in declared and declared[name] != layer} == {}
