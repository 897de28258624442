import math

import numpy as np
import pytest

import _varlind_rs as vr
from support import I64_MAX, I64_MIN, NAN, batch, calc, nan_equal, same


@pytest.mark.parametrize(
    "name, x, expected",
    [
        ("mean_change", [1, 2, 4, 7], 2.0),
        ("mean_change", [5], NAN),
        ("mean_change", [], NAN),
        ("mean_change", [1, NAN, 4], 1.5),  # only the end points matter
        ("mean_abs_change", [1, 2, 4, 7], 2.0),
        ("mean_abs_change", [1, -1, 1], 2.0),
        ("mean_abs_change", [5], NAN),
        ("mean_abs_change", [], NAN),
        ("absolute_sum_of_changes", [1, -1, 1], 4.0),
        ("absolute_sum_of_changes", [5], 0.0),
        ("absolute_sum_of_changes", [], 0.0),
        ("absolute_sum_of_changes", [1, NAN, 1], NAN),
        ("mean_second_derivative_central", [1, 2, 4, 7], 0.5),
        ("mean_second_derivative_central", [1, 2], NAN),
        ("mean_second_derivative_central", [], NAN),
        ("mean_second_derivative_central", [0, 5, 3], -3.5),  # (((3 - 5) - 5) + 0) / 2
    ],
)
def test_single_valued(name, x, expected):
    r = calc(name, x)
    assert len(r) == 1 and same(r[0], expected)


def test_differences_match_numpy():
    rng = np.random.default_rng(21)
    for _ in range(50):
        x = rng.normal(size=int(rng.integers(2, 60)))
        d = np.diff(x)
        assert calc("mean_abs_change", x)[0] == pytest.approx(np.mean(np.abs(d)), rel=1e-13)
        assert calc("absolute_sum_of_changes", x)[0] == pytest.approx(
            np.sum(np.abs(d)), rel=1e-13
        )
        assert calc("mean_change", x)[0] == pytest.approx(np.mean(d), rel=1e-9, abs=1e-13)


# ---------------------------------------------------------------- cid_ce


@pytest.mark.parametrize(
    "x, normalize, expected",
    [
        ([1, 2, 4, 7], False, math.sqrt(14)),
        ([3, 3, 3], True, 0.0),
        ([3, 3, 3], False, 0.0),
        ([3], False, -0.0),
        ([3], True, 0.0),
        ([], False, -0.0),
        ([], True, -0.0),
        ([1, NAN, 2], True, NAN),
        ([1, NAN, 2], False, NAN),
    ],
)
def test_cid_ce(x, normalize, expected):
    assert same(calc("cid_ce", x, [{"normalize": normalize}])[0], expected)


def test_cid_ce_flag_conventions_and_normalised_value():
    x = [1, 2, 4, 7]
    r = calc("cid_ce", x, [{}, {"normalize": 1}, {"normalize": 0}, {"normalize": "yes"}])
    assert r[0] == r[2] == r[3] == math.sqrt(14)
    assert r[1] == pytest.approx(math.sqrt(14 / 5.25), rel=1e-15)


def test_cid_ce_matches_numpy():
    rng = np.random.default_rng(22)
    for _ in range(30):
        x = rng.normal(size=int(rng.integers(2, 50))) * 3 + 1
        z = (x - x.mean()) / x.std()
        plain, norm = calc("cid_ce", x, [{"normalize": False}, {"normalize": True}])
        assert plain == pytest.approx(np.sqrt(np.sum(np.diff(x) ** 2)), rel=1e-13)
        assert norm == pytest.approx(np.sqrt(np.sum(np.diff(z) ** 2)), rel=1e-12)


# ---------------------------------------------------------------- c3 / time reversal


@pytest.mark.parametrize(
    "name, x, lag, expected",
    [
        ("c3", [1, 2, 3, 4, 5], 1, 30.0),
        ("c3", [1, 2, 3], 2, 0.0),  # n <= 2 * lag
        ("c3", [1, 2, 3], 0, 12.0),  # mean of cubes
        ("c3", [1, 2, 3], None, 12.0),
        ("c3", [1, 2, 3], -3, 12.0),
        ("c3", [1, 2, 3, 4], 2, 0.0),
        ("c3", [], 0, 0.0),
        ("c3", [-0.0], 0, -0.0),  # plain sum from -0.0
        ("time_reversal_asymmetry_statistic", [1, 2, 3, 4, 5], 1, 116 / 3),
        ("time_reversal_asymmetry_statistic", [1, 2, 3], 2, 0.0),
        ("time_reversal_asymmetry_statistic", [1, 2, 3], 0, 0.0),
        ("time_reversal_asymmetry_statistic", [], 1, 0.0),
        # Lags at the 64-bit limits: 2 * lag must not wrap round to a small size.
        ("c3", [1, 2, 3], I64_MAX, 0.0),
        ("c3", [1, 2, 3], I64_MIN, 12.0),
        ("c3", [1, 2, 3], 2**62, 0.0),
        ("c3", [1, 2, 3], 2**63 - 2, 0.0),
        ("c3", [1, 2, 3], 1e300, 0.0),
        ("c3", [1, 2, 3], -1e300, 12.0),
        ("c3", [1, 2, 3], NAN, 12.0),
        ("c3", [1, 2, 3, 4, 5], 1.9, 30.0),
        ("time_reversal_asymmetry_statistic", [1, 2, 3], I64_MAX, 0.0),
        ("time_reversal_asymmetry_statistic", [1, 2, 3], 2**63 - 2, 0.0),
        ("time_reversal_asymmetry_statistic", [1, 2, 3], 1e300, 0.0),
        ("time_reversal_asymmetry_statistic", [1, 2, 3, 4, 5], I64_MIN, 0.0),
    ],
)
def test_lag_statistics(name, x, lag, expected):
    r = calc(name, x, [{"lag": lag}])
    assert len(r) == 1 and same(r[0], expected)


def test_lag_statistics_match_numpy():
    rng = np.random.default_rng(23)
    for _ in range(40):
        n = int(rng.integers(1, 30))
        x = rng.integers(-6, 7, n).astype(float)  # small integers: exact sums
        lags = [0, 1, 2, 3, 7, n // 2]
        c3 = calc("c3", x, [{"lag": L} for L in lags])
        tr = calc("time_reversal_asymmetry_statistic", x, [{"lag": L} for L in lags])
        for L, a, b in zip(lags, c3, tr):
            if n <= 2 * L:
                assert a == 0.0 and b == 0.0
                continue
            x0, x1, x2 = x[: n - 2 * L], x[L : n - L], x[2 * L :]
            assert a == np.mean(x2 * x1 * x0)
            assert b == np.mean(x2 * x2 * x1 - x1 * x0 * x0)


# ---------------------------------------------------------------- change_quantiles


def cq(x, ql, qh, isabs=False, f_agg="mean"):
    p = {"ql": ql, "qh": qh, "isabs": isabs}
    if f_agg is not None:
        p["f_agg"] = f_agg
    return calc("change_quantiles", x, [p])[0]


@pytest.mark.parametrize(
    "x, ql, qh, isabs, f_agg, expected",
    [
        ([1, 2, 3, 4, 5], 0.2, 0.8, False, "mean", 1.0),
        ([1, 2, 3, 4, 5], 0.2, 0.8, False, "var", 0.0),
        ([1, 5, 2, 4, 3], 0.0, 1.0, True, "mean", 2.5),
        ([1, 5, 2, 4, 3], 0.0, 1.0, False, "mean", 0.5),
        ([1, 5, 2, 4, 3], 0.0, 1.0, False, "median", 0.5),
        ([1, 5, 2, 4, 3], 0.0, 1.0, True, "max", 4.0),
        ([1, 5, 2, 4, 3], 0.8, 0.2, True, "mean", 0.0),  # ql >= qh
        ([1, 5, 2, 4, 3], 0.5, 0.5, True, "mean", 0.0),
        ([3, 3, 3, 3], 0.0, 1.0, False, "mean", 0.0),  # lo == hi
        ([1, NAN, 3, 4], 0.0, 1.0, False, "mean", 0.0),  # NaN edges
        ([1], 0.0, 1.0, False, "mean", 0.0),
        ([], 0.0, 1.0, False, "mean", 0.0),
        ([1, 2, 3, 4, 5], 0.2, 0.8, False, "Mean", NAN),
        ([1, 2, 3, 4, 5], 0.2, 0.8, False, None, NAN),
        ([1, 2, 3, 4, 5], 0.2, 0.8, False, 3, NAN),
        # No change inside the corridor: 0.0 even for an unsupported "f_agg".
        ([1, 5, 1, 5], 0.0, 0.5, False, "nope", 0.0),
        # A NaN level selects the smallest value as its edge.
        ([1, 2, 3, 4, 5], NAN, 0.8, False, "sum", 3.0),
        ([1, 2, 3, 4, 5], -5.0, 10.0, False, "sum", 4.0),  # levels clamped
        ([1, 2, 3, 4, 5], -1e300, 1e300, True, "prod", 1.0),
    ],
)
def test_change_quantiles(x, ql, qh, isabs, f_agg, expected):
    assert same(cq(x, ql, qh, isabs, f_agg), expected)


def test_change_quantiles_sets_share_nothing_but_the_series():
    x = [1, 5, 2, 4, 3]
    sets = [
        {"ql": 0.0, "qh": 1.0, "isabs": True, "f_agg": "mean"},
        {"ql": 0.0, "qh": 1.0, "f_agg": "mean"},
        {"ql": 0.8, "qh": 0.2, "f_agg": "mean"},
        {},
        {"ql": 0.0, "qh": 1.0, "isabs": 1, "f_agg": "sum"},
    ]
    r = calc("change_quantiles", x, sets)
    assert r[:3] == [2.5, 0.5, 0.0] and r[4] == 10.0
    assert r[3] == 0.0  # NaN levels: both edges are the smallest value
    assert calc("change_quantiles", x, []) == []


AGGS = {
    "mean": np.mean,
    "median": np.median,
    "var": np.var,
    "std": np.std,
    "max": np.max,
    "min": np.min,
    "sum": np.sum,
}


def test_change_quantiles_matches_numpy():
    rng = np.random.default_rng(24)
    for _ in range(40):
        x = rng.normal(size=int(rng.integers(2, 80)))
        ql, qh = sorted(float(v) for v in rng.uniform(0, 1, 2))
        lo, hi = np.quantile(x, [ql, qh])
        inside = (lo <= x) & (x <= hi)
        both = inside[1:] & inside[:-1]
        for isabs in (False, True):
            d = np.diff(x)[both]
            if isabs:
                d = np.abs(d)
            for name, fn in AGGS.items():
                got = cq(x, ql, qh, isabs, name)
                want = fn(d) if d.size else 0.0
                assert got == pytest.approx(want, rel=1e-12, abs=1e-14), (name, isabs)


# Series whose corridor changes exercise the selection of the median: ties,
# signed zeros, and infinities whose difference is a NaN change. Every length
# minus one times each level of LEVELS falls between two order statistics or
# on the first or last, so NumPy's corridor edges are ours.
MEDIAN_SERIES = {
    "random walk": lambda rng: np.cumsum(rng.normal(size=200)),
    "white noise": lambda rng: rng.normal(size=58),
    "many ties": lambda rng: np.round(np.cumsum(rng.normal(size=200))),
    "level 1e12": lambda rng: 1e12 + np.cumsum(rng.normal(size=200)),
    "signed zeros": lambda rng: rng.choice([0.0, -0.0, 1.0, -1.0], size=34),
    "infinities": lambda rng: np.r_[rng.normal(size=20), np.inf, np.inf, rng.normal(size=10),
                                    -np.inf, rng.normal(size=25)],
}
LEVELS = (0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0)


def test_change_quantiles_medians_match_numpy_on_every_corridor(rng):
    # Many corridors per series, each asked for its median next to the mean
    # (so the corridor is shared), over series of different lengths in one
    # batch: the median of each corridor's changes, signed and absolute.
    series = [make(rng) for make in MEDIAN_SERIES.values()]
    sets = [{"ql": ql, "qh": qh, "isabs": isabs, "f_agg": f}
            for ql in LEVELS for qh in LEVELS if ql < qh
            for isabs in (False, True) for f in ("mean", "median")]
    rows = batch(series, [("change_quantiles", sets)])
    for name, x, row in zip(MEDIAN_SERIES, series, rows):
        for s, got in zip(sets, row):
            if s["f_agg"] != "median":
                continue
            # NumPy's level 0 (1) is the smallest (largest) value, but a NaN
            # next to an infinity, so the order statistic is taken directly.
            lo, hi = (np.sort(x)[0] if q == 0.0 else np.sort(x)[-1] if q == 1.0
                      else np.quantile(x, q) for q in (s["ql"], s["qh"]))
            if lo == hi:
                assert got == 0.0
                continue
            inside = (lo <= x) & (x <= hi)
            with np.errstate(invalid="ignore"):
                d = np.diff(x)[inside[1:] & inside[:-1]]
            if s["isabs"]:
                d = np.abs(d)
            case = (name, s["ql"], s["qh"], s["isabs"])
            if d.size == 0:
                assert got == 0.0, case
            elif d.size % 2 == 1 or np.isnan(d).any():
                assert same(got, float(np.median(d))), case  # one middle value, exactly
            elif np.isfinite(np.sort(d)[d.size // 2 - 1 : d.size // 2 + 1]).all():
                # Two middle values: NumPy averages them where we interpolate,
                # which may round differently (and differs at infinities).
                assert got == pytest.approx(float(np.median(d)), rel=1e-15, abs=0.0), case


# ---------------------------------------------------------------- energy_ratio_by_chunks


def erc(x, k, f):
    p = {}
    if k is not None:
        p["num_segments"] = k
    if f is not None:
        p["segment_focus"] = f
    return calc("energy_ratio_by_chunks", x, [p])[0]


@pytest.mark.parametrize(
    "x, k, f, expected",
    [
        ([1, 2, 3, 4], 2, 0, 5 / 30),
        ([1, 2, 3, 4], 2, 1, 25 / 30),
        ([1, 2, 3, 4], 2, 2, NAN),
        ([1, 2, 3, 4], 2, -1, 5 / 30),  # negative focus acts as 0
        ([1, 2, 3, 4], 2, None, 5 / 30),
        ([1, 2, 3, 4, 5], 2, 0, 14 / 55),  # chunks of 3 and 2
        ([1, 2, 3, 4, 5], 3, 2, 25 / 55),  # chunks of 2, 2, 1
        ([1, 2], 3, 2, -0.0),  # empty chunk
        ([1, 2], 3, 1, 4 / 5),
        ([0, 0], 2, 0, NAN),
        ([], 2, 0, NAN),
        ([1, NAN], 2, 0, NAN),
        ([1, 2, 3, 4], 0, 0, NAN),
        ([1, 2, 3, 4], -2, 0, NAN),
        ([1, 2, 3, 4], None, 0, NAN),
        ([1, 2, 3, 4], "2", 0, NAN),
        ([1, 2, 3, 4], 2.7, 1, 25 / 30),
        # Segment counts and positions at the 64-bit limits.
        ([1, 2, 3, 4], I64_MAX, 0, 1 / 30),
        ([1, 2, 3, 4], I64_MAX, 3, 16 / 30),
        ([1, 2, 3, 4], I64_MAX, 4, -0.0),
        ([1, 2, 3, 4], I64_MAX, I64_MAX - 1, -0.0),
        ([1, 2, 3, 4], I64_MAX, I64_MAX, NAN),
        ([1, 2, 3, 4], I64_MIN, 0, NAN),
        ([1, 2, 3, 4], 1e300, 1, 4 / 30),
        ([1, 2, 3, 4], 1e300, 1e300, NAN),
        ([1, 2, 3, 4], 2, -1e300, 5 / 30),
        ([1, 2, 3, 4], 2, I64_MIN, 5 / 30),
        ([1, 2, 3, 4], 2**62 + 3, 2**62, -0.0),
    ],
)
def test_energy_ratio_by_chunks(x, k, f, expected):
    assert same(erc(x, k, f), expected)


def test_energy_ratio_by_chunks_matches_array_split():
    rng = np.random.default_rng(25)
    for _ in range(60):
        n = int(rng.integers(1, 40))
        x = rng.integers(-9, 10, n).astype(float)  # small integers: exact sums
        if not np.any(x):
            continue
        total = np.sum(x * x)
        for k in (1, 2, 3, 5, n, n + 3):
            chunks = np.array_split(x, k)
            sets = [{"num_segments": k, "segment_focus": f} for f in range(k)]
            got = calc("energy_ratio_by_chunks", x, sets)
            for f in range(k):
                want = np.sum(chunks[f] ** 2) / total if chunks[f].size else -0.0
                assert same(got[f], want), (n, k, f)


def test_change_quantiles_in_batches_of_varying_lengths():
    """Working memory carried from series to series, and shared with other
    items of the plan, must fit each new series."""
    rng = np.random.default_rng(8)
    lengths = rng.permutation([0, 1, 2, 5, 40, 3, 200, 7, 90, 2, 300, 1, 60])
    values = rng.normal(size=int(lengths.sum()))
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    sets = [{"ql": 0.0, "qh": 1.0, "isabs": a, "f_agg": f} for a in (False, True)
            for f in ("mean", "var", "median")]
    plan = [("root_mean_square", [{}]), ("change_quantiles", sets), ("mean_abs_change", [{}]),
            ("index_mass_quantile", [{"q": 0.5}])]
    flat, rows, cols = vr.extract_batch(values, offsets, plan, 1)
    want = []
    for i in range(len(lengths)):
        x = values[offsets[i]:offsets[i + 1]]
        for name, s in plan:
            want += calc(name, x, s)
    assert nan_equal(flat, want)
