"""Dataset version downloads into the cache, end to end against the fake platform."""
import hashlib
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time
import zipfile

import pytest

import velto_ryn
from fake_platform.archives import entries_zip, shared_data_zip, with_flipped_byte, zeros_zip, zip_bytes
from fake_platform.client import http_reply

FILTER = "/data-micro-services/v2/datasets/filter"
VERSIONS = "/data-micro-services/v2/datasets/versions"
MARKER = ".velto-cache-complete"
HINT = " Hint: large versions are sharded \u2014 use download_dataset_version_package()."


DATASET = {
    "datasetId": 7, "datasetName": "cats", "datasetType": 1, "datasetTypeInterp": "Image",
    "datasetShortInfo": "", "datasetStatus": 1, "datasetStatusInterp": "Active", "datasetTags": "x",
    "publishType": 1, "createdOn": "c", "modifiedOn": "m",
}
VERSION = {
    "id": 3, "userId": 1, "datasetId": 7, "versionAvailability": 1, "versionNo": "1.0", "versionRemark": "",
    "publishType": 1, "createdOn": "c", "modifiedOn": "m",
}


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "velto-framework" / "datasets"


@pytest.fixture
def client(log_in, cache):
    """Logged in once the cache folder is in place."""
    return log_in()


def script_lookups(platform, times=1, dataset=DATASET):
    for _ in range(times):
        platform.script(method="GET", path=FILTER, json={"items": [dataset]})
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0", json=VERSION)


def targets(platform):
    return [r.target.split("?")[0] for r in platform.requests()]


def test_sharded_download_then_served_from_the_cache(platform, client, cache):
    script_lookups(platform, times=2)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                    json={"shards": [{"name": "part one.zip"}, {"name": "b/part-2.zip"}], "buildStatus": "READY"})
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/part%20one.zip",
                    body=zip_bytes({"a/1.txt": "one", "shards_tmp/kept.txt": "mine"}))
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/b/part-2.zip",
                    body=zip_bytes({"a/2.txt": "two", MARKER: "forged"}))

    details = client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    folder = cache / "cats_1.0"
    assert type(details) is velto_ryn.DatasetDownloadDetails
    assert (details.data_path, details.dataset_id, details.version_no, details.download_status) == (
        str(folder), 7, "1.0", True)
    assert (folder / "a" / "1.txt").read_text() == "one"
    assert (folder / "a" / "2.txt").read_text() == "two"
    # A dataset's own "shards_tmp" folder survives; the marker is ours, not the archive's.
    assert (folder / "shards_tmp" / "kept.txt").read_text() == "mine"
    assert (folder / MARKER).read_text() == "ok"
    assert sorted(p.name for p in folder.iterdir()) == [MARKER, "a", "shards_tmp"]
    for request in platform.requests()[3:]:
        assert request.header("Authorization") == "Bearer tok"

    platform.reset()
    script_lookups(platform)
    again = client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert again.data_path == details.data_path
    assert targets(platform) == [FILTER, f"{VERSIONS}/7/1.0"]


@pytest.mark.parametrize("manifest_reply", [
    {"status": 404, "json": {"detail": "no package"}},
    {"json": {"shards": [{"name": "only.zip"}]}},
    {"json": {"shards": [{"name": "a.zip"}, {"name": "b.zip"}], "legacySingleZip": True}},
])
def test_single_archive_fallback(platform, client, cache, manifest_reply):
    script_lookups(platform, times=2)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package", **manifest_reply)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0",
                    body=zip_bytes({"data/x.csv": "1,2", "temp_archive.zip": "mine"}))
    details = client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    folder = cache / "cats_1.0"
    assert details.data_path == str(folder)
    assert (folder / "data" / "x.csv").read_text() == "1,2"
    assert (folder / "temp_archive.zip").read_text() == "mine"
    assert (folder / MARKER).read_text() == "ok"
    assert targets(platform)[-1] == f"{VERSIONS}/archive/7/1.0"


@pytest.mark.parametrize("route", ["sharded", "single archive"])
def test_a_reply_carried_past_a_downloads_length_is_never_taken_for_the_next(platform, client, cache, route):
    # The archive is past curl's first read of a download, so its end comes
    # in a read of its own, cut at its length, and what follows stays behind
    # on the connection: a whole reply, which must answer nothing.
    archive = zip_bytes({"a/1.txt": "one", "bulk.bin": (bulk := os.urandom(2 << 20))})
    expected = {"a/1.txt": b"one", "bulk.bin": bulk, MARKER: b"ok"}
    if route == "sharded":
        script_lookups(platform)
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                        json={"shards": [{"name": "one.zip"}, {"name": "two.zip"}]})
        carried = zip_bytes({"a/1.txt": "carried", "carried.txt": "carried"})
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/one.zip", body=archive,
                        trailing=http_reply(carried, "application/zip"))
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/two.zip",
                        body=zip_bytes({"a/2.txt": "two"}))
        expected["a/2.txt"] = b"two"
    else:
        script_lookups(platform, times=2)
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package", status=404, json={"detail": "no package"})
        platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=archive,
                        trailing=http_reply(b'{"carried": true}'))
    platform.script(method="GET", path="/next", json={"next": 1})
    client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert tree(cache / "cats_1.0") == expected
    assert client.make_request("GET", "/next", None, None) == {"next": 1}


@pytest.mark.parametrize("manifest, kind, message", [
    ({"detail": "YOUR_REQUEST_IS_PENDING"}, PermissionError,
     "Download approval is still pending: YOUR_REQUEST_IS_PENDING"),
    ({"shards": [{"name": "a.zip"}, {"name": "b.zip"}], "buildStatus": "building"}, RuntimeError,
     "Version archive not ready (buildStatus=building). Wait for the version build job to complete before "
     "downloading."),
])
def test_manifest_refusals(platform, client, cache, manifest, kind, message):
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package", json=manifest)
    with pytest.raises(kind) as info:
        client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert str(info.value) == message
    assert not (cache / "cats_1.0" / MARKER).exists()


def test_conflict_on_the_second_shard_then_a_repeat_succeeds(platform, client, cache):
    manifest = {"shards": [{"name": "a.zip"}, {"name": "b.zip"}]}
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package", json=manifest)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/a.zip", body=zip_bytes({"1.txt": "one"}))
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/b.zip", status=409)
    with pytest.raises(RuntimeError) as info:
        client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert str(info.value) == ("Failed to download shard 'b.zip': Download failed with status: 409 Conflict. "
                               "If status is 409, wait until buildStatus=ready.")
    folder = cache / "cats_1.0"
    assert (folder / "1.txt").read_text() == "one"
    assert not (folder / MARKER).exists()

    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package", json=manifest)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/a.zip", body=zip_bytes({"1.txt": "one"}))
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/b.zip", body=zip_bytes({"2.txt": "two"}))
    client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert sorted(p.name for p in folder.iterdir()) == [MARKER, "1.txt", "2.txt"]


@pytest.mark.parametrize("status, body, message", [
    (208, "  YOUR_REQUEST_IS_PENDING \n", "Download failed with status: 208 YOUR_REQUEST_IS_PENDING"),
    (404, "", "Download failed with status: 404 Not Found" + HINT),
    (500, "", "Download failed with status: 500 Internal Server Error"),
])
def test_archive_download_refusals(platform, client, cache, status, body, message):
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", status=status, body=body)
    with pytest.raises(ValueError) as info:
        client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    assert str(info.value) == message
    assert not (cache / "cats_1.0" / MARKER).exists()


@pytest.mark.parametrize("headers, body, text", [
    # No charset: UTF-8, and a byte-order mark does not make it UTF-16.
    ({}, b"\xff\xfepending", "\ufffd\ufffdpending"),
    ({"Content-Type": "text/plain; charset=utf-16"}, "\ufeffpending".encode("utf-16-le"), "pending"),
    ({"Content-Type": "text/plain; charset=koi8-r"}, "\u0416\u0434\u0438\u0442\u0435".encode("koi8_r"),
     "\u0416\u0434\u0438\u0442\u0435"),
    # EUC-JP's three-byte form (JIS X 0212), then an unmapped pair and text.
    ({"Content-Type": "text/plain; charset=euc-jp"}, b"\x8f\xa2\xc3 \xa9\xa1" + "\u65e5\u672c".encode("euc_jp"),
     "\u00a6 \ufffd\u65e5\u672c"),
])
def test_pending_archive_text_is_decoded_by_its_charset(platform, client, cache, headers, body, text):
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", status=208, body=body, headers=headers)
    with pytest.raises(ValueError) as info:
        client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    assert str(info.value) == "Download failed with status: 208 " + text


def test_traversal_entry_is_refused_and_nothing_lands_outside(platform, client, cache, tmp_path):
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0",
                    body=zip_bytes({"ok.txt": "fine", "../../evil.txt": "bad"}))
    with pytest.raises(ValueError) as info:
        client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    assert str(info.value) == "Zip entry '../../evil.txt' would escape the extraction directory"
    assert not any(p.name == "evil.txt" for p in tmp_path.rglob("*"))
    assert (cache / "cats_1.0" / "ok.txt").read_text() == "fine"
    assert not (cache / "cats_1.0" / MARKER).exists()
    # The temporary archive beside the folder is gone too.
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]


@pytest.mark.parametrize("route", ["archive", "shards"])
def test_ctrl_c_during_a_download_leaves_nothing_half_written(platform, client, cache, ctrl_c_raises, route):
    script_lookups(platform)
    if route == "archive":
        stalled, download = f"{VERSIONS}/archive/7/1.0", client.download_dataset_version_archive
    else:
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                        json={"shards": [{"name": "a.zip"}, {"name": "b.zip"}]})
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/a.zip",
                        body=zip_bytes({"a.txt": "a"}))
        stalled, download = f"{VERSIONS}/7/1.0/package/shards/b.zip", client.download_dataset_version_package
    # The head arrives, so the partial file exists; then the server waits a
    # minute before the body.
    platform.script(method="GET", path=stalled, body=zip_bytes({"x.txt": "1"}), stall=60)
    interrupter = platform.interrupt_on_request(stalled)
    try:
        with pytest.raises(KeyboardInterrupt):
            download(dataset_id=7, version_no="1.0")
    finally:
        assert interrupter.wait(60) == 0
    folder = cache / "cats_1.0"
    assert not (folder / MARKER).exists()
    assert sorted(p.name for p in folder.iterdir()) == ([] if route == "archive" else ["a.txt"])
    # Beside the folder only its lock file stays: no partial download and
    # no scratch folder.
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]


BIG_ENTRY = 6 << 30  # zeros, a few MiB deflated; seconds to write out whole


@pytest.mark.parametrize("route, second_shard", [
    ("archive", None),
    ("shards", {"body": zip_bytes({"small.txt": "s"})}),  # the caller waits for the workers
    ("shards", {"body": zip_bytes({"small.txt": "s"}), "stall": 60}),  # the caller is still downloading
], ids=["archive", "shards, waiting for the workers", "shards, downloading the next"])
def test_ctrl_c_ends_the_extraction_of_a_large_entry(platform, tmp_path, cache, ctrl_c_child, route, second_shard):
    if shutil.disk_usage(tmp_path).free < BIG_ENTRY + (1 << 30):
        pytest.skip("an archive that declares 6 GiB is refused without that much free space")
    big = zeros_zip("big.bin", BIG_ENTRY)
    script_lookups(platform)
    if route == "archive":
        platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=big)
        call = "client.download_dataset_version_archive(dataset_id=7, version_no='1.0')"
    else:
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                        json={"shards": [{"name": "big.zip"}, {"name": "small.zip"}]})
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/big.zip", body=big)
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/small.zip", **second_shard)
        call = "client.download_dataset_version_package(dataset_id=7, version_no='1.0')"
    folder = cache / "cats_1.0"
    try:
        latency = ctrl_c_child.interrupt(call, when=lambda: ctrl_c_child.holders(folder / "big.bin") and (
            route == "archive" or f"{VERSIONS}/7/1.0/package/shards/small.zip" in targets_arrived(platform)))
        assert latency < 2
        # Stopped part of the way, unmarked, and beside the folder only its
        # lock: no temporary archive, no scratch folder.
        assert (folder / "big.bin").stat().st_size < BIG_ENTRY
        assert not (folder / MARKER).exists()
        assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def targets_arrived(platform):
    return [target for _, target, _ in platform.arrivals()]


@pytest.mark.parametrize("method, manifest", [
    ("download_dataset_version_archive", None),
    ("download_dataset_version_package", {"status": 404, "json": {"detail": "no package"}}),
], ids=["archive", "package falling back to the archive"])
def test_what_a_killed_archive_download_left_goes_with_the_next_download(platform, client, cache, ctrl_c_child,
                                                                          method, manifest):
    whole = zip_bytes({"data/x.csv": "1,2"})

    def script_download(**archive_reply):
        # The fallback looks the version up again.
        script_lookups(platform, times=2 if manifest else 1)
        if manifest:
            platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package", **manifest)
        platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", **archive_reply)

    def beside_the_folder():
        return sorted(p.name for p in cache.iterdir() if p.name not in (".cats_1.0.lock", "cats_1.0"))

    def part_of_the_archive_arrived():
        try:
            return any((cache / name).stat().st_size > 0 for name in beside_the_folder())
        except FileNotFoundError:
            return False

    # The body stops short of its length on a connection kept open: the
    # child writes what came and waits for the rest.
    script_download(body=whole[:-10], headers={"Content-Length": str(len(whole))})
    ctrl_c_child.start(f"client.{method}(dataset_id=7, version_no='1.0')")
    deadline = time.monotonic() + 30
    while not part_of_the_archive_arrived():
        assert ctrl_c_child.process.poll() is None, "the download ended before it was killed"
        assert time.monotonic() < deadline, "no part of the archive arrived"
        time.sleep(0.02)
    ctrl_c_child.kill()
    # Killed, the download could not clean up: its partial archive stays.
    assert beside_the_folder() != []

    platform.reset()
    script_download(body=whole)
    getattr(client, method)(dataset_id=7, version_no="1.0")
    # Before, each killed download left its partial file here for good.
    assert beside_the_folder() == []
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]
    assert (cache / "cats_1.0" / "data" / "x.csv").read_text() == "1,2"
    assert (cache / "cats_1.0" / MARKER).read_text() == "ok"


@pytest.mark.parametrize("leftover", [".cats_1.0.temp_archive.zip", ".cats_1.0.shards_tmp"])
@pytest.mark.parametrize("route", ["archive", "shards"])
def test_what_a_killed_download_of_either_route_left_goes_with_the_next_of_either(platform, client, cache, leftover,
                                                                                  route):
    cache.mkdir(parents=True)
    if leftover.endswith(".zip"):
        (cache / leftover).write_bytes(b"PK half an archive")
    else:
        (cache / leftover).mkdir()
        (cache / leftover / "00000_a.zip").write_bytes(b"PK half a shard")
    script_lookups(platform)
    if route == "archive":
        platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=zip_bytes({"x.txt": "1"}))
        client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    else:
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                        json={"shards": [{"name": "a.zip"}, {"name": "b.zip"}]})
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/a.zip", body=zip_bytes({"x.txt": "1"}))
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/b.zip", body=zip_bytes({"y.txt": "2"}))
        client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert (cache / "cats_1.0" / "x.txt").read_text() == "1"
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]


@pytest.mark.parametrize("leftover", ["file", "link to a file", "dangling link"])
def test_what_stands_at_the_archive_name_is_replaced_never_written_through(platform, client, cache, tmp_path,
                                                                            leftover):
    cache.mkdir(parents=True)
    mine = tmp_path / "mine.txt"
    mine.write_text("keep")
    name = cache / ".cats_1.0.temp_archive.zip"
    if leftover == "file":
        name.write_bytes(b"PK half an archive")
    else:
        name.symlink_to(mine if leftover == "link to a file" else tmp_path / "nowhere")
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=zip_bytes({"x.txt": "1"}))
    client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    assert (cache / "cats_1.0" / "x.txt").read_text() == "1"
    assert mine.read_text() == "keep"
    assert not (tmp_path / "nowhere").exists()
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]


def test_entries_sharing_compressed_data_are_refused_before_anything_is_written(platform, client, cache):
    bomb = shared_data_zip(2000)  # about 2 GiB declared from a few kilobytes
    assert len(bomb) < 200_000
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=bomb)
    with pytest.raises(ValueError) as info:
        client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    assert str(info.value) == "Failed to read zip archive: corrupt archive: two entries overlap in the file"
    assert list((cache / "cats_1.0").iterdir()) == []
    # One of the entries alone is a sound archive.
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=shared_data_zip(1))
    details = client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    assert (pathlib.Path(details.data_path) / "z0000.bin").stat().st_size == 1 << 20


def make_deep_tree(top, depth):
    """`depth` nested folders "d" below `top`, each with a file, made one
    descriptor at a time."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
            os.mkdir("d", dir_fd=fd)
            deeper = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
    finally:
        os.close(fd)


def test_deep_leftover_tree_is_wiped_completely(platform, client, cache):
    folder = cache / "cats_1.0"
    folder.mkdir(parents=True)
    make_deep_tree(folder, 600)
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=zip_bytes({"new.txt": "new"}))
    # Far fewer descriptors than levels: a wipe that held one per level
    # stopped part-way, and the download then marked the old tree complete.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 64, hard))
    try:
        client.download_dataset_version_archive(dataset_id=7, version_no="1.0")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert sorted(p.name for p in folder.iterdir()) == [MARKER, "new.txt"]


def test_version_id_alone_names_the_folder_from_the_record(platform, client, cache, tmp_path):
    own = tmp_path / "mine"
    platform.script(method="GET", path=FILTER, json={"items": [DATASET]})
    platform.script(method="POST", path=f"{VERSIONS}/details/list", json=[dict(VERSION, versionNo="2/b")])
    platform.script(method="GET", path=f"{VERSIONS}/archive/7/2/b", body=zip_bytes({"x": "1"}))
    details = client.download_dataset_version_archive(dataset_name="cats", version_id=3, dataset_path=str(own))
    assert details.version_no == "2/b"
    folder = pathlib.Path(details.data_path)
    assert folder.parent == own and (folder / MARKER).is_file() and (folder / "x").read_text() == "1"
    assert targets(platform)[-1] == f"{VERSIONS}/archive/7/2/b"


def test_manifest_method(platform, client):
    platform.script(method="GET", path=f"{VERSIONS}/7/1%2F0%20b/package", json={"shards": [], "b": 1, "a": 2})
    assert list(client.get_dataset_version_package_manifest(7, "1/0 b")) == ["a", "b", "shards"]
    with pytest.raises(TypeError):
        client.get_dataset_version_package_manifest(7)


def test_download_checks_the_session_first(platform, cache):
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    for call in (client.download_dataset_version_archive, client.download_dataset_version_package):
        with pytest.raises(PermissionError):
            call()
    platform.assert_no_request()


def test_selector_is_checked_after_the_dataset_lookup(platform, client):
    platform.script(method="GET", path=FILTER, json={"items": [DATASET]}, repeat=True)
    for call in (client.download_dataset_version_archive, client.download_dataset_version_package):
        with pytest.raises(ValueError, match=r"^version_id or version_no is required\.$"):
            call(dataset_id=7, version_id=0, version_no="")
    assert targets(platform) == [FILTER, FILTER]


@pytest.mark.parametrize("method", ["download_dataset_version_archive", "download_dataset_version_package"])
def test_folder_that_is_not_utf8_is_reported_with_replacement_characters(platform, client, tmp_path, monkeypatch,
                                                                        method):
    root = bytes(tmp_path) + b"/cache\xff"
    monkeypatch.setitem(os.environb, b"XDG_CACHE_HOME", root)
    folder = pathlib.Path(os.fsdecode(root)) / "velto-framework" / "datasets" / "cats_1.0"
    folder.mkdir(parents=True)
    (folder / MARKER).write_text("ok")
    script_lookups(platform)
    details = getattr(client, method)(dataset_id=7, version_no="1.0")
    assert details.data_path == str(tmp_path) + "/cache\ufffd/velto-framework/datasets/cats_1.0"
    assert targets(platform) == [FILTER, f"{VERSIONS}/7/1.0"]


@pytest.mark.parametrize("method", ["download_dataset_version_archive", "download_dataset_version_package"])
def test_dataset_path_with_a_nul_is_refused_before_anything_is_made(platform, client, tmp_path, method):
    # The system would read the path only up to the NUL: a folder "stray"
    # would be made (and locked, or wiped) where nobody asked for one.
    (tmp_path / "keep").mkdir()
    (tmp_path / "keep" / "precious.txt").write_text("mine")
    for given in (str(tmp_path / "stray") + "\0x", str(tmp_path / "keep") + "\0"):
        platform.reset()
        script_lookups(platform)
        with pytest.raises(OSError) as info:
            getattr(client, method)(dataset_id=7, version_no="1.0", dataset_path=given)
        assert type(info.value) is OSError
        assert str(info.value) == "Could not resolve a cache or temp directory: Invalid argument"
        assert targets(platform) == [FILTER, f"{VERSIONS}/7/1.0"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep"]
    assert sorted(p.name for p in (tmp_path / "keep").iterdir()) == ["precious.txt"]


# ---------------------------------------------------------------- extraction over the workers

def small_entries(shard, count):
    methods = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2]
    out = []
    for k in range(count):
        # Every shard writes some names of the shard before it again: the later one must win.
        number = k + shard * (count - 40)
        data = os.urandom(k % 1500) if k % 3 else f"{shard}:{k}\n".encode() * (k % 200)
        out.append((f"e/{number % 13}/{number}.txt", data, methods[k % 3]))
    return out


def script_shards(platform, shards):
    """The lookups, a manifest of the shards and each shard's reply (bytes or a status)."""
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                    json={"shards": [{"name": name} for name, _ in shards]})
    for name, reply in shards:
        fields = {"status": reply} if isinstance(reply, int) else {"body": reply}
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/{name}", **fields)


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def test_many_small_entries_over_several_shards_arrive_byte_for_byte(platform, client, cache):
    shards = [small_entries(s, 1000) for s in range(3)]
    expected = {}
    for entries in shards:
        expected.update((name, data) for name, data, _ in entries)
    script_shards(platform, [(f"s{i}.zip", entries_zip(e)) for i, e in enumerate(shards)])
    client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    folder = cache / "cats_1.0"
    assert tree(folder) == dict(expected, **{MARKER: b"ok"})
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]


def test_a_single_large_entry_arrives_byte_for_byte(platform, client, cache):
    block = os.urandom(1 << 20)
    big = b"".join(block[i:] + block[:i] + b"x" * 4096 * i for i in range(12))
    script_shards(platform, [
        ("big.zip", entries_zip([("big/data.bin", big, zipfile.ZIP_DEFLATED)])),
        ("rest.zip", entries_zip([("rest.txt", b"rest", zipfile.ZIP_STORED)])),
    ])
    client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    folder = cache / "cats_1.0"
    assert (folder / "big" / "data.bin").read_bytes() == big
    assert tree(folder) == {"big/data.bin": big, "rest.txt": b"rest", MARKER: b"ok"}


def test_the_earliest_failing_entry_is_reported_and_nothing_is_marked(platform, client, cache):
    entries = small_entries(0, 600)
    corrupt, unsafe = entries[300][0], "../evil.txt"
    entries[450] = (unsafe, b"evil", zipfile.ZIP_STORED)
    first = with_flipped_byte(entries_zip(entries), corrupt)
    script_shards(platform, [("a.zip", first), ("b.zip", entries_zip(small_entries(1, 50)))])
    with pytest.raises(ValueError) as info:
        client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert str(info.value) == "Failed to extract shard 'a.zip': Failed to write file: corrupt archive: CRC-32 mismatch"
    folder = cache / "cats_1.0"
    assert not (folder / MARKER).exists()
    got = tree(folder)
    later = {name for name, _, _ in entries[300:]}
    for name, data, _ in entries[:300]:
        if name not in later:
            assert got[name] == data
    # Neither the failed shard nor the one fetched ahead of time stays.
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]
    assert not (cache / "evil.txt").exists()


def test_an_earlier_shards_extraction_failure_comes_before_a_later_refusal(platform, client, cache):
    entries = small_entries(0, 200)
    bad = with_flipped_byte(entries_zip(entries), entries[3][0])
    script_shards(platform, [("a.zip", entries_zip(small_entries(2, 30))), ("b.zip", bad), ("c.zip", 409)])
    with pytest.raises(ValueError) as info:
        client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert str(info.value) == "Failed to extract shard 'b.zip': Failed to write file: corrupt archive: CRC-32 mismatch"
    assert not (cache / "cats_1.0" / MARKER).exists()
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]

    # A later shard's refusal is reported once the shards before it are in.
    script_shards(platform, [("a.zip", entries_zip(small_entries(2, 30))), ("b.zip", entries_zip(entries)),
                             ("c.zip", 409)])
    with pytest.raises(RuntimeError, match=r"^Failed to download shard 'c.zip': Download failed with status: 409"):
        client.download_dataset_version_package(dataset_id=7, version_no="1.0")
    assert (cache / "cats_1.0" / entries[5][0]).read_bytes() == entries[5][1]
    assert not (cache / "cats_1.0" / MARKER).exists()


# ---------------------------------------------------------------- the folder and its lock

# Run by another process while a shard's or the archive's reply is held:
# the download keeps the interpreter lock, so no thread of this one would
# run.
TAKE_AWAY = {
    # Again until it is gone: the first shard's entries may still be arriving.
    "removed": "import os, shutil, sys\n"
               "while os.path.lexists(sys.argv[1]): shutil.rmtree(sys.argv[1], ignore_errors=True)",
    "renamed": "import os, sys; os.rename(sys.argv[1], sys.argv[2])",
    "linked": "import os, sys; os.rename(sys.argv[1], sys.argv[2]); os.symlink(sys.argv[3], sys.argv[1])",
}


@pytest.mark.parametrize("how", sorted(TAKE_AWAY))
@pytest.mark.parametrize("route", ["shards", "archive"])
def test_a_folder_taken_away_during_the_download_fails_it_and_a_repeat_is_whole(
        platform, client, cache, tmp_path, route, how):
    # Before, the folder was made afresh (or the link followed) and marked
    # complete with the first shard's files missing; the archive was
    # extracted into a fresh folder or through the link.
    shards = {f"p{s}.zip": {f"s{s}/{k}.txt": f"{s}:{k}" for k in range(40)} for s in range(4)}
    whole = {name: text for files in shards.values() for name, text in files.items()}
    folder, moved, elsewhere = cache / "cats_1.0", tmp_path / "moved", tmp_path / "elsewhere"
    elsewhere.mkdir()
    shard_path = f"{VERSIONS}/7/1.0/package/shards/{{}}"
    held_path = shard_path.format("p1.zip") if route == "shards" else f"{VERSIONS}/archive/7/1.0"

    def script_download(hold):
        held = {"hold": "taken"} if hold else {}
        script_lookups(platform)
        if route == "archive":
            platform.script(method="GET", path=held_path, body=zip_bytes(whole), **held)
            return client.download_dataset_version_archive
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                        json={"shards": [{"name": name} for name in shards]})
        for name, files in shards.items():
            platform.script(method="GET", path=shard_path.format(name), body=zip_bytes(files),
                            **(held if name == "p1.zip" else {}))
        return client.download_dataset_version_package

    download = script_download(hold=True)
    helper = platform.on_request(held_path, TAKE_AWAY[how], str(folder), str(moved), str(elsewhere), gate="taken")
    try:
        with pytest.raises((OSError, ValueError)) as info:
            download(dataset_id=7, version_no="1.0")
    finally:
        assert helper.wait(60) == 0
    assert type(info.value) is (OSError if route == "shards" else ValueError)
    assert str(info.value) == (f"the package folder {folder} was removed, renamed or replaced during the "
                               "download, so it was not marked complete")
    assert not [p for p in tmp_path.rglob("*") if p.name == MARKER]
    assert list(elsewhere.iterdir()) == []
    assert targets(platform)[-1] == held_path
    beside = [".cats_1.0.lock"] + (["cats_1.0"] if how == "linked" else [])
    assert sorted(p.name for p in cache.iterdir()) == beside

    platform.reset()
    details = script_download(hold=False)(dataset_id=7, version_no="1.0")
    assert details.data_path == str(folder)
    assert not folder.is_symlink()
    assert tree(folder) == dict({name: text.encode() for name, text in whole.items()}, **{MARKER: b"ok"})
    assert list(elsewhere.iterdir()) == []


@pytest.mark.parametrize("obstacle", ["link to a file", "dangling link"])
@pytest.mark.parametrize("method", ["download_dataset_version_archive", "download_dataset_version_package"])
def test_a_lock_file_that_cannot_be_locked_is_named(platform, client, cache, tmp_path, obstacle, method):
    reason = "Too many levels of symbolic links"
    lock = cache / ".cats_1.0.lock"
    cache.mkdir(parents=True)
    mine = tmp_path / "mine.txt"
    mine.write_text("keep")
    lock.symlink_to(mine if obstacle == "link to a file" else tmp_path / "nowhere")
    script_lookups(platform)
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                    json={"shards": [{"name": "a.zip"}, {"name": "b.zip"}]})
    with pytest.raises((OSError, ValueError)) as info:
        getattr(client, method)(dataset_id=7, version_no="1.0")
    locking = f"could not lock {lock}: {reason}"
    if method == "download_dataset_version_archive":
        assert (type(info.value), str(info.value)) == (ValueError, "Failed to prepare cache dir: " + locking)
    else:
        assert (type(info.value), str(info.value)) == (OSError, locking)
    assert mine.read_text() == "keep"
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock"]
    assert not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize("method", ["download_dataset_version_archive", "download_dataset_version_package"])
def test_a_folder_at_the_lock_name_goes_and_the_download_takes_the_lock(platform, client, cache, method):
    # Before, it failed every download with "could not lock ...: Is a directory".
    lock = cache / ".cats_1.0.lock"
    (lock / "inner").mkdir(parents=True)
    (lock / "inner" / "file.txt").write_text("left")
    (lock / "top.txt").write_text("left")
    script_either_route(platform, method)
    getattr(client, method)(dataset_id=7, version_no="1.0")
    assert (cache / "cats_1.0" / "x.txt").read_text() == "1"
    assert lock.is_file() and not lock.is_symlink()
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]


# ---------------------------------------------------------------- waiting for the package lock

# Holds the lock of the folder given (flock on the lock file itself, as a
# download does) until its input closes.
_LOCK_HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def lock_holder(cache):
    """Another process holding the lock of the folder cats_1.0 meanwhile."""
    cache.mkdir(parents=True)
    holder = subprocess.Popen([sys.executable, "-c", _LOCK_HOLDER, str(cache / ".cats_1.0.lock")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        yield holder
    finally:
        holder.kill()
        holder.wait()
        holder.stdin.close()
        holder.stdout.close()


def script_either_route(platform, method, dataset=DATASET):
    """The replies of a download by `method`: two shards, or the archive."""
    script_lookups(platform, dataset=dataset)
    if method == "download_dataset_version_package":
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package",
                        json={"shards": [{"name": "a.zip"}, {"name": "b.zip"}]})
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/a.zip", body=zip_bytes({"x.txt": "1"}))
        platform.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/b.zip", body=zip_bytes({"y.txt": "2"}))
    else:
        platform.script(method="GET", path=f"{VERSIONS}/archive/7/1.0", body=zip_bytes({"x.txt": "1"}))


@pytest.mark.parametrize("method", ["download_dataset_version_archive", "download_dataset_version_package"])
def test_ctrl_c_ends_the_wait_for_the_package_lock(platform, cache, lock_holder, ctrl_c_child, method):
    # Before, the wait ignored Ctrl-C until the other download ended, and
    # this one never does.
    script_either_route(platform, method)
    lock = cache / ".cats_1.0.lock"
    latency = ctrl_c_child.interrupt(f"client.{method}(dataset_id=7, version_no='1.0')",
                                     when=lambda: ctrl_c_child.holders(lock), timeout=10)
    assert latency < 2
    # It never had the lock: nothing was made or fetched.
    assert lock_holder.poll() is None
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock"]
    assert not [t for t in targets(platform) if "/archive/" in t or "/shards/" in t]


@pytest.mark.parametrize("method", ["download_dataset_version_archive", "download_dataset_version_package"])
def test_a_download_waiting_for_the_lock_goes_on_once_it_is_free(platform, cache, lock_holder, ctrl_c_child,
                                                                  method):
    script_either_route(platform, method)
    ctrl_c_child.start(f"client.{method}(dataset_id=7, version_no='1.0')")
    deadline = time.monotonic() + 20
    while not ctrl_c_child.holders(cache / ".cats_1.0.lock"):
        assert ctrl_c_child.process.poll() is None, "the download ended before it waited"
        assert time.monotonic() < deadline, "the download never came to the lock"
        time.sleep(0.02)
    assert not (cache / "cats_1.0").exists()
    lock_holder.stdin.close()
    assert lock_holder.wait(10) == 0
    out, err = ctrl_c_child.process.communicate(timeout=20)
    assert out.splitlines()[-1] == '{"finished": true}', err
    assert (cache / "cats_1.0" / "x.txt").read_text() == "1"
    assert (cache / "cats_1.0" / MARKER).read_text() == "ok"
    assert sorted(p.name for p in cache.iterdir()) == [".cats_1.0.lock", "cats_1.0"]


# ---------------------------------------------------------------- names beside the folder

LOCK, SCRATCH_SUFFIXES = ".lock", (".temp_archive.zip", ".shards_tmp")


def dataset_name_of_folder_bytes(size, multi_byte):
    """A dataset name whose folder name (the name and "_1.0") has `size` bytes;
    its three-byte characters start two to four bytes in, so most cuts fall
    inside one."""
    name_bytes = size - len("_1.0")
    if not multi_byte:
        return "n" * name_bytes
    count = (name_bytes - 2) // 3
    return "a" * (name_bytes - 3 * count) + "\u732b" * count


LONG_NAMES = [("short", "cats")] + [
    (f"{size} bytes{', multi-byte' if multi_byte else ''}", dataset_name_of_folder_bytes(size, multi_byte))
    for multi_byte in (False, True) for size in (237, 240, 244, 249, 250, 253, 255)]


def plant(path, obstacle, outside):
    if obstacle == "file":
        path.write_bytes(b"PK half an archive")
    elif obstacle == "folder with files":
        (path / "deeper").mkdir(parents=True)
        (path / "00000_a.zip").write_bytes(b"PK half a shard")
        (path / "deeper" / "f").write_text("x")
    else:
        path.symlink_to(outside)


@pytest.mark.parametrize("obstacle", ["file", "folder with files", "link"])
@pytest.mark.parametrize("method", ["download_dataset_version_archive", "download_dataset_version_package"])
@pytest.mark.parametrize("dataset_name", [name for _, name in LONG_NAMES], ids=[label for label, _ in LONG_NAMES])
def test_every_name_beside_a_long_folder_fits_and_what_stood_there_goes(platform, client, cache, tmp_path,
                                                                        dataset_name, method, obstacle):
    # Before, folder names from 238 bytes on failed the archive route, from
    # 244 the sharded one, and from 250 both could not even lock ("File name
    # too long"); and a folder at the archive's name, or a file at the
    # shards' name, failed every download of its route.
    folder_name = dataset_name + "_1.0"
    folder = cache / folder_name
    assert len(folder_name.encode()) <= 255
    dataset = dict(DATASET, datasetName=dataset_name)
    script_either_route(platform, method, dataset=dataset)
    getattr(client, method)(dataset_id=7, version_no="1.0")
    # Beside the folder only its lock stays, which the listing shows.
    lock = next(name for name in os.listdir(cache) if name != folder_name)
    assert sorted(os.listdir(cache)) == sorted([folder_name, lock])
    assert lock.startswith(".") and lock.endswith(LOCK)
    if 1 + len(folder_name.encode()) + len(".temp_archive.zip") <= 255:
        # Every name beside it fits as it is: the name older builds used.
        assert lock == f".{folder_name}.lock"

    # What a killed download left stands where the scratch space goes: the
    # lock's stem with the scratch suffix, as every name beside a folder is.
    shutil.rmtree(folder)
    outside = tmp_path / "outside"
    (outside / "kept").mkdir(parents=True)
    (outside / "kept" / "mine.txt").write_text("keep")
    for suffix in SCRATCH_SUFFIXES:
        plant(cache / (lock[:-len(LOCK)] + suffix), obstacle, outside)
    platform.reset()
    script_either_route(platform, method, dataset=dataset)

    details = getattr(client, method)(dataset_id=7, version_no="1.0")
    assert details.data_path == str(folder)
    assert (folder / "x.txt").read_text() == "1"
    assert (folder / MARKER).read_text() == "ok"
    # Only the folder and the same lock stay.
    assert sorted(os.listdir(cache)) == sorted([folder_name, lock])
    assert (cache / lock).is_file()
    # Whatever a link there led to is untouched.
    assert (outside / "kept" / "mine.txt").read_text() == "keep"


@pytest.mark.parametrize("method, kind, form", [
    ("download_dataset_version_archive", ValueError, "Failed to prepare cache dir: {}"),
    ("download_dataset_version_package", OSError, "{}"),
])
@pytest.mark.parametrize("dataset_name", ["n" * 252, "a" + "\u732b" * 84], ids=["256 bytes", "257 bytes, multi-byte"])
def test_a_folder_name_past_255_bytes_is_refused_before_anything_is_made(platform, client, cache, tmp_path, method,
                                                                         kind, form, dataset_name):
    # Before, the parent folders and a lock file were made for it, and the
    # download then failed with the system's text alone.
    folder = cache / (dataset_name + "_1.0")
    assert len(folder.name.encode()) > 255
    script_either_route(platform, method, dataset=dict(DATASET, datasetName=dataset_name))
    with pytest.raises(kind) as info:
        getattr(client, method)(dataset_id=7, version_no="1.0")
    assert type(info.value) is kind
    assert str(info.value) == form.format(f"{folder}: File name too long")
    assert list(tmp_path.iterdir()) == []
    assert not [t for t in targets(platform) if "/archive/" in t or "/shards/" in t]


def script_package(platform, dataset, version_no, route, files, stall=0):
    """The replies of one download of `dataset` by `route`: the archive, or
    two shards of `files` (the first stalled after its head for `stall`
    seconds, as the archive is); the path of the reply that stalls."""
    dataset_id = dataset["datasetId"]
    platform.script(method="GET", path=FILTER, json={"items": [dataset]})
    platform.script(method="GET", path=f"{VERSIONS}/{dataset_id}/{version_no}",
                    json=dict(VERSION, datasetId=dataset_id, versionNo=version_no))
    if route == "archive":
        path = f"{VERSIONS}/archive/{dataset_id}/{version_no}"
        platform.script(method="GET", path=path, body=zip_bytes(files), stall=stall)
        return path
    first, second = dict(list(files.items())[:1]), dict(list(files.items())[1:])
    platform.script(method="GET", path=f"{VERSIONS}/{dataset_id}/{version_no}/package",
                    json={"shards": [{"name": "a.zip"}, {"name": "b.zip"}]})
    path = f"{VERSIONS}/{dataset_id}/{version_no}/package/shards/a.zip"
    platform.script(method="GET", path=path, body=zip_bytes(first), stall=stall)
    platform.script(method="GET", path=f"{VERSIONS}/{dataset_id}/{version_no}/package/shards/b.zip",
                    body=zip_bytes(second))
    return path


ROUTE_METHODS = {"archive": "download_dataset_version_archive", "shards": "download_dataset_version_package"}
# Long enough for the other download to run whole meanwhile.
OVERLAP_STALL = 2


@pytest.mark.parametrize("long_route, short_route, cut", [
    ("archive", "archive", 204),
    ("archive", "shards", 204),
    ("shards", "shards", 210),
    ("shards", "archive", 210),
])
def test_a_folder_named_like_a_long_ones_shortened_name_downloads_beside_it_at_once(
        platform, client, cache, ctrl_c_child, long_route, short_route, cut):
    # A 251-byte folder name, and a shorter one that spells out its first
    # `cut` bytes, "~" and the start of its SHA-256: what the long name is
    # shortened to beside its folder when cut for the archive's suffix
    # (204), or, as it once was for the shards' suffix alone, 210. Before,
    # the names beside the two folders were each cut for their own suffix,
    # so the short folder's plain scratch name was the long one's shortened
    # one while their locks differed: the short folder's download, not
    # waiting, took away the archive or the shards the long one's was
    # writing, which then failed ("Failed to open zip file: No such file or
    # directory").
    long_dataset = "a" * 200 + "_bcd" + "e" * 43
    long_folder = long_dataset + "_1.0"
    assert len(long_folder.encode()) == 251
    short_folder = long_folder[:cut] + "~" + hashlib.sha256(long_folder.encode()).hexdigest()[:32]
    short_dataset, short_version = short_folder.split("_", 1)
    long_files = {"long.txt": "L", "long2.txt": "L2"}
    short_files = {"short.txt": "S", "short2.txt": "S2"}

    # The long folder's download, in another process, holds its archive or
    # first shard open while the reply stalls after its head.
    held = script_package(platform, dict(DATASET, datasetName=long_dataset), "1.0", long_route, long_files,
                          stall=OVERLAP_STALL)
    ctrl_c_child.start(f"client.{ROUTE_METHODS[long_route]}(dataset_id=7, version_no='1.0')")
    deadline = time.monotonic() + 30
    while held not in targets_arrived(platform):
        assert ctrl_c_child.process.poll() is None, "the long folder's download ended before its transfer"
        assert time.monotonic() < deadline, "the long folder's download never started its transfer"
        time.sleep(0.02)

    script_package(platform, dict(DATASET, datasetId=8, datasetName=short_dataset), short_version, short_route,
                   short_files)
    details = getattr(client, ROUTE_METHODS[short_route])(dataset_id=8, version_no=short_version)
    assert details.data_path == str(cache / short_folder)
    out, err = ctrl_c_child.process.communicate(timeout=60)
    assert out.splitlines()[-1] == '{"finished": true}', err

    # Both end whole, each with its own files, and beside them only locks.
    for folder, files in ((long_folder, long_files), (short_folder, short_files)):
        assert tree(cache / folder) == dict({name: text.encode() for name, text in files.items()}, **{MARKER: b"ok"})
    beside = set(os.listdir(cache)) - {long_folder, short_folder}
    assert beside and all(name.endswith(LOCK) for name in beside), beside
