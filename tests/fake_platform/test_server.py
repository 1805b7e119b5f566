"""Self-tests of the fake platform server, through the standard library only."""

import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import threading
import time
import urllib.error
import urllib.request

import pytest

from fake_platform.client import ControlError, PlatformServer

NO_MATCH = b'{"detail": "no scripted response"}'


def fetch(server, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def raw_exchange(server, data: bytes) -> bytes:
    """Sends raw bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(data)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    return received


def test_round_trip_keeps_request_as_sent(platform):
    platform.script("POST", "/api/a%20b//c", status=201, json={"ok": True, "n": [1, 2]},
                    headers={"Content-Type": "application/json", "X-Reply": "yes"})
    body = b"\x00\xffraw bytes\r\n"
    conn = http.client.HTTPConnection("127.0.0.1", platform.port, timeout=10)
    conn.putrequest("POST", "/api/a%20b//c?x=1&y=%2F&z=a+b", skip_host=True,
                    skip_accept_encoding=True)
    sent_headers = [("Host", f"127.0.0.1:{platform.port}"), ("X-First", "1"),
                    ("x-second", "two words"), ("X-THIRD", "3"),
                    ("Content-Length", str(len(body)))]
    for name, value in sent_headers:
        conn.putheader(name, value)
    conn.endheaders(body)
    response = conn.getresponse()
    assert response.status == 201
    assert response.getheader("X-Reply") == "yes"
    assert response.read() == b'{"ok":true,"n":[1,2]}'
    conn.close()

    [recorded] = platform.requests()
    assert recorded.method == "POST"
    assert recorded.target == "/api/a%20b//c?x=1&y=%2F&z=a+b"
    assert recorded.headers == sent_headers
    assert recorded.header("x-first") == "1"
    assert recorded.header("X-Second") == "two words"
    assert recorded.header("Authorization") is None
    assert recorded.body == body
    assert recorded.chunked is False


def test_chunked_request_body_is_decoded(platform):
    platform.script("PUT", "/upload", status=204, headers={})
    status, _, _ = fetch(platform, "PUT", "/upload",
                         body=iter([b'{"a": ', b"[1, 2]", b"}"]),
                         headers={"Content-Type": "application/json"})
    assert status == 204
    [recorded] = platform.requests()
    assert recorded.chunked is True
    assert recorded.header("Transfer-Encoding") == "chunked"
    assert recorded.json() == {"a": [1, 2]}


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("size, kept", [(32 << 20, True), ((32 << 20) + 1, False)])
def test_large_bodies_are_recorded_as_size_and_digest(platform, chunked, size, kept):
    piece = bytes(range(256)) * 4096  # 1 MiB
    body = (piece * (size // len(piece) + 1))[:size]
    platform.script("PUT", "/part", status=200, headers={"ETag": '"e"'})
    sent = iter([body[i:i + len(piece)] for i in range(0, size, len(piece))]) if chunked else body
    status, _, _ = fetch(platform, "PUT", "/part", body=sent)
    assert status == 200
    [recorded] = platform.requests()
    assert recorded.chunked is chunked
    assert (recorded.body_size, recorded.body_sha256) == (size, hashlib.sha256(body).hexdigest())
    assert recorded.body == (body if kept else None)


def test_chunk_extensions_and_trailers_keep_the_connection_usable(platform):
    platform.script("*", "/next", body="second")
    reply = raw_exchange(platform, (
        b"POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"4;ext=1\r\nWiki\r\nA\r\npedia, the\r\n0\r\nX-Trailer: t\r\n\r\n"
        b"GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    assert reply.startswith(b"HTTP/1.1 404 ")
    assert reply.endswith(b"\r\n\r\nsecond")
    first, second = platform.requests()
    assert (first.body, first.chunked) == (b"Wikipedia, the", True)
    assert (second.method, second.target, second.body) == ("GET", "/next", b"")


def test_expect_continue_is_answered_before_the_body(platform):
    platform.script("PUT", "/big", body="stored")
    with socket.create_connection(("127.0.0.1", platform.port), timeout=10) as sock:
        sock.sendall(b"PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                     b"Expect: 100-continue\r\nConnection: close\r\n\r\n")
        assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"hello")
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    assert platform.requests()[0].body == b"hello"


@pytest.mark.parametrize("script, method, target, matched", [
    ({"method": "GET", "path": "/p"}, "GET", "/p", True),
    ({"method": "GET", "path": "/p"}, "GET", "/p?a=1", True),
    ({"method": "GET", "path": "/p?a=1"}, "GET", "/p?a=1", True),
    ({"method": "GET", "path": "/p?a=1"}, "GET", "/p?a=2", False),
    ({"method": "GET", "path": "/p?a=1"}, "GET", "/p", False),
    ({"method": "GET", "path": "/p"}, "GET", "/p/q", False),
    ({"method": "GET", "path": "/p"}, "POST", "/p", False),
    ({"path": "/p"}, "DELETE", "/p", True),
    ({"method": "*", "path": "/p"}, "PATCH", "/p?x", True),
])
def test_matching(platform, script, method, target, matched):
    platform.script_many([dict(script, body="hit")])
    status, headers, body = fetch(platform, method, target)
    if matched:
        assert (status, body) == (200, b"hit")
    else:
        assert (status, body) == (404, NO_MATCH)
        assert headers["Content-Type"] == "application/json"
    [recorded] = platform.requests()
    assert (recorded.method, recorded.target) == (method, target)


def test_scripts_are_used_in_order_and_repeat_stays(platform):
    platform.script_many([
        {"method": "GET", "path": "/q", "body": "first"},
        {"method": "GET", "path": "/q", "body": "second"},
        {"method": "GET", "path": "/r", "body": "always", "repeat": True},
        {"method": "GET", "path": "/r", "body": "never"},
    ])
    bodies = [fetch(platform, "GET", target)[2]
              for target in ["/q", "/r", "/q", "/r", "/q", "/r"]]
    assert bodies == [b"first", b"always", b"second", b"always", NO_MATCH, b"always"]
    recorded = platform.requests()
    assert [r.seq for r in recorded] == list(range(6))
    assert [r.target for r in recorded] == ["/q", "/r", "/q", "/r", "/q", "/r"]


def test_reset_drops_scripts_and_records(platform):
    platform.script("GET", "/x", body="x")
    fetch(platform, "GET", "/y")
    platform.reset()
    platform.assert_no_request()
    assert fetch(platform, "GET", "/x")[2] == NO_MATCH


@pytest.mark.parametrize("script", [
    {"path": "/x", "bdy": "typo"},
    {"method": "GET"},
    {"path": "/x", "status": 101},
    {"path": "/x", "body": "a", "json": {}},
    {"path": "/x", "body_b64": "not base64!"},
    {"path": "/x", "read_rate": 0},
    {"path": "/x", "read_pause": -1},
    {"path": "/x", "hold": 1},
    {"path": "/x", "close_unanswered": 1},
    {"path": "/x", "hang_up": True, "close_unanswered": True},
    {"path": "/x", "headers": [["Content-Length"]]},
    {"path": "/x", "trailing": "a", "trailing_b64": "YQ=="},
    {"path": "/x", "trailing_delay": -1},
])
def test_bad_scripts_are_refused(platform, script):
    with pytest.raises(ControlError, match="400"):
        platform.script_many([script])


def test_a_held_reply_goes_out_once_the_code_run_on_its_request_opened_the_gate(platform, tmp_path):
    platform.script("GET", "/held", body="after", hold="g")
    ran = tmp_path / "ran"
    helper = platform.on_request("/held", "import pathlib, sys; pathlib.Path(sys.argv[1]).write_text('yes')",
                                 str(ran), gate="g")
    assert fetch(platform, "GET", "/held")[2] == b"after"
    # The reply waited for the code, which ran while the request was open.
    assert ran.read_text() == "yes"
    assert helper.wait(60) == 0
    # An open gate lets later replies through at once.
    platform.script("GET", "/held", body="again", hold="g")
    assert fetch(platform, "GET", "/held")[2] == b"again"
    with pytest.raises(ControlError, match="400"):
        platform.open_gate("")


def test_delay_holds_only_its_own_connection(platform):
    platform.script("GET", "/slow", body="slow", delay=0.8)
    platform.script("GET", "/fast", body="fast")
    slow = {}

    def fetch_slow():
        started = time.monotonic()
        slow["body"] = fetch(platform, "GET", "/slow")[2]
        slow["elapsed"] = time.monotonic() - started

    thread = threading.Thread(target=fetch_slow)
    thread.start()
    # The slow request is recorded on arrival, before its delay.
    deadline = time.monotonic() + 5
    while not platform.requests() and time.monotonic() < deadline:
        time.sleep(0.01)
    started = time.monotonic()
    assert fetch(platform, "GET", "/fast")[2] == b"fast"
    fast_elapsed = time.monotonic() - started
    thread.join()
    assert slow["body"] == b"slow"
    assert slow["elapsed"] >= 0.8
    assert fast_elapsed < 0.5


def wait_for_arrivals(server, count):
    deadline = time.monotonic() + 5
    while len(server.arrivals()) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return server.arrivals()


def test_heads_are_noted_on_arrival_bodies_read_at_the_scripted_pace(platform):
    platform.script("POST", "/late", body="ok", read_pause=0.3, read_rate=4000)
    platform.script("POST", "/gone", hang_up=True)
    with socket.create_connection(("127.0.0.1", platform.port), timeout=10) as sock:
        started = time.monotonic()
        sock.sendall(b"POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + b"b" * 2000)
        # Under way: noted, not yet recorded.
        assert wait_for_arrivals(platform, 1) == [("POST", "/late", 1)]
        assert platform.requests() == []
        reply = b""
        while not reply.endswith(b"ok"):
            reply += sock.recv(100)
        assert time.monotonic() - started >= 0.3 + 0.45
        # The next request on the connection is hung up on, its body unread.
        sock.sendall(b"POST /gone HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody")
        with pytest.raises(ConnectionResetError):
            while sock.recv(100):
                pass
    assert platform.arrivals() == [("POST", "/late", 1), ("POST", "/gone", 2)]
    assert [(r.target, r.body) for r in platform.requests()] == [("/late", b"b" * 2000)]


def test_close_unanswered_records_the_request_whole_and_closes_without_a_reply(platform):
    platform.script("GET", "/first", body="one")
    platform.script("POST", "/acted", close_unanswered=True)
    with socket.create_connection(("127.0.0.1", platform.port), timeout=10) as sock:
        sock.sendall(b"GET /first HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        while not reply.endswith(b"one"):
            reply += sock.recv(100)
        sock.sendall(b"POST /acted HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody")
        # An orderly close: end of stream, no reset and no byte of a reply.
        assert sock.recv(100) == b""
    assert platform.arrivals() == [("GET", "/first", 1), ("POST", "/acted", 2)]
    assert [(r.target, r.body) for r in platform.requests()] == [("/first", b""), ("/acted", b"body")]


def test_a_request_under_way_at_a_reset_is_forgotten(platform):
    platform.script("POST", "/late", body="ok", read_pause=0.5)
    with socket.create_connection(("127.0.0.1", platform.port), timeout=10) as sock:
        sock.sendall(b"POST /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\nb")
        wait_for_arrivals(platform, 1)
        platform.reset()
        platform.script("POST", "/late", body="for the next test")
        reply = b""
        while chunk := sock.recv(100):
            reply += chunk
    assert reply.endswith(NO_MATCH)
    platform.assert_no_request()
    assert fetch(platform, "POST", "/late", body=b"b")[2] == b"for the next test"


def parse_chunks(payload: bytes) -> list:
    sizes = []
    while True:
        size_line, payload = payload.split(b"\r\n", 1)
        size = int(size_line, 16)
        sizes.append(size)
        assert payload[size:size + 2] == b"\r\n"
        payload = payload[size + 2:]
        if size == 0:
            assert payload == b""
            return sizes


def test_chunked_response(platform):
    body = bytes(range(256)) * 10
    platform.script("GET", "/blob", body=body, chunked=True, chunk_size=1000,
                    headers={"Content-Type": "application/octet-stream"})
    reply = raw_exchange(platform, b"GET /blob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, payload = reply.split(b"\r\n\r\n", 1)
    assert head.split(b"\r\n")[1:] == [b"Content-Type: application/octet-stream",
                                       b"Transfer-Encoding: chunked"]
    assert parse_chunks(payload) == [1000, 1000, 560, 0]
    # And a real client puts the body back together.
    platform.script("GET", "/blob", body=body, chunked=True, chunk_size=7)
    assert fetch(platform, "GET", "/blob")[2] == body


@pytest.mark.parametrize("chunked", [False, True])
def test_repeated_body(platform, chunked):
    platform.script("GET", "/many", body=b"abc", body_repeat=4, chunked=chunked, chunk_size=2)
    status, headers, body = fetch(platform, "GET", "/many")
    assert body == b"abc" * 4
    assert headers["Content-Length"] == (None if chunked else "12")


def test_headers_as_pairs_may_repeat_a_name(platform):
    # Its own framing header: the body is sent as it is, whatever the lengths say.
    platform.script("GET", "/twice", body="hello!", headers=[("Content-Length", "5"), ("Content-Length", "6")])
    reply = raw_exchange(platform, b"GET /twice HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.split(b"\r\n")[1:] == [b"Content-Length: 5", b"Content-Length: 6", b"", b"hello!"]


SMUGGLED = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra"


@pytest.mark.parametrize("chunked, end", [(False, b"\r\n\r\nbody"), (True, b"4\r\nbody\r\n0\r\n\r\n")])
def test_trailing_bytes_follow_the_reply_on_its_connection(platform, chunked, end):
    platform.script("GET", "/more", body="body", chunked=chunked, trailing=SMUGGLED)
    reply = raw_exchange(platform, b"GET /more HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.endswith(end + SMUGGLED)
    # The reply's own framing still ends at its body.
    platform.script("GET", "/more", body="body", chunked=chunked, trailing=SMUGGLED)
    assert fetch(platform, "GET", "/more")[2] == b"body"


def test_trailing_bytes_may_come_once_the_connection_is_idle(platform):
    platform.script("GET", "/more", body="body", trailing=SMUGGLED, trailing_delay=3)
    with socket.create_connection(("127.0.0.1", platform.port), timeout=10) as sock:
        sock.sendall(b"GET /more HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while not reply.endswith(b"\r\n\r\nbody"):
            reply += sock.recv(1)
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(10)
        sock.settimeout(10)
        rest = b""
        while chunk := sock.recv(100):
            rest += chunk
        assert rest == SMUGGLED


def test_stall_between_head_and_body(platform):
    platform.script("GET", "/slow", body="late", stall=3)
    with socket.create_connection(("127.0.0.1", platform.port), timeout=10) as sock:
        sock.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += sock.recv(1)
        assert head.startswith(b"HTTP/1.1 200 ")
        # The head is out; the body is not, until the stall is over.
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(10)
        sock.settimeout(10)
        assert sock.recv(10) == b"late"


def test_keep_alive_no_content_and_close(platform):
    platform.script_many([
        {"method": "DELETE", "path": "/item", "status": 204, "headers": {}},
        {"method": "GET", "path": "/item", "body": "again"},
        {"method": "GET", "path": "/last", "body": "bye", "close": True},
    ])
    conn = http.client.HTTPConnection("127.0.0.1", platform.port, timeout=10)
    conn.request("DELETE", "/item")
    response = conn.getresponse()
    assert response.status == 204
    assert response.getheader("Content-Length") is None
    assert response.read() == b""
    sock = conn.sock
    conn.request("GET", "/item")
    assert conn.getresponse().read() == b"again"
    assert conn.sock is sock  # same connection, kept alive
    conn.close()

    reply = raw_exchange(platform, b"GET /last HTTP/1.1\r\nHost: x\r\n\r\n")
    assert b"\r\nConnection: close\r\n" in reply
    assert reply.endswith(b"\r\n\r\nbye")


def test_redirect_to_second_origin(platform, second_platform):
    assert platform.port != second_platform.port
    platform.script("GET", "/start", status=302,
                    headers={"Location": second_platform.url + "/dest?x=1"})
    second_platform.script("GET", "/dest", json={"arrived": True})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(platform.url + "/start", timeout=10) as response:
        assert json.load(response) == {"arrived": True}
    assert [r.target for r in platform.requests()] == ["/start"]
    [arrived] = second_platform.requests()
    assert arrived.target == "/dest?x=1"
    assert arrived.header("Host") == f"127.0.0.1:{second_platform.port}"


def test_tls_with_self_signed_certificate(tls_platform):
    assert tls_platform.url.startswith("https://127.0.0.1:")
    tls_platform.script("GET", "/secure", body="secret")
    trusting = ssl.create_default_context(cafile=str(tls_platform.cert_file))
    conn = http.client.HTTPSConnection("127.0.0.1", tls_platform.port, timeout=10,
                                       context=trusting)
    conn.request("GET", "/secure")
    assert conn.getresponse().read() == b"secret"
    conn.close()

    # A client with only the system roots must refuse the certificate.
    conn = http.client.HTTPSConnection("127.0.0.1", tls_platform.port, timeout=10,
                                       context=ssl.create_default_context())
    with pytest.raises(ssl.SSLCertVerificationError):
        conn.request("GET", "/secure")
    conn.close()
    assert [r.target for r in tls_platform.requests()] == ["/secure"]


@pytest.mark.parametrize("how", ["stdin_eof", "sigterm"])
def test_server_process_ends(tmp_path, how):
    server = PlatformServer.start(log_path=tmp_path / "server.log")
    try:
        if how == "stdin_eof":
            server.process.stdin.close()
        else:
            server.process.send_signal(signal.SIGTERM)
        assert server.process.wait(10) == 0
    finally:
        server.stop()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server.port), timeout=5)


def test_environment_is_hermetic():
    for name in ("http_proxy", "https_proxy", "all_proxy"):
        assert name not in os.environ and name.upper() not in os.environ
    assert os.environ["no_proxy"] == "*"
    cache_home = os.environ["XDG_CACHE_HOME"]
    assert os.path.isdir(cache_home)
    assert cache_home != os.path.join(os.path.expanduser("~"), ".cache")
