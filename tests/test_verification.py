"""Verification methods."""
import math

import pytest

import velto_ryn

VERIFICATION = "/data-micro-services/v2/datasets/verification"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."


@pytest.mark.parametrize("call, method, target, body", [
    (lambda c: c.get_self_verify_stats(4), "GET", f"{VERIFICATION}/self-verify-stats/4", b""),
    (lambda c: c.auto_verify_dataset_entities(4), "POST", f"{VERIFICATION}/auto-verify/4", b""),
    (lambda c: c.bulk_self_verify_dataset_entities(4, 1), "POST", f"{VERIFICATION}/self-verify-batch/4",
     b'{"status":1}'),
    # The comment goes out untrimmed, also with status 1 and also when blank.
    (lambda c: c.bulk_self_verify_dataset_entities(4, 1, "  "), "POST", f"{VERIFICATION}/self-verify-batch/4",
     b'{"comment":"  ","status":1}'),
    (lambda c: c.bulk_self_verify_dataset_entities(4, 3, " fix \u00e9 "), "POST",
     f"{VERIFICATION}/self-verify-batch/4", '{"comment":" fix \u00e9 ","status":3}'.encode()),
    # Corrections are read back and re-written with sorted keys; any JSON kind is sent.
    (lambda c: c.bulk_self_verify_dataset_entities(4, 1, job_corrections_by_entity={"e2": ["b"], "e1": {"z": 1, "a": 2}}),
     "POST", f"{VERIFICATION}/self-verify-batch/4",
     b'{"jobCorrectionsByEntity":{"e1":{"a":2,"z":1},"e2":["b"]},"status":1}'),
    (lambda c: c.bulk_self_verify_dataset_entities(4, 1, None, [1, "x"]), "POST",
     f"{VERIFICATION}/self-verify-batch/4", b'{"jobCorrectionsByEntity":[1,"x"],"status":1}'),
])
def test_verification_requests(platform, client, call, method, target, body):
    platform.script(method, target, json={"jobId": "m1"})
    assert call(client) == {"jobId": "m1"}
    (request,) = platform.requests()
    assert (request.method, request.target, request.body) == (method, target, body)
    assert request.header("Authorization") == "Bearer tok"


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.bulk_self_verify_dataset_entities(4, 2, "x"), ValueError,
     "status must be 1 (Pass) or 3 (Needs Modification)"),
    (lambda c: c.bulk_self_verify_dataset_entities(4, 3), ValueError,
     "comment is required when status=3 (Needs Modification)"),
    (lambda c: c.bulk_self_verify_dataset_entities(4, 3, "\u3000\t"), ValueError,
     "comment is required when status=3 (Needs Modification)"),
    # json.dumps runs first; reading its text back comes after the session check.
    (lambda c: c.bulk_self_verify_dataset_entities(4, 2, None, {1, 2}), TypeError,
     "Object of type set is not JSON serializable"),
    (lambda c: c.bulk_self_verify_dataset_entities(4, 1, None, {"e": math.inf}), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.get_self_verify_stats(4), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.auto_verify_dataset_entities(4), PermissionError, NOT_AUTHENTICATED),
])
def test_verification_refusals_without_a_session(platform, call, error, message):
    with pytest.raises(error) as info:
        call(velto_ryn.VeltoRynClient(platform.url, "user", "pw"))
    assert str(info.value) == message
    platform.assert_no_request()


def test_corrections_that_are_not_json(platform, client):
    with pytest.raises(ValueError) as info:
        client.bulk_self_verify_dataset_entities(4, 1, None, {"e": math.nan})
    assert str(info.value) == "job_corrections_by_entity must be JSON object: expected value at line 1 column 7"
    platform.assert_no_request()
