"""friedrich_coefficients and max_langevin_fixed_point: the drift fit through
quantile-bin means against pandas qcut and numpy.polyfit, its roots against
numpy.roots, the NaN rules, and degrees, bin counts and indices up to 2^63."""
import ctypes
import math

import numpy as np
import pandas as pd
import pytest

from support import I64_MAX, INF, NAN, _ptr, calc, hooks, native_svd_lstsq, same


def coefficients(x, m, r):
    return calc("friedrich_coefficients", x, [{"m": m, "r": r, "coeff": c} for c in range(m + 1)])


def fixed_point(x, m, r):
    return calc("max_langevin_fixed_point", x, [{"m": m, "r": r}])[0]


def bin_points(x, r):
    """(means of the values, means of their next changes) per occupied
    equal-frequency bin, by pandas qcut; sums in input order."""
    x = np.asarray(x, dtype=float)
    s, d = x[:-1], np.diff(x)
    labels = pd.qcut(s, r, labels=False)
    xs, ys = [], []
    for b in sorted(set(labels)):
        sel = [i for i in range(len(s)) if labels[i] == b]
        sx = sd = 0.0
        for i in sel:
            sx += s[i]
            sd += d[i]
        xs.append(sx / len(sel))
        ys.append(sd / len(sel))
    return np.array(xs), np.array(ys)


def polyfit_drift(x, m, r):
    xs, ys = bin_points(x, r)
    return np.polyfit(xs, ys, m)


SERIES = {
    "random walk": lambda rng, n: np.cumsum(rng.normal(size=n)),
    "ou process": lambda rng, n: ou(rng, n),
    "noise": lambda rng, n: rng.normal(size=n),
    "noisy sine": lambda rng, n: np.sin(np.arange(n) / 10) + 0.1 * rng.normal(size=n),
}


def ou(rng, n):
    x = np.zeros(n)
    for t in range(1, n):
        x[t] = x[t - 1] - 0.1 * x[t - 1] ** 3 + 0.3 * rng.normal()
    return x


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("m, r", [(1, 2), (2, 10), (3, 30), (5, 30), (3, 200)])
def test_coefficients_match_polyfit(rng, kind, m, r):
    x = SERIES[kind](rng, 1000)
    want = polyfit_drift(x, m, r)
    got = np.array(coefficients(x, m, r))
    assert np.allclose(got, want, rtol=1e-8, atol=1e-10 * np.abs(want).max())


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("m", [1, 2, 3, 4])
def test_fixed_point_matches_numpy_roots(rng, kind, m):
    x = SERIES[kind](rng, 1000)
    roots = np.roots(polyfit_drift(x, m, 30))
    assert fixed_point(x, m, 30) == pytest.approx(roots.real.max(), rel=1e-7, abs=1e-9)


def test_coefficients_follow_the_sets_in_any_order(rng):
    x = SERIES["random walk"](rng, 300)
    sets = [{"m": 3, "r": 20, "coeff": c} for c in (3, 0, 2, 1, 0)]
    got = calc("friedrich_coefficients", x, sets)
    want = coefficients(x, 3, 20)
    assert got == [want[3], want[0], want[2], want[1], want[0]]


@pytest.mark.parametrize("params", [
    pytest.param({"r": 30, "coeff": 0}, id="no m"),
    pytest.param({"m": 0, "r": 30}, id="m 0"),
    pytest.param({"m": -4, "r": 30}, id="negative m"),
    pytest.param({"m": 3, "coeff": 0}, id="no r"),
    pytest.param({"m": 3, "r": -1}, id="negative r"),
    pytest.param({"m": 3, "r": 30, "coeff": 4}, id="coeff m+1"),
    pytest.param({"m": 3, "r": 30, "coeff": I64_MAX}, id="coeff 2^63-1"),
])
def test_parameters_giving_nan(rng, params):
    x = SERIES["random walk"](rng, 200)
    assert math.isnan(calc("friedrich_coefficients", x, [params])[0])


def test_negative_coeff_reads_the_highest_power(rng):
    x = SERIES["random walk"](rng, 200)
    assert calc("friedrich_coefficients", x, [{"m": 2, "r": 10, "coeff": -3}]) == \
        calc("friedrich_coefficients", x, [{"m": 2, "r": 10, "coeff": 0}])


@pytest.mark.parametrize("x", [
    pytest.param([3.0], id="one value"),
    pytest.param([], id="empty"),
    pytest.param([2.0] * 100, id="constant"),
    pytest.param([1.0, 2.0, NAN, 3.0, 4.0, 5.0, 6.0, 7.0], id="nan"),
    pytest.param([1.0, 2.0, INF, 3.0, 4.0, 5.0, 6.0, 7.0], id="infinity"),
    pytest.param([1.0, 1.0, 1.0, 1.0, 2.0, 3.0], id="tied edges"),
])
def test_series_giving_nan(x):
    assert all(math.isnan(v) for v in coefficients(x, 2, 3))
    assert math.isnan(fixed_point(x, 2, 3))


def test_nan_as_last_value_reaches_only_the_changes(rng):
    # The last value is not binned, so the edges stay finite, but the change
    # into it is NaN: that bin's mean change is NaN and so is the fit.
    x = np.append(SERIES["random walk"](rng, 100), NAN)
    assert all(math.isnan(v) for v in coefficients(x, 2, 5))
    assert math.isnan(fixed_point(x, 2, 5))


def test_last_value_is_not_binned(rng):
    # A far-out last value would move the top edge if it were binned.
    x = np.append(SERIES["random walk"](rng, 200), 1e6)
    assert np.allclose(coefficients(x, 2, 10), polyfit_drift(x, 2, 10), rtol=1e-9)


# ---------------------------------------------------------------- roots

def roots_max(coefficients_high_first):
    low = np.ascontiguousarray(coefficients_high_first[::-1], dtype=float)
    f = hooks().vt_max_fixed_point
    f.restype = ctypes.c_double
    return f(_ptr(low), ctypes.c_size_t(low.size))


@pytest.mark.parametrize("coef, want", [
    pytest.param([1.0, -3.0, 2.0], 2.0, id="v^2 - 3v + 2"),
    pytest.param([1.0, 0.0, -1.0], 1.0, id="v^2 - 1"),
    pytest.param([1.0, 0.0, 1.0], 0.0, id="v^2 + 1"),
    pytest.param([2.0, -14.0, 52.0, -64.0], 2.5, id="2(v-2)(v^2-5v+16): 2.5 +- i 3.12"),
    pytest.param([-0.5, 0.0, 2.0, 0.0], 2.0, id="trailing zero: roots 0, +-2"),
])
def test_roots(coef, want):
    assert roots_max(np.array(coef)) == pytest.approx(want, abs=1e-12)
    assert roots_max(np.array(coef)) == pytest.approx(np.roots(coef).real.max(), abs=1e-12)


@pytest.mark.parametrize("coef, want", [
    pytest.param([2.0, 0.0, 0.0], 0.0, id="2v^2: exactly 0"),
    pytest.param([0.0, 0.0, 0.0], NAN, id="all zeros"),
    pytest.param([0.0, 0.0, 3.0], NAN, id="non-zero constant"),
    pytest.param([1.0, NAN, 3.0], NAN, id="nan coefficient"),
    pytest.param([1.0, INF, 3.0], NAN, id="infinite coefficient"),
    # The monic form overflows (1e300 / 1e-300), every estimate becomes NaN:
    # no real part, so no fixed point (not -inf).
    pytest.param([1e-300, 0.0, 1e300], NAN, id="every root estimate nan"),
])
def test_root_edge_cases(coef, want):
    assert same(roots_max(np.array(coef)), want)


# ---------------------------------------------------------------- huge parameters

BIG = 2 ** 63 - 1


def test_huge_degree_with_a_mean_beyond_one(rng):
    # Bin means of a walk reach well beyond 1, so some power overflows to
    # inf; its column divided by an infinite scale holds NaN, every Jacobi
    # pair with it turns NaN in the first sweep, no singular value is left,
    # and the truncated SVD returns zeros: every coefficient is 0 and the
    # zero polynomial has no fixed point.
    x = 5.0 * SERIES["random walk"](rng, 1000)
    sets = [{"m": m, "r": 30, "coeff": c} for m, c in
            [(BIG, 0), (BIG, BIG), (BIG, BIG - 3), (2 ** 40, 7), (5000, 2)]]
    assert calc("friedrich_coefficients", x, sets) == [0.0] * 5
    assert math.isnan(fixed_point(x, BIG, 30))


def literal_drift(xs, ys, m):
    """The degree-m fit in full: the whole Vandermonde design, powers
    built from the right, unit columns, the truncated SVD (hook)."""
    K = len(xs)
    a = np.zeros((K, m + 1))
    for i in range(K):
        p = 1.0
        for j in range(m, -1, -1):
            a[i, j] = p
            p = p * xs[i]
    sc = np.array([math.sqrt(sum(v * v for v in a[:, j])) or 1.0 for j in range(m + 1)])
    sol = native_svd_lstsq(a / sc, ys, K * 2.220446049250313e-16)
    return sol / sc


def test_huge_degree_with_means_below_one(rng):
    # Means below 0.1 in size: powers beyond about 160 underflow to nothing,
    # their columns never rotate and carry 0; the degree-2^40 fit is the
    # literal degree-200 fit with zeros above.
    x = 0.08 * np.sin(np.arange(600) / 15.0) + 0.002 * rng.normal(size=600)
    xs, ys = bin_points(x, 12)
    want = literal_drift(xs, ys, 200)
    m = 2 ** 40
    powers = list(range(0, 12)) + [150, 199]
    got = calc("friedrich_coefficients", x, [{"m": m, "r": 12, "coeff": m - k} for k in powers])
    assert all(same(g, want[200 - k]) for g, k in zip(got, powers))
    assert calc("friedrich_coefficients", x, [{"m": m, "r": 12, "coeff": 0}]) == [0.0]


@pytest.mark.parametrize("r", [2 ** 62, BIG, 2 ** 53 + 2])
def test_more_bins_than_levels_gives_nan(rng, r):
    # Beyond 2^53 + 1 bins two levels i / r round to the same double.
    x = SERIES["random walk"](rng, 300)
    assert math.isnan(coefficients(x, 2, r)[0])
    assert math.isnan(fixed_point(x, 2, r))


@pytest.mark.parametrize("r", [10 ** 6, 10 ** 9, 2 ** 40])
def test_many_bins_isolate_every_value(rng, r):
    # With distinct, well separated values and far more bins than values
    # every value sits alone in its bin: the fit runs through the raw
    # points (value, next change).
    x = np.cumsum(rng.normal(size=200))
    want = np.polyfit(x[:-1], np.diff(x), 3)
    got = coefficients(x, 3, r)
    assert np.allclose(got, want, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("extra", [0, 1, 2])
def test_bin_counts_either_side_of_the_listing_limit(rng, extra):
    x = np.cumsum(rng.normal(size=101))
    r = 4 * 100 + 64 + extra
    assert np.allclose(coefficients(x, 2, r), polyfit_drift(x, 2, r), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("r", [10 ** 3, 10 ** 12, 2 ** 53])
def test_many_bins_over_ties_give_nan(rng, r):
    # Tied values are equal neighbouring order statistics: two edges fall
    # between them and are equal.
    x = np.round(rng.normal(size=300), 1)
    assert math.isnan(coefficients(x, 2, r)[0])


def test_many_bins_between_values_a_few_doubles_apart_give_nan(rng):
    # Distinct values at 1e6 about nine doubles apart: 10^10 edges per gap
    # cannot all be distinct doubles, so neighbouring edges coincide.
    x = 1e6 + rng.permutation(100) * 1e-9
    assert len(set(x)) == 100
    assert math.isnan(coefficients(x, 2, 10 ** 12)[0])
    # With a few bins per gap the edges stay apart.
    assert not math.isnan(coefficients(x, 1, 50)[0])


def test_root_iteration_matches_a_python_transcription(rng):
    """Bit for bit against every pass of the iteration in Python, on drift
    polynomials of real fits (roots large and small, real and complex, many
    of them never settling below the step limit)."""
    from support import model_max_fixed_point

    polys = []
    for i in range(40):
        x = SERIES[list(SERIES)[i % len(SERIES)]](rng, 400) * rng.choice([0.05, 1.0, 30.0])
        m = int(rng.integers(2, 6))
        polys.append(polyfit_drift(x, m, int(rng.integers(6, 40))))
    polys += [np.array([1.0, -3.0, 2.0]), np.array([1.0, 0.0, 1.0]), rng.normal(size=8)]
    for c in polys:
        assert same(roots_max(c), model_max_fixed_point(c)), c


def test_fit_through_an_overflowed_point_has_no_coefficients():
    # Signal 1.797e308, -1.797e308, 0; changes -inf (the difference of the
    # first two overflows), 1.797e308, 1. One bin: mean value 0, mean change
    # -inf. The design row (0, 0, 0, 1) multiplies -inf by the zero powers,
    # NaN, so no coefficient of the fit exists; the fixed point neither.
    x = [1.7976931348623157e308, -1.7976931348623157e308, 0.0, 1.0]
    got = calc("friedrich_coefficients", x, [{"m": 3, "r": 1, "coeff": c} for c in range(4)])
    assert all(math.isnan(v) for v in got)
    assert math.isnan(fixed_point(x, 3, 1))


@pytest.mark.parametrize("n, r, m", [(6, 16, 4096), (6, 16, 2 ** 20), (40, 3, 2 ** 62),
                                     (100, 6, 5000)])
def test_fits_with_more_powers_than_bins_give_the_minimum_norm_fit(rng, n, r, m):
    """More powers than occupied bins: the minimum-norm fit over the powers
    whose column is not all underflow, the higher ones 0 (bin means below 1
    in size make every power beyond some point underflow to nothing)."""
    x = rng.uniform(-0.6, 0.6, n)
    xs, ys = bin_points(x, r)
    K = len(xs)
    cols = []
    p = np.ones(K)
    while np.sum(p * p) > 0.0 and len(cols) <= m:
        cols.append(p.copy())
        p = p * xs
    a = np.column_stack(cols[::-1])  # highest power first
    sc = np.linalg.norm(a, axis=0)
    sol = np.linalg.lstsq(a / sc, ys, rcond=K * 2.220446049250313e-16)[0] / sc
    low = sol[::-1]  # by power from 0
    powers = [0, 1, 2, 3, len(low) - 1, len(low), len(low) + 5]
    got = calc("friedrich_coefficients", x, [{"m": m, "r": r, "coeff": m - k} for k in powers])
    want = [low[k] if k < len(low) else 0.0 for k in powers]
    scale = np.abs(low).max()
    assert np.allclose(got, want, rtol=1e-9, atol=1e-9 * scale)
