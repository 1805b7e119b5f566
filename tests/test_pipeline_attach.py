"""Attaching a pipeline to a new inference (write_model_inference's last
step): manual bodies and their defaults, endpoints, and how a refused PUT
is reported instead of raised."""
import json
import math

import pytest

M = "/model-micro-services/v2/models"
CREATE = f"{M}/inferences/m1"
PUT = f"{M}/inferences/m1/41/pipeline"
PREDICTIONS = [{"entityId": "e", "predicted": 1}]


def attach(platform, client, inference_id=41, put_status=200, put_answer=None, **options):
    """Writes an inference with `options` and returns its "pipeline" status
    and the bodies of the pipeline PUTs, as sent."""
    platform.script("POST", CREATE, json={"inferenceId": inference_id})
    platform.script("PUT", PUT, status=put_status, json=put_answer if put_answer is not None else {"ok": True})
    result = client.write_model_inference("m1", predictions=PREDICTIONS, **options)
    puts = [r.body for r in platform.requests() if r.method == "PUT"]
    return result["pipeline"], puts


def manual(draft):
    return {"attached": True, "candidates": [], "draft": draft, "reason": "manual"}


@pytest.mark.parametrize("body, options, sent", [
    ({"pipelineName": "x"}, {"benchmark_id": "b"},
     b'{"pipelineConfig":{"source":"manual"},"pipelineName":"x","pipelineType":2}'),
    ({"pipelineType": 5, "pipelineConfig": {"source": "mine", "b": [1]}}, {},
     b'{"pipelineConfig":{"b":[1],"source":"mine"},"pipelineType":5}'),
    ({"pipelineConfig": "text", "pipelineType": None}, {}, b'{"pipelineConfig":"text","pipelineType":null}'),
    ([{"b": 1, "a": "\u00e9"}], {}, '[{"a":"\u00e9","b":1}]'.encode()),
    ("just text", {"endpoint_url": "http://e"}, b'"just text"'),
    ({"endpointUrl": "old", "pipelineType": 3}, {"endpoint_url": "\u2003 http://new/ \n"},
     b'{"endpointUrl":"http://new/","pipelineConfig":{"source":"manual"},"pipelineType":0}'),
    ({"endpointUrl": "kept"}, {"endpoint_url": "   "},
     b'{"endpointUrl":"kept","pipelineConfig":{"source":"manual"},"pipelineType":1}'),
])
def test_manual_bodies(platform, client, body, options, sent):
    status, puts = attach(platform, client, pipeline=body, **options)
    assert puts == [sent]
    assert status == manual(json.loads(sent))


@pytest.mark.parametrize("body", [{1, 2}, {"x": math.nan}, [math.inf]])
def test_a_body_json_cannot_hold_is_not_sent(platform, client, body):
    status, puts = attach(platform, client, pipeline=body)
    assert status == {"attached": False, "candidates": [], "draft": None, "reason": "invalid pipeline body"}
    assert puts == []


class Interrupted(dict):
    """A body whose conversion to JSON is cut short by Ctrl-C."""

    def items(self):
        raise KeyboardInterrupt


def test_ctrl_c_while_the_body_is_read_is_not_an_invalid_body(platform, client):
    with pytest.raises(KeyboardInterrupt):
        attach(platform, client, pipeline=Interrupted(pipelineName="x"))
    assert [r.method for r in platform.requests()] == ["GET", "POST"]  # schema read, creation; no PUT


def test_inference_id_zero_means_none(platform, client):
    status, puts = attach(platform, client, inference_id=0, pipeline={"pipelineName": "x"})
    assert status == {"attached": False, "candidates": [], "draft": None, "reason": "no inferenceId"}
    assert puts == []


@pytest.mark.parametrize("put_status, detail, reason", [
    (404, "missing", "backend has no inference pipeline route"),
    (400, "Route Not Found here", "backend has no inference pipeline route"),
    (500, "db down", "ValueError: HTTP 500 Internal Server Error: db down"),
    (409, "busy", "RuntimeError: HTTP 409 Conflict: busy"),
    (401, "who", "PermissionError: HTTP 401 Unauthorized: who"),
])
def test_a_refused_put_is_reported_with_the_draft(platform, client, put_status, detail, reason):
    status, puts = attach(platform, client, put_status=put_status, put_answer={"detail": detail},
                          pipeline={"pipelineName": "x"})
    assert status == {"attached": False, "candidates": [], "reason": reason,
                      "draft": {"pipelineConfig": {"source": "manual"}, "pipelineName": "x", "pipelineType": 1}}
    assert len(puts) == 1


def test_a_detected_draft_that_finds_no_framework_sends_nothing(platform, client, process):
    status, puts = attach(platform, client, artifacts=[], endpoint_url="http://e")
    assert status == {"attached": False, "candidates": [], "draft": None,
                      "reason": "no framework detected from process or artifacts"}
    assert puts == []


def test_a_detected_draft_with_an_endpoint(platform, client, process):
    process.load("sklearn")
    status, puts = attach(platform, client, endpoint_url=" http://serve ", pipeline_type=4)
    draft = json.loads(puts[0])
    assert (draft["endpointUrl"], draft["pipelineType"], draft["pipelineName"]) == ("http://serve", 0, "auto: sklearn")
    assert status == {"attached": True, "candidates": ["sklearn"], "draft": draft, "reason": "ryn_autodetect"}


def test_no_attachment_without_the_flag(platform, client):
    platform.script("POST", CREATE, json={"inferenceId": 41})
    result = client.write_model_inference("m1", predictions=PREDICTIONS, attach_pipeline=False, pipeline={"a": 1})
    assert "pipeline" not in result
    assert [r.method for r in platform.requests()] == ["GET", "POST"]
