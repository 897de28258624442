"""Numeric kernels as the calculators expose them: compensated sums, moments,
extremes, quantiles and the bias-corrected skewness and kurtosis."""
import math

import mpmath as mp

import numpy as np
import pytest
from scipy import stats as sps

from support import INF, NAN, calc as feat, model_deviation_sum, model_sum, same

NEG_NAN = -float("nan")  # NaN with the sign bit set


def one(name, x):
    out = feat(name, x, [])
    assert len(out) == 1
    return out[0]


# --- models of the pinned arithmetic, used for exact comparisons ----------

def neumaier(xs):
    return model_sum(xs)


def model_var(xs):
    return model_deviation_sum(xs, model_sum(xs) / len(xs)) / len(xs)


def model_skew(xs):
    n = float(len(xs))
    m = neumaier(xs) / n
    s2 = s3 = 0.0
    for v in xs:
        d = v - m
        s2 += d * d
        s3 += d * (d * d)
    if s2 == 0.0:
        return 0.0
    return (s3 / math.pow(s2, 1.5)) * ((math.sqrt(n - 1) * n) / (n - 2))


def model_kurt(xs):
    n = float(len(xs))
    m = neumaier(xs) / n
    s2 = s4 = 0.0
    for v in xs:
        d2 = (v - m) * (v - m)
        s2 += d2
        s4 += d2 * d2
    den = ((n - 3) * (n - 2)) * s2 * s2
    if den == 0.0:
        return 0.0
    return (s4 * (((n + 1) * n) * (n - 1))) / den - ((n - 1) * (3 * (n - 1))) / ((n - 3) * (n - 2))


def model_quantile(xs, q):
    s = sorted(xs, key=lambda v: (v, math.copysign(1.0, v)))  # -0.0 before +0.0
    q = min(max(q, 0.0), 1.0)
    p = (len(s) - 1) * q
    lo, hi = math.floor(p), math.ceil(p)
    if lo == hi:
        return s[lo]
    return ((s[hi] - s[lo]) * (p - lo)) + s[lo]


def random_series():
    rng = np.random.default_rng(20240611)
    out = []
    for n in (4, 5, 7, 16, 101, 1000):
        out.append(rng.normal(size=n))
        out.append(rng.normal(1e6, 1.0, size=n))        # large offset
        out.append(rng.lognormal(0.0, 2.0, size=n))     # heavy right tail
        out.append(rng.integers(-3, 4, size=n).astype(float))  # many ties
    return out


RANDOM = random_series()


# --- single-valued kernels: edge cases ------------------------------------

@pytest.mark.parametrize(
    "name, x, want",
    [
        # compensated sum keeps small terms that plain addition loses
        ("sum_values", [1e100, 1.0, -1e100], 1.0),
        ("sum_values", [1.0, 1e100, 1.0, -1e100], 2.0),
        ("sum_values", [0.1] * 10, 1.0),
        # overflow falls back to plain addition, so infinities behave as usual
        ("sum_values", [1e308, 1e308, -1e308], INF),
        ("sum_values", [-1e308, -1e308, 1e308], -INF),
        ("sum_values", [INF, -INF], NAN),
        ("sum_values", [NAN, 1.0], NAN),
        ("sum_values", [1.0, INF], INF),
        ("sum_values", [], 0.0),
        ("sum_values", [-0.0, -0.0], 0.0),  # starts from +0.0
        ("mean", [1, 2, 3, 4], 2.5),
        ("mean", [], NAN),
        ("mean", [1e308, 1e308], INF),
        ("mean", [1.0, NAN], NAN),
        ("variance", [1, 2, 3, 4], 1.25),
        ("variance", [1e9 + 1, 1e9 + 2, 1e9 + 3, 1e9 + 4], 1.25),  # no E[x^2]-m^2
        ("variance", [7.0], 0.0),
        ("variance", [], NAN),
        ("variance", [1.0, NAN], NAN),
        ("variance", [INF, 1.0], NAN),
        ("standard_deviation", [1, 2, 3, 4], math.sqrt(1.25)),
        ("standard_deviation", [2, 4, 4, 4, 5, 5, 7, 9], 2.0),
        ("standard_deviation", [], NAN),
        ("maximum", [3, 1, 2], 3.0),
        ("maximum", [1, NAN, 3], NAN),
        ("maximum", [NAN, 1], NAN),
        ("maximum", [1, 3, NEG_NAN], NAN),
        ("maximum", [-0.0, 0.0], -0.0),  # first of equal extremes
        ("maximum", [0.0, -0.0], 0.0),
        ("maximum", [-INF], -INF),
        ("maximum", [], NAN),
        ("minimum", [3, 1, 2], 1.0),
        ("minimum", [1, 2, NAN], NAN),
        ("minimum", [0.0, -0.0], 0.0),
        ("minimum", [-0.0, 0.0], -0.0),
        ("minimum", [], NAN),
        ("median", [3, 1, 2, 4], 2.5),
        ("median", [5.0], 5.0),
        ("median", [], NAN),
        ("median", [1, NAN, 3], NAN),
        ("median", [1, NEG_NAN, 3], NAN),
        ("median", [0.0, -0.0], 0.0),  # ((+0 - -0) * 0.5) + -0 = +0
        ("median", [1.0, INF], INF),
        ("median", [-INF, INF], NAN),
        ("length", [], 0.0),
        ("length", [1, 2, 3], 3.0),
        ("skewness", [1, 2], NAN),
        ("skewness", [1, 2, 3], 0.0),
        ("skewness", [2, 2, 2], 0.0),
        ("skewness", [1, NAN, 3], NAN),
        ("skewness", [], NAN),
        ("kurtosis", [1, 2, 3], NAN),
        ("kurtosis", [5, 5, 5, 5], 0.0),
        ("kurtosis", [0, 0, 0, 1e-100], 0.0),  # S2 != 0 but S2 * S2 underflows
        ("kurtosis", [1, 2, NAN, 4], NAN),
        ("kurtosis", [], NAN),
    ],
)
def test_kernel_edge_cases(name, x, want):
    assert same(one(name, x), want)


def test_higher_moments_reference_points():
    # [1, 2, 10]: mean 13/3, deviations -10/3, -7/3, 17/3, so S2 = 438/9 and
    # S3 = 3570/27; G1 = n sqrt(n - 1) / (n - 2) * S3 / S2^1.5 with n = 3.
    mp.mp.dps = 40
    s2, s3 = mp.mpf(438) / 9, mp.mpf(3570) / 27
    exact = 3 * mp.sqrt(2) * s3 / s2 ** mp.mpf(1.5)
    assert one("skewness", [1, 2, 10]) == pytest.approx(float(exact), rel=4e-16)
    assert one("kurtosis", [1, 2, 3, 4]) == pytest.approx(-1.2, rel=1e-14)


# --- quantile --------------------------------------------------------------

def test_quantile_levels_in_set_order():
    sets = [{"q": 0.5}, {"q": 0.0}, {"q": 1.0}, {"q": 1.7}, {"q": -1.0}, {"q": NAN},
            {"q": True}, {"q": False}, {}, {"q": "0.5"}, {"q": 1}, {"q": 0.25}]
    got = feat("quantile", [3, 1, 2, 4], sets)
    assert got == [2.5, 1.0, 4.0, 4.0, 1.0, 1.0, 4.0, 1.0, 1.0, 1.0, 4.0, 1.75]


@pytest.mark.parametrize("x", [[1, NAN, 3], [1, NEG_NAN, 3], [NAN], [NEG_NAN, 2.0]])
def test_quantile_nan_anywhere_gives_nan(x):
    got = feat("quantile", x, [{"q": 0.0}, {"q": 0.5}, {"q": 1.0}, {}])
    assert all(math.isnan(v) for v in got)


def test_quantile_sorts_negative_zero_first():
    got = feat("quantile", [0.0, -0.0, 0.0], [{"q": 0.0}, {"q": 0.5}, {"q": 1.0}])
    assert [math.copysign(1.0, v) for v in got] == [-1.0, 1.0, 1.0]
    assert math.copysign(1.0, feat("quantile", [0.0, -0.0], [{"q": 0.0}])[0]) == -1.0


def test_quantile_shapes():
    assert feat("quantile", [1, 2, 3], []) == []
    assert same(feat("quantile", [], [{"q": 0.5}])[0], NAN)
    assert feat("quantile", [4.0], [{"q": 0.3}, {"q": 0.9}]) == [4.0, 4.0]


@pytest.mark.parametrize("idx", range(len(RANDOM)))
def test_quantile_random_against_numpy_and_model(idx):
    x = RANDOM[idx]
    levels = [0.0, 0.01, 0.1, 0.25, 1 / 3, 0.5, 0.9, 0.999, 1.0]
    got = feat("quantile", x, [{"q": q} for q in levels])
    want = np.quantile(x, levels)
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-14 * np.max(np.abs(x)))
    xs = x.tolist()
    assert got == [model_quantile(xs, q) for q in levels]
    assert one("median", x) == model_quantile(xs, 0.5)


# --- random cross-checks against libraries and the pinned arithmetic -------

@pytest.mark.parametrize("idx", range(len(RANDOM)))
def test_moments_random(idx):
    x = RANDOM[idx]
    xs = x.tolist()
    var, std = one("variance", x), one("standard_deviation", x)
    skew, kurt = one("skewness", x), one("kurtosis", x)

    np.testing.assert_allclose(var, np.var(x), rtol=1e-12)
    np.testing.assert_allclose(std, np.std(x), rtol=1e-12)
    # scipy's plain mean loses digits on the offset series; the pinned
    # model below is the exact check, the library one guards the formula
    np.testing.assert_allclose(skew, sps.skew(x, bias=False), rtol=1e-7, atol=1e-12)
    np.testing.assert_allclose(kurt, sps.kurtosis(x, bias=False), rtol=1e-7, atol=1e-12)

    total = math.fsum(xs)
    got_sum = one("sum_values", x)
    assert abs(got_sum - total) <= 2 * 2.0**-53 * abs(total) + len(xs) * 2.0**-104 * sum(map(abs, xs))

    # exact agreement with the pinned summation orders
    assert got_sum == neumaier(xs)
    assert one("mean", x) == neumaier(xs) / len(xs)
    assert var == model_var(xs)
    assert std == math.sqrt(model_var(xs))
    assert skew == model_skew(xs)
    assert kurt == model_kurt(xs)
    assert one("maximum", x) == max(xs) and one("minimum", x) == min(xs)


# --- the sorted copy -------------------------------------------------------

def _sort_cases():
    rng = np.random.default_rng(5)
    for n in (65, 1025, 4097):  # n - 1 a power of two: level i / (n - 1) is order statistic i
        yield f"normal {n}", rng.normal(size=n)
        yield f"near-equal values {n}", 1.0 + rng.random(n) * 1e-12
        yield f"few levels {n}", rng.integers(-2, 3, n).astype(float)
        yield f"sorted {n}", np.arange(n, dtype=float)
        yield f"reversed {n}", -np.arange(n, dtype=float)
        yield f"random walk {n}", np.cumsum(rng.normal(size=n))
        yield f"huge and tiny {n}", rng.choice([1e300, -1e-300, 5e-324, -INF, INF, 3.0], n)


@pytest.mark.parametrize("x", [c[1] for c in _sort_cases()], ids=[c[0] for c in _sort_cases()])
def test_sorted_copy_matches_numpy_sort(x):
    n = x.size
    got = feat("quantile", x, [{"q": i / (n - 1)} for i in range(n)])
    assert np.array_equal(got, np.sort(x))


def test_sorted_copy_puts_negative_zero_first_and_nan_last():
    x = np.array([0.0, -0.0] * 40 + [NAN, -1.0, 2.0])
    n = 64
    sets = [{"q": i / (n - 1)} for i in range(n)]
    got = feat("quantile", x[:n], sets)
    want = sorted(x[:n], key=lambda v: (v, math.copysign(1.0, v)))
    assert [math.copysign(1.0, v) for v in got] == [math.copysign(1.0, v) for v in want]
    # A NaN anywhere makes every level NaN, with or without its sign bit.
    assert all(math.isnan(v) for v in feat("quantile", x, sets))
    assert all(math.isnan(v) for v in feat("quantile", -x, sets))
