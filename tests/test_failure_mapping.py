"""Statuses outside 2xx become Python exceptions with the server's detail."""
import pytest

import velto_ryn

HINT_403 = ". Hint: call client.get_my_permissions(dataset_id=...) or has_permission('dataset.write', dataset_id=...)."
PRIVATE = "HTTP 403: This version is private to the owning organization."
HINT_GONE = " Dataset was permanently deleted after the recover window (entity files purged)."
HINT_DELETED = " Dataset is soft-deleted (status 0); recover first or omit short-info edits."
HINT_TAG = " Cannot remove or replace the primary ML tag via PATCH tags."
BUSY = " (server busy \u2014 retry after Retry-After / retryAfterSeconds)"
HTML = "<html><body><h1>502</h1>\n</body></html>"


@pytest.mark.parametrize("status, body, kind, message", [
    (401, "", PermissionError, "HTTP 401 Unauthorized"),
    (401, '{"detail": "Token expired"}', PermissionError, "HTTP 401 Unauthorized: Token expired"),
    (403, '{"detail": "Forbidden"}', PermissionError, "HTTP 403 Forbidden: Forbidden" + HINT_403),
    (403, "", PermissionError, "HTTP 403 Forbidden" + HINT_403),
    (403, '{"detail": "version is private_version_org_only!"}', PermissionError, PRIVATE),
    (403, "raw PRIVATE_VERSION_ORG_ONLY text", PermissionError, PRIVATE),
    (403, '{"detail": [{"code": "private_version_org_only"}]}', PermissionError, PRIVATE),
    # The code is looked for in the detail, not in the rest of the body.
    (403, '{"detail": "no", "code": "PRIVATE_VERSION_ORG_ONLY"}', PermissionError,
     "HTTP 403 Forbidden: no" + HINT_403),
    (404, '{"detail": "Dataset not found"}', ValueError, "HTTP 404 Not Found: Dataset not found"),
    (404, "", ValueError, "HTTP 404 Not Found"),
    (404, '{"detail": ""}', ValueError, "HTTP 404 Not Found"),
    (409, '{"detail": "x DATASET_PERMANENTLY_DELETED"}', RuntimeError,
     "HTTP 409 Conflict: x DATASET_PERMANENTLY_DELETED" + HINT_GONE),
    (409, '{"detail": "primary_tag_immutable, dataset_deleted"}', RuntimeError,
     "HTTP 409 Conflict: primary_tag_immutable, dataset_deleted" + HINT_DELETED),
    (409, '{"detail": "Primary_Tag_Immutable"}', RuntimeError,
     "HTTP 409 Conflict: Primary_Tag_Immutable" + HINT_TAG),
    (409, '{"detail": "busy"}', RuntimeError, "HTTP 409 Conflict: busy"),
    (409, "", RuntimeError, "HTTP 409 Conflict"),
    (429, "", RuntimeError, "HTTP 429 Too Many Requests" + BUSY),
    (429, '{"detail": "slow down"}', RuntimeError, "HTTP 429 Too Many Requests: slow down" + BUSY),
    (400, '{"detail": null}', ValueError, "HTTP 400 Bad Request: null"),
    (400, '{"detail": [{"msg": "bad", "loc": ["body", 1]}, {"b": 1.5, "a": true}]}', ValueError,
     'HTTP 400 Bad Request: [{"loc":["body",1],"msg":"bad"},{"a":true,"b":1.5}]'),
    (400, '{"detail": 5}', ValueError, "HTTP 400 Bad Request: 5"),
    (400, '{"detail": {"z": "\u00e9", "a": {}}}', ValueError, 'HTTP 400 Bad Request: {"a":{},"z":"\u00e9"}'),
    (422, "not { json", ValueError, "HTTP 422 Unprocessable Entity: not { json"),
    # No "detail" member, or not an object: the body as it came.
    (500, '{"message":  "x",\n "code": 1}', ValueError, 'HTTP 500 Internal Server Error: {"message":  "x",\n "code": 1}'),
    (500, '["detail"]', ValueError, 'HTTP 500 Internal Server Error: ["detail"]'),
    (500, '"detail"', ValueError, 'HTTP 500 Internal Server Error: "detail"'),
    (502, HTML, ValueError, "HTTP 502 Bad Gateway: " + HTML),
    (413, "", ValueError, "HTTP 413 Payload Too Large"),
    (416, "", ValueError, "HTTP 416 Range Not Satisfiable"),
    (418, "", ValueError, "HTTP 418 I'm a teapot"),
    (300, "", ValueError, "HTTP 300 Multiple Choices"),
    (425, "", ValueError, "HTTP 425 <unknown status code>"),
    (599, "oops", ValueError, "HTTP 599 <unknown status code>: oops"),
])
def test_status_and_body_to_exception(platform, status, body, kind, message):
    platform.script("GET", "/f", status=status, body=body)
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    with pytest.raises(kind) as info:
        client.make_request("GET", "/f", None, None)
    assert type(info.value) is kind
    assert str(info.value) == message


@pytest.mark.parametrize("content_type, body, detail", [
    ("text/plain; charset=iso-8859-1", b"caf\xe9 \xff", "caf\u00e9 \u00ff"),
    ("text/plain", b"caf\xe9 \xff", "caf\ufffd \ufffd"),  # UTF-8 by default, bad bytes replaced
    (None, b"caf\xe9 \xff", "caf\ufffd \ufffd"),
    # Labels as browsers read them: ascii and latin1 are windows-1252.
    ("text/plain; charset=ascii", b"5\x80", "5\u20ac"),
    ("text/plain; charset=windows-1251", "\u041e\u0448\u0438\u0431\u043a\u0430".encode("cp1251"),
     "\u041e\u0448\u0438\u0431\u043a\u0430"),
    ("text/plain; charset=KOI8-R", "\u041e\u0448\u0438\u0431\u043a\u0430".encode("koi8_r"),
     "\u041e\u0448\u0438\u0431\u043a\u0430"),
    ("text/plain; charset=Shift_JIS", "\u30a8\u30e9\u30fc".encode("cp932"), "\u30a8\u30e9\u30fc"),
    ("text/plain; charset=gb2312", "\u9519\u8bef".encode("gbk"), "\u9519\u8bef"),
    # Decoded before the detail is looked for.
    ('application/json; charset="euc-kr"', '{"detail": "\uc624\ub958"}'.encode("cp949"), "\uc624\ub958"),
    # Multi-byte text as the standard's decoders read it: one U+FFFD for an
    # unmapped pair, and the text after it intact.
    ("text/plain; charset=euc-kr", b"\xa2\xe8\xbf\xc0\xb7\xf9", "\ufffd\uc624\ub958"),
    ("text/plain; charset=big5", b"\xa1\xfe\xa2\x40\xa2\xcc\xa3\xe1", "\uff0f\uff3c\u5341\u20ac"),
    ("text/plain; charset=gb18030", b"\xa3\xa0\x84\x31\xa5\x30ok", "\u3000\ufffdok"),
    ("text/plain; charset=iso-2022-jp", b"\x1b$B!A\x1b(B \x1b$Aok", "\uff5e \ufffd$Aok"),
    ("text/plain; charset=iso-2022-kr", b"abc", "\ufffd"),
    ("text/plain; charset=klingon", "caf\u00e9".encode(), "caf\u00e9"),
    # Without a charset a byte-order mark does not make the text UTF-16.
    (None, "\ufeffok".encode("utf-16-le"), "\ufffd\ufffdo\x00k\x00"),
])
def test_error_body_is_decoded_with_its_charset(platform, content_type, body, detail):
    headers = {"Content-Type": content_type} if content_type else {}
    platform.script("GET", "/f", status=500, body=body, headers=headers)
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    with pytest.raises(ValueError) as info:
        client.make_request("GET", "/f", None, None)
    assert str(info.value) == "HTTP 500 Internal Server Error: " + detail


PHRASES = {
    300: "Multiple Choices", 301: "Moved Permanently", 302: "Found", 303: "See Other", 304: "Not Modified",
    305: "Use Proxy", 307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
    401: "Unauthorized", 402: "Payment Required", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 406: "Not Acceptable", 407: "Proxy Authentication Required",
    408: "Request Timeout", 409: "Conflict", 410: "Gone", 411: "Length Required",
    412: "Precondition Failed", 413: "Payload Too Large", 414: "URI Too Long",
    415: "Unsupported Media Type", 416: "Range Not Satisfiable", 417: "Expectation Failed",
    418: "I'm a teapot", 421: "Misdirected Request", 422: "Unprocessable Entity", 423: "Locked",
    424: "Failed Dependency", 426: "Upgrade Required", 428: "Precondition Required",
    429: "Too Many Requests", 431: "Request Header Fields Too Large", 451: "Unavailable For Legal Reasons",
    500: "Internal Server Error", 501: "Not Implemented", 502: "Bad Gateway", 503: "Service Unavailable",
    504: "Gateway Timeout", 505: "HTTP Version Not Supported", 506: "Variant Also Negotiates",
    507: "Insufficient Storage", 508: "Loop Detected", 510: "Not Extended",
    511: "Network Authentication Required",
}
NO_PHRASE = [306, 419, 420, 425, 427, 430, 432, 450, 452, 499, 509, 512, 599]


@pytest.mark.parametrize("status", sorted(PHRASES) + NO_PHRASE)
def test_status_text(platform, status):
    # The login reports every refusal as ValueError with the bare status text.
    platform.script("POST", "/user-micro-services/v2/session/new", status=status, body="")
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    with pytest.raises(ValueError) as info:
        client.connect()
    phrase = PHRASES.get(status, "<unknown status code>")
    assert str(info.value) == f"Login failed (HTTP {status} {phrase}): "
