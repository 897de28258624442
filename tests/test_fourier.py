"""Spectral calculators: fft_coefficient, fft_aggregated, spkt_welch_density and
fourier_entropy, with the real spectrum and the Welch density behind them."""
import cmath
import math

import numpy as np
import pytest
from scipy import signal

from support import (I64_MAX, INF, NAN, calc, histogram_entropy, reference_spectrum, same,
                     spectra)

SQRT3 = math.sqrt(3.0)


# ---------------------------------------------------------------- real spectrum


@pytest.mark.parametrize(
    "x, expected, tol",
    [
        ([7.5], [7.5], 0.0),
        ([1, 2, 3, 4], [10, -2 + 2j, -2], 0.0),
        ([1, 2, 3], [6, -1.5 + SQRT3 / 2 * 1j], 1e-15),
        # Demeaned values are exactly 0, so every bin but the sum is exactly 0.
        ([2.0] * 5, [10, 0, 0], 0.0),
        ([2.0] * 6, [12, 0, 0, 0], 0.0),
    ],
    ids=["one value", "1 2 3 4", "1 2 3", "constant odd", "constant even"],
)
def test_spectrum_exact_cases(x, expected, tol):
    got = spectra([np.array(x, dtype=float)])[0]
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert abs(g - e) <= tol
    assert got[0].imag == 0.0


@pytest.mark.parametrize("x", [[1, NAN, 3], [1, NAN, 3, 4], [NAN] * 8, [1, 2, INF, 4, 5]],
                         ids=["nan odd", "nan even", "all nan", "inf"])
def test_spectrum_of_non_finite_series_is_not_finite(x):
    got = spectra([np.array(x, dtype=float)])[0]
    assert all(not cmath.isfinite(b) for b in got)


def test_spectrum_matches_numpy_with_offset_and_scale():
    rng = np.random.default_rng(3)
    for n in (2, 3, 10, 99, 100, 257, 1000):
        x = rng.normal(size=n) * 1e6 + 1e9  # demeaning keeps the small bins accurate
        got = spectra([x])[0]
        ref = reference_spectrum(x)
        assert np.max(np.abs(got[1:] - ref[1:])) <= 1e-12 * np.linalg.norm(ref[1:])
        assert got[0] == pytest.approx(ref[0], rel=1e-15)


# ---------------------------------------------------------------- fft_coefficient


@pytest.mark.parametrize(
    "params, expected",
    [
        ({"coeff": 1, "attr": "real"}, -2.0),
        ({"coeff": 1, "attr": "imag"}, 2.0),
        ({"coeff": 1, "attr": "abs"}, 2 * math.sqrt(2)),
        ({"coeff": 1, "attr": "angle"}, 135.0),
        ({"coeff": 0, "attr": "real"}, 10.0),
        ({"coeff": 2, "attr": "angle"}, 180.0),
        ({"coeff": 3, "attr": "real"}, NAN),
        ({"coeff": I64_MAX, "attr": "real"}, NAN),
        ({"coeff": -5, "attr": "real"}, 10.0),
        ({"coeff": 2.9, "attr": "real"}, -2.0),
        ({"coeff": 1, "attr": "REAL"}, NAN),
        ({"coeff": 1, "attr": 1}, NAN),
        ({"coeff": 1}, NAN),
        ({"attr": "real"}, 10.0),
    ],
    ids=["real", "imag", "abs", "angle", "bin 0", "nyquist angle", "past the bins", "huge coeff",
         "negative coeff", "float coeff", "capitals", "integer attr", "no attr", "no coeff"],
)
def test_fft_coefficient_on_1234(params, expected):
    assert same(calc("fft_coefficient", [1, 2, 3, 4], [params])[0], expected)


def test_fft_coefficient_of_empty_series_is_nan():
    r = calc("fft_coefficient", [], [{"coeff": 0, "attr": a} for a in ("real", "abs")])
    assert all(math.isnan(v) for v in r)


def test_fft_coefficient_abs_and_angle_match_numpy():
    rng = np.random.default_rng(8)
    for n in (5, 64, 301):
        x = rng.normal(size=n)
        ref = reference_spectrum(x)
        ks = range(1, n // 2 + 1)
        got_abs = calc("fft_coefficient", x, [{"coeff": k, "attr": "abs"} for k in ks])
        got_angle = calc("fft_coefficient", x, [{"coeff": k, "attr": "angle"} for k in ks])
        np.testing.assert_allclose(got_abs, np.abs(ref[1:]), rtol=1e-12)
        np.testing.assert_allclose(got_angle, np.angle(ref[1:], deg=True), rtol=1e-9, atol=1e-9)


# ---------------------------------------------------------------- fft_aggregated

AGGTYPES = ("centroid", "variance", "skew", "kurtosis")


def aggregated_reference(x):
    """The magnitude spectrum as a distribution over bin indices, by numpy.
    The kurtosis keeps the callers' convention: its last term is 3 m1."""
    y = np.abs(reference_spectrum(x))
    k = np.arange(len(y), dtype=float)
    m1, m2, m3, m4 = (np.sum(k**p * y) / np.sum(y) for p in (1, 2, 3, 4))
    v = m2 - m1 * m1
    skew = ((-3 * m1) * v + m3 - m1**3) / v**1.5 if v >= 0.5 else NAN
    kurt = (m4 - 4 * m1 * m3 + 6 * m2 * m1 * m1 - 3 * m1) / v**2 if v >= 0.5 else NAN
    return [m1, v, skew, kurt]


def test_fft_aggregated_on_1234():
    got = calc("fft_aggregated", [1, 2, 3, 4], [{"aggtype": a} for a in AGGTYPES])
    # magnitudes 10, 2 sqrt 2, 2; the textbook kurtosis would be about 2.99
    assert got == pytest.approx([0.460, 0.518, 1.22, -1.65], abs=5e-3)
    assert got == pytest.approx(aggregated_reference([1, 2, 3, 4]), rel=1e-13)


def test_fft_aggregated_matches_numpy():
    rng = np.random.default_rng(13)
    for n in (3, 8, 50, 51, 1000):
        x = rng.normal(size=n) + np.sin(np.arange(n) / 3.0)
        got = calc("fft_aggregated", x, [{"aggtype": a} for a in AGGTYPES])
        np.testing.assert_allclose(got, aggregated_reference(x), rtol=1e-10)


@pytest.mark.parametrize(
    "x, expected",
    [
        ([0.0] * 6, [NAN] * 4),  # total weight 0
        ([3.0] * 6, [0.0, 0.0, NAN, NAN]),  # all weight in bin 0: variance 0 < 0.5
        ([], [NAN] * 4),
        ([1, NAN, 2], [NAN] * 4),
    ],
    ids=["all zero", "constant", "empty", "nan"],
)
def test_fft_aggregated_degenerate(x, expected):
    got = calc("fft_aggregated", x, [{"aggtype": a} for a in AGGTYPES])
    assert all(same(g, e) for g, e in zip(got, expected))


def test_fft_aggregated_unknown_aggtype_is_nan():
    got = calc("fft_aggregated", [1, 2, 3, 4], [{"aggtype": "Centroid"}, {"aggtype": 1}, {}])
    assert all(math.isnan(v) for v in got)


# ---------------------------------------------------------------- Welch density


def welch_reference(x):
    """scipy's Welch density: periodic Hann window of min(n, 256) points, half
    overlap, constant detrending, density scaling, mean over segments."""
    L = min(len(x), 256)
    _, p = signal.welch(np.asarray(x, dtype=float), fs=1.0, window="hann", nperseg=L,
                        noverlap=L // 2, detrend="constant", scaling="density", average="mean")
    return p


def density(x):
    n = len(x)
    return calc("spkt_welch_density", x, [{"coeff": k} for k in range(min(n, 256) // 2 + 1)])


@pytest.mark.parametrize("n", [2, 3, 4, 5, 17, 100, 255, 256, 257, 384, 600, 1000, 1001])
def test_welch_density_matches_scipy(n):
    x = np.random.default_rng(n).normal(size=n) + 0.01 * np.arange(n)
    ref = welch_reference(x)
    got = density(x)
    assert len(got) == len(ref)
    np.testing.assert_allclose(got, ref, rtol=1e-11, atol=1e-13 * max(ref))


@pytest.mark.parametrize(
    "x, expected",
    [([1.0, 3.0], [1.0, 1.0]), ([4.2], [0.0]), ([5.0] * 9, [0.0] * 5)],
    ids=["two values", "one value", "constant"],
)
def test_welch_density_exact_cases(x, expected):
    assert density(x) == pytest.approx(expected, abs=1e-15)


def test_spkt_welch_density_compacts_when_a_coefficient_is_out_of_range():
    x = [1.0, 4.0, 2.0, 8.0]  # L = 4: three densities p0, p1, p2
    p0, p1, p2 = density(x)
    assert calc("spkt_welch_density", x, [{"coeff": 0}, {"coeff": 7}, {"coeff": 1}]) == [
        p0, p1, pytest.approx(NAN, nan_ok=True)]
    got = calc("spkt_welch_density", x, [{"coeff": 2}, {"coeff": I64_MAX}, {"coeff": -1}])
    assert got[:2] == [p2, p0] and math.isnan(got[2])
    assert calc("spkt_welch_density", x, [{"coeff": 2}, {"coeff": 0}, {}]) == [p2, p0, p0]


def test_spkt_welch_density_of_empty_series_is_nan():
    assert all(math.isnan(v) for v in calc("spkt_welch_density", [], [{"coeff": 0}, {}]))


# ---------------------------------------------------------------- fourier_entropy


@pytest.mark.parametrize("n", [10, 64, 300, 1000])
def test_fourier_entropy_matches_scipy_and_numpy(n):
    x = np.random.default_rng(n).normal(size=n) + np.sin(np.arange(n) / 4.0)
    p = welch_reference(x)
    bins = (1, 2, 3, 5, 10, 100)
    got = calc("fourier_entropy", x, [{"bins": b} for b in bins])
    expected = [histogram_entropy(p / p.max(), b) for b in bins]
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize(
    "x, params, expected",
    [
        ([2.0] * 20, {"bins": 10}, NAN),  # the density is all zero
        ([], {"bins": 10}, NAN),
        ([1.0, NAN, 2.0, 3.0], {"bins": 10}, NAN),
        (list(range(20)), {"bins": -3}, -0.0),  # no bins: nothing counted
        (list(range(20)), {}, -0.0),
    ],
    ids=["constant", "empty", "nan", "negative bins", "no bins"],
)
def test_fourier_entropy_edge_cases(x, params, expected):
    assert same(calc("fourier_entropy", x, [params])[0], expected)


def test_fourier_entropy_with_huge_bins_puts_each_density_in_its_own_bin():
    x = np.random.default_rng(2).normal(size=40)
    p = welch_reference(x)
    assert len(np.unique(p)) == len(p)
    got = calc("fourier_entropy", x, [{"bins": I64_MAX}, {"bins": 10**6}])
    assert got[0] == pytest.approx(math.log(len(p)), rel=1e-14)
    assert got[1] == pytest.approx(histogram_entropy(p / p.max(), 10**6), rel=1e-14)
