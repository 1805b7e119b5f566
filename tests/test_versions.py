"""Dataset version methods."""
import pytest

import velto_ryn

VERSIONS = "/data-micro-services/v2/datasets/versions"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."


@pytest.mark.parametrize("call, method, target, body", [
    (lambda c: c.list_dataset_versions(5), "GET", f"{VERSIONS}/5", b""),
    (lambda c: c.list_dataset_versions(5, None), "GET", f"{VERSIONS}/5", b""),
    (lambda c: c.list_dataset_versions(5, version_availability=0), "GET", f"{VERSIONS}/5?version_availability=0", b""),
    # Records are written by their own rules; dicts as json.dumps writes them.
    (lambda c: c.create_dataset_version(5, velto_ryn.NewDatasetVersion(version_availability=2)), "POST",
     f"{VERSIONS}/new/5", b'{"versionAvailability":2}'),
    (lambda c: c.create_dataset_version(5, velto_ryn.NewDatasetVersion(
        version_availability=1, version_type="major", version_remark="r\u00e9")), "POST", f"{VERSIONS}/new/5",
     '{"versionAvailability":1,"versionType":"major","versionRemark":"r\u00e9"}'.encode()),
    (lambda c: c.create_dataset_version(5, {"versionRemark": "\u00e9", "extra": [1]}), "POST", f"{VERSIONS}/new/5",
     b'{"versionRemark": "\\u00e9", "extra": [1]}'),
    (lambda c: c.create_dataset_version(5, 7), "POST", f"{VERSIONS}/new/5", b"7"),
    # Version numbers go in unencoded.
    (lambda c: c.delete_dataset_version(5, "1.0/b"), "DELETE", f"{VERSIONS}/5/1.0/b", b""),
    # ... and a "#" in one is part of it, not the start of a fragment that
    # would cut the path and delete version "1".
    (lambda c: c.delete_dataset_version(5, "1#x"), "DELETE", f"{VERSIONS}/5/1%23x", b""),
    (lambda c: c.recover_dataset_version(-5, "1.0"), "PUT", f"{VERSIONS}/-5/1.0", b""),
    (lambda c: c.publish_dataset_version(5, "1.0", 9), "POST", f"{VERSIONS}/publish/5/1.0?publish_type=9", b""),
    (lambda c: c.refresh_dataset_version(5, "1.0"), "PATCH", f"{VERSIONS}/refresh/5/1.0", b""),
])
def test_version_requests(platform, client, call, method, target, body):
    platform.script(method, target, json={"jobId": "b1", "buildStatus": "queued"})
    assert call(client) == {"buildStatus": "queued", "jobId": "b1"}
    (request,) = platform.requests()
    assert (request.method, request.target, request.body) == (method, target, body)
    assert request.header("Authorization") == "Bearer tok"


def test_version_objects_refused_by_json_dumps(platform):
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    # Anything that is not a record reaches json.dumps, whose error passes unchanged.
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        client.create_dataset_version(5, {1})
    with pytest.raises(TypeError, match="Object of type NewDatasetVersion is not JSON serializable"):
        client.create_dataset_version(5, [velto_ryn.NewDatasetVersion(version_availability=1)])
    platform.assert_no_request()


@pytest.mark.parametrize("call", [
    lambda c: c.list_dataset_versions(5),
    lambda c: c.create_dataset_version(5, velto_ryn.NewDatasetVersion(version_availability=1)),
    lambda c: c.create_dataset_version(5, {"a": 1}),
    lambda c: c.delete_dataset_version(5, "1"),
    lambda c: c.recover_dataset_version(5, "1"),
    lambda c: c.publish_dataset_version(5, "1", 1),
    lambda c: c.refresh_dataset_version(5, "1"),
])
def test_version_methods_need_a_session(platform, call):
    with pytest.raises(PermissionError) as info:
        call(velto_ryn.VeltoRynClient(platform.url, "user", "pw"))
    assert str(info.value) == NOT_AUTHENTICATED
    platform.assert_no_request()


def test_publish_refusal_comes_from_the_service(platform, client):
    platform.script("POST", f"{VERSIONS}/publish/5/1.0?publish_type=1", status=409, json={"detail": "not built"})
    with pytest.raises(RuntimeError) as info:
        client.publish_dataset_version(5, "1.0", 1)
    assert str(info.value) == "HTTP 409 Conflict: not built"


def test_create_version_sends_the_records_own_json(platform, client):
    record = velto_ryn.NewDatasetVersion(version_availability=3, version_remark="second \"take\"")
    platform.script("POST", f"{VERSIONS}/new/5", json={"jobId": "b2"})
    client.create_dataset_version(dataset_id=5, version=record)
    (request,) = platform.requests()
    assert request.body == record.to_api_json().encode()
    assert request.header("Content-Type") == "application/json"
