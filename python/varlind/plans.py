"""Extraction plans: which calculators to run, with which parameter sets.

A plan is a list of ``(name, [params, ...])`` tuples, the shape that
``_varlind_rs.extract_batch`` takes. Every parameter set becomes one column of
the feature matrix; a single-valued calculator is listed with one empty set.

``DEFAULT_PLAN`` names every calculator the native module can accept, so it
only needs filtering by ``implemented_calculators()`` at run time.

A user's own plan is a dict ``{name: [params, ...]}``, a list of
``(name, [params, ...])`` pairs, or a JSON file of either shape read by
`load`. Unlike the named plans, it is never filtered quietly: `resolve_plan`
rejects names that are not calculators, and names that the installed module
does not implement, listing them all, so that a typo or an old build does not
turn into columns of NaN. Its parameters are validated too (see
`varlind.schema`): unknown keys, missing required keys, values of the wrong
kind and values out of their domain are one ValueError listing them all;
``validate=False`` leaves the parameters to the native module's forgiving
defaults.
"""

from __future__ import annotations

import json
import os
from typing import Any, Dict, Iterable, List, Mapping, Sequence, Tuple, Union

import numpy as np

from .names import MODEL
from .names import column_name as _column_name
from .schema import plan_problems

Params = Dict[str, Any]
Plan = List[Tuple[str, List[Params]]]

ONE: List[Params] = [{}]
AGGS = ("max", "min", "mean", "var")
TREND_ATTRS = ("pvalue", "rvalue", "intercept", "slope", "stderr")
DECILES = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
CWT_WIDTHS = (2, 5, 10, 20)


def _grid(**axes: Sequence[Any]) -> List[Params]:
    """Cartesian product of the axes, the first axis varying slowest."""
    sets: List[Params] = [{}]
    for key, choices in axes.items():
        sets = [dict(s, **{key: c}) for s in sets for c in choices]
    return sets


def _change_corridors() -> List[Params]:
    levels = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)
    return [
        {"f_agg": agg, "isabs": isabs, "qh": qh, "ql": ql}
        for ql in levels
        for qh in levels
        if ql < qh
        for isabs in (False, True)
        for agg in ("mean", "var")
    ]


DEFAULT_PLAN: Plan = [
    ("abs_energy", ONE),
    ("absolute_maximum", ONE),
    ("absolute_sum_of_changes", ONE),
    ("agg_autocorrelation", _grid(f_agg=("mean", "median", "var"), maxlag=(40,))),
    ("agg_linear_trend", _grid(attr=TREND_ATTRS[1:], chunk_len=(5, 10, 50), f_agg=AGGS)),
    ("approximate_entropy", _grid(m=(2,), r=(0.1, 0.3, 0.5, 0.7, 0.9))),
    ("ar_coefficient", _grid(coeff=range(11), k=(10,))),
    ("augmented_dickey_fuller", _grid(attr=("teststat", "pvalue", "usedlag"))),
    ("autocorrelation", _grid(lag=range(10))),
    ("benford_correlation", ONE),
    ("binned_entropy", _grid(max_bins=(10,))),
    ("c3", _grid(lag=(1, 2, 3))),
    ("change_quantiles", _change_corridors()),
    ("cid_ce", _grid(normalize=(True, False))),
    ("count_above", _grid(t=(0,))),
    ("count_above_mean", ONE),
    ("count_below", _grid(t=(0,))),
    ("count_below_mean", ONE),
    ("cwt_coefficients", _grid(widths=(list(CWT_WIDTHS),), coeff=range(15), w=CWT_WIDTHS)),
    ("energy_ratio_by_chunks", _grid(num_segments=(10,), segment_focus=range(10))),
    ("fft_aggregated", _grid(aggtype=("centroid", "variance", "skew", "kurtosis"))),
    ("fft_coefficient", _grid(attr=("real", "imag", "abs", "angle"), coeff=range(10))),
    ("first_location_of_maximum", ONE),
    ("first_location_of_minimum", ONE),
    ("fourier_entropy", _grid(bins=(2, 3, 5, 10, 100))),
    ("friedrich_coefficients", _grid(coeff=range(4), m=(3,), r=(30,))),
    ("has_duplicate", ONE),
    ("has_duplicate_max", ONE),
    ("has_duplicate_min", ONE),
    ("index_mass_quantile", _grid(q=DECILES)),
    ("kurtosis", ONE),
    ("large_standard_deviation", _grid(r=(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45))),
    ("last_location_of_maximum", ONE),
    ("last_location_of_minimum", ONE),
    ("lempel_ziv_complexity", _grid(bins=(2, 3, 5, 10, 100))),
    ("length", ONE),
    ("linear_trend", _grid(attr=TREND_ATTRS)),
    ("longest_strike_above_mean", ONE),
    ("longest_strike_below_mean", ONE),
    ("max_langevin_fixed_point", _grid(m=(3,), r=(30,))),
    ("maximum", ONE),
    ("mean", ONE),
    ("mean_abs_change", ONE),
    ("mean_change", ONE),
    ("mean_n_absolute_max", _grid(number_of_maxima=(3, 5, 7))),
    ("mean_second_derivative_central", ONE),
    ("median", ONE),
    ("minimum", ONE),
    ("number_crossing_m", _grid(m=(0, -1, 1))),
    ("number_cwt_peaks", _grid(n=(1, 5))),
    ("number_peaks", _grid(n=(1, 3, 5, 10, 50))),
    ("partial_autocorrelation", _grid(lag=range(10))),
    ("percentage_of_reoccurring_datapoints_to_all_datapoints", ONE),
    ("percentage_of_reoccurring_values_to_all_values", ONE),
    ("permutation_entropy", _grid(dimension=(3, 4, 5, 6, 7), tau=(1,))),
    ("quantile", _grid(q=DECILES)),
    # Shape counts: windows whose z-normalised distance to a peak or a ramp
    # stays within 2.0, i.e. correlation with the pattern of at least ~0.75.
    (
        "query_similarity_count",
        _grid(query=([0, 1, 2, 3, 4, 3, 2, 1, 0], [0, 1, 2, 3, 4, 5, 6, 7]), threshold=(2.0,)),
    ),
    ("range_count", [{"max": 1, "min": -1}, {"max": 1e12, "min": 0}]),
    ("ratio_beyond_r_sigma", _grid(r=(0.5, 1, 1.5, 2, 2.5, 3, 5, 6, 7, 10))),
    ("ratio_value_number_to_time_series_length", ONE),
    ("root_mean_square", ONE),
    ("sample_entropy", ONE),
    ("skewness", ONE),
    ("spkt_welch_density", _grid(coeff=(2, 5, 8))),
    ("standard_deviation", ONE),
    ("sum_of_reoccurring_data_points", ONE),
    ("sum_of_reoccurring_values", ONE),
    ("sum_values", ONE),
    ("symmetry_looking", _grid(r=(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5))),
    ("time_reversal_asymmetry_statistic", _grid(lag=(1, 2, 3))),
    ("value_count", _grid(value=(-1, 0, 1))),
    ("variance", ONE),
    ("variance_larger_than_standard_deviation", ONE),
    ("variation_coefficient", ONE),
]

MINIMAL_PLAN: Plan = [
    ("length", ONE),
    ("mean", ONE),
    ("standard_deviation", ONE),
    ("minimum", ONE),
    ("median", ONE),
    ("maximum", ONE),
    ("quantile", _grid(q=(0.25, 0.75))),
]

PLANS = {"default": DEFAULT_PLAN, "minimal": MINIMAL_PLAN}

# Every name a caller may ask the module for. The two not in the default plan
# are candidates that the batch engine never evaluates: the time-wise trend
# has its own entry point and the matrix profile is not provided.
CANDIDATE_NAMES = frozenset(
    [name for name, _ in DEFAULT_PLAN] + ["linear_trend_timewise", "matrix_profile"]
)

PlanSpec = Union[str, Mapping[str, Sequence[Params]], Sequence[Tuple[str, Sequence[Params]]]]


def get_plan(name: str, implemented: Iterable[str]) -> Plan:
    """Plan `name` ("default" or "minimal"): its items whose calculator is in
    `implemented`, in plan order."""
    try:
        plan = PLANS[name]
    except KeyError:
        raise ValueError(
            f"unknown plan {name!r}; choose one of {', '.join(PLANS)}, or give a dict or a list "
            "of (name, [params]) pairs (varlind.plans.load reads one from a JSON file)"
        ) from None
    known = set(implemented)
    return [(calculator, sets) for calculator, sets in plan if calculator in known]


def _quoted(names: Iterable[str]) -> str:
    return ", ".join(repr(n) for n in names)


def _param_sets(name: str, sets: Any) -> List[Params]:
    if isinstance(sets, (str, bytes, Mapping)) or not isinstance(sets, (list, tuple)):
        raise ValueError(
            f"plan entry {name!r}: parameter sets must be a list of dicts, not {type(sets).__name__}"
        )
    out: List[Params] = []
    for k, params in enumerate(sets):
        if not isinstance(params, Mapping):
            raise ValueError(
                f"plan entry {name!r}: parameter set {k} must be a dict, not {type(params).__name__}"
            )
        bad = [key for key in params if not isinstance(key, str)]
        if bad:
            raise ValueError(f"plan entry {name!r}: parameter names must be text, found {bad[0]!r}")
        out.append(dict(params))
    return out


def check_plan(plan: Any) -> Plan:
    """A user plan (dict or list of pairs) in the native shape, checked for
    structure and distinct column labels; the calculator names are not
    checked here (see `resolve_plan`)."""
    if isinstance(plan, Mapping):
        items: List[Any] = list(plan.items())
    elif isinstance(plan, (list, tuple)):
        items = list(plan)
    else:
        raise TypeError(
            f"a plan is a name, a dict or a list of (name, [params]) pairs, not {type(plan).__name__}"
        )
    out: Plan = []
    for k, item in enumerate(items):
        if not isinstance(item, (list, tuple)) or len(item) != 2:
            raise ValueError(f"plan entry {k} must be a (name, [params]) pair, not {item!r}")
        name, sets = item
        if not isinstance(name, str):
            raise ValueError(f"plan entry {k}: the calculator name must be text, not {name!r}")
        out.append((name, _param_sets(name, sets)))
    seen: Dict[str, int] = {}
    for label in column_names(out):
        seen[label] = seen.get(label, 0) + 1
    twice = [label for label, count in seen.items() if count > 1]
    if twice:
        raise ValueError(f"plan gives these columns more than once: {_quoted(twice)}")
    return out


def resolve_plan(plan: PlanSpec, implemented: Iterable[str], validate: bool = True) -> Plan:
    """The plan to hand to the native module.

    A name ("default", "minimal") gives that plan restricted to `implemented`.
    A dict or list of pairs is checked (`check_plan`) and must name only
    calculators in `implemented`: names that are not calculators at all, and
    calculators that the installed module does not implement yet, are a
    ValueError that lists them. With `validate`, the parameter sets are
    checked against `varlind.schema.SCHEMA` as well, and every problem goes
    into the same ValueError.
    """
    if isinstance(plan, str):
        return get_plan(plan, implemented)
    checked = check_plan(plan)
    available = set(implemented)
    names = list(dict.fromkeys(name for name, _ in checked))
    unknown = [n for n in names if n not in CANDIDATE_NAMES]
    missing = [n for n in names if n in CANDIDATE_NAMES and n not in available]
    problems = []
    if unknown:
        problems.append(f"unknown calculators in plan: {_quoted(unknown)}")
    if missing:
        problems.append(
            f"calculators in plan that the installed _varlind_rs does not implement: {_quoted(missing)}"
        )
    if validate:
        problems.extend(plan_problems(checked))
    if problems:
        raise ValueError("; ".join(problems))
    return checked


def _no_duplicate_keys(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"{key!r} is given twice")
        out[key] = value
    return out


def load(path: Union[str, "os.PathLike[str]"]) -> Plan:
    """Read a plan from a JSON file: an object ``{"name": [{...}, ...]}`` or an
    array of ``["name", [{...}, ...]]`` pairs, checked like any user plan
    (`check_plan`); the calculator names are checked when the plan is used
    (`resolve_plan`). OSError if the file cannot be read, ValueError (naming
    the file) if it is not such a plan."""
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    where = os.fspath(path)
    try:
        raw = json.loads(text, object_pairs_hook=_no_duplicate_keys)
    except json.JSONDecodeError as exc:
        raise ValueError(f"{where}: not valid JSON ({exc})") from None
    except ValueError as exc:
        raise ValueError(f"{where}: {exc}") from None
    try:
        return check_plan(raw)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{where}: {exc}") from None


def plain(value: Any) -> Any:
    """NumPy scalars as Python values, so that labels and messages show 0.3
    and 5, not np.float64(0.3) and np.int64(5)."""
    return value.item() if isinstance(value, np.generic) else value


def column_name(name: str, params: Params, names: str = MODEL) -> str:
    """The label of one column: model-ready by default (``quantile__q_0.1``),
    or with ``names="brackets"`` the bracket form (``quantile[q=0.1]``); just
    ``mean`` for ``{}``. See `varlind.names` for the rules of both forms."""
    return _column_name(name, params, names)


def column_names(plan: Plan, names: str = MODEL) -> List[str]:
    """One label per column of the matrix that `plan` produces, in column order."""
    return [_column_name(name, params, names) for name, sets in plan for params in sets]


def plan_width(plan: Plan) -> int:
    return sum(len(sets) for _, sets in plan)
