"""The client's request core, login, logout and the context manager, seen on
the wire of the fake platform."""
import json
import subprocess
import sys
import threading
import time

import pytest

import velto_ryn

Client = velto_ryn.VeltoRynClient
LOGIN = "/user-micro-services/v2/session/new"
LOGOUT = "/user-micro-services/v2/session"
NO_PASSWORD = "Password unavailable (cleared after login). Create a new VeltoRynClient to reconnect."
NOT_LOGGED_IN = "Not logged in. Call connect() first."
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."
MINIMAL_USER = '{"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}}'


def user_reply(token="tok"):
    record = json.loads(MINIMAL_USER)
    record["token"] = token
    return json.dumps(record)


# -- on the wire ---------------------------------------------------------------

@pytest.mark.parametrize("login_id, passwd", [
    ("me", "pw"),
    ("", 'p"\\\u00fc\n\t/x'),  # escapes and non-ASCII in the body
])
def test_login_request_on_the_wire(platform, login_id, passwd):
    platform.script("POST", LOGIN, body=user_reply())
    Client(platform.url, login_id, passwd).connect()
    [request] = platform.requests()
    assert (request.method, request.target) == ("POST", LOGIN)
    assert list(json.loads(request.body).items()) == [("loginId", login_id), ("passwd", passwd)]
    # Compact, in this key order; non-ASCII may go out raw or escaped.
    compact = {json.dumps({"loginId": login_id, "passwd": passwd}, separators=(",", ":"),
                          ensure_ascii=ascii_only).encode() for ascii_only in (False, True)}
    assert request.body in compact
    assert request.header("accept") == "application/json"
    content_types = [v for k, v in request.headers if k.lower() == "content-type"]
    assert content_types == ["application/json"]
    assert request.header("Authorization") is None


def test_logout_request_on_the_wire(platform, log_in):
    client = log_in(token="tok")
    platform.script("DELETE", LOGOUT, status=200, body="ignored, not JSON")
    assert client.close() is None
    [request] = platform.requests()
    assert (request.method, request.target) == ("DELETE", LOGOUT)
    assert request.header("Authorization") == "Bearer tok"
    assert request.header("accept") == "application/json"
    assert request.header("Content-Type") is None
    assert request.body == b"" and not request.chunked
    assert request.header("Content-Length") in (None, "0")


@pytest.mark.parametrize("data, token, body, authorization", [
    (None, None, b"", None),
    (None, "tok", b"", "Bearer tok"),
    # Not JSON: sent unchanged, the server decides.
    ('{"a": 1, not json', "t k", b'{"a": 1, not json', "Bearer t k"),
])
def test_make_request_headers_and_body(platform, data, token, body, authorization):
    platform.script("POST", "/things", body="{}")
    assert Client(platform.url, "me", "pw").make_request("POST", "/things", data, token) == {}
    [request] = platform.requests()
    assert request.body == body
    assert request.header("Authorization") == authorization
    names = [name.lower() for name, _ in request.headers]
    expected = ["accept", "content-type"] + (["authorization"] if token is not None else [])
    assert [n for n in names if n in expected] == expected
    assert request.header("accept") == "application/json"
    assert request.header("Content-Type") == "application/json"


def test_make_request_without_token_sends_no_authorization_while_logged_in(platform, log_in):
    client = log_in()
    platform.script("GET", "/x", body="[]")
    assert client.make_request("GET", "/x", None, None) == []
    assert platform.requests()[0].header("Authorization") is None


# The fake platform reads header values the way HTTP allows (trailing
# blanks dropped), so the trailing space of "Bearer " is checked on the raw
# bytes of a one-shot listener of its own.
RAW_LISTENER = r'''
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
data = b""
while b"\r\n\r\n" not in data:
    chunk = conn.recv(65536)
    if not chunk:
        break
    data += chunk
conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
conn.close()
sys.stdout.write(data.hex())
'''


def test_empty_token_sends_bearer_with_trailing_space():
    listener = subprocess.Popen([sys.executable, "-c", RAW_LISTENER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(listener.stdout.readline())
        client = Client(f"http://127.0.0.1:{port}", "me", "pw")
        assert client.make_request("GET", "/x", None, "") == {}
        head = bytes.fromhex(listener.communicate(timeout=10)[0])
    finally:
        if listener.poll() is None:
            listener.kill()
            listener.wait()
    assert b"\r\nAuthorization: Bearer \r\n" in head


@pytest.mark.parametrize("endpoint, target", [
    ("/a b", "/a%20b"),
    ("/\u00fc?q=a b", "/%C3%BC?q=a%20b"),
    ("/x#fragment", "/x%23fragment"),
    ("/jobs/a#b?q=c#d", "/jobs/a%23b?q=c%23d"),
])
def test_request_url_is_encoded_like_a_url_parser(platform, endpoint, target):
    platform.script("GET", target, body="{}")
    Client(platform.url, "me", "pw").make_request("GET", endpoint, None, None)
    assert platform.requests()[0].target == target


@pytest.mark.parametrize("host", ["127.0.0.1.", "127.1", "0x7f.1.", "2130706433", "0177.0.0.1"])
def test_ipv4_host_forms_reach_the_address(platform, host):
    platform.script("GET", "/r", body="{}")
    client = Client(f"http://{host}:{platform.port}", "me", "pw")
    assert client.make_request("GET", "/r", None, None) == {}
    hosts = [value for name, value in platform.requests()[0].headers if name.lower() == "host"]
    assert hosts == [f"127.0.0.1:{platform.port}"]


def test_base_url_with_trailing_slash_gives_double_slash(platform):
    client = Client(platform.url + "/", "me", "pw")
    platform.script("POST", "/" + LOGIN, body=user_reply())
    platform.script("DELETE", "/" + LOGOUT, status=204)
    client.connect()
    client.close()
    assert [(r.method, r.target) for r in platform.requests()] == [
        ("POST", "//user-micro-services/v2/session/new"),
        ("DELETE", "//user-micro-services/v2/session"),
    ]


# -- replies -------------------------------------------------------------------

U64_MAX = 2**64 - 1
I64_MIN = -2**63


@pytest.mark.parametrize("body, expected", [
    ('{"b": 1, "B": 2, "a": 3}', {"B": 2, "a": 3, "b": 1}),
    ('{"z": {"y": 1, "x": [{"d": 1, "c": 2}]}}', {"z": {"x": [{"c": 2, "d": 1}], "y": 1}}),
    ('{"a": 1, "a": 2}', {"a": 2}),
    (f"[{U64_MAX}, {I64_MIN}, {U64_MAX + 1}, {I64_MIN - 1}, 1.5, 0]",
     [U64_MAX, I64_MIN, float(U64_MAX + 1), float(I64_MIN - 1), 1.5, 0]),
    ('{"\u00e9": 1, "z": 2, "\u00c9": 3, "Z": 4}', {"Z": 4, "z": 2, "\u00c9": 3, "\u00e9": 1}),
    ("[1.0, 1e2, 0.1, 1e300, 5e-324, -2.5e-10, 1.7976931348623157e308, 1E-400, -0.0]",
     [1.0, 100.0, 0.1, 1e300, 5e-324, -2.5e-10, 1.7976931348623157e308, 0.0, -0.0]),
    ("null", None),
    (" [] \n", []),
    ("[" * 127 + "]" * 127, json.loads("[" * 127 + "]" * 127)),
])
def test_reply_decoding(platform, body, expected):
    platform.script("GET", "/r", body=body)
    value = Client(platform.url, "me", "pw").make_request("GET", "/r", None, None)
    assert value == expected

    def shape(v):  # key order and exact types, at every depth
        if isinstance(v, dict):
            return [(k, shape(x)) for k, x in v.items()]
        if isinstance(v, list):
            return [shape(x) for x in v]
        return type(v), v
    assert shape(value) == shape(expected)


@pytest.mark.parametrize("status, body, reader_message", [
    (200, "", "EOF while parsing a value"),
    (204, "", "EOF while parsing a value"),
    (200, "{} x", "trailing characters at line 1 column 4"),
    (200, "[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
    (200, "[1e400]", "number out of range at line 1 column 6"),
])
def test_unparsable_success_body(platform, status, body, reader_message):
    platform.script("GET", "/r", status=status, body=body)
    with pytest.raises(ValueError) as info:
        Client(platform.url, "me", "pw").make_request("GET", "/r", None, None)
    assert type(info.value) is ValueError
    assert str(info.value).startswith("Failed to parse response: ")
    assert reader_message in str(info.value)


def _raise(error):
    raise error


# The crossing to Python goes through the json module's own loads and dumps,
# looked up on each call, so replacing them shows each step.
@pytest.mark.parametrize("call, loads, dumps, kind, message", [
    (lambda c: c.make_request("GET", "/q", None, None), lambda text: ("seen", text), None,
     None, ("seen", '{"B":[1,{"c":1.5,"d":null}],"a":"x"}')),
    (lambda c: c.make_request("GET", "/q", None, None), lambda text: _raise(KeyError("k")), None,
     KeyError, "'k'"),
    (lambda c: c.has_permission("x"), lambda text: {"a": float("nan")}, None,
     ValueError, "Failed to parse permissions JSON: expected value at line 1 column 7"),
    (lambda c: c.get_user_profile(), lambda text: [float("inf")], None,
     ValueError, "Failed to parse user profile JSON: expected value at line 1 column 2"),
    (lambda c: c.get_user_profile(), lambda text: {"a": {1}}, None,
     TypeError, "Object of type set is not JSON serializable"),
    (lambda c: c.has_permission("x"), None, lambda obj: b"[]",
     TypeError, "'bytes' object cannot be converted to 'str'"),
    (lambda c: c.has_permission("x"), None, lambda obj: _raise(LookupError("d")), LookupError, "d"),
])
def test_python_json_bridge(platform, monkeypatch, call, loads, dumps, kind, message, log_in):
    # kind None: the call succeeds and `message` is its expected result.
    client = log_in()
    platform.script("GET", "/q", body='{"a": "x", "B": [1, {"d": null, "c": 1.5}]}')
    platform.script("GET", "/user-micro-services/v2/users/me/permissions", body="[]")
    platform.script("GET", "/user-micro-services/v2/users/me", body=MINIMAL_USER)
    if loads:
        monkeypatch.setattr(json, "loads", loads)
    if dumps:
        monkeypatch.setattr(json, "dumps", dumps)
    if kind is None:
        result = call(client)
        monkeypatch.undo()
        assert result == message
        return
    with pytest.raises(kind) as info:
        call(client)
    monkeypatch.undo()
    assert type(info.value) is kind
    assert str(info.value) == message


# -- methods -------------------------------------------------------------------

@pytest.mark.parametrize("method, sent", [("get", "GET"), ("Patch", "PATCH"), ("delete", "DELETE"),
                                          ("PUT", "PUT"), ("post", "POST")])
def test_accepted_methods(platform, method, sent):
    platform.script(sent, "/m", body="{}")
    assert Client(platform.url, "me", "pw").make_request(method, "/m", None, None) == {}
    assert platform.requests()[0].method == sent


@pytest.mark.parametrize("base_url, method, shown", [
    ("PLATFORM", " GET", " GET"),
    ("PLATFORM", "GET ", "GET "),
    ("PLATFORM", "HEAD", "HEAD"),
    ("PLATFORM", "options", "OPTIONS"),
    ("PLATFORM", "stra\u00dfe", "STRASSE"),
    ("PLATFORM", "", ""),
    # Checked before the URL is ever parsed.
    ("", "head", "HEAD"),
    ("not a url", "TRACE", "TRACE"),
])
def test_refused_methods(platform, base_url, method, shown, expect_error):
    client = Client(platform.url if base_url == "PLATFORM" else base_url, "me", "pw")
    expect_error(lambda: client.make_request(method, "/m", None, None), ValueError,
                 f"Unsupported HTTP method: {shown}")
    platform.assert_no_request()


@pytest.mark.parametrize("base_url, token", [
    ("", None), ("no-scheme", None), ("http://", None), ("http://[", None), ("ftp://127.0.0.1", None),
    # Ends in a number but is no IPv4 address: refused, never looked up.
    ("http://127.0.0.1.1", None), ("http://127.0.0.256", None), ("http://localhost.1", None),
    ("PLATFORM", "a\nb"),  # a token that cannot go in a header
])
def test_transport_failures(platform, base_url, token):
    client = Client(platform.url if base_url == "PLATFORM" else base_url, "me", "pw")
    with pytest.raises(ConnectionError) as info:
        client.make_request("GET", "/m", None, token)
    assert type(info.value) is ConnectionError
    assert str(info.value).startswith("Request failed: ")
    platform.assert_no_request()


@pytest.mark.parametrize("data", ["a\x00b", "\u00e9\U0001F600", '"' + "x" * (2 << 20) + '"'])
def test_request_body_goes_out_byte_for_byte(platform, data):
    platform.script("PUT", "/b", body="{}")
    Client(platform.url, "me", "pw").make_request("PUT", "/b", data, None)
    [request] = platform.requests()
    assert request.body == data.encode()
    assert request.header("Expect") is None


@pytest.mark.parametrize("final_status, outcome", [(200, {"moved": True}), (404, "HTTP 404 Not Found")])
def test_redirect_is_followed_and_the_final_status_decides(platform, final_status, outcome, expect_error):
    platform.script("GET", "/old", status=302, headers={"Location": "/new"})
    platform.script("GET", "/new", status=final_status, body='{"moved": true}' if final_status == 200 else "")
    client = Client(platform.url, "me", "pw")
    if final_status == 200:
        assert client.make_request("GET", "/old", None, "tok") == outcome
    else:
        expect_error(lambda: client.make_request("GET", "/old", None, "tok"), ValueError, outcome)
    assert [r.target for r in platform.requests()] == ["/old", "/new"]


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_login_never_follows_a_redirect_to_another_origin(platform, second_platform, status, expect_error):
    # A 307 or 308 would carry the password in its body to the other origin.
    away = second_platform.url + LOGIN
    platform.script("POST", LOGIN, status=status, headers={"Location": away})
    second_platform.script("*", LOGIN, body=user_reply())
    client = Client(platform.url, "me", "pw")
    expect_error(client.connect, ConnectionError,
                 f"Request failed: refused to follow the {status} redirect to {away}: "
                 "this request is not sent to another origin")
    second_platform.assert_no_request()
    assert [r.target for r in platform.requests()] == [LOGIN]
    assert not client.is_authenticated()


def test_login_follows_a_redirect_within_its_origin(platform):
    platform.script("POST", LOGIN, status=307, headers={"Location": "/v3/login"})
    platform.script("POST", "/v3/login", body=user_reply())
    assert Client(platform.url, "me", "pw").connect()["token"] == "tok"
    first, second = platform.requests()
    assert second.target == "/v3/login" and second.body == first.body
    assert json.loads(second.body)["passwd"] == "pw"


# A body that stops short of its Content-Length cannot be read.
CUT_OFF = {"headers": {"Content-Type": "application/json", "Content-Length": "100"}, "close": True}


@pytest.mark.parametrize("call, path, prefix", [
    (lambda c: c.make_request("GET", "/c", None, None), "/c", "Failed to parse response: "),
    (lambda c: c.connect(), LOGIN, "Failed to parse login response: "),
])
def test_success_body_cut_off(platform, call, path, prefix):
    platform.script("*", path, body='{"userId":7', **CUT_OFF)
    client = Client(platform.url, "me", "pw")
    with pytest.raises(ValueError) as info:
        call(client)
    message = str(info.value)
    assert message.startswith(prefix) and len(message) > len(prefix)
    assert "line" not in message  # a reading failure, not the JSON reader's


@pytest.mark.parametrize("lengths, refused", [
    # Whichever comes last, curl would read the body by it.
    (["7", "8"], True), (["8", "7"], True), (["7, 8"], True), (["7", "7, 8"], True), (["7, x"], True),
    # One length given more than once is one length.
    (["7", "7"], False), (["7 , 7"], False), (["7", "07"], False),
])
def test_content_lengths_that_disagree_are_a_transport_failure(platform, lengths, refused, expect_error):
    headers = [("Content-Type", "application/json")] + [("Content-Length", length) for length in lengths]
    platform.script("GET", "/c", body='{"a":1}', headers=headers, close=True)
    client = Client(platform.url, "me", "pw")
    if refused:
        expect_error(lambda: client.make_request("GET", "/c", None, None), ConnectionError,
                     "Request failed: the response's Content-Length does not give one length: "
                     + json.dumps(lengths))
    else:
        assert client.make_request("GET", "/c", None, None) == {"a": 1}


UNHOLDABLE = ("Request failed: the response's Content-Length is larger than any length that can be read "
              "(9223372036854775807 bytes): ")
PAST_THE_MEMORY_BOUND = ("Request failed: the response body is larger than 1073741824 bytes, the most that is held "
                         "in memory")


@pytest.mark.parametrize("length, unholdable", [
    # Past the largest length curl holds, it would read six bytes and a
    # close as the whole body.
    (str(2**63), True), (str(2**64 + 6), True), ("99999999999999999999999", True), ("0" + str(2**63), True),
    (f"{2**64 + 6}, {2**64 + 6}", True),
    # The largest it holds is still far past what a reply held in memory
    # may be, which its head already says.
    (str(2**63 - 1), False), ("00" + str(2**63 - 1), False),
])
def test_a_content_length_too_large_to_hold_is_a_transport_failure(platform, length, unholdable, expect_error):
    platform.script("GET", "/c", body='{"a":1}', headers={"Content-Type": "application/json", "Content-Length": length},
                    close=True)
    client = Client(platform.url, "me", "pw")
    call = lambda: client.make_request("GET", "/c", None, None)  # noqa: E731
    expect_error(call, ConnectionError, UNHOLDABLE + json.dumps(length) if unholdable else PAST_THE_MEMORY_BOUND)


def test_error_body_cut_off_reads_as_empty(platform, expect_error):
    client = Client(platform.url, "me", "pw")
    platform.script("GET", "/c", status=404, body='{"detail": "gone"', **CUT_OFF)
    expect_error(lambda: client.make_request("GET", "/c", None, None), ValueError, "HTTP 404 Not Found")
    platform.script("POST", LOGIN, status=401, body="partial", **CUT_OFF)
    expect_error(client.connect, ValueError, "Login failed (HTTP 401 Unauthorized): ")


# -- login ---------------------------------------------------------------------

@pytest.mark.parametrize("status, body, message", [
    (401, "bad credentials", "Login failed (HTTP 401 Unauthorized): bad credentials"),
    # Not the failure mapping: the body stays raw and 403 is no PermissionError.
    (403, '{"detail": "nope"}', 'Login failed (HTTP 403 Forbidden): {"detail": "nope"}'),
    (599, "", "Login failed (HTTP 599 <unknown status code>): "),
])
def test_refused_login_keeps_the_password(platform, status, body, message, expect_error):
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, status=status, body=body)
    expect_error(client.connect, ValueError, message)
    assert not client.is_authenticated() and client.get_token() is None
    # The same credentials go out again.
    platform.script("POST", LOGIN, body=user_reply())
    assert client.connect()["token"] == "tok"
    first, second = platform.requests()
    assert first.body == second.body == b'{"loginId":"me","passwd":"pw"}'


@pytest.mark.parametrize("content_type, body, text", [
    ("text/plain; charset=windows-1251", "\u041d\u0435\u0432\u0435\u0440\u043d\u044b\u0439 "
     "\u043f\u0430\u0440\u043e\u043b\u044c".encode("cp1251"),
     "\u041d\u0435\u0432\u0435\u0440\u043d\u044b\u0439 \u043f\u0430\u0440\u043e\u043b\u044c"),
    ("text/plain; charset=euc-jp", "\u8a8d\u8a3c\u5931\u6557".encode("euc_jp"), "\u8a8d\u8a3c\u5931\u6557"),
    # An unmapped pair is one U+FFFD and takes nothing of the text after it.
    ("text/plain; charset=shift_jis", b"\x85\x9f" + "\u30a8\u30e9\u30fc".encode("cp932"),
     "\ufffd\u30a8\u30e9\u30fc"),
    ("text/plain", b"\xfe\xffno", "\ufffd\ufffdno"),
])
def test_refused_login_text_is_decoded_by_its_charset(platform, content_type, body, text, expect_error):
    # The login decodes its reply with the interpreter lock released.
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, status=401, body=body, headers={"Content-Type": content_type})
    expect_error(client.connect, ValueError, "Login failed (HTTP 401 Unauthorized): " + text)


DECODE = "Failed to parse login response: error decoding response body: "
MISSING_USER_ID = '{"userTypeId":2,"userTypeDetails":{"userTypeId":2}}'
TWO_TOKENS = '{"userId":7,"token":"a","token":"b","userTypeId":2,"userTypeDetails":{"userTypeId":2}}'


@pytest.mark.parametrize("body, reader_message", [
    (MINIMAL_USER + " x", f"trailing characters at line 1 column {len(MINIMAL_USER) + 2}"),
    ("{}", "missing field `userId` at line 1 column 2"),
    (MISSING_USER_ID, f"missing field `userId` at line 1 column {len(MISSING_USER_ID)}"),
    ('{"userid":7,"user_type_id":2}', "missing field `userId` at line 1 column 29"),
    ('{"user":' + MINIMAL_USER + "}", f"missing field `userId` at line 1 column {len(MINIMAL_USER) + 9}"),
    (TWO_TOKENS, "duplicate field `token` at line 1 column 31"),
    ('[7,"x"]', "invalid length 6, expected struct User with 13 elements at line 1 column 7"),
    ('{"userId":"7"}', 'invalid type: string "7", expected i32 at line 1 column 13'),
    ('{"userId":7.0}', "invalid type: floating point `7.0`, expected i32 at line 1 column 13"),
    ('{"userId":2147483648}', "invalid value: integer `2147483648`, expected i32 at line 1 column 20"),
    ('{"userId":7,"token":5}', "invalid type: integer `5`, expected a string at line 1 column 21"),
    ('{"userId":7,"userTypeId":2,"userTypeDetails":null}',
     "invalid type: null, expected struct UserTypeDetails at line 1 column 49"),
    ('"user"', 'invalid type: string "user", expected struct User at line 1 column 6'),
])
def test_undecodable_login_reply(platform, body, reader_message, expect_error):
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, body=body)
    expect_error(client.connect, ValueError, DECODE + reader_message)
    assert not client.is_authenticated()
    platform.script("POST", LOGIN, body=user_reply())
    client.connect()  # still new: the password was kept


def test_empty_login_reply(platform):
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, body="")
    with pytest.raises(ValueError) as info:
        client.connect()
    assert str(info.value).startswith(DECODE + "EOF while parsing a value at line 1 column ")


@pytest.mark.parametrize("status", [201, 299])
def test_any_2xx_login_reply_is_read(platform, status):
    platform.script("POST", LOGIN, status=status, body=" \n\t" + user_reply() + "\r\n ")
    assert Client(platform.url, "me", "pw").connect()["token"] == "tok"


def test_login_reply_in_array_form(platform):
    # Positions 9 to 12 absent; userTypeDetails itself in array form.
    platform.script("POST", LOGIN, body='[7,null,null,null,null,null,2,null,[2]] \r\n\t')
    result = Client(platform.url, "me", "pw").connect()
    assert (result["user_id"], result["user_type_id"], result["token"]) == (7, 2, None)
    assert result["user_type_details"] == {"user_type": None, "user_type_id": 2}


def test_connect_returns_the_13_key_dict(platform):
    reply = {
        "tokenExpiryDate": "2030-01-01T00:00:00Z", "token": "tok", "profilePic": "",
        "orgDetails": {"orgName": "Org", "orgId": 5, "extra": [1]}, "userTypeDetails": {"userType": "admin",
                                                                                         "userTypeId": 3},
        "orgId": 5, "userTypeId": 2, "email": "e@x", "lastName": "L", "middleName": None,
        "firstName": "F", "userName": "u", "userId": 7, "UserId": "ignored", "user_id": "ignored",
    }
    platform.script("POST", LOGIN, body=json.dumps(reply))
    result = Client(platform.url, "me", "pw").connect()
    assert type(result) is dict
    assert list(result.items()) == [
        ("email", "e@x"), ("first_name", "F"), ("last_name", "L"), ("middle_name", None),
        ("org_details", {"org_id": 5, "org_name": "Org"}), ("org_id", 5), ("profile_pic", ""),
        ("token", "tok"), ("token_expiry_date", "2030-01-01T00:00:00Z"), ("user_id", 7),
        ("user_name", "u"), ("user_type_details", {"user_type": "admin", "user_type_id": 3}),
        ("user_type_id", 2),
    ]
    assert list(result["org_details"]) == ["org_id", "org_name"]
    assert list(result["user_type_details"]) == ["user_type", "user_type_id"]


def test_connect_dict_for_a_minimal_record(platform):
    platform.script("POST", LOGIN, body='{"userId":7,"orgId":null,"orgDetails":null,"email":null,'
                                        '"userTypeId":2,"userTypeDetails":{"userTypeId":2}}')
    result = Client(platform.url, "me", "pw").connect()
    assert list(result) == ["email", "first_name", "last_name", "middle_name", "org_details", "org_id",
                            "profile_pic", "token", "token_expiry_date", "user_id", "user_name",
                            "user_type_details", "user_type_id"]
    assert {k: v for k, v in result.items() if v is not None} == {
        "user_id": 7, "user_type_id": 2, "user_type_details": {"user_type": None, "user_type_id": 2}}


def test_client_with_empty_password_cannot_log_in(platform, expect_error):
    expect_error(Client(platform.url, "me", "").connect, ValueError, NO_PASSWORD)
    platform.assert_no_request()


def test_second_connect_sends_nothing_and_keeps_the_session(platform, expect_error, log_in):
    client = log_in(token="first")
    expect_error(client.connect, ValueError, NO_PASSWORD)
    platform.assert_no_request()
    assert client.is_authenticated() and client.get_token() == "first"


def test_login_reply_without_token(platform, expect_error):
    platform.script("POST", LOGIN, body=MINIMAL_USER)
    client = Client(platform.url, "me", "pw")
    assert client.connect()["token"] is None
    assert client.is_authenticated() is False and client.get_token() is None
    platform.reset()
    expect_error(client.get_user_profile, PermissionError, NOT_AUTHENTICATED)
    expect_error(client.close, ValueError, "Missing bearer token in login response")
    expect_error(client.close, ValueError, "Missing bearer token in login response")
    expect_error(client.connect, ValueError, NO_PASSWORD)
    platform.assert_no_request()


def test_login_reply_with_empty_token(platform, log_in):
    client = log_in(token="")
    assert client.is_authenticated() is True and client.get_token() == ""
    platform.script("DELETE", LOGOUT, status=204)
    client.close()
    assert [r.method for r in platform.requests()] == ["DELETE"]
    assert not client.is_authenticated()


def test_login_over_tls_verifies_the_certificate(tls_platform):
    client = Client(tls_platform.url, "me", "pw")
    tls_platform.script("POST", LOGIN, body=user_reply())
    with pytest.raises(ConnectionError) as info:
        client.connect()
    assert type(info.value) is ConnectionError
    assert str(info.value).startswith("Request failed: ")
    tls_platform.assert_no_request()
    assert not client.is_authenticated()


# -- logout --------------------------------------------------------------------

def test_close_before_connect_and_after_logout(platform, expect_error, log_in):
    client = Client(platform.url, "me", "pw")
    expect_error(client.close, PermissionError, NOT_LOGGED_IN)
    platform.assert_no_request()
    client = log_in()
    platform.script("DELETE", LOGOUT, status=204)
    assert client.close() is None
    assert client.is_authenticated() is False and client.get_token() is None
    expect_error(client.close, PermissionError, NOT_LOGGED_IN)
    expect_error(client.connect, ValueError, NO_PASSWORD)  # logged out is final
    assert len(platform.requests()) == 1


@pytest.mark.parametrize("status, body, cut_off", [
    (200, "ignored, not JSON", False),
    (204, "", False),
    (299, "partial", True),  # the reply's body is never read
])
def test_accepted_logout(platform, status, body, cut_off, log_in):
    client = log_in()
    platform.script("DELETE", LOGOUT, status=status, body=body, **(CUT_OFF if cut_off else {}))
    assert client.close() is None
    assert client.is_authenticated() is False and client.get_token() is None


@pytest.mark.parametrize("status, status_text", [
    (404, "404 Not Found"), (401, "401 Unauthorized"), (500, "500 Internal Server Error"),
    (425, "425 <unknown status code>"),
])
def test_refused_logout_keeps_the_session(platform, status, status_text, expect_error, log_in):
    client = log_in()
    platform.script("DELETE", LOGOUT, status=status, body='{"detail": "not in the message"}')
    expect_error(client.close, ValueError, f"Failed to close session: HTTP {status_text}")
    assert client.is_authenticated() is True and client.get_token() == "tok"
    platform.script("DELETE", LOGOUT, status=204)
    client.close()
    assert [r.method for r in platform.requests()] == ["DELETE", "DELETE"]
    assert not client.is_authenticated()


# -- context manager -------------------------------------------------------------

class Boom(Exception):
    pass


def test_with_binds_the_client_and_logs_out(platform):
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, body=user_reply())
    platform.script("DELETE", LOGOUT, status=204)
    with client as bound:
        assert bound is client
        assert client.get_token() == "tok"
    assert not client.is_authenticated()
    assert [r.method for r in platform.requests()] == ["POST", "DELETE"]


@pytest.mark.parametrize("logout_status, still_logged_in", [(204, False), (500, True)])
def test_exception_in_with_block_propagates_unchanged(platform, logout_status, still_logged_in):
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, body=user_reply())
    platform.script("DELETE", LOGOUT, status=logout_status)
    error = Boom("inside")
    with pytest.raises(Boom) as info:
        with client:
            raise error
    assert info.value is error
    assert info.value.__context__ is None
    assert [r.method for r in platform.requests()] == ["POST", "DELETE"]
    assert client.is_authenticated() is still_logged_in


def test_failing_logout_at_exit_is_silent(platform):
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, body=user_reply())
    platform.script("DELETE", LOGOUT, status=404)
    with client:
        pass
    assert client.is_authenticated() and client.get_token() == "tok"


def test_ctrl_c_during_the_logout_at_exit_is_not_swallowed(platform, log_in, ctrl_c_raises):
    # A failed logout is silent, an interrupted one is not: the program ends.
    client = log_in()
    platform.script("DELETE", LOGOUT, delay=60, status=204)
    interrupter = platform.interrupt_on_request(LOGOUT)
    try:
        with pytest.raises(KeyboardInterrupt):
            client.__exit__(None, None, None)
    finally:
        assert interrupter.wait(60) == 0
    assert client.is_authenticated()


@pytest.mark.parametrize("login", ["fresh.connect()", "with fresh:\n    pass"], ids=["connect", "with"])
def test_ctrl_c_ends_a_login_that_is_never_answered(platform, ctrl_c_child, login):
    # The server takes the login and stays silent; only the stall bound
    # (two minutes) would end the wait by itself.
    platform.script("POST", LOGIN, body=user_reply(), delay=60)
    platform.script("POST", LOGIN, body=user_reply("again"))
    latency = ctrl_c_child.interrupt(f"fresh = velto_ryn.VeltoRynClient(sys.argv[1], 'me', 'pw')\n{login}",
                                     when=platform.arrivals,
                                     then="[fresh.is_authenticated(), fresh.connect()['token']]")
    assert latency < 2
    # Left as a refused login leaves it: not logged in, the password kept,
    # so the same client logs in once the server answers.
    assert ctrl_c_child.then == [False, "again"]
    assert [r.body for r in platform.requests()] == [b'{"loginId":"me","passwd":"pw"}'] * 2


@pytest.mark.parametrize("prepare", ["refused", "logged_in"])
def test_failing_login_skips_the_with_block(platform, prepare, log_in):
    if prepare == "refused":
        client = Client(platform.url, "me", "pw")
        platform.script("POST", LOGIN, status=401, body="no")
        kind, message = ValueError, "Login failed (HTTP 401 Unauthorized): no"
    else:
        client = log_in()
        kind, message = ValueError, NO_PASSWORD
    ran = []
    with pytest.raises(kind) as info:
        with client:
            ran.append(True)
    assert str(info.value) == message
    assert ran == []
    assert "DELETE" not in [r.method for r in platform.requests()]


def test_exit_called_directly(platform, log_in):
    client = Client(platform.url, "me", "pw")
    assert client.__exit__(None, None, None) is False  # close fails quietly
    platform.assert_no_request()
    client = log_in()
    platform.script("DELETE", LOGOUT, status=204)
    assert client.__exit__(_exc_type=None, _exc_val=ValueError("x"), _exc_tb=object()) is False
    assert not client.is_authenticated()
    with pytest.raises(TypeError) as info:
        client.__exit__(None, None)
    assert str(info.value) == "VeltoRynClient.__exit__() missing 1 required positional argument: '_exc_tb'"
    with pytest.raises(TypeError):
        client.__exit__()


# -- threads ---------------------------------------------------------------------

def test_other_threads_run_during_a_slow_login_but_cannot_use_the_client(platform, expect_error):
    client = Client(platform.url, "me", "pw")
    platform.script("POST", LOGIN, body=user_reply(), delay=1.0)
    done = threading.Event()
    outcome = {}

    def log_in():
        try:
            outcome["result"] = client.connect()
        except BaseException as error:  # reported below, on the test's thread
            outcome["error"] = error
        finally:
            done.set()

    worker = threading.Thread(target=log_in)
    worker.start()
    try:
        # The server records the login before it waits out the delay; from
        # then on connect holds the client with the interpreter lock released,
        # which is why this thread gets to run at all.
        deadline = time.monotonic() + 5
        while not platform.requests():
            assert not done.is_set(), outcome
            assert time.monotonic() < deadline, "the login never reached the server"
        expect_error(client.get_token, RuntimeError, "Already mutably borrowed")
        expect_error(client.is_authenticated, RuntimeError, "Already mutably borrowed")
        expect_error(client.close, RuntimeError, "Already borrowed")
        expect_error(lambda: client.set_base_url("x"), RuntimeError, "Already borrowed")
        # The borrow comes before the logout whose failures __exit__ swallows.
        expect_error(lambda: client.__exit__(None, None, None), RuntimeError, "Already borrowed")
        expect_error(client.__enter__, RuntimeError, "Already borrowed")
        assert not done.is_set(), "connect returned before the checks ran"
    finally:
        assert done.wait(10)
        worker.join()
    assert "error" not in outcome, outcome
    assert outcome["result"]["token"] == "tok"
    assert client.get_token() == "tok" and client.get_base_url() == platform.url
    platform.script("DELETE", LOGOUT, status=204)
    client.close()
    assert not client.is_authenticated()


@pytest.mark.parametrize("call, path", [
    (lambda c: c.make_request("GET", "/slow", None, None), "/slow"),
    (lambda c: c.close(), LOGOUT),
])
def test_requests_other_than_login_keep_the_interpreter_lock(platform, call, path, log_in):
    client = log_in()
    platform.script("*", path, status=200, body="{}", delay=0.3)
    go = threading.Event()
    woke = []
    sleeper = threading.Thread(target=lambda: (go.wait(), woke.append(time.monotonic())))
    sleeper.start()
    started = time.monotonic()
    go.set()  # the sleeper wants the interpreter lock from here on
    call(client)
    sleeper.join()
    assert woke[0] - started >= 0.25, "another thread ran while the request waited"
