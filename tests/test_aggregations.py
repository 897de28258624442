"""Aggregations selected by an "f_agg" text: which texts are accepted, and
what each aggregation gives. The results are observed through
change_quantiles over the whole range (ql 0, qh 1, no abs), which applies
the aggregation with ddof 0 to all first differences of the series."""
import math

import numpy as np
import pytest

import _varlind_rs as vr
from support import INF, NAN, same


ACCEPTED = ["mean", "average", "median", "var", "std", "max", "amax", "maximum", "min",
            "amin", "minimum", "sum", "prod", "product", "ptp", "any", "all", "argmax",
            "argmin", "nanmean", "nanmedian", "nanvar", "nanstd", "nanmax", "nanmin",
            "nansum", "nanprod"]


def supports(values):
    sets = [{"f_agg": v} for v in values]
    return vr.compute_feature("__supports_f_agg", np.array([1.0, 2.0]), sets)


def test_supported_texts():
    assert supports(ACCEPTED) == [1.0] * len(ACCEPTED)


@pytest.mark.parametrize(
    "value",
    ["MEAN", "Mean", "mean ", " mean", "", "variance", "nan", "me", "meanx", "mean\x00",
     "nanmedia", "average_", 3, None, True, 1.5, ["mean"]],
)
def test_unsupported_texts(value):
    assert supports([value]) == [0.0]


def test_supports_probe_per_set():
    sets = [{"f_agg": "median"}, {"f_agg": "no_such"}, {}, {"f_agg": 3}]
    assert vr.compute_feature("__supports_f_agg", np.array([], dtype=float), sets) == [1.0, 0.0, 0.0, 0.0]
    assert vr.compute_feature("__supports_f_agg", np.array([1.0]), []) == []
    assert "__supports_f_agg" not in vr.implemented_calculators()


def series_with_diffs(diffs):
    x = np.concatenate([[0.0], np.cumsum(diffs)])
    with np.errstate(invalid="ignore"):
        assert np.array_equal(np.diff(x), diffs, equal_nan=True)  # exact setup
    return x


def agg(f_agg, x):
    sets = [{"ql": 0.0, "qh": 1.0, "isabs": False, "f_agg": f_agg}]
    out = vr.compute_feature("change_quantiles", np.asarray(x, dtype=float), sets)
    assert out is not None, "change_quantiles not available"
    return out[0]


@pytest.mark.parametrize(
    "f_agg, diffs, want",
    [
        ("mean", [1, 2, 3, 4], 2.5),
        ("average", [1, 2, 3, 4], 2.5),
        ("median", [3, 1, 2, 4], 2.5),
        ("median", [5, -1, 2], 2.0),
        ("var", [1, 2, 3, 4], 1.25),  # ddof 0
        ("std", [1, 2, 3, 4], math.sqrt(1.25)),
        ("var", [5.0], 0.0),
        ("max", [1, 5, 5], 5.0),
        ("amax", [1, 5, -7], 5.0),
        ("maximum", [-3, -1, -2], -1.0),
        ("min", [1, 5, -7], -7.0),
        ("amin", [4, 2, 3], 2.0),
        ("minimum", [4, 2, 3], 2.0),
        ("sum", [0.5, 0.25, 3], 3.75),
        ("prod", [2, 3, -0.5], -3.0),
        ("product", [2, 3, 4], 24.0),
        ("ptp", [3, 1, 2], 2.0),
        ("any", [0, 1], 1.0),
        ("all", [1, 0], 0.0),
        ("all", [1, 2], 1.0),
        ("argmax", [1, 5, 5], 1.0),
        ("argmin", [7], 0.0),
        ("argmin", [3, 1, 1], 1.0),
        ("nanmean", [1, 2, 3, 4], 2.5),
        ("nanvar", [1, 2, 3, 4], 1.25),
        ("nanstd", [1, 2, 3, 4], math.sqrt(1.25)),
        ("nansum", [1, 2, 3, 4], 10.0),
        ("variance", [1, 2, 3], NAN),  # unsupported
        ("", [1, 2, 3], NAN),
    ],
)
def test_aggregation_values(f_agg, diffs, want):
    assert same(agg(f_agg, series_with_diffs(diffs)), want)


# [-inf, -inf, 0, 1, 3] has the first differences [NaN, inf, 1, 2]
NAN_DIFFS = [-INF, -INF, 0.0, 1.0, 3.0]


@pytest.mark.parametrize(
    "f_agg, want",
    [
        ("mean", NAN), ("nanmean", INF),
        ("median", NAN), ("nanmedian", 2.0),
        ("max", NAN), ("nanmax", INF),
        ("min", NAN), ("nanmin", 1.0),
        ("sum", NAN), ("nansum", INF),
        ("prod", NAN), ("nanprod", INF),
        ("var", NAN), ("nanvar", NAN),  # inf - inf in the deviations
        ("ptp", NAN),
        ("argmax", 0.0), ("argmin", 0.0),  # first NaN
        ("any", 1.0), ("all", 1.0),  # NaN counts as not equal to 0
    ],
)
def test_aggregations_with_nan(f_agg, want):
    assert same(agg(f_agg, NAN_DIFFS), want)


@pytest.mark.parametrize(
    "x, f_agg, want",
    [
        ([0.0, 1.0, INF, INF], "argmax", 2.0),    # diffs [1, inf, nan]
        ([0.0, 1.0, INF, INF], "nanmax", INF),
        ([0.0, 1.0, INF, INF], "nanmin", 1.0),
        ([0.0, 1.0, INF, INF], "nanmean", INF),
        ([0.0, INF, INF], "nanvar", NAN),         # one value left: inf - inf
    ],
)
def test_nan_positions(x, f_agg, want):
    assert same(agg(f_agg, x), want)


def test_compensated_sum_and_mean():
    x = [0.0, 1.0, 1e100, 0.0]  # diffs [1, 1e100, -1e100]: plain addition gives 0
    assert np.diff(x).tolist() == [1.0, 1e100, -1e100]
    assert agg("sum", x) == 1.0
    assert agg("nansum", x) == 1.0
    assert agg("mean", x) == 1.0 / 3.0


def test_any_all_zero_changes():
    # a corridor that drops the last value leaves only zero changes
    sets = [{"ql": 0.0, "qh": 0.9, "isabs": False, "f_agg": f} for f in ("any", "all", "prod")]
    got = vr.compute_feature("change_quantiles", np.array([0.0, 0.0, 0.0, 5.0]), sets)
    assert got == [0.0, 0.0, 0.0]


def test_random_against_numpy():
    rng = np.random.default_rng(3)
    d = rng.integers(-50, 50, size=200).astype(float) / 8.0  # exact cumulative sums
    x = series_with_diffs(d)
    refs = {"mean": np.mean, "median": np.median, "var": np.var, "std": np.std,
            "max": np.max, "min": np.min, "sum": np.sum, "ptp": np.ptp,
            "argmax": np.argmax, "argmin": np.argmin}
    got = vr.compute_feature("change_quantiles", x,
                             [{"ql": 0.0, "qh": 1.0, "isabs": False, "f_agg": f} for f in refs])
    want = [float(f(d)) for f in refs.values()]
    np.testing.assert_allclose(got, want, rtol=1e-14)
