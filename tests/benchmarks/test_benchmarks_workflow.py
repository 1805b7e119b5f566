"""The Benchmarks workflow object: loading, project files, saved results and
the evaluation set as dataset items."""
import json
import os
import subprocess

import pytest

import velto_ryn
from benchmark_support import BASE, MARKER
from fake_platform.archives import zip_bytes


def blob_id(data: bytes) -> str:
    return subprocess.run(["git", "hash-object", "--stdin"], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


def test_a_fresh_object_sends_nothing(client, platform, expect_error):
    benchmark = client.load_benchmark(benchmark_id="")
    assert type(benchmark).__name__ == "Benchmarks" and not hasattr(velto_ryn, "Benchmarks")
    assert (benchmark.benchmark_id, benchmark.get_model_id(), benchmark.saved_result) == ("", None, None)
    assert benchmark.debug_benchmark_details() == "No benchmark details loaded"
    benchmark.set_model_id("")
    assert benchmark.get_model_id() == ""
    expect_error(lambda: type(benchmark)(), TypeError, "No constructor defined for Benchmarks")
    expect_error(lambda: client.load_benchmark(5), TypeError, prefix="argument 'benchmark_id': ")
    expect_error(lambda: benchmark.set_model_id(None), TypeError, prefix="argument 'model_id': ")
    platform.assert_no_request()


def test_the_object_keeps_the_login_it_was_loaded_with(log_in, platform, cache, second_platform):
    client = log_in("first")
    benchmark = client.load_benchmark("b1")
    platform.script("DELETE", "/user-micro-services/v2/session", json={})
    client.close()
    client.set_base_url(second_platform.url)
    platform.script("GET", f"{BASE}/b1", json={"benchmarkId": "b1", "datasetId": 1, "datasetVersionId": 2,
                                               "benchmarkStatus": 1, "userId": 3})
    platform.script("GET", f"{BASE}/datasets/b1/package", json={})
    platform.script("GET", f"{BASE}/datasets/download/b1", body=zip_bytes({"e_info.json": "{}"}))
    items = benchmark.dataset()
    assert [item.entity_id for item in items] == ["e"]
    requests = [r for r in platform.requests() if r.method == "GET"]
    assert [r.header("Authorization") for r in requests] == ["Bearer first"] * 3
    second_platform.assert_no_request()
    # Loaded from a client without a login, it never gains one.
    anonymous = velto_ryn.VeltoRynClient(platform.url, "me", "pw").load_benchmark("b2")
    with pytest.raises(PermissionError):
        anonymous.dataset()


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project with src/ (and a decoy deeper down); the working directory
    three levels below its root."""
    root = tmp_path / "project"
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "src" / "main.py").write_bytes(b"print(1)\n")
    (root / "src" / "pkg" / "util.ts").write_bytes(b"export {}\n")
    (root / "src" / "notes.txt").write_bytes(b"not source\n")
    (root / "src" / ".hidden").mkdir()
    (root / "src" / ".hidden" / "x.py").write_bytes(b"x\n")
    deep = root / "a" / "b" / "c"
    deep.mkdir(parents=True)
    monkeypatch.chdir(deep)
    return root


def test_setup_project_describes_the_nearest_src(client, project):
    benchmark = client.load_benchmark("b1")
    assert benchmark.setup_project() is None
    result = benchmark.save_benchmark([{"entityId": "e1"}])
    files = sorted(result.to_dict()["fileInformation"], key=lambda f: f["fileName"])
    assert files == [
        {"fileHash": blob_id(b"print(1)\n"), "fileName": "main.py", "fileSize": 9, "fileType": "Python"},
        {"fileHash": blob_id(b"export {}\n"), "fileName": "util.ts", "fileSize": 10, "fileType": "TypeScript"},
    ]
    assert "modelInformation" not in result.to_dict()
    # A nearer src wins, and a new setup refreshes the saved result.
    (project / "a" / "src").mkdir()
    (project / "a" / "src" / "near.py").write_bytes(b"")
    benchmark.setup_project()
    assert [f["fileName"] for f in benchmark.saved_result.to_dict()["fileInformation"]] == ["near.py"]


def test_setup_project_without_a_src_above(client, tmp_path, monkeypatch):
    benchmark = client.load_benchmark("b1")
    # A working directory that is gone has no folders above it at all, on
    # any machine.
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(ValueError, match="^Could not locate project src directory$"):
        benchmark.setup_project()
    # Climbing to the root finds nothing, unless the machine has a /src:
    # that one would be the nearest.
    if not os.path.isdir("/src"):
        monkeypatch.chdir("/")
        with pytest.raises(ValueError, match="^Could not locate project src directory$"):
            benchmark.setup_project()


@pytest.mark.parametrize("predictions, metrics, shown", [
    ([{"entityId": "e1", "predicted": None}], None, [{"entityId": "e1"}]),
    ([{"entityId": "e1", "prediction": "cat", "original": {"b": [None], "a": 1}}], None,
     [{"entityId": "e1", "original": {"a": 1, "b": [None]}}]),
    ([["e1", 1, 2], ("e2",)], None, [{"entityId": "e1", "original": 1, "predicted": 2}, {"entityId": "e2"}]),
    ([{"entityId": "e"}], {"i": 7, "f": 7.0, "big": 3000000000, "t": True, "s": [], "fl": [1, 2.5], "il": [1, 2],
                           "m": {"x": 0.5, "y": ["a", "b"]}},
     {"big": 3000000000.0, "f": 7.0, "fl": [1.0, 2.5], "i": 7, "il": [1, 2], "m": {"x": 0.5, "y": ["a", "b"]},
      "s": [], "t": True}),
])
def test_saved_results_as_dicts(client, tmp_path, predictions, metrics, shown):
    benchmark = client.load_benchmark("b'1")
    model = tmp_path / "model"
    model.mkdir()
    result = benchmark.save_benchmark(predictions, metrics, str(model))
    as_dict = result.to_dict()
    assert list(as_dict) == ["benchmarkId", "modelId", "modelInformation", "results"]
    assert (as_dict["benchmarkId"], as_dict["modelId"], as_dict["modelInformation"]) == ("b'1", "", [])
    if metrics is None:
        assert as_dict["results"] == {"metrics": {}, "predictions": shown}
    else:
        assert as_dict["results"]["metrics"] == shown and list(as_dict["results"]["metrics"]) == sorted(shown)
    assert repr(result).startswith(f"BenchmarkResult(benchmark_id='b'1', predictions={len(predictions)}, ")
    # Each read is a new object; none can be changed.
    first, second = benchmark.saved_result, benchmark.saved_result
    assert first is not second and first.to_dict() == second.to_dict() == as_dict
    first.to_dict()["modelId"] = "changed"
    assert first.to_dict()["modelId"] == ""
    with pytest.raises(AttributeError):
        first.benchmark_id = "x"


@pytest.mark.parametrize("predictions, metrics, message", [
    (None, None, "Failed to decode predictions: invalid type: null, expected a sequence at line 1 column 4"),
    ([{"entityId": 5}], None, "Failed to decode predictions: invalid type: integer `5`, expected a string "
                              "at line 1 column 15"),
    ([[]], None, "Failed to decode predictions: invalid length 0, expected struct Prediction with 3 elements "
                 "at line 1 column 3"),
    ([{"entityId": "e"}], {"m": float("nan")}, "Failed to parse metrics JSON: expected value at line 1 column 7"),
    ([{"entityId": "e"}], [1], "Failed to decode metrics: invalid type: sequence, expected a map"),
    *[([{"entityId": "e"}], {"m": bad}, "Failed to decode metrics: data did not match any variant of untagged "
                                        "enum MetricValue")
      for bad in ([1, "a"], [[1, 2]], [None], {"a": None}, {"a": 0.5, "b": None}, None)],
    ([], None, "save_benchmark requires predictions and either setup_project(), model_path, or prior model "
               "metadata."),
])
def test_save_benchmark_refusals_change_nothing(client, tmp_path, expect_error, predictions, metrics, message):
    benchmark = client.load_benchmark("b1")
    model = tmp_path / "model"
    model.mkdir()
    benchmark.save_benchmark([{"entityId": "first"}], None, str(model))
    expect_error(lambda: benchmark.save_benchmark(predictions, metrics, str(model)), ValueError, message)
    assert benchmark.saved_result.to_dict()["results"]["predictions"] == [{"entityId": "first"}]


def test_model_folder_markers_and_prior_model_metadata(client, tmp_path, expect_error):
    benchmark = client.load_benchmark("b1")
    expect_error(lambda: benchmark.save_benchmark([{"entityId": "e"}]), ValueError, prefix="save_benchmark requires")
    expect_error(lambda: benchmark.save_benchmark([{"entityId": "e"}], model_path=""), ValueError,
                 prefix="save_benchmark requires")
    model = tmp_path / "model"
    (model / "sub").mkdir(parents=True)
    (model / "sub" / "deep.bin").write_bytes(b"deep")
    (model / "w.bin").write_bytes(b"\x00\x01")
    (model / "config.json").write_bytes(b"{}")
    (model / "Makefile").write_bytes(b"")
    os.symlink(model / "w.bin", model / "link.pt")
    expect_error(lambda: benchmark.save_benchmark([{"entityId": "e"}], model_path=str(model / "w.bin")), ValueError,
                 f"Failed to read model path '{model / 'w.bin'}': Not a directory")
    result = benchmark.save_benchmark([{"entityId": "e"}], model_path=str(model))
    markers = {m["fileName"]: m for m in result.to_dict()["modelInformation"]}
    assert markers == {
        "w.bin": {"fileName": "w.bin", "fileType": "bin", "fileSize": 2, "fileHash": blob_id(b"\x00\x01")},
        "config.json": {"fileName": "config.json", "fileType": "json", "fileSize": 2, "fileHash": blob_id(b"{}")},
        "Makefile": {"fileName": "Makefile", "fileType": "", "fileSize": 0, "fileHash": blob_id(b"")},
        "link.pt": {"fileName": "link.pt", "fileType": "pt", "fileSize": 2, "fileHash": blob_id(b"\x00\x01")},
    }
    # Without a model path the earlier model information is reused.
    again = benchmark.save_benchmark([["e2"]], {"a": 1}, "")
    assert again.to_dict()["modelInformation"] == result.to_dict()["modelInformation"]
    assert repr(again) == "BenchmarkResult(benchmark_id='b1', predictions=1, metrics=1, files=4)"
    assert benchmark.saved_result.to_dict() == again.to_dict()


def write_evaluation_set(cache, benchmark_id, files):
    folder = cache / benchmark_id
    folder.mkdir(parents=True)
    for name, content in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    (folder / MARKER).write_text("ok")
    return folder


def test_dataset_items_from_the_description_files(client, platform, cache):
    folder = write_evaluation_set(cache, "b1", {
        "a_info.json": json.dumps({"annotations": [{"label": "cat", "box": [1, 2]}], "files": ["img.png", "l/i.txt"]}),
        "x_info.json_info.json": json.dumps({"files": [], "annotations": [{"label": None}]}),
        "_info.json": "not json",
        "bad_files_info.json": json.dumps({"files": ["ok.png", 5]}),
        "up_info.json": json.dumps({"files": ["a.png", "../outside.txt"]}),
        "abs_info.json": json.dumps({"files": ["/etc/passwd"]}),
        "win_info.json": json.dumps({"files": ["C:\\x.txt"]}),
        "latin_info.json": b'{"files": ["\xe9"]}',
        "A_INFO.JSON": "{}",
        "a_info.json.bak": "{}",
        "c_info.json/inner_info.json": "{}",
        "sub/d_info.json": "{}",
    })
    os.symlink(folder / "a_info.json", folder / "link_info.json")
    benchmark = client.load_benchmark("b1")
    items = benchmark.dataset()
    by_id = {item.entity_id: item for item in items}
    assert sorted(by_id) == ["", "a", "abs", "bad_files", "latin", "up", "win", "x"]
    a = by_id["a"]
    assert [(f.file_id, f.file_name, f.file) for f in a.files] == [
        ("a", "img.png", str(folder / "img.png")), ("a", "l/i.txt", str(folder / "l" / "i.txt"))]
    assert a.annotations == [{"box": [1, 2], "label": "cat"}] and a.split == "train"
    assert (by_id["x"].files, by_id["x"].annotations) == ([], None)
    # Unreadable or out-of-folder lists give an item without files.
    for name in ("", "bad_files", "up", "abs", "win", "latin"):
        assert (by_id[name].files, by_id[name].annotations) == (None, None), name
    platform.assert_no_request()
    # A second call reads the folder again and returns new objects.
    again = benchmark.dataset()
    assert sorted(item.entity_id for item in again) == sorted(by_id) and again[0] is not items[0]


def test_dataset_without_description_files(client, platform, cache, expect_error):
    write_evaluation_set(cache, "b1", {"data.txt": "x"})
    benchmark = client.load_benchmark("b1")
    expect_error(lambda: benchmark.dataset(), ValueError, "No dataset items found in directory.")
    expect_error(lambda: benchmark.dataset(5), TypeError, prefix="argument 'dataset_path': ")
