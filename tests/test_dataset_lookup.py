"""Dataset listing, filtering and the dataset and version lookups."""
import pytest

import velto_ryn

FILTER = "/data-micro-services/v2/datasets/filter"
VERSIONS = "/data-micro-services/v2/datasets/versions"


def dataset(dataset_id=7, name="cats"):
    return {
        "datasetId": dataset_id, "datasetName": name, "datasetType": 1, "datasetTypeInterp": "Image",
        "datasetShortInfo": "info", "datasetStatus": 1, "datasetStatusInterp": "Active",
        "datasetTags": "Image Classification", "publishType": 1, "createdOn": "2026-01-01",
        "modifiedOn": "2026-01-02",
    }


def version(version_no="1.0", dataset_id=7):
    return {
        "id": 3, "userId": 1, "datasetId": dataset_id, "versionAvailability": 1, "versionNo": version_no,
        "versionRemark": "first", "publishType": 1, "createdOn": "2026-01-01", "modifiedOn": "2026-01-02",
    }


@pytest.mark.parametrize("call, query", [
    (lambda c: c.list_datasets(), "page=1&size=200&orderBy=datasetId&orderKeyword=DESC"),
    (lambda c: c.list_datasets(page=0, size=-5, order_by="created On"),
     "page=0&size=-5&orderBy=created%20On&orderKeyword=DESC"),
    (lambda c: c.filter_datasets(), "page=1&size=20&orderBy=modifiedOn&orderKeyword=DESC"),
    (lambda c: c.filter_datasets(page=-3, size=0), "page=1&size=0&orderBy=modifiedOn&orderKeyword=DESC"),
    (lambda c: c.filter_datasets(query_all=False, dataset_id=0, dataset_tags="vision,classification"),
     "page=1&size=20&orderBy=modifiedOn&orderKeyword=DESC&datasetId=0&datasetTags=vision%2Cclassification"
     "&queryAll=false"),
    (lambda c: c.filter_datasets(selected_version_no="1/2", selected_version_id=4, end_date="d", start_date="s",
                                 publish_type=2, dataset_status=1, dataset_type=3, dataset_name="\u00e9/x",
                                 search="a b", page=2),
     "page=2&size=20&orderBy=modifiedOn&orderKeyword=DESC&search=a%20b&datasetName=%C3%A9%2Fx&datasetType=3"
     "&datasetStatus=1&publishType=2&startDate=s&endDate=d&versionId=4&versionNo=1%2F2"),
])
def test_list_and_filter_queries(platform, client, call, query):
    platform.script(method="GET", path=FILTER, json={"items": []})
    assert call(client) == {"items": []}
    (request,) = platform.requests()
    assert request.target == f"{FILTER}?{query}"
    assert request.header("Authorization") == "Bearer tok"


def test_typed_list_reads_items_before_data(platform, client):
    platform.script(method="GET", path=FILTER, json={"data": [dataset(1)], "items": [dataset(2), dataset(3, "dogs")]})
    datasets = client.list_datasets_typed()
    assert [(d.dataset_id, d.dataset_name) for d in datasets] == [(2, "cats"), (3, "dogs")]
    assert all(type(d) is velto_ryn.Dataset for d in datasets)


@pytest.mark.parametrize("reply, outcome", [
    ({"data": [dataset(1)]}, [1]),
    ({"total": 0}, []),
    ([dataset(1)], []),
    ({"items": None}, "Failed to decode datasets: invalid type: null, expected a sequence"),
    ({"items": [{"datasetId": 1}]}, "Failed to decode datasets: missing field `datasetName`"),
])
def test_typed_list_reply_forms(platform, client, reply, outcome):
    platform.script(method="GET", path=FILTER, json=reply)
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as info:
            client.list_datasets_typed()
        assert str(info.value) == outcome
    else:
        assert [d.dataset_id for d in client.list_datasets_typed()] == outcome


def test_lookup_checks_arguments_before_the_session(platform):
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    with pytest.raises(ValueError, match=r"^dataset_id or dataset_name is required\.$"):
        client.get_dataset_details()
    with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
        client.get_dataset_details(dataset_id=1)
    with pytest.raises(PermissionError):
        client.list_datasets()
    platform.assert_no_request()


@pytest.mark.parametrize("kwargs, query", [
    ({"dataset_id": 0}, "page=1&size=1&datasetId=0&orderBy=modifiedOn&orderKeyword=DESC"),
    ({"dataset_id": 5, "dataset_name": "x"}, "page=1&size=1&datasetId=5&orderBy=modifiedOn&orderKeyword=DESC"),
    ({"dataset_name": "my cats"}, "page=1&size=1&datasetName=my%20cats&orderBy=modifiedOn&orderKeyword=DESC"),
])
def test_dataset_lookup(platform, client, kwargs, query):
    platform.script(method="GET", path=FILTER, json={"items": [dataset(9), dataset(10)]})
    found = client.get_dataset_details(**kwargs)
    assert found.dataset_id == 9
    assert platform.requests()[0].target == f"{FILTER}?{query}"


@pytest.mark.parametrize("reply", [{"items": []}, {"other": 1}, []])
def test_dataset_lookup_without_records(platform, client, reply):
    platform.script(method="GET", path=FILTER, json=reply)
    with pytest.raises(ValueError, match=r"^No record found\.$"):
        client.get_dataset_details(dataset_id=1)


def test_dataset_lookup_keeps_http_failures(platform, client):
    platform.script(method="GET", path=FILTER, status=404, json={"detail": "gone"})
    with pytest.raises(ValueError, match=r"^HTTP 404 Not Found: gone$"):
        client.get_dataset_details(dataset_id=1)


def test_version_lookup_by_number_puts_it_in_the_path_unencoded(platform, client):
    platform.script(method="GET", path=f"{VERSIONS}/7/1.0/x", json=version("1.0/x"))
    details = client.get_dataset_version_details(dataset_id=7, version_id=3, version_no="1.0/x")
    assert type(details) is velto_ryn.DatasetVersionDetails
    assert details.version_no == "1.0/x"


def test_version_lookup_by_id_posts_the_id(platform, client):
    platform.script(method="POST", path=f"{VERSIONS}/details/list", json=[version("2.0"), version("3.0")])
    details = client.get_dataset_version_details(dataset_id=7, version_id=3)
    assert details.version_no == "2.0"
    assert platform.requests()[0].body == b"[3]"


def test_version_lookup_by_name_resolves_the_dataset_first(platform, client):
    platform.script(method="GET", path=FILTER, json={"items": [dataset(42)]})
    platform.script(method="GET", path=f"{VERSIONS}/42/2", json=version("2", 42))
    assert client.get_dataset_version_details(dataset_name="cats", version_no="2").dataset_id == 42
    assert [r.target for r in platform.requests()][1] == f"{VERSIONS}/42/2"


@pytest.mark.parametrize("kwargs, requests", [
    ({"dataset_id": 7, "version_id": 0}, 0),
    ({"dataset_id": 7, "version_no": ""}, 0),
    ({"dataset_name": "cats"}, 1),
])
def test_version_lookup_needs_a_selector(platform, client, kwargs, requests):
    platform.script(method="GET", path=FILTER, json={"items": [dataset(42)]})
    with pytest.raises(ValueError, match=r"^version_id or version_no is required\.$"):
        client.get_dataset_version_details(**kwargs)
    assert len(platform.requests()) == requests


@pytest.mark.parametrize("reply, message", [
    ([], "No record found."),
    ({"id": 1}, "Expected array response for version details"),
    ([{"id": 1}], "Failed to decode datasets version details: missing field `userId`"),
])
def test_version_lookup_by_id_reply_forms(platform, client, reply, message):
    platform.script(method="POST", path=f"{VERSIONS}/details/list", json=reply)
    with pytest.raises(ValueError) as info:
        client.get_dataset_version_details(dataset_id=7, version_id=3)
    assert str(info.value) == message
