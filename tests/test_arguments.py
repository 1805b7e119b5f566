"""Argument matching and conversion messages, shared by every callable."""
import pytest

import velto_ryn

Client = velto_ryn.VeltoRynClient
NEW = "VeltoRynClient.__new__()"


@pytest.mark.parametrize("args, kwargs, message", [
    (("u",), {}, f"{NEW} missing 2 required positional arguments: 'login_id' and 'passwd'"),
    ((), {}, f"{NEW} missing 3 required positional arguments: 'base_url', 'login_id', and 'passwd'"),
    (("u", "l"), {}, f"{NEW} missing 1 required positional argument: 'passwd'"),
    (("u", "l", "p", "x"), {}, f"{NEW} takes 3 positional arguments but 4 were given"),
    ((), {"base_url": "u", "login_id": "l", "passwd": "p", "other": 1},
     f"{NEW} got an unexpected keyword argument 'other'"),
    (("u", "l", "p"), {"base_url": "u"}, f"{NEW} got multiple values for argument 'base_url'"),
    ((1, "l", "p"), {}, "argument 'base_url': 'int' object cannot be converted to 'str'"),
    (("u", "l"), {"passwd": b"p"}, "argument 'passwd': 'bytes' object cannot be converted to 'str'"),
])
def test_client_constructor_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Client(*args, **kwargs)
    assert str(info.value) == message


def test_client_accepts_keywords():
    client = Client(passwd="p", login_id="l", base_url="http://127.0.0.1:9")
    assert type(client) is Client


@pytest.mark.parametrize("call, message", [
    (lambda: velto_ryn.join_ml_tags(), "join_ml_tags() missing 1 required positional argument: 'primary_ml_tag'"),
    (lambda: velto_ryn.join_ml_tags(5), "argument 'primary_ml_tag': 'int' object cannot be converted to 'str'"),
    # An extra has no name of its own: its conversion error is not wrapped.
    (lambda: velto_ryn.join_ml_tags("a", "b", 3), "'int' object cannot be converted to 'str'"),
    (lambda: velto_ryn.join_ml_tags("a", tags="b"), "join_ml_tags() got an unexpected keyword argument 'tags'"),
    (lambda: velto_ryn.join_ml_tags("a", primary_ml_tag="b"),
     "join_ml_tags() got multiple values for argument 'primary_ml_tag'"),
    (lambda: velto_ryn.ensure_primary_ml_tag_first("a", "b", "c"),
     "ensure_primary_ml_tag_first() takes 2 positional arguments but 3 were given"),
    (lambda: velto_ryn.validate_ml_tags("a", ["a"], True, 4),
     "validate_ml_tags() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: velto_ryn.validate_ml_tags("a", ["a"], 1),
     "argument 'require_primary_first': 'int' object cannot be converted to 'bool'"),
    (lambda: velto_ryn.validate_ml_tags("a", "abc"),
     "argument 'predefined_display_values': 'str' object cannot be converted to a list; pass a list of items"),
    (lambda: velto_ryn.validate_ml_tags("a", ["a", 2]),
     "argument 'predefined_display_values': 'int' object cannot be converted to 'str'"),
])
def test_function_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_join_ml_tags_collects_extras():
    assert velto_ryn.join_ml_tags("p", "a", "b") == "p,a,b"


def test_only_an_exact_type_error_is_wrapped():
    # Surrogates cannot be encoded: the UnicodeEncodeError passes unchanged.
    with pytest.raises(UnicodeEncodeError):
        velto_ryn.join_ml_tags("\ud800")


class _Root(Exception):
    pass


class _TypeErrorSubclass(TypeError):
    pass


class _BadIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize("error, wrapped", [
    # Exactly TypeError: named after the argument and caused by the original.
    (TypeError("not an index"), True),
    # A subclass of TypeError, or another error, passes unchanged.
    (_TypeErrorSubclass("sub"), False),
    (OverflowError("big"), False),
])
def test_conversion_errors_of_an_argument(error, wrapped):
    root = _Root("root")
    error.__cause__ = root
    client = Client("http://127.0.0.1:9", "l", "p")
    with pytest.raises(BaseException) as info:
        client.get_my_permissions(dataset_id=_BadIndex(error))
    if wrapped:
        assert type(info.value) is TypeError
        assert str(info.value) == f"argument 'dataset_id': {error}"
        assert info.value.__cause__ is error
        assert info.value.__suppress_context__
        # The original keeps its own cause and where it was raised.
        assert error.__cause__ is root
        assert error.__traceback__ is not None
    else:
        assert info.value is error
        assert info.value.__cause__ is root


@pytest.mark.parametrize("call, cause_message", [
    (lambda: Client(1, "l", "p"), "'int' object cannot be converted to 'str'"),
    (lambda: Client("http://127.0.0.1:9", "l", "p").get_my_permissions(dataset_id="1"),
     "'str' object cannot be interpreted as an integer"),
    (lambda: Client("http://127.0.0.1:9", "l", "p").has_permission(5), "'int' object cannot be converted to 'str'"),
    (lambda: velto_ryn.validate_ml_tags("a", ["a", 2]), "'int' object cannot be converted to 'str'"),
    (lambda: velto_ryn.UpdateDatasetLabel("7", "x"), "'str' object cannot be interpreted as an integer"),
    (lambda: setattr(velto_ryn.UpdateDatasetLabel(1, "a"), "label", 5),
     "'int' object cannot be converted to 'str'"),
    (lambda: setattr(velto_ryn.UpdateDatasetEntity("r"), "update_latest_entity", 1),
     "'int' object cannot be converted to 'bool'"),
])
def test_wrapped_conversion_error_is_the_cause(call, cause_message):
    # Constructors, methods, module functions and setters alike.
    with pytest.raises(TypeError) as info:
        call()
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == cause_message
    assert str(info.value).endswith(": " + cause_message)
    assert str(info.value).startswith("argument '")


class _Paths:
    """A sequence of paths whose items fail with `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise self.error


@pytest.mark.parametrize("error, passes", [
    # A sequence that fails to answer is no list of paths: the one message.
    (LookupError("gone"), False),
    # Ctrl-C while the paths are read is no such failure.
    (KeyboardInterrupt(), True),
])
def test_path_list_rewords_only_ordinary_failures(error, passes, expect_error):
    client = Client("http://127.0.0.1:9", "l", "p")
    if passes:
        with pytest.raises(KeyboardInterrupt) as info:
            client.detect_model_pipeline(_Paths(error))
        assert info.value is error
    else:
        expect_error(lambda: client.detect_model_pipeline(_Paths(error)), ValueError,
                     "artifact paths must be a string or a list of strings")
