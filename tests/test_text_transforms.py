"""Text transforms: what reaches torchtext's classes, and what comes back.

torchtext cannot run beside Debian's torch 1.13, so these tests run against
the recording stand-in package in `tests/standins/` (the `torchtext`
fixture).
"""
import sys

import pytest

import velto_ryn


def built(transforms):
    """The stand-in object the last construction made."""
    return transforms.made[-1]


class Str(str):
    pass


F32_015 = 0.15000000596046448

CONSTRUCTIONS = [
    # (class, args, kwargs, positional handed on, keywords handed on)
    ("SentencePieceTokenizer", ("m.model",), {}, ("m.model",), {}),
    ("ToTensor", (), {}, (None,), {}),
    ("ToTensor", (0,), {}, (0,), {}),
    ("ToTensor", (), {"dtype": "d"}, (None, "d"), {}),
    ("ToTensor", (None, None), {}, (None,), {}),
    ("ToTensor", (-1, "d"), {}, (-1, "d"), {}),
    ("LabelToIndex", (), {}, (), {"label_names": None, "label_path": None, "sort_names": False}),
    ("LabelToIndex", (("b", "a"),), {"sort_names": True}, (),
     {"label_names": ["b", "a"], "label_path": None, "sort_names": True}),
    ("Truncate", (2147483647,), {}, (2147483647,), {}),
    ("Truncate", (), {"max_seq_len": -2147483648}, (-2147483648,), {}),
    ("AddToken", ("t",), {}, ("t", True), {}),
    ("AddToken", (None, False), {}, (None, False), {}),
    ("PadTransform", (8, 0), {}, (8, 0), {}),
    ("StrToIntTransform", (), {}, (), {}),
    ("GPT2BPETokenizer", ("e", "v"), {}, ("e", "v", False), {}),
    ("CharBPETokenizer", ("e", "m"), {}, (),
     {"bpe_encoder_path": "e", "bpe_merges_path": "m", "return_tokens": False, "unk_token": None, "suffix": None,
      "special_tokens": None}),
    ("CharBPETokenizer", ("e", "m"), {"special_tokens": ("a", "b"), "suffix": "</w>"}, (),
     {"bpe_encoder_path": "e", "bpe_merges_path": "m", "return_tokens": False, "unk_token": None, "suffix": "</w>",
      "special_tokens": ["a", "b"]}),
    ("CLIPTokenizer", ("m",), {}, (),
     {"merges_path": "m", "encoder_json_path": None, "num_merges": None, "return_tokens": False}),
    ("CLIPTokenizer", ("m", "e", 5, True), {}, (),
     {"merges_path": "m", "encoder_json_path": "e", "num_merges": 5, "return_tokens": True}),
    ("BERTTokenizer", ("v",), {}, (),
     {"vocab_path": "v", "do_lower_case": True, "strip_accents": None, "return_tokens": False, "never_split": None}),
    ("BERTTokenizer", ("v",), {"strip_accents": False, "never_split": ["[CLS]"]}, (),
     {"vocab_path": "v", "do_lower_case": True, "strip_accents": False, "return_tokens": False,
      "never_split": ["[CLS]"]}),
    ("RegexTokenizer", ([("a", "b")],), {}, ([("a", "b")],), {}),
    ("Sequential", ([],), {}, (), {}),
    ("MaskTransform", (100, 1, 2, 3), {}, (100, 1, 2, 3, False, F32_015), {}),
    ("MaskTransform", (100, 1, 2, 3, True, 1), {}, (100, 1, 2, 3, True, 1.0), {}),
]


@pytest.mark.parametrize("name, args, kwargs, positional, keywords", CONSTRUCTIONS)
def test_constructor_arguments_reach_torchtext(torchtext, name, args, kwargs, positional, keywords):
    getattr(velto_ryn, name)(*args, **kwargs)
    made = built(torchtext)
    assert type(made).__name__ == name
    assert made.args == positional
    # Keyword order is part of what is handed on.
    assert list(made.kwargs.items()) == list(keywords.items())


def test_handed_on_values_are_new_plain_objects(torchtext):
    names = ("x", "y")
    velto_ryn.LabelToIndex(names, Str("path"))
    made = built(torchtext)
    assert type(made.kwargs["label_names"]) is list
    assert type(made.kwargs["label_path"]) is str
    patterns = [("a", "b")]
    velto_ryn.RegexTokenizer(patterns)
    handed = built(torchtext).args[0]
    assert handed == patterns and handed is not patterns and handed[0] is not patterns[0]
    vocab, token = object(), object()
    velto_ryn.VocabTransform(vocab)
    assert built(torchtext).args[0] is vocab
    velto_ryn.AddToken(token)
    assert built(torchtext).args[0] is token


def test_sequential_spreads_its_items_unchanged(torchtext):
    first = velto_ryn.StrToIntTransform()
    second = object()
    velto_ryn.Sequential((first, second))
    made = built(torchtext)
    # A module object is passed as itself, not as the stand-in it wraps.
    assert made.args[0] is first and made.args[1] is second and len(made.args) == 2


@pytest.mark.parametrize("name, args, kwargs, error, message", [
    ("GPT2BPETokenizer", ("e", "v", None), {}, TypeError, "argument 'return_tokens': "),
    ("AddToken", ("t",), {"begin": None}, TypeError, "argument 'begin': "),
    ("MaskTransform", (1, 2, 3, 4), {"mask_bos": 1}, TypeError,
     "argument 'mask_bos': 'int' object cannot be converted to 'bool'"),
    ("MaskTransform", (1, 2, 3, 4, False, "x"), {}, TypeError, "argument 'mask_prob': must be real number, not str"),
    ("MaskTransform", (1, 2, 3, 4, False, None), {}, TypeError, "argument 'mask_prob': "),
    ("Truncate", (1.5,), {}, TypeError, "argument 'max_seq_len': "),
    ("Truncate", (2147483648,), {}, OverflowError, ""),
    ("Truncate", (-2147483649,), {}, OverflowError, ""),
    ("RegexTokenizer", ([["a", "b"]],), {}, TypeError,
     "argument 'patterns_list': 'list' object cannot be converted to 'tuple'"),
    ("RegexTokenizer", ([("a",)],), {}, ValueError, "^expected tuple of length 2, but got tuple of length 1$"),
    ("RegexTokenizer", ([("a", 1)],), {}, TypeError, "argument 'patterns_list': 'int' object cannot be converted"),
    ("RegexTokenizer", ("ab",), {}, TypeError, "argument 'patterns_list': 'str' object cannot be converted to a list"),
    ("Sequential", ("ab",), {}, TypeError, "argument 'transforms': 'str' object cannot be converted to a list"),
    ("Sequential", (5,), {}, TypeError, "argument 'transforms': 'int' object cannot be converted to 'Sequence'"),
    ("LabelToIndex", ("abc",), {}, TypeError, "argument 'label_names': 'str' object cannot be converted to a list"),
    ("CharBPETokenizer", ("e", "m"), {"special_tokens": [1]}, TypeError, "argument 'special_tokens': "),
    ("SentencePieceTokenizer", (b"m",), {}, TypeError,
     "argument 'sp_model_path': 'bytes' object cannot be converted to 'str'"),
    ("PadTransform", (1,), {}, TypeError, "missing 1 required positional argument: 'pad_value'"),
    ("Truncate", (1,), {"other": 2}, TypeError, "unexpected keyword argument 'other'"),
    ("StrToIntTransform", (1,), {}, TypeError, "takes 0 positional arguments but 1 was given"),
    ("SentencePieceTokenizer", ("missing.model",), {}, OSError, "^stand-in: no such model file$"),
])
def test_bad_constructor_arguments(torchtext, name, args, kwargs, error, message):
    before = len(torchtext.made)
    with pytest.raises(error, match=message) as caught:
        getattr(velto_ryn, name)(*args, **kwargs)
    assert type(caught.value) is error
    if error is not OSError:
        assert len(torchtext.made) == before  # refused before torchtext was reached


def test_first_bad_argument_wins(torchtext):
    with pytest.raises(TypeError, match="argument 'encoder_json_path'"):
        velto_ryn.GPT2BPETokenizer(1, 2, None)


def test_argument_errors_come_before_the_import():
    sys.modules.pop("torchtext", None)
    with pytest.raises(TypeError, match="argument 'max_seq_len'"):
        velto_ryn.Truncate("x")
    with pytest.raises(ModuleNotFoundError, match="torchtext"):
        velto_ryn.Truncate(3)


def test_call_hands_the_input_over_and_returns_the_result(torchtext):
    truncate = velto_ryn.Truncate(2)
    made = built(torchtext)
    tokens = ["a", "b", "c"]
    result = truncate(tokens)
    assert result == ("result", "Truncate", tokens) and result[2] is tokens
    assert truncate(input=tokens)[2] is tokens
    assert made.calls == [((tokens,), {}), ((tokens,), {})]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'input'"):
        truncate()
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        truncate(tokens, tokens)
    with pytest.raises(ValueError, match="stand-in refused the input"):
        truncate("raise")
    assert truncate("again")[2] == "again"  # still usable after a failed call


def test_label_names_is_a_new_list_at_every_read(torchtext):
    labels = velto_ryn.LabelToIndex(["x", "y"])
    first, second = labels.label_names, labels.label_names
    assert first == second == ["x", "y"] and first is not second
    first.append("z")
    assert labels.label_names == ["x", "y"]
    with pytest.raises(AttributeError):
        labels.label_names = ["q"]


@pytest.mark.parametrize("stored, error, message", [
    ("xy", TypeError, "^'str' object cannot be converted to a list"),
    (["x", 1], TypeError, "^'int' object cannot be converted to 'str'$"),
    (None, TypeError, "^'NoneType' object cannot be converted to 'Sequence'$"),
])
def test_label_names_of_a_wrapped_object_that_changed(torchtext, stored, error, message):
    labels = velto_ryn.LabelToIndex()
    built(torchtext).label_names = stored
    with pytest.raises(error, match=message):
        labels.label_names
    del built(torchtext).label_names
    with pytest.raises(AttributeError):
        labels.label_names


def test_docs_are_the_signature_alone():
    assert velto_ryn.Truncate.__doc__ == ""
    assert velto_ryn.Truncate.__text_signature__ == "(max_seq_len)"
    assert velto_ryn.ToTensor.__text_signature__ == "(padding_value=None, dtype=None)"
