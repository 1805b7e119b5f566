"""Transfer functions of the client: raw downloads, URL fetches, multipart
uploads, entity requests and the streamed bulk upload.

They have no Python method of their own yet, so they are driven through the
test-only module _velto_ryn_testhooks (built next to the C++ tests, never
shipped). That module is a build of the whole extension: its attribute
`velto_ryn` is the module whose clients its hooks accept.
"""
import email.parser
import email.policy
import errno
import json
import os
import socket
import sys
import threading

import pytest

from fake_platform.forms import boundary_of, form_bytes

LOGIN = "/user-micro-services/v2/session/new"
USER = {"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}, "token": "session-tok"}
OCTET = "application/octet-stream"


@pytest.fixture
def client(hooks, platform):
    return hooks.velto_ryn.VeltoRynClient(platform.url, "me", "pw")


@pytest.fixture
def closed_port_url():
    """A loopback URL on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


# -- multipart on the wire ---------------------------------------------------

def assert_form(request, parts):
    """The body is exactly the form of `parts`, and an independent MIME
    parser reads the same parts back."""
    boundary = boundary_of(request)
    assert request.body == form_bytes(boundary, parts)
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + request.header("Content-Type").encode() + b"\r\n\r\n" + request.body)
    seen = [(p.get_param("name", header="content-disposition"), p.get_filename(),
             p["Content-Type"], p.get_payload(decode=True)) for p in message.iter_parts()]
    assert seen == [(n, f, t, c) for n, f, t, c in parts]


def header_names(request):
    return [name.lower() for name, _ in request.headers]


def assert_form_headers(request, token):
    """content-type, content-length (exact), accept, then the token."""
    names = header_names(request)
    assert names.count("content-type") == 1 and names.count("content-length") == 1
    assert int(request.header("Content-Length")) == len(request.body)
    assert names.index("content-type") < names.index("content-length") < names.index("accept")
    assert request.header("Accept") == "application/json"
    if token is None:
        assert "authorization" not in names
    else:
        assert request.header("Authorization") == "Bearer " + token
        assert names.index("accept") < names.index("authorization")


# -- raw download --------------------------------------------------------------

@pytest.mark.parametrize("token, authorization", [
    ("tok en.1", "Bearer tok en.1"),
    # The fake platform drops trailing blanks of header values, as HTTP
    # allows; the empty token's "Bearer " is checked on raw bytes with
    # make_request, which builds the header the same way.
    ("", "Bearer"),
    (None, None),
])
def test_request_bytes_returns_the_body_byte_for_byte(hooks, client, platform, token, authorization):
    payload = bytes(range(256)) * 40 + b"\xff\xfe not utf-8 \x00"
    platform.script("GET", "/files/a%20b?download=true", body=payload,
                    headers={"Content-Type": "application/json"})
    assert hooks.request_bytes(client, "/files/a b?download=true", token) == payload
    (request,) = platform.requests()
    assert (request.method, request.target) == ("GET", "/files/a%20b?download=true")
    assert request.header("Accept") == "*/*"
    assert request.header("Authorization") == authorization
    assert request.header("Content-Type") is None and request.body == b""


@pytest.mark.parametrize("status", [200, 204])
def test_request_bytes_empty_body_is_empty_bytes(hooks, client, platform, status):
    platform.script("GET", "/empty", status=status, body="")
    assert hooks.request_bytes(client, "/empty", "t") == b""


@pytest.mark.parametrize("status, body, kind, message", [
    (404, json.dumps({"detail": "Dataset not found"}), ValueError, "HTTP 404 Not Found: Dataset not found"),
    (401, json.dumps({"detail": "Token expired"}), PermissionError, "HTTP 401 Unauthorized: Token expired"),
    (409, "DATASET_DELETED", RuntimeError,
     "HTTP 409 Conflict: DATASET_DELETED Dataset is soft-deleted (status 0); recover first or omit "
     "short-info edits."),
])
def test_request_bytes_maps_refusals(hooks, client, platform, status, body, kind, message, expect_error):
    platform.script("GET", "/f", status=status, body=body)
    expect_error(lambda: hooks.request_bytes(client, "/f", "t"), kind, message)


def test_request_bytes_transport_and_body_failures(hooks, platform, closed_port_url, expect_error):
    unreachable = hooks.velto_ryn.VeltoRynClient(closed_port_url, "me", "pw")
    expect_error(lambda: hooks.request_bytes(unreachable, "/f", "t"), ConnectionError,
                 prefix="Download failed: ")
    cut = hooks.velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    platform.script("GET", "/cut", body="abc", headers={"Content-Length": "100"}, close=True)
    expect_error(lambda: hooks.request_bytes(cut, "/cut", "t"), ValueError,
                 prefix="Failed to read download body: ")


# -- absolute-URL fetch ----------------------------------------------------------

def test_fetch_url_body_sends_the_url_as_given_and_no_credentials(hooks, platform, second_platform):
    # A logged-in client whose own base URL plays no part.
    client = hooks.velto_ryn.VeltoRynClient(second_platform.url, "me", "pw")
    second_platform.script("POST", LOGIN, body=json.dumps(USER))
    client.connect()
    assert client.get_token() == "session-tok"
    payload = b"\x89PNG\r\n\x1a\n" + os.urandom(3000)
    platform.script("GET", "/img.png?sig=a%2Fb&x=1", body=payload)
    assert hooks.fetch_url_body(client, platform.url + "/img.png?sig=a%2Fb&x=1") == payload
    (request,) = platform.requests()
    assert request.target == "/img.png?sig=a%2Fb&x=1"
    assert request.header("Authorization") is None
    assert request.header("Accept") == "*/*"
    assert request.header("Content-Type") is None
    assert [r.target for r in second_platform.requests()] == [LOGIN]


@pytest.mark.parametrize("status, phrase", [
    (404, "404 Not Found"), (403, "403 Forbidden"), (401, "401 Unauthorized"),
    (500, "500 Internal Server Error"), (599, "599 <unknown status code>"),
])
def test_fetch_url_body_refusals_quote_the_url(hooks, client, platform, status, phrase, expect_error):
    url = platform.url + "/x?q=1 2"
    platform.script("GET", "/x", status=status, body=json.dumps({"detail": "never shown"}))
    expect_error(lambda: hooks.fetch_url_body(client, url), ValueError, f"URL returned HTTP {phrase}: {url}")


@pytest.mark.parametrize("url", ["no-scheme/path", "http://", "", "ftp://127.0.0.1/x"])
def test_fetch_url_body_needs_an_absolute_http_url(hooks, client, platform, url, expect_error):
    expect_error(lambda: hooks.fetch_url_body(client, url), ConnectionError,
                 prefix=f"Failed to fetch URL {url}: ")
    platform.assert_no_request()


def test_fetch_url_body_cut_short(hooks, client, platform, expect_error):
    url = platform.url + "/cut"
    platform.script("GET", "/cut", body="abc", headers={"Content-Length": "100"}, close=True)
    expect_error(lambda: hooks.fetch_url_body(client, url), ValueError,
                 prefix=f"Failed to read response body from {url}: ")


# -- redirects -------------------------------------------------------------------

def upload_calls(tmp_path):
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"z" * 5000)
    return {
        "request_bytes": lambda h, c, p: h.request_bytes(c, p, "tok"),
        "upload_named_file": lambda h, c, p: h.upload_named_file(c, "POST", p, "file", b"x", "x.bin", "tok"),
        "upload_multipart_files": lambda h, c, p: h.upload_multipart_files(c, "PUT", p, [(b"x", "x")], "tok"),
        "entity_request": lambda h, c, p: h.entity_request(c, "POST", p, "new_dataset_entity", "{}", [], "tok"),
        "upload_bulk_archive": lambda h, c, p: h.upload_bulk_archive(
            c, p, "{}", str(archive), [("Cookie", "c=1"), ("Proxy-Authorization", "Basic x")], "tok", None),
    }


CALLS = ["request_bytes", "upload_named_file", "upload_multipart_files", "entity_request",
         "upload_bulk_archive"]


@pytest.mark.parametrize("name", CALLS)
def test_credentials_stop_at_the_first_origin(hooks, client, platform, second_platform, tmp_path, name):
    # platform -> platform -> second -> platform: the token goes along only
    # until the chain first leaves the base origin, and stays off after it
    # comes back.
    big = os.urandom(300_000)
    platform.script("*", "/start", status=302, headers={"Location": "/same-origin"})
    platform.script("*", "/same-origin", status=303, headers={"Location": second_platform.url + "/away"})
    second_platform.script("GET", "/away", status=302, headers={"Location": platform.url + "/back"})
    platform.script("GET", "/back", body=big if name == "request_bytes" else json.dumps({"ok": 1}).encode())
    result = upload_calls(tmp_path)[name](hooks, client, "/start")
    assert result == (big if name == "request_bytes" else {"ok": 1})

    first, same, back = platform.requests()
    (away,) = second_platform.requests()
    assert [first.target, same.target, away.target, back.target] == ["/start", "/same-origin", "/away", "/back"]
    assert first.header("Authorization") == same.header("Authorization") == "Bearer tok"
    for hop in (away, back):
        assert hop.method == "GET" and hop.body == b""
        for credential in ("Authorization", "Cookie", "Proxy-Authorization"):
            assert hop.header(credential) is None, (hop.target, credential)


@pytest.mark.parametrize("hops, ok", [(9, True), (10, False)])
@pytest.mark.parametrize("fetch", ["request_bytes", "fetch_url_body"])
def test_at_most_nine_redirects_in_a_row(hooks, client, platform, hops, ok, fetch, expect_error):
    platform.script_many([{"method": "GET", "path": f"/hop{i}", "status": 307,
                           "headers": {"Location": f"/hop{i + 1}"}} for i in range(hops)])
    platform.script("GET", f"/hop{hops}", body=b"arrived")
    if fetch == "request_bytes":
        call = lambda: hooks.request_bytes(client, "/hop0", None)  # noqa: E731
        prefix = "Download failed: "
    else:
        call = lambda: hooks.fetch_url_body(client, platform.url + "/hop0")  # noqa: E731
        prefix = f"Failed to fetch URL {platform.url}/hop0: "
    if ok:
        assert call() == b"arrived"
    else:
        expect_error(call, ConnectionError, prefix=prefix)
    assert len(platform.requests()) == min(hops, 9) + 1


# -- named file, multipart files and entity requests --------------------------------

@pytest.mark.parametrize("given, sent", [("patch", "PATCH"), ("Post", "POST"), ("put", "PUT")])
def test_upload_named_file_form(hooks, client, platform, given, sent):
    platform.script(sent, "/models/3/artifacts?kind=a", status=201, body=json.dumps({"b": 1, "a": [2]}))
    content = bytes(range(256)) + b"\r\n--not-the-boundary\r\n"
    result = hooks.upload_named_file(client, given, "/models/3/artifacts?kind=a", "file", content,
                                     "dir/weights v1.bin", "tok")
    assert result == {"a": [2], "b": 1} and list(result) == ["a", "b"]
    (request,) = platform.requests()
    assert (request.method, request.target) == (sent, "/models/3/artifacts?kind=a")
    assert_form_headers(request, "tok")
    assert_form(request, [("file", "dir/weights v1.bin", OCTET, content)])


def test_upload_named_file_empty_content_and_no_token(hooks, client, platform):
    platform.script("POST", "/u", json={"id": 1})
    assert hooks.upload_named_file(client, "POST", "/u", "upload", b"", "empty.txt", None) == {"id": 1}
    (request,) = platform.requests()
    assert_form_headers(request, None)
    assert_form(request, [("upload", "empty.txt", OCTET, b"")])


def test_upload_multipart_files_keeps_every_entry_in_order(hooks, client, platform):
    files = [(b"first", "same.txt"), (b"", "empty.bin"), (b"\x00second\xff", "same.txt")]
    platform.script("PUT", "/entities/9/files", json=[{"n": 3}])
    assert hooks.upload_multipart_files(client, "put", "/entities/9/files", files, "tok") == [{"n": 3}]
    (request,) = platform.requests()
    assert request.method == "PUT"
    assert_form_headers(request, "tok")
    assert_form(request, [("files", name, OCTET, content) for content, name in files])


@pytest.mark.parametrize("files", [[], [(b"one", "a.bin"), (b"two", "a.bin")]])
def test_entity_request_text_part_comes_first(hooks, client, platform, files):
    json_text = '{"name": "caf\u00e9", not json'
    platform.script("POST", "/datasets/1/entities", json={"entityId": 5})
    result = hooks.entity_request(client, "post", "/datasets/1/entities", "new_dataset_entity", json_text,
                                  files, None)
    assert result == {"entityId": 5}
    (request,) = platform.requests()
    assert request.method == "POST"
    assert_form_headers(request, None)
    assert_form(request, [("new_dataset_entity", None, None, json_text.encode())]
                + [("files", name, OCTET, content) for content, name in files])


def test_part_names_cannot_break_out_of_their_header(hooks, client, platform):
    platform.script("POST", "/u", json={})
    hooks.upload_named_file(client, "POST", "/u", 'fi"le', b"x", 'a"b\r\nX-Evil: 1.txt', None)
    (request,) = platform.requests()
    head = request.body.split(b"\r\n\r\n", 1)[0]
    assert head.split(b"\r\n")[1:] == [
        b'Content-Disposition: form-data; name="fi%22le"; filename="a%22b%0D%0AX-Evil: 1.txt"',
        b"Content-Type: application/octet-stream",
    ]


def test_every_form_gets_its_own_boundary(hooks, client, platform):
    platform.script("POST", "/u", json={}, repeat=True)
    for _ in range(3):
        hooks.upload_named_file(client, "POST", "/u", "file", b"x", "x", None)
    assert len({boundary_of(r) for r in platform.requests()}) == 3


@pytest.mark.parametrize("call, message", [
    (lambda h, c: h.upload_named_file(c, "get", "/u", "file", b"x", "x", "t"),
     "Unsupported method for named file upload: GET"),
    (lambda h, c: h.upload_named_file(c, "delete", "/u", "file", b"x", "x", "t"),
     "Unsupported method for named file upload: DELETE"),
    (lambda h, c: h.upload_named_file(c, "", "/u", "file", b"x", "x", "t"),
     "Unsupported method for named file upload: "),
    (lambda h, c: h.upload_named_file(c, " post", "/u", "file", b"x", "x", "t"),
     "Unsupported method for named file upload:  POST"),
    (lambda h, c: h.upload_multipart_files(c, "patch", "/u", [(b"x", "x")], "t"),
     "Unsupported method for multipart upload: PATCH"),
    (lambda h, c: h.upload_multipart_files(c, "get", "/u", [(b"x", "x")], "t"),
     "Unsupported method for multipart upload: GET"),
    (lambda h, c: h.upload_multipart_files(c, "stra\u00dfe", "/u", [(b"x", "x")], "t"),
     "Unsupported method for multipart upload: STRASSE"),
    (lambda h, c: h.upload_multipart_files(c, "patch", "/u", [], "t"),
     "At least one file is required for multipart upload"),
    (lambda h, c: h.upload_multipart_files(c, "POST", "/u", [], "t"),
     "At least one file is required for multipart upload"),
    (lambda h, c: h.entity_request(c, "patch", "/u", "p", "{}", [], "t"),
     "Unsupported method for entity request: PATCH"),
    (lambda h, c: h.entity_request(c, "get", "/u", "p", "{}", [], "t"),
     "Unsupported method for entity request: GET"),
    (lambda h, c: h.entity_request(c, "delete", "/u", "p", "{}", [(b"x", "x")], "t"),
     "Unsupported method for entity request: DELETE"),
])
@pytest.mark.parametrize("base", ["platform", "unusable"])
def test_argument_checks_send_nothing(hooks, platform, call, message, base, expect_error):
    # The checks come before the URL is used, so an unusable base URL does
    # not change the message.
    client = hooks.velto_ryn.VeltoRynClient(platform.url if base == "platform" else "", "me", "pw")
    expect_error(lambda: call(hooks, client), ValueError, message)
    platform.assert_no_request()


FORM_CALLS = {
    "upload_named_file": lambda h, c: h.upload_named_file(c, "POST", "/r", "file", b"x", "x", "t"),
    "upload_multipart_files": lambda h, c: h.upload_multipart_files(c, "POST", "/r", [(b"x", "x")], "t"),
    "entity_request": lambda h, c: h.entity_request(c, "PUT", "/r", "update_dataset_entity", "{}", [], "t"),
}


@pytest.mark.parametrize("name", sorted(FORM_CALLS))
@pytest.mark.parametrize("status, body, kind, text", [
    (200, "", ValueError, "Failed to parse response: "),
    (204, "", ValueError, "Failed to parse response: "),
    (413, "", ValueError, "HTTP 413 Payload Too Large"),
    (409, json.dumps({"detail": "PRIMARY_TAG_IMMUTABLE"}), RuntimeError,
     "HTTP 409 Conflict: PRIMARY_TAG_IMMUTABLE Cannot remove or replace the primary ML tag via PATCH tags."),
])
def test_form_replies(hooks, client, platform, name, status, body, kind, text, expect_error):
    platform.script("*", "/r", status=status, body=body)
    message = expect_error(lambda: FORM_CALLS[name](hooks, client), kind)
    if status < 300:
        assert message.startswith(text)
    else:
        assert message == text


@pytest.mark.parametrize("name", sorted(FORM_CALLS))
def test_form_transport_failure(hooks, closed_port_url, name, expect_error):
    client = hooks.velto_ryn.VeltoRynClient(closed_port_url, "me", "pw")
    expect_error(lambda: FORM_CALLS[name](hooks, client), ConnectionError, prefix="Request failed: ")


# -- streamed bulk upload ------------------------------------------------------------

BULK = "/datasets/4/bulk-upload?strict=true"


class Recorder:
    """A progress callback that notes its calls and the thread they ran on."""

    def __init__(self, fail=None):
        self.calls, self.threads, self.fail = [], set(), fail

    def __call__(self, *args):
        self.calls.append(args)
        self.threads.add(threading.get_ident())
        if self.fail:
            raise self.fail


def bulk(hooks, client, path, progress=None, token="tok", headers=()):
    return hooks.upload_bulk_archive(client, BULK, '{"sources": ["s3"]}', str(path), list(headers), token, progress)


def test_bulk_upload_streams_the_file_and_reports_progress(hooks, client, platform, tmp_path):
    data = os.urandom(10_000)
    archive = tmp_path / "nested" / "archive.zip"
    archive.parent.mkdir()
    archive.write_bytes(data)
    platform.script("POST", "/datasets/4/bulk-upload", status=202, json={"jobId": "j1", "z": 0, "a": 1})
    progress = Recorder()
    headers = [("X-Idempotency-Key", "k-1"), ("X-Idempotency-Key", "k-2")]
    result = bulk(hooks, client, archive, progress, headers=headers)
    assert result == {"a": 1, "jobId": "j1", "z": 0} and list(result) == ["a", "jobId", "z"]

    assert progress.calls == [(4096, 10000, 41), (8192, 10000, 82), (10000, 10000, 100)]
    assert threading.get_ident() not in progress.threads

    (request,) = platform.requests()
    assert (request.method, request.target) == ("POST", BULK)
    assert request.chunked and request.header("Content-Length") is None
    names = header_names(request)
    assert names.index("content-type") < names.index("accept") < names.index("authorization")
    assert request.header("Accept") == "application/json"
    assert request.header("Authorization") == "Bearer tok"
    keys = [(n, v) for n, v in request.headers if n.lower() == "x-idempotency-key"]
    assert keys == headers and names.index("authorization") < names.index("x-idempotency-key")
    assert_form(request, [("sources", None, None, b'{"sources": ["s3"]}'),
                          ("file", "archive.zip", OCTET, data)])


@pytest.mark.parametrize("progress", [Recorder(fail=RuntimeError("boom")), 42, Recorder(fail=KeyboardInterrupt())])
def test_bulk_upload_ignores_a_failing_callback(hooks, client, platform, tmp_path, progress):
    data = os.urandom(10_000)
    archive = tmp_path / "a.zip"
    archive.write_bytes(data)
    platform.script("POST", "/datasets/4/bulk-upload", json={"ok": True})
    assert bulk(hooks, client, archive, progress) == {"ok": True}
    if isinstance(progress, Recorder):
        assert [c[0] for c in progress.calls] == [4096, 8192, 10000]
    assert platform.requests()[0].body.count(data) == 1


def test_calls_back_into_the_client_from_the_progress_callback(hooks, client, platform, tmp_path, capfd):
    # The callback runs on a runtime worker while the upload holds a shared
    # borrow: a request from there would wait for its own worker, and an
    # exclusive borrow conflicts.
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"x" * 10_000)
    platform.script("POST", "/datasets/4/bulk-upload", json={"ok": True})
    seen = []

    def progress(sent, total, percent):
        for call in (lambda: client.make_request("GET", "/x", None, None),
                     lambda: client.set_base_url("http://elsewhere"),
                     client.get_base_url):
            try:
                seen.append(("ok", call()))
            except BaseException as error:  # the internal fault is no Exception
                seen.append((type(error), str(error)))
        # Left to the upload, which drops it with the callback's other failures.
        client.make_request("GET", "/y", None, None)

    assert bulk(hooks, client, archive, progress) == {"ok": True}
    fault, borrowed, read = seen[:3]
    assert not issubclass(fault[0], Exception) and issubclass(fault[0], BaseException)
    assert fault[1].startswith("Cannot start a runtime from within a runtime")
    assert borrowed == (RuntimeError, "Already borrowed")
    assert read == ("ok", platform.url)
    assert seen[3:] == seen[:3] * 2  # three reports
    assert [r.target for r in platform.requests()] == [BULK]
    # A fault dropped with the callback's failures is no news for the log.
    assert capfd.readouterr().err == ""


def test_bulk_upload_large_file_reports_each_percent_once(hooks, client, platform, tmp_path):
    data = os.urandom(1_000_000)
    archive = tmp_path / "big.zip"
    archive.write_bytes(data)
    platform.script("POST", "/datasets/4/bulk-upload", json={})
    progress = Recorder()
    bulk(hooks, client, archive, progress, token=None)
    # Chunks of 4096 bytes: the first chunk reports, then every change of
    # the whole percent (halves rounded up), and the last chunk again.
    expected, last = [], -1
    for sent in list(range(4096, 1_000_000, 4096)) + [1_000_000]:
        percent = int(sent * 100 / 1_000_000 + 0.5)
        if percent != last or sent == 1_000_000:
            expected.append((sent, 1_000_000, percent))
        last = percent
    assert progress.calls == expected
    assert [c[2] for c in expected] == list(range(0, 101)) + [100]
    (request,) = platform.requests()
    assert request.header("Authorization") is None
    assert_form(request, [("sources", None, None, b'{"sources": ["s3"]}'), ("file", "big.zip", OCTET, data)])


def test_bulk_upload_empty_file_sends_an_empty_part(hooks, client, platform, tmp_path):
    archive = tmp_path / "empty.zip"
    archive.write_bytes(b"")
    platform.script("POST", "/datasets/4/bulk-upload", json=None)
    progress = Recorder()
    assert bulk(hooks, client, archive, progress) is None
    assert progress.calls == []
    assert_form(platform.requests()[0], [("sources", None, None, b'{"sources": ["s3"]}'),
                                         ("file", "empty.zip", OCTET, b"")])


@pytest.mark.parametrize("make, code", [
    (lambda tmp: tmp / "missing.zip", errno.ENOENT),
    (lambda tmp: tmp, errno.EISDIR),
])
@pytest.mark.parametrize("base", ["platform", "unusable"])
def test_bulk_upload_unopenable_file_fails_before_sending(hooks, platform, tmp_path, make, code, base, expect_error):
    client = hooks.velto_ryn.VeltoRynClient(platform.url if base == "platform" else "", "me", "pw")
    path = make(tmp_path)
    progress = Recorder()
    expect_error(lambda: bulk(hooks, client, path, progress), OSError,
                 f"Cannot open {path}: {os.strerror(code)}")
    assert progress.calls == []
    platform.assert_no_request()


JOB_REPLIES = [
    (400, {"jobId": "j1", "status": "NEEDS_CORRECTION", "errors": [1]}, True),
    (400, {"job_id": "j2", "retryable": True}, True),
    (400, {"jobId": "j3", "job_id": "", "status": "needs_correction"}, True),
    (400, {"jobId": "", "job_id": "j4", "retryable": True}, False),
    (400, {"jobId": 5, "job_id": "j5", "retryable": True}, False),
    (400, {"jobId": "j6", "status": "failed"}, False),
    (400, {"jobId": "j7", "retryable": "true"}, False),
    (400, {"jobId": "j8", "retryable": 1}, False),
    (400, {"jobId": "j9", "status": " needs_correction"}, False),
    (400, [{"jobId": "j10", "retryable": True}], False),
    (409, {"jobId": "j11", "retryable": True}, False),
]


@pytest.mark.parametrize("status, reply, returned", JOB_REPLIES)
def test_bulk_upload_job_replies(hooks, client, platform, tmp_path, status, reply, returned, expect_error):
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"abc")
    body = json.dumps(reply)
    platform.script("POST", "/datasets/4/bulk-upload", status=status, body=body)
    if returned:
        result = bulk(hooks, client, archive)
        assert result == reply and list(result) == sorted(reply)
    else:
        kind = RuntimeError if status == 409 else ValueError
        phrase = "409 Conflict" if status == 409 else "400 Bad Request"
        expect_error(lambda: bulk(hooks, client, archive), kind, f"HTTP {phrase}: {body}")


@pytest.mark.parametrize("status, body, extra, kind, message", [
    (400, "not json", {}, ValueError, "HTTP 400 Bad Request: not json"),
    (400, json.dumps({"detail": "bad sources"}), {}, ValueError, "HTTP 400 Bad Request: bad sources"),
    (200, "", {}, ValueError, "Failed to parse response: EOF while parsing a value at line 1 column 0"),
    (201, "{", {}, ValueError, "Failed to parse response: EOF while parsing an object at line 1 column 1"),
    # A body that breaks off reads as empty text: the JSON reader's words
    # alone, none of the HTTP client's.
    (200, '{"ok": true}', {"headers": {"Content-Length": "100"}, "close": True}, ValueError,
     "Failed to parse response: EOF while parsing a value at line 1 column 0"),
])
def test_bulk_upload_other_replies(hooks, client, platform, tmp_path, status, body, extra, kind, message, expect_error):
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"abc")
    platform.script("POST", "/datasets/4/bulk-upload", status=status, body=body, **extra)
    expect_error(lambda: bulk(hooks, client, archive), kind, message)


@pytest.mark.parametrize("content_type, body, expected", [
    ("application/json; charset=utf-16", '{"k": "caf\u00e9"}'.encode("utf-16"), {"k": "caf\u00e9"}),
    ("application/json; charset=iso-8859-1", '{"k": "caf\u00e9"}'.encode("latin-1"), {"k": "caf\u00e9"}),
    ("application/json", b'{"k": "a\xffb"}', {"k": "a\ufffdb"}),
    ("application/json; charset=shift_jis", '{"k": "\u30a8\u30e9\u30fc"}'.encode("cp932"),
     {"k": "\u30a8\u30e9\u30fc"}),
    ("application/json; charset=latin1", b'{"k": "\x80"}', {"k": "\u20ac"}),
])
def test_bulk_upload_success_reply_is_read_as_text(hooks, client, platform, tmp_path, content_type, body, expected):
    # The reply is decoded by its charset (undecodable bytes replaced)
    # before it is parsed, as for every status of this upload.
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"abc")
    platform.script("POST", "/datasets/4/bulk-upload", status=201, body=body,
                    headers={"Content-Type": content_type})
    assert bulk(hooks, client, archive) == expected


def test_bulk_upload_refusal_is_read_by_its_charset(hooks, client, platform, tmp_path, expect_error):
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"abc")
    detail = "\u041e\u0448\u0438\u0431\u043a\u0430"
    platform.script("POST", "/datasets/4/bulk-upload", status=400, body=json.dumps({"detail": detail},
                    ensure_ascii=False).encode("koi8_r"), headers={"Content-Type": "application/json; charset=koi8-r"})
    expect_error(lambda: bulk(hooks, client, archive), ValueError, "HTTP 400 Bad Request: " + detail)


def test_bulk_upload_transport_failure(hooks, tmp_path, closed_port_url, expect_error):
    client = hooks.velto_ryn.VeltoRynClient(closed_port_url, "me", "pw")
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"abc")
    progress = Recorder()
    expect_error(lambda: bulk(hooks, client, archive, progress), ConnectionError, prefix="Request failed: ")
    assert progress.calls == []


def test_bulk_upload_releases_the_lock_and_keeps_a_shared_borrow(hooks, client, platform, tmp_path):
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"abc")
    # The reply waits, so the call is still in its transfer while the other
    # thread runs.
    platform.script("POST", "/datasets/4/bulk-upload", json={"done": True}, delay=1.0)
    body_sent = threading.Event()
    seen = {}

    def other_thread():
        if not body_sent.wait(10):
            return
        seen["base_url"] = client.get_base_url()
        try:
            client.set_base_url("http://elsewhere")
        except RuntimeError as exc:
            seen["exclusive"] = str(exc)

    worker = threading.Thread(target=other_thread)
    worker.start()
    try:
        assert bulk(hooks, client, archive, lambda *a: body_sent.set()) == {"done": True}
    finally:
        body_sent.set()
        worker.join(10)
    assert seen == {"base_url": platform.url, "exclusive": "Already borrowed"}
    assert client.get_base_url() == platform.url


def test_bulk_upload_drops_the_callback_reference(hooks, client, platform, tmp_path):
    archive = tmp_path / "a.zip"
    archive.write_bytes(b"abc")
    platform.script("POST", "/datasets/4/bulk-upload", json={}, repeat=True)
    progress = Recorder()
    before = sys.getrefcount(progress)
    for _ in range(3):
        bulk(hooks, client, archive, progress)
    hooks.velto_ryn.version()  # any entry empties the pending-release queue
    assert sys.getrefcount(progress) == before
    assert len(progress.calls) == 3
