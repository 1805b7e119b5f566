"""Thread binding of the transforms: the text and audio transforms and the
three random vision transforms may be used and freed only on the thread that
made them; the other vision transforms are free."""
import sys
import threading

import pytest
import torch
import torchaudio.transforms

import velto_ryn


def on_thread(fn):
    """Runs fn on a new thread; returns (result, exception)."""
    outcome = [None, None]

    def target():
        try:
            outcome[0] = fn()
        except BaseException as error:  # the thread fault is a BaseException
            # Without its traceback: the frames would hold the transform in a
            # cycle that the collector could free later on any thread.
            outcome[1] = error.with_traceback(None)
    worker = threading.Thread(target=target)
    worker.start()
    worker.join()
    return outcome[0], outcome[1]


@pytest.fixture
def audio_made(monkeypatch):
    """Every torchaudio MuLawEncoding object built during the test."""
    made = []

    class Recording(torchaudio.transforms.MuLawEncoding):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)
    monkeypatch.setattr(torchaudio.transforms, "MuLawEncoding", Recording)
    return made


@pytest.fixture(params=["text", "audio", "vision"])
def bound(request):
    """(factory, type path, an input, the wrapped outside objects made)."""
    if request.param == "text":
        standin = request.getfixturevalue("torchtext")
        return (lambda: velto_ryn.Truncate(2), "velto_ryn::transforms::text::Truncate", ["a", "b", "c"],
                standin.made)
    if request.param == "audio":
        made = request.getfixturevalue("audio_made")
        return (lambda: velto_ryn.MuLawEncoding(), "velto_ryn::transforms::audio::MuLawEncoding", torch.zeros(4),
                made)
    from PIL import Image
    return (lambda: velto_ryn.RandomCrop(1, 1, seed=9), "velto_ryn::transforms::vision::RandomCrop",
            Image.new("RGB", (3, 3)), None)


def refcount(obj):
    # Taken outside `assert` statements: pytest's rewriting of an assert
    # keeps its own reference to the values inside it.
    return sys.getrefcount(obj) - 1


def reported(reports):
    return [(type(r.exc_value), str(r.exc_value)) for r in reports]


def test_a_call_from_another_thread_is_aborted(bound, capfd):
    factory, path, value, _ = bound
    transform = factory()
    _, error = on_thread(lambda: transform(value))
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert type(error).__name__ == "InternalFault"
    assert f"{path} is unsendable, but sent to another thread" in str(error)
    assert f"{path} is unsendable, but sent to another thread" in capfd.readouterr().err
    transform(value)  # still usable on its own thread
    _, error = on_thread(lambda: transform(value))
    assert type(error).__name__ == "InternalFault"


def test_freed_on_another_thread_is_reported_and_left_alive(bound, monkeypatch):
    factory, path, _, made = bound
    holder = []

    def make():
        holder.append(factory())
        return type(holder[0])
    cls, error = on_thread(make)
    assert error is None
    cls_refs = refcount(cls)
    wrapped_refs = refcount(made[-1]) if made is not None else None
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder.clear()  # the last reference goes on this thread
    assert reported(reports) == [(RuntimeError, f"{path} is unsendable, but is being dropped on another thread")]
    after = refcount(cls)
    assert after == cls_refs - 1  # the type reference is given back
    if made is not None:
        # The outside object keeps the reference the transform held.
        after = refcount(made[-1])
        assert after == wrapped_refs


def test_freed_on_its_own_thread_releases_the_outside_object(bound, monkeypatch):
    factory, _, _, made = bound
    transform = factory()
    cls = type(transform)
    cls_refs = refcount(cls)
    wrapped_refs = refcount(made[-1]) if made is not None else None
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    del transform
    assert reported(reports) == []
    after = refcount(cls)
    assert after == cls_refs - 1
    if made is not None:
        after = refcount(made[-1])
        assert after == wrapped_refs - 1


def test_made_on_a_worker_and_used_there():
    def work():
        crop = velto_ryn.RandomCrop(1, 1, seed=1)
        from PIL import Image
        return crop(Image.new("RGB", (2, 2))).size
    assert on_thread(work) == ((1, 1), None)


def test_a_foreign_call_does_not_advance_the_seeded_generator():
    from PIL import Image
    image = Image.new("RGB", (50, 50))
    image.putdata([(x, y, 0) for y in range(50) for x in range(50)])
    crop, twin = velto_ryn.RandomCrop(5, 5, seed=77), velto_ryn.RandomCrop(5, 5, seed=77)
    flip, flip_twin = velto_ryn.RandomVerticalFlip(seed=77), velto_ryn.RandomVerticalFlip(seed=77)
    assert type(on_thread(lambda: crop(image))[1]).__name__ == "InternalFault"
    assert type(on_thread(lambda: flip(image))[1]).__name__ == "InternalFault"
    for _ in range(10):
        assert crop(image).getpixel((0, 0)) == twin(image).getpixel((0, 0))
        assert (flip(image) is image) == (flip_twin(image) is image)


def test_label_names_read_from_another_thread_is_aborted(torchtext):
    labels = velto_ryn.LabelToIndex(["x"])
    _, error = on_thread(lambda: labels.label_names)
    assert "velto_ryn::transforms::text::LabelToIndex is unsendable, but sent to another thread" in str(error)
    assert labels.label_names == ["x"]


def test_free_vision_transforms_work_on_any_thread():
    from PIL import Image
    resize = velto_ryn.Resize(2, 3)
    compose = velto_ryn.Compose([resize])
    size, error = on_thread(lambda: compose(Image.new("RGB", (9, 9))).size)
    assert (size, error) == ((3, 2), None)
    holder = [velto_ryn.Normalize([0.0], [1.0])]
    assert on_thread(holder.clear) == (None, None)
