"""Moment and summary calculators: single-valued summaries, the per-set
threshold tests, mean_n_absolute_max and benford_correlation."""
import math

import mpmath as mp

import numpy as np
import pytest

from support import INF, NAN, calc as feat, same


def one(name, x):
    out = feat(name, x, [])
    assert len(out) == 1
    return out[0]


@pytest.mark.parametrize(
    "name, x, want",
    [
        ("length", [], 0.0),
        ("sum_values", [], 0.0),
        ("abs_energy", [], -0.0),
        ("abs_energy", [1, 2, 3], 14.0),
        ("abs_energy", [-0.0], 0.0),  # -0.0 + (+0.0)
        ("abs_energy", [1e200, 1e200], INF),
        ("root_mean_square", [3, 4], math.sqrt(12.5)),
        ("root_mean_square", [], NAN),
        ("root_mean_square", [1e100, 1.0, -1e100], math.sqrt(2e200 / 3)),
        ("absolute_maximum", [-7, 3], 7.0),
        ("absolute_maximum", [-0.0], 0.0),  # sign bit cleared
        ("absolute_maximum", [1, NAN, -9], NAN),
        ("absolute_maximum", [NAN], NAN),
        ("absolute_maximum", [-INF, 2], INF),
        ("absolute_maximum", [], NAN),
        ("variation_coefficient", [-1, 1], NAN),
        ("variation_coefficient", [1, 2, 3], math.sqrt(2 / 3) / 2),
        ("variation_coefficient", [-1, -2, -3], -math.sqrt(2 / 3) / 2),
        ("variation_coefficient", [], NAN),
        ("variance_larger_than_standard_deviation", [1, 2, 3, 4], 1.0),
        ("variance_larger_than_standard_deviation", [0, 1], 0.0),
        ("variance_larger_than_standard_deviation", [0, 2], 0.0),  # v = 1
        ("variance_larger_than_standard_deviation", [], 0.0),
        ("variance_larger_than_standard_deviation", [NAN, 1], 0.0),
    ],
)
def test_single_valued_cases(name, x, want):
    assert same(one(name, x), want)


@pytest.mark.parametrize(
    "name, x, sets, want",
    [
        ("large_standard_deviation", [0, 1, 0, 1],
         [{"r": 0.25}, {"r": 0.5}, {}, {"r": -1}, {"r": True}], [1.0, 0.0, 0.0, 1.0, 0.0]),
        ("large_standard_deviation", [], [{"r": 0.1}], [0.0]),
        ("large_standard_deviation", [1, NAN, 3], [{"r": 0.0}], [0.0]),
        ("ratio_beyond_r_sigma", [0, 0, 0, 10], [{"r": 1}, {}, {"r": 0.0}, {"r": 2}],
         [0.25, 0.0, 1.0, 0.0]),
        ("ratio_beyond_r_sigma", [1, 1, 1], [{"r": 0.0}], [0.0]),  # strict
        ("ratio_beyond_r_sigma", [], [{"r": 1}], [NAN]),
        ("symmetry_looking", [1, 2, 3, 10], [{"r": 0.1}, {"r": 0.5}, {}], [0.0, 1.0, 0.0]),
        ("symmetry_looking", [1, 2, 3], [{"r": 0}], [0.0]),  # 0 < 0 fails
        ("symmetry_looking", [], [{"r": 1}], [0.0]),
        ("symmetry_looking", [1, NAN, 3], [{"r": 1e9}], [0.0]),
        ("mean_n_absolute_max", [-5, 1, 3, -2],
         [{"number_of_maxima": 2}, {"number_of_maxima": 4}, {"number_of_maxima": 0},
          {"number_of_maxima": 2.9}, {"number_of_maxima": "2"}, {}, {"number_of_maxima": 1},
          {"number_of_maxima": 3}, {"number_of_maxima": -1}, {"number_of_maxima": 2**63 - 1},
          {"number_of_maxima": True}],
         [4.0, NAN, NAN, 4.0, NAN, NAN, 5.0, 10 / 3, NAN, NAN, NAN]),
        ("mean_n_absolute_max", [1, NAN, 3, 2], [{"number_of_maxima": 1},
                                                {"number_of_maxima": 2}], [NAN, NAN]),
        ("mean_n_absolute_max", [], [{"number_of_maxima": 1}], [NAN]),
    ],
)
def test_per_set_cases(name, x, sets, want):
    got = feat(name, x, sets)
    assert len(got) == len(want)
    assert all(same(g, w) for g, w in zip(got, want)), got


def test_mean_n_absolute_max_compensated():
    # the m largest magnitudes are summed with the compensated sum
    x = [1e100, -1e100, 1.0, 0.5]
    assert feat("mean_n_absolute_max", x, [{"number_of_maxima": 3}]) == [2e100 / 3]
    assert feat("mean_n_absolute_max", [-0.0, 0.0, 0.0], [{"number_of_maxima": 2}]) == [0.0]


def test_random_against_numpy():
    rng = np.random.default_rng(7)
    for n in (5, 50, 501):
        x = rng.normal(2.0, 3.0, size=n)
        a = np.abs(x)
        np.testing.assert_allclose(one("root_mean_square", x), np.sqrt(np.mean(x * x)), rtol=1e-14)
        np.testing.assert_allclose(one("abs_energy", x), np.dot(x, x), rtol=1e-13)
        assert one("absolute_maximum", x) == a.max()
        np.testing.assert_allclose(one("variation_coefficient", x), np.std(x) / np.mean(x), rtol=1e-13)
        ms = [1, 2, n // 2, n - 1]
        got = feat("mean_n_absolute_max", x, [{"number_of_maxima": m} for m in ms])
        np.testing.assert_allclose(got, [np.sort(a)[-m:].mean() for m in ms], rtol=1e-14)
        rs = [0.0, 0.5, 1.0, 2.0]
        got = feat("ratio_beyond_r_sigma", x, [{"r": r} for r in rs])
        want = [np.mean(np.abs(x - x.mean()) > r * x.std()) for r in rs]
        assert got == pytest.approx(want, abs=1.5 / n)  # a value on the threshold may flip
        # plain left-to-right sum from -0.0
        acc = -0.0
        for v in x.tolist():
            acc += v * v
        assert one("abs_energy", x) == acc


# --- benford_correlation ---------------------------------------------------

BENFORD = [math.log10(1.0 / k + 1.0) for k in range(1, 10)]


def leading_digit(v):
    if math.isnan(v) or v == 0.0:
        return 0
    if math.isinf(v):
        v = 1.7976931348623157e308
    return int(next(c for c in repr(abs(v)) if c in "123456789"))  # shortest round-trip text


def benford_reference(xs):
    counts = [0] * 9
    for v in xs:
        d = leading_digit(v)
        if d:
            counts[d - 1] += 1
    observed = [c / len(xs) for c in counts]
    if len(set(observed)) == 1:
        return NAN
    return float(np.corrcoef(BENFORD, observed)[0, 1])


def benford_exact(counts):
    """Pearson correlation of Benford's frequencies with the observed ones,
    in 40-digit arithmetic."""
    mp.mp.dps = 40
    b = [mp.log10(1 + mp.mpf(1) / k) for k in range(1, 10)]
    o = [mp.mpf(c) / sum(counts) for c in counts]
    mb, mo = sum(b) / 9, sum(o) / 9
    sxy = sum((u - mb) * (v - mo) for u, v in zip(b, o))
    sxx = sum((u - mb) ** 2 for u in b)
    syy = sum((v - mo) ** 2 for v in o)
    return float(sxy / mp.sqrt(sxx * syy))


@pytest.mark.parametrize(
    "x, want",
    [
        ([1, 2, 3, 4, 5, 6, 7, 8, 9], NAN),  # uniform frequencies: no spread
        ([], NAN),
        ([0.0, -0.0, NAN], NAN),             # all digits 0
        ([1, 10, 100, 2, 20, 3], pytest.approx(benford_exact([3, 2, 1, 0, 0, 0, 0, 0, 0]),
                                                 rel=1e-14)),
    ],
)
def test_benford_cases(x, want):
    got = one("benford_correlation", x)
    if isinstance(want, float) and math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == want


@pytest.mark.parametrize(
    "x, equivalent",
    [
        ([0.3, 0.3, 0.3, 1.0], [3, 3, 3, 1]),         # 0.3 is stored just below 0.3
        ([1e23, 1e23, 1e23, 9.0], [1, 1, 1, 9]),       # stored as 9.99...e22
        ([INF, -INF, 1.0, 2.0], [1, 1, 1, 2]),         # infinities read as DBL_MAX
        ([-1.0, -1.0, -2.0], [1, 1, 2]),               # sign ignored
        ([5e-324, 5e-324, 2.0], [5, 5, 2]),            # subnormal
        ([0.0, -0.0, NAN, 1, 1, 2, 0.0, 0.0, 0.0], [1, 1, 2]),  # digit 0 only shrinks o
    ],
)
def test_benford_leading_digit(x, equivalent):
    got = one("benford_correlation", x)
    assert got == pytest.approx(one("benford_correlation", equivalent), rel=1e-14)
    assert got == pytest.approx(benford_reference(x), rel=1e-12)


def test_benford_random_against_reference():
    rng = np.random.default_rng(11)
    for x in (rng.lognormal(0, 3, 200), rng.normal(0, 1e-5, 77), rng.uniform(-1e6, 1e6, 40)):
        assert one("benford_correlation", x) == pytest.approx(benford_reference(x.tolist()), rel=1e-12)


def test_benford_leading_digit_at_digit_boundaries():
    """A single value's correlation identifies its leading digit, so every
    value near a boundary d * 10^k (where a scaled value's rounding could
    pick the wrong digit) is checked against its shortest text."""
    values = [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e23, 9.999999999999999e22]
    for k in range(-320, 309, 3):
        for d in range(1, 10):
            c = float(f"{d}e{k}")
            if c == 0.0 or math.isinf(c):
                continue
            values += [c, float(np.nextafter(c, 0.0)), float(np.nextafter(c, math.inf)), -c]
    rng = np.random.default_rng(2)
    values += [float(v) for v in 10.0 ** rng.uniform(-300, 300, 2000)]
    by_digit = {d: one("benford_correlation", [float(d)]) for d in range(1, 10)}
    for v in values:
        assert one("benford_correlation", [v]) == by_digit[leading_digit(v)], v
