"""Artifact manifests and downloads: archives, single files (through a
redirect to object storage), and whole packages file by file."""
import pytest

from artifact_support import MODELS

HINT = " Hint: this package is too large for a single zip \u2014 use download_model_inference_artifacts_package()."
FILE = f"{MODELS}/inferences/files/m1/5"
PACKAGE = f"{MODELS}/inferences/m1/5/package"


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize("call, args, target", [
    ("get_model_inference_artifacts_package", ("org/m1", 5), f"{MODELS}/inferences/org/m1/5/package"),
    ("get_model_version_artifacts_package", ("org/m1", -2), f"{MODELS}/versions/org/m1/-2/artifacts/package"),
])
def test_manifests_are_returned_as_sent(client, platform, call, args, target):
    platform.script("GET", target, json={"files": [], "b": 1, "a": 2})
    answer = getattr(client, call)(*args)
    assert answer == {"a": 2, "b": 1, "files": []} and list(answer) == ["a", "b", "files"]
    [request] = platform.requests()
    assert request.header("Authorization") == "Bearer tok"


def test_a_file_follows_the_redirect_to_object_storage_without_the_token(client, platform, store, tmp_path):
    platform.script("GET", f"{FILE}/f%201?redirect=true", status=302,
                    headers={"Location": f"{store.url}/bucket/f1?X-Sig=abc"})
    store.script("GET", "/bucket/f1?X-Sig=abc", body=b"\x00weights\xff", headers={})
    dest = tmp_path / "new" / "folder" / "w.bin"
    assert client.download_model_inference_artifact_file("m1", 5, "f 1", str(dest), redirect=True) == str(dest)
    assert dest.read_bytes() == b"\x00weights\xff"
    assert tree(tmp_path) == ["new", "new/folder", "new/folder/w.bin"]
    [gateway] = platform.requests()
    assert (gateway.target, gateway.header("Authorization")) == (f"{FILE}/f%201?redirect=true", "Bearer tok")
    [storage] = store.requests()
    assert storage.header("Authorization") is None


def test_without_redirect_no_query_is_sent_and_a_bare_name_lands_here(client, platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    platform.script("GET", f"{FILE}/f1", body=b"abc", headers={})
    assert client.download_model_inference_artifact_file("m1", 5, "f1", "here.bin") == "here.bin"
    assert (tmp_path / "here.bin").read_bytes() == b"abc"
    assert platform.requests()[0].target == f"{FILE}/f1"


def test_a_broken_download_leaves_the_old_file_whole(client, platform, tmp_path):
    dest = tmp_path / "w.bin"
    dest.write_bytes(b"the good old file")
    platform.script("GET", f"{FILE}/f1", body=b"half", headers={"Content-Length": "100"}, close=True)
    with pytest.raises(ValueError, match="^Failed to read download body: "):
        client.download_model_inference_artifact_file("m1", 5, "f1", str(dest))
    assert dest.read_bytes() == b"the good old file"
    assert tree(tmp_path) == ["w.bin"]


def test_a_reply_with_two_lengths_writes_nothing(client, platform, tmp_path):
    dest = tmp_path / "new" / "w.bin"
    platform.script("GET", f"{FILE}/f1", body=b"abcdef", headers=[("Content-Length", "6"), ("Content-Length", "3")])
    with pytest.raises(ConnectionError) as info:
        client.download_model_inference_artifact_file("m1", 5, "f1", str(dest))
    assert str(info.value) == 'Download failed: the response\'s Content-Length does not give one length: ["6", "3"]'
    assert tree(tmp_path) == []


@pytest.mark.parametrize("length, refused", [
    (str(2**63), True), (str(2**64 + 6), True), ("99999999999999999999999", True),
    # The largest length a length holds: six bytes of it are a body cut short.
    (str(2**63 - 1), False),
])
def test_a_length_too_large_to_hold_writes_nothing(client, platform, tmp_path, length, refused):
    dest = tmp_path / "new" / "w.bin"
    platform.script("GET", f"{FILE}/f1", body=b"abcdef", headers={"Content-Length": length}, close=True)
    if refused:
        with pytest.raises(ConnectionError) as info:
            client.download_model_inference_artifact_file("m1", 5, "f1", str(dest))
        assert str(info.value) == ("Download failed: the response's Content-Length is larger than any length that "
                                   f'can be read (9223372036854775807 bytes): "{length}"')
    else:
        with pytest.raises(ValueError, match="^Failed to read download body: "):
            client.download_model_inference_artifact_file("m1", 5, "f1", str(dest))
    assert tree(tmp_path) == []


def test_refusals_and_local_failures(client, platform, tmp_path):
    platform.script("GET", f"{FILE}/f1", status=403, json={"detail": "not yours"})
    with pytest.raises(PermissionError, match="^HTTP 403 Forbidden: not yours"):
        client.download_model_inference_artifact_file("m1", 5, "f1", str(tmp_path / "w.bin"))
    (tmp_path / "file").write_bytes(b"")
    platform.script("GET", f"{FILE}/f1", body=b"x", headers={})
    with pytest.raises(OSError, match=f"^Failed to create parent dir for {tmp_path}/file/w.bin: "):
        client.download_model_inference_artifact_file("m1", 5, "f1", str(tmp_path / "file" / "w.bin"))
    platform.script("GET", f"{FILE}/f1", body=b"x", headers={})
    with pytest.raises(OSError, match=f"^Failed to write {tmp_path}: Is a directory$"):
        client.download_model_inference_artifact_file("m1", 5, "f1", str(tmp_path))
    assert tree(tmp_path) == ["file"]


@pytest.mark.parametrize("dest, message", [
    ("out.bin\0/w.bin", "Failed to create parent dir for {}: Invalid argument"),
    ("out\0.bin", "Failed to write {}: Invalid argument"),
], ids=["in a folder", "in the name"])
def test_a_dest_path_holding_a_nul_writes_nothing(client, platform, tmp_path, dest, message):
    # The system would stop reading the path at the NUL and write elsewhere.
    platform.script("GET", f"{FILE}/f1", body=b"x", headers={})
    target = str(tmp_path / dest)
    with pytest.raises(OSError) as info:
        client.download_model_inference_artifact_file("m1", 5, "f1", target)
    assert str(info.value) == message.format(target)
    platform.script("GET", PACKAGE, json={"files": [{"fileId": "f1"}]})
    with pytest.raises(OSError) as info:
        client.download_model_inference_artifacts_package("m1", 5, target)
    assert str(info.value) == f"Failed to create {target}: Invalid argument"
    assert tree(tmp_path) == []


@pytest.mark.parametrize("call, target", [
    ("download_model_inference_artifacts", f"{FILE}/zip"),
    ("download_model_version_artifacts", f"{MODELS}/versions/m1/5/artifacts/zip"),
])
def test_archives_and_the_too_large_hint(client, platform, tmp_path, call, target):
    dest = tmp_path / "a.zip"
    platform.script("GET", target, body=b"PK\x05\x06" + bytes(18), headers={})
    assert getattr(client, call)("m1", 5, str(dest)) == str(dest)
    assert dest.read_bytes() == b"PK\x05\x06" + bytes(18)

    platform.script("GET", target, status=409, json={"detail": "PACKAGE_TOO_LARGE_FOR_ZIP"})
    with pytest.raises(RuntimeError) as info:
        getattr(client, call)("m1", 5, str(dest))
    assert str(info.value) == "RuntimeError: HTTP 409 Conflict: PACKAGE_TOO_LARGE_FOR_ZIP" + HINT
    platform.script("GET", target, status=400, json={"detail": "package_too_large_for_zip"})
    with pytest.raises(RuntimeError) as info:
        getattr(client, call)("m1", 5, str(dest))
    assert str(info.value) == "ValueError: HTTP 400 Bad Request: package_too_large_for_zip" + HINT
    platform.script("GET", target, status=404, json={"detail": "gone"})
    with pytest.raises(ValueError, match="^HTTP 404 Not Found: gone$"):
        getattr(client, call)("m1", 5, str(dest))


def test_a_package_lands_file_by_file_inside_dest_dir(client, platform, store, tmp_path):
    entries = [
        ({"fileId": "id-1", "fileName": "../../escape.bin"}, "escape.bin"),
        ({"fileId": "folder/id-2"}, "id-2"),
        ({"fileId": "id-3", "fileName": "a\\b\\c.bin", "bytes": 3}, "c.bin"),
        ({"fileId": "id-4", "fileName": ".."}, "id-4"),
        ({"fileId": "id-5", "fileName": 7}, "id-5"),
        ({"fileId": "id-6", "fileName": "sub/c.bin"}, "c.bin"),
    ]
    platform.script("GET", PACKAGE, json={"files": [e for e, _ in entries], "legacySingleZip": "true"})
    for index, (entry, _) in enumerate(entries):
        platform.script("GET", f"{FILE}/{entry['fileId']}?redirect=true", status=307,
                        headers={"Location": f"{store.url}/o/{index}"})
        store.script("GET", f"/o/{index}", body=f"content {index}", headers={})
    dest = tmp_path / "out"
    written = client.download_model_inference_artifacts_package("m1", 5, str(dest), redirect=True)
    assert written == [str(dest / name) for _, name in entries]
    assert tree(tmp_path) == ["out", "out/c.bin", "out/escape.bin", "out/id-2", "out/id-4", "out/id-5"]
    assert (dest / "c.bin").read_text() == "content 5"  # the later entry of the same name wins
    assert all(r.header("Authorization") is None for r in store.requests())


@pytest.mark.parametrize("files, message", [
    ([], "Artifact package manifest lists no files"),
    ({"fileId": "x"}, "Artifact package manifest lists no files"),
    ([{"fileName": "w.bin"}], "Artifact package entry is missing fileId"),
    ([{"fileId": 3, "fileName": "w.bin"}], "Artifact package entry is missing fileId"),
    ([{"fileId": "..", "fileName": "a/.."}], 'Artifact package entry ".." has no usable file name'),
    ([{"fileId": "", "fileName": ""}], 'Artifact package entry "" has no usable file name'),
])
def test_unusable_manifests(client, platform, tmp_path, files, message):
    platform.script("GET", PACKAGE, json={"files": files})
    with pytest.raises(ValueError) as info:
        client.download_model_inference_artifacts_package("m1", 5, str(tmp_path / "out"))
    assert str(info.value) == message
    assert len(platform.requests()) == 1
    assert tree(tmp_path) in ([], ["out"])


@pytest.mark.parametrize("manifest", [
    {"status": 404, "json": {"detail": "no route"}},
    {"status": 400, "json": {"detail": "Package Not Found"}},
    {"json": {"legacySingleZip": True, "files": [{"fileId": "never"}]}},
])
def test_backends_without_package_routes_give_the_archive(client, platform, tmp_path, manifest):
    platform.script("GET", PACKAGE, **manifest)
    platform.script("GET", f"{FILE}/zip", body=b"zip bytes", headers={})
    dest = tmp_path / "out"
    assert client.download_model_inference_artifacts_package("m1", 5, str(dest)) == [
        str(dest / "inference_5_artifacts.zip")]
    assert (dest / "inference_5_artifacts.zip").read_bytes() == b"zip bytes"
    assert [r.target for r in platform.requests()] == [PACKAGE, f"{FILE}/zip"]


def test_a_refused_manifest_is_raised(vr, client, platform, tmp_path):
    platform.script("GET", PACKAGE, status=500, json={"detail": "down"})
    with pytest.raises(ValueError, match="^HTTP 500 Internal Server Error: down$"):
        client.download_model_inference_artifacts_package("m1", 5, str(tmp_path))
    logged_out = vr.VeltoRynClient(platform.url, "u", "p")
    with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
        logged_out.download_model_inference_artifacts_package("m1", 5, str(tmp_path))
    assert len(platform.requests()) == 1


def test_redirect_none_is_a_wrong_type(client, tmp_path):
    with pytest.raises(TypeError, match="^argument 'redirect': "):
        client.download_model_inference_artifact_file("m1", 5, "f", str(tmp_path / "x"), redirect=None)
