"""write_model_inference end to end against the fake model service: the
schema read, the inference document, validation, creation, artifact
uploads and the pipeline attachment."""
import hashlib
import json
import math
import os
import signal

import pytest

import velto_ryn

M = "/model-micro-services/v2/models"
SCHEMA = f"{M}/m1/inference-schema"
VALIDATE = f"{SCHEMA}/validate"
CREATE = f"{M}/inferences/m1"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."
EMPTY = "predictions must not be empty \u2014 the inference schema requires results.predictions[]"
BARE = ("prediction #{}: a bare predicted string is only wrapped when the schema has a single required string key; "
        "pass a dict matching get_model_inference_schema()")


def schema_requiring(required, types=None, **top):
    """An inference schema whose predicted object requires `required`."""
    types = types or {name: "string" for name in required}
    predicted = {"required": required, "properties": {name: {"type": kind} for name, kind in types.items()}}
    return {"kind": "classification", "source": "template", "schemaVersion": 3, "isCustomized": False,
            "schemaJson": {"properties": {"results": {"properties": {"predictions": {
                "items": {"properties": {"predicted": predicted}}}}}}}, **top}


LABEL_SCHEMA = schema_requiring(["label"])


def blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def marker(path):
    name = os.path.basename(path)
    with open(path, "rb") as file:
        data = file.read()
    kind = name.rpartition(".")[2] if name.rfind(".") > 0 else ""
    return {"fileHash": blob_id(data), "fileName": name, "fileSize": str(len(data)), "fileType": kind}


def listing(folder):
    """The regular files below `folder`, depth first in the order the file
    system lists them (as the writer walks it)."""
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            yield from listing(entry.path)
        elif entry.is_file(follow_symlinks=False):
            yield entry.path


def sent(platform, method, path):
    """The JSON bodies of the requests `method path` (query ignored)."""
    return [r.json() for r in platform.requests() if r.method == method and r.target.split("?")[0] == path]


def routes(platform):
    return [(r.method, r.target) for r in platform.requests()]


def write(client, **kwargs):
    kwargs.setdefault("attach_pipeline", False)
    return client.write_model_inference("m1", **kwargs)


def created(platform, schema=None, validation=None, inference_id=41):
    if schema is not None:
        platform.script("GET", SCHEMA, json=schema)
    if validation is not None:
        platform.script("POST", VALIDATE, json=validation)
    platform.script("POST", CREATE, json={"inferenceId": inference_id, "status": "ok"})


def test_write_end_to_end(platform, client, tmp_path):
    folder = tmp_path / "weights"
    (folder / "sub").mkdir(parents=True)
    (folder / "sub" / "model.safetensors").write_bytes(b"weights")
    (folder / "README").write_bytes(b"")
    (tmp_path / "config.json").write_bytes(b"{}")
    created(platform, LABEL_SCHEMA, validation={"valid": True, "errors": [], "z": 1})
    platform.script("GET", f"{M}/inferences/m1/41/package", json={"files": [{"fileName": "README", "bytes": 0}]})
    for name in ("model.safetensors", "config.json"):
        platform.script("POST", f"{M}/inferences/files/m1/41?file_category=3", json={"fileId": f"id-{name}"})
    platform.script("PUT", f"{M}/inferences/m1/41/pipeline", json={})

    result = client.write_model_inference(
        "m1", predictions=[{"prediction": "pizza", "entity_id": 7, "original": {"b": 1, "a": 2}}],
        metrics={"top1": 0.5, "f1": [1, 2]}, artifacts=[str(folder), str(tmp_path / "config.json")],
        benchmark_id="b1", pipeline={"pipelineName": "x"}, endpoint_url="  http://serve/x \t")

    document = {
        "benchmarkId": "b1",
        "fileInformation": None,
        "modelId": "m1",
        "modelInformation": [marker(path) for path in [*listing(folder), str(tmp_path / "config.json")]],
        "results": {"metrics": {"f1": [1, 2], "top1": 0.5},
                    "predictions": [{"entityId": "7", "original": {"a": 2, "b": 1}, "predicted": {"label": "pizza"}}]},
    }
    compact = json.dumps(document, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
    requests = platform.requests()
    assert [(r.method, r.target.split("?")[0]) for r in requests] == [
        ("GET", SCHEMA), ("POST", VALIDATE), ("POST", CREATE), ("GET", f"{M}/inferences/m1/41/package"),
        ("POST", f"{M}/inferences/files/m1/41"), ("POST", f"{M}/inferences/files/m1/41"),
        ("PUT", f"{M}/inferences/m1/41/pipeline")]
    assert requests[1].body == b'{"inferenceResult":' + compact + b"}"
    assert requests[2].body == b'{"inferenceResult":' + compact + b"}"
    assert requests[-1].body == (b'{"endpointUrl":"http://serve/x","pipelineConfig":{"source":"manual"},'
                                 b'"pipelineName":"x","pipelineType":0}')

    assert list(result) == ["artifacts", "inferenceId", "inferenceResult", "modelId", "pipeline", "schema",
                            "validation"]
    assert result["inferenceId"] == 41 and result["modelId"] == "m1"
    assert result["inferenceResult"] == document
    assert result["schema"] == {"isCustomized": False, "kind": "classification", "schemaVersion": 3,
                                "source": "template"}
    assert result["validation"] == {"errors": [], "valid": True, "z": 1}
    assert [(a["fileName"], a["transport"]) for a in result["artifacts"]] == [
        (n, "skipped" if n == "README" else "sync") for n in [m["fileName"] for m in document["modelInformation"]]]
    assert result["pipeline"] == {"attached": True, "candidates": [], "reason": "manual", "draft": {
        "endpointUrl": "http://serve/x", "pipelineConfig": {"source": "manual"}, "pipelineName": "x",
        "pipelineType": 0}}


def created_document(platform):
    (body,) = sent(platform, "POST", CREATE)
    return body["inferenceResult"]


@pytest.mark.parametrize("prediction, schema, expected", [
    ({"entity_id": 7, "prediction": "pizza"}, LABEL_SCHEMA, {"entityId": "7", "predicted": {"label": "pizza"}}),
    ({"entityId": "a", "entity_id": "b", "predicted": [1], "prediction": "x"}, None,
     {"entityId": "a", "predicted": [1]}),
    ({"entityId": " ", "predicted": 0}, None, {"entityId": " ", "predicted": 0}),
    ({"entityId": 1.5, "predicted": False}, None, {"entityId": "1.5", "predicted": False}),
    ({"entityId": -3, "predicted": {"x": None}, "original": "o"}, None,
     {"entityId": "-3", "original": "o", "predicted": {"x": None}}),
    ({"entityId": "e", "predicted": "cat"}, schema_requiring(["output_text"]),
     {"entityId": "e", "predicted": {"output_text": "cat"}}),
])
def test_predictions_are_normalised(platform, client, prediction, schema, expected):
    created(platform, schema)
    write(client, predictions=[prediction], validate=False)
    assert created_document(platform)["results"]["predictions"] == [expected]


@pytest.mark.parametrize("predictions, metrics, schema, message", [
    (None, None, None, EMPTY),
    ([], {"a": 1}, LABEL_SCHEMA, EMPTY),
    ({"entityId": "e"}, None, None, "predictions must be a list of objects"),
    ([{"entityId": "e", "predicted": 1}, "x"], None, None, "prediction #1 must be an object"),
    ([{"predicted": 1}], None, None, "prediction #0 is missing a non-empty entityId"),
    ([{"entityId": "", "predicted": 1}], None, None, "prediction #0 is missing a non-empty entityId"),
    ([{"entityId": True, "predicted": 1}], None, None, "prediction #0 is missing a non-empty entityId"),
    ([{}], None, None, "prediction #0 is missing a non-empty entityId"),
    ([{"entityId": "e", "predicted": None}], None, None, "prediction #0 is missing 'predicted'"),
    ([{"entityId": "e"}], None, None, "prediction #0 is missing 'predicted'"),
    ([{"entityId": "e", "predicted": "s"}], None, None, BARE.format(0)),
    ([{"entityId": "e", "predicted": "s"}], None, schema_requiring(["a", "b"]), BARE.format(0)),
    ([{"entityId": "e", "predicted": "s"}], None, schema_requiring(["n"], {"n": "number"}), BARE.format(0)),
    ([{"entityId": "e", "predicted": "s"}], None, schema_requiring([1], {}), BARE.format(0)),
    ([{"entityId": "e", "predicted": 1}], [1], None, "metrics must be a dict of metric name -> value"),
    ([{"entityId": "e", "predicted": 1}], "acc", None, "metrics must be a dict of metric name -> value"),
    # The predictions are judged before the metrics.
    ([{"entityId": "e"}], [1], None, "prediction #0 is missing 'predicted'"),
])
def test_document_failures_send_only_the_schema_read(platform, client, expect_error, predictions, metrics, schema,
                                                     message):
    if schema is not None:
        platform.script("GET", SCHEMA, json=schema)
    expect_error(lambda: write(client, predictions=predictions, metrics=metrics), ValueError, message)
    assert routes(platform) == [("GET", SCHEMA)]


def test_built_document_without_markers_or_metrics(platform, client):
    created(platform)
    result = write(client, predictions=[{"entityId": "e", "predicted": 1}], metrics=None, artifacts=[])
    assert created_document(platform) == {
        "benchmarkId": None, "fileInformation": None, "modelId": "m1", "modelInformation": [],
        "results": {"metrics": {}, "predictions": [{"entityId": "e", "predicted": 1}]}}
    assert (result["schema"], result["validation"], result["artifacts"]) == (None, None, [])
    assert routes(platform) == [("GET", SCHEMA), ("POST", CREATE)]


@pytest.mark.parametrize("given, benchmark_id, expected", [
    ([1, 2], None, {"modelId": "m1", "results": [1, 2], "modelInformation": "MARKERS"}),
    ({"modelId": "other", "benchmarkId": None, "x": 1}, "b1", {"modelId": "other", "benchmarkId": None, "x": 1,
                                                               "modelInformation": "MARKERS"}),
    ({"modelInformation": []}, "b1", {"modelInformation": [], "modelId": "m1", "benchmarkId": "b1"}),
])
def test_a_given_document_is_completed_not_rebuilt(platform, client, tmp_path, given, benchmark_id, expected):
    path = tmp_path / "m.onnx"
    path.write_bytes(b"onnx")
    created(platform, LABEL_SCHEMA)
    platform.script("POST", f"{M}/inferences/files/m1/41?file_category=3", json={"fileId": "f"})
    # The predictions are converted, then ignored, even when they break the rules.
    write(client, inference_result=given, predictions=["bad"], metrics=3, benchmark_id=benchmark_id,
          artifacts=str(path), validate=False, skip_existing=False)
    if expected.get("modelInformation") == "MARKERS":
        expected["modelInformation"] = [marker(str(path))]
    assert created_document(platform) == expected


def test_markers_keep_the_first_file_of_a_name_and_skip_the_hash_of_huge_files(platform, client, tmp_path):
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "w.bin").write_bytes(folder.encode() * 3)
    (tmp_path / "b" / "x.").write_bytes(b"")
    (tmp_path / "b" / ".env").write_bytes(b"")
    huge = tmp_path / "HUGE.TAR.GZ"
    with open(huge, "wb") as file:
        file.truncate(1073741824 + 1)  # sparse: never read
    os.symlink(tmp_path / "a" / "w.bin", tmp_path / "b" / "link.bin")  # links below a folder are skipped
    created(platform)
    sizes = [{"fileName": n, "bytes": s} for n, s in [("w.bin", 3), ("x.", 0), (".env", 0), ("HUGE.TAR.GZ", 2 ** 30 + 1)]]
    platform.script("GET", f"{M}/inferences/m1/41/package", json={"files": sizes})
    write(client, predictions=[{"entityId": "e", "predicted": 1}],
          artifacts=[str(tmp_path / "a"), str(tmp_path / "b"), str(huge), str(tmp_path / "a" / "w.bin")])
    markers = created_document(platform)["modelInformation"]
    assert sorted(markers, key=lambda m: m["fileName"]) == [
        marker(str(tmp_path / "b" / ".env")),
        {"fileHash": "", "fileName": "HUGE.TAR.GZ", "fileSize": "1073741825", "fileType": "GZ"},
        marker(str(tmp_path / "a" / "w.bin")),
        {**marker(str(tmp_path / "b" / "x.")), "fileType": ""},
    ]
    assert markers[0]["fileName"] == "w.bin" and markers[-1]["fileName"] == "HUGE.TAR.GZ"


def test_a_missing_artifact_path_fails_after_the_schema_read(platform, client, tmp_path, expect_error):
    missing = str(tmp_path / "nope") + "/"
    expect_error(lambda: write(client, predictions=[{"entityId": "e", "predicted": 1}],
                               artifacts=[str(tmp_path), missing]),
                 ValueError, f"Artifact path does not exist: {missing}")
    assert routes(platform) == [("GET", SCHEMA)]


# ---- validation -------------------------------------------------------------

PREDICTIONS = [{"entityId": "e", "predicted": {"label": "x"}}]


@pytest.mark.parametrize("answer, message", [
    ({"valid": False, "errors": ["a is wrong", 3, None, "b is missing"]},
     "Inference result does not match the model's inference schema: a is wrong; b is missing"),
    ({"valid": False, "errors": []}, "Inference result does not match the model's inference schema: "),
    ({"valid": False}, "Inference result does not match the model's inference schema: schema validation failed"),
    ({"valid": False, "errors": "bad"},
     "Inference result does not match the model's inference schema: schema validation failed"),
])
def test_a_refusing_validation_creates_nothing(platform, client, expect_error, answer, message):
    platform.script("GET", SCHEMA, json=LABEL_SCHEMA)
    platform.script("POST", VALIDATE, json=answer)
    expect_error(lambda: write(client, predictions=PREDICTIONS), ValueError, message)
    assert routes(platform) == [("GET", SCHEMA), ("POST", VALIDATE)]


@pytest.mark.parametrize("status, answer, validation", [
    (200, {"errors": ["ignored"]}, {"errors": ["ignored"]}),
    (200, {"valid": "false"}, {"valid": "false"}),
    (404, {"detail": "no route"}, None),
])
def test_validations_that_let_the_write_go_on(platform, client, status, answer, validation):
    created(platform, LABEL_SCHEMA)
    platform.script("POST", VALIDATE, status=status, json=answer)
    assert write(client, predictions=PREDICTIONS)["validation"] == validation
    assert sent(platform, "POST", CREATE)


def test_validation_failures_other_than_404_end_the_write(platform, client, expect_error):
    platform.script("GET", SCHEMA, json=LABEL_SCHEMA)
    platform.script("POST", VALIDATE, status=500, json={"detail": "boom"})
    expect_error(lambda: write(client, predictions=PREDICTIONS), ValueError, "HTTP 500 Internal Server Error: boom")
    assert not sent(platform, "POST", CREATE)


def test_no_validation_without_the_flag_or_a_schema(platform, client):
    created(platform, LABEL_SCHEMA)
    assert write(client, predictions=PREDICTIONS, validate=False)["validation"] is None
    platform.reset()
    created(platform)  # the schema read answers 404
    assert write(client, predictions=PREDICTIONS)["schema"] is None
    assert routes(platform) == [("GET", SCHEMA), ("POST", CREATE)]


# ---- creation -----------------------------------------------------------------

HINT = " The model's effective inference schema is 'classification'; call get_model_inference_schema() to see its " \
       "exampleJson."


@pytest.mark.parametrize("schema, status, kind, message", [
    (LABEL_SCHEMA, 400, ValueError, "ValueError: HTTP 400 Bad Request: shape" + HINT),
    (schema_requiring(["label"], kind=7), 400, ValueError, "ValueError: HTTP 400 Bad Request: shape"),
    (None, 400, ValueError, "ValueError: HTTP 400 Bad Request: shape"),
    (LABEL_SCHEMA, 409, RuntimeError, "HTTP 409 Conflict: shape"),
    (LABEL_SCHEMA, 403, PermissionError, None),
])
def test_creation_failures(platform, client, expect_error, schema, status, kind, message):
    if schema is not None:
        platform.script("GET", SCHEMA, json=schema)
    platform.script("POST", CREATE, status=status, json={"detail": "shape"})
    expect_error(lambda: write(client, predictions=PREDICTIONS, validate=False), kind, message)


@pytest.mark.parametrize("answer, message", [
    ({}, "Inference was created but the server returned no inferenceId"),
    ({"inferenceId": "41"}, "Inference was created but the server returned no inferenceId"),
    ({"inferenceId": 41.0}, "Inference was created but the server returned no inferenceId"),
    ({"inferenceId": None}, "Inference was created but the server returned no inferenceId"),
    ({"inferenceId": 2 ** 31},
     "Inference was created but the server returned an inferenceId out of the 32-bit id range: 2147483648"),
    ({"inferenceId": -2 ** 31 - 1},
     "Inference was created but the server returned an inferenceId out of the 32-bit id range: -2147483649"),
    ({"inferenceId": 2 ** 63},
     "Inference was created but the server returned an inferenceId out of the 32-bit id range: 9223372036854775808"),
    # Beyond 64 bits the reply holds no integer the reader can keep.
    ({"inferenceId": 2 ** 64 + 5}, "Inference was created but the server returned no inferenceId"),
])
def test_an_unusable_inference_id_stops_before_uploads_and_pipeline(platform, client, tmp_path, expect_error, answer,
                                                                    message):
    path = tmp_path / "m.pt"
    path.write_bytes(b"x")
    platform.script("POST", CREATE, body=json.dumps(answer).encode())
    expect_error(lambda: client.write_model_inference("m1", predictions=PREDICTIONS, artifacts=str(path),
                                                      pipeline={"a": 1}), ValueError, message)
    assert routes(platform) == [("GET", SCHEMA), ("POST", CREATE)]


@pytest.mark.parametrize("inference_id", [-2 ** 31, 0, 2 ** 31 - 1])
def test_inference_ids_across_the_32_bit_range(platform, client, inference_id):
    created(platform, inference_id=inference_id)
    assert write(client, predictions=PREDICTIONS)["inferenceId"] == inference_id


def test_an_upload_failure_names_the_created_inference(platform, client, tmp_path, expect_error):
    (tmp_path / "empty").mkdir()
    created(platform)
    expect_error(lambda: client.write_model_inference("m1", predictions=PREDICTIONS, artifacts=str(tmp_path / "empty"),
                                                      pipeline={"a": 1}),
                 RuntimeError, "Inference 41 was created but uploading its artifacts failed: ValueError: No artifact "
                               "files found in the given paths")
    assert created_document(platform)["modelInformation"] == []
    assert not sent(platform, "PUT", f"{M}/inferences/m1/41/pipeline")


@pytest.fixture
def ctrl_c_after():
    """Sets a SIGALRM that raises KeyboardInterrupt as Ctrl-C would."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("slow", ["schema read", "artifact upload"])
def test_ctrl_c_ends_the_write(platform, client, tmp_path, ctrl_c_after, slow):
    """Ctrl-C during a step whose failure the write tolerates (the schema
    read) or rewords (the uploads) is no such failure: it ends the write."""
    path = tmp_path / "w.bin"
    path.write_bytes(b"w")
    upload = f"{M}/inferences/files/m1/41?file_category=3"
    platform.script("GET", SCHEMA, json=LABEL_SCHEMA, delay=2 if slow == "schema read" else 0)
    platform.script("POST", CREATE, json={"inferenceId": 41})
    platform.script("POST", upload, json={"fileId": "f"}, delay=2 if slow == "artifact upload" else 0)
    ctrl_c_after(0.5)
    with pytest.raises(KeyboardInterrupt):
        write(client, predictions=PREDICTIONS, artifacts=str(path), skip_existing=False, validate=False)
    expected = [("GET", SCHEMA)] if slow == "schema read" else [("GET", SCHEMA), ("POST", CREATE), ("POST", upload)]
    assert routes(platform) == expected


def test_without_a_session_only_the_creation_reports_it(platform, expect_error, tmp_path):
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    expect_error(lambda: write(client, predictions=[{}]), ValueError, "prediction #0 is missing a non-empty entityId")
    expect_error(lambda: write(client, predictions=PREDICTIONS), PermissionError, NOT_AUTHENTICATED)
    platform.assert_no_request()


# ---- the pipeline after the write --------------------------------------------

@pytest.mark.parametrize("options, pipeline_type", [
    ({}, 1),
    ({"benchmark_id": "b"}, 2),
    ({"endpoint_url": " \u3000\t"}, 1),
    ({"endpoint_url": " \n", "benchmark_id": "b"}, 2),
    ({"endpoint_url": "http://e", "benchmark_id": "b"}, 0),
    ({"pipeline_type": 5, "endpoint_url": "http://e"}, 0),  # the endpoint sets 0 on the draft itself
    ({"pipeline_type": 5, "benchmark_id": "b"}, 5),
    ({"pipeline_type": -1}, -1),
])
def test_pipeline_type_of_the_attachment(platform, client, options, pipeline_type):
    created(platform)
    platform.script("PUT", f"{M}/inferences/m1/41/pipeline", json={})
    result = client.write_model_inference("m1", predictions=PREDICTIONS, pipeline={}, **options)
    (body,) = sent(platform, "PUT", f"{M}/inferences/m1/41/pipeline")
    assert body["pipelineType"] == pipeline_type
    assert result["pipeline"]["attached"] is True


def test_a_detected_pipeline_is_attached_after_the_uploads(platform, client, process, tmp_path):
    path = tmp_path / "model.onnx"
    path.write_bytes(b"onnx")
    process.load("torch")
    created(platform)
    platform.script("POST", f"{M}/inferences/files/m1/41?file_category=2", json={"fileId": "f"})
    platform.script("PUT", f"{M}/inferences/m1/41/pipeline", status=404, json={"detail": "Not Found"})
    result = client.write_model_inference("m1", predictions=PREDICTIONS, artifacts=[str(path)], file_category=2,
                                          skip_existing=False, model=object(), entrypoint="run.py")
    (body,) = sent(platform, "PUT", f"{M}/inferences/m1/41/pipeline")
    assert body["artifactRef"] == "model.onnx" and body["pipelineConfig"]["entrypoint"] == "run.py"
    assert body["pipelineConfig"]["signals"] == {"files": ["model.onnx"], "modules": ["torch"]}
    assert result["pipeline"] == {"attached": False, "candidates": ["onnx", "pytorch"], "draft": body,
                                  "reason": "backend has no inference pipeline route"}
    assert [r.method for r in platform.requests()] == ["GET", "POST", "POST", "PUT"]


@pytest.mark.parametrize("call, kind, message", [
    (lambda c: c.write_model_inference("m1", artifacts=5), ValueError,
     "artifact paths must be a string or a list of strings"),
    (lambda c: c.write_model_inference("m1", artifacts=("a", b"b")), ValueError,
     "artifact paths must be a string or a list of strings"),
    (lambda c: c.write_model_inference("m1", predictions={1}), TypeError,
     "Object of type set is not JSON serializable"),
    (lambda c: c.write_model_inference("m1", metrics={"x": math.nan}), ValueError, None),
    (lambda c: c.write_model_inference("m1", validate=None), TypeError, None),
    (lambda c: c.write_model_inference("m1", attach_pipeline=1), TypeError, None),
    (lambda c: c.write_model_inference("m1", file_category=2 ** 31), OverflowError, None),
    (lambda c: c.write_model_inference(model_id=None), TypeError, None),
    # Two bad arguments: the type checks first, then the paths before the JSON arguments.
    (lambda c: c.write_model_inference("m1", predictions={1}, artifacts=5), ValueError,
     "artifact paths must be a string or a list of strings"),
    (lambda c: c.write_model_inference("m1", artifacts=5, file_category="2"), TypeError, None),
    (lambda c: c.write_model_inference("m1", predictions={1}, validate=None), TypeError, None),
])
def test_argument_failures_send_nothing(platform, client, expect_error, call, kind, message):
    text = expect_error(lambda: call(client), kind, message)
    if kind is ValueError and message is None:
        assert text.startswith("Invalid JSON: ")
    if kind is TypeError and message is None:
        assert text.startswith("argument '")
    platform.assert_no_request()


def test_signature_and_doc():
    method = velto_ryn.VeltoRynClient.write_model_inference
    assert method.__text_signature__ == (
        "($self, model_id, predictions=None, metrics=None, inference_result=None, artifacts=None, benchmark_id=None, "
        "file_category=None, validate=True, use_session=None, skip_existing=True, on_progress=None, "
        "attach_pipeline=True, pipeline=None, pipeline_type=None, model=None, entrypoint=None, endpoint_url=None)")
    assert method.__doc__.startswith(
        "Write an inference result and its artifacts in one call, following the model's schema.\n")
