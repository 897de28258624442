"""Idiomatic NumPy/SciPy per-series equivalents of the calculators, for the
side-by-side tables of the benchmarks.

Each entry maps a calculator name to fn(x, sets) -> list of values, one per
parameter set (one in all for a single-valued calculator), written as a data
scientist would write it with NumPy: vectorised per series, a Python loop
over parameter sets. They are timing references, close to but not bound by
the calculators' exact conventions (NaN rules, summation orders).
"""

from __future__ import annotations

from typing import Callable, Dict, List

import numpy as np
from scipy import stats as sps

Fn = Callable[[np.ndarray, List[dict]], List[float]]
EQUIVALENTS: Dict[str, Fn] = {}


def single(name: str):
    def register(f: Callable[[np.ndarray], float]) -> Callable[[np.ndarray], float]:
        EQUIVALENTS[name] = lambda x, sets: [f(x)]
        return f
    return register


def per_set(name: str):
    def register(f: Fn) -> Fn:
        EQUIVALENTS[name] = f
        return f
    return register


for _name, _f in {
    "mean": np.mean, "median": np.median, "variance": np.var, "standard_deviation": np.std,
    "maximum": np.max, "minimum": np.min, "sum_values": np.sum, "length": len,
    "abs_energy": lambda x: np.dot(x, x),
    "absolute_maximum": lambda x: np.max(np.abs(x)),
    "root_mean_square": lambda x: np.sqrt(np.mean(x * x)),
    "skewness": lambda x: sps.skew(x, bias=False),
    "kurtosis": lambda x: sps.kurtosis(x, bias=False),
    "variation_coefficient": lambda x: np.std(x) / np.mean(x),
    "variance_larger_than_standard_deviation": lambda x: np.var(x) > np.std(x),
    "count_above_mean": lambda x: np.count_nonzero(x > np.mean(x)),
    "count_below_mean": lambda x: np.count_nonzero(x < np.mean(x)),
    "first_location_of_maximum": lambda x: np.argmax(x) / len(x),
    "first_location_of_minimum": lambda x: np.argmin(x) / len(x),
    "last_location_of_maximum": lambda x: 1.0 - np.argmax(x[::-1]) / len(x),
    "last_location_of_minimum": lambda x: 1.0 - np.argmin(x[::-1]) / len(x),
    "has_duplicate": lambda x: np.unique(x).size != x.size,
    "has_duplicate_max": lambda x: np.count_nonzero(x == np.max(x)) >= 2,
    "has_duplicate_min": lambda x: np.count_nonzero(x == np.min(x)) >= 2,
    "ratio_value_number_to_time_series_length": lambda x: np.unique(x).size / x.size,
    "mean_abs_change": lambda x: np.mean(np.abs(np.diff(x))),
    "mean_change": lambda x: np.mean(np.diff(x)),
    "absolute_sum_of_changes": lambda x: np.sum(np.abs(np.diff(x))),
    "mean_second_derivative_central": lambda x: np.mean(x[2:] - 2 * x[1:-1] + x[:-2]) / 2,
}.items():
    single(_name)(_f)


def _runs(mask: np.ndarray) -> int:
    padded = np.concatenate(([0], mask.astype(np.int8), [0]))
    edges = np.flatnonzero(np.diff(padded))
    return int(np.max(edges[1::2] - edges[::2])) if edges.size else 0


single("longest_strike_above_mean")(lambda x: _runs(x > np.mean(x)))
single("longest_strike_below_mean")(lambda x: _runs(x < np.mean(x)))


@single("percentage_of_reoccurring_values_to_all_values")
def _pct_values(x):
    _, counts = np.unique(x, return_counts=True)
    return np.count_nonzero(counts > 1) / counts.size


@single("percentage_of_reoccurring_datapoints_to_all_datapoints")
def _pct_points(x):
    _, counts = np.unique(x, return_counts=True)
    return np.sum(counts[counts > 1]) / x.size


@single("sum_of_reoccurring_values")
def _sum_values(x):
    values, counts = np.unique(x, return_counts=True)
    return np.sum(values[counts > 1])


@single("sum_of_reoccurring_data_points")
def _sum_points(x):
    values, counts = np.unique(x, return_counts=True)
    keep = counts > 1
    return np.sum(values[keep] * counts[keep])


BENFORD = np.log10(1 + 1 / np.arange(1, 10))


@single("benford_correlation")
def _benford(x):
    a = np.abs(x[x != 0])
    digits = (a / 10.0 ** np.floor(np.log10(a))).astype(int)
    observed = np.bincount(digits, minlength=10)[1:10] / x.size
    return np.corrcoef(BENFORD, observed)[0, 1]


@per_set("quantile")
def _quantile(x, sets):
    return list(np.quantile(x, [p["q"] for p in sets]))


@per_set("large_standard_deviation")
def _large_std(x, sets):
    s, r = np.std(x), np.max(x) - np.min(x)
    return [s > p["r"] * r for p in sets]


@per_set("ratio_beyond_r_sigma")
def _beyond(x, sets):
    dev, s = np.abs(x - np.mean(x)), np.std(x)
    return [np.count_nonzero(dev > p["r"] * s) / x.size for p in sets]


@per_set("symmetry_looking")
def _symmetry(x, sets):
    gap, r = abs(np.mean(x) - np.median(x)), np.max(x) - np.min(x)
    return [gap < p["r"] * r for p in sets]


@per_set("mean_n_absolute_max")
def _mean_n_abs_max(x, sets):
    a = np.sort(np.abs(x))
    return [np.mean(a[-p["number_of_maxima"]:]) for p in sets]


@per_set("count_above")
def _count_above(x, sets):
    return [np.count_nonzero(x >= p["t"]) / x.size for p in sets]


@per_set("count_below")
def _count_below(x, sets):
    return [np.count_nonzero(x <= p["t"]) / x.size for p in sets]


@per_set("range_count")
def _range_count(x, sets):
    return [np.count_nonzero((x >= p["min"]) & (x < p["max"])) for p in sets]


@per_set("value_count")
def _value_count(x, sets):
    return [np.count_nonzero(x == p["value"]) for p in sets]


@per_set("index_mass_quantile")
def _index_mass(x, sets):
    a = np.abs(x)
    share = np.cumsum(a) / np.sum(a)
    return [(np.argmax(share >= p["q"]) + 1) / x.size for p in sets]


@per_set("number_crossing_m")
def _crossings(x, sets):
    return [np.count_nonzero(np.diff(x > p["m"])) for p in sets]


@per_set("number_peaks")
def _peaks(x, sets):
    out = []
    for p in sets:
        n = p["n"]
        core = x[n:-n]
        peak = np.ones(core.size, dtype=bool)
        for d in range(1, n + 1):
            peak &= (core > x[n - d:-n - d]) & (core > x[n + d:x.size - n + d])
        out.append(np.count_nonzero(peak))
    return out


@per_set("cid_ce")
def _cid_ce(x, sets):
    out = []
    for p in sets:
        z = (x - np.mean(x)) / np.std(x) if p["normalize"] else x
        out.append(np.sqrt(np.sum(np.diff(z) ** 2)))
    return out


@per_set("c3")
def _c3(x, sets):
    return [np.mean(x[2 * p["lag"]:] * x[p["lag"]:-p["lag"]] * x[:-2 * p["lag"]]) for p in sets]


@per_set("time_reversal_asymmetry_statistic")
def _tras(x, sets):
    out = []
    for p in sets:
        lag = p["lag"]
        a, b, c = x[:-2 * lag], x[lag:-lag], x[2 * lag:]
        out.append(np.mean(c * c * b - b * a * a))
    return out


@per_set("change_quantiles")
def _change_quantiles(x, sets):
    out = []
    for p in sets:
        lo, hi = np.quantile(x, [p["ql"], p["qh"]])
        inside = (x >= lo) & (x <= hi)
        d = np.diff(x)[inside[1:] & inside[:-1]]
        if p["isabs"]:
            d = np.abs(d)
        out.append(getattr(np, p["f_agg"])(d) if d.size else 0.0)
    return out


@per_set("energy_ratio_by_chunks")
def _energy_ratio(x, sets):
    total = np.dot(x, x)
    return [np.sum(np.array_split(x, p["num_segments"])[p["segment_focus"]] ** 2) / total
            for p in sets]
