"""Template-match counts of short series (prefix bitsets) against all-pairs
counting in NumPy.

The counting kernels are reached through the test hooks with a ranking and
match windows worked out here in NumPy, so each kernel (the portable one and
the widest one the processor runs) is checked on its own; the calculators
are checked on series of the same shapes through their results, which the
all-pairs reference reproduces bit for bit only when every count agrees.
"""
import ctypes

import numpy as np
import pytest

from support import INF, calc, hooks, match_counts, ref_approximate_entropy, ref_sample_entropy, same


def _u32(a):
    return np.ascontiguousarray(a, dtype=np.uint32).ctypes.data_as(ctypes.POINTER(ctypes.c_uint32))


def windows(x, tol):
    """The stable ranking of x and, for every place p, the first and last
    places q with |v_p - v_q| <= tol (v sorted): all pairs compared."""
    order = np.argsort(x, kind="stable").astype(np.uint32)
    rank = np.empty_like(order)
    rank[order] = np.arange(len(x), dtype=np.uint32)
    v = np.asarray(x, dtype=np.float64)[order]
    with np.errstate(invalid="ignore"):
        match = np.abs(v[:, None] - v[None, :]) <= tol
    lo = match.argmax(axis=1)
    hi = len(v) - 1 - match[:, ::-1].argmax(axis=1)
    # the matches of a place are one run of places
    assert (match.sum(axis=1) == hi - lo + 1).all()
    return order, rank, lo.astype(np.uint32), hi.astype(np.uint32)


def bitset_counts(x, L, tol, portable):
    order, rank, lo, hi = windows(x, tol)
    n = len(x)
    out_l = np.full(n - L + 1, -1, dtype=np.int64)
    out_l1 = np.full(n - L, -1, dtype=np.int64)
    i64 = ctypes.POINTER(ctypes.c_int64)
    hooks().vt_bitset_counts(_u32(order), _u32(rank), _u32(lo), _u32(hi), ctypes.c_size_t(n),
                             ctypes.c_size_t(L), ctypes.c_int(int(portable)),
                             out_l.ctypes.data_as(i64), out_l1.ctypes.data_as(i64))
    return out_l, out_l1


def _normal(n, seed):
    return np.random.default_rng(seed).normal(size=n)


def _ties(n, seed):
    return np.random.default_rng(seed).integers(0, 4, size=n).astype(np.float64)


def _plateaus(n, seed):
    # runs of equal values, so whole runs of places share one window
    rng = np.random.default_rng(seed)
    return np.repeat(rng.normal(size=n // 7 + 1), 7)[:n]


def _decimal_grid(n, seed):
    # differences such as 0.3 - 0.1 and 0.5 - 0.3 round to either side of 0.2
    return np.random.default_rng(seed).integers(0, 20, size=n) / 10.0


def _walk(n, seed):
    return np.cumsum(np.random.default_rng(seed).normal(size=n))


# (series, length n, template length L, tolerance): lengths beside the
# 64-bit word and the 512-bit block, windows of one place (tol 0 on
# distinct values), of everything (huge and infinite tolerances), and
# tolerances equal to rounded differences of the data.
CASES = {
    "normal, 2 values, L 1": (_normal, 2, 1, 0.5),
    "normal, 3 values, L 1": (_normal, 3, 1, 0.5),
    "normal, 3 values, L 2, tol 0": (_normal, 3, 2, 0.0),
    "normal, 63 values, L 2": (_normal, 63, 2, 0.3),
    "ties, 64 values, L 2, tol 0": (_ties, 64, 2, 0.0),
    "plateaus, 65 values, L 3": (_plateaus, 65, 3, 0.2),
    "walk, 127 values, L 2": (_walk, 127, 2, 1.5),
    "decimal grid, 300 values, L 2, tol 0.3 - 0.1": (_decimal_grid, 300, 2, 0.3 - 0.1),
    "decimal grid, 300 values, L 3, tol 0.5 - 0.3": (_decimal_grid, 300, 3, 0.5 - 0.3),
    "normal, 511 values, L 1": (_normal, 511, 1, 0.1),
    "normal, 512 values, L 2, tol 0": (_normal, 512, 2, 0.0),
    "plateaus, 513 values, L 2": (_plateaus, 513, 2, 0.9),
    "ties, 576 values, L 3": (_ties, 576, 3, 1.0),
    "walk, 1000 values, L 2": (_walk, 1000, 2, 2.0),
    "normal, 1023 values, L 3": (_normal, 1023, 3, 0.4),
    "normal, 1024 values, L 2, huge tol": (_normal, 1024, 2, 1e300),
    "ties, 1025 values, L 4, infinite tol": (_ties, 1025, 4, INF),
    "normal, 200 values, L 7": (_normal, 200, 7, 1.5),
    "ties, 100 values, L 8": (_ties, 100, 8, 1.0),
}


@pytest.mark.parametrize("kernel", ["portable", "widest"])
@pytest.mark.parametrize("case", CASES)
def test_bitset_counts_match_all_pairs(case, kernel):
    make, n, L, tol = CASES[case]
    x = make(n, n + L)
    got_l, got_l1 = bitset_counts(x, L, tol, kernel == "portable")
    np.testing.assert_array_equal(got_l, match_counts(x, L, tol))
    np.testing.assert_array_equal(got_l1, match_counts(x, L + 1, tol))


# The calculators on the same shapes, at the plan's tolerances and at the
# extremes, through their results; the lengths also take each of the ways
# the windows are found (counted, one merge, interleaved merges).
SERIES = {
    "ties, 20 values": (_ties, 20),
    "decimal grid, 29 values": (_decimal_grid, 29),
    "walk, 63 values": (_walk, 63),
    "plateaus, 65 values": (_plateaus, 65),
    "normal, 256 values": (_normal, 256),
    "ties, 512 values": (_ties, 512),
    "normal, 513 values": (_normal, 513),
    "walk, 1000 values": (_walk, 1000),
    "decimal grid, 1025 values": (_decimal_grid, 1025),
}
SETS = ([{"m": 2, "r": r} for r in (0.1, 0.3, 0.5, 0.7, 0.9)]
        + [{"m": 1, "r": 0.2}, {"m": 3, "r": 0.2}, {"m": 2, "r": 0.0}, {"m": 1, "r": 1e300}])


@pytest.mark.parametrize("kind", SERIES)
def test_calculators_on_bitset_lengths_match_all_pairs(kind):
    make, n = SERIES[kind]
    x = make(n, 3 * n)
    got = calc("approximate_entropy", x, SETS)
    for s, g in zip(SETS, got):
        assert same(g, ref_approximate_entropy(x, s["m"], s["r"])), s
    assert same(calc("sample_entropy", x)[0], ref_sample_entropy(x))
