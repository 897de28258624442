"""Regression calculators against their SciPy / NumPy / statsmodels equivalents.

    PYTHONPATH=build/dev:python python bench/regression.py [--series N] [--length L]

Per-series times on one thread of `linear_trend`, `agg_linear_trend` and
`ar_coefficient` with the default plan's parameter sets (from
`extract_batch_timed`, the fastest of several runs of each block of ten
series), next to an idiomatic per-series implementation:
`scipy.stats.linregress` on the positions and on chunk aggregates, and the
order-10 autoregression by `numpy.linalg.lstsq` and by statsmodels
`AutoReg`. The series are the demo set's kinds (noise, random walks, AR
processes, sinusoids, trends, spikes) at one length; a second set adds a
level of 1e4 to every series, and a third holds series whose autoregressive
fit only the SVD of the design decides (the exact, slower route). The largest relative differences to the
references are printed as a check that the same numbers are compared.
"""

from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path

import numpy as np
from scipy import stats

try:
    import varlind  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import _varlind_rs
from varlind.cli.demo import KINDS, make_series
from varlind.plans import DEFAULT_PLAN
from timing import best_of

NAMES = ("linear_trend", "agg_linear_trend", "ar_coefficient")
PLAN = [(name, sets) for name, sets in DEFAULT_PLAN if name in NAMES]
AGG = {"max": np.max, "min": np.min, "mean": np.mean, "var": np.var}


def reference_trend(s, sets):
    r = stats.linregress(np.arange(len(s)), s)
    return [getattr(r, p["attr"]) for p in sets]


def reference_agg_trend(s, sets):
    fits, out = {}, []
    for p in sets:
        key = (p["chunk_len"], p["f_agg"])
        if key not in fits:
            L, f = key
            aggs = [AGG[f](s[i : i + L]) for i in range(0, len(s), L)]
            fits[key] = stats.linregress(np.arange(len(aggs)), aggs)
        out.append(getattr(fits[key], p["attr"]))
    return out


def ar_design(s, k):
    m = len(s) - k
    a = np.ones((m, k + 1))
    for j in range(1, k + 1):
        a[:, j] = s[k - j : k - j + m]
    return a, s[k:]


def reference_ar_numpy(s, sets):
    a, b = ar_design(s, 10)
    c = np.linalg.lstsq(a, b, rcond=1e-15)[0]
    return [c[p["coeff"]] for p in sets]


def reference_ar_statsmodels(s, sets):
    from statsmodels.tsa.ar_model import AutoReg

    with warnings.catch_warnings():  # rank-deficient designs of the last set
        warnings.simplefilter("ignore")
        c = AutoReg(s, lags=10, trend="c").fit().params
    return [c[p["coeff"]] for p in sets]


def rel_diff(ours, theirs):
    ours, theirs = np.asarray(ours, float), np.asarray(theirs, float)
    scale = np.maximum(np.abs(theirs), 1e-3 * np.nanmax(np.abs(theirs)))
    return float(np.nanmax(np.abs(ours - theirs) / scale))


def timed_per_item(values, offsets, repeats=15, block=10):
    """Nanoseconds per plan item over all series: each block of series is
    timed `repeats` times and its fastest run kept, so that other work on a
    shared machine inflates the figures as little as possible."""
    n = len(offsets) - 1
    total = np.zeros(len(PLAN))
    for b in range(0, n, block):
        part = offsets[b : min(b + block, n) + 1]
        runs = [_varlind_rs.extract_batch_timed(values, part, PLAN)[3] for _ in range(repeats)]
        total += np.min(runs, axis=0)
    return total


def run(series, label):
    n = len(series)
    values = np.ascontiguousarray(np.concatenate(series))
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum([len(s) for s in series], out=offsets[1:])
    ns = timed_per_item(values, offsets)
    flat, _, width, _ = _varlind_rs.extract_batch_timed(values, offsets, PLAN)
    ours = np.reshape(flat, (n, width))

    print(f"{label}: {n} series of {len(series[0])} values, one thread, us per series")
    print(f"  {'calculator':<18} {'sets':>4} {'varlind':>9} {'reference':>10} "
          f"{'speed-up':>8} {'max rel diff':>12}  reference")
    col = 0
    refs = {
        "linear_trend": [("scipy linregress", reference_trend)],
        "agg_linear_trend": [("aggregates + scipy linregress", reference_agg_trend)],
        "ar_coefficient": [("numpy lstsq", reference_ar_numpy),
                           ("statsmodels AutoReg", reference_ar_statsmodels)],
    }
    totals = {}
    for (name, sets), t_ns in zip(PLAN, ns):
        mine = ours[:, col : col + len(sets)]
        col += len(sets)
        t_ours = t_ns / 1e3 / n
        totals[name] = t_ours
        for ref_label, fn in refs[name]:
            t_ref, _, theirs = best_of(lambda: [fn(s, sets) for s in series], repeats=2)
            t_ref = t_ref * 1e6 / n
            print(f"  {name:<18} {len(sets):>4} {t_ours:>9.2f} {t_ref:>10.1f} "
                  f"{t_ref / t_ours:>7.0f}x {rel_diff(mine, theirs):>12.1e}  {ref_label}")
    both = totals["linear_trend"] + totals["agg_linear_trend"]
    print(f"  linear_trend + agg_linear_trend together: {both:.2f} us per series\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=700, help="series per set (default 700)")
    parser.add_argument("--length", type=int, default=1000, help="values per series")
    args = parser.parse_args()
    rng = np.random.default_rng(20261212)
    series = [make_series(KINDS[i % len(KINDS)], args.length, rng) for i in range(args.series)]
    print(f"_varlind_rs {_varlind_rs.__version__}, numpy {np.__version__}\n")
    run(series, "demo kinds")
    run([s + 1e4 for s in series], "demo kinds + 1e4")
    t = np.arange(args.length, dtype=float)
    only_svd = [np.full(args.length, 3.0), t, np.sin(t / 9.0), 1e6 + rng.normal(size=args.length)]
    run(only_svd * 5, "series whose autoregression only the SVD decides "
                      "(constant, ramp, pure sine, noise at 1e6)")


if __name__ == "__main__":
    main()
