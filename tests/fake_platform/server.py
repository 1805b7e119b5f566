#!/usr/bin/env python3
"""Fake platform server for the tests.

Runs as its own process (never inside the test process: most calls of the
module keep the interpreter lock while they wait, so an in-process server
would deadlock). It binds 127.0.0.1 on a free port, prints one line
"PORT <n>", and serves until SIGTERM/SIGINT or until its stdin reaches EOF,
so it dies with the process that started it.

Every request outside /__control/ is recorded exactly as it arrived (raw
request target, header names in their case and order, de-chunked body; a
body over 32 MiB as its size and SHA-256 only) and
answered from the scripts the tests queued through /__control/script.
Its head is also noted as soon as it has been read, before the body, with
its place on its connection (/__control/arrivals): a test can see a
request that is still under way, or one the server hung up on.

The HTTP layer is written here rather than taken from http.server because
that one rewrites some request targets, folds header access through
email.message and cannot read chunked request bodies; the tests need to see
the bytes the client really sent.

Standard library only: it runs on any python3 of the machine.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import http
import json
import os
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from dataclasses import dataclass, field

CONTROL_PREFIX = "/__control/"
NO_MATCH_STATUS = 404
NO_MATCH_BODY = json.dumps({"detail": "no scripted response"}).encode()
JSON_HEADERS = [("Content-Type", "application/json")]
DEFAULT_CHUNK_SIZE = 1024
MAX_LINE = 65536
# Request bodies up to this size are recorded byte for byte; larger ones
# (object-store parts of big uploads) only as their size and SHA-256, so the
# server's memory stays small whatever the tests send.
KEEP_BODY_LIMIT = 32 << 20
READ_PIECE = 1 << 20
# Statuses whose responses never carry a body, whatever the script says.
BODYLESS_STATUSES = {204, 304}
FRAMING_HEADERS = {"content-length", "transfer-encoding"}
# A reply held at a gate goes out anyway after this many seconds, so a test
# that never opens the gate fails instead of hanging.
HOLD_LIMIT = 60.0


class BadRequest(Exception):
    """The client sent something that is not HTTP/1.1; the connection ends."""


class ScriptError(ValueError):
    """A script sent to /__control/script is malformed."""


# --------------------------------------------------------------------------
# Messages


class BodySink:
    """Takes a request body piece by piece: hashes all of it, keeps it
    while it stays within KEEP_BODY_LIMIT."""

    def __init__(self):
        self.digest = hashlib.sha256()
        self.size = 0
        self.pieces = []

    def add(self, data: bytes) -> None:
        self.digest.update(data)
        self.size += len(data)
        if self.pieces is not None:
            if self.size <= KEEP_BODY_LIMIT:
                self.pieces.append(data)
            else:
                self.pieces = None

    def body(self) -> bytes | None:
        return None if self.pieces is None else b"".join(self.pieces)


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list  # [(name, value)] in received order, names as received
    body: bytes | None = b""  # None when it was too large to keep
    chunked: bool = False
    body_size: int = 0
    body_sha256: str = hashlib.sha256(b"").hexdigest()
    generation: int = 0  # the reset it arrived after

    def header(self, name: str) -> str | None:
        lowered = name.lower()
        for key, value in self.headers:
            if key.lower() == lowered:
                return value
        return None

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]

    def wants_close(self) -> bool:
        tokens = {t.strip().lower() for t in (self.header("Connection") or "").split(",")}
        if self.version == "HTTP/1.0":
            return "keep-alive" not in tokens
        return "close" in tokens


@dataclass
class Response:
    status: int = 200
    headers: list = field(default_factory=lambda: list(JSON_HEADERS))
    body: bytes = b""
    chunked: bool = False
    chunk_size: int = DEFAULT_CHUNK_SIZE
    delay: float = 0.0
    close: bool = False
    # The body is sent this many times over, so a test can ask for a reply
    # of gigabytes without the server holding it.
    body_repeat: int = 1
    # Seconds of silence between the head and the body: a server that
    # answers and then stops sending.
    stall: float = 0.0
    # The request's body is read at this many bytes a second (None: as fast
    # as it comes), after a pause of `read_pause` seconds: a slow server,
    # or one that stops reading.
    read_rate: float | None = None
    read_pause: float = 0.0
    # The connection is closed (with a reset) once the request's head has
    # been read and `delay` has passed: no body is read and nothing is
    # answered, as when a server closes a kept-alive connection just as the
    # client reuses it.
    hang_up: bool = False
    # The request is read whole and recorded, then the connection is closed
    # (an orderly close, after `delay`) with nothing answered: a server that
    # acted on a request and went away before it replied.
    close_unanswered: bool = False
    # The name of a gate: the head waits until the gate is opened through
    # /__control/open, so a test can act while a request is under way.
    hold: str = ""
    # Raw bytes sent after the reply on the same connection, in the same
    # write as its end or `trailing_delay` seconds later: a server that
    # says less in its Content-Length than it sends (a second reply
    # smuggled behind the first, say).
    trailing: bytes = b""
    trailing_delay: float = 0.0


def json_response(value, status: int = 200) -> Response:
    return Response(status=status, body=json.dumps(value).encode())


def read_line(rfile) -> bytes:
    line = rfile.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise BadRequest("line too long")
    return line


class Pacer:
    """Holds the reading of a body to `rate` bytes a second after a pause;
    without a rate the body is read as fast as it comes."""

    SLICES_PER_SECOND = 20

    def __init__(self, rate: float | None = None, pause: float = 0.0):
        self.rate = rate
        self.pause = pause
        self.start = None
        self.done = 0

    def piece(self, wanted: int) -> int:
        """How much to ask for next; waits out the pause first."""
        if self.start is None:
            if self.pause:
                time.sleep(self.pause)
            self.start = time.monotonic()
        if self.rate is None:
            return wanted
        return max(1, min(wanted, int(self.rate / self.SLICES_PER_SECOND)))

    def took(self, size: int) -> None:
        if self.rate is None:
            return
        self.done += size
        ahead = self.done / self.rate - (time.monotonic() - self.start)
        if ahead > 0:
            time.sleep(ahead)


def read_exactly(rfile, length: int, sink: BodySink, pacer: Pacer) -> None:
    while length > 0:
        data = rfile.read(pacer.piece(min(length, READ_PIECE)))
        if not data:
            raise BadRequest("body cut short")
        sink.add(data)
        pacer.took(len(data))
        length -= len(data)


def read_chunked_body(rfile, sink: BodySink, pacer: Pacer) -> None:
    while True:
        line = read_line(rfile)
        if not line.endswith(b"\n"):
            raise BadRequest("chunked body cut short")
        size_text = line.split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise BadRequest(f"bad chunk size {size_text!r}") from None
        if size < 0:
            raise BadRequest("negative chunk size")
        if size == 0:
            break
        try:
            read_exactly(rfile, size, sink, pacer)
        except BadRequest:
            raise BadRequest("chunk cut short") from None
        if rfile.read(2) != b"\r\n":
            raise BadRequest("chunk cut short")
    # Trailer fields are read so the connection stays usable; nothing
    # in the tests needs their content.
    while True:
        line = read_line(rfile)
        if not line:
            raise BadRequest("trailer cut short")
        if line in (b"\r\n", b"\n"):
            break


def read_head(rfile) -> Request | None:
    """Reads the head of one request; None when the client closed an idle
    connection."""
    line = read_line(rfile)
    while line in (b"\r\n", b"\n"):  # stray empty lines between requests
        line = read_line(rfile)
    if not line:
        return None
    words = line.rstrip(b"\r\n").decode("latin-1").split(" ")
    if len(words) != 3 or not words[2].startswith("HTTP/"):
        raise BadRequest(f"bad request line {line!r}")
    method, target, version = words

    headers = []
    while True:
        line = read_line(rfile)
        if not line:
            raise BadRequest("headers cut short")
        if line in (b"\r\n", b"\n"):
            break
        text = line.rstrip(b"\r\n").decode("latin-1")
        name, colon, value = text.partition(":")
        if not colon or not name or name != name.strip():
            raise BadRequest(f"bad header line {line!r}")
        headers.append((name, value.strip(" \t")))
    return Request(method, target, version, headers)


def read_body(rfile, wfile, request: Request, pacer: Pacer) -> None:
    """Reads the body that the head announces into `request`."""
    transfer_encoding = (request.header("Transfer-Encoding") or "").lower()
    length_text = request.header("Content-Length")
    has_body = "chunked" in transfer_encoding or (length_text not in (None, "0"))
    if has_body and (request.header("Expect") or "").lower() == "100-continue":
        wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
    sink = BodySink()
    if "chunked" in transfer_encoding:
        read_chunked_body(rfile, sink, pacer)
        request.chunked = True
    elif length_text is not None:
        try:
            length = int(length_text)
        except ValueError:
            raise BadRequest(f"bad Content-Length {length_text!r}") from None
        if length < 0:
            raise BadRequest("negative Content-Length")
        read_exactly(rfile, length, sink, pacer)
    request.body = sink.body()
    request.body_size = sink.size
    request.body_sha256 = sink.digest.hexdigest()


def write_response(wfile, response: Response, head_only: bool) -> None:
    try:
        reason = http.HTTPStatus(response.status).phrase
    except ValueError:
        reason = "Unknown"
    headers = list(response.headers)
    names = {name.lower() for name, _ in headers}
    bodyless = response.status in BODYLESS_STATUSES
    body = b"" if bodyless else response.body
    repeat = response.body_repeat
    # A script that sets its own framing header (for instance a
    # Content-Length that does not match the body, to fake a cut-off
    # download) gets exactly that.
    if not bodyless and not names & FRAMING_HEADERS:
        if response.chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        else:
            headers.append(("Content-Length", str(len(body) * repeat)))
    if response.close and "connection" not in names:
        headers.append(("Connection", "close"))

    head = [f"HTTP/1.1 {response.status} {reason}\r\n"]
    head += [f"{name}: {value}\r\n" for name, value in headers]
    head.append("\r\n")
    head_bytes = "".join(head).encode("latin-1")
    trailing = b"" if response.trailing_delay else response.trailing
    if head_only or bodyless:
        wfile.write(head_bytes + trailing)
        return
    if response.stall:
        wfile.write(head_bytes)
        wfile.flush()
        time.sleep(response.stall)
        head_bytes = b""
    if response.chunked:
        wfile.write(head_bytes)
        size = response.chunk_size
        for _ in range(repeat):
            for start in range(0, len(body), size):
                piece = body[start:start + size]
                wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        wfile.write(b"0\r\n\r\n" + trailing)
    elif repeat == 1:
        wfile.write(head_bytes + body + trailing)
    else:
        wfile.write(head_bytes)
        for _ in range(repeat - 1):
            wfile.write(body)
        wfile.write(body + trailing)


# --------------------------------------------------------------------------
# Scripts

SCRIPT_FIELDS = {
    "method", "path", "status", "headers", "body", "body_b64", "json",
    "delay", "chunked", "chunk_size", "repeat", "close", "body_repeat", "stall",
    "read_rate", "read_pause", "hang_up", "close_unanswered", "hold", "trailing", "trailing_b64",
    "trailing_delay",
}


@dataclass
class Script:
    method: str
    path: str
    response: Response
    repeat: bool

    def matches(self, request: Request) -> bool:
        if self.method != "*" and self.method != request.method:
            return False
        if self.path == request.target:
            return True
        return "?" not in self.path and self.path == request.path


def _typed(obj: dict, key: str, kind, default):
    value = obj.get(key, default)
    # bool is an int in Python; a status of true is still a mistake.
    if not isinstance(value, kind) or (kind is not bool and isinstance(value, bool)):
        raise ScriptError(f"script field {key!r} has the wrong type: {value!r}")
    return value


def parse_script(obj) -> Script:
    if not isinstance(obj, dict):
        raise ScriptError("a script must be a JSON object")
    unknown = set(obj) - SCRIPT_FIELDS
    if unknown:
        raise ScriptError(f"unknown script fields: {sorted(unknown)}")
    if "path" not in obj:
        raise ScriptError("a script needs a 'path'")
    path = _typed(obj, "path", str, None)
    method = _typed(obj, "method", str, "*")
    status = _typed(obj, "status", int, 200)
    if not 200 <= status <= 599:
        raise ScriptError(f"status {status} is outside 200..599")

    body_fields = [key for key in ("body", "body_b64", "json") if key in obj]
    if len(body_fields) > 1:
        raise ScriptError(f"give at most one of {body_fields}")
    body = b""
    if "body" in obj:
        body = _typed(obj, "body", str, "").encode("utf-8")
    elif "body_b64" in obj:
        body = base64.b64decode(_typed(obj, "body_b64", str, ""), validate=True)
    elif "json" in obj:
        body = json.dumps(obj["json"], separators=(",", ":")).encode("utf-8")

    if "trailing" in obj and "trailing_b64" in obj:
        raise ScriptError("give at most one of trailing and trailing_b64")
    trailing = _typed(obj, "trailing", str, "").encode("utf-8")
    if "trailing_b64" in obj:
        trailing = base64.b64decode(_typed(obj, "trailing_b64", str, ""), validate=True)

    if "headers" in obj:
        # A list of [name, value] pairs can repeat a name, which a dict cannot.
        given = _typed(obj, "headers", (dict, list), {})
        pairs = given.items() if isinstance(given, dict) else given
        if not all(isinstance(pair, (list, tuple)) and len(pair) == 2 for pair in pairs):
            raise ScriptError(f"headers must be an object or a list of [name, value] pairs: {given!r}")
        headers = [(str(name), str(value)) for name, value in pairs]
    else:
        headers = list(JSON_HEADERS)

    chunk_size = _typed(obj, "chunk_size", int, DEFAULT_CHUNK_SIZE)
    if chunk_size <= 0:
        raise ScriptError("chunk_size must be positive")
    delay = _typed(obj, "delay", (int, float), 0)
    stall = _typed(obj, "stall", (int, float), 0)
    trailing_delay = _typed(obj, "trailing_delay", (int, float), 0)
    if delay < 0 or stall < 0 or trailing_delay < 0:
        raise ScriptError("delay, stall and trailing_delay must not be negative")
    body_repeat = _typed(obj, "body_repeat", int, 1)
    if body_repeat < 1:
        raise ScriptError("body_repeat must be positive")
    read_rate = obj.get("read_rate")
    if read_rate is not None:
        read_rate = _typed(obj, "read_rate", (int, float), None)
        if read_rate <= 0:
            raise ScriptError("read_rate must be positive")
    read_pause = _typed(obj, "read_pause", (int, float), 0)
    if read_pause < 0:
        raise ScriptError("read_pause must not be negative")
    hang_up = _typed(obj, "hang_up", bool, False)
    close_unanswered = _typed(obj, "close_unanswered", bool, False)
    if hang_up and close_unanswered:
        raise ScriptError("give at most one of hang_up and close_unanswered")
    response = Response(
        status=status,
        headers=headers,
        body=body,
        chunked=_typed(obj, "chunked", bool, False),
        chunk_size=chunk_size,
        delay=float(delay),
        close=_typed(obj, "close", bool, False),
        body_repeat=body_repeat,
        stall=float(stall),
        read_rate=None if read_rate is None else float(read_rate),
        read_pause=float(read_pause),
        hang_up=hang_up,
        close_unanswered=close_unanswered,
        hold=_typed(obj, "hold", str, ""),
        trailing=trailing,
        trailing_delay=float(trailing_delay),
    )
    return Script(method, path, response, _typed(obj, "repeat", bool, False))


class State:
    """Queued scripts and recorded requests, shared by all connections."""

    def __init__(self):
        self._lock = threading.Lock()
        self._scripts: list[Script] = []
        self._records: list[dict] = []
        self._arrivals: list[dict] = []
        self._generation = 0  # resets so far
        self._gates: dict[str, threading.Event] = {}

    def queue(self, scripts: list[Script]) -> None:
        with self._lock:
            self._scripts.extend(scripts)

    def arrive(self, request: Request, nth: int) -> Response | None:
        """Notes a request whose head has been read (the `nth` on its
        connection) and tells how its body is to be read: the response of
        the script it will match, which stays queued until answer() unless
        it hangs up (that one is used up here). None when none matches."""
        with self._lock:
            request.generation = self._generation
            self._arrivals.append({
                "seq": len(self._arrivals),
                "method": request.method,
                "target": request.target,
                "nth": nth,
            })
            for index, script in enumerate(self._scripts):
                if script.matches(request):
                    if script.response.hang_up and not script.repeat:
                        del self._scripts[index]
                    return script.response
        return None

    def answer(self, request: Request) -> Response:
        """Records the request and picks its scripted response. A request
        that arrived before the last reset belongs to an earlier test (one
        the server went on reading after its client gave up): it is
        neither recorded nor matched."""
        with self._lock:
            if request.generation != self._generation:
                return Response(status=NO_MATCH_STATUS, body=NO_MATCH_BODY)
            self._records.append({
                "seq": len(self._records),
                "method": request.method,
                "target": request.target,
                "headers": [[name, value] for name, value in request.headers],
                "body_b64": (None if request.body is None
                             else base64.b64encode(request.body).decode("ascii")),
                "body_size": request.body_size,
                "body_sha256": request.body_sha256,
                "chunked": request.chunked,
            })
            for index, script in enumerate(self._scripts):
                if script.matches(request):
                    if not script.repeat:
                        del self._scripts[index]
                    return script.response
        return Response(status=NO_MATCH_STATUS, body=NO_MATCH_BODY)

    def records(self) -> list[dict]:
        with self._lock:
            return list(self._records)

    def arrivals(self) -> list[dict]:
        with self._lock:
            return list(self._arrivals)

    def gate(self, name: str) -> threading.Event:
        with self._lock:
            return self._gates.setdefault(name, threading.Event())

    def reset(self) -> None:
        with self._lock:
            self._generation += 1
            self._scripts.clear()
            self._records.clear()
            self._arrivals.clear()
            # Replies still held go out now rather than at the limit.
            for gate in self._gates.values():
                gate.set()
            self._gates.clear()


# --------------------------------------------------------------------------
# Control routes: one function each, registered by method and name.

CONTROL_ROUTES = {}


def control(method: str, name: str):
    def register(func):
        CONTROL_ROUTES[(method, CONTROL_PREFIX + name)] = func
        return func
    return register


@control("POST", "script")
def _queue_scripts(state: State, request: Request) -> Response:
    try:
        payload = json.loads(request.body)
        items = payload if isinstance(payload, list) else [payload]
        scripts = [parse_script(item) for item in items]
    except (ValueError, TypeError) as exc:  # JSON and script errors alike
        return json_response({"detail": str(exc)}, status=400)
    state.queue(scripts)
    return json_response({"queued": len(scripts)})


@control("GET", "requests")
def _list_requests(state: State, request: Request) -> Response:
    return json_response(state.records())


@control("GET", "arrivals")
def _list_arrivals(state: State, request: Request) -> Response:
    return json_response(state.arrivals())


@control("POST", "reset")
def _reset(state: State, request: Request) -> Response:
    state.reset()
    return json_response({})


@control("POST", "open")
def _open_gate(state: State, request: Request) -> Response:
    try:
        name = json.loads(request.body)["gate"]
    except (ValueError, TypeError, KeyError) as exc:
        return json_response({"detail": f"bad gate: {exc}"}, status=400)
    if not isinstance(name, str) or not name:
        return json_response({"detail": "a gate is a non-empty string"}, status=400)
    state.gate(name).set()
    return json_response({})


@control("GET", "health")
def _health(state: State, request: Request) -> Response:
    return json_response({})


def run_control(state: State, request: Request) -> Response:
    route = CONTROL_ROUTES.get((request.method, request.path))
    if route is None:
        return json_response(
            {"detail": f"no control route {request.method} {request.path}"}, status=404)
    return route(state, request)


# --------------------------------------------------------------------------
# Serving


class Handler(socketserver.StreamRequestHandler):
    server: "FakePlatformServer"
    # Chunks and heads are written separately; they must not wait for the
    # client's delayed ACK.
    disable_nagle_algorithm = True

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so a
        # client that stalls or rejects the certificate holds up nobody else.
        if self.server.ssl_context is not None:
            self.request = self.server.ssl_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def handle(self):
        state = self.server.state
        nth = 0  # requests on this connection so far
        while True:
            try:
                request = read_head(self.rfile)
                if request is None:
                    return
                nth += 1
                control_request = request.target.startswith(CONTROL_PREFIX)
                planned = None if control_request else state.arrive(request, nth)
                if planned is not None and planned.hang_up:
                    self.hang_up(planned.delay)
                    return
                pacer = Pacer() if planned is None else Pacer(planned.read_rate, planned.read_pause)
                read_body(self.rfile, self.wfile, request, pacer)
            except BadRequest as exc:
                write_response(self.wfile, Response(
                    status=400, body=json.dumps({"detail": str(exc)}).encode(), close=True),
                    head_only=False)
                return
            if control_request:
                response = run_control(state, request)
            else:
                response = state.answer(request)
            if response.hold:
                state.gate(response.hold).wait(HOLD_LIMIT)
            if response.delay:
                time.sleep(response.delay)
            if response.close_unanswered:
                return
            write_response(self.wfile, response, head_only=request.method == "HEAD")
            if response.trailing_delay:
                self.wfile.flush()
                time.sleep(response.trailing_delay)
                self.wfile.write(response.trailing)
            if response.close or request.wants_close():
                return

    def hang_up(self, delay: float) -> None:
        """Closes the connection with a reset, leaving unread whatever the
        client sent after the head, as a server that dropped it does."""
        if delay:
            time.sleep(delay)
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Closed here, files first (they hold the socket open): the server's
        # own ending would send a FIN before the reset.
        self.rfile.close()
        self.wfile.close()
        self.request.close()


class FakePlatformServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, ssl_context: ssl.SSLContext | None):
        self.state = State()
        self.ssl_context = ssl_context
        super().__init__(("127.0.0.1", 0), Handler)

    def handle_error(self, request, client_address):
        # Clients hanging up mid-response (timeouts, refused certificates)
        # are part of the tests, not faults of the server.
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)


def _stop(signum, frame):
    raise SystemExit(0)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tls", nargs=2, metavar=("CERTFILE", "KEYFILE"))
    args = parser.parse_args(argv)

    ssl_context = None
    if args.tls:
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(*args.tls)

    server = FakePlatformServer(ssl_context)
    # A short poll interval lets shutdown() return at once when asked to stop.
    serving = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    serving.start()
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        while os.read(0, 65536):
            pass
    finally:
        # Stopping is under way; a second signal must not cut it short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
