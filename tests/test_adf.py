"""augmented_dickey_fuller: the shared-factorisation lag search against the
fit-by-fit search (each candidate its own `ols` fit), against statsmodels
`adfuller`, and the NaN rules, the per-call cache and the p-value."""
import math
import warnings

import numpy as np
import pytest
from scipy import special, stats
from statsmodels.tsa.stattools import adfuller

from statsmodels.tsa.adfvalues import mackinnonp

from support import (INF, NAN, adf_max_lag, adf_table, calc, model_adf, native_adf, native_ols,
                     native_scalar, same)

ATTRS = ("teststat", "pvalue", "usedlag")
METHODS = ("aic", "bic", "t-stat", "none")


def adf(x, autolag="AIC"):
    return calc("augmented_dickey_fuller", x, [{"autolag": autolag, "attr": a} for a in ATTRS])


def ar(rng, n, phi, level=0.0):
    e = rng.normal(size=n + 100)
    x = np.zeros(n + 100)
    for t in range(len(phi), n + 100):
        x[t] = sum(p * x[t - 1 - j] for j, p in enumerate(phi)) + e[t]
    return level + x[100:]


# Random and real-looking series: walks, stationary and strongly dependent
# autoregressions, seasonal data, a level far from 0, rounded data with many
# ties, and exactly periodic differences that make the wider candidates
# rank-deficient (their fits take the SVD route).
SERIES = {
    "white noise": lambda rng, n: rng.normal(size=n),
    "random walk": lambda rng, n: np.cumsum(rng.normal(size=n)),
    "ar(1) 0.95": lambda rng, n: ar(rng, n, [0.95]),
    "ar(3) near unit root": lambda rng, n: ar(rng, n, [1.2, -0.1, -0.15]),
    "ma-like differences": lambda rng, n: np.cumsum(np.convolve(rng.normal(size=n + 4),
                                                                [1, 0.8, 0.6, 0.4, 0.2])[:n]),
    "seasonal with noise": lambda rng, n: 10 * np.sin(np.arange(n) * 2 * np.pi / 12)
    + rng.normal(size=n),
    "walk at level 1e6": lambda rng, n: 1e6 + np.cumsum(rng.normal(size=n)),
    "rounded prices": lambda rng, n: np.round(100 + np.cumsum(rng.normal(size=n)), 1),
    "trend and noise": lambda rng, n: 0.05 * np.arange(n) + rng.normal(size=n),
    "exact sine (rank-deficient lags)": lambda rng, n: np.sin(np.arange(n) / 5.0),
    "period-3 pattern": lambda rng, n: np.tile([0.0, 1.0, 3.0], n)[:n],
    "tiny scale": lambda rng, n: 1e-150 * np.cumsum(rng.normal(size=n)),
    # Products of such values fall below the normal range of doubles.
    "subnormal products": lambda rng, n: 1e-160 * np.cumsum(rng.normal(size=n)),
}


def scaled_series(kind, n, scale=1.0, level=0.0):
    return lambda rng: SERIES[kind](rng, n) * scale + level


# The fit-by-fit search against the exact route (screen, shared
# factorisation, SVD fall-backs) with and without the screen: every kind at
# short lengths, long ones, and short series at awkward scales and levels
# where criteria come close and the normal equations lose digits (the screen
# must hand these to the exact route rather than guess; without its error
# allowance it errs on some of them).
FIT_BY_FIT = (
    [pytest.param(scaled_series(k, n), True, id=f"{k}, n={n}")
     for k in SERIES for n in (4, 7, 31, 250)]
    + [pytest.param(scaled_series(k, 1000), True, id=f"{k}, n=1000")
       for k in ("random walk", "ar(3) near unit root", "rounded prices")]
    + [pytest.param(scaled_series(k, 300), False, id=f"{k}, n=300, no screen")
       for k in SERIES]
    + [pytest.param(scaled_series(k, n, scale, level), True,
                    id=f"{k}, n={n}, scale {scale:g}, level {level:g}")
       for k in ("random walk", "ar(3) near unit root", "rounded prices", "white noise",
                 "trend and noise")
       for n in (8, 12, 20, 40)
       for scale in (1e-6, 1.0, 1e5, 1e-160, 1e-161)
       for level in (0.0, 1e3)]
)


@pytest.mark.parametrize("make, screened", FIT_BY_FIT)
def test_matches_fit_by_fit_search(rng, make, screened):
    """On the exact route every method's lag and statistic equal the plain
    search's, bit for bit (the candidates' triangles are the leading blocks
    of one factorisation computed with the same arithmetic), and the
    p-value is statsmodels' MacKinnon approximation of that statistic. The
    calculator (whose route the length chooses) is the kernel's result by
    length, and that has the plain search's lag and its statistic within
    rounding."""
    x = make(rng)
    if np.ptp(x) == 0:
        return
    for method in METHODS:
        want = model_adf(x, method)
        got = native_adf(x, method, screened=screened, route="exact")
        assert same(got[0], want[0]) and got[2] == want[2], (method, got, want)
        assert got[1] == pytest.approx(want[1], rel=1e-13, abs=1e-300, nan_ok=True), (method, got, want)
        if screened:
            by_length = native_adf(x, method)
            assert all(same(a, b) for a, b in zip(adf(x, method), by_length)), method
            assert_close_to_exact(by_length, want, (method, by_length, want))


def assert_close_to_exact(got, want, note):
    """Within rounding of the exact route: the same lag, the statistic and
    p-value within 1e-9 relative (NaN where it is NaN)."""
    assert got[2] == want[2], note
    assert got[0] == pytest.approx(want[0], rel=1e-9, nan_ok=True), note
    assert got[1] == pytest.approx(want[1], rel=1e-9, abs=1e-300, nan_ok=True), note


# The fast route (final regressions from refined normal equations where a
# bound on the design's condition allows) against the fit-by-fit search and
# statsmodels, forced at short lengths and by length around and above the
# length it starts at.
FAST_KINDS = ["white noise", "random walk", "ar(1) 0.95", "ar(3) near unit root",
              "ma-like differences", "seasonal with noise", "trend and noise", "rounded prices"]


@pytest.mark.parametrize("kind", FAST_KINDS)
@pytest.mark.parametrize("n", [12, 30, 45, 50, 64, 120, 700, 2500])
def test_fast_route_agrees_with_the_fit_by_fit_search(rng, kind, n):
    x = SERIES[kind](rng, n)
    for method in METHODS:
        want = model_adf(x, method)
        assert_close_to_exact(native_adf(x, method, route="fast"), want, method)
        assert_close_to_exact(native_adf(x, method), want, method)


@pytest.mark.parametrize("kind", FAST_KINDS)
@pytest.mark.parametrize("n", [50, 80, 1000])
def test_fast_route_matches_statsmodels(rng, kind, n):
    x = SERIES[kind](rng, n)
    for autolag in ("AIC", "BIC", "t-stat", None):
        want = statsmodels_adf(x, autolag)
        got = native_adf(x, (autolag or "none").lower(), route="fast")
        assert got[2] == want[2], (autolag, got, want)
        assert got[0] == pytest.approx(want[0], rel=1e-9), (autolag, got, want)
        assert got[1] == pytest.approx(want[1], rel=1e-8, abs=1e-300), (autolag, got, want)


# Designs whose condition the fast route's bound does not accept (a level far
# from 0 makes the level and the constant nearly collinear; dependent lags
# make the design singular): their final regressions take the exact route,
# and the results are its bits.
@pytest.mark.parametrize("kind", ["walk at level 1e6", "exact sine (rank-deficient lags)",
                                  "period-3 pattern"])
@pytest.mark.parametrize("n", [60, 400])
def test_fast_route_falls_back_to_the_exact_bits(rng, kind, n):
    x = SERIES[kind](rng, n)
    for method in METHODS:
        got, want = native_adf(x, method, route="fast"), native_adf(x, method, route="exact")
        assert all(same(a, b) for a, b in zip(got, want)), (method, got, want)


def straddling_tstat_threshold(rng, n):
    """Two series whose widest candidate's last t value (fit by fit) lies
    on either side of the t-stat threshold, by no more than the rounding of
    the fit: blends (1 - a) w + a u of a series w whose |t| is below it and
    one u whose |t| is above, with a found by bisection."""
    maxlag = adf_max_lag(n)

    def excess(x):
        table, y = adf_table(x, maxlag, True)
        return abs(native_ols(table, y)["tvalues"][-1]) - 1.6448536269514722

    below = above = None
    while below is None or above is None:
        v = rng.normal(size=n)
        e = excess(v)
        if e < -0.5 and below is None:
            below = v
        elif e > 0.5 and above is None:
            above = v
    lo, hi = 0.0, 1.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mid in (lo, hi):
            break
        if excess((1.0 - mid) * below + mid * above) < 0.0:
            lo = mid
        else:
            hi = mid
    x_lo, x_hi = (1.0 - lo) * below + lo * above, (1.0 - hi) * below + hi * above
    assert excess(x_lo) < 0.0 <= excess(x_hi)
    return x_lo, x_hi


@pytest.mark.parametrize("n", [60, 200, 1000])
def test_tstat_walk_near_the_threshold_keeps_the_exact_lag(rng, n):
    """Where a candidate's t value is too close to the threshold for the
    screen's bounds, the exact route's fit decides: the lag is the plain
    search's on both sides of the threshold."""
    x_lo, x_hi = straddling_tstat_threshold(rng, n)
    lags = []
    for x in (x_lo, x_hi):
        want = model_adf(x, "t-stat")
        for route in ("by length", "fast", "exact"):
            got = native_adf(x, "t-stat", route=route)
            assert got[2] == want[2], (route, got, want)
        lags.append(want[2])
    assert lags[0] < lags[1] == adf_max_lag(n)


# Long series take the streamed route (blocked screen sums, normal equations
# with refinement, streamed QR); on ordinary series its results agree with
# the exact route's within 1e-9.
LONG = ["white noise", "random walk", "ar(1) 0.95", "ar(3) near unit root",
        "ma-like differences", "seasonal with noise", "trend and noise", "rounded prices"]


@pytest.mark.parametrize("kind", LONG)
@pytest.mark.parametrize("n", [3001, 6000])
def test_long_route_agrees_with_the_exact_route(rng, kind, n):
    x = SERIES[kind](rng, n)
    for method in METHODS:
        for screened in (True, False):
            got = native_adf(x, method, screened=screened, route="streamed")
            want = native_adf(x, method, screened=screened, route="exact")
            assert got[2] == want[2], (method, screened, got, want)
            assert got[0] == pytest.approx(want[0], rel=1e-9), (method, screened, got, want)
            assert got[1] == pytest.approx(want[1], rel=1e-9, abs=1e-300)


def statsmodels_adf(x, autolag):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = adfuller(x, regression="c", autolag=autolag)
    return r[0], r[1], float(r[2])


def assert_matches_statsmodels(x, autolag):
    stat, p, lag = adf(x, autolag)
    want = statsmodels_adf(x, autolag)
    assert lag == want[2]
    assert stat == pytest.approx(want[0], rel=1e-9)
    assert p == pytest.approx(want[1], rel=1e-8, abs=1e-300)


@pytest.mark.parametrize("kind", ["white noise", "random walk", "ar(3) near unit root"])
def test_long_series_match_statsmodels(rng, kind):
    x = SERIES[kind](rng, 20000)
    for autolag in ("AIC", "BIC", "t-stat", None):
        assert_matches_statsmodels(x, autolag)


@pytest.mark.parametrize("x", [
    pytest.param(-np.arange(51533.0), id="falling line: constant differences"),
    pytest.param(np.arange(10000.0), id="rising line"),
    pytest.param(np.sin(0.7 * np.arange(12475)), id="exact sine: dependent lags"),
])
def test_degenerate_long_series_report_their_lag(x):
    """Rank-deficient searches on long series: a lag within range and the
    statistic of some fit (its digits are rounding of an exact fit)."""
    for autolag in ("AIC", "BIC", "t-stat", None):
        stat, p, lag = adf(x, autolag)
        assert 0 <= lag <= adf_max_lag(len(x))
        assert math.isnan(p) or 0.0 <= p <= 1.0




@pytest.mark.parametrize("kind", ["white noise", "random walk", "ar(1) 0.95",
                                  "ar(3) near unit root", "ma-like differences",
                                  "seasonal with noise", "trend and noise"])
@pytest.mark.parametrize("autolag", ["AIC", "BIC", "t-stat", None])
def test_matches_statsmodels(rng, kind, autolag):
    assert_matches_statsmodels(SERIES[kind](rng, 500), autolag)


@pytest.mark.parametrize("x", [
    pytest.param([1.0, 2.0, 4.0], id="three values"),
    pytest.param([5.0] * 50, id="constant"),
    pytest.param([1.0, 3.0, NAN, 2.0, 5.0, 4.0, 7.0], id="one nan"),
    pytest.param([1.0, 3.0, INF, 2.0, 5.0, 4.0, 7.0], id="one infinity"),
    pytest.param([1.0, 3.0, -INF, 2.0, 5.0, 4.0, 7.0], id="minus infinity"),
    pytest.param([], id="empty"),
])
@pytest.mark.parametrize("autolag", ["AIC", "BIC", "t-stat", None])
def test_untestable_series_give_nan(x, autolag):
    assert all(math.isnan(v) for v in adf(x, autolag))


def test_autolag_texts(rng):
    x = SERIES["ar(1) 0.95"](rng, 200)
    aic = adf(x, "AIC")
    assert calc("augmented_dickey_fuller", x, [{"attr": a} for a in ATTRS]) == aic
    assert adf(x, "aic") == aic
    assert adf(x, 3) == aic, "a number selects AIC"
    assert adf(x, "T-STAT") == adf(x, "t-stat")
    assert adf(x, "") == adf(x, "none") == adf(x, None) == adf(x, "NONE")
    assert adf(x, "none")[2] == adf_max_lag(200)
    assert all(math.isnan(v) for v in adf(x, "aicc"))
    assert all(math.isnan(v) for v in adf(x, "a"))


def test_one_call_mixes_methods_and_attrs(rng):
    """Each set reads the field it names from the result of its own autolag method."""
    x = SERIES["random walk"](rng, 300)
    sets = [{"autolag": "BIC", "attr": "usedlag"}, {"attr": "teststat"},
            {"autolag": "aic", "attr": "pvalue"}, {"autolag": "nope", "attr": "teststat"},
            {"autolag": None, "attr": "usedlag"}, {"autolag": "BIC", "attr": "teststat"},
            {"autolag": "none", "attr": "teststat"}, {"autolag": "", "attr": "usedlag"},
            {"autolag": "NOPE", "attr": "usedlag"}]
    got = calc("augmented_dickey_fuller", x, sets)
    bic, aic, none = model_adf(x, "bic"), model_adf(x, "aic"), model_adf(x, "none")
    want = [bic[2], aic[0], aic[1], NAN, none[2], bic[0], none[0], none[2], NAN]
    # Lags exactly; statistics and p-values within the rounding of the route
    # the length chooses.
    assert all(same(got[i], want[i]) for i in (0, 3, 4, 7, 8))
    assert got[1:3] + got[5:7] == pytest.approx(want[1:3] + want[5:7], rel=1e-9)


@pytest.mark.parametrize("attr", ["TestStat", "teststat ", "", 5, None])
def test_attr_is_exact(rng, attr):
    x = SERIES["random walk"](rng, 100)
    assert math.isnan(calc("augmented_dickey_fuller", x, [{"attr": attr}])[0])
    assert math.isnan(calc("augmented_dickey_fuller", x, [{}])[0])


def test_used_lags_and_max_lags(rng):
    assert adf(rng.normal(size=5), "AIC")[2] == 0.0, "max lag 0 for 5 values"
    assert adf(rng.normal(size=100), "none")[2] == 12.0
    # With no lag selection the lag used is the largest allowed one:
    # min(ceil(12 (n / 100)^(1/4)), n / 2 - 3), and 0 when that is negative.
    sizes = (4, 5, 6, 20, 100, 1000)
    assert [adf(rng.normal(size=n), "none")[2] for n in sizes] == [0, 0, 1, 8, 12, 22]
    assert [adf_max_lag(n) for n in sizes] == [0, 0, 1, 8, 12, 22]


@pytest.mark.parametrize("x", [[0.0, 1.0, 2.0, 3.0, 4.0], [3.0, 5.0, 7.0, 9.0, 11.0]])
def test_perfect_final_fit_reports_lag_with_nan_statistic(x):
    # Constant differences: d = 0 * x + c exactly, the residual is exactly 0,
    # so every t value is NaN while the lag is still reported.
    stat, p, lag = adf(x, "none")
    assert lag == 0.0 and math.isnan(stat) and math.isnan(p)
    assert all(same(g, w) for g, w in zip((stat, p, lag), model_adf(x, "none")))


# ---------------------------------------------------------------- p-value

def mackinnon(t):
    return native_scalar("mackinnon_pvalue")(t)


@pytest.mark.parametrize("t, want", [
    pytest.param(2.75, 1.0, id="above 2.74"),
    pytest.param(INF, 1.0, id="+inf"),
    pytest.param(-18.9, 0.0, id="below -18.83"),
    pytest.param(-INF, 0.0, id="-inf"),
    pytest.param(NAN, NAN, id="nan"),
])
def test_pvalue_bounds(t, want):
    assert same(mackinnon(t), want)


# A grid over the range where the polynomials apply, both pieces, the
# switch at -1.61 and its neighbour, against statsmodels' own function.
PVALUE_GRID = sorted(set(np.linspace(-18.83, 2.74, 400).tolist()
                         + [-1.61, math.nextafter(-1.61, 0.0), -1.0, 0.0]))


def test_pvalue_matches_statsmodels_mackinnonp():
    got = np.array([mackinnon(t) for t in PVALUE_GRID])
    want = np.array([mackinnonp(t, regression="c", N=1) for t in PVALUE_GRID])
    assert np.allclose(got, want, rtol=1e-13, atol=1e-300)


def test_pvalue_pieces_differ_at_the_switch():
    # The small-p polynomial applies at -1.61 itself, the large-p one just above.
    small = stats.norm.cdf((0.038269 * -1.61 + 1.4412) * -1.61 + 2.1659)
    large = stats.norm.cdf(((-0.010368 * -1.61 - 0.12745) * -1.61 + 0.93202) * -1.61 + 1.7339)
    assert mackinnon(-1.61) == pytest.approx(small, rel=1e-14)
    assert mackinnon(math.nextafter(-1.61, 0.0)) == pytest.approx(large, rel=1e-14)
    assert small != pytest.approx(large, rel=1e-6)


def erfc_reference(z):
    import mpmath

    with mpmath.workdps(40):
        return float(mpmath.erfc(z))


@pytest.mark.parametrize("z", np.concatenate([np.linspace(-6.0, 27.0, 331),
                                              [-1e-3, 1e-300, 0.0, 9.0, 26.5]]).tolist())
def test_chebyshev_erfc_matches_mpmath(z):
    # exp(-z^2) carries the rounding of z^2 (relative z^2 eps) into the result.
    rel = 4e-15 + 2.0 * z * z * 2.220446049250313e-16
    got = native_scalar("erfc_chebyshev")(z)
    assert got == pytest.approx(erfc_reference(z), rel=rel, abs=1e-300)
    assert got == pytest.approx(special.erfc(z), rel=rel + 1e-15, abs=1e-300)
