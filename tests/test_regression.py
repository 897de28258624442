"""Regression kernels: the special functions behind the slope p-value, the
one-sided Jacobi SVD, the truncated-SVD solution, ordinary least squares with
t values, and the normal-equation solver of autoregressive designs, against
SciPy, NumPy, statsmodels and the pinned arithmetic."""
import math

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import special, stats

from support import (
    INF,
    ar_design,
    NAN,
    native_autoregression_lstsq,
    native_jacobi_svd,
    native_ols,
    native_ols_reused,
    native_scalar,
    native_svd_lstsq,
    same,
)

ln_gamma = native_scalar("ln_gamma")
t_pvalue = native_scalar("t_two_sided_pvalue")
betacf = native_scalar("betacf")

EPS = 2.220446049250313e-16


def random_design(rng, m, p, intercept=False):
    x = rng.normal(size=(m, p)) * rng.uniform(0.5, 20.0, size=p) + rng.normal(size=p)
    if intercept:
        x[:, 0] = 1.0
    return x


# ---------------------------------------------------------------- special functions


def mp_ln_gamma(x):
    import mpmath

    with mpmath.workdps(40):
        return float(mpmath.loggamma(x))


def mp_t_pvalue(t, df):
    """I_{df / (df + t^2)}(df / 2, 1 / 2), the two-sided Student t tail."""
    import mpmath

    with mpmath.workdps(40):
        t, df = mpmath.mpf(t), mpmath.mpf(df)
        return float(mpmath.betainc(df / 2, mpmath.mpf(1) / 2, 0, df / (df + t * t),
                                    regularized=True))


# Many points of the direct range (Lanczos, x >= 0.5) and of the
# reflection below it. Near the zeros of ln Gamma at 1 and 2 the result is
# a difference of terms of size about x + 7.5, so it is exact only to a few
# eps of that size in absolute terms.
LN_GAMMA_POINTS = sorted(set(
    np.concatenate([np.geomspace(0.5, 1e7, 120), np.linspace(0.5, 4.0, 36),
                    np.geomspace(1e-6, 0.499, 40), [0.5, 1.0, 2.0, 10.0, 0.1]]).tolist()))


@pytest.mark.parametrize("x", LN_GAMMA_POINTS)
def test_ln_gamma_matches_mpmath(x):
    assert ln_gamma(x) == pytest.approx(mp_ln_gamma(x), rel=4e-14, abs=8 * (x + 7.5) * 2.2e-16)


def test_ln_gamma_of_a_half_is_half_ln_pi():
    # The p-value's literal -0.5723649429246995 stands for -ln Gamma(1/2); the
    # true value 0.5 ln(pi) = 0.57236494292470008... rounds to ...7001.
    assert ln_gamma(0.5) == pytest.approx(0.5 * math.log(math.pi), rel=2e-15)
    assert 0.5 * math.log(math.pi) == pytest.approx(0.5723649429246995, rel=2e-15)


@pytest.mark.parametrize(
    "x, want",
    [
        pytest.param(0.0, INF, id="zero: pi / sin(0) is infinite"),
        pytest.param(-0.5, NAN, id="sin(pi x) < 0: NaN"),
        pytest.param(NAN, NAN, id="nan"),
    ],
)
def test_ln_gamma_edges(x, want):
    assert same(ln_gamma(x), want)


T_PVALUE_POINTS = [(t, df) for df in (0.5, 1.0, 2.0, 3.0, 7.0, 10.0, 18.0, 20.0, 98.0, 198.0, 500.0)
                   for t in (-40.0, -3.0, -1.0, 0.05, 0.3, 1.5, 2.0, 7.5, 12.0)]


@pytest.mark.parametrize("t, df", T_PVALUE_POINTS + [(2.2, 1e6), (0.7, 3e4)])
def test_t_pvalue_matches_mpmath(t, df):
    # For large df the difference of two ln_gamma values near a ln(a) loses
    # digits to cancellation (about 1e-16 a ln a absolute), a property of the
    # formula.
    rel = 1e-10 if df < 1e3 else 1e-8
    want = mp_t_pvalue(t, df)
    assert t_pvalue(t, df) == pytest.approx(want, rel=rel, abs=1e-300)
    assert t_pvalue(t, df) == pytest.approx(2.0 * stats.t.sf(abs(t), df), rel=rel, abs=1e-300)


@pytest.mark.parametrize(
    "t, df, want",
    [
        pytest.param(0.0, 5.0, 1.0, id="t = 0: xb = 1"),
        pytest.param(1e-200, 5.0, 1.0, id="t * t underflows: xb = 1"),
        pytest.param(INF, 5.0, 0.0, id="infinite t"),
        pytest.param(-INF, 5.0, 0.0, id="minus infinite t"),
        pytest.param(NAN, 5.0, NAN, id="nan t"),
        pytest.param(1.0, 0.0, NAN, id="df = 0"),
        pytest.param(1.0, -2.0, NAN, id="negative df"),
        pytest.param(1e200, 5.0, 0.0, id="t * t overflows: xb = 0"),
    ],
)
def test_t_pvalue_edges(t, df, want):
    assert same(t_pvalue(t, df), want)


# Points where the fraction converges, x < (a + 1) / (a + b + 2), the side
# on which the p-value uses it.
@pytest.mark.parametrize("a, b, x", [(3.5, 0.5, 0.2), (0.5, 3.5, 0.1), (1.0, 0.5, 0.5),
                                      (10.0, 0.5, 0.4), (0.5, 60.0, 0.005), (250.0, 0.5, 0.9)])
def test_betacf_times_front_factor_is_the_incomplete_beta(a, b, x):
    front = math.exp(a * math.log(x) + b * math.log(1 - x) - math.log(a) - special.betaln(a, b))
    assert front * betacf(a, b, x) == pytest.approx(special.betainc(a, b, x), rel=1e-12)


SHAPES = [
    pytest.param(5, 1, id="5x1"),
    pytest.param(3, 3, id="square 3x3"),
    pytest.param(20, 4, id="20x4"),
    pytest.param(200, 11, id="200x11"),
    pytest.param(60, 25, id="60x25"),
]


# ---------------------------------------------------------------- jacobi_svd


@pytest.mark.parametrize("m, p", SHAPES + [pytest.param(3, 6, id="wide 3x6")])
def test_jacobi_svd_factorises(rng, m, p):
    a = random_design(rng, m, p)
    u, s, v = native_jacobi_svd(a)
    assert np.allclose(u * s @ v.T, a, rtol=0, atol=1e-12 * np.abs(a).max())
    assert np.allclose(v.T @ v, np.eye(p), atol=1e-13)
    kept = s > 1e-12 * s.max()
    assert np.allclose(u[:, kept].T @ u[:, kept], np.eye(kept.sum()), atol=1e-12)
    want = np.linalg.svd(a, compute_uv=False)
    got = np.sort(s)[::-1][: len(want)]
    assert np.allclose(got, want, rtol=1e-12, atol=1e-12 * want[0])


def test_jacobi_svd_of_orthogonal_columns_rotates_nothing():
    # Columns with disjoint supports: every gamma is exactly 0.
    a = np.array([[3.0, 0.0, 0.0], [0.0, -2.0, 0.0], [0.0, 0.0, 5.0], [4.0, 0.0, 0.0]])
    u, s, v = native_jacobi_svd(a)
    assert s.tolist() == [5.0, 2.0, 5.0]  # column norms, in column order
    assert v.tolist() == np.eye(3).tolist()
    assert u.tolist() == (a / s).tolist()


def test_jacobi_svd_zero_column_has_zero_u():
    a = np.array([[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]])
    u, s, _ = native_jacobi_svd(a)
    assert s[1] == 0.0 and u[:, 1].tolist() == [0.0, 0.0, 0.0]


# ---------------------------------------------------------------- svd_lstsq


@pytest.mark.parametrize("m, p", SHAPES + [pytest.param(4, 7, id="wide 4x7")])
def test_svd_lstsq_matches_numpy(rng, m, p):
    a = random_design(rng, m, p)
    b = rng.normal(size=m) * 3.0
    want = np.linalg.lstsq(a, b, rcond=None)[0]  # minimum norm also when p > m
    got = native_svd_lstsq(a, b, 1e-15)
    assert np.allclose(got, want, rtol=1e-10, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize(
    "a, b",
    [
        pytest.param(np.ones((3, 2)), np.ones(2), id="b shorter than the rows"),
        pytest.param(np.ones((3, 2)), np.ones(4), id="b longer than the rows"),
        pytest.param(np.ones((0, 2)), np.ones(0), id="no rows"),
        pytest.param(np.ones((3, 0)), np.ones(3), id="no columns"),
    ],
)
def test_svd_lstsq_refuses_impossible_shapes(a, b):
    assert native_svd_lstsq(a, b, 1e-15) is None


@pytest.mark.parametrize(
    "a, b, rcond, want",
    [
        pytest.param(np.zeros((4, 3)), [1.0, 2.0, 3.0, 4.0], 1e-15, [0.0, 0.0, 0.0],
                     id="all-zero design: zeros"),
        # Singular values 10 and 0.05; the cut is rcond times the largest.
        pytest.param([[10.0, 0.0], [0.0, 0.05], [0.0, 0.0]], [20.0, 5.0, 7.0], 1e-2, [2.0, 0.0],
                     id="rcond cuts the small singular value"),
        pytest.param([[10.0, 0.0], [0.0, 0.05], [0.0, 0.0]], [20.0, 5.0, 7.0], 1e-3,
                     [2.0, 100.0], id="rcond keeps both singular values"),
        pytest.param([[10.0, 0.0], [0.0, 0.05], [0.0, 0.0]], [20.0, 5.0, 7.0], 2.0, [0.0, 0.0],
                     id="rcond cuts every singular value"),
        # Two equal columns: one singular value, the minimum-norm split.
        pytest.param([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]], [2.0, 4.0, 6.0], 1e-15, [1.0, 1.0],
                     id="equal columns share the coefficient"),
    ],
)
def test_svd_lstsq_truncation(a, b, rcond, want):
    got = native_svd_lstsq(np.array(a, dtype=float), b, rcond)
    assert np.allclose(got, want, rtol=1e-13, atol=1e-15)


def test_svd_lstsq_nan_in_b_gives_nan():
    got = native_svd_lstsq(np.array([[1.0, 0.0], [1.0, 1.0], [1.0, 2.0]]), [1.0, NAN, 2.0], 1e-15)
    assert np.isnan(got).all()


# ---------------------------------------------------------------- ols


@pytest.mark.parametrize("m, p", [s for s in SHAPES if s.values[0] > s.values[1]])
def test_ols_matches_statsmodels(rng, m, p):
    x = random_design(rng, m, p, intercept=p > 1)
    y = x @ rng.normal(size=p) + rng.normal(size=m) * 2.0
    ref = sm.OLS(y, x).fit()
    got = native_ols(x, y)
    assert got["rank"] == p
    assert np.allclose(got["coefficients"], ref.params, rtol=1e-10, atol=1e-12)
    assert np.allclose(got["tvalues"], ref.tvalues, rtol=1e-9)
    assert got["ssr"] == pytest.approx(ref.ssr, rel=1e-10)


def test_ols_poorly_scaled_columns_match_statsmodels(rng):
    # Column scaling keeps the QR route accurate when the columns differ by
    # ten orders of magnitude.
    m = 50
    x = np.column_stack([np.ones(m), rng.normal(size=m) * 1e6, rng.normal(size=m) * 1e-4])
    y = x @ [1.0, 2e-6, 3e4] + rng.normal(size=m)
    ref = sm.OLS(y, x).fit()
    got = native_ols(x, y)
    assert np.allclose(got["coefficients"], ref.params, rtol=1e-9)
    assert np.allclose(got["tvalues"], ref.tvalues, rtol=1e-8)


def test_ols_reuses_its_workspace(rng):
    x = random_design(rng, 30, 4, intercept=True)
    y = rng.normal(size=30)
    assert native_ols_reused(x, y).tolist() == native_ols(x, y)["coefficients"].tolist()


@pytest.mark.parametrize(
    "x, y",
    [
        pytest.param(np.ones((3, 2)), np.ones(2), id="y shorter than the rows"),
        pytest.param(np.ones((0, 2)), np.ones(0), id="no rows"),
        pytest.param(np.ones((3, 0)), np.ones(3), id="no columns"),
        pytest.param(np.zeros((5, 2)), np.arange(5.0), id="all-zero design"),
        pytest.param(np.array([[1.0, 2.0], [NAN, 1.0], [1.0, 0.0]]), np.ones(3), id="nan row"),
    ],
)
def test_ols_without_fit(x, y):
    assert native_ols(x, y) is None


def test_ols_exact_fit():
    t = np.arange(10.0)
    x = np.column_stack([np.ones(10), t])
    got = native_ols(x, 2.0 + 3.0 * t)
    assert got["rank"] == 2
    assert np.allclose(got["coefficients"], [2.0, 3.0], rtol=1e-14)
    assert got["ssr"] < 1e-25
    if got["ssr"] == 0.0:
        assert np.isnan(got["tvalues"]).all()


def test_ols_square_design_has_no_t_values():
    x = np.array([[1.0, 0.0, 2.0], [1.0, 1.0, 0.0], [1.0, 3.0, 1.0]])
    y = np.array([1.0, 2.0, 5.0])
    got = native_ols(x, y)
    assert got["rank"] == 3
    assert np.allclose(got["coefficients"], np.linalg.solve(x, y), rtol=1e-13)
    assert np.isnan(got["tvalues"]).all()


@pytest.mark.parametrize(
    "delta",
    [
        pytest.param(0.0, id="identical columns"),
        # The QR diagonal is then tiny but not 0: the rank test must see it.
        pytest.param(1e-15, id="columns 1e-15 apart"),
    ],
)
def test_ols_rank_deficient_design_falls_back_to_the_svd(rng, delta):
    m = 12
    t = rng.normal(size=m)
    x = np.column_stack([np.ones(m), t, t + delta * rng.normal(size=m)])
    y = 1.0 + 4.0 * t + rng.normal(size=m) * 0.1
    got = native_ols(x, y)
    assert got["rank"] == 2
    c = got["coefficients"]
    assert c[1] == pytest.approx(c[2], rel=1e-9)
    ref = sm.OLS(y, x[:, :2]).fit()  # the same fit on the distinct columns
    assert c[0] == pytest.approx(ref.params[0], rel=1e-10)
    assert c[1] + c[2] == pytest.approx(ref.params[1], rel=1e-10)
    assert got["ssr"] == pytest.approx(ref.ssr, rel=1e-10)


def test_ols_zero_column_is_kept_out_of_the_fit(rng):
    m = 15
    t = rng.normal(size=m)
    x = np.column_stack([np.ones(m), np.zeros(m), t])
    y = 2.0 - t + rng.normal(size=m) * 0.1
    got = native_ols(x, y)
    ref = sm.OLS(y, x[:, [0, 2]]).fit()
    assert got["rank"] == 2
    assert got["coefficients"][1] == 0.0 and math.isnan(got["tvalues"][1])
    assert np.allclose(got["coefficients"][[0, 2]], ref.params, rtol=1e-10)
    assert np.allclose(got["tvalues"][[0, 2]], ref.tvalues, rtol=1e-9)


def test_ols_more_columns_than_rows(rng):
    x = random_design(rng, 4, 7)
    y = rng.normal(size=4)
    got = native_ols(x, y)
    assert got["rank"] == 4
    assert np.allclose(x @ got["coefficients"], y, atol=1e-10)
    assert np.isnan(got["tvalues"]).all()  # no degrees of freedom left


# ---------------------------------------------------------------- autoregressive designs


def ar_series(kind, n, rng):
    t = np.arange(n, dtype=float)
    return {
        "white noise": lambda: rng.normal(size=n),
        "random walk": lambda: np.cumsum(rng.normal(size=n)),
        "random walk at 1e4": lambda: np.cumsum(rng.normal(size=n)) + 1e4,
        "noise at 1e6": lambda: rng.normal(size=n) + 1e6,
        "trend": lambda: 0.05 * t + rng.normal(size=n),
        "noisy sine": lambda: np.sin(t / 7.0) + 0.3 * rng.normal(size=n),
        "values near 1e-6": lambda: rng.normal(size=n) * 1e-6,
        "values near 1e6": lambda: np.cumsum(rng.normal(size=n)) * 1e6,
    }[kind]()


@pytest.mark.parametrize(
    "kind",
    ["white noise", "random walk", "random walk at 1e4", "trend", "noisy sine",
     "values near 1e-6", "values near 1e6"],
)
@pytest.mark.parametrize("n, k", [(1000, 10), (60, 3), (23, 11), (3, 1)])
def test_autoregression_solver_agrees_with_the_svd(rng, kind, n, k):
    x = ar_series(kind, n, rng)
    a, b = ar_design(x, k)
    want = native_svd_lstsq(a, b, 1e-15)
    got = native_autoregression_lstsq(x, k)
    assert got is not None  # well-conditioned: the fast route must answer
    scale = np.abs(want).max()
    assert np.allclose(got, want, rtol=1e-9, atol=1e-10 * scale)
    ref = np.linalg.lstsq(a, b, rcond=1e-15)[0]
    assert np.allclose(got, ref, rtol=1e-8, atol=1e-9 * np.abs(ref).max())


@pytest.mark.parametrize(
    "x, k",
    [
        pytest.param(np.full(50, 3.0), 2, id="constant: rank 1"),
        pytest.param(np.arange(1.0, 51.0), 3, id="ramp: rank 2"),
        pytest.param(np.sin(np.arange(200) / 9.0), 5, id="pure sine: rank 3"),
        pytest.param(np.tile([1.0, -1.0, 2.0], 30), 4, id="period 3: rank 3"),
        pytest.param(np.r_[np.ones(30), NAN, np.ones(30)], 2, id="nan"),
        pytest.param(np.r_[np.ones(30), INF, np.ones(30)], 2, id="infinity"),
        pytest.param(np.cumsum(np.ones(400)) * 1e-3 + 1e7, 4, id="level far above the spread"),
        # The intercept's singular value falls below the cut of the SVD.
        pytest.param(np.random.default_rng(3).normal(size=300) * 1e-200, 3, id="values near 1e-200"),
        pytest.param(np.random.default_rng(3).normal(size=300) * 1e150, 3, id="values near 1e150"),
        # A level far above the noise makes the unit-scaled columns nearly
        # parallel.
        pytest.param(np.random.default_rng(3).normal(size=1000) + 1e6, 10, id="noise at 1e6"),
        pytest.param(np.random.default_rng(3).normal(size=23) + 1e6, 11, id="short noise at 1e6"),
    ],
)
def test_autoregression_solver_declines_what_only_the_svd_decides(x, k):
    assert native_autoregression_lstsq(x, k) is None


def test_autoregression_solver_accepts_the_usual_series(rng):
    # The declines above must stay exceptions: on the series the calculator
    # usually meets, the fast route is taken.
    for kind in ("white noise", "random walk", "trend", "noisy sine"):
        assert native_autoregression_lstsq(ar_series(kind, 1000, rng), 10) is not None


@pytest.mark.parametrize("k", [4, 6])
def test_autoregression_solver_refines_what_the_normal_equations_lose(k):
    # Lags of a sine on a level of 100 with little noise: the normal
    # equations alone are off by about 1e-9; refined against the design's
    # residual the solution agrees with the SVD to about 1e-11.
    x = 100.0 + np.sin(np.arange(200) / 7.0) + 1e-3 * np.random.default_rng(5).normal(size=200)
    a, b = ar_design(x, k)
    want = native_svd_lstsq(a, b, 1e-15)
    got = native_autoregression_lstsq(x, k)
    floor = 1e-6 * np.abs(want).max()
    assert np.max(np.abs(got - want) / np.maximum(np.abs(want), floor)) < 1e-10
