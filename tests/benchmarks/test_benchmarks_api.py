"""The benchmark service's methods of VeltoRynClient, on the wire."""
import pytest

import velto_ryn

BASE = "/model-micro-services/v2/benchmarks"
HEAD = f"{BASE}?page=0&size=10&orderBy=modifiedOn&order=DESC"


@pytest.mark.parametrize("call, args, verb, target, body", [
    ("get_benchmark", ("b 1/x",), "GET", f"{BASE}/b%201/x", None),
    ("create_benchmark", ({"name": "n\u00e9", "b": [1, 2.5]},), "POST", BASE,
     b'{"name": "n\\u00e9", "b": [1, 2.5]}'),
    ("create_benchmark", (None,), "POST", BASE, b"null"),
    ("update_benchmark", ("b1", {"z": 1, "a": True}), "PUT", f"{BASE}/b1", b'{"z": 1, "a": true}'),
    ("delete_benchmark", ("b1",), "DELETE", f"{BASE}/b1", None),
    ("list_benchmark_remarks", ("b1",), "GET", f"{BASE}/b1/remarks", None),
    ("add_benchmark_remark", ("b1", 'h\u00e9 "x"'), "POST", f"{BASE}/b1/remarks",
     '{"msg":"h\u00e9 \\"x\\""}'.encode()),
    ("get_benchmark_report", ("b1",), "GET", f"{BASE}/report/b1", None),
    ("get_benchmark_review", ("b-1", 7), "GET", f"{BASE}/review/7/b-1", None),
    ("save_benchmark_review", ("b-1", 7, {"reviews": {}, "finalScore": 4}), "PUT", f"{BASE}/review/7/b-1",
     b'{"reviews": {}, "finalScore": 4}'),
    ("finalize_benchmark_review", ("b-1", 7), "POST", f"{BASE}/review/7/b-1", None),
    ("regenerate_benchmark_report", ("b1",), "PATCH", f"{BASE}/review/report/b1", None),
    ("get_benchmark_flow_schema", (), "GET", f"{BASE}/flow-schema", None),
    ("assign_benchmark_expert", ("b-1", 7), "POST", f"{BASE}/management/b-1/7", None),
    ("respond_to_benchmark_expert_request", ("b1", True), "POST", f"{BASE}/management/expert/b1/2", None),
    ("respond_to_benchmark_expert_request", ("b1", False), "POST", f"{BASE}/management/expert/b1/0", None),
    ("propose_benchmark_dataset", ("b1", 5, -6), "POST", f"{BASE}/management/expert/b1/5/-6", None),
    ("confirm_benchmark_dataset", ("b1",), "POST", f"{BASE}/management/expert/b1/dataset/confirm", None),
    ("reject_benchmark_dataset", ("b1",), "POST", f"{BASE}/management/expert/b1/dataset/reject-proposal", None),
    ("complete_benchmark_inference", ("b1", 12), "POST", f"{BASE}/inferences/b1/12", None),
    ("get_benchmark_dataset_attachments", (5, 6), "GET", f"{BASE}/datasets/attachments/5/6", None),
    ("get_benchmark_dataset_package_manifest", ("b1",), "GET", f"{BASE}/datasets/b1/package", None),
    ("list_benchmarks", (), "GET", HEAD, None),
])
def test_each_method_sends_one_request(client, platform, call, args, verb, target, body):
    platform.script(verb, target.split("?")[0], json={"z": 1, "a": [None]})
    answer = getattr(client, call)(*args)
    assert answer == {"a": [None], "z": 1} and list(answer) == ["a", "z"]
    [request] = platform.requests()
    assert (request.method, request.target, request.header("Authorization")) == (verb, target, "Bearer tok")
    assert request.body == (body or b"")


@pytest.mark.parametrize("kwargs, target", [
    ({}, HEAD),
    ({"page": -3, "size": 0}, f"{BASE}?page=0&size=0&orderBy=modifiedOn&order=DESC"),
    ({"page": 2, "size": -1}, f"{BASE}?page=2&size=-1&orderBy=modifiedOn&order=DESC"),
    ({"size": 500, "order_by": "", "order": "ASC"}, f"{BASE}?page=0&size=500&orderBy=&order=ASC"),
    ({"dataset_id": 0, "model_version_id": None}, f"{HEAD}&datasetId=0"),
    ({"start_date": "2024-01-01T00:00:00Z", "end_date": "a-._~ \u00e9"},
     f"{HEAD}&startDate=2024-01-01T00%3A00%3A00Z&endDate=a-._~%20%C3%A9"),
    # Every filter, given out of order, comes in the order of the query.
    ({"end_date": "e", "start_date": "s", "report_id": 9, "user_id": 8, "benchmark_status": 7,
      "model_version_id": 6, "dataset_version_id": 5, "dataset_id": 4, "model_type": 3, "model_id": "m/1",
      "benchmark_id": "b1"},
     f"{HEAD}&benchmarkId=b1&mlModelId=m%2F1&mlModelType=3&datasetId=4&datasetVersionId=5&mlmodelVersionId=6"
     "&benchmarkStatus=7&userId=8&reportId=9&startDate=s&endDate=e"),
])
def test_filter_query(client, platform, kwargs, target):
    platform.script("GET", BASE, json=[])
    assert client.filter_benchmarks(**kwargs) == []
    assert platform.requests()[0].target == target


@pytest.mark.parametrize("message, sent", [("x" * 4000, True), ("\u00e9" * 4000, True), ("", False),
                                           ("x" * 4001, False)])
def test_remark_length_is_counted_in_characters(log_in, platform, expect_error, message, sent):
    if sent:
        client = log_in()
        platform.script("POST", f"{BASE}/b1/remarks", json={})
        client.add_benchmark_remark("b1", message)
        assert platform.requests()[0].json() == {"msg": message}
    else:
        # Refused before the session check.
        anonymous = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
        expect_error(lambda: anonymous.add_benchmark_remark("b1", message), ValueError,
                     "message must be 1\u20134000 characters")
        platform.assert_no_request()


def test_argument_failures_come_before_the_session_check(platform, expect_error):
    anonymous = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    expect_error(lambda: anonymous.filter_benchmarks(model_type="1"), TypeError, prefix="argument 'model_type': ")
    expect_error(lambda: anonymous.respond_to_benchmark_expert_request("b1", 1), TypeError,
                 prefix="argument 'accept': ")
    expect_error(lambda: anonymous.get_benchmark_review("b1", 2**31), OverflowError)
    # json.dumps' own failure, not wrapped as an argument error.
    expect_error(lambda: anonymous.create_benchmark({1, 2}), TypeError, "Object of type set is not JSON serializable")
    expect_error(lambda: anonymous.download_benchmark_report("b1", "r.pdf", lang="EN"), ValueError,
                 "lang must be 'en' or 'ru'")
    for call in (lambda: anonymous.list_benchmarks(), lambda: anonymous.get_benchmark("b1"),
                 lambda: anonymous.get_benchmark_flow_schema()):
        expect_error(call, PermissionError, "Not authenticated. Call connect() first.")
    platform.assert_no_request()


@pytest.mark.parametrize("lang, segment", [(None, "en"), ("ru", "ru")])
def test_report_download_creates_folders_and_replaces_a_file(client, platform, tmp_path, lang, segment):
    dest = tmp_path / "a" / "b" / "report.pdf"
    platform.script("GET", f"{BASE}/report/download/b1/{segment}", body=b"%PDF-1.7 \x00\xff", headers={})
    assert client.download_benchmark_report("b1", str(dest), lang) == str(dest)
    assert dest.read_bytes() == b"%PDF-1.7 \x00\xff"
    platform.script("GET", f"{BASE}/report/download/b1/{segment}", body=b"new", headers={})
    client.download_benchmark_report("b1", dest_path=str(dest), lang=lang)
    assert dest.read_bytes() == b"new"
    assert sorted(p.name for p in dest.parent.iterdir()) == ["report.pdf"]


def test_report_download_failures_leave_nothing(client, platform, tmp_path, monkeypatch, expect_error):
    monkeypatch.chdir(tmp_path)
    dest = tmp_path / "new" / "report.pdf"
    platform.script("GET", f"{BASE}/report/download/b1/en", status=404, json={"detail": "no report"})
    expect_error(lambda: client.download_benchmark_report("b1", str(dest)), ValueError,
                 "HTTP 404 Not Found: no report")
    # A report cut short never replaces a good one.
    old = tmp_path / "old.pdf"
    old.write_bytes(b"good")
    platform.script("GET", f"{BASE}/report/download/b1/en", body=b"half", headers={"Content-Length": "10"},
                    close=True)
    expect_error(lambda: client.download_benchmark_report("b1", "old.pdf"), ValueError,
                 prefix="Failed to read download body: ")
    assert old.read_bytes() == b"good"
    platform.script("GET", f"{BASE}/report/download/b1/en", body=b"pdf", headers={})
    expect_error(lambda: client.download_benchmark_report("b1", ""), OSError,
                 "Failed to write : No such file or directory")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.pdf"]
    expect_error(lambda: client.download_benchmark_report("b1", tmp_path), TypeError, prefix="argument 'dest_path': ")
