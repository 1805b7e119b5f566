"""The predefined ML tag catalog from the system configuration, and the
primary-first tag check that dataset creation runs on its body."""
import json

import pytest

import velto_ryn as v

CONFIG = "/user-micro-services/v2/system/config/"
NEW = "/data-micro-services/v2/datasets/new"
CATALOG = [{"displayValue": "Image Classification"}, {"displayValue": "Object Detection"}]


def test_catalog_rows(platform, client):
    rows = [
        {"displayValue": " \u3000Cats "},                  # trimmed
        {"display_value": "Dogs"},                        # the other spelling
        {"displayValue": "Birds", "display_value": "X"},   # the first spelling wins
        {},                                               # neither
        {"displayValue": 5, "display_value": "Y"},        # not text: no fallback
        {"displayValue": "   "},                          # blank
        "text row", [1], None, 7,                         # lookups that raise are dropped
        {"displayValue": "Cats"},                         # duplicates stay
    ]
    platform.script(method="GET", path=CONFIG + "dataset_tags_3", json=rows)
    assert client.list_predefined_ml_tags(3) == ["Cats", "Dogs", "Birds", "Cats"]
    (request,) = platform.requests()
    assert request.header("Authorization") == "Bearer tok"


def test_catalog_must_be_a_list(platform, client, expect_error):
    platform.script(method="GET", path=CONFIG + "dataset_tags_2", json={"rows": CATALOG})
    expect_error(lambda: client.list_predefined_ml_tags(2), TypeError, "system config response must be a list")


FIRST_TAG = ("The first tag must be a predefined ML tag for this type (Label Studio / CVAT use the first predefined "
             "tag). Got first={}. Use join_ml_tags(primary, *custom) or ensure_primary_ml_tag_first(tags, primary).")
MISSING_TYPE = 'Missing type field (tried ["datasetType", "dataset_type"]) for ML tag validation'


# (body, catalog type asked for, catalog, outcome): outcome None means the
# body is sent to the creation route unchanged.
CASES = [
    ({"datasetType": " 3 ", "datasetTags": "image-classification, my tag"}, 3, CATALOG, None),
    ({"datasetType": "+3", "datasetTags": " Image   Classification ,x"}, 3, CATALOG, None),
    ({"datasetType": "3.0", "dataset_type": 4, "datasetTags": "Object Detection"}, 4, CATALOG, None),
    ({"datasetType": 3.0, "dataset_type": "three", "datasetTags": "x"}, None, None, (ValueError, MISSING_TYPE)),
    ({"datasetType": 4294967299, "datasetTags": "Object Detection"}, 3, CATALOG, None),
    ({"datasetType": None, "dataset_type": "-0002", "datasetTags": "x"}, None, None,
     (ValueError, "type_id must be a positive dataset_type / model_type id")),
    ({"datasetType": True, "datasetTags": "x"}, None, None, (ValueError, MISSING_TYPE)),
    ({"datasetTags": "Image Classification"}, None, None, (ValueError, MISSING_TYPE)),
    ([3], None, None, (ValueError, MISSING_TYPE)),
    ({"dataset_type": 1, "datasetTags": None, "dataset_tags": "Object Detection"}, 1, CATALOG, None),
    ({"datasetType": 3, "datasetTags": 5}, 3, CATALOG, (ValueError, "At least one tag is required.")),
    ({"datasetType": 3, "datasetTags": "my tag, Image Classification"}, 3, CATALOG,
     (ValueError, FIRST_TAG.format('"my tag"'))),
    ({"datasetType": 3, "datasetTags": 'my "tag"'}, 3, CATALOG + [{"displayValue": c} for c in "abcd"],
     (ValueError, 'Tags must include at least one predefined ML tag for this type. Got ["my \\"tag\\""]; '
                  'catalog examples: ["Image Classification", "Object Detection", "a", "b", "c"]')),
    ({"datasetType": 7, "datasetTags": "x"}, 7, [],
     (ValueError, "No predefined ML tags found for type_id=7 (system config dataset_tags_7)")),
    ({"datasetType": 7, "datasetTags": "x"}, 7, [{"displayValue": "!!"}],
     (ValueError, "predefined_display_values is empty \u2014 fetch via client.list_predefined_ml_tags(type_id) "
                  "first")),
]


@pytest.mark.parametrize("body, type_id, catalog, outcome", CASES)
def test_add_dataset_checks_the_primary_tag(platform, client, body, type_id, catalog, outcome, expect_error):
    if type_id is not None:
        platform.script(method="GET", path=f"{CONFIG}dataset_tags_{type_id}", json=catalog)
    platform.script(method="POST", path=NEW, json={"datasetId": 1})
    if outcome is None:
        assert client.add_dataset(body) == {"datasetId": 1}
    else:
        expect_error(lambda: client.add_dataset(body), *outcome)
    sent = [(r.method, r.target) for r in platform.requests()]
    expected = [] if type_id is None else [("GET", f"{CONFIG}dataset_tags_{type_id}")]
    if outcome is None:
        expected.append(("POST", NEW))
        assert platform.requests()[-1].body == json.dumps(body).encode()
    assert sent == expected


def test_record_body_is_checked_and_check_tags_false_skips_the_catalog(platform, client, expect_error):
    record = v.NewDataset("n", 2, "s", "Object Detection,mine")
    platform.script(method="GET", path=CONFIG + "dataset_tags_2", json=CATALOG)
    platform.script(method="POST", path=NEW, json={}, repeat=True)
    client.add_dataset(record)
    client.add_dataset({"datasetType": 0}, check_tags=False)
    # None is the default: checked, so the catalog is asked for (and not there).
    expect_error(lambda: client.add_dataset({"datasetType": 9}, check_tags=None), ValueError,
                 "HTTP 404 Not Found: no scripted response")
    assert [(r.method, r.target, r.body) for r in platform.requests()[:3]] == [
        ("GET", CONFIG + "dataset_tags_2", b""),
        ("POST", NEW, record.to_api_json().encode()),
        ("POST", NEW, b'{"datasetType": 0}'),
    ]
    assert [r.target for r in platform.requests()[3:]] == [CONFIG + "dataset_tags_9"]


def test_catalog_failure_stops_the_creation(platform, client, expect_error):
    platform.script(method="GET", path=CONFIG + "dataset_tags_1", status=500, json={"detail": "boom"})
    expect_error(lambda: client.add_dataset({"datasetType": 1, "datasetTags": "x"}), ValueError,
                 "HTTP 500 Internal Server Error: boom")
    assert [r.method for r in platform.requests()] == ["GET"]
