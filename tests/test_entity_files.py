"""Entity writes with files: the multipart requests, the payload merged from
the entity, the files and the split, how files are collected and checked,
the file upload with its permission gate, and the file download."""
import json
import os
import pathlib

import pytest

from fake_platform.forms import boundary_of, form_bytes

E = "/data-micro-services/v2/datasets/datasetEntities"
OCTET = "application/octet-stream"
PERMISSIONS = "/user-micro-services/v2/users/me/permissions"
GIB = 2**30


def assert_form(request, parts):
    """The body is exactly the form of (name, file name, content type,
    content) parts."""
    assert request.body == form_bytes(boundary_of(request), parts)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


@pytest.fixture
def files(tmp_path):
    """A folder with two files, a sub-folder and a link to a file; a file
    beside it."""
    folder = tmp_path / "folder"
    (folder / "sub").mkdir(parents=True)
    (folder / "sub" / "inner.txt").write_bytes(b"never sent")
    (folder / "b.txt").write_bytes(b"bee")
    (folder / "A.txt").write_bytes(b"\x00ay\xff")
    (tmp_path / "linked.bin").write_bytes(b"link target")
    (folder / "c-link.bin").symlink_to(tmp_path / "linked.bin")
    (tmp_path / "single.png").write_bytes(b"png")
    return tmp_path


def test_add_entity_sends_the_payload_then_every_file(platform, second_platform, client, files):
    url = f"{second_platform.url}/f/report.pdf?sig=1/x?y"
    second_platform.script(method="GET", path="/f/report.pdf", body=b"%PDF")
    entity = {"labelingAlgo": "manual", "zeta": {"b": 1, "a": 2}, "dsEntityInfo": {"k": "\u00e9"}}
    platform.script(method="POST", path=f"{E}/new/4", json={"entityId": "e1"})
    result = client.add_dataset_entity(4, entity, file_paths=[f" {files / 'folder'} ", "\u3000",
                                                                str(files / "single.png"), url],
                                       split=" test ")
    assert result == {"entityId": "e1"}
    # The address was fetched without the session's token.
    (fetch,) = second_platform.requests()
    assert fetch.header("Authorization") is None
    (request,) = platform.requests()
    assert request.header("Authorization") == "Bearer tok"
    names = ["A.txt", "b.txt", "c-link.bin", "single.png", "x"]
    payload = dict(entity, dsEntityInfo={"k": "\u00e9", "split": "test"},
                   filesCategory={name: "input" for name in names})
    assert_form(request, [("new_dataset_entity", None, None, compact(payload))] + [
        ("files", name, OCTET, content)
        for name, content in zip(names, [b"\x00ay\xff", b"bee", b"link target", b"png", b"%PDF"])])


@pytest.mark.parametrize("path, name", [
    ("/files/", "download"),
    ("/files/page#top", "page#top"),  # only "?" cuts the name
    ("/files/r.pdf?x=a/b?c", "b"),
])
def test_file_address_names(platform, second_platform, client, path, name):
    second_platform.script(method="GET", path=path.split("#")[0].split("?")[0], body=b"web")
    platform.script(method="PUT", path=f"{E}/4/e", json={})
    client.update_dataset_entity(4, "e", {"filesCategory": {}}, [second_platform.url + path])
    (request,) = platform.requests()
    assert_form(request, [("update_dataset_entity", None, None, b'{"filesCategory":{}}'),
                          ("files", name, OCTET, b"web")])


def test_a_listed_file_whose_name_is_not_utf8_is_sent_as_file(platform, client, tmp_path):
    folder = tmp_path / "odd"
    folder.mkdir()
    with open(os.path.join(os.fsencode(folder), b"\xff.bin"), "wb") as f:
        f.write(b"raw")
    (folder / "ok.bin").write_bytes(b"ok")
    platform.script(method="PUT", path=f"{E}/4/e", json={})
    client.update_dataset_entity(4, "e", {"filesCategory": {}}, [str(folder)])
    (request,) = platform.requests()
    assert_form(request, [("update_dataset_entity", None, None, b'{"filesCategory":{}}'),
                          ("files", "ok.bin", OCTET, b"ok"), ("files", "file", OCTET, b"raw")])


@pytest.mark.parametrize("file_paths", [None, [], ["  ", "\t\n"]])
def test_without_files_only_the_payload_is_sent(platform, client, file_paths):
    platform.script(method="PUT", path=f"{E}/4/e%201/x", json={})
    client.update_dataset_entity(4, "e 1/x", {"remark": "r", "filesCategory": None}, file_paths)
    (request,) = platform.requests()
    assert request.method == "PUT"
    assert_form(request, [("update_dataset_entity", None, None, b'{"filesCategory":null,"remark":"r"}')])


@pytest.mark.parametrize("entity, names, category, split, payload", [
    # An existing map stays as written unless a category is asked for.
    ({"filesCategory": {"a.png": "output"}}, ["x.bin"], None, None, {"filesCategory": {"a.png": "output"}}),
    ({"filesCategory": "kept"}, ["x.bin"], None, None, {"filesCategory": "kept"}),
    ({"filesCategory": {"a.png": "output", "b.png": "input"}}, ["b.png"], " OUTPUT ", None,
     {"filesCategory": {"a.png": "output", "b.png": "output"}}),
    ({"filesCategory": None}, ["x.bin", "x.bin"], None, None, {"filesCategory": {"x.bin": "input"}}),
    ({"filesCategory": "text"}, ["x.bin"], "input", None, {"filesCategory": {"x.bin": "input"}}),
    # Without files a category is only checked.
    ({}, [], "Output", None, {}),
    # The split goes into dsEntityInfo, trimmed; other info keys stay.
    ({"dsEntityInfo": {"k": 1, "split": "train"}}, [], None, "\u00a0test ",
     {"dsEntityInfo": {"k": 1, "split": "test"}}),
    ({"dsEntityInfo": "text"}, [], None, "Val", {"dsEntityInfo": {"split": "Val"}}),
    ({}, [], None, "val", {"dsEntityInfo": {"split": "val"}}),
])
def test_payload_merges_categories_and_split(platform, client, tmp_path, entity, names, category, split, payload):
    paths = []
    for index, name in enumerate(names):
        (tmp_path / str(index)).mkdir()
        (tmp_path / str(index) / name).write_bytes(b"x")
        paths.append(str(tmp_path / str(index) / name))
    platform.script(method="PUT", path=f"{E}/4/e", json={})
    client.update_dataset_entity(4, "e", dict(entity, remark="r"), paths, file_category=category, split=split)
    (request,) = platform.requests()
    assert_form(request, [("update_dataset_entity", None, None, compact(dict(payload, remark="r")))]
                + [("files", name, OCTET, b"x") for name in names])


def test_records_are_sent_as_their_api_json(platform, client):
    import velto_ryn as v
    new = v.NewDatasetEntity("n", "2026-01-01", "manual", {"a": [1, 2.5]}, dataset_id=4, entity_source="  web  ")
    update = v.UpdateDatasetEntity("r", entity_source="cam", version_id=2)
    platform.script(method="POST", path=f"{E}/new/4", json={})
    platform.script(method="PUT", path=f"{E}/4/e", json={})
    client.add_dataset_entity(4, new)
    client.update_dataset_entity(4, "e", update)
    sent, changed = platform.requests()
    assert_form(sent, [("new_dataset_entity", None, None, new.to_api_json().encode())])
    assert_form(changed, [("update_dataset_entity", None, None, update.to_api_json().encode())])


def make_fifo(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    return str(tmp_path / "pipe")


def sparse(tmp_path, name, size):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


@pytest.mark.parametrize("make_paths, message", [
    (lambda t: [str(t / "missing.bin")], "Invalid file or directory {t}/missing.bin: No such file or directory"),
    (lambda t: ["HTTPS://example.invalid/a"], "Invalid file or directory HTTPS://example.invalid/a: "
                                              "No such file or directory"),
    (lambda t: [str(t / "single.png" / "x")], "Invalid file or directory {t}/single.png/x: Not a directory"),
    (lambda t: [make_fifo(t)], "Not a file or directory: {t}/pipe"),
    (lambda t: [str(t / "single.png"), str(t / "empty.bin")], "entity file is empty: empty.bin"),
    (lambda t: [sparse(t, "big.bin", 3 * GIB)],
     "entity file 'big.bin' exceeds maximum upload size (3 GB). Max is 2 GB."),
    (lambda t: [sparse(t, "edge.bin", 2 * GIB + 1)],
     "entity file 'edge.bin' exceeds maximum upload size (2 GB). Max is 2 GB."),
    # Failures of collection come first, sizes after.
    (lambda t: [str(t / "empty.bin"), str(t / "missing")], "Invalid file or directory {t}/missing: "
                                                           "No such file or directory"),
])
def test_file_failures_send_nothing(platform, client, files, make_paths, message, expect_error):
    (files / "empty.bin").write_bytes(b"")
    paths = make_paths(files)
    for call in (lambda: client.add_dataset_entity(4, {"labelingAlgo": "m"}, paths),
                 lambda: client.update_dataset_entity(4, "e", {}, paths),
                 lambda: client.upload_dataset_entity_files(4, "e", paths)):
        expect_error(call, ValueError, message.format(t=files))
    platform.assert_no_request()


def test_refused_file_address_ends_the_call(platform, second_platform, client, expect_error):
    url = f"{second_platform.url}/gone.bin"
    expect_error(lambda: client.update_dataset_entity(4, "e", {}, [url]), ValueError,
                 f"URL returned HTTP 404 Not Found: {url}")
    platform.assert_no_request()


@pytest.mark.parametrize("call, message", [
    (lambda c: c.add_dataset_entity(4, {"labelingAlgo": "m"}, [], file_category="other"),
     "file_category must be 'input' or 'output'"),
    (lambda c: c.add_dataset_entity(4, {"labelingAlgo": "m"}, split=" \t"),
     "split must be a non-empty string (e.g. 'train', 'validation', 'test')"),
    # A list passes the update's rules and fails once the payload is built.
    (lambda c: c.update_dataset_entity(4, "e", ["x"]), "Entity payload must be a JSON object"),
    (lambda c: c.upload_dataset_entity_files(4, "e", [], file_category="in put"),
     "file_category must be 'input' or 'output'"),
])
def test_payload_and_category_failures_send_nothing(platform, client, call, message, expect_error):
    expect_error(lambda: call(client), ValueError, message)
    platform.assert_no_request()


# ---------------------------------------------------------- upload onto an entity

def test_upload_files_onto_an_entity(platform, client, files):
    target = f"{E}/files/4/e%201?file_category=output"
    platform.script(method="POST", path=target, json={"uploaded": 2})
    paths = [str(files / "single.png"), str(files / "folder" / "b.txt")]
    assert client.upload_dataset_entity_files(4, "e 1", paths, file_category=" Output ") == {"uploaded": 2}
    (request,) = platform.requests()
    assert request.target == target
    assert_form(request, [("files", "single.png", OCTET, b"png"), ("files", "b.txt", OCTET, b"bee")])


@pytest.mark.parametrize("make_paths", [lambda t: [], lambda t: [" ", str(t / "empty-folder")]])
def test_upload_needs_at_least_one_file(platform, client, tmp_path, make_paths, expect_error):
    (tmp_path / "empty-folder").mkdir()
    expect_error(lambda: client.upload_dataset_entity_files(4, "e", make_paths(tmp_path)), ValueError,
                 "file_paths must resolve to at least one file")
    platform.assert_no_request()


@pytest.mark.parametrize("granted", [True, False])
def test_write_permission_gate(platform, client, files, granted, expect_error):
    platform.script(method="GET", path=f"{PERMISSIONS}?dataset_id=12",
                    json=["dataset.read"] + (["org:dataset.write"] if granted else []))
    platform.script(method="POST", path=f"{E}/files/12/e?file_category=input", json={})
    # A missing file shows whether the files were looked at.
    paths = [str(files / "single.png")] if granted else [str(files / "missing")]
    call = lambda: client.upload_dataset_entity_files(12, "e", paths, check_permission=True)  # noqa: E731
    if granted:
        call()
    else:
        expect_error(call, PermissionError,
                     "Missing permission 'dataset.write' for dataset 12. Call get_my_permissions(dataset_id=12) to "
                     "see allowed actions.")
    sent = [r.target for r in platform.requests()]
    assert sent == [f"{PERMISSIONS}?dataset_id=12"] + ([f"{E}/files/12/e?file_category=input"] if granted else [])


# ---------------------------------------------------------- download

def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


@pytest.mark.parametrize("as_attachment, query", [(True, "?download=true"), (False, ""), (None, "")])
def test_download_writes_the_file_and_returns_the_path(platform, client, tmp_path, monkeypatch, as_attachment,
                                                        query):
    monkeypatch.chdir(tmp_path)
    platform.script(method="GET", path=f"{E}/files/4/f 1{query}".replace(" ", "%20"), body=b"\x00data\xff")
    result = client.download_dataset_entity_file(4, "f 1", "new/sub/out.bin", as_attachment=as_attachment)
    assert result == "new/sub/out.bin" and type(result) is str
    assert (tmp_path / "new" / "sub" / "out.bin").read_bytes() == b"\x00data\xff"
    (request,) = platform.requests()
    assert request.header("Accept") == "*/*" and request.header("Authorization") == "Bearer tok"
    assert leftovers(tmp_path / "new" / "sub") == []


def test_download_replaces_an_existing_file(platform, client, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("out.bin").write_bytes(b"old content, longer than the new one")
    platform.script(method="GET", path=f"{E}/files/4/f", body=b"new")
    assert client.download_dataset_entity_file(4, "f", "out.bin") == "out.bin"
    assert pathlib.Path("out.bin").read_bytes() == b"new"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("status, kind, message", [
    (404, ValueError, "HTTP 404 Not Found: no such file"),
    (403, PermissionError, "HTTP 403 Forbidden: no such file. Hint: call client.get_my_permissions(dataset_id=...) "
                           "or has_permission('dataset.write', dataset_id=...)."),
])
def test_refused_download_keeps_the_existing_file(platform, client, tmp_path, status, kind, message, expect_error):
    existing = tmp_path / "out.bin"
    existing.write_bytes(b"precious")
    platform.script(method="GET", path=f"{E}/files/4/f", status=status, json={"detail": "no such file"})
    expect_error(lambda: client.download_dataset_entity_file(4, "f", str(existing)), kind, message)
    assert existing.read_bytes() == b"precious"
    assert leftovers(tmp_path) == []


def test_failed_write_keeps_what_was_there(platform, client, tmp_path, expect_error):
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "keep.txt").write_bytes(b"kept")
    (tmp_path / "plain").write_bytes(b"a file")
    platform.script(method="GET", path=f"{E}/files/4/f", body=b"data", repeat=True)
    expect_error(lambda: client.download_dataset_entity_file(4, "f", str(tmp_path / "taken")), OSError,
                 f"Failed to write {tmp_path}/taken: Is a directory")
    expect_error(lambda: client.download_dataset_entity_file(4, "f", str(tmp_path / "plain" / "x" / "y")), OSError,
                 f"Failed to create parent dir for {tmp_path}/plain/x/y: Not a directory")
    assert (tmp_path / "taken" / "keep.txt").read_bytes() == b"kept"
    assert (tmp_path / "plain").read_bytes() == b"a file"
    assert leftovers(tmp_path) == []
