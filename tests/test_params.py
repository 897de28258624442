"""Conversion of parameter lists into parameter sets, seen through calculators
that read a float ("q" of quantile), an integer ("number_of_maxima" of
mean_n_absolute_max) and a text ("f_agg" of the aggregation probe)."""
import math

import numpy as np
import pytest

import _varlind_rs as m

X = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
ABS = np.array([1.0, 10.0, 100.0, 1000.0, 10000.0])


def q_of(value):
    """The quantile of X at the level that "q" = value is read as."""
    return m.compute_feature("quantile", X, [{"q": value}])[0]


def top_mean(value):
    return m.compute_feature("mean_n_absolute_max", ABS, [{"number_of_maxima": value}])[0]


@pytest.mark.parametrize("value, expected", [
    (0.5, 3.0),
    (1, 5.0),
    (True, 5.0),        # Bool reads as 1.0 through the float lookup
    (False, 1.0),
    (np.float32(0.25), 2.0),
    (np.int64(1), 5.0),
    (np.float64(0.75), 4.0),
    (np.array(0.5), 3.0),
    ("0.5", 1.0),       # text is not a number: default NaN, the smallest value
    (None, 1.0),
    ([0.5], 1.0),       # a list is not a number
    ({}, 1.0),
    (object(), 1.0),
])
def test_float_lookup_of_each_kind(value, expected):
    assert q_of(value) == expected


@pytest.mark.parametrize("value, expected", [
    (2, 5500.0),
    (2.9, 5500.0),          # truncated toward zero
    (-2.9, math.nan),       # -2: not a usable count
    (math.nan, math.nan),   # NaN gives 0
    (1e300, math.nan),      # saturates, far beyond the series
    (-1e300, math.nan),
    (True, math.nan),       # Bool is not an integer here: default 0
    ("2", math.nan),
    (np.int64(2), 5500.0),  # NumPy integers convert through __index__
    (np.uint8(1), 10000.0),
    (np.float64(1.5), 10000.0),
    (-2**63, math.nan),
    (2**63 - 1, math.nan),
])
def test_integer_lookup_of_each_kind(value, expected):
    got = top_mean(value)
    assert got == expected or (math.isnan(expected) and math.isnan(got))


@pytest.mark.parametrize("params, exc, message", [
    ([{"lag": 2**63}], OverflowError, None),
    ([{"lag": -2**63 - 1}], OverflowError, None),
    ([{1: 2}], TypeError, "int"),
    ([{"lag": 1}, 5], ValueError, "each parameter entry must be a dict"),
    ([{"a": "\ud800"}], UnicodeEncodeError, None),
    ([{"\ud800": 1}], UnicodeEncodeError, None),
])
def test_conversion_errors(params, exc, message):
    with pytest.raises(exc) as info:
        m.compute_feature("quantile", X, params)
    assert type(info.value) is exc
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize("value", [
    [2, 5, 10], (2, 5.5), [2, None], [], [[1]], [2**70, 1], np.array([1.0, 2.0]),
    np.array([[1.0]]), range(3), b"ab", {"a": 1}, [np.int64(1), True],
])
def test_container_values_never_fail(value):
    # Lists, tuples and other sequences convert to int or float lists (or an
    # empty float list); none of them is a number, so "q" falls back.
    assert q_of(value) == 1.0


def test_conversion_methods_that_raise_are_swallowed():
    class Bad:
        def __index__(self):
            raise RuntimeError("no int")

        def __float__(self):
            raise RuntimeError("no float")

    class AsFloat:
        def __float__(self):
            return 0.75

    assert q_of(Bad()) == 1.0
    assert q_of([Bad()]) == 1.0
    assert q_of(AsFloat()) == 4.0


def test_subclasses_and_empty_sets():
    class D(dict):
        pass

    class L(list):
        pass

    assert m.compute_feature("quantile", X, L([D(q=0.5)])) == [3.0]
    assert m.compute_feature("quantile", X, [{}]) == [1.0]
    assert m.compute_feature("quantile", X, [{"q": 0.5, "other": [1, 2]}, {}]) == [3.0, 1.0]


def test_text_lookup():
    sets = [{"f_agg": "nanmedian"}, {"f_agg": ["mean"]}, {"f_agg": None}, {"f_agg": True}]
    assert m.compute_feature("__supports_f_agg", X, sets) == [1.0, 0.0, 0.0, 0.0]
