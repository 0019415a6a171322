import re
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from separator.utils.argcheck import arg_instance, arg_int, arg_str, result_dict


class _Text(str):
    pass


class _Mapping(dict):
    pass


def _arg_message(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


def test_arg_str_returns_the_same_string():
    text = "cuda:0"
    assert arg_str("device", text) is text


@pytest.mark.parametrize(
    "value, got",
    [(None, "NoneType"), (b"cpu", "bytes"), (Path("cpu"), type(Path()).__name__), (_Text("cpu"), "_Text"), (3, "int")],
)
def test_arg_str_rejects_everything_but_exact_str(value, got):
    with pytest.raises(TypeError, match=_arg_message("device", "str", got)):
        arg_str("device", value)


@pytest.mark.parametrize(
    "value, expected",
    [
        (7, 7),
        (-7, -7),
        (3.9, 3),
        (-3.9, -3),
        (0.5, 0),
        (True, 1),
        (np.float32(2.75), 2),
        (np.int64(12), 12),
        (Decimal("-8.6"), -8),
        (Fraction(7, 2), 3),
        (2**70, 2**70),
    ],
)
def test_arg_int_truncates_toward_zero(value, expected):
    result = arg_int("seconds", value)
    assert result == expected
    assert type(result) is int


@pytest.mark.parametrize(
    "value, got",
    [("300", "str"), (b"300", "bytes"), (bytearray(b"3"), "bytearray"), (None, "NoneType"), (1j, "complex"), ([3], "list")],
)
def test_arg_int_rejects_text_and_non_numbers(value, got):
    with pytest.raises(TypeError, match=_arg_message("seconds", "int", got)):
        arg_int("seconds", value)


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_arg_int_passes_on_conversion_errors_of_int(value, error):
    with pytest.raises(error):
        arg_int("seconds", value)


def test_arg_instance_accepts_subclasses_and_rejects_others():
    error = ZeroDivisionError("x")
    assert arg_instance("exc", error, ArithmeticError) is error
    with pytest.raises(TypeError, match=_arg_message("exc", "ArithmeticError", "KeyError")):
        arg_instance("exc", KeyError("x"), ArithmeticError)


def test_long_names_are_cut_to_200_characters():
    long_type = type("T" * 300, (), {})
    with pytest.raises(TypeError) as caught:
        arg_str("n" * 300, long_type())
    assert str(caught.value) == f"Argument '{'n' * 200}' has incorrect type (expected str, got {'T' * 200})"


def test_result_dict_accepts_exact_dict_only():
    result = {"status": "completed"}
    assert result_dict(result) is result
    with pytest.raises(TypeError, match=re.escape("Expected dict, got _Mapping")):
        result_dict(_Mapping())
    with pytest.raises(TypeError, match=re.escape("Expected dict, got NoneType")):
        result_dict(None)
    with pytest.raises(TypeError) as caught:
        result_dict(type("R" * 300, (), {})())
    assert str(caught.value) == f"Expected dict, got {'R' * 200}"
