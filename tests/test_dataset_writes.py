"""Dataset writes on the wire: the dataset record, entity queries and state
changes, labels; the argument checks that run before the session check; the
request records as bodies; the service's 409 hints."""
import json
import warnings

import pytest

import velto_ryn as v

D = "/data-micro-services/v2/datasets"
E = D + "/datasetEntities"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."
LIST_WARNING = "list_dataset_entities uses a deprecated unpaginated API; prefer filter_dataset_entities"


@pytest.fixture
def offline(platform):
    """A client of the fake platform that never logged in."""
    return v.VeltoRynClient(platform.url, "user", "pw")


def dumps(value):
    return json.dumps(value).encode()


SHORT = {"datasetName": "d\u00fc", "datasetShortInfo": "s", "datasetType": 1}

# (call, method, target, body): body None means the request carries none.
WIRE = [
    # Dicts go out as json.dumps wrote them: ", " and ": ", \\u escapes.
    (lambda c: c.add_dataset(SHORT, check_tags=False), "POST", f"{D}/new", dumps(SHORT)),
    (lambda c: c.add_dataset([1, "x"], check_tags=False), "POST", f"{D}/new", b'[1, "x"]'),
    (lambda c: c.update_dataset(5, {"remark": "r", "datasetShortInfo": None}), "PUT", f"{D}/5",
     b'{"remark": "r", "datasetShortInfo": null}'),
    (lambda c: c.delete_dataset(5), "PUT", f"{D}/5", b'{"datasetStatus":0,"remark":""}'),
    (lambda c: c.delete_dataset(-5, remark="gone \u00fc"), "PUT", f"{D}/-5",
     '{"datasetStatus":0,"remark":"gone \u00fc"}'.encode()),
    (lambda c: c.recover_datasets([3, -1]), "POST", f"{D}/recover", b'{"datasetIds":[3,-1]}'),
    (lambda c: c.recover_datasets(()), "POST", f"{D}/recover", b'{"datasetIds":[]}'),
    (lambda c: c.check_dataset_name_availability("a b&c/\u00e9"), "GET",
     f"{D}/nameAvailability?datasetName=a%20b%26c%2F%C3%A9", None),
    (lambda c: c.check_dataset_name_availability(""), "GET", f"{D}/nameAvailability?datasetName=", None),
    (lambda c: c.patch_dataset_tags(4, remove=["x"]), "PATCH", f"{D}/4/tags", b'{"add":[],"remove":["x"]}'),
    (lambda c: c.patch_dataset_tags(4, [" a ", "a"], None), "PATCH", f"{D}/4/tags",
     b'{"add":[" a ","a"],"remove":[]}'),
    (lambda c: c.get_dataset_fields(4), "GET", f"{D}/fields/4", None),
    # Entity ids go into paths as given.
    (lambda c: c.get_dataset_entity(4, "a/b?c"), "GET", f"{E}/4/a/b?c", None),
    (lambda c: c.get_dataset_entity(4, "e1", version_id=0), "GET", f"{E}/4/e1?version_id=0", None),
    (lambda c: c.filter_dataset_entities(5), "GET", f"{E}/filter/5?page=1&size=10&orderBy=modifiedOn&order=DESC",
     None),
    (lambda c: c.filter_dataset_entities(5, page=0, size=0, order_by="created On", order="asc"), "GET",
     f"{E}/filter/5?page=1&size=0&orderBy=created%20On&order=asc", None),
    (lambda c: c.filter_dataset_entities(5, page=-3, size=-1), "GET",
     f"{E}/filter/5?page=1&size=-1&orderBy=modifiedOn&order=DESC", None),
    (lambda c: c.filter_dataset_entities(
        5, end_date="", start_date="2026-01-01 00:00", assignment_filter="not_assigned", location_id=-1,
        entity_id="\u00e9/1", version_id=2, entity_status=0, entity_name="cat dog/1", page=2), "GET",
     f"{E}/filter/5?page=2&size=10&orderBy=modifiedOn&order=DESC&dsEntityName=cat%20dog%2F1&entityStatus=0"
     "&versionId=2&dsEntityId=%C3%A9%2F1&locationId=-1&assignmentFilter=not_assigned"
     "&startDate=2026-01-01%2000%3A00&endDate=", None),
    (lambda c: c.count_dataset_entities(5), "GET", f"{E}/count/5", None),
    (lambda c: c.count_dataset_entities(5, version_id=2, assignment_filter="assigned"), "GET",
     f"{E}/count/5?versionId=2&assignmentFilter=assigned", None),
    (lambda c: c.count_dataset_entities(5, end_date="x y", entity_name=""), "GET",
     f"{E}/count/5?dsEntityName=&endDate=x%20y", None),
    # DELETE requests carry their JSON bodies.
    (lambda c: c.delete_dataset_entities([], ""), "DELETE", E, b'{"datasetEntityIds":[],"remark":""}'),
    (lambda c: c.delete_dataset_entities(["a", "b"], "r", version_id=3), "DELETE", E,
     b'{"datasetEntityIds":["a","b"],"remark":"r","versionId":3}'),
    (lambda c: c.recover_dataset_entities(["a", "b"], version_id=7), "POST", f"{E}/recover?version_id=7",
     b'["a","b"]'),
    (lambda c: c.recover_dataset_entities([]), "POST", f"{E}/recover", b"[]"),
    (lambda c: c.delete_dataset_entity_files([]), "DELETE", f"{E}/files", b"[]"),
    (lambda c: c.delete_dataset_entity_files(["f1", "f\u00e9"]), "DELETE", f"{E}/files",
     '["f1","f\u00e9"]'.encode()),
    (lambda c: c.mark_dataset_entities_labeled(5, ["a"], remark="", all_eligible=True), "POST",
     f"{E}/mark-labeled/5", b'{"allEligible":true,"remark":""}'),
    (lambda c: c.mark_dataset_entities_labeled(5, ["a", "b"], all_eligible=False), "POST", f"{E}/mark-labeled/5",
     b'{"datasetEntityIds":["a","b"]}'),
    (lambda c: c.mark_dataset_entities_labeled(5, all_eligible=True), "POST", f"{E}/mark-labeled/5",
     b'{"allEligible":true}'),
    (lambda c: c.get_mark_labeled_stats(5), "GET", f"{E}/mark-labeled-stats/5", None),
    (lambda c: c.add_dataset_labels(9, ["cat", " cat ", ""]), "POST", f"{D}/labels/9", b'["cat"," cat ",""]'),
    (lambda c: c.add_dataset_labels(9, []), "POST", f"{D}/labels/9", b"[]"),
    (lambda c: c.update_dataset_label(9, 4, "cats"), "PUT", f"{D}/labels/9", b'{"label":"cats","labelId":4}'),
]


@pytest.mark.parametrize("call, method, target, body", WIRE)
def test_requests_on_the_wire(platform, client, call, method, target, body):
    platform.script(method=method, path=target, json={"ok": 1, "b": [2]})
    assert call(client) == {"b": [2], "ok": 1}
    (request,) = platform.requests()
    assert (request.method, request.target) == (method, target)
    assert request.body == (body or b"")
    assert request.header("Authorization") == "Bearer tok"
    assert request.header("Content-Type") == "application/json"


def test_list_dataset_entities_warns_on_every_call(platform, client):
    platform.script(method="GET", path=f"{E}/3?version_id=8", json=[{"id": 1}], repeat=True)
    for _ in range(2):
        with pytest.warns(DeprecationWarning) as caught:
            assert client.list_dataset_entities(3, version_id=8) == [{"id": 1}]
        assert [str(w.message) for w in caught] == [LIST_WARNING]
        assert caught[0].filename == __file__
    assert len(platform.requests()) == 2


@pytest.mark.parametrize("logged_in", [True, False])
def test_list_dataset_entities_warning_as_error_sends_nothing(platform, client, offline, logged_in, expect_error):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        expect_error(lambda: (client if logged_in else offline).list_dataset_entities(3), DeprecationWarning,
                     LIST_WARNING)
    platform.assert_no_request()


# ---------------------------------------------------------- checks before the session

class Unserialisable:
    pass


LONG = "\u00e9" * 10001
SHORT_INFO_TOO_LONG = "datasetShortInfo must be at most 10000 characters"
LABELING_ALGO = "labelingAlgo is required and cannot be empty or 'none'"
SOURCE_SHORT = "source must be at least 3 characters"

# (call, kind, message or prefix): on a client that never logged in, each
# fails as shown and sends nothing.
OFFLINE = [
    (lambda c: c.add_dataset({"datasetShortInfo": LONG}, check_tags=False), ValueError, SHORT_INFO_TOO_LONG),
    (lambda c: c.add_dataset({"datasetShortInfo": None, "dataset_short_info": LONG}), ValueError,
     SHORT_INFO_TOO_LONG),
    (lambda c: c.update_dataset(1, {"datasetShortInfo": 5, "dataset_short_info": LONG}), ValueError,
     SHORT_INFO_TOO_LONG),
    (lambda c: c.update_dataset(1, v.UpdateDatasetRequest(dataset_short_info=LONG)), ValueError, SHORT_INFO_TOO_LONG),
    (lambda c: c.add_dataset(v.NewDataset("n", 1, LONG, "t")), ValueError, SHORT_INFO_TOO_LONG),
    (lambda c: c.add_dataset({"x": float("nan")}), ValueError, ("Invalid dataset JSON: ",)),
    (lambda c: c.add_dataset(Unserialisable()), TypeError, "Object of type Unserialisable is not JSON serializable"),
    (lambda c: c.add_dataset({}, check_tags=1), TypeError,
     "argument 'check_tags': 'int' object cannot be converted to 'bool'"),
    (lambda c: c.update_dataset(2**31, {}), OverflowError, None),
    (lambda c: c.update_dataset("1", Unserialisable()), TypeError, ("argument 'dataset_id': ",)),
    (lambda c: c.recover_datasets("12"), TypeError,
     "argument 'dataset_ids': 'str' object cannot be converted to a list; pass a list of items"),
    (lambda c: c.recover_datasets([1, "2"]), TypeError, ("argument 'dataset_ids': ",)),
    (lambda c: c.patch_dataset_tags(1), ValueError, "patch_dataset_tags requires at least one tag in add or remove"),
    (lambda c: c.patch_dataset_tags(1, [], ()), ValueError,
     "patch_dataset_tags requires at least one tag in add or remove"),
    (lambda c: c.patch_dataset_tags(1, remove="tag"), TypeError, ("argument 'remove': ",)),
    (lambda c: c.filter_dataset_entities(1, assignment_filter="Assigned"), ValueError,
     "assignment_filter must be 'assigned' or 'not_assigned'"),
    (lambda c: c.count_dataset_entities(1, assignment_filter="assigned "), ValueError,
     "assignment_filter must be 'assigned' or 'not_assigned'"),
    (lambda c: c.filter_dataset_entities(1, page=2**31), OverflowError, None),
    (lambda c: c.mark_dataset_entities_labeled(1), ValueError, "Provide dataset_entity_ids or set all_eligible=True"),
    (lambda c: c.mark_dataset_entities_labeled(1, [], all_eligible=False), ValueError,
     "Provide dataset_entity_ids or set all_eligible=True"),
    (lambda c: c.mark_dataset_entities_labeled(1, ["a"], all_eligible=1), TypeError, ("argument 'all_eligible': ",)),
    (lambda c: c.add_dataset_labels(1, "cat"), TypeError, ("argument 'labels': ",)),
    (lambda c: c.update_dataset_label(1, 2**31, "x"), OverflowError, None),
    (lambda c: c.delete_dataset_entities("ab", ""), TypeError, ("argument 'dataset_entity_ids': ",)),
    # The entity rules.
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": " \u00a0NoNe\t"}), ValueError, LABELING_ALGO),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": ""}), ValueError, LABELING_ALGO),
    (lambda c: c.add_dataset_entity(1, {"labeling_algo": "manual"}), ValueError, LABELING_ALGO),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": 5}), ValueError, LABELING_ALGO),
    (lambda c: c.add_dataset_entity(1, []), ValueError, LABELING_ALGO),
    (lambda c: c.add_dataset_entity(1, v.NewDatasetEntity("n", "c", "none", {})), ValueError, LABELING_ALGO),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": "m", "entitySource": 12, "entity_source": "ab"}), ValueError,
     SOURCE_SHORT),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": "m", "source": "x" * 101}), ValueError,
     "Entity source must be at most 100 characters."),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": "m", "x": float("inf")}), ValueError,
     ("Invalid entity JSON: ",)),
    (lambda c: c.add_dataset_entity(1, v.NewDatasetEntity("n", "c", "m", {}, split=" ")), ValueError,
     "split must be a non-empty string (e.g. 'train', 'validation', 'test')"),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": "m"}, file_paths="a.png"), TypeError,
     "argument 'file_paths': 'str' object cannot be converted to a list; pass a list of items"),
    (lambda c: c.update_dataset_entity(1, "e", {"source": "ab"}), ValueError, SOURCE_SHORT),
    (lambda c: c.update_dataset_entity(1, "e", v.UpdateDatasetEntity("r", entity_source=" ab  ")), ValueError,
     SOURCE_SHORT),
    (lambda c: c.update_dataset_entity(1, "e", {"x": float("nan")}), ValueError, ("Invalid entity JSON: ",)),
    (lambda c: c.upload_dataset_entity_files(1, "e", "a.png"), TypeError, ("argument 'file_paths': ",)),
    (lambda c: c.download_dataset_entity_file(1, "f", "out", as_attachment=1), TypeError,
     ("argument 'as_attachment': ",)),
    (lambda c: c.list_predefined_ml_tags(0), ValueError, "type_id must be a positive dataset_type / model_type id"),
    (lambda c: c.list_predefined_ml_tags(-1), ValueError, "type_id must be a positive dataset_type / model_type id"),
    (lambda c: c.list_predefined_ml_tags(2**31), OverflowError, None),
    # Then the session check.
    (lambda c: c.add_dataset({"datasetShortInfo": "x" * 10000}, check_tags=False), PermissionError,
     NOT_AUTHENTICATED),
    (lambda c: c.update_dataset(1, {}), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.delete_dataset(1), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.recover_datasets([]), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.check_dataset_name_availability("x"), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.patch_dataset_tags(1, add=["x"]), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.get_dataset_fields(1), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": "m", "source": "  abc  "}), PermissionError,
     NOT_AUTHENTICATED),
    # A list passes the update's source rule; it fails later, as no object.
    (lambda c: c.update_dataset_entity(1, "e", []), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.get_dataset_entity(1, "e"), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.filter_dataset_entities(1, assignment_filter="assigned"), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.count_dataset_entities(1), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.delete_dataset_entities([], ""), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.recover_dataset_entities(["a"]), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.delete_dataset_entity_files(["f"]), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.mark_dataset_entities_labeled(1, ["a"]), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.get_mark_labeled_stats(1), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.add_dataset_labels(1, []), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.get_dataset_labels(1), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.get_dataset_label_names(1), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.update_dataset_label(1, 2, "x"), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.upload_dataset_entity_files(1, "e", [], file_category="bad"), PermissionError, NOT_AUTHENTICATED),
    # The gate's own permission lookup is what needs the session here.
    (lambda c: c.upload_dataset_entity_files(1, "e", [], check_permission=True), PermissionError,
     NOT_AUTHENTICATED),
    (lambda c: c.download_dataset_entity_file(1, "f", "out"), PermissionError, NOT_AUTHENTICATED),
    (lambda c: c.list_predefined_ml_tags(1), PermissionError, NOT_AUTHENTICATED),
]


@pytest.mark.parametrize("call, kind, message", OFFLINE)
def test_checks_on_a_client_that_is_not_logged_in(platform, offline, call, kind, message, expect_error):
    if isinstance(message, tuple):
        expect_error(lambda: call(offline), kind, prefix=message[0])
    else:
        expect_error(lambda: call(offline), kind, message)
    platform.assert_no_request()


# ---------------------------------------------------------- request records as bodies

RECORDS = [
    (lambda c, r: c.add_dataset(r, check_tags=False), "POST", f"{D}/new",
     lambda: v.NewDataset("n\u00fc", 2, "x" * 10000, "Image Classification,b", user_id=3)),
    (lambda c, r: c.update_dataset(6, r), "PUT", f"{D}/6",
     lambda: v.UpdateDatasetRequest(remark="r", dataset_status=1, dataset_short_info="s")),
    (lambda c, r: c.update_dataset(6, r), "PUT", f"{D}/6", lambda: v.UpdateDatasetRequest()),
]


@pytest.mark.parametrize("call, method, target, make", RECORDS)
def test_records_send_exactly_their_api_json(platform, client, call, method, target, make):
    record = make()
    platform.script(method=method, path=target, json={})
    call(client, record)
    (request,) = platform.requests()
    assert (request.method, request.target) == (method, target)
    assert request.body == record.to_api_json().encode()


def test_the_other_record_class_is_just_an_object(platform, client, expect_error):
    expect_error(lambda: client.update_dataset(6, v.NewDataset("n", 1, "s", "t")), TypeError,
                 "Object of type NewDataset is not JSON serializable")
    expect_error(lambda: client.update_dataset_entity(6, "e", v.NewDatasetEntity("n", "c", "m", {})), TypeError,
                 "Object of type NewDatasetEntity is not JSON serializable")
    platform.assert_no_request()


class ReentrantInfo:
    """Calls add_dataset_entity with its record from __del__, which runs
    while a setter holds the record exclusively."""

    def __init__(self, client, record, log):
        self.client, self.record, self.log = client, record, log

    def __del__(self):
        try:
            self.client.add_dataset_entity(1, self.record)
        except Exception as e:  # noqa: BLE001 - the test looks at what was raised
            self.log.append(e)


def test_record_being_changed_falls_back_to_json_dumps(platform, offline):
    record = v.NewDatasetEntity("n", "c", "m", None)
    log = []
    record.ds_entity_info = ReentrantInfo(offline, record, log)
    record.ds_entity_info = {}
    assert len(log) == 1 and type(log[0]) is TypeError
    assert str(log[0]) == "Object of type NewDatasetEntity is not JSON serializable"
    platform.assert_no_request()


# ---------------------------------------------------------- failures of the service

@pytest.mark.parametrize("call, method, path, status, detail, kind, message", [
    (lambda c: c.patch_dataset_tags(2, remove=["Image Classification"]), "PATCH", f"{D}/2/tags", 409,
     "PRIMARY_TAG_IMMUTABLE", RuntimeError,
     "HTTP 409 Conflict: PRIMARY_TAG_IMMUTABLE Cannot remove or replace the primary ML tag via PATCH tags."),
    (lambda c: c.update_dataset(2, {"datasetShortInfo": "x"}), "PUT", f"{D}/2", 409, "DATASET_DELETED",
     RuntimeError,
     "HTTP 409 Conflict: DATASET_DELETED Dataset is soft-deleted (status 0); recover first or omit short-info edits."),
    (lambda c: c.recover_datasets([2]), "POST", f"{D}/recover", 409, "DATASET_PERMANENTLY_DELETED", RuntimeError,
     "HTTP 409 Conflict: DATASET_PERMANENTLY_DELETED Dataset was permanently deleted after the recover window "
     "(entity files purged)."),
    (lambda c: c.mark_dataset_entities_labeled(2, ["a"]), "POST", f"{E}/mark-labeled/2", 422, "one id",
     ValueError, "HTTP 422 Unprocessable Entity: one id"),
])
def test_service_refusals(platform, client, call, method, path, status, detail, kind, message, expect_error):
    platform.script(method=method, path=path, status=status, json={"detail": detail})
    expect_error(lambda: call(client), kind, message)
