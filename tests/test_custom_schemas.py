"""Custom schema methods."""
import pytest

import velto_ryn

SCHEMA = "/data-micro-services/v2/datasets/3/custom-schema"


@pytest.mark.parametrize("call, method, target, body", [
    (lambda c: c.get_dataset_custom_schema(3), "GET", f"{SCHEMA}?schemaKind=tabular", b""),
    (lambda c: c.get_dataset_custom_schema(3, "my kind/\u00e9"), "GET", f"{SCHEMA}?schemaKind=my%20kind%2F%C3%A9", b""),
    (lambda c: c.get_dataset_custom_schema(3, ""), "GET", f"{SCHEMA}?schemaKind=", b""),
    (lambda c: c.lock_dataset_custom_schema(3), "POST", f"{SCHEMA}/lock?schemaKind=tabular", b""),
    (lambda c: c.unlock_dataset_custom_schema(3, "a~b.c-d_e"), "POST",
     f"{SCHEMA}/unlock-for-upgrade?schemaKind=a~b.c-d_e", b""),
    # Documents go out as json.dumps writes them, None included.
    (lambda c: c.put_dataset_custom_schema(3, {"z": "\u00e9", "a": [1, 2.5]}), "PUT", SCHEMA,
     b'{"z": "\\u00e9", "a": [1, 2.5]}'),
    (lambda c: c.put_dataset_custom_schema(3, None), "PUT", SCHEMA, b"null"),
    (lambda c: c.add_dataset_custom_schema_column(3, {"name": "age"}, "geo"), "POST",
     f"{SCHEMA}/columns?schemaKind=geo", b'{"name": "age"}'),
    (lambda c: c.infer_dataset_custom_schema(3, 'a,b\n"\u00e9",2\n'), "POST", f"{SCHEMA}/infer",
     '{"csvContent":"a,b\\n\\"\u00e9\\",2\\n","sampleRows":100}'.encode()),
    (lambda c: c.infer_dataset_custom_schema(3, "", sample_rows=0), "POST", f"{SCHEMA}/infer",
     b'{"csvContent":"","sampleRows":0}'),
    (lambda c: c.infer_dataset_custom_schema(3, "x", -4), "POST", f"{SCHEMA}/infer",
     b'{"csvContent":"x","sampleRows":-4}'),
])
def test_custom_schema_requests(platform, client, call, method, target, body):
    platform.script(method, target, json={"z": 1, "columns": []})
    assert call(client) == {"columns": [], "z": 1}
    (request,) = platform.requests()
    assert (request.method, request.target, request.body) == (method, target, body)
    assert request.header("Authorization") == "Bearer tok"


@pytest.mark.parametrize("call, error", [
    (lambda c: c.get_dataset_custom_schema(3), PermissionError),
    (lambda c: c.put_dataset_custom_schema(3, {}), PermissionError),
    (lambda c: c.lock_dataset_custom_schema(3), PermissionError),
    (lambda c: c.unlock_dataset_custom_schema(3), PermissionError),
    (lambda c: c.add_dataset_custom_schema_column(3, {}), PermissionError),
    (lambda c: c.infer_dataset_custom_schema(3, "a"), PermissionError),
    # json.dumps refuses before the session is looked at.
    (lambda c: c.put_dataset_custom_schema(3, {1, 2}), TypeError),
    (lambda c: c.add_dataset_custom_schema_column(3, object()), TypeError),
])
def test_custom_schema_refusals_send_nothing(platform, call, error):
    with pytest.raises(error):
        call(velto_ryn.VeltoRynClient(platform.url, "user", "pw"))
    platform.assert_no_request()
