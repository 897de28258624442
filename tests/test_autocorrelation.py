"""Serial dependence: autocorrelation, agg_autocorrelation and
partial_autocorrelation, with the adjusted autocovariances behind them."""
import math

import numpy as np
import pytest
from statsmodels.tsa.stattools import acf, pacf

from support import I64_MAX, I64_MIN, NAN, batch, calc, same, same_bits

X4 = [1.0, 2.0, 3.0, 4.0]
X6 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]

# ---------------------------------------------------------------- autocorrelation


@pytest.mark.parametrize(
    "lag, expected",
    [
        (0, 1.0), (1, 1 / 3), (3, -1.8), (4, NAN), (5, NAN),
        # Negative lags pair the series with its last |L| values by broadcasting.
        (-1, 0.0), (-4, 0.5), (-2, NAN), (-3, NAN),
        (I64_MAX, NAN), (I64_MIN, NAN),
    ],
    ids=["lag 0", "lag 1", "lag 3", "lag n", "beyond n", "lag -1", "lag -n", "lag -2", "lag -3",
         "huge", "huge negative"],
)
def test_autocorrelation_on_1234(lag, expected):
    # mean 2.5, variance 1.25; lag 1: (-1.5 * -0.5 + -0.5 * 0.5 + 0.5 * 1.5) / (3 * 1.25)
    got = calc("autocorrelation", X4, [{"lag": lag}])[0]
    assert same(got, expected) or got == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "x",
    [[3.0] * 7, [], [1.0], [1.0, NAN, 2.0], [1.0, 1.0 + 1e-5, 1.0]],
    ids=["constant", "empty", "one value", "nan", "variance below 1e-8"],
)
def test_autocorrelation_is_nan_without_spread(x):
    got = calc("autocorrelation", x, [{"lag": k} for k in (-1, 0, 1, 2)])
    assert all(math.isnan(v) for v in got)


def test_autocorrelation_matches_numpy():
    rng = np.random.default_rng(1)
    for n in (2, 7, 50, 333):
        x = rng.normal(size=n) * 2 + 5
        d, var = x - x.mean(), x.var()
        lags = range(n)
        got = calc("autocorrelation", x, [{"lag": k} for k in lags])
        ref = [np.dot(d[: n - k], d[k:]) / ((n - k) * var) for k in lags]
        np.testing.assert_allclose(got, ref, rtol=1e-11, atol=1e-13)


def test_lags_asked_together_give_the_bits_of_lags_asked_alone():
    x = np.random.default_rng(2).normal(size=200)
    lags = [0, 9, 3, 3, 1, 199, 57, 2, 8, 7, 6, 5, 4, -1, -200, 200]
    together = calc("autocorrelation", x, [{"lag": k} for k in lags])
    alone = [calc("autocorrelation", x, [{"lag": k}])[0] for k in lags]
    assert same_bits(together, alone)


# ---------------------------------------------------------------- agg_autocorrelation


@pytest.mark.parametrize(
    "x, sets, expected",
    [
        (X4, [(2, "mean")], [-2 / 15]),
        (X4, [(2, "max")], [1 / 3]),
        (X4, [(0, "mean")], [NAN]),
        (X4, [(1, "mean"), (3, "mean")], [1 / 3, -31 / 45]),
        (X4, [(I64_MAX, "mean"), (-4, "mean")], [-31 / 45, NAN]),
        (X4, [(2, "average"), (2, "Mean"), (2, 7)], [-2 / 15, NAN, NAN]),
        ([5.0] * 6, [(2, "mean"), (40, "var")], [0.0, 0.0]),
        ([5.0], [(2, "mean")], [0.0]),
        ([NAN], [(2, "mean")], [0.0]),
        ([], [(2, "mean"), (0, "sum")], [NAN, 0.0]),
        ([1.0, 2.0, NAN, 4.0], [(2, "mean")], [NAN]),
    ],
    ids=["mean", "max", "no lags", "two sets", "huge maxlag", "aggregation names", "constant",
         "one value", "one nan", "empty", "nan"],
)
def test_agg_autocorrelation_cases(x, sets, expected):
    got = calc("agg_autocorrelation", x, [{"maxlag": m, "f_agg": f} for m, f in sets])
    assert all(same(g, e) or g == pytest.approx(e, rel=1e-14) for g, e in zip(got, expected))


def test_agg_autocorrelation_of_constant_series_is_n_zeros():
    # A list of zeros, not an empty one or one of NaN: "argmin" and "ptp" of
    # those would be NaN.
    sets = [{"maxlag": 100, "f_agg": f} for f in ("sum", "argmin", "ptp")]
    assert calc("agg_autocorrelation", [2.0] * 5, sets) == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "f_agg, expected",
    [("mean", NAN), ("nansum", 0.0), ("any", 1.0), ("argmax", 0.0), ("nanprod", 1.0)],
)
def test_agg_autocorrelation_with_huge_maxlag_on_a_nan_series(f_agg, expected):
    # The autocorrelations are maxlag NaN values; they aggregate to what a
    # list of NaN gives, without the list being built.
    for x in ([1.0, NAN, 3.0, 4.0], []):
        got = calc("agg_autocorrelation", x, [{"maxlag": I64_MAX, "f_agg": f_agg}])[0]
        assert same(got, expected)


def test_agg_autocorrelation_matches_statsmodels():
    rng = np.random.default_rng(3)
    for n in (3, 10, 100, 1000):
        x = rng.normal(size=n).cumsum()
        K = min(40, n - 1)
        r = acf(x, adjusted=True, fft=True, nlags=n - 1)[1:]
        sets = [(k, f) for k in (1, K, n + 5) for f in ("mean", "median", "var", "std", "max")]
        got = calc("agg_autocorrelation", x, [{"maxlag": k, "f_agg": f} for k, f in sets])
        ref = [getattr(np, f)(r[:k]) for k, f in sets]
        np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------- partial_autocorrelation


@pytest.mark.parametrize(
    "x, lags, expected",
    [
        (X6, [1, 2], [0.6, -3 / 7]),
        (X6, [0], [NAN]),  # the largest lag asked is 0
        (X6, [0, 1], [1.0, 0.6]),
        (X6, [3, 1], [NAN, 0.6]),  # N = floor(6/2) - 1 = 2
        (X6, [I64_MAX, 1, -7], [NAN, 0.6, 1.0]),
        ([1.0, 2.0, 3.0], [1], [NAN]),  # N = 0
        ([1.0], [0, 1], [NAN, NAN]),
        ([], [1], [NAN]),
        ([4.0] * 10, [0, 1, 2], [1.0, NAN, NAN]),
        ([1.0, 2.0, NAN, 4.0, 5.0, 6.0], [0, 1, 2], [1.0, NAN, NAN]),
    ],
    ids=["lags 1 2", "lag 0 alone", "lags 0 1", "beyond N", "huge lag", "three values",
         "one value", "empty", "constant", "nan"],
)
def test_partial_autocorrelation_cases(x, lags, expected):
    # lag 2: (rho2 - rho1^2) / (1 - rho1^2) with rho1 = 0.6, rho2 = 3/35
    got = calc("partial_autocorrelation", x, [{"lag": k} for k in lags])
    assert all(same(g, e) or g == pytest.approx(e, rel=1e-13) for g, e in zip(got, expected))


def test_partial_autocorrelation_matches_statsmodels_levinson_durbin():
    rng = np.random.default_rng(4)
    for n in (4, 5, 21, 200, 1000):
        x = rng.normal(size=n)
        x[1:] += 0.7 * x[:-1]
        N = min(10, n // 2 - 1)
        got = calc("partial_autocorrelation", x, [{"lag": k} for k in range(N + 1)])
        ref = pacf(x, nlags=N, method="ldadjusted")
        np.testing.assert_allclose(got, ref, rtol=1e-10, atol=1e-12)


def test_items_sharing_the_autocovariance_give_the_bits_of_each_item_alone():
    # The autocovariance is divided out up to the largest lag asked so far
    # and extended when a later item asks for more.
    x = [np.random.default_rng(5).normal(size=n) for n in (2, 9, 300)]
    small = ("partial_autocorrelation", [{"lag": k} for k in range(4)])
    large = ("agg_autocorrelation", [{"maxlag": 40, "f_agg": f} for f in ("mean", "var")])
    alone = np.hstack([batch(x, [small]), batch(x, [large])])
    assert same_bits(batch(x, [small, large]), alone)
    assert same_bits(batch(x, [large, small]), np.hstack([alone[:, 4:], alone[:, :4]]))


def test_partial_autocorrelation_next_to_a_huge_lag_is_correct_without_a_huge_allocation():
    # The lags beyond half the series are NaN without a list reaching them,
    # so a lag near 2^63 next to small ones allocates nothing of its size;
    # the small lags match statsmodels and the bits of a call without it.
    x = np.random.default_rng(6).normal(size=2000).cumsum()
    sets = [{"lag": k} for k in (0, 1, 2, 5)]
    small = calc("partial_autocorrelation", x, sets)
    huge = calc("partial_autocorrelation", x, sets + [{"lag": I64_MAX}, {"lag": len(x) // 2}])
    ref = pacf(x, nlags=5, method="ldadjusted")[[0, 1, 2, 5]]
    np.testing.assert_allclose(small, ref, rtol=1e-10, atol=1e-12)
    assert same_bits(huge[:4], small) and math.isnan(huge[4]) and math.isnan(huge[5])
