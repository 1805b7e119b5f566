"""Vision transforms over Pillow, NumPy and torch."""
import collections.abc
import gc
import math
import sys
import types

import numpy
import pytest
import torch
from PIL import Image

import velto_ryn

# ---- the seeded generator, written out from its definition -----------------
# (PCG32 key expansion of the seed, ChaCha with 12 rounds and a 64-bit block
# counter, floats from the top 24 bits, integers by widening multiplication
# with rejection), so the transforms' decisions are checked against an
# independent derivation.

M32, M64 = (1 << 32) - 1, (1 << 64) - 1


def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def _pcg_key(seed):
    state, key = seed, []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & M64
        x = (((state >> 18) ^ state) >> 27) & M32
        r = state >> 59
        key.append(((x >> r) | (x << (32 - r))) & M32)
    return key


def _chacha12_block(key, counter):
    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, *key, counter & M32, counter >> 32, 0, 0]
    x = list(s)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 7)
    for _ in range(6):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, s)]


class Reference:
    def __init__(self, seed):
        self.key, self.counter, self.words = _pcg_key(seed), 0, []
        self.used = 0

    def word(self):
        if not self.words:
            self.words = _chacha12_block(self.key, self.counter)
            self.counter += 1
        self.used += 1
        return self.words.pop(0)

    def unit(self):
        return (self.word() >> 8) * 2.0 ** -24

    def uniform(self, k):
        n = k + 1
        zone = ((n << (32 - n.bit_length())) - 1) & M32
        while True:
            product = self.word() * n
            if product & M32 <= zone:
                return product >> 32


def test_reference_generator_pins_known_decisions():
    # Written down once from the definition; guards the reference itself.
    reference = Reference(42)
    assert [reference.unit() < 0.5 for _ in range(12)] == [
        True, False, True, False, False, False, False, True, False, True, False, True]
    reference = Reference(7)
    assert [(reference.uniform(6), reference.uniform(5)) for _ in range(3)] == [(0, 0), (4, 3), (4, 1)]


# ---- images ------------------------------------------------------------------

def coded_image(width, height):
    """An RGB image whose pixel (x, y) encodes its own position."""
    image = Image.new("RGB", (width, height))
    image.putdata([(x, y, 7) for y in range(height) for x in range(width)])
    return image


def origin(image):
    """The source position of an image's top-left pixel."""
    r, g, _ = image.getpixel((0, 0))
    return r, g


@pytest.fixture
def png(tmp_path):
    path = tmp_path / "grey.png"
    Image.new("L", (6, 4), 200).save(path)
    return str(path)


def vision_to_tensor():
    # The module attribute ToTensor is the text transform registered later.
    return next(t for t in gc.get_objects() if type(t) is type and t.__name__ == "ToTensor"
                and t.__module__ == "builtins" and t is not velto_ryn.ToTensor)


VisionToTensor = vision_to_tensor()


def sample(path):
    return {"entity_id": "e1", "files": [types.SimpleNamespace(file=path)], "annotations": {}}


# ---- image input ---------------------------------------------------------------

def test_load_image_from_a_sample_dict_caches_the_image(png, tmp_path):
    load = velto_ryn.LoadImage()
    item = sample(png)
    assert load(item) is item
    image = item["image"]
    assert image.mode == "RGB" and image.size == (6, 4)
    (tmp_path / "grey.png").unlink()
    assert load(input=item) is item and item["image"] is image  # not opened again


def test_a_cached_value_without_crop_is_replaced(png):
    item = sample(png)
    item["image"] = types.SimpleNamespace(resize=None)
    velto_ryn.LoadImage()(item)
    assert item["image"].mode == "RGB"


def test_load_image_inputs(png):
    load = velto_ryn.LoadImage()
    grey = Image.new("L", (2, 2))
    assert load(grey) is grey  # an image is never converted
    loaded = load(png)
    assert loaded.mode == "RGB" and loaded.size == (6, 4)
    duck = types.SimpleNamespace(resize=1, crop=2)
    assert load(duck) is duck


class FileSequence(collections.abc.Sequence):
    def __init__(self, *files):
        self.files = files

    def __getitem__(self, index):
        return self.files[index]

    def __len__(self):
        return len(self.files)


def test_files_may_be_any_sequence(png):
    item = {"files": FileSequence(types.SimpleNamespace(file=png))}
    assert velto_ryn.LoadImage()(item)["image"].size == (6, 4)
    item = {"files": (types.SimpleNamespace(file=png), types.SimpleNamespace(file="unused"))}
    assert velto_ryn.LoadImage()(item)["image"].size == (6, 4)


@pytest.mark.parametrize("item, message", [
    ({}, "Sample is missing key 'files'"),
    ({"image": None}, "Sample is missing key 'files'"),
    ({"files": None}, "Sample['files'] is None; expected a list of ItemFile objects"),
    ({"files": 3}, "Sample['files'] must be a sequence of ItemFile objects"),
    ({"files": {0: types.SimpleNamespace(file="x")}}, "Sample['files'] must be a sequence of ItemFile objects"),
    ({"files": []}, "Sample['files'] is empty; expected at least one file"),
    ({"files": ""}, "Sample['files'] is empty; expected at least one file"),
    ({"files": FileSequence()}, "Sample['files'] is empty; expected at least one file"),
    ({"files": "abc"}, "Sample['files'][0] must have a string attribute 'file' (path)"),
    ({"files": [types.SimpleNamespace(file=b"x.png")]}, "Sample['files'][0] must have a string attribute 'file' (path)"),
    ({"files": [object()]}, "Sample['files'][0] must have a string attribute 'file' (path)"),
])
def test_sample_dict_errors(item, message):
    with pytest.raises(ValueError) as caught:
        velto_ryn.LoadImage()(item)
    assert str(caught.value) == message


class BrokenSize:
    resize = crop = None

    def __init__(self, size):
        self.size = size


@pytest.mark.parametrize("transform, value, error, message", [
    (velto_ryn.LoadImage(), 5, ValueError, "^Expected a PIL.Image, a sample dict, or an image path string$"),
    (velto_ryn.LoadImage(), None, ValueError, "^Expected a PIL.Image"),
    (velto_ryn.LoadImage(), b"x.png", ValueError, "^Expected a PIL.Image"),
    (velto_ryn.LoadImage(), "/nonexistent/x.png", FileNotFoundError, "x.png"),
    (velto_ryn.Resize(0, 4), Image.new("RGB", (4, 4)), ValueError, "height and width must be > 0"),
    (velto_ryn.CenterCrop(1, 1), Image.new("RGB", (0, 0)), ValueError,
     r"^CenterCrop size \(1, 1\) exceeds image size \(0, 0\)$"),
    (velto_ryn.CenterCrop(1, 1), BrokenSize((3,)), ValueError, "^PIL image has invalid 'size'$"),
    (velto_ryn.CenterCrop(1, 1), BrokenSize((3.0, 3)), ValueError, "^PIL image has invalid 'size'$"),
    (velto_ryn.CenterCrop(1, 1), BrokenSize((-1, 3)), ValueError, "^PIL image has invalid 'size'$"),
    (velto_ryn.CenterCrop(1, 1), BrokenSize([3, 3]), ValueError, "^PIL image has invalid 'size'$"),
    (velto_ryn.CenterCrop(1, 1), types.SimpleNamespace(resize=1, crop=2), AttributeError, "size"),
    (velto_ryn.RandomCrop(1, 1), Image.new("RGB", (0, 0)), ValueError,
     r"^RandomCrop size \(1, 1\) exceeds image size \(0, 0\)$"),
    (VisionToTensor(), Image.new("L", (3, 3)), RuntimeError, "permute"),
    (VisionToTensor(), Image.new("I;16", (3, 3)), TypeError, "uint16"),
    (velto_ryn.Normalize([0.5] * 3, [0.5] * 3), torch.zeros(2, 4, 4), RuntimeError, "size of tensor"),
    (velto_ryn.Normalize([0.5], [0.5]), "a.png", AttributeError, "__sub__"),
    (velto_ryn.Normalize([0.5], [0.5]), Image.new("RGB", (2, 2)), AttributeError, "__sub__"),
])
def test_bad_input_is_a_clear_python_error(transform, value, error, message):
    with pytest.raises(error, match=message):
        transform(value)


def test_an_unreadable_file_is_pillows_error(tmp_path):
    empty = tmp_path / "empty.png"
    empty.write_bytes(b"")
    from PIL import UnidentifiedImageError
    with pytest.raises(UnidentifiedImageError):
        velto_ryn.LoadImage()(str(empty))


# ---- fixed transforms ---------------------------------------------------------

def test_resize_takes_height_then_width(png):
    resized = velto_ryn.Resize(32, 64)(Image.new("RGB", (100, 50)))
    assert resized.size == (64, 32)
    item = sample(png)
    assert velto_ryn.Resize(height=2, width=3)(item) is item
    assert item["image"].size == (3, 2)
    assert velto_ryn.Resize(5, 5)(png).size == (5, 5)


@pytest.mark.parametrize("size, crop, expected_origin", [
    ((10, 10), (3, 3), (3, 3)),
    ((4, 4), (3, 3), (0, 0)),       # odd remainders round down
    ((9, 7), (7, 9), (0, 0)),       # the whole image
    ((12, 8), (2, 4), (4, 3)),
])
def test_center_crop_box(size, crop, expected_origin):
    cropped = velto_ryn.CenterCrop(*crop)(coded_image(*size))
    assert cropped.size == (crop[1], crop[0])
    assert origin(cropped) == expected_origin


def test_center_crop_reports_heights_first():
    with pytest.raises(ValueError) as caught:
        velto_ryn.CenterCrop(3, 3)(Image.new("RGB", (2, 10)))
    assert str(caught.value) == "CenterCrop size (3, 3) exceeds image size (10, 2)"


def test_to_tensor_scales_to_unit_range_channels_first(png):
    image = Image.new("RGB", (3, 2), (255, 51, 0))
    tensor = VisionToTensor()(image)
    assert tensor.dtype == torch.float32 and tensor.shape == (3, 2, 3)
    assert torch.allclose(tensor[:, 0, 0], torch.tensor([1.0, 0.2, 0.0]))
    item = sample(png)
    assert VisionToTensor()(item) is item
    assert item["tensor"].shape == (3, 4, 6) and item["image"].size == (6, 4)
    assert VisionToTensor()(Image.new("RGB", (0, 0))).shape == (3, 0, 0)


def test_normalize_per_channel():
    normalize = velto_ryn.Normalize([0.5, 0.0], (0.25, 2))
    out = normalize(torch.ones(2, 2, 2))
    assert torch.allclose(out[0], torch.full((2, 2), 2.0)) and torch.allclose(out[1], torch.full((2, 2), 0.5))
    item = {"tensor": torch.zeros(2, 1, 1)}
    assert normalize(item) is item
    assert item["tensor"].flatten().tolist() == [-2.0, 0.0]
    with pytest.raises(ValueError, match=r"^Sample is missing key 'tensor'; run ToTensor first$"):
        normalize({"image": Image.new("RGB", (1, 1))})


@pytest.mark.parametrize("args, error, message", [
    (([0.5], [0.5, 0.5]), ValueError, "^Normalize requires mean and std with same length$"),
    (([], []), ValueError, "^Normalize requires non-empty mean/std$"),
    (("ab", [0.5]), TypeError, "^argument 'mean': 'str' object cannot be converted to a list"),
    (([0.5], ["x"]), TypeError, "^argument 'std': must be real number, not str$"),
    (([0.5], 0.5), TypeError, "^argument 'std': 'float' object cannot be converted to 'Sequence'$"),
])
def test_normalize_constructor_errors(args, error, message):
    with pytest.raises(error, match=message):
        velto_ryn.Normalize(*args)


@pytest.mark.parametrize("cls, args, error, message", [
    (velto_ryn.Resize, (-1, 2), OverflowError, ""),
    (velto_ryn.Resize, (2 ** 32, 2), OverflowError, ""),
    (velto_ryn.CenterCrop, ("3", 2), TypeError, "^argument 'height': "),
    (velto_ryn.Compose, ("ab",), TypeError, "^argument 'transforms': 'str' object cannot be converted to a list"),
    (velto_ryn.LoadImage, (1,), TypeError, "takes 0 positional arguments but 1 was given"),
])
def test_constructor_argument_errors(cls, args, error, message):
    with pytest.raises(error, match=message):
        cls(*args)


def test_compose_chains_and_passes_errors_through(png):
    assert velto_ryn.Compose([])(png) is png
    pipeline = velto_ryn.Compose((velto_ryn.LoadImage(), velto_ryn.CenterCrop(4, 4), VisionToTensor(),
                                  velto_ryn.Normalize([0.5] * 3, [0.5] * 3)))
    item = sample(png)
    assert pipeline(item) is item
    assert item["tensor"].shape == (3, 4, 4)
    assert torch.allclose(item["tensor"], torch.full((3, 4, 4), (200 / 255 - 0.5) / 0.5))
    calls = []
    failing = velto_ryn.Compose([lambda x: calls.append(x) or x, lambda x: 1 / 0, calls.append])
    with pytest.raises(ZeroDivisionError):
        failing("in")
    assert calls == ["in"]
    # Nested compositions call back into transforms while each is borrowed.
    inner = velto_ryn.Compose([lambda x: x + 1])
    assert velto_ryn.Compose([inner, inner])(1) == 3


def test_without_pillow_images_cannot_load_but_normalize_still_works(monkeypatch, png):
    monkeypatch.setitem(sys.modules, "PIL", None)
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    for transform in (velto_ryn.LoadImage(), velto_ryn.Resize(1, 1), velto_ryn.RandomCrop(1, 1)):
        with pytest.raises(ValueError, match=r"^PIL is required for vision transforms \(pip install pillow\)$"):
            transform(png)
    assert velto_ryn.Normalize([1.0], [1.0])(torch.ones(1, 1, 1)).item() == 0.0


@pytest.mark.parametrize("blocked, message", [
    ("numpy", "numpy is required for ToTensor (pip install numpy)"),
    ("torch", "torch is required for ToTensor (pip install torch)"),
])
def test_to_tensor_names_the_missing_package(monkeypatch, blocked, message):
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ValueError) as caught:
        VisionToTensor()(Image.new("RGB", (1, 1)))
    assert str(caught.value) == message
    if blocked == "torch":
        with pytest.raises(ValueError, match=r"^torch is required for Normalize \(pip install torch\)$"):
            velto_ryn.Normalize([1.0], [1.0])(numpy.ones((1, 1, 1)))


# ---- random transforms -------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 42, 2 ** 64 - 1])
@pytest.mark.parametrize("p", [0.5, 0.25])
def test_seeded_flips_follow_the_generator(seed, p):
    image = coded_image(4, 3)
    reference = Reference(seed)
    flip = velto_ryn.RandomHorizontalFlip(p, seed)
    expected = [reference.unit() < numpy.float32(p) for _ in range(40)]
    flipped = [flip(image) is not image for _ in range(40)]
    assert flipped == expected
    assert any(flipped) and not all(flipped)
    # The same seed starts the same sequence again; another generally differs.
    again = velto_ryn.RandomHorizontalFlip(p=p, seed=seed)
    assert [again(image) is not image for _ in range(40)] == expected
    other = velto_ryn.RandomHorizontalFlip(p, seed ^ 1)
    assert [other(image) is not image for _ in range(40)] != expected


def test_flip_directions():
    image = coded_image(4, 3)
    horizontal = velto_ryn.RandomHorizontalFlip(p=1)(image)
    vertical = velto_ryn.RandomVerticalFlip(p=1.0, seed=5)(image)
    assert origin(horizontal) == (3, 0)
    assert origin(vertical) == (0, 2)
    assert velto_ryn.RandomVerticalFlip(p=0)(image) is image


def test_flip_and_keep_follow_the_output_rule(png):
    # Seed 42 flips on the first call and keeps on the second.
    flip = velto_ryn.RandomHorizontalFlip(0.5, seed=42)
    flipped = flip(png)
    assert isinstance(flipped, Image.Image) and flipped.mode == "RGB"
    assert flip(png) is png
    flip = velto_ryn.RandomHorizontalFlip(0.5, seed=42)
    item = sample(png)
    assert flip(item) is item and item["image"].size == (6, 4)
    kept = {"image": coded_image(2, 2)}
    cached = kept["image"]
    assert flip(kept) is kept and kept["image"] is cached


@pytest.mark.parametrize("cls, args, error, message", [
    (velto_ryn.RandomHorizontalFlip, (1.5,), ValueError, r"^RandomHorizontalFlip requires p in \[0, 1\]$"),
    (velto_ryn.RandomHorizontalFlip, (-0.1,), ValueError, r"^RandomHorizontalFlip requires p in \[0, 1\]$"),
    (velto_ryn.RandomVerticalFlip, (math.nan,), ValueError, r"^RandomVerticalFlip requires p in \[0, 1\]$"),
    (velto_ryn.RandomVerticalFlip, ("x",), TypeError, "^argument 'p': must be real number, not str$"),
    (velto_ryn.RandomVerticalFlip, (0.5, -1), OverflowError, ""),
    (velto_ryn.RandomVerticalFlip, (0.5, 2 ** 64), OverflowError, ""),
    (velto_ryn.RandomHorizontalFlip, (2.0, "s"), TypeError, "^argument 'seed': "),  # conversion first
    (velto_ryn.RandomCrop, (0, 3), ValueError, "^RandomCrop requires non-zero height and width$"),
    (velto_ryn.RandomCrop, (3, 0, 1), ValueError, "^RandomCrop requires non-zero height and width$"),
    (velto_ryn.RandomCrop, (-3, 0), OverflowError, ""),
])
def test_random_constructor_errors(cls, args, error, message):
    with pytest.raises(error, match=message):
        cls(*args)


def test_seeded_crops_follow_the_generator():
    image = coded_image(10, 8)
    reference = Reference(7)
    crop = velto_ryn.RandomCrop(3, 4, seed=7)
    for _ in range(30):
        left = reference.uniform(10 - 4)
        top = reference.uniform(8 - 3)
        cropped = crop(image)
        assert cropped.size == (4, 3) and origin(cropped) == (left, top)


def test_full_size_and_refused_crops_consume_as_defined():
    image, small = coded_image(6, 5), coded_image(2, 2)
    reference = Reference(123)
    crop = velto_ryn.RandomCrop(5, 6, seed=123)
    for _ in range(20):
        # Both ranges are 0..0, yet each takes a word, and another for
        # every word above 2^31 - 1.
        assert list(crop(image).getdata()) == list(image.getdata())
        reference.uniform(0), reference.uniform(0)
    assert reference.used > 40  # some words were rejected
    with pytest.raises(ValueError, match=r"^RandomCrop size \(5, 6\) exceeds image size \(2, 2\)$"):
        crop(small)  # no draw
    tall = coded_image(20, 30)
    left, top = reference.uniform(20 - 6), reference.uniform(30 - 5)
    assert origin(crop(tall)) == (left, top)


def test_unseeded_crops_stay_inside_the_image():
    image = coded_image(9, 7)
    crop = velto_ryn.RandomCrop(3, 2)
    seen = set()
    for _ in range(200):
        cropped = crop(image)
        left, top = origin(cropped)
        assert left + 2 <= 9 and top + 3 <= 7 and cropped.size == (2, 3)
        seen.add((left, top))
    assert len(seen) > 10


def test_random_crop_on_a_sample_dict(png):
    item = sample(png)
    assert velto_ryn.RandomCrop(2, 2, seed=1)(item) is item
    assert item["image"].size == (2, 2)
