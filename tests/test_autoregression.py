"""ar_coefficient: the least-squares autoregression with intercept, one fit
per distinct order, against NumPy and statsmodels."""
import math

import numpy as np
import pytest
from statsmodels.tsa.ar_model import AutoReg

from support import I64_MAX, I64_MIN, INF, NAN, ar_design, calc, same


def ar(x, sets):
    return calc("ar_coefficient", x, sets)


def coefficients(x, k):
    return ar(x, [{"k": k, "coeff": c} for c in range(k + 1)])


def lstsq_ar(x, k):
    """The order-k fit by NumPy."""
    return np.linalg.lstsq(*ar_design(x, k), rcond=1e-15)[0]


SERIES = {
    "white noise": lambda rng, n: rng.normal(size=n),
    "random walk": lambda rng, n: np.cumsum(rng.normal(size=n)),
    "ar(2)": lambda rng, n: AR2(rng, n),
    "noisy sine at 1e3": lambda rng, n: 1e3 + np.sin(np.arange(n) / 5.0) + rng.normal(size=n) * 0.2,
    "noise at 1e6 (SVD route)": lambda rng, n: 1e6 + rng.normal(size=n),
    "ramp with noise": lambda rng, n: np.arange(n) * 0.1 + rng.normal(size=n),
}


def AR2(rng, n):
    x = np.zeros(n + 50)
    e = rng.normal(size=n + 50)
    for t in range(2, n + 50):
        x[t] = 0.5 + 0.6 * x[t - 1] - 0.3 * x[t - 2] + e[t]
    return x[50:]


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("n, k", [(1000, 10), (100, 4), (21, 10), (3, 1), (400, 70)])
def test_matches_numpy_lstsq(rng, kind, n, k):
    x = SERIES[kind](rng, n)
    want = lstsq_ar(x, k)
    got = coefficients(x, k)
    assert np.allclose(got, want, rtol=1e-7, atol=1e-9 * np.abs(want).max())


def test_an_order_too_large_for_memory_raises_at_once():
    # Order ~n/2 on two million values: a design of about 8e12 bytes.
    x = np.random.default_rng(5).normal(size=2_000_000)
    with pytest.raises(MemoryError):
        calc("ar_coefficient", x, [{"k": 999_999, "coeff": 1}])


def test_matches_statsmodels_autoreg(rng):
    x = AR2(rng, 500)
    want = AutoReg(x, lags=10, trend="c").fit().params
    assert np.allclose(coefficients(x, 10), want, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "x, k, want",
    [
        # x[t] = 1 + x[t-1]
        pytest.param(np.arange(1.0, 11.0), 1, [1.0, 1.0], id="ramp, k 1"),
        # A constant c gives one singular value: the minimum-norm split
        # c (1, c, ..., c) / (1 + k c^2).
        pytest.param(np.full(40, 3.0), 1, [3.0 / 10.0, 9.0 / 10.0], id="constant, k 1"),
        pytest.param(np.full(40, 3.0), 3, [3.0 / 28.0, 9.0 / 28.0, 9.0 / 28.0, 9.0 / 28.0],
                     id="constant, k 3"),
        pytest.param(np.zeros(30), 2, [0.0, 0.0, 0.0], id="zeros: no singular value"),
    ],
)
def test_degenerate_designs(x, k, want):
    assert np.allclose(coefficients(x, k), want, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize(
    "x, k",
    [
        pytest.param(np.arange(1.0, 61.0), 3, id="ramp: rank 2 of 4"),
        pytest.param(np.tile([1.0, -1.0, 2.0], 30), 4, id="period 3: rank 3 of 5"),
        pytest.param(np.sin(np.arange(300) / 9.0), 5, id="pure sine: rank 3 of 6"),
    ],
)
def test_rank_deficient_designs_give_the_minimum_norm_solution(x, k):
    got = coefficients(x, k)
    want = lstsq_ar(x, k)
    assert np.allclose(got, want, rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize(
    "x",
    [
        pytest.param(np.r_[np.arange(20.0), NAN, np.arange(20.0)], id="nan"),
        pytest.param(np.r_[INF, np.arange(40.0)], id="infinity first"),
        pytest.param(np.r_[np.arange(40.0), -INF], id="minus infinity last"),
    ],
)
def test_non_finite_series_gives_nan_for_every_coefficient(x):
    for k in (1, 3, 10):
        assert all(math.isnan(v) for v in coefficients(x, k))


@pytest.mark.parametrize(
    "x, sets, want",
    [
        pytest.param([1.0, 2.0, 4.0, 9.0], [{"k": 0, "coeff": 0}], [4.0], id="k 0: the mean"),
        pytest.param([1.0, 2.0, 4.0, 9.0], [{"coeff": 0}], [4.0], id="no k: the mean"),
        pytest.param([1.0, NAN, 4.0], [{"k": 0}], [NAN], id="k 0 with nan: mean nan"),
        pytest.param([1.0, INF, 4.0], [{"k": 0}], [INF], id="k 0 with infinity: mean infinite"),
        pytest.param([], [{"k": 0, "coeff": 0}], [0.0], id="empty, k 0: nothing stored, 0.0"),
        pytest.param([], [{"k": 1, "coeff": 0}, {"k": 1, "coeff": 1}], [NAN, 0.0],
                     id="empty, k 1: one NaN stored"),
        pytest.param([1.0, 2.0, 4.0, 9.0], [{"k": 2, "coeff": c} for c in range(4)],
                     [NAN, NAN, 0.0, NAN], id="n = 2k: k NaN values, coeff k reads 0.0"),
        pytest.param([1.0, 2.0, 4.0, 9.0], [{"k": 1, "coeff": 2}], [NAN], id="coeff above k"),
        pytest.param([1.0, 2.0, 4.0, 9.0], [{"k": 0, "coeff": -3}], [4.0],
                     id="negative coeff: the intercept"),
        pytest.param([1.0, 2.0, 4.0, 9.0], [{"k": -2, "coeff": 0}], [4.0],
                     id="negative k: order 0"),
        pytest.param([1.0, 2.0, 4.0], [{"k": I64_MAX, "coeff": 0}, {"k": I64_MAX, "coeff": I64_MAX}],
                     [NAN, 0.0], id="huge k: k NaN values, never allocated"),
        pytest.param([1.0, 2.0, 4.0], [{"k": 1, "coeff": I64_MAX}], [NAN], id="huge coeff"),
        pytest.param([1.0, 2.0, 4.0], [{"k": 3.9, "coeff": 3.7}, {"k": 3.9, "coeff": 2.5}],
                     [0.0, NAN], id="float k and coeff truncate: k 3, coeff 3 and 2"),
    ],
)
def test_orders_and_indices(x, sets, want):
    got = ar(np.asarray(x, dtype=float), sets)
    assert len(got) == len(want)
    assert all(same(g, w) for g, w in zip(got, want))


def test_negative_coeff_reads_the_intercept_of_a_fit(rng):
    x = rng.normal(size=50)
    got = ar(x, [{"k": 2, "coeff": -1}, {"k": 2, "coeff": I64_MIN}, {"k": 2, "coeff": 0}])
    assert got[0] == got[2] and got[1] == got[2]


def test_sets_of_one_order_share_one_fit_whatever_the_others(rng):
    x = np.cumsum(rng.normal(size=300))
    sets = [{"k": k, "coeff": c} for k in (3, 1, 5, 3, 0) for c in range(6)]
    together = ar(x, sets)
    alone = [ar(x, [s])[0] for s in sets]
    assert all(same(a, b) for a, b in zip(together, alone))


# Orders above 64 share one QR of the largest order's design per call; where
# the unit-column design is well-conditioned the least-squares solution is
# unique and NumPy's SVD gives it too, to within its condition times eps.
@pytest.mark.parametrize("kind", ["white noise", "random walk", "ar(2)", "ramp with noise"])
@pytest.mark.parametrize("n, k", [(1000, 499), (1000, 300), (400, 199), (3000, 200), (300, 65)])
def test_large_orders_match_numpy_lstsq(rng, kind, n, k):
    x = SERIES[kind](rng, n)
    a, y = ar_design(x, k)
    want = np.linalg.lstsq(a, y, rcond=1e-15)[0]
    cond = np.linalg.cond(a / np.linalg.norm(a, axis=0))
    got = coefficients(x, k)
    tol = max(1e-12, 50 * cond * 2.220446049250313e-16)
    assert np.max(np.abs(got - want)) <= tol * np.abs(want).max()


def test_many_large_orders_in_one_call_match_each_fit(rng):
    """Orders 1 .. 199 in one call (normal equations up to 64, the shared
    factorisation above), each as NumPy fits it on its own."""
    x = SERIES["ar(2)"](rng, 1000)
    got = ar(x, [{"k": k, "coeff": 1} for k in range(1, 200)]
               + [{"k": k, "coeff": k} for k in range(1, 200)])
    for k in range(1, 200):
        want = lstsq_ar(x, k)
        scale = np.abs(want).max()
        assert abs(got[k - 1] - want[1]) <= 1e-11 * scale, k
        assert abs(got[198 + k] - want[k]) <= 1e-11 * scale, k


# ---------------------------------------------------------------- partial autocorrelation
# The Levinson-Durbin recursion is the order-by-order autoregression of the
# autocovariances; it stops where the earlier lags predict the series
# exactly.

def test_pacf_stops_where_the_prediction_error_is_rounding():
    # 1, 2, 1, 2, ... (20 values): deviations +-0.5, adjusted autocovariance
    # r0 = 0.25, r1 = 19 * (-0.25) / 19 = -0.25, so phi11 = -1 and the error
    # variance r0 (1 - phi11^2) is exactly 0: no partial autocorrelation of
    # lag 2 or beyond exists (the rounding residue of e must not be divided
    # by; it used to give 1.112 at lag 9).
    x = np.tile([1.0, 2.0], 10)
    got = calc("partial_autocorrelation", x, [{"lag": lag} for lag in range(10)])
    assert got[0] == 1.0
    assert got[1] == pytest.approx(-1.0, rel=1e-14)
    assert all(math.isnan(v) for v in got[2:])


def test_pacf_of_an_ordinary_series_matches_statsmodels(rng):
    from statsmodels.tsa.stattools import pacf

    x = SERIES["ar(2)"](rng, 200)
    got = calc("partial_autocorrelation", x, [{"lag": lag} for lag in range(21)])
    assert np.allclose(got, pacf(x, nlags=20, method="ldadjusted"), rtol=1e-10, atol=1e-12)
