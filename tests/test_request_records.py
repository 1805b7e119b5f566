"""The seven request records: constructors, attributes and `to_api_json`."""
import json
import sys

import pytest

import velto_ryn as v


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


# ---------------------------------------------------------------- JSON texts

@pytest.mark.parametrize("make, text", [
    # Declared field order; "userId" only when not 0 and then first.
    (lambda: v.NewDataset("a", 1, "s", "t"),
     '{"datasetName":"a","datasetType":1,"datasetShortInfo":"s","datasetTags":"t","datasetVerificationType":1}'),
    (lambda: v.NewDataset("a", 1, "s", "t", 7),
     '{"userId":7,"datasetName":"a","datasetType":1,"datasetShortInfo":"s","datasetTags":"t",'
     '"datasetVerificationType":1}'),
    (lambda: v.NewDataset("a", 1, "s", " x , y ", user_id=-1, dataset_verification_type=0),
     '{"userId":-1,"datasetName":"a","datasetType":1,"datasetShortInfo":"s","datasetTags":" x , y ",'
     '"datasetVerificationType":0}'),
    (lambda: v.NewDataset(dataset_tags="t", dataset_short_info="s", dataset_type=Index(3), dataset_name="n"),
     '{"datasetName":"n","datasetType":3,"datasetShortInfo":"s","datasetTags":"t","datasetVerificationType":1}'),
    (lambda: v.UpdateDatasetRequest(), "{}"),
    (lambda: v.UpdateDatasetRequest(remark="r", dataset_status=0), '{"datasetStatus":0,"remark":"r"}'),
    (lambda: v.UpdateDatasetRequest("n", 1, "r", 2, "i"),
     '{"datasetName":"n","datasetStatus":1,"remark":"r","datasetVerificationType":2,"datasetShortInfo":"i"}'),
    # Only the short info is limited.
    (lambda: v.UpdateDatasetRequest(remark="r" * 20000),
     json.dumps({"remark": "r" * 20000}, separators=(",", ":"))),
    (lambda: v.UpdateDatasetLabel(7, "cat"), '{"labelId":7,"label":"cat"}'),
    (lambda: v.UpdateDatasetLabel(True, "Ünïcødé ✓"), '{"labelId":1,"label":"Ünïcødé ✓"}'),
    (lambda: v.UpdateDatasetLabel(-2**31, 'a\tb"c\\d\x01\x1f\n\b\f\r'),
     '{"labelId":-2147483648,"label":"a\\tb\\"c\\\\d\\u0001\\u001f\\n\\b\\f\\r"}'),
    (lambda: v.DeleteDatasetEntities(["e1", "e2"], "gone"), '{"datasetEntityIds":["e1","e2"],"remark":"gone"}'),
    (lambda: v.DeleteDatasetEntities(("b", "a"), "r", 5), '{"datasetEntityIds":["b","a"],"remark":"r","versionId":5}'),
    (lambda: v.DeleteDatasetEntities([], ""), '{"datasetEntityIds":[],"remark":""}'),
    (lambda: v.NewDatasetVersion(), '{"versionAvailability":1}'),
    (lambda: v.NewDatasetVersion(0, "", None), '{"versionAvailability":0,"versionType":""}'),
    (lambda: v.NewDatasetVersion(version_remark="r", version_type="t"),
     '{"versionAvailability":1,"versionType":"t","versionRemark":"r"}'),
    # Entity records: keys sorted, the info's own keys sorted too.
    (lambda: v.NewDatasetEntity("n", "2024-01-01", "algo", {"b": 1, "a": 2}),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"a":2,"b":1},"dsEntityName":"n","labelingAlgo":"algo"}'),
    (lambda: v.NewDatasetEntity("n", "c", "l", None),
     '{"collectedOn":"c","dsEntityInfo":null,"dsEntityName":"n","labelingAlgo":"l"}'),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}, dataset_id=0, user_id=0, location_id=0),
     '{"collectedOn":"c","dsEntityInfo":{},"dsEntityName":"n","labelingAlgo":"l","locationId":0}'),
    (lambda: v.NewDatasetEntity("n", "c", "l", [1], 4, -2, " abc ", 9, {"f.png": "raw"}, "val"),
     '{"collectedOn":"c","datasetId":4,"dsEntityInfo":{"split":"val"},"dsEntityName":"n",'
     '"entitySource":" abc ","filesCategory":{"f.png":"raw"},"labelingAlgo":"l","locationId":9,"userId":-2}'),
    (lambda: v.UpdateDatasetEntity("r"), '{"remark":"r"}'),
    (lambda: v.UpdateDatasetEntity("r", ds_entity_info=None), '{"remark":"r"}'),
    (lambda: v.UpdateDatasetEntity("r", split="test"), '{"dsEntityInfo":{"split":"test"},"remark":"r"}'),
    (lambda: v.UpdateDatasetEntity("r", version_id=0, update_latest_entity=False), '{"remark":"r"}'),
    (lambda: v.UpdateDatasetEntity("r", "n", "src", "c", "l", {"k": [1, 2.5]}, 0, 3, ["x"], 8, True, None),
     '{"collectedOn":"c","dsEntityInfo":{"k":[1,2.5]},"dsEntityName":"n","dsEntityStatus":3,'
     '"entitySource":"src","filesCategory":["x"],"labelingAlgo":"l","locationId":0,"remark":"r",'
     '"updateLatestEntity":true,"versionId":8}'),
    # Numbers come back through the module's own writer.
    (lambda: v.UpdateDatasetEntity("r", ds_entity_info={"big": 2**70, "f": 2.0, "u": 2**64 - 1, "n": -2**63}),
     '{"dsEntityInfo":{"big":1.1805916207174113e21,"f":2.0,"n":-9223372036854775808,'
     '"u":18446744073709551615},"remark":"r"}'),
    # json.dumps turns non-string keys into strings.
    (lambda: v.UpdateDatasetEntity("r", files_category={1: "a", None: "b"}),
     '{"filesCategory":{"1":"a","null":"b"},"remark":"r"}'),
])
def test_to_api_json(make, text):
    assert make().to_api_json() == text


@pytest.mark.parametrize("info", [
    {"split": "train", "other": 1},
    [1, 2], "text", None, 5,
])
def test_split_is_trimmed_and_merged_into_the_info(info):
    new = v.NewDatasetEntity("n", "c", "l", info, split=" \u3000validation\n")
    update = v.UpdateDatasetEntity("r", ds_entity_info=info, split="\tvalidation ")
    expected = {"split": "validation"}
    if isinstance(info, dict):
        expected = dict(info, split="validation")
    assert json.loads(new.to_api_json())["dsEntityInfo"] == expected
    assert json.loads(update.to_api_json())["dsEntityInfo"] == expected


def test_split_keeps_its_case():
    assert json.loads(v.UpdateDatasetEntity("r", split="Train").to_api_json())["dsEntityInfo"] == {"split": "Train"}


def test_info_object_is_held_not_copied():
    info = {"a": 1}
    entity = v.NewDatasetEntity("n", "c", "l", info, split="test")
    assert json.loads(entity.to_api_json())["dsEntityInfo"] == {"a": 1, "split": "test"}
    assert info == {"a": 1}
    assert entity.ds_entity_info is info
    info["b"] = 2  # a later change shows in the next body
    assert json.loads(entity.to_api_json())["dsEntityInfo"] == {"a": 1, "b": 2, "split": "test"}

    category = {"f": "x"}
    update = v.UpdateDatasetEntity("r", ds_entity_info=info, files_category=category)
    assert update.ds_entity_info is info and update.files_category is category


# ------------------------------------------------------------- entity rules

SPLIT_ERROR = "split must be a non-empty string (e.g. 'train', 'validation', 'test')"
SHORT_SOURCE = "source must be at least 3 characters"
LONG_SOURCE = "Entity source must be at most 100 characters."


@pytest.mark.parametrize("source, error", [
    ("  ab  ", SHORT_SOURCE),  # six characters, two after trimming
    ("", SHORT_SOURCE),
    ("\u3000\u00a0ab\u2003", SHORT_SOURCE),
    (" abc ", None),
    (" " + "s" * 100 + " ", None),
    ("é" * 100, None),
    ("\U0001F600" * 100, None),
    ("s" * 101, LONG_SOURCE),
    ("\u3000" + "s" * 101, LONG_SOURCE),
])
def test_entity_source_length(source, error):
    for record in (v.NewDatasetEntity("n", "c", "l", {}, entity_source=source),
                   v.UpdateDatasetEntity("r", entity_source=source)):
        if error is None:
            assert json.loads(record.to_api_json())["entitySource"] == source
        else:
            with pytest.raises(ValueError) as info:
                record.to_api_json()
            assert str(info.value) == error


@pytest.mark.parametrize("split", ["", "   ", "\u2028\t"])
def test_empty_split_is_refused(split):
    for record in (v.NewDatasetEntity("n", "c", "l", {}, split=split), v.UpdateDatasetEntity("r", split=split)):
        with pytest.raises(ValueError) as info:
            record.to_api_json()
        assert str(info.value) == SPLIT_ERROR


NAN_INFO = {"x": float("nan")}


@pytest.mark.parametrize("make, error, message", [
    # NewDatasetEntity: info, then split, then source, then files category.
    (lambda: v.NewDatasetEntity("n", "c", "l", NAN_INFO, entity_source="a", split="", files_category={1j}),
     ValueError, "Value is not JSON-serializable: "),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}, entity_source="a", split="", files_category={1j}),
     ValueError, SPLIT_ERROR),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}, entity_source="a", files_category={1j}),
     ValueError, SHORT_SOURCE),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}, files_category=[float("inf")]),
     ValueError, "Value is not JSON-serializable: "),
    # UpdateDatasetEntity: source, then info, then split, then files category.
    (lambda: v.UpdateDatasetEntity("r", entity_source="a", ds_entity_info=NAN_INFO, split="", files_category={1j}),
     ValueError, SHORT_SOURCE),
    (lambda: v.UpdateDatasetEntity("r", ds_entity_info=NAN_INFO, split="", files_category={1j}),
     ValueError, "Value is not JSON-serializable: "),
    (lambda: v.UpdateDatasetEntity("r", split=" ", files_category={1j}),
     ValueError, SPLIT_ERROR),
    (lambda: v.UpdateDatasetEntity("r", files_category={1j}),
     TypeError, "Object of type set is not JSON serializable"),
    # json.dumps's own errors pass unchanged.
    (lambda: v.NewDatasetEntity("n", "c", "l", {"s": {1}}), TypeError, "Object of type set is not JSON serializable"),
])
def test_entity_failure_order(make, error, message):
    with pytest.raises(error) as info:
        make().to_api_json()
    assert type(info.value) is error
    assert str(info.value).startswith(message)


def test_circular_info_raises_the_error_of_dumps():
    info = {}
    info["self"] = info
    with pytest.raises(ValueError, match="Circular reference detected"):
        v.UpdateDatasetEntity("r", ds_entity_info=info).to_api_json()


# ------------------------------------------------------------ short info

LIMIT_ERROR = "datasetShortInfo must be at most 10000 characters"


@pytest.mark.parametrize("short_info, ok", [
    ("x" * 10000, True),
    ("x" * 10001, False),
    ("é" * 10000, True),  # 20000 UTF-8 bytes
    ("\U0001F600" * 10000, True),  # 20000 UTF-16 units
    ("é" * 10001, False),
    (" " * 10001, False),  # nothing is trimmed
    ("", True),
])
def test_short_info_limit(short_info, ok):
    records = [v.NewDataset("n", 1, short_info, "t"), v.UpdateDatasetRequest(dataset_short_info=short_info)]
    for record in records:  # construction always succeeds
        if ok:
            assert json.loads(record.to_api_json())["datasetShortInfo"] == short_info
        else:
            with pytest.raises(ValueError) as info:
                record.to_api_json()
            assert str(info.value) == LIMIT_ERROR


def test_over_long_short_info_is_accepted_by_assignment():
    record = v.UpdateDatasetRequest(dataset_short_info="ok")
    record.dataset_short_info = "x" * 10001
    with pytest.raises(ValueError, match=LIMIT_ERROR):
        record.to_api_json()
    record.dataset_short_info = None
    assert record.to_api_json() == "{}"


# ----------------------------------------------------- constructor arguments

@pytest.mark.parametrize("call, error, message", [
    (lambda: v.NewDataset("a", 1, "s"), TypeError,
     "NewDataset.__new__() missing 1 required positional argument: 'dataset_tags'"),
    (lambda: v.NewDataset("a", 1, "s", "t", user_id=None), TypeError,
     "argument 'user_id': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: v.NewDataset("a", 1.0, "s", "t"), TypeError,
     "argument 'dataset_type': 'float' object cannot be interpreted as an integer"),
    (lambda: v.NewDataset("a", 2**31, "s", "t"), OverflowError, None),
    (lambda: v.NewDataset("a", 1, "s", "t", 0, 1, 9), TypeError,
     "NewDataset.__new__() takes from 4 to 6 positional arguments but 7 were given"),
    (lambda: v.UpdateDatasetRequest(remark=b"r"), TypeError,
     "argument 'remark': 'bytes' object cannot be converted to 'str'"),
    (lambda: v.UpdateDatasetRequest(status=1), TypeError,
     "UpdateDatasetRequest.__new__() got an unexpected keyword argument 'status'"),
    (lambda: v.UpdateDatasetLabel("7", "x"), TypeError,
     "argument 'label_id': 'str' object cannot be interpreted as an integer"),
    (lambda: v.UpdateDatasetLabel(2**31, "x"), OverflowError, None),
    (lambda: v.UpdateDatasetLabel(-2**31 - 1, "x"), OverflowError, None),
    (lambda: v.UpdateDatasetLabel(1, label=None), TypeError,
     "argument 'label': 'NoneType' object cannot be converted to 'str'"),
    (lambda: v.DeleteDatasetEntities("abc", "r"), TypeError,
     "argument 'dataset_entity_ids': 'str' object cannot be converted to a list; pass a list of items"),
    (lambda: v.DeleteDatasetEntities(["a", 1], "r"), TypeError,
     "argument 'dataset_entity_ids': 'int' object cannot be converted to 'str'"),
    (lambda: v.DeleteDatasetEntities(5, "r"), TypeError,
     "argument 'dataset_entity_ids': 'int' object cannot be converted to 'Sequence'"),
    (lambda: v.DeleteDatasetEntities([], "r", "1"), TypeError,
     "argument 'version_id': 'str' object cannot be interpreted as an integer"),
    (lambda: v.NewDatasetVersion(None), TypeError,
     "argument 'version_availability': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: v.NewDatasetVersion(version_type=b"t"), TypeError,
     "argument 'version_type': 'bytes' object cannot be converted to 'str'"),
    (lambda: v.NewDatasetEntity("n", "c", "l"), TypeError,
     "NewDatasetEntity.__new__() missing 1 required positional argument: 'ds_entity_info'"),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}, dataset_id=None), TypeError,
     "argument 'dataset_id': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}, location_id=2**31), OverflowError, None),
    (lambda: v.UpdateDatasetEntity("r", update_latest_entity=1), TypeError,
     "argument 'update_latest_entity': 'int' object cannot be converted to 'bool'"),
    (lambda: v.UpdateDatasetEntity("r", version_id=None), TypeError,
     "argument 'version_id': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: v.UpdateDatasetEntity(None), TypeError,
     "argument 'remark': 'NoneType' object cannot be converted to 'str'"),
])
def test_constructor_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_none_leaves_optional_fields_unset():
    record = v.NewDatasetEntity("n", "c", "l", {}, entity_source=None, location_id=None, files_category=None,
                                split=None)
    assert (record.entity_source, record.location_id, record.files_category, record.split) == (None,) * 4
    update = v.UpdateDatasetEntity("r", None, None, None, None, None, None, None, None)
    assert update.to_api_json() == '{"remark":"r"}'


def test_numpy_bool_is_a_bool():
    numpy = pytest.importorskip("numpy")
    record = v.UpdateDatasetEntity("r", update_latest_entity=numpy.bool_(True))
    assert record.update_latest_entity is True
    record.update_latest_entity = numpy.bool_(False)
    assert record.to_api_json() == '{"remark":"r"}'


# -------------------------------------------------------------- attributes

@pytest.mark.parametrize("make, name, value, expected_json", [
    (lambda: v.NewDataset("a", 1, "s", "t"), "user_id", Index(5), '"userId":5'),
    (lambda: v.NewDataset("a", 1, "s", "t"), "dataset_tags", "x,y", '"datasetTags":"x,y"'),
    (lambda: v.UpdateDatasetRequest(remark="r"), "dataset_status", -2**31, '"datasetStatus":-2147483648'),
    (lambda: v.UpdateDatasetLabel(1, "a"), "label", "b", '"label":"b"'),
    (lambda: v.DeleteDatasetEntities([], "r"), "version_id", 0, '"versionId":0'),
    (lambda: v.DeleteDatasetEntities([], "r"), "dataset_entity_ids", ("x", "y"), '"datasetEntityIds":["x","y"]'),
    (lambda: v.NewDatasetVersion(), "version_availability", 2, '"versionAvailability":2'),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}), "location_id", 0, '"locationId":0'),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}), "ds_entity_info", None, '"dsEntityInfo":null'),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}), "files_category", {"a": "b"}, '"filesCategory":{"a":"b"}'),
    (lambda: v.UpdateDatasetEntity("r"), "update_latest_entity", True, '"updateLatestEntity":true'),
    (lambda: v.UpdateDatasetEntity("r"), "split", "test", '"dsEntityInfo":{"split":"test"}'),
])
def test_assignment_changes_the_body(make, name, value, expected_json):
    record = make()
    setattr(record, name, value)
    assert expected_json in record.to_api_json()


@pytest.mark.parametrize("make, name, value, error, message", [
    (lambda: v.NewDataset("a", 1, "s", "t"), "user_id", None, TypeError,
     "argument 'user_id': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: v.NewDataset("a", 1, "s", "t"), "dataset_type", 2**31, OverflowError, None),
    (lambda: v.NewDataset("a", 1, "s", "t"), "dataset_name", 5, TypeError,
     "argument 'dataset_name': 'int' object cannot be converted to 'str'"),
    (lambda: v.UpdateDatasetRequest(remark="r"), "dataset_status", 1.5, TypeError,
     "argument 'dataset_status': 'float' object cannot be interpreted as an integer"),
    (lambda: v.DeleteDatasetEntities(["a"], "r"), "dataset_entity_ids", "ab", TypeError,
     "argument 'dataset_entity_ids': 'str' object cannot be converted to a list; pass a list of items"),
    (lambda: v.NewDatasetVersion(), "version_availability", None, TypeError,
     "argument 'version_availability': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: v.UpdateDatasetEntity("r"), "update_latest_entity", 1, TypeError,
     "argument 'update_latest_entity': 'int' object cannot be converted to 'bool'"),
    (lambda: v.UpdateDatasetEntity("r"), "remark", None, TypeError,
     "argument 'remark': 'NoneType' object cannot be converted to 'str'"),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}), "user_id", None, TypeError,
     "argument 'user_id': 'NoneType' object cannot be interpreted as an integer"),
])
def test_failed_assignment_keeps_the_value(make, name, value, error, message):
    record = make()
    before = record.to_api_json()
    with pytest.raises(error) as info:
        setattr(record, name, value)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert record.to_api_json() == before


ALL_FIELDS = [
    (lambda: v.NewDataset("a", 1, "s", "t"),
     ["user_id", "dataset_name", "dataset_type", "dataset_short_info", "dataset_tags", "dataset_verification_type"]),
    (lambda: v.UpdateDatasetRequest(remark="r"),
     ["dataset_name", "dataset_status", "remark", "dataset_verification_type", "dataset_short_info"]),
    (lambda: v.NewDatasetEntity("n", "c", "l", {}, files_category={}),
     ["dataset_id", "user_id", "ds_entity_name", "entity_source", "collected_on", "labeling_algo", "location_id",
      "split", "ds_entity_info", "files_category"]),
    (lambda: v.UpdateDatasetEntity("r", ds_entity_info={}, files_category={}),
     ["ds_entity_name", "entity_source", "collected_on", "labeling_algo", "location_id", "ds_entity_status",
      "remark", "version_id", "update_latest_entity", "split", "ds_entity_info", "files_category"]),
    (lambda: v.UpdateDatasetLabel(1, "a"), ["label_id", "label"]),
    (lambda: v.DeleteDatasetEntities(["a"], "r", 3), ["dataset_entity_ids", "remark", "version_id"]),
    (lambda: v.NewDatasetVersion(1, "t", "r"), ["version_availability", "version_type", "version_remark"]),
]


@pytest.mark.parametrize("make, names", ALL_FIELDS)
def test_deleting_any_attribute_is_refused(make, names):
    record = make()
    for name in names:
        before = getattr(record, name)
        with pytest.raises(AttributeError) as info:
            delattr(record, name)
        assert str(info.value) == "can't delete attribute"
        assert getattr(record, name) == before


def test_attribute_reads():
    record = v.NewDataset("a", 1, "s", "t")
    assert (record.user_id, record.dataset_name, record.dataset_type, record.dataset_short_info,
            record.dataset_tags, record.dataset_verification_type) == (0, "a", 1, "s", "t", 1)
    update = v.UpdateDatasetRequest(remark="r")
    assert (update.dataset_name, update.dataset_status, update.remark) == (None, None, "r")
    update.remark = None
    assert update.remark is None and update.to_api_json() == "{}"
    version = v.NewDatasetVersion()
    assert (version.version_availability, version.version_type, version.version_remark) == (1, None, None)
    entity = v.UpdateDatasetEntity("r")
    assert (entity.version_id, entity.update_latest_entity, entity.ds_entity_info, entity.files_category) == \
        (0, False, None, None)


def test_entity_id_list_is_never_shared():
    ids = ["a", "b"]
    record = v.DeleteDatasetEntities(ids, "r")
    ids.append("c")
    read = record.dataset_entity_ids
    assert read == ["a", "b"] and type(read) is list
    read.append("z")
    assert record.dataset_entity_ids == ["a", "b"]
    assert record.dataset_entity_ids is not record.dataset_entity_ids


def test_records_have_no_instance_dict():
    record = v.UpdateDatasetLabel(1, "a")
    with pytest.raises(AttributeError):
        record.other = 1


def test_to_api_json_doc_and_signatures():
    assert v.NewDataset.to_api_json.__doc__ == \
        "Serialize to the JSON string expected by the dataset service (camelCase keys)."
    assert v.NewDataset.to_api_json.__text_signature__ == "($self)"
    assert v.UpdateDatasetLabel.to_api_json.__doc__ is None
    assert v.NewDatasetEntity.__text_signature__ == (
        "(ds_entity_name, collected_on, labeling_algo, ds_entity_info, dataset_id=0, user_id=0, "
        "entity_source=None, location_id=None, files_category=None, split=None)")


# ---------------------------------------------------------------- borrows

class RenamingDict(dict):
    """A dict whose items() runs while to_api_json holds its shared borrow."""

    def __init__(self, record, value):
        super().__init__(a=1)
        self.record = record
        self.value = value
        self.seen = None

    def items(self):
        try:
            self.record.remark = self.value
        except Exception as e:  # noqa: BLE001 - the test looks at what was raised
            self.seen = e
        return super().items()


def test_assignment_during_serialization_is_refused():
    record = v.UpdateDatasetEntity("old")
    info = RenamingDict(record, "new")
    record.ds_entity_info = info
    assert record.to_api_json() == '{"dsEntityInfo":{"a":1},"remark":"old"}'
    assert type(info.seen) is RuntimeError and str(info.seen) == "Already borrowed"
    # The value is converted before the borrow: a bad type is a TypeError.
    info.value = 5
    record.to_api_json()
    assert type(info.seen) is TypeError
    assert str(info.seen) == "argument 'remark': 'int' object cannot be converted to 'str'"
    assert record.remark == "old"


class Sentinel:
    """Reads the record from __del__, which runs while the setter holds it."""

    def __init__(self, record, log):
        self.record = record
        self.log = log

    def __del__(self):
        try:
            self.log.append(self.record.ds_entity_name)
        except Exception as e:  # noqa: BLE001
            self.log.append(e)


def test_reading_during_assignment_is_refused():
    record = v.NewDatasetEntity("n", "c", "l", None)
    log = []
    record.ds_entity_info = Sentinel(record, log)
    record.ds_entity_info = {}  # the old object goes away inside the setter
    assert len(log) == 1 and type(log[0]) is RuntimeError and str(log[0]) == "Already mutably borrowed"
    assert record.ds_entity_info == {}


# ------------------------------------------------------------ references

@pytest.mark.parametrize("use", [
    lambda info, cat: v.NewDatasetEntity("n", "c", "l", info, files_category=cat, split="t").to_api_json(),
    lambda info, cat: v.UpdateDatasetEntity("r", ds_entity_info=info, files_category=cat).to_api_json(),
    lambda info, cat: (v.NewDatasetEntity("n", "c", "l", info, files_category=cat).ds_entity_info,
                       v.UpdateDatasetEntity("r", ds_entity_info=info, files_category=cat).files_category),
    lambda info, cat: [setattr(r, name, value)
                       for r in (v.NewDatasetEntity("n", "c", "l", info, files_category=cat),
                                 v.UpdateDatasetEntity("r", ds_entity_info=cat, files_category=info))
                       for name, value in (("ds_entity_info", cat), ("files_category", None),
                                           ("files_category", info), ("ds_entity_info", info))],
    # A failed constructor or serialization drops what it had taken.
    lambda info, cat: pytest.raises(TypeError, v.NewDatasetEntity, "n", "c", "l", info, files_category=cat,
                                    split=1),
    lambda info, cat: pytest.raises(ValueError, v.UpdateDatasetEntity("r", ds_entity_info=info,
                                                                      files_category=cat, split=" ").to_api_json),
])
def test_held_objects_are_released_once(use):
    info, cat = {"a": 1}, {"f": "x"}
    before = sys.getrefcount(info), sys.getrefcount(cat)
    for _ in range(50):
        use(info, cat)
    assert (sys.getrefcount(info), sys.getrefcount(cat)) == before
