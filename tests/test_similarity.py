import math

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

from support import INF, NAN, calc, model_deviation_sum, model_sum, same

RISE_FALL = [1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1]


def count(x, **params):
    return calc("query_similarity_count", x, [params])[0]


@pytest.mark.parametrize(
    "x, params, expected",
    [
        # The four rising windows are at distance exactly 0; the falling ones
        # at 2 sqrt(3), the window 5, 6, 5 at sqrt(6).
        (RISE_FALL, {"query": [1, 2, 3]}, 4.0),
        (RISE_FALL, {"query": [3, 2, 1]}, 4.0),
        (RISE_FALL, {"query": [1, 2, 3], "normalize": False}, 1.0),
        # The next window, 2, 3, 4, is sqrt(3) away.
        (RISE_FALL, {"query": [1, 2, 3], "normalize": False, "threshold": 1.0}, 1.0),
        (RISE_FALL, {"query": [1, 2, 3], "normalize": False, "threshold": 1.7320508075688772}, 2.0),
        (RISE_FALL, {"query": [1, 2, 3], "normalize": 0}, 4.0),  # only a bool is a flag
        (RISE_FALL, {"query": [1, 2, 3], "normalize": "no"}, 4.0),
        (RISE_FALL, {"query": [1, 2, 3], "threshold": "far"}, 0.0),  # NaN threshold
        (RISE_FALL, {"query": [1, 2, 3], "threshold": None}, 0.0),
        (RISE_FALL, {"query": [1, 2, 3], "threshold": NAN}, 0.0),
        (RISE_FALL, {"query": [1, 2, 3], "threshold": -0.5}, 0.0),
        (RISE_FALL, {"query": [1, 2, 3], "threshold": -0.0}, 4.0),  # -0.0 >= 0.0
        # True reads as 1.0: still only the four rising windows.
        (RISE_FALL, {"query": [1, 2, 3], "threshold": True}, 4.0),
        (RISE_FALL, {"query": [1, 2, 3], "threshold": 3}, 5.0),
        (RISE_FALL, {"query": [1, 2, 3], "threshold": INF}, 9.0),
        ([1, 1, 1, 1], {"query": [2, 2, 2]}, 2.0),  # constant against constant
        # A constant query is sqrt(3) from every varying window.
        (RISE_FALL, {"query": [2, 2, 2], "threshold": 1.7320508075688772}, 9.0),
        (RISE_FALL, {"query": [2, 2, 2], "threshold": 1.732}, 0.0),
        # A constant window is sqrt(3) from a varying query.
        ([7, 7, 7, 7, 1], {"query": [1, 2, 3], "threshold": 1.7320508075688772}, 2.0),
        ([7, 7, 7, 7, 1], {"query": [1, 2, 3], "threshold": 1.732}, 0.0),
        (RISE_FALL, {"query": [1, 2]}, NAN),
        (RISE_FALL, {}, NAN),
        (RISE_FALL, {"query": None}, NAN),
        (RISE_FALL, {"query": 3.0}, NAN),
        (RISE_FALL, {"query": [1, None, 3]}, NAN),
        ([1, 2, 3], {"query": [1, 2, 3, 4]}, 0.0),
        ([1, 2, 3], {"query": [1, 2, 3, 4], "normalize": False}, 0.0),
        ([], {"query": [1, 2, 3]}, 0.0),
        # Windows holding a NaN get a NaN d^2, clamped to 0: a match when
        # normalised, never in the plain distance.
        ([1, NAN, 3, 4], {"query": [1, 2, 3]}, 2.0),
        ([1, NAN, 3, 4], {"query": [1, 2, 3], "normalize": False}, 0.0),
        ([1, 2, 3, 4], {"query": [1, NAN, 3]}, 2.0),
        # An infinity makes the window's variance NaN: a match as well; in the
        # plain distance it is infinitely far.
        ([1, INF, 3, 4], {"query": [1, 2, 3]}, 2.0),
        ([1, INF, 3, 4], {"query": [1, 2, 3], "normalize": False, "threshold": 1e308}, 0.0),
        ([1, INF, 3, 4], {"query": [1, 2, 3], "normalize": False, "threshold": INF}, 2.0),
    ],
    ids=["rising windows", "falling query", "plain", "plain threshold 1",
         "plain threshold sqrt 3", "normalize integer 0", "normalize text",
         "threshold text", "threshold none", "threshold nan", "threshold negative",
         "threshold negative zero", "threshold true", "threshold integer", "threshold inf",
         "constant both", "constant query at sqrt m", "constant query below sqrt m",
         "constant window at sqrt m", "constant window below sqrt m",
         "query of two", "query absent", "query none", "query a number", "query not numbers",
         "query longer", "query longer plain", "empty series", "nan window",
         "nan window plain", "nan query", "inf window", "inf window plain",
         "inf window plain inf threshold"],
)
def test_query_similarity_cases(x, params, expected):
    assert same(count(x, **params), expected)


def znorm_distances(x, q):
    """The textbook z-normalised Euclidean distance of every window."""
    w = sliding_window_view(np.asarray(x, dtype=np.float64), len(q))
    q = np.asarray(q, dtype=np.float64)
    zq = (q - q.mean()) / q.std()
    zw = (w - w.mean(axis=1, keepdims=True)) / w.std(axis=1, keepdims=True)
    return np.sqrt(np.sum((zw - zq) ** 2, axis=1))


def thresholds_between(d):
    """Thresholds half-way between neighbouring distances, clear of rounding."""
    s = np.unique(d)
    return [float(t) for t in (s[:-1] + s[1:]) / 2 if np.all(np.abs(d - t) > 1e-9 * (1 + t))]


@pytest.mark.parametrize("normalize", [True, False], ids=["z-normalised", "plain"])
def test_query_similarity_matches_numpy(normalize):
    rng = np.random.default_rng(57)
    for trial in range(40):
        x = np.cumsum(rng.normal(size=int(rng.integers(5, 300))))
        m = int(rng.integers(3, min(len(x), 20) + 1))
        q = rng.normal(size=m).cumsum()
        if normalize:
            d = znorm_distances(x, q)
        else:
            d = np.linalg.norm(sliding_window_view(x, m) - q, axis=1)
        for t in thresholds_between(d)[:: max(1, len(d) // 15)]:
            assert count(x, query=list(q), normalize=normalize, threshold=t) == np.count_nonzero(d <= t)


# Exact reference of the correlation-form distance, one window at a time in
# Python floats (IEEE doubles): the compensated sum with its plain fallback,
# the compensated deviation sum, and the dot product from -0.0.


def exact_distance(w, q):
    m = float(len(q))
    sq = model_sum(q)
    vq = model_deviation_sum(q, sq / m) / m
    mw = model_sum(w) / m
    vw = model_deviation_sum(w, mw) / m
    if vq == 0.0:
        return math.sqrt(m) if vw != 0.0 else 0.0
    if vw == 0.0:
        return math.sqrt(m)
    with np.errstate(all="ignore"):
        p = -0.0
        for a, b in zip(q, w):
            p += a * b
        rho = float(np.float64(p - mw * ((sq / m) * m)) / np.float64(math.sqrt(vw) * (math.sqrt(vq) * m)))
    d2 = (1.0 - rho) * (m + m)
    return math.sqrt(d2 if d2 > 0.0 else 0.0)


@pytest.mark.parametrize("scale", [1.0, 1e-150, 1e150, 1.6e308], ids=["unit", "tiny", "large", "near overflow"])
def test_query_similarity_is_exact_at_the_threshold(scale):
    # Windows are evaluated several at a time; each must still give exactly
    # the one-window distance. A threshold equal to a window's distance
    # counts it, the next double below does not: checked for a window at
    # every position modulo 4, and for the windows left over at the end.
    # Near overflow the windows' sums overflow (and some values are
    # infinite), taking the plain fallback of the compensated sum.
    rng = np.random.default_rng(58)
    q = list(rng.normal(size=7))
    for length in (13, 14, 15, 16, 30):
        with np.errstate(over="ignore"):
            x = rng.normal(size=length) * scale
        windows = [[float(v) for v in x[j : j + 7]] for j in range(length - 6)]
        dist = [exact_distance(w, q) for w in windows]
        for j in range(len(windows)):
            t = dist[j]
            at = sum(d <= t for d in dist)
            below = sum(d <= math.nextafter(t, -INF) for d in dist)
            assert count(x, query=q, threshold=t) == at, (length, j)
            assert count(x, query=q, threshold=math.nextafter(t, -INF)) == below, (length, j)
