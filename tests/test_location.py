import math

import numpy as np
import pytest

from support import I64_MAX, I64_MIN, NAN, calc, same


@pytest.mark.parametrize(
    "name, x, expected",
    [
        ("first_location_of_maximum", [1, 3, 2, 3, 0, 0, 1], 1 / 7),
        ("last_location_of_maximum", [1, 3, 2, 3, 0, 0, 1], 1 - 3 / 7),
        ("first_location_of_minimum", [1, 3, 2, 3, 0, 0, 1], 4 / 7),
        ("last_location_of_minimum", [1, 3, 2, 3, 0, 0, 1], 1 - 1 / 7),
        # NaN takes the place of the extreme: first NaN / last NaN.
        ("first_location_of_maximum", [1, NAN, 5, NAN], 0.25),
        ("last_location_of_maximum", [1, NAN, 5, NAN], 1.0),
        ("first_location_of_minimum", [NAN, 1], 0.0),
        ("last_location_of_minimum", [1, NAN, 0, 2], 1 - 2 / 4),
        ("first_location_of_maximum", [7], 0.0),
        ("last_location_of_maximum", [7], 1.0),
        ("last_location_of_minimum", [7], 1.0),
        ("first_location_of_maximum", [], NAN),
        ("last_location_of_maximum", [], NAN),
        ("first_location_of_minimum", [], NAN),
        ("last_location_of_minimum", [], NAN),
        # Strikes: strict comparison with the mean; equal values end a run.
        ("longest_strike_above_mean", [1, 2, 3, 4, 0, 5, 6], 2.0),
        ("longest_strike_below_mean", [1, 2, 3, 4, 0, 5, 6], 2.0),
        ("longest_strike_above_mean", [5, 5, 5], 0.0),
        ("longest_strike_below_mean", [5, 5, 5], 0.0),
        ("longest_strike_above_mean", [], 0.0),
        ("longest_strike_below_mean", [], 0.0),
        ("longest_strike_above_mean", [1, 9, NAN, 9], 0.0),
        ("longest_strike_above_mean", [0, 1, 1, 1, 0, 1], 3.0),
        ("longest_strike_below_mean", [0, 0, 0, 9, 0], 3.0),
    ],
)
def test_single_valued(name, x, expected):
    r = calc(name, x)
    assert len(r) == 1 and same(r[0], expected)


def test_locations_match_numpy_argmax():
    rng = np.random.default_rng(1)
    for _ in range(200):
        n = int(rng.integers(1, 30))
        x = rng.integers(-3, 4, n).astype(float)  # many ties
        assert calc("first_location_of_maximum", x)[0] == np.argmax(x) / n
        assert calc("first_location_of_minimum", x)[0] == np.argmin(x) / n
        assert calc("last_location_of_maximum", x)[0] == 1 - np.argmax(x[::-1]) / n
        assert calc("last_location_of_minimum", x)[0] == 1 - np.argmin(x[::-1]) / n


def _longest_run(flags):
    best = cur = 0
    for f in flags:
        cur = cur + 1 if f else 0
        best = max(best, cur)
    return best


def test_strikes_match_reference():
    rng = np.random.default_rng(2)
    for _ in range(200):
        x = rng.integers(0, 4, int(rng.integers(1, 25))).astype(float)
        m = x.mean()
        assert calc("longest_strike_above_mean", x)[0] == _longest_run(x > m)
        assert calc("longest_strike_below_mean", x)[0] == _longest_run(x < m)


# ---------------------------------------------------------------- index_mass_quantile


@pytest.mark.parametrize(
    "x, q, expected",
    [
        ([1, 1, 1, 1], 0.5, 0.5),
        ([1, 1, 1, 1], 0.25, 0.25),
        ([1, 1, 1, 1], 1.0, 1.0),
        ([1, 2, 3, 4], 2.0, 0.25),  # no position reaches q: 1 / n
        ([1, -3], 0.5, 1.0),  # absolute mass
        ([1, 2, 3, 4], NAN, 0.25),
        ([1, 2, 3, 4], -5.0, 0.25),
        ([1, 2, 3, 4], 1e300, 0.25),
        ([1, 2, 3, 4], True, 1.0),  # bool reads as 1.0
        ([0, 0], 0.5, NAN),
        ([0.0, -0.0], 0.0, NAN),
        ([], 0.5, NAN),
        ([1, NAN, 2], 0.1, 1 / 3),  # NaN mass: every c_i NaN, so 1 / n
    ],
)
def test_index_mass_quantile(x, q, expected):
    r = calc("index_mass_quantile", x, [{"q": q}])
    assert len(r) == 1 and same(r[0], expected)


def test_index_mass_quantile_sets_and_defaults():
    x = [1, 1, 1, 1]
    assert calc("index_mass_quantile", x, []) == []
    r = calc("index_mass_quantile", x, [{"q": 0.5}, {}, {"q": "0.5"}, {"q": 0.75}, {"q": 0}])
    assert r == [0.5, 0.25, 0.25, 0.75, 0.25]
    assert all(math.isnan(v) for v in calc("index_mass_quantile", [0, 0], [{"q": 0.5}, {}]))


def test_index_mass_quantile_matches_numpy():
    rng = np.random.default_rng(3)
    for _ in range(100):
        n = int(rng.integers(1, 40))
        x = rng.integers(-5, 6, n).astype(float)  # integer mass: exact sums
        if not np.any(x):
            continue
        c = np.cumsum(np.abs(x)) / np.abs(x).sum()
        qs = [float(v) for v in rng.uniform(-0.1, 1.1, 6)] + [float(c[0]), float(c[n // 2])]
        r = calc("index_mass_quantile", x, [{"q": q} for q in qs])
        for q, v in zip(qs, r):
            hit = np.nonzero(c >= q)[0]
            i = hit[0] if hit.size else 0
            assert v == (i + 1) / n, (x, q)


# ---------------------------------------------------------------- number_peaks


@pytest.mark.parametrize(
    "x, n, expected",
    [
        ([1, 3, 1, 4, 1, 5, 1], 1, 3.0),
        ([1, 3, 1, 4, 1, 5, 1], 2, 0.0),
        ([1, 5, 1], 1, 1.0),
        ([1, 5, 1], 2, 0.0),  # 2 * 2 >= 3
        ([1, 2, 2, 1], 1, 0.0),  # plateau
        ([1, 5, 1, 2, 1], 1.9, 2.0),  # truncated to 1
        ([1, 5, 1], -1, 0.0),
        ([1, 5, 1], 0, 0.0),
        ([1, 5, 1], "1", 0.0),
        ([1, 5, 1], None, 0.0),
        ([1, NAN, 1, 3, 1], 1, 1.0),  # NaN fails every comparison
        ([NAN, 5, 1], 1, 0.0),
        ([0, 1, 5, 2, 0], 2, 1.0),
        ([0, 6, 5, 2, 0], 2, 0.0),
        ([], 1, 0.0),
        # Caller sizes at the 64-bit limits: no overflow of 2k, no crash.
        ([1, 5, 1], I64_MAX, 0.0),
        ([1, 5, 1], I64_MIN, 0.0),
        ([1, 5, 1], 1e300, 0.0),
        ([1, 5, 1], -1e300, 0.0),
        ([1, 5, 1], NAN, 0.0),
        ([1, 5, 1], 2**62, 0.0),
    ],
)
def test_number_peaks(x, n, expected):
    assert same(calc("number_peaks", x, [{"n": n}])[0], expected)


def test_number_peaks_absent_key_and_empty_list():
    assert calc("number_peaks", [1, 5, 1], [{}]) == [0.0]
    assert calc("number_peaks", [1, 5, 1], []) == []


def test_number_peaks_matches_sliding_windows():
    rng = np.random.default_rng(4)
    for _ in range(60):
        n = int(rng.integers(1, 60))
        x = rng.integers(0, 6, n).astype(float)
        ks = [1, 2, 3, 5, n // 2, n]
        r = calc("number_peaks", x, [{"n": k} for k in ks])
        for k, v in zip(ks, r):
            if k == 0 or 2 * k >= n:
                assert v == 0.0
                continue
            w = np.lib.stride_tricks.sliding_window_view(x, 2 * k + 1)
            centre = w[:, k : k + 1]
            others = np.delete(w, k, axis=1)
            assert v == float(np.sum(np.all(centre > others, axis=1))), (x, k)


# ---------------------------------------------------------------- number_crossing_m


@pytest.mark.parametrize(
    "x, params, expected",
    [
        ([1, -1, 1, -1], {"m": 0}, 3.0),
        ([0, 0, 1, 0], {"m": 0}, 2.0),  # equal to m counts as below
        ([0, 0, 1, 0], {}, 0.0),  # NaN m flags nothing
        ([0, 0, 1, 0], {"m": "0"}, 0.0),
        ([5], {"m": 0}, 0.0),
        ([], {"m": 0}, 0.0),
        ([1, NAN, 1], {"m": 0}, 2.0),  # NaN values are below
        ([1, 2, 3], {"m": True}, 1.0),
        ([1, 2, 3], {"m": 1e300}, 0.0),
        ([1, 2, 3], {"m": I64_MIN}, 0.0),
    ],
)
def test_number_crossing_m(x, params, expected):
    assert same(calc("number_crossing_m", x, [params])[0], expected)


def test_number_crossing_m_matches_numpy():
    rng = np.random.default_rng(5)
    for _ in range(50):
        x = rng.integers(-3, 4, int(rng.integers(1, 40))).astype(float)
        ms = [-1.5, 0.0, 0.5, 2.0]
        r = calc("number_crossing_m", x, [{"m": m} for m in ms])
        assert r == [float(np.count_nonzero(np.diff(x > m))) for m in ms]
