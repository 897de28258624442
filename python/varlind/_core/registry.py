"""Every calculator varlind knows, written once.

`CALCULATORS` holds one entry per calculator name a caller may ask the
native module for, in the module's candidate order: its family (the file of
its body among the native sources), what it measures, the range of its
values and when it is NaN, the keys it reads from a parameter set with
their kinds, defaults and domains, the rules between those keys, and the
parameter sets of the named plans. Everything else is derived from it: the
named plans (`varlind.plans`), the check of a plan's parameters
(`varlind.schema`), the catalogue (`varlind.describe`), the reading of
column names (`varlind.names`), and the tests that hold the native name
table to it.

The keys stated here are what a plan is checked against (why, and the kinds
of value: `varlind.schema`).

A calculator without keys is single-valued: it gives one column whatever
its parameter sets hold, and plans list it with one empty set. Any other
gives one column per parameter set.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, FrozenSet, List, NamedTuple, Optional, Sequence, Tuple

Params = Dict[str, Any]

# The native entry points that compute a calculator: the batch calls take
# every calculator of a plan; one calculator needs a time axis beside the
# series and has a function of its own.
BATCH = "extract_batch"
TIMEWISE = "compute_linear_trend_timewise(hours, x, params)"


class Key(NamedTuple):
    """One parameter of a calculator.

    `low` and `high` bound a number (and each item of a list of numbers);
    `open_low` makes the lower bound exclusive. `choices` are the accepted
    texts; `any_case` matches them without regard to letter case and
    `none_ok` also accepts None. `nan_ok` lets a float be NaN (where NaN has
    a meaning of its own), `bool_ok` lets a number key take true or false
    (read as 1 and 0). `default` is what the native module applies when a
    key that is not `required` is left out.
    """

    name: str
    kind: str
    meaning: str
    required: bool = True
    default: Any = None
    low: Optional[float] = None
    high: Optional[float] = None
    open_low: bool = False
    choices: Tuple[str, ...] = ()
    any_case: bool = False
    none_ok: bool = False
    nan_ok: bool = False
    bool_ok: bool = False
    min_items: int = 1


class Rule(NamedTuple):
    """A condition between the keys of one parameter set, checked once every
    key involved has a valid value."""

    keys: Tuple[str, ...]
    holds: Callable[..., bool]
    message: str


def _one_empty_set() -> List[Params]:
    return [{}]


@dataclass(frozen=True)
class Calculator:
    """One calculator: see the module text. `default_sets` are its parameter
    sets in the "default" plan, `comprehensive_sets` those of the
    "comprehensive" plan (None: the same as the default ones); a
    single-valued calculator has one empty set in both. `entry` is the
    native call that computes it, "" for a name the module reserves but
    does not compute."""

    name: str
    family: str
    what: str   # what the feature measures; the first sentence is the summary
    range: str  # the values it takes
    nan: str = ""  # when it is NaN (empty: never)
    keys: Tuple[Key, ...] = ()
    rules: Tuple[Rule, ...] = ()
    default_sets: List[Params] = field(default_factory=_one_empty_set)
    comprehensive_sets: Optional[List[Params]] = None
    entry: str = BATCH

    @property
    def single(self) -> bool:
        """Whether the calculator takes no parameters (one value per call)."""
        return not self.keys

    @property
    def batch(self) -> bool:
        """Whether a plan of the batch calls can hold it."""
        return self.entry == BATCH

    @property
    def comprehensive(self) -> List[Params]:
        return self.default_sets if self.comprehensive_sets is None else self.comprehensive_sets

    def key(self, name: str) -> Optional[Key]:
        return next((k for k in self.keys if k.name == name), None)


def grid(**axes: Sequence[Any]) -> List[Params]:
    """Cartesian product of the axes, the first axis varying slowest."""
    sets: List[Params] = [{}]
    for key, choices in axes.items():
        sets = [dict(s, **{key: c}) for s in sets for c in choices]
    return sets


def corridors(aggregations: Sequence[str]) -> List[Params]:
    """Every corridor between two of the levels 0, 0.2, ..., 1, with plain and
    absolute changes, each aggregated by each of `aggregations`."""
    levels = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)
    return [
        {"ql": ql, "qh": qh, "isabs": isabs, "f_agg": agg}
        for ql in levels
        for qh in levels
        if ql < qh
        for isabs in (False, True)
        for agg in aggregations
    ]


# --- domains shared by several keys ------------------------------------------

AGGREGATIONS = (
    "mean", "average", "median", "var", "std", "max", "amax", "maximum", "min", "amin", "minimum",
    "sum", "prod", "product", "ptp", "any", "all", "argmax", "argmin", "nanmean", "nanmedian",
    "nanvar", "nanstd", "nanmax", "nanmin", "nansum", "nanprod",
)
TREND_ATTRS = ("pvalue", "rvalue", "intercept", "slope", "stderr")
FFT_ATTRS = ("real", "imag", "abs", "angle")
SPECTRUM_MOMENTS = ("centroid", "variance", "skew", "kurtosis")
ADF_ATTRS = ("teststat", "pvalue", "usedlag")
# Lag selection of the unit-root test; read without regard to letter case,
# and the empty text, like None, means no lag search.
ADF_AUTOLAG = ("AIC", "BIC", "t-stat", "none", "")

# --- values of the named plans' grids ----------------------------------------

DECILES = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
CWT_WIDTHS = (2, 5, 10, 20)
# Shape counts: windows whose z-normalised distance to a peak or a ramp
# stays within 2.0, i.e. correlation with the pattern of at least ~0.75.
PEAK = [0, 1, 2, 3, 4, 3, 2, 1, 0]
RAMP = [0, 1, 2, 3, 4, 5, 6, 7]
WAVE = [0.0, 0.5, 1.0, 0.5, 0.0, -0.5, -1.0, -0.5]


# --- the calculators -----------------------------------------------------------

CALCULATORS: Tuple[Calculator, ...] = (
    Calculator(
        name="abs_energy",
        family="moments",
        what="The sum of the squared values: the energy of the series.",
        range="0 or more (-0.0 for an empty series)",
    ),
    Calculator(
        name="absolute_maximum",
        family="moments",
        what="The largest absolute value.",
        range="0 or more",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="absolute_sum_of_changes",
        family="change",
        what=(
            "The sum of the absolute differences between neighbouring values: how far the "
            "series travels."
        ),
        range="0 or more (0 for fewer than two values)",
        nan="when a value is NaN",
    ),
    Calculator(
        name="agg_autocorrelation",
        family="autocorrelation",
        what=(
            "An aggregate (mean, median, variance, ...) of the autocorrelations at lags 1 to "
            "maxlag. A constant series or a single value gives 0 for every lag rather than "
            "NaN."
        ),
        range="depends on the aggregation; autocorrelations lie roughly in [-1, 1]",
        nan="for an empty series, a NaN value, or an aggregation of no lags",
        keys=(
            Key("f_agg", "text", "how the autocorrelations of lags 1 to maxlag are aggregated",
                choices=AGGREGATIONS),
            Key("maxlag", "int", "the largest lag aggregated", low=1),
        ),
        default_sets=grid(f_agg=("mean", "median", "var"), maxlag=(40,)),
        comprehensive_sets=grid(
            f_agg=("mean", "median", "var", "std", "max", "min", "sum", "ptp", "nanmean"),
            maxlag=(1, 5, 40),
        ),
    ),
    Calculator(
        name="agg_linear_trend",
        family="trend",
        what=(
            "A straight line fitted to chunk aggregates: the series is cut into chunks of "
            "chunk_len values, each chunk is reduced by f_agg, and attr picks one number of "
            "the line fitted to those aggregates against the chunk index."
        ),
        range="slope and intercept any real; rvalue in [-1, 1]; pvalue in [0, 1]; stderr 0 or more",
        nan=(
            "when chunk_len is not below the length, or the aggregates hold NaN, or the fit is"
            " undefined (two chunks give no p-value or error)"
        ),
        keys=(
            Key("attr", "text", "which number of the straight-line fit", choices=TREND_ATTRS),
            Key("chunk_len", "int", "values per chunk", low=1),
            Key("f_agg", "text", "how the values of each chunk are aggregated",
                choices=AGGREGATIONS),
            Key("__ddof", "float", "delta degrees of freedom of the var and std aggregations",
                required=False, default=0.0, low=0, bool_ok=True),
        ),
        default_sets=grid(
            attr=TREND_ATTRS[1:], chunk_len=(5, 10, 50), f_agg=("max", "min", "mean", "var")
        ),
        comprehensive_sets=(
            grid(attr=TREND_ATTRS, chunk_len=(5, 10, 50),
                 f_agg=("max", "min", "mean", "var", "median", "std"))
            + [
                {"attr": "slope", "chunk_len": 5, "f_agg": "var", "__ddof": 1},
                {"attr": "intercept", "chunk_len": 10, "f_agg": "std", "__ddof": 1.5},
                {"attr": "slope", "chunk_len": 5, "f_agg": "nanvar", "__ddof": True},
            ]
        ),
    ),
    Calculator(
        name="approximate_entropy",
        family="entropy",
        what=(
            "Approximate entropy: how much less likely templates of m + 1 values repeat than "
            "templates of m values, with a match tolerance of r standard deviations. Low for "
            "regular series, high for irregular ones."
        ),
        range="0 or more (0 when the series has at most m + 1 values)",
        nan="when a value is NaN",
        keys=(
            Key("m", "int", "template length", low=0),
            Key("r", "float", "tolerance, in standard deviations of the series", low=0),
        ),
        default_sets=grid(m=(2,), r=(0.1, 0.3, 0.5, 0.7, 0.9)),
        comprehensive_sets=grid(m=(2,), r=(0.1, 0.3, 0.5, 0.7, 0.9)) + grid(m=(1, 3), r=(0.2,)),
    ),
    Calculator(
        name="ar_coefficient",
        family="autoregression",
        what=(
            "One coefficient of an autoregressive model of order k, fitted by least squares "
            "with an intercept: coeff 0 is the intercept, coeff j the weight of the value j "
            "steps back."
        ),
        range="any real",
        nan="when the series has at most 2k values (too short for the fit), or holds NaN",
        keys=(
            Key("coeff", "int", "which coefficient: 0 the intercept, j that of lag j", low=0),
            Key("k", "int", "order of the autoregression", low=0),
        ),
        rules=(Rule(("coeff", "k"), lambda coeff, k: coeff <= k, '"coeff" must be at most "k"'),),
        default_sets=grid(coeff=range(11), k=(10,)),
        comprehensive_sets=[{"k": k, "coeff": coeff} for k in (10, 1, 3) for coeff in range(k + 1)],
    ),
    Calculator(
        name="augmented_dickey_fuller",
        family="adf",
        what=(
            "The augmented Dickey-Fuller test for a unit root, with a constant and the number"
            " of lagged differences chosen by autolag: the test statistic, its approximate "
            "p-value, or the lags used. A small p-value speaks for a stationary series."
        ),
        range="teststat any real; pvalue in [0, 1]; usedlag 0 or more",
        nan=(
            "for fewer than 4 values, a constant series, a NaN or infinite value, or a "
            "regression that cannot be fitted"
        ),
        keys=(
            Key("attr", "text", "which result of the test", choices=ADF_ATTRS),
            Key("autolag", "text",
                "how the number of lagged differences is chosen (None: no search)", required=False,
                default="AIC", choices=ADF_AUTOLAG, any_case=True, none_ok=True),
        ),
        default_sets=grid(attr=ADF_ATTRS),
        comprehensive_sets=(
            grid(attr=ADF_ATTRS, autolag=("AIC", "BIC", "t-stat", None, "none"))
            + grid(attr=ADF_ATTRS)
        ),
    ),
    Calculator(
        name="autocorrelation",
        family="autocorrelation",
        what=(
            "The autocorrelation at one lag: the covariance of the series with itself shifted"
            " by lag, over the variance."
        ),
        range="roughly [-1, 1] (1 at lag 0)",
        nan="for a constant series, a lag not below the length, or a NaN value",
        keys=(
            Key("lag", "int", "the lag", low=0),
        ),
        default_sets=grid(lag=range(10)),
    ),
    Calculator(
        name="benford_correlation",
        family="moments",
        what=(
            "The correlation of the frequencies of the leading digits 1 to 9 with Benford's "
            "law. Near 1 for data spread over many orders of magnitude."
        ),
        range="[-1, 1]",
        nan="for an empty series or when every digit is equally frequent",
    ),
    Calculator(
        name="binned_entropy",
        family="entropy",
        what=(
            "The entropy of a histogram of the values with max_bins equal-width bins: how "
            "evenly the values spread over their range."
        ),
        range="0 to ln(max_bins)",
        nan="for an empty series or one holding NaN",
        keys=(
            Key("max_bins", "int", "number of histogram bins", low=1),
        ),
        default_sets=grid(max_bins=(10,)),
        comprehensive_sets=grid(max_bins=(10, 1, 2, 5, 100)),
    ),
    Calculator(
        name="c3",
        family="change",
        what="The mean of x[i] * x[i + lag] * x[i + 2 lag]: a measure of non-linearity.",
        range="any real (0 when the series has at most 2 lag values)",
        nan="when a value is NaN",
        keys=(
            Key("lag", "int", "the lag", low=0),
        ),
        default_sets=grid(lag=(1, 2, 3)),
    ),
    Calculator(
        name="change_quantiles",
        family="change",
        what=(
            "An aggregate of the changes between neighbouring values that both lie in the "
            "corridor between the ql and qh quantiles of the series (absolute changes with "
            "isabs)."
        ),
        range=(
            "depends on the aggregation (0 when no change lies in the corridor, or the "
            "corridor is empty)"
        ),
        nan="when the aggregate of the changes found is NaN, as infinite values can make it",
        keys=(
            Key("f_agg", "text", "how the changes inside the corridor are aggregated",
                choices=AGGREGATIONS),
            Key("isabs", "bool", "whether the changes are taken as absolute values", required=False,
                default=False),
            Key("qh", "float", "quantile level of the corridor's upper edge", low=0, high=1),
            Key("ql", "float", "quantile level of the corridor's lower edge", low=0, high=1),
        ),
        rules=(Rule(("ql", "qh"), lambda ql, qh: ql < qh, '"ql" must be below "qh"'),),
        default_sets=corridors(("mean", "var")),
        comprehensive_sets=corridors(("mean", "var", "median", "std")),
    ),
    Calculator(
        name="cid_ce",
        family="change",
        what=(
            "A complexity estimate: the square root of the sum of squared differences between"
            " neighbouring values, of the z-scores when normalize is true."
        ),
        range="0 or more",
        nan="when a value is NaN",
        keys=(
            Key("normalize", "bool", "whether the series is z-normalised first", required=False,
                default=False),
        ),
        default_sets=grid(normalize=(True, False)),
    ),
    Calculator(
        name="count_above",
        family="counting",
        what="The share of the values at or above the threshold t.",
        range="[0, 1]",
        nan="for an empty series",
        keys=(
            Key("t", "float", "the threshold"),
        ),
        default_sets=grid(t=(0,)),
        comprehensive_sets=grid(t=(0.0, 0.5, -1.0, 1.0, 1e9)),
    ),
    Calculator(
        name="count_above_mean",
        family="counting",
        what="The number of values strictly above the mean.",
        range="0 to the length",
    ),
    Calculator(
        name="count_below",
        family="counting",
        what="The share of the values at or below the threshold t.",
        range="[0, 1]",
        nan="for an empty series",
        keys=(
            Key("t", "float", "the threshold"),
        ),
        default_sets=grid(t=(0,)),
        comprehensive_sets=grid(t=(0.0, 0.5, -1.0, 1.0, 1e9)),
    ),
    Calculator(
        name="count_below_mean",
        family="counting",
        what="The number of values strictly below the mean.",
        range="0 to the length",
    ),
    Calculator(
        name="cwt_coefficients",
        family="wavelet",
        what=(
            "One coefficient of the continuous wavelet transform with the Mexican-hat "
            "(Ricker) wavelet: the value at position coeff of the transform at width w."
        ),
        range="any real",
        nan=(
            "for an empty series, a position beyond the series, or a NaN value that reaches "
            "the coefficient"
        ),
        keys=(
            Key("coeff", "int", "position within the transformed series", low=0),
            Key("w", "float", "the width whose coefficients are read (one of widths)", low=0,
                open_low=True),
            Key("widths", "numbers", "the wavelet widths transformed", low=0, open_low=True),
        ),
        rules=(Rule(("w", "widths"), lambda w, widths: any(w == v for v in widths),
                    '"w" must be one of "widths"'),),
        default_sets=grid(widths=(list(CWT_WIDTHS),), coeff=range(15), w=CWT_WIDTHS),
        comprehensive_sets=(
            grid(widths=(list(CWT_WIDTHS),), coeff=range(15), w=CWT_WIDTHS)
            + grid(widths=([1.0, 2.5],), coeff=(0, 3), w=(2.5,))
            + [{"widths": [0.05], "w": 0.05, "coeff": 0}]
        ),
    ),
    Calculator(
        name="energy_ratio_by_chunks",
        family="change",
        what=(
            "The share of the energy (sum of squares) that falls in one of num_segments "
            "nearly equal chunks of the series."
        ),
        range="[0, 1]",
        nan="when the energy is 0 or NaN",
        keys=(
            Key("num_segments", "int", "number of chunks", low=1),
            Key("segment_focus", "int", "which chunk, counted from 0", low=0),
        ),
        rules=(Rule(("segment_focus", "num_segments"), lambda focus, count: focus < count,
                    '"segment_focus" must be below "num_segments"'),),
        default_sets=grid(num_segments=(10,), segment_focus=range(10)),
        comprehensive_sets=(
            grid(num_segments=(10,), segment_focus=range(10))
            + grid(num_segments=(3,), segment_focus=range(3))
        ),
    ),
    Calculator(
        name="fft_aggregated",
        family="fourier",
        what=(
            "A moment of the magnitude spectrum taken as a distribution over the frequency "
            "index: its centroid, variance, skewness or kurtosis (the kurtosis is this "
            "library's own variant, not the textbook one)."
        ),
        range="centroid and variance 0 or more; skew and kurtosis any real",
        nan=(
            "for an all-zero series, a NaN value, or skew and kurtosis when the spectral "
            "variance is below 0.5"
        ),
        keys=(
            Key("aggtype", "text", "which moment of the magnitude spectrum",
                choices=SPECTRUM_MOMENTS),
        ),
        default_sets=grid(aggtype=SPECTRUM_MOMENTS),
    ),
    Calculator(
        name="fft_coefficient",
        family="fourier",
        what=(
            "One coefficient of the discrete Fourier transform of the real series: its real "
            "part, imaginary part, magnitude, or angle in degrees."
        ),
        range="any real; abs 0 or more; angle in [-180, 180]",
        nan="when coeff is beyond the n/2 + 1 coefficients, or a value is NaN",
        keys=(
            Key("attr", "text", "which part of the coefficient", choices=FFT_ATTRS),
            Key("coeff", "int", "index of the Fourier coefficient", low=0),
        ),
        default_sets=grid(attr=FFT_ATTRS, coeff=range(10)),
        comprehensive_sets=grid(coeff=range(100), attr=FFT_ATTRS),
    ),
    Calculator(
        name="first_location_of_maximum",
        family="location",
        what="Where the maximum first occurs, as a fraction of the length.",
        range="[0, 1)",
        nan="for an empty series",
    ),
    Calculator(
        name="first_location_of_minimum",
        family="location",
        what="Where the minimum first occurs, as a fraction of the length.",
        range="[0, 1)",
        nan="for an empty series",
    ),
    Calculator(
        name="fourier_entropy",
        family="fourier",
        what=(
            "The binned entropy of the Welch power spectral density scaled to a maximum of 1:"
            " low when the power sits in a few frequencies."
        ),
        range="0 to ln(bins)",
        nan="for an empty or constant series, or one holding NaN",
        keys=(
            Key("bins", "int", "number of histogram bins", low=1),
        ),
        default_sets=grid(bins=(2, 3, 5, 10, 100)),
    ),
    Calculator(
        name="friedrich_coefficients",
        family="langevin",
        what=(
            "One coefficient of the polynomial drift of a Langevin model fitted to the "
            "series: the values are cut into r quantile bins, and a polynomial of degree m is"
            " fitted to the mean change against the mean value per bin. coeff 0 is the "
            "highest power."
        ),
        range="any real",
        nan=(
            "when the bins cannot be formed (ties at a bin edge, a constant series, NaN) or "
            "the fit fails"
        ),
        keys=(
            Key("coeff", "int", "which coefficient, 0 for the highest power", low=0),
            Key("m", "int", "degree of the drift polynomial", low=1),
            Key("r", "int", "number of quantile bins of the values", low=1),
        ),
        rules=(Rule(("coeff", "m"), lambda coeff, m: coeff <= m, '"coeff" must be at most "m"'),),
        default_sets=grid(coeff=range(4), m=(3,), r=(30,)),
        comprehensive_sets=[
            {"m": m, "r": r, "coeff": coeff} for m, r in ((3, 30), (2, 10)) for coeff in range(m + 1)
        ],
    ),
    Calculator(
        name="has_duplicate",
        family="counting",
        what="1 when some value occurs more than once, else 0.",
        range="0 or 1",
    ),
    Calculator(
        name="has_duplicate_max",
        family="counting",
        what="1 when the maximum occurs more than once, else 0.",
        range="0 or 1",
    ),
    Calculator(
        name="has_duplicate_min",
        family="counting",
        what="1 when the minimum occurs more than once, else 0.",
        range="0 or 1",
    ),
    Calculator(
        name="index_mass_quantile",
        family="location",
        what=(
            "Where the cumulative sum of the absolute values first reaches the share q of "
            "their total, as a fraction of the length."
        ),
        range="(0, 1]",
        nan="when all values are 0, or for an empty series",
        keys=(
            Key("q", "float", "share of the absolute mass", low=0, high=1),
        ),
        default_sets=grid(q=DECILES),
    ),
    Calculator(
        name="kurtosis",
        family="moments",
        what=(
            "The excess kurtosis of the values, bias-corrected (the G2 estimate): how heavy "
            "the tails are."
        ),
        range="any real (0 for a constant series)",
        nan="for fewer than 4 values or a NaN value",
    ),
    Calculator(
        name="large_standard_deviation",
        family="moments",
        what="1 when the standard deviation exceeds r times the range of the values, else 0.",
        range="0 or 1",
        keys=(
            Key("r", "float", "share of the range", low=0),
        ),
        default_sets=grid(r=(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45)),
        comprehensive_sets=grid(r=(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7,
                                   0.75, 0.8, 0.85, 0.9, 0.95)),
    ),
    Calculator(
        name="last_location_of_maximum",
        family="location",
        what=(
            "Where the maximum last occurs, as a fraction of the length counted so that the "
            "last position gives 1."
        ),
        range="(0, 1]",
        nan="for an empty series",
    ),
    Calculator(
        name="last_location_of_minimum",
        family="location",
        what=(
            "Where the minimum last occurs, as a fraction of the length counted so that the "
            "last position gives 1."
        ),
        range="(0, 1]",
        nan="for an empty series",
    ),
    Calculator(
        name="lempel_ziv_complexity",
        family="entropy",
        what=(
            "The Lempel-Ziv complexity of the series cut into bins equal-width symbols: the "
            "number of distinct phrases of the parse, over the length."
        ),
        range="(0, 1]",
        nan="for an empty series",
        keys=(
            Key("bins", "int", "number of symbols", low=1),
        ),
        default_sets=grid(bins=(2, 3, 5, 10, 100)),
    ),
    Calculator(
        name="length",
        family="moments",
        what="The number of values, NaN included.",
        range="0 or more",
    ),
    Calculator(
        name="linear_trend",
        family="trend",
        what=(
            "One number of the least-squares line through the values against their positions "
            "0, 1, 2, ...: slope, intercept, correlation, p-value of the slope, or the "
            "slope's standard error."
        ),
        range="slope and intercept any real; rvalue in [-1, 1]; pvalue in [0, 1]; stderr 0 or more",
        nan="for fewer than 2 values, a NaN value, or fields a fit cannot give",
        keys=(
            Key("attr", "text", "which number of the straight-line fit", choices=TREND_ATTRS),
        ),
        default_sets=grid(attr=TREND_ATTRS),
    ),
    Calculator(
        name="linear_trend_timewise",
        family="trend",
        what=(
            "One number of the least-squares line through the values against a time axis in "
            "hours given beside them (taken as it is, not shifted to start at 0): slope per "
            "hour, intercept, correlation, p-value of the slope, or the slope's standard "
            "error. No plan holds it, since it needs the time axis: "
            "_varlind_rs.compute_linear_trend_timewise(hours, x, params) computes it."
        ),
        range="slope and intercept any real; rvalue in [-1, 1]; pvalue in [0, 1]; stderr 0 or more",
        nan=(
            "for fewer than 2 values, a time axis of another length or of one time only, an "
            "attr that names no field, or fields a fit cannot give"
        ),
        keys=(Key("attr", "text", "which number of the straight-line fit", choices=TREND_ATTRS),),
        default_sets=[],
        entry=TIMEWISE,
    ),
    Calculator(
        name="longest_strike_above_mean",
        family="location",
        what="The length of the longest run of values strictly above the mean.",
        range="0 to the length",
    ),
    Calculator(
        name="longest_strike_below_mean",
        family="location",
        what="The length of the longest run of values strictly below the mean.",
        range="0 to the length",
    ),
    Calculator(
        name="matrix_profile",
        family="",
        what="A name the native module reserves: it computes no such feature.",
        range="no values",
        default_sets=[],
        entry="",
    ),
    Calculator(
        name="max_langevin_fixed_point",
        family="langevin",
        what=(
            "The largest fixed point of the polynomial drift of a Langevin model fitted as "
            "for friedrich_coefficients: the largest real part of the roots of the drift "
            "polynomial."
        ),
        range="any real",
        nan="when the drift cannot be fitted, or it has no root",
        keys=(
            Key("m", "int", "degree of the drift polynomial", low=1),
            Key("r", "int", "number of quantile bins of the values", low=1),
        ),
        default_sets=grid(m=(3,), r=(30,)),
        comprehensive_sets=[{"m": 3, "r": 30}, {"m": 2, "r": 10}],
    ),
    Calculator(
        name="maximum",
        family="moments",
        what="The largest value.",
        range="any real",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="mean",
        family="moments",
        what="The arithmetic mean of the values.",
        range="any real",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="mean_abs_change",
        family="change",
        what="The mean absolute difference between neighbouring values.",
        range="0 or more",
        nan="for fewer than 2 values or a NaN value",
    ),
    Calculator(
        name="mean_change",
        family="change",
        what="The mean difference between neighbouring values: (last - first) / (length - 1).",
        range="any real",
        nan="for fewer than 2 values, or a NaN first or last value",
    ),
    Calculator(
        name="mean_n_absolute_max",
        family="moments",
        what="The mean of the number_of_maxima largest absolute values.",
        range="0 or more",
        nan="unless the series is longer than number_of_maxima, or when a value is NaN",
        keys=(
            Key("number_of_maxima", "int", "how many of the largest absolute values", low=1),
        ),
        default_sets=grid(number_of_maxima=(3, 5, 7)),
    ),
    Calculator(
        name="mean_second_derivative_central",
        family="change",
        what=(
            "The mean of the central second differences, (x[i+1] - 2 x[i] + x[i-1]) / 2, over"
            " the series."
        ),
        range="any real",
        nan="for fewer than 3 values, or NaN at either end",
    ),
    Calculator(
        name="median",
        family="moments",
        what="The median of the values.",
        range="any real",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="minimum",
        family="moments",
        what="The smallest value.",
        range="any real",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="number_crossing_m",
        family="location",
        what=(
            "How often the series crosses the level m: the number of neighbouring pairs of "
            "which exactly one value lies above m."
        ),
        range="0 to length - 1",
        keys=(
            Key("m", "float", "the level crossed"),
        ),
        default_sets=grid(m=(0, -1, 1)),
    ),
    Calculator(
        name="number_cwt_peaks",
        family="wavelet",
        what=(
            "The number of peaks that persist across Ricker-wavelet widths 1 to n: ridge "
            "lines of local maxima of the wavelet transform that are long enough and stand "
            "out from the noise."
        ),
        range="0 or more",
        keys=(
            Key("n", "int", "largest wavelet width (widths 1 to n)", low=1),
        ),
        default_sets=grid(n=(1, 5)),
    ),
    Calculator(
        name="number_peaks",
        family="location",
        what=(
            "The number of peaks of support n: values greater than their n neighbours on each"
            " side."
        ),
        range="0 or more",
        keys=(
            Key("n", "int", "neighbours on each side a peak must exceed", low=1),
        ),
        default_sets=grid(n=(1, 3, 5, 10, 50)),
    ),
    Calculator(
        name="partial_autocorrelation",
        family="autocorrelation",
        what=(
            "The partial autocorrelation at one lag: the correlation with the value lag steps"
            " back once the steps in between are accounted for (Durbin-Levinson)."
        ),
        range="[-1, 1]",
        nan=(
            "when the lag is too large for the series (above about half its length), or a "
            "value is NaN"
        ),
        keys=(
            Key("lag", "int", "the lag", low=0),
        ),
        default_sets=grid(lag=range(10)),
    ),
    Calculator(
        name="percentage_of_reoccurring_datapoints_to_all_datapoints",
        family="counting",
        what="The share of the values whose value occurs more than once.",
        range="[0, 1]",
        nan="for an empty series",
    ),
    Calculator(
        name="percentage_of_reoccurring_values_to_all_values",
        family="counting",
        what="The share of the distinct values that occur more than once.",
        range="[0, 1]",
        nan="for an empty series",
    ),
    Calculator(
        name="permutation_entropy",
        family="entropy",
        what=(
            "The entropy of the ordinal patterns of dimension consecutive values, windows "
            "starting every tau values: low for predictable ordering."
        ),
        range="0 to ln(dimension!)",
        nan="when the series is shorter than dimension",
        keys=(
            Key("dimension", "int", "length of the ordinal patterns", low=2),
            Key("tau", "int", "step between pattern starts", low=1),
        ),
        default_sets=grid(dimension=(3, 4, 5, 6, 7), tau=(1,)),
        comprehensive_sets=grid(tau=(1,), dimension=(3, 4, 5, 6, 7)) + [{"tau": 2, "dimension": 3}],
    ),
    Calculator(
        name="quantile",
        family="moments",
        what="The q quantile of the values, interpolating linearly between order statistics.",
        range="any real, between the minimum and the maximum",
        nan="for an empty series or one holding NaN",
        keys=(
            Key("q", "float", "the quantile level", low=0, high=1),
        ),
        default_sets=grid(q=DECILES),
    ),
    Calculator(
        name="query_similarity_count",
        family="similarity",
        what=(
            "The number of windows of the series that lie within threshold of the query "
            "pattern, by z-normalised Euclidean distance (plain Euclidean distance when "
            "normalize is false)."
        ),
        range="0 or more (0 when the query is longer than the series)",
        keys=(
            Key("normalize", "bool", "whether windows and query are z-normalised", required=False,
                default=True),
            Key("query", "numbers", "the pattern looked for", min_items=3),
            Key("threshold", "float", "largest distance that counts as a match", required=False,
                default=0.0, low=0),
        ),
        default_sets=grid(query=(PEAK, RAMP), threshold=(2.0,)),
        comprehensive_sets=(
            grid(query=(WAVE,), threshold=(0.0, 1.0, 3.0))
            + grid(query=(WAVE,), threshold=(2.0, 5.0), normalize=(False,))
            + [{"query": [1, 2, 3], "threshold": 0.5}]
        ),
    ),
    Calculator(
        name="range_count",
        family="counting",
        what="The number of values in the range [min, max).",
        range="0 to the length",
        keys=(
            Key("max", "float", "upper end of the range (excluded)"),
            Key("min", "float", "lower end of the range (included)"),
        ),
        rules=(Rule(("min", "max"), lambda lo, hi: lo < hi, '"min" must be below "max"'),),
        default_sets=[{"max": 1, "min": -1}, {"max": 1e12, "min": 0}],
        comprehensive_sets=[{"min": -1, "max": 1}, {"min": 0.0, "max": 1e9}],
    ),
    Calculator(
        name="ratio_beyond_r_sigma",
        family="moments",
        what="The share of the values farther than r standard deviations from the mean.",
        range="[0, 1]",
        nan="for an empty series",
        keys=(
            Key("r", "float", "distance from the mean, in standard deviations", low=0),
        ),
        default_sets=grid(r=(0.5, 1, 1.5, 2, 2.5, 3, 5, 6, 7, 10)),
    ),
    Calculator(
        name="ratio_value_number_to_time_series_length",
        family="counting",
        what="The number of distinct values over the length.",
        range="(0, 1]",
        nan="for an empty series",
    ),
    Calculator(
        name="root_mean_square",
        family="moments",
        what="The square root of the mean of the squared values.",
        range="0 or more",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="sample_entropy",
        family="entropy",
        what=(
            "Sample entropy with templates of 2 values and a tolerance of 0.2 standard "
            "deviations: minus the log of the chance that templates matching over 2 values "
            "also match over 3."
        ),
        range="0 or more; infinite when no template of 3 matches",
        nan="for fewer than 4 values, a NaN value, or no matching template at all",
    ),
    Calculator(
        name="skewness",
        family="moments",
        what=(
            "The skewness of the values, bias-corrected (the adjusted Fisher-Pearson G1): the"
            " asymmetry of their distribution."
        ),
        range="any real (0 for a constant series)",
        nan="for fewer than 3 values or a NaN value",
    ),
    Calculator(
        name="spkt_welch_density",
        family="fourier",
        what=(
            "One value of the power spectral density estimated by Welch's method (Hann "
            "windows of up to 256 values, half overlapping). When a set asks for a "
            "coefficient beyond the density, the values of the sets that fit move to the "
            "front and NaN fills the end."
        ),
        range="0 or more",
        nan="for an empty series, a NaN value, or a coefficient beyond the density",
        keys=(
            Key("coeff", "int", "index of the density value", low=0),
        ),
        default_sets=grid(coeff=(2, 5, 8)),
        comprehensive_sets=grid(coeff=(0, 1, 2, 5, 8, 50, 128)),
    ),
    Calculator(
        name="standard_deviation",
        family="moments",
        what="The population standard deviation of the values.",
        range="0 or more",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="sum_of_reoccurring_data_points",
        family="counting",
        what="The sum of every value that occurs more than once, counted as often as it occurs.",
        range="any real",
        nan="when the series holds NaN",
    ),
    Calculator(
        name="sum_of_reoccurring_values",
        family="counting",
        what="The sum of the distinct values that occur more than once, each counted once.",
        range="any real",
        nan="when the series holds NaN",
    ),
    Calculator(
        name="sum_values",
        family="moments",
        what="The sum of the values.",
        range="any real",
        nan="when a value is NaN",
    ),
    Calculator(
        name="symmetry_looking",
        family="moments",
        what=(
            "1 when the mean and the median differ by less than r times the range of the "
            "values, else 0."
        ),
        range="0 or 1",
        keys=(
            Key("r", "float", "share of the range", low=0),
        ),
        default_sets=grid(r=(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5)),
        comprehensive_sets=grid(r=(0.0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65,
                                   0.7, 0.75, 0.8, 0.85, 0.9, 0.95)),
    ),
    Calculator(
        name="time_reversal_asymmetry_statistic",
        family="change",
        what=(
            "The mean of x[i + 2 lag]^2 * x[i + lag] - x[i + lag] * x[i]^2: how differently "
            "the series runs backwards."
        ),
        range="any real (0 when the series has at most 2 lag values)",
        nan="when a value is NaN",
        keys=(
            Key("lag", "int", "the lag", low=0),
        ),
        default_sets=grid(lag=(1, 2, 3)),
    ),
    Calculator(
        name="value_count",
        family="counting",
        what="The number of values equal to value (with NaN: the number of NaN values).",
        range="0 to the length",
        keys=(
            Key("value", "float", "the value counted (NaN counts the missing values)", nan_ok=True),
        ),
        default_sets=grid(value=(-1, 0, 1)),
        comprehensive_sets=grid(value=(0, 1, -1)),
    ),
    Calculator(
        name="variance",
        family="moments",
        what="The population variance of the values.",
        range="0 or more",
        nan="for an empty series or one holding NaN",
    ),
    Calculator(
        name="variance_larger_than_standard_deviation",
        family="moments",
        what="1 when the variance exceeds the standard deviation (that is, exceeds 1), else 0.",
        range="0 or 1",
    ),
    Calculator(
        name="variation_coefficient",
        family="moments",
        what="The standard deviation over the mean.",
        range="any real",
        nan="when the mean is 0, or for an empty series or one holding NaN",
    ),
)

BY_NAME: Dict[str, Calculator] = {c.name: c for c in CALCULATORS}
# Every name a caller may ask the module for; `varlind.parse_column` reads
# these, and a plan naming anything else is a typo.
CANDIDATE_NAMES: FrozenSet[str] = frozenset(BY_NAME)
# The calculators a plan of the batch calls can hold, by name: the table a
# plan's parameters are checked against.
SCHEMA: Dict[str, Calculator] = {c.name: c for c in CALCULATORS if c.batch}
