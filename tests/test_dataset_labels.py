"""Reading a dataset's labels: where the list is found in the answer and
which elements become labels."""
import pytest

import velto_ryn as v

LABELS = "/data-micro-services/v2/datasets/labels/12"
NO_LIST = "Expected array response for dataset labels"


def fields(label):
    return (label.label, label.label_id, label.dataset_id, label.created_on, label.modified_on)


# (answer for dataset 12, labels as (label, label_id, dataset_id, created_on, modified_on))
ANSWERS = [
    # Strings are trimmed; blanks, numbers and nulls skipped; a string id is no id.
    ([" cat ", "", "\u00a0", 5, None, True, [1], {"name": "dog", "labelId": "7"}],
     [("cat", 0, 12, None, None), ("dog", 0, 12, None, None)]),
    # Whole records keep their text as sent; a dataset id of 0 is the requested one.
    ([{"label": " cat ", "labelId": 3, "datasetId": 0, "createdOn": "c1", "modifiedOn": None}],
     [(" cat ", 3, 12, "c1", None)]),
    ([{"label": "e", "labelId": 5, "datasetId": 8}], [("e", 5, 8, None, None)]),
    # Read field by field: other spellings, 0 stays 0, the lowest 32 bits.
    ([{"labelName": "b", "label_id": 2, "dataset_id": 0}], [("b", 2, 0, None, None)]),
    ([{"label": "c", "labelId": "x"}], [("c", 0, 12, None, None)]),
    ([{"label": "d", "labelId": 4294967297}], [("d", 1, 12, None, None)]),
    ([{"name": "g", "labelId": -1, "datasetId": -4294967295}], [("g", -1, 1, None, None)]),
    ([{"name": "h", "labelId": 9223372036854775808, "datasetId": 1.5}], [("h", 0, 12, None, None)]),
    # The camelCase key decides when present, whatever it holds.
    ([{"label_name": " f ", "labelId": None, "label_id": 3, "createdOn": 5, "created_on": "c",
       "modified_on": "m"}], [("f", 0, 12, None, "m")]),
    # The first string member gives the text: a blank "label" is not rescued.
    ([{"label": "   ", "name": "real"}, {"label": 5, "name": " n "}], [("n", 0, 12, None, None)]),
    # Where the list is found.
    ({"data": {"items": [{"label": "a", "labelId": 1}]}}, [("a", 1, 12, None, None)]),
    ({"data": None, "labels": ["x"]}, [("x", 0, 12, None, None)]),
    ({"data": [], "labels": ["x"]}, []),
    ({"data": 5, "labels": {"x": []}, "items": ["y"]}, [("y", 0, 12, None, None)]),
    ({"result": {"labels": ["z"]}}, [("z", 0, 12, None, None)]),
    ({"result": {"result": ["x"]}}, NO_LIST),
    ({"total": 1}, NO_LIST),
    ("cat", NO_LIST),
    (5, NO_LIST),
    (None, NO_LIST),
]


@pytest.mark.parametrize("answer, expected", ANSWERS)
def test_label_reading(platform, client, answer, expected):
    platform.script(method="GET", path=LABELS, json=answer, repeat=True)
    if isinstance(expected, str):
        for read in (client.get_dataset_labels, client.get_dataset_label_names):
            with pytest.raises(ValueError) as info:
                read(12)
            assert type(info.value) is ValueError and str(info.value) == expected
        return
    labels = client.get_dataset_labels(12)
    assert type(labels) is list and all(type(label) is v.DatasetLabel for label in labels)
    assert [fields(label) for label in labels] == expected
    assert client.get_dataset_label_names(12) == [label for label, *_ in expected]
    assert [(r.method, r.target, r.body) for r in platform.requests()] == [("GET", LABELS, b"")] * 2

