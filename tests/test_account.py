"""Account and configuration queries of the client: token, base URL,
profile, permissions and system configuration."""
import json

import pytest

import velto_ryn

Client = velto_ryn.VeltoRynClient
ME = "/user-micro-services/v2/users/me"
PERMISSIONS = ME + "/permissions"
CONFIG = "/user-micro-services/v2/system/config/"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."
USER = {"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}}


@pytest.mark.parametrize("call", [
    lambda c: c.get_user_profile(),
    lambda c: c.get_my_permissions(),
    lambda c: c.get_my_permissions(dataset_id=1, org_id=2),
    lambda c: c.has_permission(""),
    lambda c: c.has_permission("dataset.write", 1),
    lambda c: c.get_system_config("dataset_type"),
])
def test_session_methods_need_a_login(platform, call, expect_error):
    fresh = Client(platform.url, "me", "pw")
    assert fresh.get_token() is None and fresh.is_authenticated() is False
    expect_error(lambda: call(fresh), PermissionError, NOT_AUTHENTICATED)
    platform.assert_no_request()


@pytest.mark.parametrize("call, kind, message", [
    (lambda c: c.get_my_permissions(dataset_id=2**31), OverflowError, None),
    (lambda c: c.get_my_permissions(org_id=-2**31 - 1), OverflowError, None),
    (lambda c: c.has_permission("", dataset_id=2**40), OverflowError, None),
    (lambda c: c.has_permission(5), TypeError, "argument 'code': 'int' object cannot be converted to 'str'"),
    (lambda c: c.get_my_permissions(dataset_id="1"), TypeError, "argument 'dataset_id': "),
    (lambda c: c.get_my_permissions(1, org_id=1.5), TypeError, "argument 'org_id': "),
    (lambda c: c.get_system_config(None), TypeError,
     "argument 'tag': 'NoneType' object cannot be converted to 'str'"),
])
def test_argument_errors_come_before_the_session_check(platform, call, kind, message):
    with pytest.raises(kind) as info:
        call(Client(platform.url, "me", "pw"))
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value).startswith(message)
    platform.assert_no_request()


@pytest.mark.parametrize("new_url", ["", "  not even a url\t", "http://example.invalid/x/"])
def test_base_url_is_stored_as_given(platform, client, new_url):
    client.set_base_url(new_url)
    assert client.get_base_url() == new_url
    assert client.get_token() == "tok"


def test_requests_follow_the_new_base_url(platform, client):
    client.set_base_url(platform.url + "/api")
    platform.script("GET", "/api" + CONFIG + "t", body="{}")
    assert client.get_system_config("t") == {}
    assert platform.requests()[0].target == "/api" + CONFIG + "t"
    client.set_base_url("")
    with pytest.raises(ConnectionError):
        client.get_system_config("t")


@pytest.mark.parametrize("args, kwargs, query", [
    ((), {}, ""),
    ((), {"dataset_id": None, "org_id": None}, ""),
    ((), {"dataset_id": 0}, "?dataset_id=0"),
    ((), {"org_id": 0}, "?org_id=0"),
    ((), {"org_id": 3, "dataset_id": -5}, "?dataset_id=-5&org_id=3"),
    ((2**31 - 1, -2**31), {}, "?dataset_id=2147483647&org_id=-2147483648"),
    ((None, 9), {}, "?org_id=9"),
])
def test_permission_query(platform, client, args, kwargs, query):
    platform.script("GET", PERMISSIONS + query, body='{"perms": ["x"], "B": 1, "a": null}')
    reply = client.get_my_permissions(*args, **kwargs)
    assert list(reply.items()) == [("B", 1), ("a", None), ("perms", ["x"])]
    [request] = platform.requests()
    assert (request.method, request.target) == ("GET", PERMISSIONS + query)
    assert request.header("Authorization") == "Bearer tok"
    assert request.body == b""


CODE = "dataset.write"


@pytest.mark.parametrize("reply, code, granted", [
    ([CODE], CODE, True),
    ([CODE], f"  {CODE}\t\n", True),
    ([CODE], f"\u3000\u00a0{CODE}\u2028\u0085", True),  # Unicode White_Space
    ([CODE], f"\x1c{CODE}", False),  # U+001C is no White_Space, though str.strip drops it
    ([CODE], "write", True),  # a suffix grants
    (["org:dataset.write"], CODE, True),
    (["xdataset.write"], CODE, True),
    (["ataset.write"], CODE, False),
    ([CODE.upper()], CODE, False),
    ([CODE], CODE.upper(), False),
    ([CODE + "s"], CODE, False),
    ([CODE], CODE + "s", False),
    (CODE, CODE, True),
    ({CODE: True}, CODE, False),  # keys never match
    ([{CODE: "yes"}], CODE, False),
    ([{"permissionCode": CODE}], CODE, True),
    ([{"permission": CODE}], CODE, True),
    ([{"code": CODE}], CODE, True),
    ({"code": "other", "permissionCode": CODE}, CODE, True),
    ({"a": {"b": [1, {"c": [None, "x." + CODE]}]}}, CODE, True),
    ([1, 2.5, True, False, None], CODE, False),
    ([1, 2.5, True, False, None], "1", False),
    ([], CODE, False),
    ({}, CODE, False),
    (None, CODE, False),
])
def test_has_permission(platform, client, reply, code, granted):
    platform.script("GET", PERMISSIONS, body=json.dumps(reply))
    assert client.has_permission(code) is granted


@pytest.mark.parametrize("code", ["", "   ", "\t\u3000\n"])
def test_blank_code_still_fetches_then_gives_false(platform, client, code, expect_error):
    platform.script("GET", PERMISSIONS + "?dataset_id=4", body=json.dumps([code, "a"]))
    assert client.has_permission(code, dataset_id=4) is False
    assert [r.target for r in platform.requests()] == [PERMISSIONS + "?dataset_id=4"]
    platform.script("GET", PERMISSIONS, status=500, body="down")
    expect_error(lambda: client.has_permission(code), ValueError, "HTTP 500 Internal Server Error: down")


@pytest.mark.parametrize("tag, target", [
    ("dataset_type", CONFIG + "dataset_type"),
    (" \u00a0dataset_type\n\u3000", CONFIG + "dataset_type"),
    ("", CONFIG),
    ("  ", CONFIG),
    ("\x1fdataset_type", CONFIG + "%1Fdataset_type"),  # not White_Space: kept
    ("a/b?x=1", CONFIG + "a/b?x=1"),  # inserted unchecked
])
def test_system_config_path(platform, client, tag, target):
    platform.script("GET", target, body='[{"value": 1}]')
    assert client.get_system_config(tag) == [{"value": 1}]
    [request] = platform.requests()
    assert request.target == target
    assert request.header("Authorization") == "Bearer tok"


def test_make_request_data_must_be_text(platform, client):
    with pytest.raises(TypeError) as info:
        client.make_request("POST", "/x", {"a": 1}, None)
    assert str(info.value).startswith("argument 'data': ")
    with pytest.raises(TypeError) as info:
        client.make_request("POST", "/x", None)
    platform.assert_no_request()


def test_user_profile_is_a_new_object_each_call(platform, client):
    profile = json.dumps(dict(USER, token="other", userName="u"))
    platform.script("GET", ME, body=profile, repeat=True)
    first, second = client.get_user_profile(), client.get_user_profile()
    assert type(first) is velto_ryn.User and type(second) is velto_ryn.User
    assert first is not second
    assert client.get_token() == "tok"  # the session keeps the login's record
    assert [(r.method, r.target, r.header("Authorization")) for r in platform.requests()] == \
        [("GET", ME, "Bearer tok")] * 2


@pytest.mark.parametrize("body, reader_message", [
    ("{}", "missing field `userId`"),
    ('{"userId": 7}', "missing field `userTypeId`"),
    ('{"userId": 7, "userTypeId": 2, "userTypeDetails": {"userType": "x"}}', "missing field `userTypeId`"),
    ('{"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}, "orgDetails": {"orgName": "o"}}',
     "missing field `orgId`"),
    ('{"USERID": 7, "user_id": 7}', "missing field `userId`"),
    ('"x"', 'invalid type: string "x", expected struct User'),
    ("7", "invalid type: integer `7`, expected struct User"),
    ('{"userId": 7.0}', "invalid type: floating point `7.0`, expected i32"),
    ("[7, null, null, null, null, null, 2, null, [2], null, null, null, null, null]",
     "invalid length 14, expected fewer elements in array"),
    ("[7]", "invalid length 6, expected struct User with 13 elements"),
    ("[7, null, null, null, null, null, 2, null, []]",
     "invalid length 0, expected struct UserTypeDetails with 2 elements"),
])
def test_bad_user_profile(platform, client, body, reader_message, expect_error):
    platform.script("GET", ME, body=body)
    expect_error(client.get_user_profile, ValueError, "Failed to decode user profile: " + reader_message)


def test_user_profile_in_array_form(platform, client):
    platform.script("GET", ME, body="[7, null, null, null, null, null, 2, null, [2]]")
    assert type(client.get_user_profile()) is velto_ryn.User
