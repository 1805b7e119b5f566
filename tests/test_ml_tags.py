"""The three ML tag functions of the module."""
import pytest

import velto_ryn

CATALOG = ["Image Classification", "Object Detection"]
FIRST_TAG = ("The first tag must be a predefined ML tag for this type (Label Studio / CVAT use the first "
             "predefined tag). Got first={}. Use join_ml_tags(primary, *custom) or "
             "ensure_primary_ml_tag_first(tags, primary).")
EMPTY_CATALOG = "predefined_display_values is empty — fetch via client.list_predefined_ml_tags(type_id) first"


@pytest.mark.parametrize("primary, extras, expected", [
    ("Image Classification", ("cats, dogs", "Cats"), "Image Classification,cats,dogs"),
    ("  Image Classification  ", (), "Image Classification"),
    ("Image Classification", ("image-classification!", " , ,", "x,X , y"), "Image Classification,x,y"),
    ("A", ("a b", "A-B", "a_b"), "A,a b"),
])
def test_join_ml_tags(primary, extras, expected):
    assert velto_ryn.join_ml_tags(primary, *extras) == expected


@pytest.mark.parametrize("tags, primary, expected", [
    ("a, Image Classification, b", "image classification", "image classification,a,b"),
    ("", "  Image Classification ", "Image Classification"),
    ("x, x, IMAGE_CLASSIFICATION!", "Image Classification", "Image Classification,x,x"),
])
def test_ensure_primary_ml_tag_first(tags, primary, expected):
    assert velto_ryn.ensure_primary_ml_tag_first(tags, primary) == expected


@pytest.mark.parametrize("tags, catalog, first, message", [
    (" , ,", CATALOG, True, "At least one tag is required."),
    ("Image Classification", [], True, EMPTY_CATALOG),
    ("Image Classification", ["!!", " "], True, EMPTY_CATALOG),
    ("my tag", CATALOG, True,
     'Tags must include at least one predefined ML tag for this type. Got ["my tag"]; '
     'catalog examples: ["Image Classification", "Object Detection"]'),
    ('say "hi"\\', ["a", "b", "c", "d", "e", "f"], True,
     'Tags must include at least one predefined ML tag for this type. Got ["say \\"hi\\"\\\\"]; '
     'catalog examples: ["a", "b", "c", "d", "e"]'),
    ("my tag, Image Classification", CATALOG, True, FIRST_TAG.format('"my tag"')),
])
def test_validate_ml_tags_failures(tags, catalog, first, message):
    with pytest.raises(ValueError) as info:
        velto_ryn.validate_ml_tags(tags, catalog, first)
    assert str(info.value) == message


@pytest.mark.parametrize("tags, catalog, kwargs", [
    ("image_classification", CATALOG, {}),
    ("image-classification, my tag", CATALOG, {}),
    ("  Image   Classification , x", CATALOG, {}),
    ("my tag, Image Classification", CATALOG, {"require_primary_first": False}),
    ("Object Detection", ("Object Detection",), {}),
])
def test_validate_ml_tags_passes(tags, catalog, kwargs):
    assert velto_ryn.validate_ml_tags(tags, catalog, **kwargs) is None


@pytest.mark.parametrize("call, message", [
    (lambda: velto_ryn.join_ml_tags(" "),
     "primary_ml_tag must be a non-empty predefined display value (e.g. 'Image Classification' for dataset_type=1)"),
    # The primary is judged before any extra is looked at.
    (lambda: velto_ryn.join_ml_tags("\t", "x", 5),
     "primary_ml_tag must be a non-empty predefined display value (e.g. 'Image Classification' for dataset_type=1)"),
    (lambda: velto_ryn.ensure_primary_ml_tag_first("a", "\u3000"), "primary_ml_tag must be non-empty"),
])
def test_blank_primary(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_join_ml_tags_extras_must_be_texts():
    with pytest.raises(TypeError) as info:
        velto_ryn.join_ml_tags("Image Classification", "x", 5)
    assert str(info.value) == "'int' object cannot be converted to 'str'"
