"""Least squares: the one-sided Jacobi SVD, the truncated-SVD solution and
ordinary least squares with t values, against NumPy and statsmodels."""
import math

import numpy as np
import pytest
import statsmodels.api as sm

from support import (
    NAN,
    native_jacobi_svd,
    native_ols,
    native_ols_reused,
    native_svd_lstsq,
)

EPS = 2.220446049250313e-16


def random_design(rng, m, p, intercept=False):
    x = rng.normal(size=(m, p)) * rng.uniform(0.5, 20.0, size=p) + rng.normal(size=p)
    if intercept:
        x[:, 0] = 1.0
    return x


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
