"""Plain artifact uploads, the fallback to a session, and the multi-file
driver."""
import hashlib
import os
import pathlib
import subprocess
import sys

import pytest

from artifact_support import LOGIN, MODELS, USER, json_files, write_file
from fake_platform.forms import boundary_of, form_bytes

OCTET = "application/octet-stream"
FILES = f"{MODELS}/inferences/files"
CATEGORY_MESSAGE = ("file_category must be 1\u20136 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other, "
                    "6 Prediction output)")


def plain_requests(platform):
    return [r for r in platform.requests() if "/upload-session" not in r.target]


@pytest.mark.parametrize("replace, method", [(False, "POST"), (True, "PATCH")])
def test_plain_upload_streams_the_file_as_one_form_part(client, platform, tmp_path, replace, method):
    data = bytes(range(256)) * 300
    path = write_file(tmp_path, "w.bin", data)
    target = f"{FILES}/org/m1/5?file_category=6&entityId=e%201%2Fx&fieldName=out%C3%A9"
    platform.script(method, target, json={"fileId": "f1", "b": {"z": 1, "a": 2}})
    answer = client.upload_model_inference_file("org/m1", 5, str(path), file_category=6, replace=replace,
                                                entity_id=" e 1/x ", field_name="\tout\u00e9 ")
    assert answer == {"b": {"a": 2, "z": 1}, "fileId": "f1"} and list(answer["b"]) == ["a", "z"]
    [request] = platform.requests()
    assert (request.method, request.target, request.chunked) == (method, target, False)
    assert request.body == form_bytes(boundary_of(request), [("file", "w.bin", OCTET, data)])
    assert request.header("Content-Length") == str(len(request.body))
    assert (request.header("Accept"), request.header("Authorization")) == ("application/json", "Bearer tok")


def test_entity_keys_go_with_any_category_and_blank_ones_stay_out(client, platform, tmp_path):
    path = write_file(tmp_path, "w.bin", b"x")
    platform.script("POST", f"{FILES}/m1/5?file_category=2&entityId=e", json={})
    client.upload_model_inference_file("m1", 5, str(path), entity_id="e", field_name="  ")
    assert platform.requests()[0].target == f"{FILES}/m1/5?file_category=2&entityId=e"


@pytest.mark.parametrize("options, message", [
    ({"file_category": 0}, CATEGORY_MESSAGE),
    ({"file_category": 7}, CATEGORY_MESSAGE),
    ({"file_category": 6, "entity_id": " \t", "field_name": "f"}, "file_category=6 (prediction output) requires "
                                                                  "entity_id and field_name"),
    ({"file_category": 6, "entity_id": "e"}, "file_category=6 (prediction output) requires entity_id and field_name"),
])
def test_category_rules_come_before_the_file(vr, platform, tmp_path, options, message):
    logged_out = vr.VeltoRynClient(platform.url, "u", "p")
    with pytest.raises(ValueError) as info:
        logged_out.upload_model_inference_file("m1", 5, str(tmp_path / "missing.bin"), **options)
    assert str(info.value) == message
    platform.assert_no_request()


def test_the_file_is_read_before_the_session_check(vr, platform, tmp_path):
    logged_out = vr.VeltoRynClient(platform.url, "u", "p")
    missing = tmp_path / "missing.bin"
    with pytest.raises(ValueError, match=f"^Cannot read file {missing}: No such file or directory$"):
        logged_out.upload_model_inference_file("m1", 5, str(missing))
    with pytest.raises(ValueError, match=f"^Cannot read file {tmp_path}: Is a directory$"):
        logged_out.upload_model_inference_file("m1", 5, str(tmp_path), use_session=False)
    with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
        logged_out.upload_model_inference_file("m1", 5, str(write_file(tmp_path, "w.bin", b"x")))
    platform.assert_no_request()


def sync_cap_refusal(platform, status, detail):
    platform.script("POST", f"{FILES}/m1/5?file_category=2", status=status, json={"detail": detail})


@pytest.mark.parametrize("status, detail", [(413, "too large"), (400, "please use_velto_ryn"), (500, "ref 44137")])
def test_a_too_large_refusal_is_answered_by_a_session(client, platform, session, tmp_path, uploads_dir, status,
                                                      detail):
    path = write_file(tmp_path, "w.bin", b"0123456789")
    sync_cap_refusal(platform, status, detail)
    session.all_in_one(10)
    assert client.upload_model_inference_file("m1", 5, str(path)) == {"status": "completed"}
    create = [r for r in platform.requests() if r.target == session.base][0]
    assert create.body == b'{"bytesExpected":10,"fileCategory":2,"fileName":"w.bin"}'
    assert len(session.store.requests()) == 3


def test_the_plain_upload_insisted_on_raises_the_refusal(client, platform, tmp_path):
    path = write_file(tmp_path, "w.bin", b"x")
    sync_cap_refusal(platform, 413, "413 USE_VELTO_RYN")
    with pytest.raises(ValueError, match="^HTTP 413 Payload Too Large: 413 USE_VELTO_RYN$"):
        client.upload_model_inference_file("m1", 5, str(path), use_session=False)
    assert len(platform.requests()) == 1


def test_other_refusals_are_raised_unchanged(client, platform, tmp_path):
    path = write_file(tmp_path, "w.bin", b"x")
    sync_cap_refusal(platform, 403, "nope")
    with pytest.raises(PermissionError, match="^HTTP 403 Forbidden: nope"):
        client.upload_model_inference_file("m1", 5, str(path))
    assert len(platform.requests()) == 1


def test_a_forced_session_ignores_replace(client, platform, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", b"0123")
    session.all_in_one(4)
    client.upload_model_inference_file("m1", 5, str(path), file_category=4, replace=True, use_session=True)
    assert [r.method for r in platform.requests()] == ["POST", "POST", "POST"]
    assert platform.requests()[0].json()["fileCategory"] == 4


def test_a_file_past_the_threshold_takes_a_session(client, platform, session, tmp_path):
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(536870913)
    session.refuse_create(404, "stop here")
    with pytest.raises(ValueError, match="stop here"):
        client.upload_model_inference_file("m1", 5, str(path))
    [create] = platform.requests()
    assert create.json() == {"bytesExpected": 536870913, "fileCategory": 2, "fileName": "big.bin"}


# ---- the multi-file driver ----------------------------------------------------

MANIFEST = f"{MODELS}/inferences/m1/5/package"


def test_files_and_folders_go_up_one_at_a_time_skipping_what_is_there(client, platform, tmp_path):
    direct = write_file(tmp_path, "a.bin", b"direct a")
    folder = tmp_path / "dir"
    write_file(folder, "a.bin", b"the folder's a")
    write_file(folder, "b.bin", b"bbb")
    write_file(folder / "sub", "c.bin", b"cc")
    (folder / "empty").mkdir()
    (folder / "link.bin").symlink_to(direct)
    platform.script("GET", MANIFEST, json={"files": [
        {"fileName": "b.bin", "bytes": 3}, {"fileName": "sub/c.bin", "bytes": 2}, {"fileName": "c.bin", "bytes": 2.0},
        {"fileName": "a.bin", "bytes": 999}]})
    platform.script("POST", f"{FILES}/m1/5?file_category=3", json={"fileId": 11, "name": "first"})
    platform.script("POST", f"{FILES}/m1/5?file_category=3", json=["not", "an", "object"])
    progress = []

    records = client.upload_model_artifacts("m1", 5, [str(direct), str(folder)],
                                            on_progress=lambda *a: progress.append(a))
    assert records[0] == {"bytes": 8, "fileId": 11, "fileName": "a.bin", "path": str(direct),
                          "response": {"fileId": 11, "name": "first"}, "skipped": False, "transport": "sync"}
    assert all(list(r) == sorted(r) for r in records)
    by_name = {r["fileName"]: r for r in records}
    assert by_name["b.bin"] == {"bytes": 3, "fileName": "b.bin", "path": str(folder / "b.bin"), "skipped": True,
                                "transport": "skipped"}
    assert by_name["c.bin"] == {"bytes": 2, "fileId": None, "fileName": "c.bin", "path": str(folder / "sub" / "c.bin"),
                                "response": ["not", "an", "object"], "skipped": False, "transport": "sync"}
    # The folder's own a.bin loses to the file given first; the link is not followed.
    assert [r["fileName"] for r in records[1:]] in (["b.bin", "c.bin"], ["c.bin", "b.bin"])
    assert progress == []
    [manifest, *uploads] = platform.requests()
    assert manifest.target == MANIFEST and len(uploads) == 2
    assert all(b"the folder's a" not in r.body for r in uploads)


def test_session_files_report_progress_under_their_name(client, platform, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", b"0123456789")
    session.create()
    session.urls([1, 2, 3])
    session.accept([1, 2, 3])
    session.complete(answer={"fileId": "f-9", "status": "completed"})
    progress = []
    [record] = client.upload_model_artifacts("m1", 5, str(path), use_session=True, skip_existing=False,
                                             on_progress=lambda *a: progress.append(a))
    assert progress == [("w.bin", 4, 10, 40), ("w.bin", 8, 10, 80), ("w.bin", 10, 10, 100)]
    assert (record["transport"], record["fileId"], record["skipped"]) == ("session", "f-9", False)
    create = platform.requests()[0]
    # Small session files are hashed unless the caller says otherwise.
    assert create.json() == {"bytesExpected": 10, "checksumSha256": hashlib.sha256(b"0123456789").hexdigest(),
                             "fileCategory": 3, "fileName": "w.bin"}


def test_checksum_false_sends_no_digest(client, platform, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", b"0123")
    session.all_in_one(4)
    client.upload_model_artifacts("m1", 5, [str(path)], file_category=1, use_session=True, skip_existing=False,
                                  checksum=False)
    assert platform.requests()[0].json() == {"bytesExpected": 4, "fileCategory": 1, "fileName": "w.bin"}


def test_without_a_session_the_first_upload_reports_it(vr, platform, tmp_path):
    logged_out = vr.VeltoRynClient(platform.url, "u", "p")
    path = write_file(tmp_path, "w.bin", b"x")
    with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
        logged_out.upload_model_artifacts("m1", 5, [str(path)])
    platform.assert_no_request()


def test_the_first_failing_file_ends_the_call(client, platform, tmp_path):
    paths = [str(write_file(tmp_path, f"{n}.bin", b"x")) for n in "abc"]
    platform.script("POST", f"{FILES}/m1/5?file_category=3", json={"fileId": 1})
    platform.script("POST", f"{FILES}/m1/5?file_category=3", status=409, json={"detail": "busy"})
    with pytest.raises(RuntimeError, match="^HTTP 409 Conflict: busy$"):
        client.upload_model_artifacts("m1", 5, paths, skip_existing=False)
    assert len(platform.requests()) == 2


@pytest.mark.parametrize("paths, message", [
    (None, "No artifact files found in the given paths"),
    ([], "No artifact files found in the given paths"),
    ("only-folders", "No artifact files found in the given paths"),
    ("missing", "Artifact path does not exist: {tmp}/missing"),
    (5, "artifact paths must be a string or a list of strings"),
    ([b"bytes"], "artifact paths must be a string or a list of strings"),
])
def test_paths_are_checked_before_anything_is_sent(client, platform, tmp_path, paths, message):
    write_file(tmp_path, "w.bin", b"x")
    (tmp_path / "only-folders" / "a" / "b").mkdir(parents=True)
    if paths == "only-folders":
        paths = str(tmp_path / paths)
    elif paths == "missing":
        paths = [str(tmp_path / "w.bin"), str(tmp_path / paths)]
    with pytest.raises(ValueError) as info:
        client.upload_model_artifacts("m1", 5, paths)
    assert str(info.value) == message.format(tmp=tmp_path)
    platform.assert_no_request()


def test_a_bad_category_fails_the_first_file_that_is_sent(client, platform, tmp_path):
    skipped = write_file(tmp_path, "s.bin", b"same")
    sent = write_file(tmp_path, "t.bin", b"x")
    platform.script("GET", MANIFEST, json={"files": [{"fileName": "s.bin", "bytes": 4}]})
    with pytest.raises(ValueError, match=f"^{CATEGORY_MESSAGE}$".replace("(", r"\(").replace(")", r"\)")):
        client.upload_model_artifacts("m1", 5, [str(skipped), str(sent)], file_category=9)
    assert [r.method for r in platform.requests()] == ["GET"]


@pytest.mark.parametrize("call, message", [
    (lambda c, path: c.upload_model_inference_file("m1", 5, path), "Cannot read file {}: Invalid argument"),
    (lambda c, path: c.upload_model_inference_file("m1", 5, path, use_session=True),
     "Cannot read file {}: Invalid argument"),
    (lambda c, path: c.upload_model_artifact_session("m1", 5, path), "Cannot read file {}: Invalid argument"),
    (lambda c, path: c.upload_model_artifacts("m1", 5, [path]), "Artifact path does not exist: {}"),
], ids=["plain", "forced session", "session", "driver"])
def test_a_path_holding_a_nul_names_no_file(client, platform, tmp_path, call, message):
    # The system would stop reading the path at the NUL and find w.bin.
    path = str(write_file(tmp_path, "w.bin", b"not this file")) + "\0.txt"
    with pytest.raises(ValueError) as info:
        call(client, path)
    assert str(info.value) == message.format(path)
    platform.assert_no_request()


# Run in a child with a time limit: before these files were refused, the
# open of a FIFO waited for a writer, and hashing /dev/zero never ended,
# both with the interpreter lock held.
NOT_REGULAR_SCRIPT = """
import sys, velto_ryn
client = velto_ryn.VeltoRynClient(sys.argv[1], "u", "p")
try:
    {call}
except BaseException as error:
    print(type(error).__name__, error)
else:
    print("no error")
"""


@pytest.mark.parametrize("call", [
    "client.upload_model_inference_file('m1', 5, sys.argv[2])",
    "client.upload_model_inference_file('m1', 5, sys.argv[2], use_session=False)",
    "client.upload_model_inference_file('m1', 5, sys.argv[2], use_session=True)",
    "client.upload_model_artifact_session('m1', 5, sys.argv[2], checksum=True)",
], ids=["plain", "plain insisted on", "forced session", "session with checksum"])
@pytest.mark.parametrize("make", [lambda folder: os.mkfifo(folder / "pipe") or folder / "pipe",
                                  lambda folder: pathlib.Path("/dev/zero")], ids=["fifo", "device"])
def test_a_file_that_is_not_regular_is_refused_before_anything_is_sent(platform, tmp_path, make, call):
    path = make(tmp_path)
    result = subprocess.run([sys.executable, "-c", NOT_REGULAR_SCRIPT.format(call=call), platform.url, str(path)],
                            capture_output=True, text=True, timeout=30)
    assert result.stdout == f"ValueError Cannot read file {path}: Not a regular file\n", result.stderr
    platform.assert_no_request()


# ---- memory -------------------------------------------------------------------

# Each upload's peak is read from VmHWM, the high-water mark of this
# process's own memory map, after setting it back to what is resident
# before the upload (clear_refs "5"). getrusage's ru_maxrss is no use here:
# it survives exec on Linux, so it also counted the forking test process
# (over 256 MiB once torch or TensorFlow is loaded there).
MEMORY_SCRIPT = """
import sys, velto_ryn
url, session_file, plain_file = sys.argv[1:4]

def status(key):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(key + ":"))

def peak_growth(upload):
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = status("VmRSS")
    upload()
    return status("VmHWM") - before

client = velto_ryn.VeltoRynClient(url, "u", "p")
client.connect()
print(peak_growth(lambda: client.upload_model_inference_file("m1", 5, session_file)),
      peak_growth(lambda: client.upload_model_inference_file("m1", 5, plain_file)))
"""
PART = 64 << 20


def sparse_file(path, size, marks):
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, mark in marks.items():
            f.seek(offset)
            f.write(mark)
    return path


def sha256_of_zeros_with(size, marks):
    digest, block = hashlib.sha256(), bytes(1 << 20)
    position = 0
    for offset, mark in sorted(marks.items()) + [(size, b"")]:
        while position < offset:
            step = min(len(block), offset - position)
            digest.update(block[:step])
            position += step
        digest.update(mark)
        position += len(mark)
    return digest.hexdigest()


def test_memory_stays_bounded_by_the_part_size(platform, session, store, tmp_path, uploads_dir):
    """A gigabyte through a session and half a gigabyte through the plain
    upload, in a process of its own that reports how far each upload raised
    its peak resident memory."""
    session_size = (1 << 30) + 1  # past the session threshold: 17 parts
    plain_size = 536870912        # exactly at it: still the plain upload
    marks = {n * PART: b"part %d" % (n + 1) for n in range(16)}
    big = sparse_file(tmp_path / "big.bin", session_size, marks)
    plain = sparse_file(tmp_path / "plain.bin", plain_size, {0: b"head", plain_size - 4: b"tail"})

    platform.script("POST", LOGIN, json=USER)
    session.part_size = PART
    session.create()
    session.urls(range(1, 18))
    store.script("PUT", f"/bucket/{session.upload_id}", headers={"ETag": "e"}, repeat=True)
    session.complete()
    platform.script("POST", f"{FILES}/m1/5?file_category=2", json={"fileId": "p"})

    env = dict(os.environ, XDG_CACHE_HOME=str(uploads_dir.parent.parent))
    result = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, platform.url, str(big), str(plain)],
                            env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    session_growth, plain_growth = map(int, result.stdout.split())
    # A session holds one part: it is read into one buffer, which goes to
    # curl in place and comes back for the next part. Beside it the workers'
    # curl handles and malloc arenas add about 1 MiB (13 MiB in the
    # sanitizer lane, whose shadow memory adds an eighth of the part), so
    # half a part is ample headroom, while a second live part or the file
    # held whole fails.
    assert session_growth < PART + PART // 2, f"session upload peak grew by {session_growth >> 20} MiB"
    # The plain upload streams the file in small pieces: not even one part.
    assert plain_growth < PART // 2, f"plain upload peak grew by {plain_growth >> 20} MiB"

    parts = store.requests()
    assert [r.body_size for r in parts] == [PART] * 16 + [1]
    assert parts[0].body is None  # too large for the fake server to keep
    assert parts[1].body_sha256 == sha256_of_zeros_with(PART, {0: b"part 2"})
    assert parts[16].body == b"\0"
    plain_upload = plain_requests(platform)[-1]
    boundary = boundary_of(plain_upload)
    head, tail = form_bytes(boundary, [("file", "plain.bin", OCTET, b"")]).split(b"\r\n--" + boundary.encode() + b"--")
    tail = b"\r\n--" + boundary.encode() + b"--" + tail
    assert plain_upload.body_size == len(head) + plain_size + len(tail)
    assert plain_upload.header("Content-Length") == str(plain_upload.body_size)
    assert plain_upload.body_sha256 == sha256_of_zeros_with(
        plain_upload.body_size, {0: head, len(head): b"head", len(head) + plain_size - 4: b"tail" + tail})
    assert json_files(uploads_dir) == []
