"""`varlind.impute`: NaN and infinities replaced column by column, the report
of what changed, and fill values learned on one matrix applied to another."""

import math
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import support  # noqa: F401  (makes `varlind` importable from a source tree)

import varlind
from varlind.ml.impute import apply_fill, fill_values

INF, NAN = math.inf, math.nan


def exact_median(values):
    """The median in exact arithmetic, rounded once to a double: no sum of
    two large values can overflow on the way."""
    ordered = sorted(values)
    n = len(ordered)
    return float((Fraction(ordered[(n - 1) // 2]) + Fraction(ordered[n // 2])) / 2)


def reference_column(column):
    """A column imputed value by value, the median in exact arithmetic."""
    finite = [v for v in column if math.isfinite(v)]
    if not finite:
        return [0.0] * len(column)
    fills = {"nan": exact_median(finite), "+inf": max(finite), "-inf": min(finite)}
    out = []
    for v in column:
        if math.isnan(v):
            out.append(fills["nan"])
        elif v == INF:
            out.append(fills["+inf"])
        elif v == -INF:
            out.append(fills["-inf"])
        else:
            out.append(v)
    return out


# Expected columns derived by hand: NaN -> median of the finite values,
# +inf -> largest finite, -inf -> smallest finite, nothing finite -> 0.0.
COLUMNS = {
    "nan in the middle": ([1.0, NAN, 3.0, 10.0], [1.0, 3.0, 3.0, 10.0]),
    "nan with an even count takes the middle pair's mean": ([4.0, 1.0, NAN, 2.0, 8.0], [4.0, 1.0, 3.0, 2.0, 8.0]),
    "both infinities": ([-INF, 2.0, INF, -5.0], [-5.0, 2.0, 2.0, -5.0]),
    "infinities do not count toward the median": ([INF, INF, NAN, 1.0, 2.0, 6.0], [6.0, 6.0, 2.0, 1.0, 2.0, 6.0]),
    "no finite value": ([NAN, INF, -INF], [0.0, 0.0, 0.0]),
    "all nan": ([NAN, NAN], [0.0, 0.0]),
    "one finite value": ([NAN, -INF, 7.5, INF], [7.5, 7.5, 7.5, 7.5]),
    "finite column unchanged": ([3.0, -1.0, 0.0], [3.0, -1.0, 0.0]),
    "two values near the largest double": ([1.7e308, 1.7e308, NAN], [1.7e308, 1.7e308, 1.7e308]),
    "the largest doubles of both signs": ([-1.7e308, NAN, 1.7e308], [-1.7e308, 0.0, 1.7e308]),
    # The mean of 1.5e308 and 1.7e308 is 1.6e308 to within half a unit in
    # the last place: (15 + 17) / 2 = 16 in units of 1e307.
    "a pair whose sum exceeds the largest double": ([1.5e308, NAN, 1.7e308], [1.5e308, 1.6e308, 1.7e308]),
}


@pytest.mark.parametrize("column, expected", COLUMNS.values(), ids=COLUMNS.keys())
def test_column_rules(column, expected):
    frame = pd.DataFrame({"f": column})
    assert reference_column(column) == expected  # the reference agrees with the hand derivation
    result = varlind.impute(frame)
    assert result["f"].tolist() == expected


def test_random_matrix_matches_reference(rng):
    matrix = rng.normal(size=(60, 12))
    for value, share in ((NAN, 0.1), (INF, 0.05), (-INF, 0.05)):
        matrix[rng.random(matrix.shape) < share] = value
    matrix[:, 3] = NAN            # nothing finite
    matrix[:, 4] = rng.normal()   # constant
    matrix[:, 5] = INF
    frame = pd.DataFrame(matrix, index=pd.Index(list("abcdefghij") * 6, name="id"),
                         columns=[f"c{j}" for j in range(12)])
    before = frame.copy()
    result = varlind.impute(frame)
    expected = np.column_stack([reference_column(matrix[:, j].tolist()) for j in range(12)])
    np.testing.assert_array_equal(result.to_numpy(), expected)
    assert result.index.equals(frame.index) and result.columns.equals(frame.columns)
    pd.testing.assert_frame_equal(frame, before)  # the input is left alone
    array_result = varlind.impute(matrix)
    assert isinstance(array_result, np.ndarray)
    np.testing.assert_array_equal(array_result, expected)


def test_report_names_changed_columns():
    frame = pd.DataFrame({
        "clean": [1.0, 2.0, 3.0, 4.0],
        "gaps": [NAN, 2.0, NAN, 6.0],
        "spikes": [INF, -INF, 1.0, 3.0],
        "empty": [NAN, NAN, INF, NAN],
    })
    result, report = varlind.impute(frame, return_report=True)
    assert report.index.tolist() == ["gaps", "spikes", "empty"]
    assert report[["nan", "posinf", "neginf"]].to_numpy().tolist() == [[2, 0, 0], [0, 1, 1], [3, 1, 0]]
    # gaps: median of 2 and 6; spikes: finite values 1 and 3; empty: 0.0.
    assert report[["median", "maximum", "minimum"]].to_numpy().tolist() == [
        [4.0, 6.0, 2.0], [2.0, 3.0, 1.0], [0.0, 0.0, 0.0]]
    _, clean_report = varlind.impute(frame[["clean"]], return_report=True)
    assert clean_report.empty


def test_medians_of_huge_values_do_not_overflow():
    # A column without NaN keeps its median for other rows, as a pipeline
    # fills test rows with the training columns' values.
    train = np.array([[1.7e308, 1e308], [1.7e308, 1.79e308], [1.0, -1.79e308], [1.7e308, 1.79e308]])
    values = fill_values(train)
    assert values.median.tolist() == [exact_median(train[:, j]) for j in range(2)]
    assert np.isfinite(values.median).all()


def test_fill_values_learned_on_other_rows():
    train = np.array([[1.0, NAN], [5.0, NAN], [3.0, NAN], [INF, NAN]])
    test = np.array([[NAN, NAN], [INF, 4.0], [-INF, INF]])
    filled, counts = apply_fill(test, fill_values(train))
    # Training column 0 has finite values 1, 3, 5; column 1 has none.
    assert filled.tolist() == [[3.0, 0.0], [5.0, 4.0], [1.0, 0.0]]
    assert counts.nan.tolist() == [1, 1] and counts.posinf.tolist() == [1, 1]
    assert counts.neginf.tolist() == [1, 0]


def test_integer_and_nullable_columns_become_floats():
    frame = pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"), "b": [True, False, True]})
    result = varlind.impute(frame)
    assert result.dtypes.tolist() == [np.float64, np.float64]
    assert result["n"].tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("features, error", [
    (pd.DataFrame({"name": ["a", "b"]}), TypeError),
    (np.zeros(3), ValueError),
    ([[1.0, 2.0]], TypeError),
], ids=["text column", "one-dimensional array", "plain list"])
def test_bad_input(features, error):
    with pytest.raises(error):
        varlind.impute(features)


def test_empty_frame():
    assert varlind.impute(pd.DataFrame({"a": []}, dtype=float)).shape == (0, 1)
