"""Entropy and complexity calculators against direct references.

The template-matching references compare every pair of templates with
|a - b| <= tol in float64, the all-pairs count; the fast counts
must agree pair for pair, so the statistics are compared bit for bit.
"""
import math

import numpy as np
import pytest

from support import I64_MAX, INF, NAN, batch, calc, native_template_counts, same

# All-pairs template counts and the references built on them (shared with
# the bitset count tests).
from support import match_counts, ref_approximate_entropy, ref_sample_entropy, sigma  # noqa: F401

# ------------------------------------------------------------------ references


def ref_permutation_entropy(x, tau, d):
    """Stable ranks with NaN below every number, codes as Python integers
    modulo 2^128, counted in a dict (first-appearance order)."""
    x = [float(v) for v in x]
    n = len(x)
    if n < max(d, 0) or tau <= 0 or d < 2:
        return NAN
    windows = (n - d) // tau + 1
    counts = {}
    for g in range(windows):
        w = x[g * tau : g * tau + d]
        order = sorted(range(d), key=lambda i: (not math.isnan(w[i]), 0.0 if math.isnan(w[i]) else w[i]))
        rho = [0] * d
        for place, i in enumerate(order):
            rho[i] = place
        code = 0
        for v in rho:
            code = (code * d + v) % 2**128
        counts[code] = counts.get(code, 0) + 1
    acc = 0.0
    for c in counts.values():
        p = c / windows
        acc += p * math.log(p)
    return -acc


def lz78_phrases(symbols):
    """Plain Lempel-Ziv (1978) parse: the number of new phrases."""
    known, phrase, count = set(), (), 0
    for s in symbols:
        phrase = phrase + (s,)
        if phrase not in known:
            known.add(phrase)
            count += 1
            phrase = ()
    return count


def lz_symbols(x, bins):
    """Edges k * ((hi - lo) / B) + lo, e_B = hi; symbol = edges among
    e_1 .. e_B strictly below the value (bisection over virtual edges, so a
    huge B needs no array)."""
    x = [float(v) for v in x]
    lo, hi = (NAN, NAN) if any(math.isnan(v) for v in x) else (min(x), max(x))
    w = (hi - lo) / float(bins)

    def edge(k):
        return hi if k == bins else float(k) * w + lo

    out = []
    for v in x:
        a, b = 1, bins + 1  # first edge index not below v
        while a < b:
            mid = (a + b) // 2
            if edge(mid) < v:
                a = mid + 1
            else:
                b = mid
        out.append(a - 1)
    return out


def ref_lempel_ziv(x, bins):
    if len(x) == 0 or bins <= 0:
        return NAN
    return lz78_phrases(lz_symbols(x, bins)) / len(x)


# ------------------------------------------------------------------ examples


@pytest.mark.parametrize(
    "name, x, params, expected",
    [
        # tol = 0.1; B = 162, A = 144 pairs; -ln(144 / 162) = ln(9 / 8)
        ("sample_entropy", [1, 2] * 10, {}, -math.log(144 / 162)),
        ("sample_entropy", [1, 2, 3], {}, NAN),
        ("sample_entropy", [1, 2, NAN, 3, 4], {}, NAN),
        ("sample_entropy", [], {}, NAN),
        # a constant series: tol = 0, every pair matches; B = 5*4, A = 4*3
        ("sample_entropy", [3.0] * 6, {}, -math.log(12 / 20)),
        # strictly increasing by more than the tolerance: no pair at all
        ("sample_entropy", [0, 10, 20, 30, 40], {}, NAN),
        ("approximate_entropy", [1, 2, 3], {"m": 2, "r": 0.5}, 0.0),
        ("approximate_entropy", [], {"m": 0, "r": 0.5}, 0.0),
        ("approximate_entropy", [1, 2, 3, 4], {"m": 1, "r": -0.1}, NAN),
        ("approximate_entropy", [1, 2, 3, 4], {"m": 1}, NAN),
        ("approximate_entropy", [1, 2, 3, 4], {"m": 0}, INF),
        # tol = 0.5 * sqrt(1.25) < 1: each value matches only itself, φ(1) is
        # four terms ln(1/4) summed in order, over 4; φ(0) = 0
        ("approximate_entropy", [1, 2, 3, 4], {"r": 0.5},
         abs(0.0 - (((math.log(1 / 4) + math.log(1 / 4)) + math.log(1 / 4)) + math.log(1 / 4)) / 4)),
        ("approximate_entropy", [1, NAN, 3, 4], {"m": 1, "r": 0.5}, NAN),
        ("approximate_entropy", [1, NAN], {"m": 5, "r": 0.5}, NAN),
        # windows (4,7,9) (7,9,10) (9,10,6) (10,6,11) (6,11,3): 012 012 120 102 120
        ("permutation_entropy", [4, 7, 9, 10, 6, 11, 3], {"tau": 1, "dimension": 3},
         -(0.4 * math.log(0.4) + 0.4 * math.log(0.4) + 0.2 * math.log(0.2))),
        ("permutation_entropy", [4, 7, 9], {"dimension": 3}, NAN),
        ("permutation_entropy", [4, 7, 9], {"tau": 1}, NAN),
        ("permutation_entropy", [4, 7, 9], {"tau": 1, "dimension": 1}, NAN),
        ("permutation_entropy", [4, 7, 9], {"tau": 1, "dimension": 4}, NAN),
        ("permutation_entropy", [4, 7, 9], {"tau": 0, "dimension": 2}, NAN),
        ("permutation_entropy", [4, 7, 9], {"tau": 1, "dimension": 3}, -0.0),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {"bins": 2}, 0.75),  # 0 | 1 | 01
        ("lempel_ziv_complexity", [5.0], {"bins": 7}, 1.0),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {"bins": 2.9}, 0.75),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {}, NAN),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {"bins": 0}, NAN),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {"bins": -3}, NAN),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {"bins": "2"}, NAN),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {"bins": True}, NAN),
        ("lempel_ziv_complexity", [0, 1, 0, 1], {"bins": NAN}, NAN),
        ("lempel_ziv_complexity", [], {"bins": 2}, NAN),
        # NaN edges: every symbol 0, phrases 0 | 00 | 0 (known, not counted)
        ("lempel_ziv_complexity", [0, NAN, 1, 2], {"bins": 2}, 0.5),
    ],
)
def test_examples(name, x, params, expected):
    assert same(calc(name, x, [params])[0], expected)


def test_sample_entropy_ignores_parameter_sets():
    x = [1, 2] * 10
    assert calc("sample_entropy", x, []) == calc("sample_entropy", x, [{}, {"m": 3}])


# ------------------------------------------------------------------ exact counts


def _random(n, seed):
    return np.random.default_rng(seed).normal(size=n)


def _ties(n, seed):
    return np.random.default_rng(seed).integers(0, 5, size=n).astype(np.float64)


def _decimal_grid(n, seed):
    # differences such as 0.3 - 0.1 and 0.5 - 0.3 round to either side of 0.2
    return np.random.default_rng(seed).integers(0, 20, size=n) / 10.0


def _walk(n, seed):
    return np.cumsum(np.random.default_rng(seed).normal(size=n))


SERIES = {
    "random normal": _random,
    "many ties": _ties,
    "decimal grid": _decimal_grid,
    "random walk": _walk,
}


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("n", [4, 7, 64, 300])
def test_approximate_entropy_matches_all_pairs(kind, n):
    x = SERIES[kind](n, n)
    sets = [{"m": m, "r": r} for m in (0, 1, 2, 3, 5) for r in (0.0, 0.1, 0.25, 0.9, 3.0)]
    got = calc("approximate_entropy", x, sets)
    for s, g in zip(sets, got):
        assert same(g, ref_approximate_entropy(x, s["m"], s["r"])), s


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("n", [4, 5, 50, 400])
def test_sample_entropy_matches_all_pairs(kind, n):
    x = SERIES[kind](n, 7 * n)
    assert same(calc("sample_entropy", x)[0], ref_sample_entropy(x))


def _tolerance_at(x, delta):
    """An r whose tolerance r * σ is exactly delta (or None)."""
    s = sigma(x)
    r = delta / s
    for _ in range(64):
        if r * s == delta:
            return r
        r = np.nextafter(r, INF if r * s < delta else -INF)
    return None


@pytest.mark.parametrize("n", [60, 500, 6100])
@pytest.mark.parametrize("target", [0.2, 0.3, 0.9])
def test_counts_at_the_exact_tolerance(n, target):
    # The tolerance is one of the rounded differences of the grid itself
    # (0.3 - 0.1 and 0.5 - 0.3 round to different doubles near 0.2), so many
    # pairs sit exactly on it and others one rounding step either side.
    x = _decimal_grid(n, 99)
    g = np.unique(x)
    d = np.unique(np.abs(g[:, None] - g[None, :]))
    near = d[np.abs(d - target) < 1e-12]
    assert len(near) >= 2
    tried = 0
    for delta in near:
        r = _tolerance_at(x, delta)
        if r is None:
            continue
        tried += 1
        sets = [{"m": m, "r": r} for m in ((0, 1, 2, 3) if n < 1000 else (1, 2))]
        got = calc("approximate_entropy", x, sets)
        for s, v in zip(sets, got):
            assert same(v, ref_approximate_entropy(x, s["m"], r)), (delta, s)
        if n >= 1000:
            break  # one tolerance is enough for the slow reference
    assert tried >= 1


@pytest.mark.parametrize(
    "kind, n, sets",
    [
        # beyond the bitset sizes: Fenwick sweep (L = 2) and divide and
        # conquer (L = 3), or the candidate scan for narrow windows and L >= 4
        ("random normal", 6100,
         [{"m": 1, "r": 0.3}, {"m": 2, "r": 0.005}, {"m": 2, "r": 0.2}, {"m": 2, "r": 0.01}]),
        ("many ties", 6100, [{"m": 2, "r": 0.2}, {"m": 3, "r": 0.4}]),
        ("decimal grid", 6100, [{"m": 2, "r": 0.35}]),
        ("random walk", 8300, [{"m": 1, "r": 0.2}]),
    ],
)
def test_long_series_match_all_pairs(kind, n, sets):
    x = SERIES[kind](n, 5)
    got = calc("approximate_entropy", x, sets)
    for s, g in zip(sets, got):
        assert same(g, ref_approximate_entropy(x, s["m"], s["r"])), s


@pytest.mark.parametrize("kind", ["random normal", "many ties"])
def test_long_series_sample_entropy(kind):
    x = SERIES[kind](6200, 11)
    assert same(calc("sample_entropy", x)[0], ref_sample_entropy(x))


def _plateaus(n, seed):
    # runs of eight equal values: many templates equal in some coordinates only
    return np.repeat(np.random.default_rng(seed).normal(size=n // 8 + 1), 8)[:n]


def _walk_noise(n, seed):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.normal(size=n)) + rng.normal(size=n)


LONG_SERIES = dict(SERIES, plateaus=_plateaus, **{"walk plus noise": _walk_noise})

# 0.3 - 0.1 rounds to 0.19999999999999998, while 0.5 - 0.3 rounds to 0.2,
# 0.7 - 0.5 to 0.19999999999999996 and 0.9 - 0.7 to 0.20000000000000007: on
# the grid of tenths some differences sit exactly on this tolerance and
# others a rounding step or two either side.
GRID_EDGE = 0.3 - 0.1


LOCAL = 1 << 16  # the matcher's own choice
GLOBAL = 0  # every split sweeps over all tree places


@pytest.mark.parametrize(
    "kind, n, L, tol, leaf, local, force",
    [
        # lengths 2 and 3: the sweep and the divide and conquer; lengths 3 and
        # 4: the divide and conquer and its outer level over the first value.
        # Leaves of 2048 points take the block bitsets, small leaves many
        # levels of splits, whose sweeps run over their own tree places
        # (LOCAL) or over all places (GLOBAL); force 1 takes these paths even
        # where the scan would be estimated cheaper (narrow windows), force 2
        # the scan.
        pytest.param("random normal", 6000, 2, 0.3, 2048, LOCAL, 1, id="normal L2-3 wide leaves"),
        pytest.param("random normal", 6000, 2, 0.3, 16, LOCAL, 1, id="normal L2-3 small leaves"),
        pytest.param("random normal", 6000, 2, 0.3, 16, GLOBAL, 1, id="normal L2-3 global sweeps"),
        pytest.param("random normal", 6000, 3, 0.6, 40, LOCAL, 1, id="normal L3-4 small leaves"),
        pytest.param("random normal", 6000, 3, 0.6, 40, GLOBAL, 1, id="normal L3-4 global sweeps"),
        pytest.param("random normal", 6000, 3, 0.6, 2048, LOCAL, 1, id="normal L3-4 wide leaves"),
        pytest.param("many ties", 6000, 2, 1.0, 64, LOCAL, 1, id="ties L2-3"),
        pytest.param("many ties", 6000, 3, 1.0, 64, GLOBAL, 1, id="ties L3-4"),
        pytest.param("many ties", 6000, 3, 0.0, 64, LOCAL, 1, id="ties tolerance 0 L3-4"),
        pytest.param("plateaus", 6000, 2, 0.25, 32, GLOBAL, 1, id="plateaus L2-3"),
        pytest.param("plateaus", 6000, 3, 0.0, 32, LOCAL, 1, id="plateaus tolerance 0 L3-4"),
        pytest.param("decimal grid", 6000, 2, GRID_EDGE, 48, LOCAL, 1, id="grid at the edge L2-3"),
        pytest.param("decimal grid", 6000, 3, GRID_EDGE, 48, GLOBAL, 1, id="grid at the edge L3-4"),
        pytest.param("random walk", 6000, 2, 0.0, 16, LOCAL, 1, id="walk tolerance 0 L2-3"),
        pytest.param("walk plus noise", 6000, 3, 4.0, 64, LOCAL, 1, id="walk plus noise L3-4"),
        pytest.param("walk plus noise", 9000, 3, 8.0, 2048, LOCAL, 0, id="walk plus noise by cost"),
        pytest.param("random normal", 6000, 3, 1e300, 16, LOCAL, 1, id="huge tolerance L3-4"),
        pytest.param("random normal", 6000, 2, INF, 16, GLOBAL, 1, id="infinite tolerance L2-3"),
        pytest.param("decimal grid", 6000, 3, GRID_EDGE, 2048, LOCAL, 2, id="grid scan L3-4"),
    ],
)
def test_long_series_paths_count_like_all_pairs(kind, n, L, tol, leaf, local, force):
    x = LONG_SERIES[kind](n, 3)
    first, second = native_template_counts(x, L, tol, leaf, local, force)
    assert np.array_equal(first, match_counts(x, L, tol))
    assert np.array_equal(second, match_counts(x, L + 1, tol))


FIVE_TOLERANCES = (0.1, 0.3, 0.5, 0.7, 0.9)


@pytest.mark.parametrize(
    "kind, rs",
    [
        pytest.param("walk plus noise", FIVE_TOLERANCES, id="walk plus noise narrow first"),
        pytest.param("walk plus noise", FIVE_TOLERANCES[::-1], id="walk plus noise wide first"),
        pytest.param("plateaus", FIVE_TOLERANCES[::-1], id="plateaus wide first"),
    ],
)
def test_several_tolerances_in_one_call_count_like_all_pairs(kind, rs):
    # One call counts lengths 2 and 3 at every tolerance in turn on the same
    # ranked series, past the bitset sizes (the Fenwick sweep and the divide
    # and conquer): whatever one tolerance leaves in the shared working
    # memory (counts by sweep place, marks, set bits) must not reach the
    # next, wider or narrower.
    x = LONG_SERIES[kind](7000, 12)
    sets = [{"m": 2, "r": r} for r in rs]
    got = calc("approximate_entropy", x, sets)
    for s, g in zip(sets, got):
        assert same(g, ref_approximate_entropy(x, s["m"], s["r"])), s


SHARED_SETS = [{"m": 2, "r": 0.2}, {"m": 1, "r": 0.2}, {"m": 3, "r": 0.2}, {"m": 2, "r": 0.5},
               {"m": 0, "r": 0.2}]


@pytest.mark.parametrize("sample_first", [True, False], ids=["sample entropy first",
                                                             "approximate entropy first"])
def test_template_counts_shared_across_calculators(sample_first):
    # Within a series the two calculators share the ranked templates and
    # every count of one length at one tolerance (sample entropy's lengths 2
    # and 3 at 0.2 σ are approximate entropy's at m = 2, or at m = 1 and
    # m = 3); series of equal length follow one another, so nothing may be
    # taken from the series before.
    series = [_ties(120, 1), _ties(120, 2), _decimal_grid(120, 3), _walk(300, 4),
              _random(300, 5), _random(3, 6), _ties(120, 7)]
    series[4][17] = NAN
    items = [("sample_entropy", [{}]), ("approximate_entropy", SHARED_SETS)]
    plan = items if sample_first else items[::-1]
    got = batch(series, plan)
    for row, x in zip(got, series):
        want_a = [ref_approximate_entropy(x, s["m"], s["r"]) for s in SHARED_SETS]
        want_s = [ref_sample_entropy(x)]
        want = want_s + want_a if sample_first else want_a + want_s
        assert all(same(g, w) for g, w in zip(row, want)), (list(row), want)


@pytest.mark.parametrize("ms", [(0, 3, 4, 1), (1, 2, 4, 5, 0, 3), (5, 4, 3, 2, 1, 0)],
                         ids=lambda ms: "m " + ", ".join(map(str, ms)))
def test_logarithm_tables_taken_in_turn(ms):
    # A call keeps the logarithms of a few template counts N at a time and
    # recycles the oldest table for a new N; the sets' order decides which
    # table a pair of lengths finds, reuses or replaces (m 0, 3, 4, 1 asks
    # for a new table just when the next one to recycle is the one the pair
    # is reading). Continuous data, so that the counts of the two lengths
    # share values and a mixed-up table shows.
    x = _random(90, 3)
    sets = [{"m": m, "r": r} for r in (0.5, 1.0) for m in ms]
    got = calc("approximate_entropy", x, sets)
    for s, g in zip(sets, got):
        assert same(g, ref_approximate_entropy(x, s["m"], s["r"])), s


def test_logarithm_tables_kept_from_series_to_series():
    # ln(c / N) depends on c and N alone, so a worker keeps its tables from
    # one series to the next: series of one length reuse them, and lengths
    # one apart meet the same N at neighbouring m (n + 1 - m).
    rng = np.random.default_rng(8)
    series = [rng.normal(size=n) for n in (50, 51, 50, 52, 51, 50, 49, 52)]
    sets = [{"m": m, "r": r} for r in (0.4, 0.9) for m in (0, 1, 2, 3)]
    got = batch(series, [("approximate_entropy", sets)])
    for row, x in zip(got, series):
        want = [ref_approximate_entropy(x, s["m"], s["r"]) for s in sets]
        assert all(same(g, w) for g, w in zip(row, want)), (list(row), want)


# ------------------------------------------------------------------ non-finite


@pytest.mark.parametrize(
    "x",
    [
        [1.0, 2.0, INF, 3.0, 1.0, 2.0],
        [-INF, 1.0, 2.0, 1.0, 2.0],
        [INF, -INF, 1.0, 2.0, 3.0],
        [1e308, -1e308, 1e308, -1e308, 0.0],  # finite, but the variance overflows
    ],
    ids=["inf", "-inf", "both infinities", "overflowing spread"],
)
def test_sample_entropy_without_a_tolerance_is_nan(x):
    # σ is NaN: no template matches even itself, so removing self-matches
    # would leave negative counts; the statistic has no value.
    assert math.isnan(calc("standard_deviation", x)[0])
    assert math.isnan(calc("sample_entropy", x)[0])


def test_approximate_entropy_with_infinite_values():
    x = [1.0, 2.0, INF, 3.0, 1.0, 2.0]
    got = calc("approximate_entropy", x, [{"m": 0, "r": 0.2}, {"m": 1, "r": 0.2}])
    assert same(got[0], INF) and math.isnan(got[1])
    assert same(got[0], ref_approximate_entropy(x, 0, 0.2))


def test_infinite_r_matches_everything():
    x = _random(50, 3)
    assert same(calc("approximate_entropy", x, [{"m": 2, "r": INF}])[0], 0.0)


# ------------------------------------------------------------------ permutation entropy


@pytest.mark.parametrize(
    "kind, tau, d",
    [
        ("random normal", 1, 3),
        ("random normal", 1, 7),
        ("many ties", 1, 5),
        ("many ties", 2, 4),
        ("random walk", 3, 6),
        ("random normal", 1, 11),
        ("many ties", 1, 12),
        ("random normal", 2, 16),
        ("many ties", 1, 21),
        ("random normal", 5, 30),  # codes wrap modulo 2^128
    ],
)
def test_permutation_entropy_matches_reference(kind, tau, d):
    x = SERIES[kind](400, d)
    assert same(calc("permutation_entropy", x, [{"tau": tau, "dimension": d}])[0],
                ref_permutation_entropy(x, tau, d))


def test_pattern_counts_and_tries_start_empty_for_each_series():
    # A worker keeps the pattern counts and the phrase trie from series to
    # series and clears only what a series used: after a long series with
    # many patterns and phrases, every shorter one must count from nothing.
    series = [_random(300, 1), _random(9, 2), _ties(40, 3), _random(7, 4), _walk(200, 5),
              _random(12, 6)]
    series[2][5] = NAN
    pattern_sets = [{"tau": t, "dimension": d} for d in (2, 3, 5, 7, 9) for t in (1, 2)]
    phrase_sets = [{"bins": b} for b in (2, 3, 10, 16, 40)]
    got = batch(series, [("permutation_entropy", pattern_sets),
                         ("lempel_ziv_complexity", phrase_sets)])
    for row, x in zip(got, series):
        want = [ref_permutation_entropy(x, s["tau"], s["dimension"]) for s in pattern_sets]
        want += [ref_lempel_ziv(x, s["bins"]) for s in phrase_sets]
        assert all(same(g, w) for g, w in zip(row, want)), (list(row), want)


@pytest.mark.parametrize("tau", [1, 2, 3])
@pytest.mark.parametrize("d", [2, 3, 4, 7, 8, 9, 10, 11, 13, 22])
def test_permutation_entropy_nan_and_signed_zero_order(d, tau):
    # NaN sorts below every number and equals another NaN; -0.0 equals 0.0.
    # Every scheme (Lehmer code, comparison bits, rank code) at every step.
    x = [NAN, 1.0, -INF, NAN, 0.0, -0.0, 2.0, NAN, -0.0, 0.0, 1.0, NAN] * 5
    assert same(calc("permutation_entropy", x, [{"tau": tau, "dimension": d}])[0],
                ref_permutation_entropy(x, tau, d))


@pytest.mark.parametrize("nan", [False, True], ids=["numbers", "scattered nan"])
@pytest.mark.parametrize("tau", [1, 2, 5])
@pytest.mark.parametrize("d", [7, 8, 9, 10, 11, 12, 21, 64])
def test_permutation_entropy_repeating_patterns(d, tau, nan):
    # A rounded sine repeats its patterns, ties included: a window counted
    # in the wrong class changes the entropy (among all-distinct patterns of
    # random numbers it would not), and so do ties ranked in another order
    # from one window to the next.
    rng = np.random.default_rng(d * 10 + tau)
    x = np.round(2.0 * np.sin(0.7 * np.arange(600)))
    if nan:
        x[rng.integers(0, 600, size=12)] = NAN
    assert same(calc("permutation_entropy", x, [{"tau": tau, "dimension": d}])[0],
                ref_permutation_entropy(x, tau, d))


# ------------------------------------------------------------------ Lempel-Ziv


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("bins", [1, 2, 3, 10, 100, 5000])
def test_lempel_ziv_matches_lz78_parse(kind, bins):
    x = SERIES[kind](700, bins)
    assert same(calc("lempel_ziv_complexity", x, [{"bins": bins}])[0], ref_lempel_ziv(x, bins))


@pytest.mark.parametrize("seed", range(8))
def test_lempel_ziv_values_on_and_beside_edges(seed):
    # A value exactly on an edge belongs below it, one step above it belongs
    # above: the spots where a bin computed by division can be one off. Each
    # series is lo, hi, the value, and the middle of the value's true bin,
    # so a value put in the wrong bin changes the phrase count.
    rng = np.random.default_rng(seed)
    lo = rng.normal() * 10
    hi = lo + abs(rng.normal()) * 10.0 ** int(rng.integers(-3, 4))
    bins = int(rng.integers(3, 60))
    w = (hi - lo) / bins
    e = [float(k) * w + lo for k in range(bins)] + [hi]
    for k in range(1, bins):
        for v, mid in ((e[k], (e[k - 1] + e[k]) / 2), (np.nextafter(e[k], INF), (e[k] + e[k + 1]) / 2)):
            x = [lo, hi, v, mid]
            assert same(calc("lempel_ziv_complexity", x, [{"bins": bins}])[0],
                        ref_lempel_ziv(x, bins)), (k, v)


def test_lempel_ziv_symbols_match_numpy_histogram_edges():
    x = _random(300, 8)
    for bins in (2, 5, 17):
        edges = np.arange(bins) * ((x.max() - x.min()) / bins) + x.min()
        edges = np.append(edges, x.max())
        sym = np.searchsorted(edges[1:], x, side="left")
        assert sym.tolist() == lz_symbols(x, bins)
        assert same(calc("lempel_ziv_complexity", x, [{"bins": bins}])[0],
                    lz78_phrases(sym.tolist()) / len(x))


# ------------------------------------------------------------------ huge parameters


@pytest.mark.parametrize(
    "name, params, expected",
    [
        ("approximate_entropy", {"m": I64_MAX, "r": 0.2}, 0.0),
        ("approximate_entropy", {"m": 1e300, "r": 0.2}, 0.0),
        ("permutation_entropy", {"tau": 1, "dimension": I64_MAX}, NAN),
        ("permutation_entropy", {"tau": 1, "dimension": 1e300}, NAN),
        ("permutation_entropy", {"tau": I64_MAX, "dimension": 3}, -0.0),  # one window
        ("permutation_entropy", {"tau": -(2**63), "dimension": 3}, NAN),
    ],
)
def test_huge_parameters(name, params, expected):
    assert same(calc(name, _random(40, 1), [params])[0], expected)


def test_approximate_entropy_negative_m_is_zero():
    x = _random(40, 2)
    got = calc("approximate_entropy", x, [{"m": -(2**63), "r": 0.3}, {"m": 0, "r": 0.3}])
    assert got[0] == got[1]


@pytest.mark.parametrize("bins", [2**40, I64_MAX, 1e300])
def test_lempel_ziv_huge_bins(bins):
    x = _random(500, 4)
    expected = ref_lempel_ziv(x, min(int(bins), I64_MAX))
    assert same(calc("lempel_ziv_complexity", x, [{"bins": bins}])[0], expected)
