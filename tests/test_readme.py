"""The README's Python snippets, run as written against the fake platform.

They run in README order in one namespace, as a reader following the page
would, with the base URL as the only change. The platform plays what they
ask for: the image dataset "street signs", whose version 1.0 is published as
two shards, and inference 41 of the model "signs-classifier", which takes
uploads. Every reply repeats, so the README may call things in any order and
as often as it likes; what must have happened is checked at the end.
"""
import io
import json
import pathlib
import re
import traceback

import pytest

from fake_platform.archives import zip_bytes

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BASE_URL = "https://velto.example.com"
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)

LOGIN = "/user-micro-services/v2/session/new"
LOGOUT = "/user-micro-services/v2/session"
FILTER = "/data-micro-services/v2/datasets/filter"
VERSION = "/data-micro-services/v2/datasets/versions/7/1.0"
MODEL_ID, INFERENCE_ID = "signs-classifier", 41
INFERENCE = f"/model-micro-services/v2/models/inferences/{MODEL_ID}/{INFERENCE_ID}"
UPLOADS = f"/model-micro-services/v2/models/inferences/files/{MODEL_ID}/{INFERENCE_ID}"

# entity id -> (label, split, image size); the sizes differ so that the
# PyTorch snippet's batches stack only after its resize.
SIGNS = {
    "stop-1": ("stop", "train", (40, 30)),
    "stop-2": ("stop", "train", (64, 64)),
    "yield-1": ("yield", "train", (20, 50)),
    "yield-2": ("yield", "test", (33, 33)),
}
# What the upload snippets send, relative to the folder they run in.
LOCAL_FILES = {
    "checkpoints/model.safetensors": b"weights " * 64,
    "checkpoints/optimizer.pt": b"optimizer state",
    "config.json": b'{"classes": ["stop", "yield"]}',
    "metrics.csv": b"split,accuracy\ntest,1.0\n",
}


def readme_snippets():
    """(first line in README.md, code) of every Python block, in order."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, block.start(1)) + 1, block.group(1)) for block in PYTHON_BLOCK.finditer(text)]


def png(size):
    from PIL import Image

    buffer = io.BytesIO()
    Image.new("RGB", size, (200, 30, 30)).save(buffer, format="PNG")
    return buffer.getvalue()


def package_shards():
    members = {}
    for entity_id, (label, split, size) in SIGNS.items():
        members[f"{entity_id}_info.json"] = json.dumps(
            {"files": [f"images/{entity_id}.png"], "annotations": [{"label": label}], "split": split})
        members[f"images/{entity_id}.png"] = png(size)
    names = sorted(members)
    return {"part-1.zip": zip_bytes({n: members[n] for n in names[::2]}),
            "part-2.zip": zip_bytes({n: members[n] for n in names[1::2]})}


def play_the_platform(platform):
    dataset = {"datasetId": 7, "datasetName": "street signs", "datasetType": 1,
               "datasetTypeInterp": "Image Classification", "datasetShortInfo": "Signs seen from a car",
               "datasetStatus": 1, "datasetStatusInterp": "Active", "datasetTags": "Image Classification,signs",
               "publishType": 1, "createdOn": "2026-11-02", "modifiedOn": "2026-12-01",
               "selectedVersionNo": "1.0", "selectedVersionBuildStatus": "ready"}
    version = {"id": 3, "userId": 1, "datasetId": 7, "versionAvailability": 1, "versionNo": "1.0",
               "versionRemark": "first cut", "publishType": 1, "createdOn": "2026-12-01", "modifiedOn": "2026-12-01"}
    shards = package_shards()
    scripts = [
        {"method": "POST", "path": LOGIN,
         "json": {"userId": 1, "userName": "ada", "userTypeId": 2, "userTypeDetails": {"userTypeId": 2},
                  "token": "readme-token"}},
        {"method": "DELETE", "path": LOGOUT, "status": 204},
        {"method": "GET", "path": FILTER, "json": {"items": [dataset], "total": 1, "page": 1, "size": 20, "pages": 1}},
        {"method": "GET", "path": VERSION, "json": version},
        {"method": "GET", "path": f"{VERSION}/package",
         "json": {"buildStatus": "ready", "shards": [{"name": name} for name in shards]}},
        *({"method": "GET", "path": f"{VERSION}/package/shards/{name}", "body": data} for name, data in shards.items()),
        {"method": "GET", "path": f"{INFERENCE}/package", "json": {"files": []}},
        {"method": "POST", "path": UPLOADS, "json": {"fileId": "f-1"}},
    ]
    platform.script_many([dict(script, repeat=True) for script in scripts])


def test_readme_snippets_run_as_written(platform, tmp_path, monkeypatch):
    for needed in ("numpy", "PIL", "torch"):  # the loading snippets use them
        pytest.importorskip(needed)
    snippets = readme_snippets()
    assert snippets, "README.md has no Python snippets"
    assert any(BASE_URL in code for _, code in snippets), f"no snippet logs in at {BASE_URL}"

    cache = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache))
    work = tmp_path / "work"
    for name, data in LOCAL_FILES.items():
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).write_bytes(data)
    monkeypatch.chdir(work)
    play_the_platform(platform)

    namespace = {"__name__": "__readme__"}
    for line, code in snippets:
        # Padded so that a traceback names the snippet's own lines in README.md.
        source = "\n" * (line - 1) + code.replace(BASE_URL, platform.url)
        failure = None
        try:
            exec(compile(source, str(README), "exec"), namespace)
        except Exception:
            failure = traceback.format_exc()
        if failure:
            pytest.fail(f"the snippet at README.md line {line} failed:\n{failure}", pytrace=False)

    requests = platform.requests()
    routes = [(r.method, r.target.split("?")[0]) for r in requests]
    # Both ways of logging in, and out again.
    assert routes.count(("POST", LOGIN)) == 2 and routes.count(("DELETE", LOGOUT)) == 2
    # Each shard came once; every later load found the version in the cache.
    for name in ("part-1.zip", "part-2.zip"):
        assert routes.count(("GET", f"{VERSION}/package/shards/{name}")) == 1, routes
    folder = cache / "velto-framework" / "datasets" / "street signs_1.0"
    assert (folder / ".velto-cache-complete").is_file()
    assert sorted(p.name for p in (folder / "images").iterdir()) == [f"{e}.png" for e in sorted(SIGNS)]
    # Every local file went up once, folders walked.
    uploads = [r.body for r in requests if (r.method, r.target.split("?")[0]) == ("POST", UPLOADS)]
    for name, data in LOCAL_FILES.items():
        assert sum(data in body for body in uploads) == 1, name
    assert len(uploads) == len(LOCAL_FILES)
