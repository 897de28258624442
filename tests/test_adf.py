"""augmented_dickey_fuller: the shared-factorisation lag search against the
fit-by-fit search (each candidate its own `ols` fit), against statsmodels
`adfuller`, and the NaN rules, the per-call cache and the p-value."""
import math
import warnings

import numpy as np
import pytest
from scipy import stats
from statsmodels.tsa.stattools import adfuller

from support import (INF, NAN, adf_max_lag, calc, model_adf, model_erfc, model_mackinnon,
                     native_adf, native_scalar, same)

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


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("n", [4, 7, 31, 250])
def test_matches_fit_by_fit_search(rng, kind, n):
    """Every method's lag, statistic and p-value equal the plain search's,
    bit for bit: the candidates' triangles are the leading blocks of one
    factorisation computed with the same arithmetic."""
    x = SERIES[kind](rng, n)
    for method in METHODS:
        got, want = adf(x, method), model_adf(x, method)
        assert all(same(g, w) for g, w in zip(got, want)), (method, got, want)


@pytest.mark.parametrize("kind", ["random walk", "ar(3) near unit root", "rounded prices"])
def test_matches_fit_by_fit_search_on_1000_values(rng, kind):
    x = SERIES[kind](rng, 1000)
    for method in METHODS:
        got, want = adf(x, method), model_adf(x, method)
        assert all(same(g, w) for g, w in zip(got, want)), (method, got, want)


def test_matches_fit_by_fit_on_many_random_series(rng):
    for _ in range(40):
        n = int(rng.integers(4, 200))
        kind = list(SERIES)[int(rng.integers(len(SERIES)))]
        x = SERIES[kind](rng, n) * rng.choice([1e-3, 1.0, 1e4])
        for method in METHODS:
            got, want = adf(x, method), model_adf(x, method)
            assert all(same(g, w) for g, w in zip(got, want)), (kind, n, method, got, want)


@pytest.mark.parametrize("kind", SERIES)
def test_exact_route_matches_fit_by_fit_search(rng, kind):
    """The shared factorisation alone (no screen) on every kind of series."""
    x = SERIES[kind](rng, 300)
    for method in METHODS:
        got, want = native_adf(x, method, screened=False), model_adf(x, method)
        assert all(same(g, w) for g, w in zip(got, want)), (method, got, want)
        assert all(same(g, w) for g, w in zip(native_adf(x, method), want))


def test_screen_declines_what_it_cannot_decide(rng):
    """Short series at awkward scales and levels, where criteria come close
    and the normal equations lose digits: the screen must hand these to the
    exact route rather than guess (without its error allowance it errs on
    some of them)."""
    kinds = ["random walk", "ar(3) near unit root", "rounded prices", "white noise",
             "trend and noise"]
    for i in range(240):
        n = int(rng.choice([8, 12, 20, 40]))
        x = SERIES[kinds[i % len(kinds)]](rng, n)
        x = x * rng.choice([1e-6, 1.0, 1e5, 1e-160, 1e-161]) + rng.choice([0.0, 1e3])
        if np.ptp(x) == 0:
            continue
        for method in ("aic", "bic", "t-stat"):
            got, want = adf(x, method), model_adf(x, method)
            assert all(same(g, w) for g, w in zip(got, want)), (i, n, method, got, want)


def statsmodels_adf(x, autolag):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = adfuller(x, regression="c", autolag=autolag)
    return r[0], r[1], float(r[2])


@pytest.mark.parametrize("kind", ["white noise", "random walk", "ar(1) 0.95",
                                  "ar(3) near unit root", "ma-like differences",
                                  "seasonal with noise", "trend and noise"])
@pytest.mark.parametrize("autolag", ["AIC", "BIC", "t-stat", None])
def test_matches_statsmodels(rng, kind, autolag):
    x = SERIES[kind](rng, 500)
    stat, p, lag = adf(x, autolag)
    want = statsmodels_adf(x, autolag)
    assert lag == want[2]
    assert stat == pytest.approx(want[0], rel=1e-9)
    assert p == pytest.approx(want[1], rel=1e-8, abs=1e-300)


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
            {"autolag": None, "attr": "usedlag"}, {"autolag": "BIC", "attr": "teststat"}]
    got = calc("augmented_dickey_fuller", x, sets)
    bic, aic, none = model_adf(x, "bic"), model_adf(x, "aic"), model_adf(x, "none")
    want = [bic[2], aic[0], aic[1], NAN, none[2], bic[0]]
    assert all(same(g, w) for g, w in zip(got, want))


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


@pytest.mark.parametrize("t", [-18.83, -10.0, -3.5, -1.61, math.nextafter(-1.61, 0.0),
                               -1.0, 0.0, 1.3, 2.74])
def test_pvalue_is_the_normal_cdf_of_the_polynomial(t):
    # The small-p polynomial applies at -1.61 itself, the large-p one just above.
    if t <= -1.61:
        poly = (0.038269 * t + 1.4412) * t + 2.1659
    else:
        poly = ((-0.010368 * t - 0.12745) * t + 0.93202) * t + 1.7339
    assert mackinnon(t) == pytest.approx(stats.norm.cdf(poly), rel=1e-14)
    assert same(mackinnon(t), model_mackinnon(t))


def test_pvalue_pieces_differ_at_the_switch():
    small = stats.norm.cdf((0.038269 * -1.61 + 1.4412) * -1.61 + 2.1659)
    assert mackinnon(-1.61) == pytest.approx(small, rel=1e-14)


@pytest.mark.parametrize("z", [-6.0, -1.5, -1e-3, 0.0, 0.3, 1.0, 2.5, 5.0, 9.0, 27.0])
def test_chebyshev_erfc(z):
    got = native_scalar("erfc_chebyshev")(z)
    assert got == pytest.approx(math.erfc(z), rel=1e-14, abs=1e-300)
    assert same(got, model_erfc(z))
