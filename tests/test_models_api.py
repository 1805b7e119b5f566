"""The model service's REST methods: models, versions, inferences, inference
schemas, metrics, pipelines and prediction file references."""
import json
import math

import pytest

import velto_ryn

M = "/model-micro-services/v2/models"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."


BODY = {"b": 1, "a": "\u00e9"}
BODY_TEXT = b'{"b": 1, "a": "\\u00e9"}'

# (call, verb, target, body sent)
ROUTES = [
    (lambda c: c.filter_models(), "GET", f"{M}/filter?page=1&size=20", b""),
    (lambda c: c.filter_models(page=0, size=-5), "GET", f"{M}/filter?page=0&size=-5", b""),
    (lambda c: c.filter_models(search="a b/c"), "GET", f"{M}/filter?page=1&size=20&search=a%20b%2Fc", b""),
    (lambda c: c.filter_models(search="Az09-._~"), "GET", f"{M}/filter?page=1&size=20&search=Az09-._~", b""),
    (lambda c: c.filter_models(search="\u00e9"), "GET", f"{M}/filter?page=1&size=20&search=%C3%A9", b""),
    (lambda c: c.filter_models(None, None, ""), "GET", f"{M}/filter?page=1&size=20&search=", b""),
    (lambda c: c.get_model("a/b"), "GET", f"{M}/a/b", b""),
    (lambda c: c.create_model(BODY, check_tags=False), "POST", M, BODY_TEXT),
    (lambda c: c.create_model({"x": math.nan}, False), "POST", M, b'{"x": NaN}'),
    (lambda c: c.update_model("m1", BODY), "PUT", f"{M}/m1", BODY_TEXT),
    (lambda c: c.delete_model("m1", remark="old"), "DELETE", f"{M}/m1", b""),
    (lambda c: c.get_model_history("m1"), "GET", f"{M}/history/m1", b""),
    (lambda c: c.list_model_versions("m1"), "GET", f"{M}/versions/m1", b""),
    (lambda c: c.create_model_version("m1", "{\"x\": 1}"), "POST", f"{M}/versions/m1", b'"{\\"x\\": 1}"'),
    (lambda c: c.get_model_version("m1", -1), "GET", f"{M}/versions/m1/-1", b""),
    (lambda c: c.update_model_version("m1", 2, None), "PUT", f"{M}/versions/m1/2", b"null"),
    (lambda c: c.delete_model_version("m1", 2), "DELETE", f"{M}/versions/m1/2", b""),
    (lambda c: c.list_model_inferences("m1"), "GET", f"{M}/inferences/m1", b""),
    (lambda c: c.create_model_inference("m1", [1, 2.5]), "POST", f"{M}/inferences/m1", b"[1, 2.5]"),
    (lambda c: c.update_model_inference("m1", 4, BODY), "PUT", f"{M}/inferences/m1/4", BODY_TEXT),
    (lambda c: c.get_model_version_inference("m1", 3), "GET", f"{M}/versions/inference/m1/3", b""),
    (lambda c: c.list_inference_metrics(), "GET", f"{M}/inference-metrics", b""),
    (lambda c: c.list_inference_schema_types(), "GET", f"{M}/inference-schemas/types", b""),
    (lambda c: c.get_inference_schema_type(2), "GET", f"{M}/inference-schemas/types/2", b""),
    (lambda c: c.get_model_inference_schema("m1"), "GET", f"{M}/m1/inference-schema", b""),
    (lambda c: c.update_model_inference_schema("m1", BODY), "PUT", f"{M}/m1/inference-schema", BODY_TEXT),
    (lambda c: c.delete_model_inference_schema("m1"), "DELETE", f"{M}/m1/inference-schema", b""),
    (lambda c: c.get_model_inference_schema_history("m1"), "GET", f"{M}/m1/inference-schema/history?limit=50", b""),
    (lambda c: c.get_model_inference_schema_history("m1", limit=0), "GET",
     f"{M}/m1/inference-schema/history?limit=0", b""),
    (lambda c: c.validate_inference_result("m1", {"z": [1.0, {"b": 1, "a": "\u00e9"}], "a": None}), "POST",
     f"{M}/m1/inference-schema/validate",
     '{"inferenceResult":{"a":null,"z":[1.0,{"a":"\u00e9","b":1}]}}'.encode()),
    (lambda c: c.validate_inference_result("m1", '{"x": 1}'), "POST", f"{M}/m1/inference-schema/validate",
     b'{"inferenceResult":"{\\"x\\": 1}"}'),
    (lambda c: c.list_model_pipelines("m1"), "GET", f"{M}/pipelines/m1", b""),
    (lambda c: c.create_model_pipeline("m1", 3, BODY), "POST", f"{M}/pipelines/m1/3", BODY_TEXT),
    (lambda c: c.get_model_pipeline("m 1/x", 3), "GET", f"{M}/pipelines/m%201/x/3", b""),
    (lambda c: c.update_model_pipeline("m1", 3, BODY), "PUT", f"{M}/pipelines/m1/3", BODY_TEXT),
    (lambda c: c.delete_model_pipeline("m1", 3), "DELETE", f"{M}/pipelines/m1/3", b""),
    (lambda c: c.validate_model_pipeline("m1", 3), "POST", f"{M}/pipelines/m1/3/validate", b""),
    (lambda c: c.put_inference_pipeline("m1", 9, None), "PUT", f"{M}/inferences/m1/9/pipeline", b"null"),
    (lambda c: c.put_inference_pipeline("m1", 9, ["a"]), "PUT", f"{M}/inferences/m1/9/pipeline", b'["a"]'),
]


@pytest.mark.parametrize("call, verb, target, body", ROUTES)
def test_requests_on_the_wire(platform, client, call, verb, target, body):
    platform.script(verb, target.split("?")[0], json={"z": 1, "a": [2]})
    answer = call(client)
    assert answer == {"a": [2], "z": 1}
    assert list(answer) == ["a", "z"]
    (request,) = platform.requests()
    assert (request.method, request.target, request.body) == (verb, target, body)
    assert request.header("Authorization") == "Bearer tok"
    assert request.header("Content-Type") == "application/json"


@pytest.mark.parametrize("call", [route[0] for route in ROUTES])
def test_every_method_needs_a_session_and_sends_nothing_without_one(platform, call, expect_error):
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    expect_error(lambda: call(client), PermissionError, NOT_AUTHENTICATED)
    platform.assert_no_request()


@pytest.mark.parametrize("call, kind, prefix", [
    # Argument types come first, named after the argument.
    (lambda c: c.get_model_version("m1", "2"), TypeError, "argument 'version_id': "),
    (lambda c: c.get_model(5), TypeError, "argument 'model_id': 'int' object cannot be converted to "),
    (lambda c: c.get_inference_schema_type("2"), TypeError, "argument 'model_type': "),
    (lambda c: c.delete_model("m1", remark=3), TypeError, "argument 'remark': "),
    (lambda c: c.get_model_pipeline("m1", 1.5), TypeError, "argument 'version_id': "),
    (lambda c: c.get_model_version("m1", 2 ** 31), OverflowError, ""),
    # json.dumps' own failures pass unchanged.
    (lambda c: c.update_model("m1", {1, 2}), TypeError, "Object of type set is not JSON serializable"),
    (lambda c: c.put_inference_pipeline("m1", 1, object()), TypeError, "Object of type object is not JSON"),
    # A document that json.dumps writes but JSON cannot hold.
    (lambda c: c.validate_inference_result("m1", {"x": math.nan}), ValueError,
     "inference_result must be JSON: "),
    (lambda c: c.validate_inference_result("m1", [math.inf]), ValueError, "inference_result must be JSON: "),
])
def test_argument_failures_come_before_the_session_check(platform, call, kind, prefix, expect_error):
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    expect_error(lambda: call(client), kind, prefix=prefix)
    platform.assert_no_request()


def test_request_failures_reach_the_caller(platform, client, expect_error):
    platform.script("GET", f"{M}/m1", status=404, json={"detail": "no model"})
    expect_error(lambda: client.get_model("m1"), ValueError, "HTTP 404 Not Found: no model")
    platform.script("DELETE", f"{M}/m1", status=200, body=b"")
    expect_error(lambda: client.delete_model("m1"), ValueError, prefix="Failed to parse response: ")


@pytest.mark.parametrize("name, signature", [
    ("filter_models", "($self, page=None, size=None, search=None)"),
    ("delete_model", "($self, model_id, remark=None)"),
    ("get_model_inference_schema_history", "($self, model_id, limit=None)"),
    ("validate_inference_result", "($self, model_id, inference_result)"),
    ("put_inference_pipeline", "($self, model_id, inference_id, pipeline)"),
    ("prediction_file_ref", "($self, upload, file_name=None, content_type=None)"),
    ("detect_model_pipeline", "($self, artifact_paths=None, model=None, entrypoint=None, pipeline_type=None)"),
])
def test_signatures(name, signature):
    assert getattr(velto_ryn.VeltoRynClient, name).__text_signature__ == signature


@pytest.mark.parametrize("name, doc", [
    ("get_model", None),
    ("put_inference_pipeline", "`PUT /models/inferences/{modelId}/{inferenceId}/pipeline` (Velto \u2265 2.14)."),
    ("prediction_file_ref", "Build `{artifactId, fileName, contentType}` from an upload response."),
])
def test_docs(name, doc):
    assert getattr(velto_ryn.VeltoRynClient, name).__doc__ == doc


# ---- create_model and its ML tag check ---------------------------------------

CONFIG = "/user-micro-services/v2/system/config/"
CATALOG = [{"displayValue": "Image Classification"}, {"displayValue": "Object Detection"}]
MISSING_TYPE = ('Missing type field (tried ["mlModelType", "modelType", "ml_model_type", "model_type"]) '
                'for ML tag validation')


@pytest.mark.parametrize("model, type_id", [
    ({"mlModelType": " 3 ", "mlModelTags": "Object Detection,custom"}, 3),
    ({"mlModelType": 2.0, "modelType": "3.0", "ml_model_type": 4, "modelTags": "Object Detection"}, 4),
    ({"model_type": "-0", "mlModelType": True, "model_tags": "Object Detection", "mlModelTags": 5}, 0),
])
def test_create_model_checks_the_first_tag_then_sends_the_same_text(platform, client, model, type_id):
    if type_id < 1:
        with pytest.raises(ValueError, match="^type_id must be a positive dataset_type / model_type id$"):
            client.create_model(model)
        platform.assert_no_request()
        return
    platform.script("GET", f"{CONFIG}dataset_tags_{type_id}", json=CATALOG)
    platform.script("POST", M, json={"mlModelId": "m1"})
    assert client.create_model(model) == {"mlModelId": "m1"}
    catalog, create = platform.requests()
    assert catalog.target == f"{CONFIG}dataset_tags_{type_id}"
    assert create.body == json.dumps(model).encode()


@pytest.mark.parametrize("model, catalog, message", [
    ({"mlModelType": 3, "mlModelTags": ["Object Detection"]}, CATALOG, "At least one tag is required."),
    ({"mlModelType": 3, "mlModelTags": "custom, Object Detection"}, CATALOG,
     "The first tag must be a predefined ML tag for this type (Label Studio / CVAT use the first predefined tag). "
     "Got first=\"custom\". Use join_ml_tags(primary, *custom) or ensure_primary_ml_tag_first(tags, primary)."),
    ({"modelType": 3, "modelTags": "x"}, [], "No predefined ML tags found for type_id=3 (system config dataset_tags_3)"),
])
def test_create_model_tag_refusals_send_no_model(platform, client, expect_error, model, catalog, message):
    platform.script("GET", f"{CONFIG}dataset_tags_3", json=catalog)
    expect_error(lambda: client.create_model(model), ValueError, message)
    assert [r.method for r in platform.requests()] == ["GET"]


@pytest.mark.parametrize("call, kind, prefix", [
    # Local checks come before the session check.
    (lambda c: c.create_model({"mlModelTags": "a"}), ValueError, MISSING_TYPE),
    (lambda c: c.create_model({"mlModelType": "3.5", "modelType": None}), ValueError, MISSING_TYPE),
    (lambda c: c.create_model([1]), ValueError, MISSING_TYPE),
    (lambda c: c.create_model({"mlModelType": math.nan}), ValueError, "Invalid JSON body: "),
    (lambda c: c.create_model({}, check_tags=None), TypeError, "argument 'check_tags': "),
    (lambda c: c.create_model({}, check_tags=1), TypeError, "argument 'check_tags': "),
    (lambda c: c.create_model({1, 2}), TypeError, "Object of type set is not JSON serializable"),
    # With a type the catalog is needed, and it needs the session.
    (lambda c: c.create_model({"mlModelType": 1}), PermissionError, NOT_AUTHENTICATED),
])
def test_create_model_checks_before_the_session(platform, expect_error, call, kind, prefix):
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    expect_error(lambda: call(client), kind, prefix=prefix)
    platform.assert_no_request()


def test_create_model_doc():
    method = velto_ryn.VeltoRynClient.create_model
    assert method.__text_signature__ == "($self, model, check_tags=True)"
    assert method.__doc__ == (
        "Create a model. When ``check_tags`` is true (default), requires the first\n"
        "``mlModelTags`` / ``modelTags`` entry to be a predefined tag for ``mlModelType``\n"
        "(same ``dataset_tags_{type}`` catalog as datasets).")


# ---- prediction file references -------------------------------------------

@pytest.mark.parametrize("upload, kwargs, expected", [
    ({"fileId": "a", "artifactId": "b"}, {}, {"artifactId": "a", "fileName": None}),
    ({"artifactId": None, "file_id": "c"}, {}, {"artifactId": None, "fileName": None}),
    ({}, {}, {"artifactId": None, "fileName": None}),
    ("just text", {}, {"artifactId": None, "fileName": None}),
    ({"fileId": 7, "fileName": "out.png", "content_type": "image/png"}, {},
     {"artifactId": 7, "contentType": "image/png", "fileName": "out.png"}),
    ({"file_name": "x", "contentType": "a/b"}, {"content_type": ""}, {"artifactId": None, "contentType": "a/b",
                                                                      "fileName": "x"}),
    ({"fileName": "x", "contentType": "a/b"}, {"file_name": "", "content_type": "c/d"},
     {"artifactId": None, "contentType": "c/d", "fileName": ""}),
    ({"fileId": {"z": 1, "a": 2}}, {}, {"artifactId": {"a": 2, "z": 1}, "fileName": None}),
])
def test_prediction_file_ref(platform, upload, kwargs, expected):
    # No session is needed: nothing is sent.
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    ref = client.prediction_file_ref(upload, **kwargs)
    assert ref == expected
    assert list(ref) == sorted(expected)
    assert all(list(v) == sorted(v) for v in ref.values() if isinstance(v, dict))
    platform.assert_no_request()


@pytest.mark.parametrize("call, kind, message", [
    (lambda c: c.prediction_file_ref({}, file_name=1), TypeError, None),
    (lambda c: c.prediction_file_ref({}, content_type=b"x"), TypeError, None),
    (lambda c: c.prediction_file_ref({1, 2}), TypeError, "Object of type set is not JSON serializable"),
    (lambda c: c.prediction_file_ref({"x": math.nan}), ValueError, None),
])
def test_prediction_file_ref_failures(call, kind, message, expect_error):
    client = velto_ryn.VeltoRynClient("http://127.0.0.1:9", "me", "pw")
    text = expect_error(lambda: call(client), kind, message)
    if kind is ValueError:
        assert text.startswith("Failed to parse prediction file upload JSON: ")


# ---- prediction output files --------------------------------------------------

FILES = f"{M}/inferences/files"


def test_upload_prediction_output_file(platform, client, tmp_path):
    path = tmp_path / "mask.png"
    path.write_bytes(b"\x89PNG")
    target = f"{FILES}/m/1/41?file_category=6&entityId=e%201&fieldName=output_image"
    platform.script("POST", target, json={"fileId": 9, "fileName": "stored.png", "contentType": "x/y"})
    ref = client.upload_prediction_output_file("m/1", 41, str(path), " e 1 ", "output_image\t",
                                               content_type="image/png")
    assert ref == {"artifactId": 9, "contentType": "image/png", "fileName": "stored.png"}
    (request,) = platform.requests()
    assert (request.method, request.target) == ("POST", target)
    assert b'filename="mask.png"' in request.body and b"\x89PNG" in request.body


def test_a_refused_prediction_upload_is_not_retried_another_way(platform, client, tmp_path, expect_error):
    path = tmp_path / "big.bin"
    path.write_bytes(b"x")
    platform.script("POST", f"{FILES}/m/41?file_category=6&entityId=e&fieldName=f", status=413,
                    json={"detail": "too large"})
    expect_error(lambda: client.upload_prediction_output_file("m", 41, str(path), "e", "f"), ValueError,
                 "HTTP 413 Payload Too Large: too large")
    assert len(platform.requests()) == 1


@pytest.mark.parametrize("arguments, kind, message", [
    (("m", 1, "MISSING", " \t", "f"), ValueError, "file_category=6 (prediction output) requires entity_id and field_name"),
    (("m", 1, "MISSING", "e", ""), ValueError, "file_category=6 (prediction output) requires entity_id and field_name"),
    (("m", 1, "MISSING", "e", "f"), ValueError, "Cannot read file MISSING: No such file or directory"),
    (("m", 1, "FILE", "e", "f"), PermissionError, NOT_AUTHENTICATED),
    (("m", 2 ** 31, "FILE", "e", "f"), OverflowError, None),
    (("m", 1, "FILE", None, "f"), TypeError, None),
])
def test_prediction_upload_checks_in_order(platform, tmp_path, expect_error, arguments, kind, message):
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    existing = tmp_path / "out.png"
    existing.write_bytes(b"x")
    names = {"MISSING": str(tmp_path / "missing.png"), "FILE": str(existing)}
    arguments = tuple(names.get(a, a) if isinstance(a, str) else a for a in arguments)
    if message is not None:
        message = message.replace("MISSING", names["MISSING"])
    expect_error(lambda: client.upload_prediction_output_file(*arguments), kind, message)
    platform.assert_no_request()


def test_prediction_upload_refuses_a_path_object(client, tmp_path, expect_error):
    expect_error(lambda: client.upload_prediction_output_file("m", 1, tmp_path / "x", "e", "f"), TypeError,
                 prefix="argument 'file_path': ")


def test_prediction_upload_doc():
    method = velto_ryn.VeltoRynClient.upload_prediction_output_file
    assert method.__text_signature__ == (
        "($self, model_id, inference_id, file_path, entity_id, field_name, content_type=None)")
    assert method.__doc__ == (
        "Upload a prediction output file (`file_category=6`) and return a predicted file-ref.\n\n"
        "Velto \u2265 2.14. Use the returned dict as `predicted[field_name]` (e.g. `output_image`).\n"
        "Older backends reject category 6.")
