"""Submitting a saved benchmark result: the request sequence end to end."""
import json

import pytest

from benchmark_support import BASE
from fake_platform.archives import zip_bytes

MODELS = "/model-micro-services/v2/models"
DETAILS = {"benchmarkId": "b1", "mlModelId": "m1", "datasetId": 1, "datasetVersionId": 2, "benchmarkStatus": 4,
           "userId": 9}
PIPELINE_BODY = b'{"pipelineConfig":{"source":"manual"},"pipelineName":"p","pipelineType":2}'

# Each step: (verb, path as scripted, answer fields); the target sent is the
# scripted path unless a step gives it as a fourth item.
DETAILS_GET = ("GET", f"{BASE}/b1", {"json": DETAILS})
VALIDATE = ("POST", f"{MODELS}/m1/inference-schema/validate", {"json": {"valid": True}})
CREATE = ("POST", f"{MODELS}/inferences/m1", {"json": {"inferenceId": 55, "pipeline": "the server's", "z": 1}})
MANIFEST = ("GET", f"{MODELS}/inferences/m1/55/package", {"json": {"files": []}})
UPLOAD = ("POST", f"{MODELS}/inferences/files/m1/55", {"json": {"fileId": 3}}, f"{MODELS}/inferences/files/m1/55"
                                                                              "?file_category=3")
PUT_PIPELINE = ("PUT", f"{MODELS}/inferences/m1/55/pipeline", {"json": {}})
VERSIONS_EMPTY = ("GET", f"{MODELS}/versions/m1", {"json": []})
VERSIONS_404 = ("GET", f"{MODELS}/versions/m1", {"status": 404, "json": {"detail": "no versions"}})
VERSIONS_FOUND = ("GET", f"{MODELS}/versions/m1", {"json": [{"inferenceId": 54, "id": 1}, {"inferenceId": 55, "id": 77}]})
CREATE_VERSION = ("POST", f"{MODELS}/versions/m1", {"json": {"created": True}})


def link(version):
    return ("POST", f"{BASE}/inferences/b1/{version}", {"json": {"linked": True}})


@pytest.fixture
def benchmark(client, tmp_path, monkeypatch):
    """A result saved with project files (src/predict.py) and a model folder."""
    project = tmp_path / "project"
    (project / "src").mkdir(parents=True)
    (project / "src" / "predict.py").write_text("print(1)\n")
    monkeypatch.chdir(project)
    model = tmp_path / "model"
    model.mkdir()
    (model / "w.pt").write_bytes(b"weights")
    benchmark = client.load_benchmark("b1")
    benchmark.setup_project()
    benchmark.save_benchmark([{"entityId": "e1", "predicted": "cat"}], {"acc": 0.5}, str(model))
    return benchmark


def script(platform, steps):
    for verb, path, fields, *_ in steps:
        platform.script(verb, path, **fields)


def sent(platform):
    return [(r.method, r.target) for r in platform.requests()]


def expected(steps):
    return [(step[0], step[3] if len(step) > 3 else step[1]) for step in steps]


ROADS = {
    "a new version is created and linked": (
        {"upload_artifacts": True, "pipeline": {"pipelineName": "p"}},
        [DETAILS_GET, VALIDATE, CREATE, MANIFEST, UPLOAD, PUT_PIPELINE, VERSIONS_EMPTY, CREATE_VERSION,
         ("GET", f"{MODELS}/versions/m1", {"json": [{"inferenceId": 55, "id": 77}]}), link(77)]),
    "the version holding the inference is found": (
        {"pipeline": {"pipelineName": "p"}},
        [DETAILS_GET, VALIDATE, CREATE, PUT_PIPELINE, VERSIONS_FOUND, link(77)]),
    "a listing answered 404 counts as none": (
        {"pipeline": {"pipelineName": "p"}, "strict": False},
        [DETAILS_GET, CREATE, PUT_PIPELINE, VERSIONS_404, CREATE_VERSION, VERSIONS_FOUND, link(77)]),
    "the benchmark's assigned version": (
        {"pipeline": {"pipelineName": "p"}},
        [("GET", f"{BASE}/b1", {"json": dict(DETAILS, mlmodelVersionId=9)}), VALIDATE, CREATE, PUT_PIPELINE,
         link(9)]),
    "the caller's version, even 0, without the details": (
        {"pipeline": {"pipelineName": "p"}, "model_version_id": 0, "create_version": False},
        [DETAILS_GET, VALIDATE, CREATE, PUT_PIPELINE, link(0)]),
    "no link, no pipeline": (
        {"complete_inference": False, "attach_pipeline": False, "strict": False},
        [DETAILS_GET, CREATE]),
}


@pytest.mark.parametrize("name", list(ROADS))
def test_request_sequences(benchmark, platform, name):
    kwargs, steps = ROADS[name]
    script(platform, steps)
    answer = benchmark.submit_benchmark(**kwargs)
    assert sent(platform) == expected(steps)
    assert all(r.header("Authorization") == "Bearer tok" for r in platform.requests())
    assert list(answer) == ["inferenceId", "pipeline", "z"] and answer["inferenceId"] == 55
    if kwargs.get("attach_pipeline", True):
        assert answer["pipeline"] == {"attached": True, "candidates": [], "reason": "manual",
                                      "draft": json.loads(PIPELINE_BODY)}
    else:
        assert answer["pipeline"] == {"attached": False, "candidates": [], "draft": None, "reason": "skipped"}
    # A successful link drops the cached details; without one they stay.
    if kwargs.get("complete_inference", True):
        assert benchmark.debug_benchmark_details() == "No benchmark details loaded"
    else:
        assert benchmark.debug_benchmark_details() == (
            'Benchmark ID: b1, Model ID: Some("m1"), Dataset ID: 1, Dataset Version ID: 2')
        assert benchmark.get_model_id() == "m1"


def test_cached_details_give_dataset_their_ids(benchmark, platform, cache):
    model_id = 'm\x01"x'
    script(platform, [("GET", f"{BASE}/b1", {"json": dict(DETAILS, mlModelId=model_id, datasetVersionNo="1.0")}),
                      ("POST", f"{MODELS}/inferences/m%01%22x", {"json": {}}),
                      ("GET", "/data-micro-services/v2/datasets/versions/1/1.0/package", {"json": {}}),
                      ("GET", "/data-micro-services/v2/datasets/versions/archive/1/1.0",
                       {"body": zip_bytes({"e1_info.json": "{}"})})])
    benchmark.submit_benchmark(strict=False, complete_inference=False, attach_pipeline=False)
    assert benchmark.debug_benchmark_details() == (
        'Benchmark ID: b1, Model ID: Some("m\\u{1}\\"x"), Dataset ID: 1, Dataset Version ID: 2')
    assert [item.entity_id for item in benchmark.dataset()] == ["e1"]
    assert [r.target for r in platform.requests()][2:] == [
        "/data-micro-services/v2/datasets/versions/1/1.0/package",
        "/data-micro-services/v2/datasets/versions/archive/1/1.0"]


def test_the_bodies(benchmark, platform):
    steps = ROADS["a new version is created and linked"][1]
    script(platform, steps)
    benchmark.submit_benchmark(upload_artifacts=True, pipeline={"pipelineName": "p"})
    requests = {(r.method, r.target): r for r in platform.requests()}
    document = {"benchmarkId": "b1", "fileInformation": benchmark.saved_result.to_dict()["fileInformation"],
                "modelId": "m1", "modelInformation": benchmark.saved_result.to_dict()["modelInformation"],
                "results": {"metrics": {"acc": 0.5}, "predictions": [{"entityId": "e1", "predicted": "cat"}]}}
    compact = json.dumps({"inferenceResult": document}, separators=(",", ":"), sort_keys=True).encode()
    assert requests[("POST", f"{MODELS}/inferences/m1")].body == compact
    assert requests[("POST", f"{MODELS}/m1/inference-schema/validate")].body == compact
    assert requests[("PUT", f"{MODELS}/inferences/m1/55/pipeline")].body == PIPELINE_BODY
    assert requests[("POST", f"{MODELS}/versions/m1")].body == (
        b'{"inferenceId":55,"versionAvailability":1,"versionRemark":"Benchmark b1","versionType":"minor"}')
    assert b"weights" in requests[("POST", f"{MODELS}/inferences/files/m1/55?file_category=3")].body
    # The saved result itself is not changed by the submission.
    assert benchmark.saved_result.to_dict()["modelId"] == ""


def test_detection_sees_the_model_path_and_the_project_files(benchmark, platform, process):
    benchmark.set_model_id("m1")
    script(platform, [CREATE, PUT_PIPELINE])
    status = benchmark.submit_benchmark(strict=False, complete_inference=False)["pipeline"]
    assert status["reason"] == "ryn_autodetect" and status["attached"] is True
    config = status["draft"]["pipelineConfig"]
    assert (config["framework"], config["entrypoint"], status["draft"]["pipelineType"]) == ("pytorch", "predict.py", 2)
    assert json.loads(platform.requests()[1].body) == status["draft"]


def test_no_inference_id(benchmark, platform, expect_error):
    benchmark.set_model_id("m1")
    script(platform, [("POST", f"{MODELS}/inferences/m1", {"json": {"inferenceId": "55"}}), link(3)])
    answer = benchmark.submit_benchmark(strict=False, model_version_id=3)
    assert answer["pipeline"] == {"attached": False, "candidates": [], "draft": None, "reason": "no inferenceId"}
    assert sent(platform)[-1] == ("POST", f"{BASE}/inferences/b1/3")
    platform.reset()
    script(platform, [("POST", f"{MODELS}/inferences/m1", {"json": {"inferenceId": 5.0}})])
    expect_error(lambda: benchmark.submit_benchmark(strict=False, upload_artifacts=True, complete_inference=False),
                 ValueError,
                 "Inference was saved but the server returned no inferenceId, so artifacts were not uploaded.")
    platform.reset()
    script(platform, [DETAILS_GET, ("POST", f"{MODELS}/inferences/m1", {"json": {}})])
    expect_error(lambda: benchmark.submit_benchmark(strict=False, attach_pipeline=False), ValueError,
                 "Inference was saved but the server returned no inferenceId, so it could not be versioned and "
                 "linked to the benchmark.")


@pytest.mark.parametrize("answer", [{"inferenceId": 2**31}, {"inferenceId": -2**31 - 1}])
def test_an_inference_id_beyond_32_bits_is_never_wrapped(benchmark, platform, expect_error, answer):
    benchmark.set_model_id("m1")
    script(platform, [("POST", f"{MODELS}/inferences/m1", {"json": answer})])
    expect_error(lambda: benchmark.submit_benchmark(strict=False, model_version_id=1), ValueError,
                 "Inference was saved but the server returned an inferenceId out of the 32-bit id range: "
                 f"{answer['inferenceId']}")
    assert len(platform.requests()) == 1


FAILURES = {
    "details without a model id": (
        {"complete_inference": False},
        [("GET", f"{BASE}/b1", {"json": dict(DETAILS, mlModelId=None)})],
        ValueError, "Model ID not found."),
    "details that cannot be fetched": (
        {"complete_inference": False},
        [("GET", f"{BASE}/b1", {"status": 404, "json": {}})],
        ValueError, "Model ID not found."),
    "no assigned version and no new one": (
        {"create_version": False},
        [("GET", f"{BASE}/b1", {"json": dict(DETAILS, mlmodelVersionId=0)})],
        ValueError, "No model version is assigned to this benchmark. Pass model_version_id=\u2026, keep "
                    "create_version=True to version the submitted inference, or pass complete_inference=False."),
    "no path to upload": (
        {"upload_artifacts": True, "artifact_paths": [], "complete_inference": False},
        [], ValueError, "upload_artifacts=True needs artifact_paths or a model_path given to save_benchmark()"),
    "validation says no": (
        {"complete_inference": False},
        [DETAILS_GET, ("POST", f"{MODELS}/m1/inference-schema/validate",
                       {"json": {"valid": False, "errors": ["a", "b"]}})],
        ValueError, "Inference schema validation failed: ['a', 'b']"),
    "validation says no, without errors": (
        {"complete_inference": False},
        [DETAILS_GET, ("POST", f"{MODELS}/m1/inference-schema/validate", {"json": {"valid": False}})],
        ValueError, "Inference schema validation failed: None"),
    "the upload fails": (
        {"upload_artifacts": True, "complete_inference": False, "strict": False},
        [DETAILS_GET, CREATE, MANIFEST, ("POST", f"{MODELS}/inferences/files/m1/55",
                                         {"status": 500, "json": {"detail": "boom"}}, UPLOAD[3])],
        RuntimeError, "Inference 55 was saved but uploading its artifacts failed: ValueError: "
                      "HTTP 500 Internal Server Error: boom"),
    "versioning fails": (
        {"attach_pipeline": False, "strict": False},
        [DETAILS_GET, CREATE, VERSIONS_EMPTY, ("POST", f"{MODELS}/versions/m1", {"status": 500, "json": {"detail": "no"}})],
        RuntimeError, "Inference 55 was saved but versioning it failed: ValueError: HTTP 500 Internal Server Error: no. "
                      "Pass model_version_id=\u2026 to link an existing version instead."),
    "a listed version id beyond 32 bits": (
        {"attach_pipeline": False, "strict": False},
        [DETAILS_GET, CREATE, ("GET", f"{MODELS}/versions/m1", {"json": [{"inferenceId": 55, "id": 2**31}]})],
        ValueError, "Inference 55 was saved but the server listed its model version with an id out of the 32-bit "
                    "id range: 2147483648"),
    "the new version is not listed": (
        {"attach_pipeline": False, "strict": False},
        [DETAILS_GET, CREATE, VERSIONS_404, CREATE_VERSION, VERSIONS_404],
        RuntimeError, "Created a model version for inference 55 but the server did not list it."),
    "the link fails": (
        {"attach_pipeline": False, "strict": False, "model_version_id": 4},
        [DETAILS_GET, CREATE, ("POST", f"{BASE}/inferences/b1/4", {"status": 409, "json": {"detail": "closed"}})],
        RuntimeError, "Inference was saved but linking it to benchmark b1 failed: RuntimeError: HTTP 409 Conflict: "
                      "closed"),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_failures(benchmark, platform, expect_error, name):
    kwargs, steps, kind, message = FAILURES[name]
    script(platform, steps)
    expect_error(lambda: benchmark.submit_benchmark(**kwargs), kind, message)
    assert sent(platform) == expected(steps)
    # The saved result stays for another attempt.
    assert benchmark.saved_result is not None


def test_argument_and_state_failures(client, benchmark, platform, expect_error):
    expect_error(lambda: client.load_benchmark("b2").submit_benchmark(), ValueError,
                 "No benchmark result found. Call save_benchmark() first.")
    expect_error(lambda: benchmark.submit_benchmark(artifact_paths="w.pt"), TypeError,
                 prefix="argument 'artifact_paths': ")
    expect_error(lambda: benchmark.submit_benchmark(model_version_id=2**31), OverflowError)
    expect_error(lambda: benchmark.submit_benchmark(strict=1), TypeError, prefix="argument 'strict': ")
    platform.assert_no_request()


def test_the_object_is_held_for_the_whole_call(benchmark, platform, monkeypatch):
    # json.dumps calls back into Python while the pipeline body is read,
    # with the object still held exclusively by the submission.
    seen = []

    def reenter(encoder, value):
        for call in (benchmark.get_model_id, lambda: benchmark.set_model_id("x")):
            try:
                call()
            except RuntimeError as error:
                seen.append(str(error))
        return "encoded"

    monkeypatch.setattr(json.JSONEncoder, "default", reenter)
    benchmark.set_model_id("m1")
    script(platform, [CREATE, PUT_PIPELINE])
    benchmark.submit_benchmark(strict=False, complete_inference=False, pipeline={"x": object()})
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert json.loads(platform.requests()[1].body)["x"] == "encoded"


def test_ctrl_c_while_the_details_are_awaited_ends_the_call(benchmark, platform, ctrl_c_raises):
    # A failed details fetch only means that no model id is known; Ctrl-C
    # is no such failure.
    platform.script("GET", f"{BASE}/b1", json=DETAILS, delay=60)
    interrupter = platform.interrupt_on_request(f"{BASE}/b1")
    try:
        with pytest.raises(KeyboardInterrupt):
            benchmark.submit_benchmark(complete_inference=False)
    finally:
        assert interrupter.wait(60) == 0
    assert sent(platform) == [("GET", f"{BASE}/b1")]
