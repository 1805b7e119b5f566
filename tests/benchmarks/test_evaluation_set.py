"""The evaluation-set download: routes, fallbacks and the cache."""
import pytest

import velto_ryn
from benchmark_support import BASE, DATASETS, MARKER
from fake_platform.archives import zip_bytes

ARCHIVE = zip_bytes({"e1_info.json": '{"files": ["e1.txt"]}', "e1.txt": "one"})
DETAILS = {"benchmarkId": "b1", "datasetId": 7, "datasetVersionId": 8, "datasetVersionNo": "2.0",
           "benchmarkStatus": 4, "userId": 9}


def details(**changes):
    return dict(DETAILS, **changes)


# (kwargs, scripts as (verb, path, fields), the targets expected in order)
ROUTES = {
    "ids given: data service, one archive": (
        {"dataset_id": 5, "version_no": "v 1/2"},
        [("GET", f"{DATASETS}/versions/5/v%201%2F2/package", {"json": {"shards": [{"name": "only.zip"}]}}),
         ("GET", f"{DATASETS}/versions/archive/5/v%201%2F2", {"body": ARCHIVE})],
        [f"{DATASETS}/versions/5/v%201%2F2/package", f"{DATASETS}/versions/archive/5/v%201%2F2"]),
    "version from the details, shards": (
        {"dataset_id": 7},
        [("GET", f"{BASE}/b1", {"json": details(datasetVersionNo="2.0")}),
         ("GET", f"{DATASETS}/versions/7/2.0/package",
          {"json": {"shards": [{"name": "p/one.zip"}, {"name": "two two.zip"}]}}),
         ("GET", f"{DATASETS}/versions/7/2.0/package/shards/p/one.zip", {"body": zip_bytes({"e1.txt": "one"})}),
         ("GET", f"{DATASETS}/versions/7/2.0/package/shards/two%20two.zip",
          {"body": zip_bytes({"e1_info.json": "{}"})})],
        [f"{BASE}/b1", f"{DATASETS}/versions/7/2.0/package", f"{DATASETS}/versions/7/2.0/package/shards/p/one.zip",
         f"{DATASETS}/versions/7/2.0/package/shards/two%20two.zip"]),
    "a float dataset id: proxy": (
        {},
        [("GET", f"{BASE}/b1", {"json": details(datasetId=12.0)}),
         ("GET", f"{BASE}/datasets/b1/package", {"status": 404, "json": {"detail": "none"}}),
         ("GET", f"{BASE}/datasets/download/b1", {"body": ARCHIVE})],
        [f"{BASE}/b1", f"{BASE}/datasets/b1/package", f"{BASE}/datasets/download/b1"]),
    "dataset id 0 given: the caller's value wins, proxy": (
        {"dataset_id": 0, "version_no": "2.0"},
        [("GET", f"{BASE}/b1", {"json": DETAILS}),
         ("GET", f"{BASE}/datasets/b1/package", {"json": {"shards": [{"name": "a.zip"}], "legacySingleZip": True}}),
         ("GET", f"{BASE}/datasets/download/b1", {"body": ARCHIVE})],
        [f"{BASE}/b1", f"{BASE}/datasets/b1/package", f"{BASE}/datasets/download/b1"]),
    "data service refuses (403): proxy shards": (
        {"dataset_id": 5, "version_no": "1.0"},
        [("GET", f"{DATASETS}/versions/5/1.0/package", {"status": 403, "json": {"detail": "no"}}),
         ("GET", f"{BASE}/datasets/b1/package", {"json": {"shards": [{"name": "x/1.zip"}, {"name": "2.zip"}]}}),
         ("GET", f"{BASE}/datasets/b1/package/shards/x/1.zip", {"body": zip_bytes({"e1.txt": "one"})}),
         ("GET", f"{BASE}/datasets/b1/package/shards/2.zip", {"body": zip_bytes({"e1_info.json": "{}"})})],
        [f"{DATASETS}/versions/5/1.0/package", f"{BASE}/datasets/b1/package",
         f"{BASE}/datasets/b1/package/shards/x/1.zip", f"{BASE}/datasets/b1/package/shards/2.zip"]),
    "the data service's archive is missing (404): proxy": (
        {"dataset_id": 5, "version_no": "1.0"},
        [("GET", f"{DATASETS}/versions/5/1.0/package", {"json": {}}),
         ("GET", f"{DATASETS}/versions/archive/5/1.0", {"status": 404, "json": {"detail": "gone"}}),
         ("GET", f"{BASE}/datasets/b1/package", {"json": {}}),
         ("GET", f"{BASE}/datasets/download/b1", {"body": ARCHIVE})],
        [f"{DATASETS}/versions/5/1.0/package", f"{DATASETS}/versions/archive/5/1.0", f"{BASE}/datasets/b1/package",
         f"{BASE}/datasets/download/b1"]),
}


@pytest.mark.parametrize("name", list(ROUTES))
def test_routes(client, platform, cache, name):
    kwargs, scripts, targets = ROUTES[name]
    for verb, path, fields in scripts:
        platform.script(verb, path, **fields)
    folder = client.download_benchmark_dataset_package("b1", **kwargs)
    assert folder == str(cache / "b1")
    assert [r.target for r in platform.requests()] == targets
    assert all(r.header("Authorization") == "Bearer tok" for r in platform.requests())
    assert sorted(p.name for p in (cache / "b1").iterdir()) == [MARKER, "e1.txt", "e1_info.json"]


@pytest.mark.parametrize("scripts, kind, message", [
    ([("GET", f"{DATASETS}/versions/5/1.0/package", {"status": 409, "json": {"detail": "building"}})],
     RuntimeError, "HTTP 409 Conflict: building"),
    ([("GET", f"{DATASETS}/versions/5/1.0/package", {"json": {"detail": "YOUR_REQUEST_IS_PENDING"}})],
     PermissionError, "Dataset download approval is still pending for dataset 5: PermissionError: "
                      "Download approval is still pending: YOUR_REQUEST_IS_PENDING"),
    ([("GET", f"{DATASETS}/versions/5/1.0/package", {"status": 404, "json": {}}),
      ("GET", f"{BASE}/datasets/b1/package", {"status": 409, "json": {"detail": "NOT_READY"}})],
     RuntimeError, "Benchmark dataset archive is not ready yet: RuntimeError: HTTP 409 Conflict: NOT_READY"),
    ([("GET", f"{DATASETS}/versions/5/1.0/package", {"status": 404, "json": {}}),
      ("GET", f"{BASE}/datasets/b1/package", {"json": {"buildStatus": "building"}})],
     RuntimeError, "Version archive not ready (buildStatus=building). Wait for the version build job to complete "
                   "before downloading."),
    ([("GET", f"{DATASETS}/versions/5/1.0/package", {"status": 404, "json": {}}),
      ("GET", f"{BASE}/datasets/b1/package", {"status": 500, "json": {"detail": "x"}}),
      ("GET", f"{BASE}/datasets/download/b1", {"status": 403, "json": {}})],
     ValueError, "Download failed with status: 403 Forbidden"),
])
def test_failures(client, platform, cache, expect_error, scripts, kind, message):
    for verb, path, fields in scripts:
        platform.script(verb, path, **fields)
    expect_error(lambda: client.download_benchmark_dataset_package("b1", 5, "1.0"), kind, message)
    assert len(platform.requests()) == len(scripts)
    assert not (cache / "b1" / MARKER).exists()


@pytest.mark.parametrize("manifest, kind, form", [
    ({"json": {"shards": [{"name": "1.zip"}, {"name": "2.zip"}]}}, OSError, "{}"),
    ({"json": {}}, ValueError, "Failed to prepare cache dir: {}"),
], ids=["shards", "one archive"])
def test_a_benchmark_id_past_255_bytes_is_refused_before_anything_is_made(client, platform, cache, tmp_path,
                                                                          expect_error, manifest, kind, form):
    # The id names the folder as it is: one past 255 bytes names none.
    benchmark_id = "b" * 256
    platform.script("GET", f"{DATASETS}/versions/5/1.0/package", **manifest)
    expect_error(lambda: client.download_benchmark_dataset_package(benchmark_id, 5, "1.0"), kind,
                 form.format(f"{cache / benchmark_id}: File name too long"))
    assert list(tmp_path.iterdir()) == []
    assert [r.target for r in platform.requests()] == [f"{DATASETS}/versions/5/1.0/package"]


def test_a_complete_folder_is_served_without_a_session_until_its_marker_goes(client, platform, cache):
    platform.script("GET", f"{BASE}/datasets/b1/package", json={})
    platform.script("GET", f"{BASE}/datasets/download/b1", body=ARCHIVE)
    platform.script("GET", f"{BASE}/b1", json=details(datasetVersionNo=None))
    client.download_benchmark_dataset_package("b1")
    platform.reset()
    anonymous = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    assert anonymous.download_benchmark_dataset_package("b1", 1, "x") == str(cache / "b1")
    platform.assert_no_request()
    (cache / "b1" / MARKER).unlink()
    with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
        anonymous.download_benchmark_dataset_package("b1", 1, "x")


def test_folder_name_override_and_base_url_slashes(client, platform, tmp_path, cache):
    client.set_base_url(platform.url + "/")
    platform.script("GET", f"/{BASE}/a/b:c", json=DETAILS)
    platform.script("GET", f"/{BASE}/datasets/a/b:c/package", json={"shards": [{"name": "1.zip"}, {"name": "2.zip"}]})
    platform.script("GET", f"{BASE}/datasets/a/b:c/package/shards/1.zip", body=zip_bytes({"x.txt": "x"}))
    platform.script("GET", f"{BASE}/datasets/a/b:c/package/shards/2.zip", body=zip_bytes({"y.txt": "y"}))
    own = tmp_path / "own"
    # The caller's 0 and empty version win over the details: the proxy route.
    assert client.download_benchmark_dataset_package("a/b:c", 0, "", f"  {own} ") == str(own / "a_b_c")
    # Requests keep the base URL as it is; the download URLs drop its "/".
    assert [r.target for r in platform.requests()] == [
        f"/{BASE}/a/b:c", f"/{BASE}/datasets/a/b:c/package", f"{BASE}/datasets/a/b:c/package/shards/1.zip",
        f"{BASE}/datasets/a/b:c/package/shards/2.zip"]
    assert (own / "a_b_c" / "y.txt").read_text() == "y"
    assert not cache.exists()
    # A blank dataset_path is no override.
    platform.reset()
    (cache / "a_b_c").mkdir(parents=True)
    (cache / "a_b_c" / MARKER).write_text("ok")
    assert client.download_benchmark_dataset_package("a/b:c", dataset_path=" \t") == str(cache / "a_b_c")
    platform.assert_no_request()


@pytest.mark.parametrize("manifest, downloads", [
    ({"json": {"shards": [{"name": "1.zip"}, {"name": "2.zip"}]}}, ["package/shards/1.zip", "package/shards/2.zip"]),
    ({"status": 404, "json": {}}, ["download"]),
])
def test_a_hash_in_the_benchmark_id_stays_in_every_proxy_url(client, platform, cache, manifest, downloads):
    # Not the start of a fragment: the set of "b#1" is never that of "b".
    platform.script("GET", f"{BASE}/b%231", json=details(datasetVersionNo=None))
    platform.script("GET", f"{BASE}/datasets/b%231/package", **manifest)
    platform.script("GET", f"{BASE}/datasets/b%231/package/shards/1.zip", body=zip_bytes({"e1.txt": "one"}))
    platform.script("GET", f"{BASE}/datasets/b%231/package/shards/2.zip", body=zip_bytes({"e1_info.json": "{}"}))
    platform.script("GET", f"{BASE}/datasets/download/b%231", body=ARCHIVE)
    assert client.download_benchmark_dataset_package("b#1") == str(cache / "b#1")
    urls = [f"{BASE}/datasets/download/b%231" if d == "download" else f"{BASE}/datasets/b%231/{d}" for d in downloads]
    assert [r.target for r in platform.requests()] == [f"{BASE}/b%231", f"{BASE}/datasets/b%231/package", *urls]
    assert (cache / "b#1" / "e1.txt").read_text() == "one"


def test_ctrl_c_while_the_proxy_manifest_is_awaited_ends_the_call(client, platform, cache, ctrl_c_raises):
    # A refused proxy manifest means one archive; Ctrl-C is no refusal.
    platform.script("GET", f"{BASE}/b1", json=details(datasetVersionNo=None))
    platform.script("GET", f"{BASE}/datasets/b1/package", json={}, delay=60)
    interrupter = platform.interrupt_on_request(f"{BASE}/datasets/b1/package")
    try:
        with pytest.raises(KeyboardInterrupt):
            client.download_benchmark_dataset_package("b1")
    finally:
        assert interrupter.wait(60) == 0
    assert [r.target for r in platform.requests()] == [f"{BASE}/b1", f"{BASE}/datasets/b1/package"]
