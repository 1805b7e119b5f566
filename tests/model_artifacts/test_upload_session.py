"""Resumable artifact upload sessions: the requests to the model service,
the parts to object storage, checkpoints and resumption, retries,
admission waits and progress."""
import hashlib
import http.client
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

from artifact_support import LOGIN, USER, Session, checkpoint_name, json_files, read_json, write_file

DATA = b"0123456789"  # three parts of 4, 4 and 2 bytes
ADMISSION_HINT = (" Hint: the server allows only a couple of concurrent large uploads per model \u2014 upload "
                  "shards one at a time, or abort stale sessions with abort_model_artifact_upload_session().")


class Recorder:
    def __init__(self, fail_at=None):
        self.calls, self.threads, self.fail_at = [], set(), fail_at

    def __call__(self, *args):
        self.calls.append(args)
        self.threads.add(threading.get_ident())
        if self.fail_at == len(self.calls):
            raise KeyError("stop here")


def upload(client, path, **options):
    return client.upload_model_artifact_session("m1", 5, str(path), **options)


def test_parts_travel_to_object_storage_and_the_session_completes(client, session, store, tmp_path, uploads_dir):
    path = write_file(tmp_path, "weights.bin", DATA)
    session.all_in_one(len(DATA))
    checkpoints = []

    def progress(*args):
        checkpoints.append([read_json(p) for p in uploads_dir.glob("*.json")])
        recorder(*args)

    recorder = Recorder()
    assert upload(client, path, on_progress=progress, checksum=True, file_category=3) == {"status": "completed"}

    assert session.requests() == [("POST", ""), ("POST", "/up-1/part-urls"), ("POST", "/up-1/complete")]
    create, urls, complete = session.platform.requests()
    digest = hashlib.sha256(DATA).hexdigest()
    assert create.body == (b'{"bytesExpected":10,"checksumSha256":"' + digest.encode()
                           + b'","fileCategory":3,"fileName":"weights.bin"}')
    assert urls.body == b'{"partNumbers":[1,2,3]}'
    assert complete.body == (b'{"parts":[{"etag":"etag-1","partNumber":1},{"etag":"etag-2","partNumber":2},'
                             b'{"etag":"etag-3","partNumber":3}]}')
    assert {r.header("Authorization") for r in (create, urls, complete)} == {"Bearer tok"}

    parts = store.requests()
    assert [(r.method, r.target, r.body) for r in parts] == [
        ("PUT", session.target_of(1), b"0123"), ("PUT", session.target_of(2), b"4567"),
        ("PUT", session.target_of(3), b"89")]
    for r in parts:
        assert r.header("Authorization") is None and r.header("Content-Type") is None
        assert r.header("Content-Length") == str(len(r.body))

    assert recorder.calls == [(4, 10, 40), (8, 10, 80), (10, 10, 100)]
    assert recorder.threads == {threading.get_ident()}
    # Each part is checkpointed before it is reported; the file goes at the end.
    mtime = int(os.stat(path).st_mtime)
    expected = [{"upload_id": "up-1", "file_name": "weights.bin", "bytes": 10, "mtime": mtime, "part_size": 4,
                 "parts": [[n, f"etag-{n}"] for n in range(1, done + 1)]} for done in (1, 2, 3)]
    assert checkpoints == [[state] for state in expected]
    assert json_files(uploads_dir) == []


def test_checkpoint_file_is_compact_in_declared_order_and_named_by_the_upload(client, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    session.all_in_one(len(DATA))
    seen = []
    upload(client, path, on_progress=lambda *a: seen.append(
        {p.name: p.read_bytes() for p in uploads_dir.iterdir()}))
    name = checkpoint_name("m1", 5, path)
    mtime = int(os.stat(path).st_mtime)
    assert seen[0] == {name: b'{"upload_id":"up-1","file_name":"w.bin","bytes":10,"mtime":%d,"part_size":4,'
                             b'"parts":[[1,"etag-1"]]}' % mtime}
    # A relative path reaches the same checkpoint as the absolute one.
    assert checkpoint_name("m1", 5, os.path.relpath(path)) == name
    assert checkpoint_name("m1", 6, path) != name


def test_other_python_threads_run_while_a_part_travels(client, session, store, platform, tmp_path):
    path = write_file(tmp_path, "w.bin", DATA[:4])
    session.create()
    session.urls([1])
    # Object storage holds its answer back; a thread that gets to run meanwhile
    # leaves a mark on the model service before the complete request.
    session.accept([1], delay=1.0)
    session.complete()

    def mark_when_the_part_arrives():
        deadline = time.monotonic() + 20
        while not store.requests() and time.monotonic() < deadline:
            time.sleep(0.01)
        conn = http.client.HTTPConnection("127.0.0.1", platform.port, timeout=10)
        conn.request("GET", "/marker")
        conn.getresponse().read()
        conn.close()

    marker = threading.Thread(target=mark_when_the_part_arrives)
    marker.start()
    upload(client, path)
    marker.join()
    assert [t for _, t in session.requests()] == ["", "/up-1/part-urls", "/marker", "/up-1/complete"]


def test_killed_upload_resumes_with_only_the_missing_parts(client, session, store, platform, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    platform.script("POST", LOGIN, json=USER)
    session.create()
    session.urls([1, 2, 3])
    session.accept([1, 2])
    session.accept([3], delay=120)  # the third part never returns: the process dies first
    script = ("import sys, velto_ryn\n"
              "c = velto_ryn.VeltoRynClient(sys.argv[1], 'u', 'p')\n"
              "c.connect()\n"
              "c.upload_model_artifact_session('m1', 5, sys.argv[2])\n")
    env = dict(os.environ, XDG_CACHE_HOME=str(uploads_dir.parent.parent))
    child = subprocess.Popen([sys.executable, "-c", script, platform.url, str(path)], env=env)
    try:
        deadline = time.monotonic() + 30
        while len(store.requests()) < 3 and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
        assert len(store.requests()) == 3
    finally:
        child.kill()
        child.wait()
    [name] = json_files(uploads_dir)
    assert read_json(uploads_dir / name)["parts"] == [[1, "etag-1"], [2, "etag-2"]]

    platform.reset()
    store.reset()
    session.status({"status": "PENDING", "partSize": 4, "uploadId": "up-1"})
    session.urls([3], signature="again")
    session.accept([3], signature="again")
    session.complete()
    recorder = Recorder()
    # A resumed session sends no create request and so computes no checksum.
    assert upload(client, path, checksum=True, on_progress=recorder) == {"status": "completed"}
    assert session.requests() == [("GET", "/up-1"), ("POST", "/up-1/part-urls"), ("POST", "/up-1/complete")]
    assert session.url_requests() == [[3]]
    assert [(r.target, r.body) for r in store.requests()] == [(session.target_of(3, "again"), b"89")]
    assert session.complete_body() == {"parts": [{"etag": f"etag-{n}", "partNumber": n} for n in (1, 2, 3)]}
    assert recorder.calls == [(10, 10, 100)]
    assert json_files(uploads_dir) == []


def checkpoint_text(path, **changes):
    info = os.stat(path)
    state = {"upload_id": "up-1", "file_name": "w.bin", "bytes": info.st_size, "mtime": int(info.st_mtime),
             "part_size": 4, "parts": [[1, "etag-1"]]}
    state.update(changes)
    return json.dumps({k: v for k, v in state.items() if v is not None})


@pytest.mark.parametrize("text, answer, asked, kept", [
    # Usable but another part size on the server: deleted.
    (lambda p: checkpoint_text(p), {"status": "pending", "partSize": 8}, True, False),
    (lambda p: checkpoint_text(p), {"status": "completed", "partSize": 4}, True, False),
    (lambda p: checkpoint_text(p), {"status": "pending ", "partSize": 4}, True, False),
    # The server cannot be asked: the checkpoint stays for a later run.
    (lambda p: checkpoint_text(p), None, True, True),
    # Unusable records: deleted without asking.
    (lambda p: checkpoint_text(p, part_size=0), None, False, False),
    (lambda p: checkpoint_text(p, bytes=11), None, False, False),
    # Unreadable records: ignored and left as they are.
    (lambda p: checkpoint_text(p, parts=None), None, False, True),
    (lambda p: checkpoint_text(p, parts=[[1, "e", 3]]), None, False, True),
    (lambda p: checkpoint_text(p, bytes=-1), None, False, True),
    (lambda p: checkpoint_text(p, mtime=1.0), None, False, True),
    (lambda p: checkpoint_text(p)[:-1] + ',"bytes":10}', None, False, True),
    (lambda p: "[]", None, False, True),
])
def test_resume_test_decides_on_the_checkpoint(client, session, tmp_path, uploads_dir, text, answer, asked, kept):
    path = write_file(tmp_path, "w.bin", DATA)
    checkpoint = uploads_dir / checkpoint_name("m1", 5, path)
    uploads_dir.mkdir(parents=True)
    checkpoint.write_text(text(path))
    if answer is None:
        session.status({"detail": "down"}, status=503)
    else:
        session.status(answer)
    session.refuse_create(404, "stop after the resume test")
    with pytest.raises(ValueError, match="stop after the resume test"):
        upload(client, path)
    methods = [m for m, _ in session.requests()]
    assert methods == (["GET", "POST"] if asked else ["POST"])
    assert checkpoint.exists() is kept


def test_checkpoint_with_an_extra_key_and_repeated_part_resumes(client, session, store, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    uploads_dir.mkdir(parents=True)
    text = checkpoint_text(path, parts=[[2, "old"], [3, "etag-3"], [2, "etag-2"]])
    (uploads_dir / checkpoint_name("m1", 5, path)).write_text(text[:-1] + ', "note": {"x": [1]}}\n')
    session.status({"status": "Pending", "partSize": 4})
    session.urls([1])
    session.accept([1])
    session.complete()
    upload(client, path)
    assert [r.target for r in store.requests()] == [session.target_of(1)]
    assert session.complete_body()["parts"] == [{"etag": f"etag-{n}", "partNumber": n} for n in (1, 2, 3)]


def test_a_checkpoint_covering_the_whole_file_completes_at_once(client, session, store, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    uploads_dir.mkdir(parents=True)
    (uploads_dir / checkpoint_name("m1", 5, path)).write_text(
        checkpoint_text(path, parts=[[1, "a"], [2, "b"], [3, "c"], [7, "beyond"]]))
    session.status({"status": "pending", "partSize": 4})
    session.complete()
    recorder = Recorder()
    upload(client, path, on_progress=recorder)
    assert session.requests() == [("GET", "/up-1"), ("POST", "/up-1/complete")]
    assert [p["partNumber"] for p in session.complete_body()["parts"]] == [1, 2, 3, 7]
    assert store.requests() == [] and recorder.calls == []


def test_resume_off_neither_reads_nor_keeps_an_old_checkpoint(client, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    uploads_dir.mkdir(parents=True)
    checkpoint = uploads_dir / checkpoint_name("m1", 5, path)
    checkpoint.write_text(checkpoint_text(path, upload_id="old", parts=[[2, "old-2"]]))
    session.all_in_one(len(DATA))
    seen = []
    upload(client, path, resume=False, on_progress=lambda *a: seen.append(read_json(checkpoint)))
    assert [m for m, _ in session.requests()] == ["POST", "POST", "POST"]
    assert (seen[0]["upload_id"], seen[0]["parts"]) == ("up-1", [[1, "etag-1"]])
    assert not checkpoint.exists()


@pytest.mark.parametrize("answers, max_retries, expected_waits, error", [
    ([{"status": 500}, {}], 5, [1.0], None),
    ([{"status": 403}] * 6, 5, [1.0, 2.0, 4.0, 8.0, 16.0],
     "Part 1 of 3 failed after 6 attempts: RuntimeError: Part upload failed with HTTP 403"),
    ([{"status": 500}], 0, [], "Part 1 of 3 failed after 1 attempts: RuntimeError: Part upload failed with HTTP 500"),
    ([{"headers": {}}], 0, [],
     "Part 1 of 3 failed after 1 attempts: RuntimeError: Object storage did not return an ETag for the uploaded part"),
])
def test_a_failed_part_is_retried_against_a_fresh_url(client, session, store, tmp_path, uploads_dir, waits,
                                                     answers, max_retries, expected_waits, error):
    path = write_file(tmp_path, "w.bin", DATA)
    session.create()
    for index, answer in enumerate(answers):
        session.urls([1, 2, 3] if index == 0 else [1], signature=f"try{index}")
        session.accept([1], signature=f"try{index}", **answer)
    session.accept([2, 3], signature="try0")
    session.platform.script("DELETE", session.path, json={})
    session.complete()
    if error is None:
        upload(client, path, max_retries=max_retries)
        # Parts 2 and 3 keep the URLs of the first batch.
        assert [r.target for r in store.requests()] == [
            session.target_of(1, "try0"), session.target_of(1, "try1"),
            session.target_of(2, "try0"), session.target_of(3, "try0")]
        assert session.url_requests() == [[1, 2, 3], [1]]
    else:
        with pytest.raises(RuntimeError) as info:
            upload(client, path, max_retries=max_retries)
        assert str(info.value) == error
        assert session.url_requests() == [[1, 2, 3]] + [[1]] * (len(answers) - 1)
        assert session.requests()[-1] == ("DELETE", "/up-1")
        assert json_files(uploads_dir) == []
    assert waits() == expected_waits


def test_unreachable_object_storage_is_a_request_failure(client, session, tmp_path):
    path = write_file(tmp_path, "w.bin", DATA[:4])
    session.create()
    session.platform.script("POST", session.path + "/part-urls",
                            json={"parts": [{"partNumber": 1, "url": "http://127.0.0.1:1/x"}]})
    session.platform.script("DELETE", session.path, json={})
    with pytest.raises(RuntimeError, match=r"^Part 1 of 1 failed after 1 attempts: RuntimeError: Part upload "
                                           r"request failed: .+"):
        upload(client, path, max_retries=0)


@pytest.mark.parametrize("headers, status, etag", [
    ({"ETag": '"abc"'}, 200, "abc"),
    ({"etag": "abc"}, 204, "abc"),
    ({"ETag": 'W/"abc"'}, 200, 'W/"abc'),
    ({"ETag": '""'}, 200, ""),
    ({"ETag": '""a"b""'}, 200, 'a"b'),
    ({"ETag": "tab\there"}, 200, "tab\there"),
    ({"ETag": "caf\u00e9"}, 200, None),
    ({"X-Other": "1"}, 200, None),
])
def test_etags_as_object_storage_writes_them(client, session, tmp_path, headers, status, etag):
    path = write_file(tmp_path, "w.bin", DATA[:4])
    session.create()
    session.urls([1])
    session.accept([1], headers=headers, status=status)
    session.complete()
    session.platform.script("DELETE", session.path, json={})
    if etag is None:
        with pytest.raises(RuntimeError, match="Object storage did not return an ETag for the uploaded part"):
            upload(client, path, max_retries=0)
    else:
        upload(client, path)
        assert session.complete_body() == {"parts": [{"etag": etag, "partNumber": 1}]}


@pytest.mark.parametrize("refusals, status, detail, wait_for_slot, expected_waits, succeeds", [
    (1, 429, "busy", False, [], False),
    (6, 429, "busy", True, [5.0, 10.0, 20.0, 40.0, 60.0], False),
    (2, 409, "MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT", True, [5.0, 10.0], True),
    (1, 400, "slot 14290 taken", True, [5.0], True),
])
def test_admission_refusals_wait_and_try_again(client, session, tmp_path, waits, refusals, status, detail,
                                               wait_for_slot, expected_waits, succeeds):
    path = write_file(tmp_path, "w.bin", DATA[:4])
    session.refuse_create(status, detail, times=refusals)
    if succeeds:
        session.all_in_one(4)
        upload(client, path, wait_for_slot=wait_for_slot)
    else:
        with pytest.raises(RuntimeError) as info:
            upload(client, path, wait_for_slot=wait_for_slot)
        assert str(info.value) == ("RuntimeError: HTTP 429 Too Many Requests: busy (server busy \u2014 retry after "
                                   "Retry-After / retryAfterSeconds)" + ADMISSION_HINT)
    creates = [r for r in session.platform.requests() if r.target == session.base]
    assert len(creates) == refusals + succeeds
    assert waits() == expected_waits


# Parts large enough for a slow object store to take seconds over one.
PART = 64 * 1024
BIG = bytes(range(256)) * (5 * PART // 256 - 1)  # five parts, the last one shorter
ALL_PARTS = [1, 2, 3, 4, 5]


def arrived(server, target, count=1):
    return lambda: sum(t == target for _, t, _ in server.arrivals()) >= count


def answered(server, target):
    return lambda: any(r.target == target for r in server.requests())


# Each moment scripts the run and gives the event after which Ctrl-C comes
# and the parts the checkpoint must then hold (None: no session yet).
def third_part_read_slowly(session):
    session.create()
    session.urls(ALL_PARTS)
    session.accept([1, 2])
    session.accept([3], read_rate=PART // 8)
    session.accept([4, 5])
    session.complete()
    return arrived(session.store, session.target_of(3)), [1, 2]


def third_part_not_read(session):
    session.create()
    session.urls(ALL_PARTS)
    session.accept([1, 2])
    session.accept([3], read_pause=60)
    return arrived(session.store, session.target_of(3)), [1, 2]


def part_urls_awaited(session):
    session.create()
    session.urls([1, 2])
    session.accept([1, 2])
    session.platform.script("POST", session.path + "/part-urls", delay=60, json={"parts": []})
    return arrived(session.platform, session.path + "/part-urls", count=2), [1, 2]


def part_retry_wait(session):
    session.create()
    session.urls(ALL_PARTS)
    session.accept([1, 2])
    session.accept([3], status=500)  # then a wait of 1 s
    return answered(session.store, session.target_of(3)), [1, 2]


def first_part_read_slowly(session):
    session.create()
    session.urls(ALL_PARTS)
    session.accept([1], read_rate=PART // 8)
    return arrived(session.store, session.target_of(1)), []


def complete_awaited(session):
    session.create()
    session.urls(ALL_PARTS)
    session.accept(ALL_PARTS)
    session.platform.script("POST", session.path + "/complete", delay=60, json={})
    return arrived(session.platform, session.path + "/complete"), ALL_PARTS


def admission_wait(session):
    session.refuse_create(429, "busy")  # then a wait of 5 s
    return answered(session.platform, session.base), None


@pytest.mark.parametrize("moment", [third_part_read_slowly, third_part_not_read, part_urls_awaited, part_retry_wait,
                                    first_part_read_slowly, complete_awaited, admission_wait],
                         ids=lambda moment: moment.__name__)
def test_ctrl_c_keeps_the_session_for_the_next_run(platform, store, tmp_path, uploads_dir, client, ctrl_c_child,
                                                   moment):
    path = write_file(tmp_path, "w.bin", BIG)
    session = Session(platform, store, part_size=PART)
    when, kept = moment(session)
    latency = ctrl_c_child.interrupt(f"client.upload_model_artifact_session('m1', 5, {str(path)!r})", when)
    assert latency < 1.5
    assert ("DELETE", "/up-1") not in session.requests()
    if kept is None:
        assert session.requests() == [("POST", "")]
        assert json_files(uploads_dir) == []
        return
    if kept != ALL_PARTS:
        assert ("POST", "/up-1/complete") not in session.requests()
    [name] = json_files(uploads_dir)
    assert read_json(uploads_dir / name)["parts"] == [[n, f"etag-{n}"] for n in kept]

    # The same upload again continues the session with the parts still missing.
    platform.reset()
    store.reset()
    missing = [n for n in ALL_PARTS if n not in kept]
    session.status({"status": "pending", "partSize": PART})
    if missing:
        session.urls(missing, signature="again")
        session.accept(missing, signature="again")
    session.complete()
    assert upload(client, path) == {"status": "completed"}
    assert [r.target for r in store.requests()] == [session.target_of(n, "again") for n in missing]
    assert session.complete_body() == {"parts": [{"etag": f"etag-{n}", "partNumber": n} for n in ALL_PARTS]}
    assert json_files(uploads_dir) == []


def test_ctrl_c_ends_the_checksum_of_a_large_file(platform, tmp_path, uploads_dir, ctrl_c_child):
    # 16 GiB that read as zeros and take no disk: hashing them whole takes
    # far longer than Ctrl-C may wait.
    path = tmp_path / "huge.bin"
    with open(path, "wb") as huge:
        huge.truncate(16 << 30)
    latency = ctrl_c_child.interrupt(f"client.upload_model_artifact_session('m1', 5, {str(path)!r}, checksum=True)",
                                     when=lambda: ctrl_c_child.holders(path))
    assert latency < 2
    # The digest comes before the session: nothing was asked for, nothing kept.
    platform.assert_no_request()
    assert json_files(uploads_dir) == []


def test_other_create_refusals_pass_unchanged(client, session, tmp_path, waits):
    path = write_file(tmp_path, "w.bin", DATA[:4])
    session.refuse_create(404, "no such inference")
    with pytest.raises(ValueError, match="^HTTP 404 Not Found: no such inference$"):
        upload(client, path)
    assert len(session.platform.requests()) == 1 and waits() == []


@pytest.mark.parametrize("answer, message", [
    ({"uploadId": 5, "partSize": 4}, "Upload session response has no uploadId"),
    ({"partSize": 4}, "Upload session response has no uploadId"),
    ({"uploadId": "u", "partSize": 0}, "Upload session response has no usable partSize"),
    ({"uploadId": "u", "partSize": -4}, "Upload session response has no usable partSize"),
    ({"uploadId": "u", "partSize": "4"}, "Upload session response has no usable partSize"),
    ({"uploadId": "u", "partSize": 4.0}, "Upload session response has no usable partSize"),
])
def test_an_unusable_create_answer_leaves_no_trace(client, session, tmp_path, uploads_dir, answer, message):
    path = write_file(tmp_path, "w.bin", DATA)
    session.platform.script("POST", session.base, json=answer)
    with pytest.raises(ValueError, match=f"^{message}$"):
        upload(client, path)
    assert len(session.platform.requests()) == 1  # no abort
    assert json_files(uploads_dir) == []


def test_a_raising_progress_callback_aborts_the_session(client, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    session.all_in_one(len(DATA))
    session.platform.script("DELETE", session.path, json={"aborted": True})
    recorder = Recorder(fail_at=2)
    with pytest.raises(KeyError, match="stop here"):
        upload(client, path, on_progress=recorder)
    assert session.requests()[-1] == ("DELETE", "/up-1")
    assert ("POST", "/up-1/complete") not in session.requests()
    assert len(session.store.requests()) == 2
    assert json_files(uploads_dir) == []


def test_a_file_cut_short_during_the_upload_aborts_it(client, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    session.all_in_one(len(DATA))
    session.platform.script("DELETE", session.path, json={})
    with pytest.raises(OSError, match=f"^Failed to read part 2 of {path}: "):
        upload(client, path, on_progress=lambda *a: path.write_bytes(b"01"))
    assert session.requests()[-1] == ("DELETE", "/up-1")
    assert json_files(uploads_dir) == []


@pytest.mark.parametrize("answer", [{"parts": {"partNumber": 1, "url": "x"}}, {"parts": [{"partNumber": 1}]},
                                    {"parts": [{"partNumber": 1.0, "url": "http://x"}]}, {"other": []}])
def test_a_part_without_a_url_ends_the_run(client, session, tmp_path, uploads_dir, answer):
    path = write_file(tmp_path, "w.bin", DATA)
    session.create()
    session.platform.script("POST", session.path + "/part-urls", json=answer)
    session.platform.script("DELETE", session.path, json={})
    with pytest.raises(ValueError, match="^No presigned URL returned for part 1$"):
        upload(client, path)
    assert session.requests()[-1] == ("DELETE", "/up-1")


def test_a_failed_complete_removes_the_checkpoint_without_abort(client, session, tmp_path, uploads_dir):
    path = write_file(tmp_path, "w.bin", DATA)
    session.create()
    session.urls([1, 2, 3])
    session.accept([1, 2, 3])
    session.complete(status=500, answer={"detail": "later"})
    with pytest.raises(ValueError, match="^HTTP 500 Internal Server Error: later$"):
        upload(client, path)
    assert "DELETE" not in [m for m, _ in session.requests()]
    assert json_files(uploads_dir) == []


def test_part_urls_come_in_batches_of_one_hundred(client, session, store, tmp_path):
    path = write_file(tmp_path, "w.bin", bytes(250))
    session.part_size = 1
    session.create()
    # Part 5 fails once after the first batch: the next request asks for it
    # and for the parts after the first batch only.
    session.urls(range(1, 101))
    store.script("PUT", session.target_of(5), status=503)
    session.urls([5] + list(range(101, 200)))
    session.urls(range(200, 251))
    store.script("PUT", f"/bucket/{session.upload_id}", headers={"ETag": "e"}, repeat=True)
    session.complete()
    upload(client, path)
    assert session.url_requests() == [list(range(1, 101)), [5] + list(range(101, 200)), list(range(200, 251))]
    assert len(store.requests()) == 251
    assert [p["partNumber"] for p in session.complete_body()["parts"]] == list(range(1, 251))


@pytest.mark.parametrize("name, data, category, message", [
    ("model..final.bin", DATA, None, "file_name must be a bare name without path separators or '..'"),
    ("back\\slash.bin", DATA, None, "file_name must be a bare name without path separators or '..'"),
    ("empty.bin", b"", 9, "bytes_expected must be greater than 0"),
    ("w.bin", DATA, 7, "file_category must be 1\u20136 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other, "
                       "6 Prediction output)"),
    ("w.bin", DATA, 0, "file_category must be 1\u20136 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other, "
                       "6 Prediction output)"),
])
def test_create_checks_come_before_the_session_check(vr, platform, tmp_path, uploads_dir, name, data, category,
                                                     message):
    path = write_file(tmp_path, name, data)
    logged_out = vr.VeltoRynClient(platform.url, "u", "p")
    with pytest.raises(ValueError) as info:
        logged_out.upload_model_artifact_session("m1", 5, str(path), file_category=category, checksum=True)
    assert str(info.value) == message
    platform.assert_no_request()


def test_without_a_session_nothing_is_sent(vr, platform, tmp_path):
    path = write_file(tmp_path, "w.bin", DATA)
    logged_out = vr.VeltoRynClient(platform.url, "u", "p")
    for call in (lambda: logged_out.upload_model_artifact_session("m1", 5, str(path)),
                 lambda: logged_out.get_model_artifact_upload_session("m1", 5, "u"),
                 lambda: logged_out.abort_model_artifact_upload_session("m1", 5, "u")):
        with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
            call()
    platform.assert_no_request()


@pytest.mark.parametrize("call, method", [("get_model_artifact_upload_session", "GET"),
                                          ("abort_model_artifact_upload_session", "DELETE")])
def test_session_get_and_abort_send_ids_unchanged(client, platform, call, method):
    target = "/model-micro-services/v2/models/inferences/files/org/m 1/-3/upload-session/a/b?c"
    platform.script(method, target.replace(" ", "%20"), json={"b": 1, "a": {"z": 0, "y": 2}})
    answer = getattr(client, call)("org/m 1", -3, "a/b?c")
    assert answer == {"a": {"y": 2, "z": 0}, "b": 1} and list(answer) == ["a", "b"]
    [request] = platform.requests()
    assert (request.method, request.target, request.body) == (method, target.replace(" ", "%20"), b"")


def test_missing_file_and_folder_are_refused_before_any_request(client, platform, tmp_path):
    for path in (tmp_path / "nope.bin", tmp_path):
        with pytest.raises(ValueError, match=f"^Cannot read file {path}: "):
            upload(client, path)
    platform.assert_no_request()


@pytest.mark.parametrize("options, kind, text", [
    ({"max_retries": -1}, OverflowError, None),
    ({"checksum": None}, TypeError, "argument 'checksum': "),
    ({"resume": None}, TypeError, "argument 'resume': "),
    ({"inference_id": 2 ** 31}, OverflowError, None),
])
def test_argument_conversions(client, tmp_path, options, kind, text):
    arguments = {"model_id": "m1", "inference_id": 5, "file_path": str(tmp_path / "w.bin"), **options}
    with pytest.raises(kind) as info:
        client.upload_model_artifact_session(**arguments)
    if text:
        assert str(info.value).startswith(text)


def test_a_path_object_is_not_a_file_path(client, tmp_path):
    with pytest.raises(TypeError, match="^argument 'file_path': "):
        client.upload_model_artifact_session("m1", 5, pathlib.Path(tmp_path))


def test_without_any_cache_root_the_upload_runs_without_a_checkpoint(client, session, tmp_path, monkeypatch):
    path = write_file(tmp_path, "w.bin", DATA)
    blocker = write_file(tmp_path, "not-a-folder", b"")
    monkeypatch.delenv("XDG_CACHE_HOME")
    monkeypatch.delenv("HOME")
    monkeypatch.setenv("TMPDIR", str(blocker / "tmp"))
    session.all_in_one(len(DATA))
    # Not the default temporary folder either.
    default_root = pathlib.Path("/tmp") / f"velto-{os.getuid()}" / "velto-ryn" / "uploads"
    before = json_files(default_root)
    seen = []
    assert upload(client, path, on_progress=lambda *a: seen.append(
        (sorted(tmp_path.rglob("*.json")), json_files(default_root)))) == {"status": "completed"}
    assert seen == [([], before)] * 3
