"""Python side of the fake platform server: starts the process and drives it.

The control calls go through http.client on a fresh connection each time, so
they never meet a proxy and never share a connection with the code under
test.
"""

from __future__ import annotations

import base64
import http.client
import json
import os
import pathlib
import selectors
import ssl
import subprocess
import sys
from dataclasses import dataclass

SERVER_SCRIPT = pathlib.Path(__file__).with_name("server.py")
START_TIMEOUT = 15.0
CONTROL_TIMEOUT = 15.0


# Waits until the server has recorded a request for a path, runs a piece of
# Python with the given arguments in sys.argv[1:], then opens a gate (when
# one is named), whatever the piece did. Exits non-zero when no such
# request came within a minute, or when the piece failed.
_ON_REQUEST = """
import json, sys, time, urllib.request
control, path, gate, code = sys.argv[1:5]
sys.argv = [sys.argv[0]] + sys.argv[5:]
deadline = time.monotonic() + 60
while True:
    with urllib.request.urlopen(control + "requests", timeout=10) as reply:
        if any(r["target"].split("?")[0] == path for r in json.load(reply)):
            break
    if time.monotonic() > deadline:
        sys.exit("no request for " + path)
    time.sleep(0.05)
try:
    exec(code, {"__name__": "__on_request__"})
finally:
    if gate:
        opening = urllib.request.Request(control + "open", data=json.dumps({"gate": gate}).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(opening, timeout=10).close()
"""

# Sends SIGINT to a process 0.3 s after the request arrived, so that the
# request is under way.
_INTERRUPT = "import os, signal, sys, time; time.sleep(0.3); os.kill(int(sys.argv[1]), signal.SIGINT)"


def http_reply(body: bytes, content_type: str = "application/json") -> bytes:
    """A whole HTTP/1.1 reply as raw bytes, for a script's `trailing`."""
    head = f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n"
    return head.encode("latin-1") + body


class ControlError(RuntimeError):
    """The fake server refused a control call (for instance a bad script)."""


@dataclass(frozen=True)
class RecordedRequest:
    seq: int
    method: str
    target: str  # path with query, exactly as received
    headers: list  # [(name, value)] in received order, names as received
    body: bytes | None  # None for a body too large to keep (see body_size)
    chunked: bool  # the body arrived with Transfer-Encoding: chunked
    body_size: int = 0
    body_sha256: str = ""

    def header(self, name: str) -> str | None:
        """Value of the first header called `name` (any case), else None."""
        lowered = name.lower()
        for key, value in self.headers:
            if key.lower() == lowered:
                return value
        return None

    def json(self):
        return json.loads(self.body)


def _encode_script(script: dict) -> dict:
    # Bytes bodies are the common case for downloads; the wire wants base64.
    script = dict(script)
    for key in ("body", "trailing"):
        if isinstance(script.get(key), (bytes, bytearray)):
            script[key + "_b64"] = base64.b64encode(script.pop(key)).decode("ascii")
    return script


class PlatformServer:
    """One fake server process. Use `start()`; `stop()` ends it."""

    def __init__(self, process: subprocess.Popen, port: int, *, cert_file=None,
                 log_path=None):
        self.process = process
        self.port = port
        self.cert_file = cert_file  # the self-signed certificate, for TLS servers
        self.log_path = log_path
        self.scheme = "https" if cert_file else "http"
        self.url = f"{self.scheme}://127.0.0.1:{port}"
        self._ssl_context = (ssl.create_default_context(cafile=str(cert_file))
                             if cert_file else None)

    @classmethod
    def start(cls, *, tls: tuple | None = None, log_path=None) -> "PlatformServer":
        """Starts a server; `tls` is (certfile, keyfile) for an https one.

        The server's stderr goes to `log_path` (or is dropped) so that its
        traces do not mix into whichever test happens to be running.
        """
        command = [sys.executable, str(SERVER_SCRIPT)]
        if tls:
            command += ["--tls", str(tls[0]), str(tls[1])]
        log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        try:
            # stdin stays a pipe we never write to: when this process dies,
            # the server sees EOF and ends too.
            process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=log)
        finally:
            if log_path:
                log.close()
        try:
            port = cls._read_port(process)
        except BaseException:
            cls._end(process)
            raise
        return cls(process, port, cert_file=tls[0] if tls else None, log_path=log_path)

    @staticmethod
    def _read_port(process: subprocess.Popen) -> int:
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            if not selector.select(START_TIMEOUT):
                raise RuntimeError("fake platform server did not report its port")
        line = process.stdout.readline().decode("ascii", "replace").strip()
        name, _, port = line.partition(" ")
        if name != "PORT" or not port.isdigit():
            raise RuntimeError(f"fake platform server did not start: {line!r} "
                               f"(exit status {process.poll()})")
        return int(port)

    @staticmethod
    def _end(process: subprocess.Popen) -> None:
        for stream in (process.stdin, process.stdout):
            if stream:
                stream.close()
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop(self) -> None:
        self._end(self.process)

    # -- control calls ------------------------------------------------------

    def _control(self, method: str, route: str, payload=None):
        if self._ssl_context is not None:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port,
                                               timeout=CONTROL_TIMEOUT,
                                               context=self._ssl_context)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                              timeout=CONTROL_TIMEOUT)
        try:
            body = None if payload is None else json.dumps(payload).encode()
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, "/__control/" + route, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        if response.status != 200:
            raise ControlError(f"{method} /__control/{route}: {response.status} "
                               f"{data.decode('utf-8', 'replace')}")
        return json.loads(data)

    def script(self, method: str = "*", path: str | None = None, **fields) -> int:
        """Queues one scripted response; returns how many were queued (1).

        Fields are those of the wire format (status, headers, body, body_b64,
        json, delay, chunked, chunk_size, repeat, close, body_repeat, stall,
        read_rate, read_pause, hang_up, close_unanswered, hold, trailing,
        trailing_delay); `body` and `trailing` may be bytes. `headers`
        is a dict, or a list of (name, value) pairs for a reply that repeats
        a header. `delay` is silence before the head, `stall` silence after
        it; `body_repeat` sends the body that many times; `hold` names a gate
        that the head waits for (see `open_gate` and `on_request`). The
        request's body is read at `read_rate` bytes a second after
        `read_pause` seconds; `hang_up` resets the connection once the
        request's head is in (after `delay`), leaving the body unread and the
        request unrecorded (see arrivals()); `close_unanswered` reads and
        records the request whole, then closes the connection (after
        `delay`) without an answer; `trailing` is raw bytes sent after the
        reply on the same connection (with its end, or `trailing_delay`
        seconds later), as a server that sends more than it declared.
        """
        if path is None:
            raise TypeError("script() needs a path")
        return self.script_many([dict(fields, method=method, path=path)])

    def script_many(self, scripts: list) -> int:
        """Queues several scripts (dicts in the wire format) in order."""
        payload = [_encode_script(s) for s in scripts]
        return self._control("POST", "script", payload)["queued"]

    def requests(self) -> list[RecordedRequest]:
        """Every request received since the last reset, in arrival order."""
        records = self._control("GET", "requests")
        return [
            RecordedRequest(
                seq=r["seq"],
                method=r["method"],
                target=r["target"],
                headers=[(name, value) for name, value in r["headers"]],
                body=None if r["body_b64"] is None else base64.b64decode(r["body_b64"]),
                chunked=r["chunked"],
                body_size=r["body_size"],
                body_sha256=r["body_sha256"],
            )
            for r in sorted(records, key=lambda r: r["seq"])
        ]

    def arrivals(self) -> list[tuple[str, str, int]]:
        """(method, target, nth) of every request whose head has arrived since
        the last reset, in arrival order, also while its body is still on the
        way and when the server hung up on it; `nth` is its place on its
        connection (1 for the first request of a connection)."""
        records = self._control("GET", "arrivals")
        return [(r["method"], r["target"], r["nth"]) for r in sorted(records, key=lambda r: r["seq"])]

    def assert_no_request(self) -> None:
        received = self.requests()
        assert not received, "expected no request, got: " + ", ".join(
            f"{r.method} {r.target}" for r in received)

    def reset(self) -> None:
        """Drops queued scripts and recorded requests."""
        self._control("POST", "reset")

    def open_gate(self, name: str) -> None:
        """Lets the replies held at gate `name` go out (and any later one)."""
        self._control("POST", "open", {"gate": name})

    def on_request(self, path: str, code: str, *args: str, gate: str | None = None) -> subprocess.Popen:
        """Starts a process that runs the Python source `code` (with `args`
        as sys.argv[1:]) once a request for `path` has arrived, then opens
        `gate`; wait for it (its status is 0 when all went well).

        It must be another process: a request that keeps the interpreter
        lock while it waits lets no thread of ours run meanwhile. A reply
        scripted with `hold=gate` is held until then, so the code runs
        while that request is under way.
        """
        return subprocess.Popen([sys.executable, "-c", _ON_REQUEST, self.url + "/__control/", path,
                                 gate or "", code, *args])

    def interrupt_on_request(self, path: str, pid: int | None = None) -> subprocess.Popen:
        """Starts a process that sends SIGINT to `pid` (this process by
        default) once a request for `path` has arrived; wait for it."""
        return self.on_request(path, _INTERRUPT, str(os.getpid() if pid is None else pid))

    def __repr__(self) -> str:
        return f"<PlatformServer {self.url}>"


def make_self_signed_certificate(folder) -> tuple[pathlib.Path, pathlib.Path]:
    """Creates cert.pem and key.pem for 127.0.0.1 (and localhost) in `folder`."""
    folder = pathlib.Path(folder)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec",
         "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-sha256",
         "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, stdin=subprocess.DEVNULL, capture_output=True,
    )
    return cert, key
