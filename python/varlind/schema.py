"""The parameters every calculator takes, and the check of a plan against them.

The native module reads parameters forgivingly: a misspelt key, a missing key
or a value of the wrong kind quietly selects a default, and that default is
often NaN, so a plan mistake turns into a column of NaN rather than an
error. `SCHEMA` states, for each calculator the module implements, the keys it
reads, the kind of each value, whether the key must be given, the default the
native module applies when it may be left out, and the values that make sense.
`plan_problems` checks a plan against it and returns every problem found, so
that plan resolution can report them all in one ValueError.

Kinds of value:

- ``int``: a whole number (an int, a NumPy integer, or a float with no
  fractional part); never a bool, which the native module would read as the
  default;
- ``float``: any real number (an int, a float, a NumPy number), never a bool;
- ``bool``: true or false only (the native module reads a number as the
  default, or as a flag, depending on the key);
- ``text``: one of a fixed set of texts;
- ``numbers``: a non-empty list (or tuple, or 1-D array) of real numbers.
"""

from __future__ import annotations

import json
import math
import numbers
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

AGGREGATIONS = (
    "mean", "average", "median", "var", "std", "max", "amax", "maximum", "min", "amin", "minimum",
    "sum", "prod", "product", "ptp", "any", "all", "argmax", "argmin", "nanmean", "nanmedian",
    "nanvar", "nanstd", "nanmax", "nanmin", "nansum", "nanprod",
)
TREND_ATTRS = ("slope", "intercept", "rvalue", "pvalue", "stderr")
FFT_ATTRS = ("real", "imag", "abs", "angle")
SPECTRUM_MOMENTS = ("centroid", "variance", "skew", "kurtosis")
ADF_ATTRS = ("teststat", "pvalue", "usedlag")
# Lag selection of the unit-root test; read without regard to letter case,
# and the empty text, like None, means no lag search.
ADF_AUTOLAG = ("AIC", "BIC", "t-stat", "none", "")

INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1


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


class Calculator(NamedTuple):
    name: str
    keys: Tuple[Key, ...] = ()
    rules: Tuple[Rule, ...] = ()

    @property
    def single(self) -> bool:
        """Whether the calculator takes no parameters (one value per call)."""
        return not self.keys

    def key(self, name: str) -> Optional[Key]:
        return next((k for k in self.keys if k.name == name), None)


def _lag(meaning: str) -> Key:
    return Key("lag", "int", meaning, low=0)


def _f_agg(meaning: str) -> Key:
    return Key("f_agg", "text", meaning, choices=AGGREGATIONS)


def _r(meaning: str) -> Key:
    return Key("r", "float", meaning, low=0)


_SINGLE = (
    "abs_energy", "absolute_maximum", "absolute_sum_of_changes", "benford_correlation",
    "count_above_mean", "count_below_mean", "first_location_of_maximum", "first_location_of_minimum",
    "has_duplicate", "has_duplicate_max", "has_duplicate_min", "kurtosis", "last_location_of_maximum",
    "last_location_of_minimum", "length", "longest_strike_above_mean", "longest_strike_below_mean",
    "maximum", "mean", "mean_abs_change", "mean_change", "mean_second_derivative_central", "median",
    "minimum", "percentage_of_reoccurring_datapoints_to_all_datapoints",
    "percentage_of_reoccurring_values_to_all_values", "ratio_value_number_to_time_series_length",
    "root_mean_square", "sample_entropy", "skewness", "standard_deviation",
    "sum_of_reoccurring_data_points", "sum_of_reoccurring_values", "sum_values", "variance",
    "variance_larger_than_standard_deviation", "variation_coefficient",
)

_PER_SET = (
    Calculator("agg_autocorrelation", (
        _f_agg("how the autocorrelations of lags 1 to maxlag are aggregated"),
        Key("maxlag", "int", "the largest lag aggregated", low=1),
    )),
    Calculator("agg_linear_trend", (
        Key("attr", "text", "which number of the straight-line fit", choices=TREND_ATTRS),
        Key("chunk_len", "int", "values per chunk", low=1),
        _f_agg("how the values of each chunk are aggregated"),
        Key("__ddof", "float", "delta degrees of freedom of the var and std aggregations",
            required=False, default=0.0, low=0, bool_ok=True),
    )),
    Calculator("approximate_entropy", (
        Key("m", "int", "template length", low=0),
        _r("tolerance, in standard deviations of the series"),
    )),
    Calculator("ar_coefficient", (
        Key("coeff", "int", "which coefficient: 0 the intercept, j that of lag j", low=0),
        Key("k", "int", "order of the autoregression", low=0),
    ), (Rule(("coeff", "k"), lambda coeff, k: coeff <= k, '"coeff" must be at most "k"'),)),
    Calculator("augmented_dickey_fuller", (
        Key("attr", "text", "which result of the test", choices=ADF_ATTRS),
        Key("autolag", "text", "how the number of lagged differences is chosen (None: no search)",
            required=False, default="AIC", choices=ADF_AUTOLAG, any_case=True, none_ok=True),
    )),
    Calculator("autocorrelation", (_lag("the lag"),)),
    Calculator("binned_entropy", (Key("max_bins", "int", "number of histogram bins", low=1),)),
    Calculator("c3", (_lag("the lag"),)),
    Calculator("change_quantiles", (
        _f_agg("how the changes inside the corridor are aggregated"),
        Key("isabs", "bool", "whether the changes are taken as absolute values",
            required=False, default=False),
        Key("qh", "float", "quantile level of the corridor's upper edge", low=0, high=1),
        Key("ql", "float", "quantile level of the corridor's lower edge", low=0, high=1),
    ), (Rule(("ql", "qh"), lambda ql, qh: ql < qh, '"ql" must be below "qh"'),)),
    Calculator("cid_ce", (
        Key("normalize", "bool", "whether the series is z-normalised first",
            required=False, default=False),
    )),
    Calculator("count_above", (Key("t", "float", "the threshold"),)),
    Calculator("count_below", (Key("t", "float", "the threshold"),)),
    Calculator("cwt_coefficients", (
        Key("coeff", "int", "position within the transformed series", low=0),
        Key("w", "float", "the width whose coefficients are read (one of widths)", low=0, open_low=True),
        Key("widths", "numbers", "the wavelet widths transformed", low=0, open_low=True),
    ), (Rule(("w", "widths"), lambda w, widths: any(w == v for v in widths),
             '"w" must be one of "widths"'),)),
    Calculator("energy_ratio_by_chunks", (
        Key("num_segments", "int", "number of chunks", low=1),
        Key("segment_focus", "int", "which chunk, counted from 0", low=0),
    ), (Rule(("segment_focus", "num_segments"), lambda focus, count: focus < count,
             '"segment_focus" must be below "num_segments"'),)),
    Calculator("fft_aggregated", (
        Key("aggtype", "text", "which moment of the magnitude spectrum", choices=SPECTRUM_MOMENTS),
    )),
    Calculator("fft_coefficient", (
        Key("attr", "text", "which part of the coefficient", choices=FFT_ATTRS),
        Key("coeff", "int", "index of the Fourier coefficient", low=0),
    )),
    Calculator("fourier_entropy", (Key("bins", "int", "number of histogram bins", low=1),)),
    Calculator("friedrich_coefficients", (
        Key("coeff", "int", "which coefficient, 0 for the highest power", low=0),
        Key("m", "int", "degree of the drift polynomial", low=1),
        Key("r", "int", "number of quantile bins of the values", low=1),
    ), (Rule(("coeff", "m"), lambda coeff, m: coeff <= m, '"coeff" must be at most "m"'),)),
    Calculator("index_mass_quantile", (
        Key("q", "float", "share of the absolute mass", low=0, high=1),
    )),
    Calculator("large_standard_deviation", (_r("share of the range"),)),
    Calculator("lempel_ziv_complexity", (Key("bins", "int", "number of symbols", low=1),)),
    Calculator("linear_trend", (
        Key("attr", "text", "which number of the straight-line fit", choices=TREND_ATTRS),
    )),
    Calculator("max_langevin_fixed_point", (
        Key("m", "int", "degree of the drift polynomial", low=1),
        Key("r", "int", "number of quantile bins of the values", low=1),
    )),
    Calculator("mean_n_absolute_max", (
        Key("number_of_maxima", "int", "how many of the largest absolute values", low=1),
    )),
    Calculator("number_crossing_m", (Key("m", "float", "the level crossed"),)),
    Calculator("number_cwt_peaks", (Key("n", "int", "largest wavelet width (widths 1 to n)", low=1),)),
    Calculator("number_peaks", (Key("n", "int", "neighbours on each side a peak must exceed", low=1),)),
    Calculator("partial_autocorrelation", (_lag("the lag"),)),
    Calculator("permutation_entropy", (
        Key("dimension", "int", "length of the ordinal patterns", low=2),
        Key("tau", "int", "step between pattern starts", low=1),
    )),
    Calculator("quantile", (Key("q", "float", "the quantile level", low=0, high=1),)),
    Calculator("query_similarity_count", (
        Key("normalize", "bool", "whether windows and query are z-normalised",
            required=False, default=True),
        Key("query", "numbers", "the pattern looked for", min_items=3),
        Key("threshold", "float", "largest distance that counts as a match",
            required=False, default=0.0, low=0),
    )),
    Calculator("range_count", (
        Key("max", "float", "upper end of the range (excluded)"),
        Key("min", "float", "lower end of the range (included)"),
    ), (Rule(("min", "max"), lambda lo, hi: lo < hi, '"min" must be below "max"'),)),
    Calculator("ratio_beyond_r_sigma", (_r("distance from the mean, in standard deviations"),)),
    Calculator("spkt_welch_density", (Key("coeff", "int", "index of the density value", low=0),)),
    Calculator("symmetry_looking", (_r("share of the range"),)),
    Calculator("time_reversal_asymmetry_statistic", (_lag("the lag"),)),
    Calculator("value_count", (
        Key("value", "float", "the value counted (NaN counts the missing values)", nan_ok=True),
    )),
)

SCHEMA: Dict[str, Calculator] = {
    c.name: c for c in sorted([Calculator(n) for n in _SINGLE] + list(_PER_SET), key=lambda c: c.name)
}


# --- checking values -------------------------------------------------------


def shown(value: Any) -> str:
    """A value as a message shows it: texts in double quotes, NumPy scalars
    as plain numbers."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, tuple):
        value = list(value)
    try:
        return json.dumps(value, allow_nan=True)
    except (TypeError, ValueError):
        return repr(value)


def _is_bool(v: Any) -> bool:
    return isinstance(v, (bool, np.bool_))


def _real(v: Any) -> bool:
    return isinstance(v, (numbers.Real, np.integer, np.floating)) and not _is_bool(v)


def _bound_text(key: Key) -> str:
    if key.low is not None and key.high is not None:
        return f"from {key.low:g} to {key.high:g}"
    if key.low is not None:
        return f"above {key.low:g}" if key.open_low else f"{key.low:g} or more"
    return f"{key.high:g} or less"


def _in_bounds(key: Key, v: float) -> bool:
    if key.low is not None and (v <= key.low if key.open_low else v < key.low):
        return False
    return key.high is None or v <= key.high


def _number(key: Key, value: Any, whole: bool) -> Tuple[Optional[float], Optional[str]]:
    """(the value as a number, None) or (None, what is wrong with it)."""
    what = "an integer" if whole else "a number"
    if _is_bool(value):
        if key.bool_ok:
            return float(value), None
        return None, f"must be {what}, not {shown(value)}"
    if not _real(value):
        return None, f"must be {what}, not {shown(value)}"
    # The module converts an integer to 64 bits whatever the key, and fails
    # the whole call on one that does not fit.
    if isinstance(value, (numbers.Integral, np.integer)) and not INT64_MIN <= int(value) <= INT64_MAX:
        return None, f"must fit in 64 bits, not {shown(value)}"
    number = float(value)
    if math.isnan(number):
        return (number, None) if key.nan_ok else (None, f"must be {what}, not NaN")
    if whole:
        if not number.is_integer():
            return None, f"must be an integer, not {shown(value)}"
        if not INT64_MIN <= number <= INT64_MAX:
            return None, f"must fit in 64 bits, not {shown(value)}"
    if not _in_bounds(key, number):
        return None, f"must be {_bound_text(key)}, not {shown(value)}"
    return number, None


def _list_items(value: Any) -> Optional[List[Any]]:
    if isinstance(value, (list, tuple)):
        return list(value)
    if isinstance(value, np.ndarray) and value.ndim == 1:
        items: List[Any] = value.tolist()
        return items
    return None


def check_value(key: Key, value: Any) -> Tuple[Any, Optional[str]]:
    """(the value as the rules compare it, None), or (None, what is wrong)
    for one value of `key`."""
    if key.kind in ("int", "float"):
        return _number(key, value, key.kind == "int")
    if key.kind == "bool":
        if _is_bool(value):
            return bool(value), None
        return None, f"must be true or false, not {shown(value)}"
    if key.kind == "text":
        if value is None and key.none_ok:
            return None, None
        if isinstance(value, str):
            text = value.lower() if key.any_case else value
            if text in ((c.lower() for c in key.choices) if key.any_case else key.choices):
                return value, None
        listed = ", ".join(shown(c) for c in key.choices)
        also = " or None" if key.none_ok else ""
        case = " (any letter case)" if key.any_case else ""
        return None, f"must be one of {listed}{also}{case}, not {shown(value)}"
    items = _list_items(value)
    if items is None:
        return None, f"must be a list of numbers, not {shown(value)}"
    if len(items) < key.min_items:
        return None, f"must be a list of at least {key.min_items} numbers, not {shown(value)}"
    out = []
    for item in items:
        number, problem = _number(key, item, whole=False)
        if problem is not None:
            bound = f" {_bound_text(key)}" if key.low is not None else ""
            return None, f"must be a list of numbers{bound}, not {shown(value)}"
        out.append(number)
    return out, None


def set_problems(calculator: Calculator, params: Mapping[str, Any]) -> List[str]:
    """What is wrong with one parameter set of `calculator`, each as one text."""
    problems: List[str] = []
    if calculator.single:
        if params:
            listed = ", ".join(f'"{k}"' for k in params)
            problems.append(f"takes no parameters, got {listed}")
        return problems
    valid: Dict[str, Any] = {}
    for name in params:
        if calculator.key(name) is None:
            problems.append(f'unknown key "{name}"')
    for key in calculator.keys:
        if key.name not in params:
            if key.required:
                problems.append(f'missing required key "{key.name}"')
            continue
        checked, problem = check_value(key, params[key.name])
        if problem is not None:
            problems.append(f'"{key.name}" {problem}')
        else:
            valid[key.name] = checked
    for rule in calculator.rules:
        if all(k in valid for k in rule.keys) and not rule.holds(*(valid[k] for k in rule.keys)):
            values = ", ".join(f'"{k}" {shown(params[k])}' for k in rule.keys)
            problems.append(f"{rule.message} ({values})")
    return problems


def plan_problems(plan: Sequence[Tuple[str, Sequence[Mapping[str, Any]]]]) -> List[str]:
    """Every parameter problem of a plan in the native shape, each naming its
    calculator and the index of its parameter set. Calculators that are not
    in `SCHEMA` are left to the name check of plan resolution."""
    problems: List[str] = []
    for name, sets in plan:
        calculator = SCHEMA.get(name)
        if calculator is None:
            continue
        for index, params in enumerate(sets):
            problems.extend(f"{name} set {index}: {p}" for p in set_problems(calculator, params))
    return problems


def validate_plan(
    plan: Union[Mapping[str, Sequence[Mapping[str, Any]]], Sequence[Tuple[str, Sequence[Mapping[str, Any]]]]],
) -> None:
    """Raise one ValueError listing every parameter problem of `plan`, a
    dict ``{name: [params, ...]}`` or a list of ``(name, [params, ...])``
    pairs (see `plan_problems`); return quietly when there is none."""
    problems = plan_problems(list(plan.items()) if isinstance(plan, Mapping) else plan)
    if problems:
        raise ValueError("; ".join(problems))
