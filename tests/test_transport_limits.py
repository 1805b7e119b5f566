"""Bounds of every transfer: reply bodies held in memory, servers that stop
sending, and Ctrl-C while a request keeps the interpreter lock."""
import json
import os
import subprocess
import sys
import time

import pytest

import velto_ryn
from fake_platform.client import http_reply

LIMIT = 1 << 30  # the documented bound of a body held in memory
STALL_VARIABLE = "VELTO_RYN_STALL_TIMEOUT"
STALLED = f"nothing was received for 1 s (the bound set by {STALL_VARIABLE})"


@pytest.fixture
def short_stall(monkeypatch):
    # Read when a client is made.
    monkeypatch.setenv(STALL_VARIABLE, "1")


# Run in a process of its own, which reads its peak from VmHWM, the
# high-water mark of its own memory map, after setting it back to what is
# resident before the request (clear_refs "5"). A peak of a GiB would also
# stay on the test process's record (and on that of every process it
# starts later).
BIG_REPLY_SCRIPT = """
import sys, velto_ryn

def status(key):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(key + ":"))

client = velto_ryn.VeltoRynClient(sys.argv[1], "me", "pw")
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = status("VmRSS")
try:
    client.make_request("GET", "/huge", None, None)
except BaseException as error:
    print(type(error).__name__, error)
else:
    print("no error")
print(status("VmHWM") - before)
"""


def fetch_huge_in_child(platform):
    """The memory bound's refusal of GET /huge in a child process, and the
    child's peak memory in bytes."""
    result = subprocess.run([sys.executable, "-c", BIG_REPLY_SCRIPT, platform.url], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcome, peak = result.stdout.strip().split("\n")
    assert outcome == (f"ConnectionError Request failed: the response body is larger than {LIMIT} bytes, the most "
                       "that is held in memory")
    return int(peak)


def test_reply_past_the_memory_bound_stops_as_a_transport_failure(platform):
    # A chunked reply that would go on for 2 GiB; only the first GiB or so
    # is ever read.
    platform.script("GET", "/huge", body=b"x" * (1 << 20), body_repeat=2 * (LIMIT >> 20), chunked=True,
                    chunk_size=1 << 20)
    peak = fetch_huge_in_child(platform)
    # The body is held up to the bound and no further: a buffer that grew
    # by doubling would have copied itself past it on the way, to about
    # twice the bound. The margin leaves room for the sanitizer lane's
    # shadow memory, an eighth of what is touched.
    assert peak < LIMIT + LIMIT // 4, f"peak {peak >> 20} MiB"


def test_reply_declaring_more_than_the_memory_bound_is_refused_at_its_head(platform):
    # Four GiB declared and on their way; none of it is held.
    platform.script("GET", "/huge", headers={"Content-Type": "application/json", "Content-Length": str(4 << 30)},
                    body=b"x" * (1 << 20), body_repeat=4 << 10)
    peak = fetch_huge_in_child(platform)
    assert peak < 64 << 20, f"peak {peak >> 20} MiB"


@pytest.mark.parametrize("script, kind, message", [
    # Silent before the head: nothing arrived, a transport failure.
    ({"delay": 30, "json": {}}, ConnectionError, "Request failed: " + STALLED),
    # Silent after the head: the body did not arrive whole.
    ({"stall": 30, "json": {}}, ValueError, "Failed to parse response: " + STALLED),
])
def test_silent_server_is_given_up_after_the_stall_bound(platform, short_stall, script, kind, message, expect_error):
    platform.script("GET", "/silent", **script)
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    expect_error(lambda: client.make_request("GET", "/silent", None, None), kind, message)


def test_login_is_given_up_after_the_stall_bound(platform, short_stall, expect_error):
    platform.script("POST", "/user-micro-services/v2/session/new", delay=30, json={})
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    expect_error(client.connect, ConnectionError, "Request failed: " + STALLED)


def test_slow_but_steady_reply_is_not_a_stall(platform, short_stall):
    # A pause shorter than the bound is no stall.
    body = json.dumps({"items": list(range(20))}).encode()
    platform.script("GET", "/steady", body=body, stall=0.6)
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    assert client.make_request("GET", "/steady", None, None) == {"items": list(range(20))}


def test_ctrl_c_ends_a_request_that_holds_the_interpreter_lock(platform, ctrl_c_raises):
    # Without the check the call would wait the whole minute for the reply.
    platform.script("GET", "/wait", delay=60, json={"late": True})
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    interrupter = platform.interrupt_on_request("/wait")
    try:
        with pytest.raises(KeyboardInterrupt):
            client.make_request("GET", "/wait", None, None)
    finally:
        assert interrupter.wait(60) == 0
    # The client stays usable.
    platform.script("GET", "/next", json={"n": 1})
    assert client.make_request("GET", "/next", None, None) == {"n": 1}


def test_a_fractional_stall_bound_is_kept_to_a_tenth_of_a_second(platform, monkeypatch, expect_error):
    monkeypatch.setenv(STALL_VARIABLE, "0.5")
    platform.script("GET", "/silent", delay=30, json={})
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    started = time.monotonic()
    expect_error(lambda: client.make_request("GET", "/silent", None, None), ConnectionError,
                 f"Request failed: nothing was received for 0.5 s (the bound set by {STALL_VARIABLE})")
    # Left to itself curl looks only once a second, which gave up after 1.2 s;
    # the margin below that is for a loaded machine.
    assert 0.5 <= time.monotonic() - started < 1.0


NOT_SENT_AGAIN = ("Request failed: the connection closed before any response came, and the {} request was not sent "
                  "again: the server may have acted on it already")


@pytest.fixture
def kept_alive(platform):
    """A client whose first request left its connection open for the next."""
    platform.script("GET", "/open", json={})
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    assert client.make_request("GET", "/open", None, None) == {}
    return client


@pytest.mark.parametrize("method, data", [
    ("POST", '{"name": "signs"}'),
    ("PUT", '{"name": "signs"}'),
    ("PATCH", '{"tags": []}'),
    ("DELETE", None),
])
def test_a_request_that_changes_state_goes_out_once(platform, kept_alive, method, data, expect_error):
    # The server reads the request whole, acts on it and closes the reused
    # connection without answering; sent again, it would act twice.
    platform.script(method, "/lost", close_unanswered=True)
    platform.script(method, "/lost", json={"again": True})
    expect_error(lambda: kept_alive.make_request(method, "/lost", data, "tok"), ConnectionError,
                 NOT_SENT_AGAIN.format(method))
    [request] = [r for r in platform.requests() if r.target == "/lost"]
    assert request.method == method and request.body == (data or "").encode()
    assert platform.arrivals() == [("GET", "/open", 1), (method, "/lost", 2)]


# How a server drops a reused connection without answering: it reads the
# request whole and closes, or it resets the connection once the request is
# on its way (after a pause, so the whole request has gone out and the reset
# meets a client that waits for the answer).
DROPS = {"close_unanswered": {"close_unanswered": True}, "hang_up": {"hang_up": True, "delay": 0.2}}


@pytest.mark.parametrize("drop", DROPS)
def test_a_get_goes_again_on_a_new_connection(platform, kept_alive, drop):
    platform.script("GET", "/lost", **DROPS[drop])
    platform.script("GET", "/lost", json={"again": True})
    assert kept_alive.make_request("GET", "/lost", None, None) == {"again": True}
    assert platform.arrivals() == [("GET", "/open", 1), ("GET", "/lost", 2), ("GET", "/lost", 1)]


BULK = "/data-micro-services/v2/datasets/datasetEntities/bulk/5?strict=true"
PLAIN = "/model-micro-services/v2/models/inferences/files/m1/5?file_category=2"


@pytest.mark.parametrize("target, upload", [
    (BULK, lambda client, path, reports: client.bulk_upload_dataset_entities(
        5, path, "csv", "manual", on_upload_progress=lambda *report: reports.append(report))),
    (PLAIN, lambda client, path, reports: client.upload_model_inference_file("m1", 5, path, use_session=False)),
], ids=["bulk", "plain"])
@pytest.mark.parametrize("drop", DROPS)
def test_a_streamed_upload_goes_out_once_when_its_kept_alive_connection_closes(platform, client, tmp_path, target,
                                                                                upload, drop, expect_error):
    # The login left its connection open; the server drops the upload that
    # reuses it without answering.
    content = os.urandom(60_000)
    path = tmp_path / "rows.csv"
    path.write_bytes(content)
    platform.script("POST", target, **DROPS[drop])
    platform.script("POST", target, json={"jobId": "j"})
    reports = []
    expect_error(lambda: upload(client, str(path), reports), ConnectionError, NOT_SENT_AGAIN.format("POST"))
    assert platform.arrivals() == [("POST", target, 2)]
    if drop == "close_unanswered":
        [request] = platform.requests()
        assert request.body.count(content) == 1
    else:
        platform.assert_no_request()
    if target == BULK:
        # The progress never starts over.
        assert reports.count((4096, 60_000, 7)) <= 1


# A request that changes state takes no connection idle for a second or
# more. Idle times past that bound: just past it, and one that is still
# short of the 2 s after which gunicorn closes an idle connection, so such
# a request reusing it could meet the close.
PAST_THE_IDLE_BOUND = [1.3, 1.6]


@pytest.mark.parametrize("idle", PAST_THE_IDLE_BOUND)
def test_a_request_that_changes_state_avoids_a_connection_idle_past_the_bound(platform, idle):
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    platform.script("*", "/x", json={}, repeat=True)
    expected = []
    for method in ["POST", "PUT", "PATCH", "DELETE"]:
        # Back to back, they share their connection; after the pause the
        # next one takes a new connection.
        time.sleep(idle)
        for nth in (1, 2):
            assert client.make_request(method, "/x", "{}", None) == {}
            expected.append((method, "/x", nth))
    # A GET reuses a connection idle as long.
    time.sleep(idle)
    assert client.make_request("GET", "/x", None, None) == {}
    expected.append(("GET", "/x", 3))
    assert platform.arrivals() == expected


def test_the_idle_bound_holds_for_each_origins_connection(platform, second_platform):
    # The connection to the first origin goes idle while the client talks
    # to another one; the POST that comes right after must not take it.
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    platform.script("*", "/x", json={}, repeat=True)
    second_platform.script("GET", "/y", json={}, repeat=True)
    assert client.make_request("GET", "/x", None, None) == {}
    time.sleep(PAST_THE_IDLE_BOUND[0])
    client.set_base_url(second_platform.url)
    assert client.make_request("GET", "/y", None, None) == {}
    client.set_base_url(platform.url)
    assert client.make_request("POST", "/x", "{}", None) == {}
    assert client.make_request("POST", "/x", "{}", None) == {}
    assert platform.arrivals() == [("GET", "/x", 1), ("POST", "/x", 1), ("POST", "/x", 2)]


# Longer than curl's first read, so the reply's end comes in a read of its
# own, cut at its length: that is when the bytes after it stay behind.
PADDING = "x" * 100_000


@pytest.mark.parametrize("trailing_delay, pause", [(0, 0), (0.3, 0.8)], ids=["with the reply", "once idle"])
def test_bytes_past_a_replys_length_are_never_taken_for_the_next_reply(platform, trailing_delay, pause):
    # The first reply carries a second one behind its declared length; a
    # client that took it would answer each later call with the reply of
    # the call before.
    platform.script("GET", "/a", json={"a": PADDING}, trailing=http_reply(b'{"carried": true}'),
                    trailing_delay=trailing_delay)
    platform.script("GET", "/b", json={"b": 2})
    platform.script("GET", "/c", json={"c": 3})
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    assert client.make_request("GET", "/a", None, None) == {"a": PADDING}
    time.sleep(pause)
    assert client.make_request("GET", "/b", None, None) == {"b": 2}
    assert client.make_request("GET", "/c", None, None) == {"c": 3}
    # That connection was closed; the next one is kept as usual.
    assert platform.arrivals() == [("GET", "/a", 1), ("GET", "/b", 1), ("GET", "/c", 2)]
