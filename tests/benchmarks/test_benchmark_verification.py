"""BenchmarkVerification against a server the caller names."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

import pytest

import velto_ryn

FILES = "/model-micro-services/v2/benchmarks/app/verifications/files/b1"
VERIFY = "/model-micro-services/v2/benchmarks/app/verifications/b1"


def blob_id(data: bytes) -> str:
    return subprocess.run(["git", "hash-object", "--stdin"], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


@pytest.fixture
def app(tmp_path):
    root = tmp_path / "app"
    (root / "a" / "deep").mkdir(parents=True)
    (root / "b").mkdir()
    (root / "a" / "model.pt").write_bytes(b"weights")
    (root / "b" / "model.pt").write_bytes(b"other")
    (root / "a" / "deep" / "archive.tar.gz").write_bytes(b"gz")
    (root / "Model.PT").write_bytes(b"case")
    (root / ".env").write_bytes(b"")
    return root


def verify(platform, path, listed, answer=None, **answer_fields):
    platform.script("GET", FILES, json=listed)
    if answer is not None or answer_fields:
        platform.script("POST", VERIFY, **({"json": answer} if answer is not None else answer_fields))
    return velto_ryn.BenchmarkVerification(platform.url, "b1", str(path)).result()


@pytest.mark.parametrize("answer, verdict", [
    ({"valid": True}, True),
    ({"valid": False, "success": True}, False),
    ({"success": True}, True),
    ({"valid": "true"}, False),
    ({"valid": "true", "success": True}, True),
    ([True], False),
    (True, False),
    ({}, False),
])
def test_verdicts(platform, app, answer, verdict):
    assert verify(platform, app, ["model.pt"], answer) is verdict


def test_a_refused_verification_is_false_and_an_empty_body_an_error(platform, app, expect_error):
    assert verify(platform, app, ["model.pt"], status=500, json={"detail": "down"}) is False
    platform.script("GET", FILES, json=["model.pt"])
    platform.script("POST", VERIFY, body=b"", headers={})
    expect_error(lambda: velto_ryn.BenchmarkVerification(platform.url, "b1", str(app)).result(), ValueError,
                 prefix="Failed to parse JSON: ")


def test_the_markers_sent(platform, app, tmp_path):
    os.symlink(app / "a", app / "folder_link")  # never entered
    os.symlink(app / "a" / "model.pt", app / "linked.bin")
    listed = ["model.pt", "archive.tar.gz", ".env", "linked.bin", "a/model.pt", "model.pt"]
    assert verify(platform, app, listed, {"valid": True}) is True
    get, post = platform.requests()
    for request in (get, post):
        assert request.header("Authorization") is None and request.header("accept") == "application/json"
    assert post.header("Content-Type") == "application/json"
    markers = post.json()
    assert all(list(m) == ["fileName", "fileType", "fileSize", "fileHash"] for m in markers)
    assert sorted(map(json.dumps, markers)) == sorted(map(json.dumps, [
        {"fileName": "model.pt", "fileType": "pt", "fileSize": 7, "fileHash": blob_id(b"weights")},
        {"fileName": "model.pt", "fileType": "pt", "fileSize": 5, "fileHash": blob_id(b"other")},
        {"fileName": "archive.tar.gz", "fileType": "gz", "fileSize": 2, "fileHash": blob_id(b"gz")},
        {"fileName": ".env", "fileType": "", "fileSize": 0, "fileHash": blob_id(b"")},
        {"fileName": "linked.bin", "fileType": "bin", "fileSize": 7, "fileHash": blob_id(b"weights")},
    ]))
    # A single file as the path; a server URL ending in "/".
    platform.reset()
    platform.script("GET", "/" + FILES, json=["model.pt"])
    platform.script("POST", "/" + VERIFY, json={"success": True})
    assert velto_ryn.BenchmarkVerification(platform.url + "/", "b1", str(app / "b" / "model.pt")).result() is True
    assert [r.target for r in platform.requests()] == ["/" + FILES, "/" + VERIFY]
    assert [m["fileSize"] for m in platform.requests()[1].json()] == [5]


def test_a_hash_in_the_benchmark_id_stays_in_the_path(platform, app):
    # Not the start of a fragment: "b#1" must not ask about benchmark "b".
    files, verify_path = FILES[:-len("b1")] + "b%231", VERIFY[:-len("b1")] + "b%231"
    platform.script("GET", files, json=["model.pt"])
    platform.script("POST", verify_path, json={"valid": True})
    assert velto_ryn.BenchmarkVerification(platform.url, "b#1", str(app)).result() is True
    assert [r.target for r in platform.requests()] == [files, verify_path]


@pytest.mark.parametrize("listed, path", [
    ([], "app"),
    (["MODEL.pt", "a/model.pt", "missing.txt"], "app"),
    (["model.pt"], "nowhere"),
])
def test_nothing_to_send_is_false_without_a_post(platform, app, listed, path):
    assert verify(platform, app.parent / path, listed) is False
    assert [r.method for r in platform.requests()] == ["GET"]


@pytest.mark.parametrize("fields, message", [
    ({"status": 404, "body": b"no such benchmark", "headers": {}}, "HTTP 404 Not Found: no such benchmark"),
    ({"status": 401, "json": {"detail": "x"}}, 'HTTP 401 Unauthorized: {"detail":"x"}'),
    ({"json": {"files": []}}, "Failed to parse benchmark files: invalid type: map, expected a sequence"),
    ({"json": ["a", 1]}, "Failed to parse benchmark files: invalid type: integer `1`, expected a string"),
    ({"body": b"[", "headers": {}}, "Failed to parse JSON: EOF while parsing a list at line 1 column 1"),
])
def test_file_list_failures_are_value_errors(platform, app, expect_error, fields, message):
    platform.script("GET", FILES, **fields)
    expect_error(lambda: velto_ryn.BenchmarkVerification(platform.url, "b1", str(app)).result(), ValueError, message)
    assert len(platform.requests()) == 1


@pytest.mark.parametrize("url", ["file:///etc", "ftp://127.0.0.1", "http://127.0.0.1:1"])
def test_only_reachable_http_servers(url, expect_error):
    expect_error(lambda: velto_ryn.BenchmarkVerification(url, "b1", ".").result(), ValueError,
                 prefix="Request failed: ")


def test_constructor_takes_three_texts(expect_error):
    assert velto_ryn.BenchmarkVerification.__text_signature__ == "(server_url, benchmark_id, path)"
    verification = velto_ryn.BenchmarkVerification(path="p", benchmark_id="b", server_url="u")
    assert not hasattr(verification, "path")
    expect_error(lambda: velto_ryn.BenchmarkVerification("u", 1, "p"), TypeError, prefix="argument 'benchmark_id': ")


@pytest.mark.parametrize("fields, message", [
    # Silent before the status, and silent in the middle of the body.
    ({"json": ["model.pt"], "delay": 30}, "Request failed: nothing was received for 0.2 s"),
    ({"body": b'["model.pt", "x"' + b" " * 64, "headers": {"Content-Length": "1000"}, "close": False},
     "Failed to parse JSON: nothing was received for 0.2 s"),
])
def test_a_silent_server_is_given_up(platform, app, monkeypatch, expect_error, fields, message):
    monkeypatch.setenv("VELTO_RYN_STALL_TIMEOUT", "0.2")
    platform.script("GET", FILES, **fields)
    expect_error(lambda: velto_ryn.BenchmarkVerification(platform.url, "b1", str(app)).result(), ValueError,
                 prefix=message)


@pytest.mark.parametrize("git", ["on the path", "missing"])
def test_ctrl_c_ends_the_hash_of_a_large_file(platform, tmp_path, ctrl_c_child, git):
    if git == "on the path" and shutil.which("git") is None:
        pytest.skip("git is not installed")
    app = tmp_path / "app"
    app.mkdir()
    huge = app / "model.pt"
    with open(huge, "wb") as sparse:
        sparse.truncate(16 << 30)  # reads as zeros, takes no disk
    platform.script("GET", FILES, json=["model.pt"])
    # With no git to be found the id is computed in-process.
    hide_git = "" if git == "on the path" else f"os.environ['PATH'] = {str(tmp_path)!r}\n"
    readers = []

    def hashing():
        readers[:] = ctrl_c_child.holders(huge)
        return readers

    latency = ctrl_c_child.interrupt(
        f"import os\n{hide_git}velto_ryn.BenchmarkVerification(sys.argv[1], 'b1', {str(app)!r}).result()", hashing)
    assert latency < 2
    assert [r.method for r in platform.requests()] == ["GET"]
    if git == "missing":
        assert readers == [ctrl_c_child.process.pid]
    else:
        # git read the file, and was stopped and reaped before the call ended.
        [reader] = readers
        assert reader != ctrl_c_child.process.pid
        assert not os.path.exists(f"/proc/{reader}")


CHILD_WITH_FEW_DESCRIPTORS = """
import os, resource, sys
import velto_ryn
url, path = sys.argv[1], sys.argv[2]
verification = velto_ryn.BenchmarkVerification(url, "b1", path)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 16, hard))
print(verification.result())
"""


def git_blob_id(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def test_a_tree_deeper_than_the_open_file_limit_is_walked_whole(platform, tmp_path):
    # Each level holds a listed file "f" and the next level "d"; the child
    # may open 16 more files than it has open, far fewer than the levels.
    root = tmp_path / "app"
    folder = root
    for level in range(300):
        folder.mkdir()
        (folder / "f").write_bytes(str(level).encode())
        folder = folder / "d"
    expected = []

    def reference_walk(path):  # depth first in listing order, as the walk goes
        for name in os.listdir(path):
            entry = os.path.join(path, name)
            if name == "f":
                expected.append(git_blob_id(open(entry, "rb").read()))
            elif os.path.isdir(entry):
                reference_walk(entry)

    reference_walk(root)
    platform.script("GET", FILES, json=["f"])
    platform.script("POST", VERIFY, json={"valid": True})
    child = subprocess.run([sys.executable, "-c", CHILD_WITH_FEW_DESCRIPTORS, platform.url, str(root)],
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout, child.stderr) == (0, "True\n", "")
    markers = platform.requests()[1].json()
    assert [m["fileHash"] for m in markers] == expected
    assert len(expected) == 300
