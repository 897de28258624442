"""Trend features: linear_trend, agg_linear_trend and
compute_linear_trend_timewise, against scipy.stats.linregress on aggregates
NumPy computes, and bit for bit against the pinned arithmetic."""
import math
import operator

import numpy as np
import pytest
from scipy import stats

import _varlind_rs as vr
from support import (
    I64_MAX,
    INF,
    NAN,
    TREND_FIELDS,
    batch,
    calc,
    model_deviation_sum,
    model_extreme,
    model_linregress,
    model_sum,
    same,
)

ALL_ATTRS = [{"attr": a} for a in TREND_FIELDS]


def trend(x):
    return calc("linear_trend", x, ALL_ATTRS)


def timewise(hours, x, sets=ALL_ATTRS):
    return vr.compute_linear_trend_timewise(
        np.asarray(hours, dtype=np.float64), np.asarray(x, dtype=np.float64), list(sets)
    )


def scipy_fields(x, y):
    r = stats.linregress(x, y)
    return [r.slope, r.intercept, r.rvalue, r.pvalue, r.stderr]


def assert_same_fields(got, want):
    assert len(got) == len(want)
    for name, g, w in zip(TREND_FIELDS, got, want):
        assert same(g, w), f"{name}: {g!r} != {w!r}"


# ---------------------------------------------------------------- linear_trend


@pytest.mark.parametrize("n", [3, 10, 257, 2000])
def test_linear_trend_matches_scipy(rng, n):
    x = rng.normal(size=n) + 0.01 * np.arange(n)
    got = trend(x)
    want = scipy_fields(np.arange(n), x)
    assert np.allclose(got[:3] + got[4:], want[:3] + want[4:], rtol=1e-11, atol=1e-14)
    assert got[3] == pytest.approx(want[3], rel=1e-9)


SERIES = {
    "noise": lambda rng: rng.normal(size=300),
    "level 1e9 with noise": lambda rng: 1e9 + rng.normal(size=300),
    "steep line with noise": lambda rng: 1e6 * np.arange(300.0) + rng.normal(size=300),
    "mixed magnitudes": lambda rng: rng.normal(size=200) * 10.0 ** rng.integers(-300, 300, 200),
    "two points": lambda rng: np.array([1.0, 2.0]),
    "perfect line of 3": lambda rng: 2.0 * np.arange(3.0) + 1.0,
    "perfect line of 40": lambda rng: 2.0 * np.arange(40.0) + 1.0,
    "constant": lambda rng: np.full(17, 4.25),
    "signed zeros": lambda rng: np.array([0.0, -0.0, 0.0, -0.0, 1e-300]),
    "nan inside": lambda rng: np.r_[rng.normal(size=10), NAN, rng.normal(size=10)],
    "infinity inside": lambda rng: np.r_[rng.normal(size=10), INF],
    "squares overflow": lambda rng: np.array([1e200, -1e200, 3e199, 5.0]),
    # Rounding makes Sxy / sqrt(Sxx Syy) = 1.0000000000000002: clamped to 1.
    "line rounding r above 1": lambda rng: 0.1 * np.arange(4.0),
}


@pytest.mark.parametrize("kind", SERIES)
def test_linear_trend_follows_the_pinned_arithmetic(rng, kind):
    x = SERIES[kind](rng)
    assert_same_fields(trend(x), model_linregress(np.arange(len(x)), x))


@pytest.mark.parametrize(
    "x, want",
    [
        # slope, intercept, rvalue, pvalue, stderr
        pytest.param(np.arange(10.0), [1.0, 0.0, 1.0, None, 0.0], id="0 .. 9"),
        pytest.param([3.0, 5.0, 7.0, 9.0], [2.0, 3.0, 1.0, None, 0.0], id="3, 5, 7, 9"),
        pytest.param([1.0, 2.0], [1.0, 1.0, 1.0, NAN, NAN], id="two points: df 0"),
        pytest.param([5.0], [NAN] * 5, id="one value"),
        pytest.param([], [NAN] * 5, id="empty"),
        pytest.param([4.0, 4.0, 4.0], [0.0, 4.0, NAN, NAN, NAN], id="constant y"),
    ],
)
def test_linear_trend_edges(x, want):
    got = trend(np.asarray(x, dtype=float))
    for name, g, w in zip(TREND_FIELDS, got, want):
        if w is not None:
            assert same(g, w), name


@pytest.mark.parametrize(
    "n, pvalue",
    [(3, 9.0e-11), (4, 1.0e-20), (34, None), (35, 0.0)],
)
def test_perfect_line_pvalue_stays_finite_then_underflows(n, pvalue):
    # The 1e-20 terms keep t finite at |r| = 1: tiny but positive p-values
    # for short lines, exactly 0 from 35 points on.
    p = trend(2.0 * np.arange(float(n)) + 1.0)[3]
    if pvalue is None:
        assert 0.0 < p < 1e-300
    elif pvalue == 0.0:
        assert p == 0.0
    else:
        assert p == pytest.approx(pvalue, rel=0.05)


@pytest.mark.parametrize(
    "sets",
    [
        pytest.param([{"attr": "Slope"}], id="capitalised"),
        pytest.param([{"attr": ""}], id="empty text"),
        pytest.param([{"attr": 5}], id="a number"),
        pytest.param([{"attr": "slope "}], id="trailing blank"),
        pytest.param([{}], id="no attr"),
    ],
)
def test_linear_trend_unknown_attr_is_nan(sets):
    assert math.isnan(calc("linear_trend", np.arange(10.0), sets)[0])


def test_linear_trend_one_value_per_set_in_order():
    x = np.arange(10.0)
    sets = [{"attr": "rvalue"}, {"attr": "slope"}, {}, {"attr": "intercept"}, {"attr": "slope"}]
    got = calc("linear_trend", x, sets)
    assert got[:2] + got[3:] == [1.0, 1.0, 0.0, 1.0] and math.isnan(got[2])
    assert calc("linear_trend", x, []) == []


# ---------------------------------------------------------------- timewise


def test_timewise_fields_on_the_axis_as_given():
    assert timewise([0, 1, 2], [1, 3, 5], [{"attr": "slope"}, {"attr": "intercept"},
                                           {"attr": "nope"}, {}])[:2] == [2.0, 1.0]
    # The axis is taken as given, not shifted to start at 0.
    assert timewise([10, 11, 12], [1, 3, 5], [{"attr": "slope"}, {"attr": "intercept"}]) == [
        2.0, -19.0]
    assert timewise([0, 1, 2], [1, 3, 5], []) == []


def test_timewise_unknown_fields_are_nan():
    got = timewise([0, 1, 2], [1, 3, 5], [{"attr": "nope"}, {}, {"attr": None}])
    assert len(got) == 3 and all(math.isnan(v) for v in got)


def test_timewise_matches_scipy(rng):
    hours = np.sort(rng.uniform(0, 500, size=400))
    x = 0.02 * hours + rng.normal(size=400)
    got = timewise(hours, x)
    want = scipy_fields(hours, x)
    assert np.allclose(got, want, rtol=1e-9, atol=1e-14)


@pytest.mark.parametrize(
    "hours, x",
    [
        pytest.param([0.0, 1.5, 1.5, 9.0], [2.0, 1.0, 7.0, 3.0], id="repeated hours"),
        pytest.param(1e9 + np.arange(50.0) * 0.25, np.sin(np.arange(50.0)), id="large epoch"),
        pytest.param([3.0, 3.0, 3.0], [1.0, 2.0, 3.0], id="constant axis"),
        pytest.param([0.0, 1.0, NAN], [1.0, 2.0, 3.0], id="nan hour"),
        pytest.param([0.0, INF, 2.0], [1.0, 2.0, 3.0], id="infinite hour"),
    ],
)
def test_timewise_follows_the_pinned_arithmetic(hours, x):
    assert_same_fields(timewise(hours, x), model_linregress(hours, x))


@pytest.mark.parametrize(
    "hours, x",
    [
        pytest.param([0.0, 1.0, 2.0], [1.0, 3.0], id="x shorter"),
        pytest.param([0.0, 1.0], [1.0, 3.0, 5.0], id="hours shorter"),
        pytest.param([0.0], [1.0], id="one point"),
        pytest.param([], [], id="empty"),
    ],
)
def test_timewise_without_a_line_is_nan(hours, x):
    assert all(math.isnan(v) for v in timewise(hours, x))


def test_timewise_is_not_a_calculator():
    assert calc("linear_trend_timewise", [1.0, 2.0, 3.0], [{"attr": "slope"}]) is None
    names = vr.implemented_calculators()
    assert {"linear_trend", "agg_linear_trend", "ar_coefficient"} <= set(names)
    assert "linear_trend_timewise" not in names


# ---------------------------------------------------------------- agg_linear_trend


def agg_trend(x, chunk_len, f_agg, attr="slope", **extra):
    return calc("agg_linear_trend", x, [dict(chunk_len=chunk_len, f_agg=f_agg, attr=attr, **extra)])[0]


NUMPY_AGGS = {
    "mean": np.mean, "average": np.mean, "median": np.median, "var": np.var, "std": np.std,
    "max": np.max, "amax": np.max, "maximum": np.max, "min": np.min, "amin": np.min,
    "minimum": np.min, "sum": np.sum, "prod": np.prod, "product": np.prod, "ptp": np.ptp,
    "any": lambda a: float(np.any(a)), "all": lambda a: float(np.all(a)),
    "argmax": np.argmax, "argmin": np.argmin, "nanmean": np.nanmean,
    "nanmedian": np.nanmedian, "nanvar": np.nanvar, "nanstd": np.nanstd, "nanmax": np.nanmax,
    "nanmin": np.nanmin, "nansum": np.nansum, "nanprod": np.nanprod,
}


def numpy_chunk_trend(x, chunk_len, agg, attr="slope"):
    aggs = [NUMPY_AGGS[agg](x[i : i + chunk_len]) for i in range(0, len(x), chunk_len)]
    return getattr(stats.linregress(np.arange(len(aggs)), aggs), attr)


@pytest.mark.parametrize("agg", NUMPY_AGGS)
@pytest.mark.parametrize("chunk_len", [3, 50])
def test_agg_linear_trend_matches_numpy_and_scipy(rng, agg, chunk_len):
    x = rng.normal(size=503) + 0.01 * np.arange(503)
    if agg.startswith("nan"):
        x[rng.integers(0, 503, size=20)] = NAN
    if agg in ("prod", "product", "nanprod"):
        x = 1.0 + 0.01 * x  # keep the chunk products in range
    if agg in ("any", "all"):
        # Zeros placed so that about half of the chunks have only zeros
        # (any) or no zero at all (all).
        half = 0.5 ** (1.0 / chunk_len)
        x = np.where(rng.random(503) < (half if agg == "any" else 1.0 - half), 0.0, x)
    for attr in ("slope", "intercept", "rvalue", "stderr"):
        want = numpy_chunk_trend(x, chunk_len, agg, attr)
        assert agg_trend(x, chunk_len, agg, attr) == pytest.approx(want, rel=1e-9, abs=1e-13)
        assert not math.isnan(want)


def model_chunk_aggregate(chunk, agg, ddof=0.0):
    n = len(chunk)
    if agg == "mean":
        return model_sum(chunk) / n
    if agg == "sum":
        return model_sum(chunk)
    if agg in ("var", "std"):
        dof = n - ddof
        v = NAN if dof <= 0.0 else model_deviation_sum(chunk, model_sum(chunk) / n) / dof
        return math.sqrt(v) if agg == "std" and not math.isnan(v) else v
    if agg == "max":
        return model_extreme(chunk, operator.gt)
    if agg == "min":
        return model_extreme(chunk, operator.lt)
    raise ValueError(agg)


def model_agg_trend(x, chunk_len, agg, ddof=0.0):
    x = [float(v) for v in x]
    aggs = [model_chunk_aggregate(x[i : i + chunk_len], agg, ddof) for i in range(0, len(x), chunk_len)]
    return model_linregress(range(len(aggs)), aggs)


AGG_SERIES = {
    "noise": lambda rng: rng.normal(size=203),
    "level 1e12": lambda rng: 1e12 + rng.normal(size=203),
    "mixed magnitudes": lambda rng: rng.normal(size=203) * 10.0 ** rng.integers(-20, 20, 203),
    "cancelling pairs": lambda rng: np.repeat(rng.normal(size=68) * 1e16, 3) * np.tile([1, -1, 1e-16], 68)[:204],
    "signed zeros": lambda rng: rng.choice([0.0, -0.0, 1e-310, -1e-310], size=60),
    "nan inside": lambda rng: np.r_[rng.normal(size=40), NAN, rng.normal(size=62)],
    "nan and infinities": lambda rng: np.r_[rng.normal(size=40), NAN, rng.normal(size=9), INF,
                                            rng.normal(size=30), -INF, rng.normal(size=20)],
    "overflowing sums": lambda rng: rng.choice([1e308, -1e308, 1.0], size=90),
}


@pytest.mark.parametrize("kind", AGG_SERIES)
@pytest.mark.parametrize("agg", ["mean", "sum", "var", "std", "max", "min"])
@pytest.mark.parametrize("chunk_len", [1, 2, 5, 13])
def test_agg_linear_trend_follows_the_pinned_arithmetic(rng, kind, agg, chunk_len):
    x = AGG_SERIES[kind](rng)
    got = calc("agg_linear_trend", x,
               [{"chunk_len": chunk_len, "f_agg": agg, "attr": a} for a in TREND_FIELDS])
    assert_same_fields(got, model_agg_trend(x, chunk_len, agg))


def test_agg_linear_trend_means_of_chunks_of_three():
    # Chunks (0,1,2), (3,4,5), (6,7,8), (9): means 1, 4, 7, 9 against 0 .. 3.
    assert agg_trend(np.arange(10.0), 3, "mean") == pytest.approx(2.7, rel=1e-15)


@pytest.mark.parametrize(
    "chunk_len",
    [
        pytest.param(0, id="zero"),
        pytest.param(-3, id="negative"),
        pytest.param(10, id="equal to n"),
        pytest.param(11, id="above n"),
        pytest.param(I64_MAX, id="2^63 - 1"),
        pytest.param(1e300, id="huge float"),
        pytest.param(None, id="None"),
        pytest.param("3", id="text"),
    ],
)
def test_agg_linear_trend_refused_chunk_lengths_are_nan(chunk_len):
    assert math.isnan(agg_trend(np.arange(10.0), chunk_len, "mean"))


def test_agg_linear_trend_float_chunk_length_truncates():
    x = np.arange(10.0) ** 2
    assert agg_trend(x, 2.9, "mean") == agg_trend(x, 2, "mean")


@pytest.mark.parametrize(
    "sets",
    [
        pytest.param([{"chunk_len": 3, "f_agg": "Mean", "attr": "slope"}], id="capitalised f_agg"),
        pytest.param([{"chunk_len": 3, "f_agg": "", "attr": "slope"}], id="empty f_agg"),
        pytest.param([{"chunk_len": 3, "attr": "slope"}], id="no f_agg"),
        pytest.param([{"chunk_len": 3, "f_agg": 1, "attr": "slope"}], id="f_agg not text"),
        pytest.param([{"chunk_len": 3, "f_agg": "mean", "attr": "Slope"}], id="unknown attr"),
        pytest.param([{"chunk_len": 3, "f_agg": "mean"}], id="no attr"),
    ],
)
def test_agg_linear_trend_unknown_texts_are_nan(sets):
    assert math.isnan(calc("agg_linear_trend", np.arange(10.0), sets)[0])


@pytest.mark.parametrize(
    "ddof, want_ddof",
    [
        pytest.param("absent", 0.0, id="absent: 0"),
        pytest.param(1, 1.0, id="int 1"),
        pytest.param(1.5, 1.5, id="float 1.5"),
        pytest.param(True, 1.0, id="true: 1"),
        pytest.param(False, 0.0, id="false: 0"),
        pytest.param("1", NAN, id="text: NaN"),
        pytest.param(None, NAN, id="None: NaN"),
        pytest.param(4, 4.0, id="ddof = chunk length: NaN variances"),
    ],
)
def test_agg_linear_trend_ddof(rng, ddof, want_ddof):
    x = rng.normal(size=64) * np.linspace(1, 3, 64)
    extra = {} if ddof == "absent" else {"__ddof": ddof}
    for agg in ("var", "std"):
        got = agg_trend(x, 4, agg, "slope", **extra)
        want = model_agg_trend(x, 4, agg, want_ddof)[0]
        assert same(got, want)
    # Members other than var and std ignore it.
    assert agg_trend(x, 4, "mean", "slope", **extra) == agg_trend(x, 4, "mean", "slope")


def test_agg_linear_trend_ddof_matches_numpy(rng):
    x = rng.normal(size=90) * np.linspace(1, 3, 90)
    aggs = [np.var(x[i : i + 6], ddof=1) for i in range(0, 90, 6)]
    want = stats.linregress(np.arange(len(aggs)), aggs).slope
    assert agg_trend(x, 6, "var", "slope", __ddof=1) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize(
    "kind",
    [
        "random walk",
        "nan and signed zeros",  # extremes of long chunks combined from short ones
    ],
)
def test_agg_linear_trend_sets_together_equal_sets_alone(rng, kind):
    # Fits shared between sets, grouped by chunk length and fitted four at a
    # time, extremes of multiples of a chunk length combined from it, and
    # p-values computed only where asked: none of it may show.
    x = np.cumsum(rng.normal(size=700))
    if kind != "random walk":
        x = np.round(x)
        x[x == 0.0] = -0.0
        x[[13, 333]] = NAN
    sets = [{"chunk_len": L, "f_agg": f, "attr": a}
            for a in ("rvalue", "pvalue", "slope", "stderr", "intercept")
            for L in (50, 5, 10, 7, 20, 100, 3)
            for f in ("max", "min", "mean", "var", "median", "std", "sum")]
    sets += [{"chunk_len": 10, "f_agg": "var", "attr": "slope", "__ddof": d} for d in (1, 2, NAN)]
    sets += [{"chunk_len": 3, "f_agg": "mean", "attr": "pvalue"}, {"attr": "slope"}]
    together = calc("agg_linear_trend", x, sets)
    alone = [calc("agg_linear_trend", x, [s])[0] for s in sets]
    assert all(same(a, b) for a, b in zip(together, alone))


MEDIAN_CHUNK_SERIES = {
    "random walk": lambda rng: np.cumsum(rng.normal(size=203)),
    "white noise": lambda rng: rng.normal(size=203),
    "many ties": lambda rng: np.round(np.cumsum(rng.normal(size=150)) / 3.0),
    # Values that agree in their leading bits, ordered by their last ones.
    "level 1e12": lambda rng: 1e12 + rng.normal(size=170),
    "signed zeros": lambda rng: rng.choice([0.0, -0.0, 1.0, -1.0], size=61),
    "nan in one chunk": lambda rng: np.r_[rng.normal(size=37), NAN, rng.normal(size=60)],
}


def test_agg_linear_trend_median_chunks_match_numpy(rng):
    # The chunk medians of several chunk lengths (odd, even, with a short last
    # chunk) over series of different lengths in one batch, fitted by SciPy
    # on NumPy's medians of the chunks.
    series = [make(rng) for make in MEDIAN_CHUNK_SERIES.values()]
    lengths = (2, 3, 5, 10, 16, 50, 60)
    sets = [{"chunk_len": L, "f_agg": f, "attr": a}
            for L in lengths for f in ("median", "mean") for a in ("slope", "intercept")]
    rows = batch(series, [("agg_linear_trend", sets)])
    for name, x, row in zip(MEDIAN_CHUNK_SERIES, series, rows):
        for s, got in zip(sets, row):
            if s["f_agg"] != "median" or s["chunk_len"] >= len(x):
                continue
            want = numpy_chunk_trend(x, s["chunk_len"], "median", s["attr"])
            if math.isnan(want):
                assert math.isnan(got), (name, s)
            else:
                assert got == pytest.approx(want, rel=1e-9, abs=1e-12), (name, s)


def test_agg_linear_trend_beyond_the_fit_table(rng):
    # More distinct fits than one call remembers: the rest are fitted alone.
    x = rng.normal(size=400)
    sets = [{"chunk_len": L, "f_agg": "mean", "attr": "slope"} for L in range(2, 60)]
    together = calc("agg_linear_trend", x, sets + sets[::-1])
    alone = [numpy_chunk_trend(x, s["chunk_len"], "mean") for s in sets + sets[::-1]]
    assert np.allclose(together, alone, rtol=1e-9, atol=1e-14)


def test_agg_linear_trend_nan_passes_only_through_plain_aggregations():
    x = np.arange(30.0)
    x[7] = NAN
    assert math.isnan(agg_trend(x, 5, "mean"))
    assert agg_trend(x, 5, "nanmean") == pytest.approx(numpy_chunk_trend(x, 5, "nanmean"), rel=1e-12)
