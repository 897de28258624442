"""Unit-root test and Langevin drift against statsmodels / NumPy equivalents.

    PYTHONPATH=build/dev:python python bench/adf.py [--series N] [--length L]
    PYTHONPATH=build/dev:python python bench/adf.py --mix [--length L]

Per-series times on one thread (from `extract_batch_timed`) of
`augmented_dickey_fuller` with the default plan's sets (AIC: statistic,
p-value, lag), with the AIC, BIC, t-stat and no-selection sets together, and
of `friedrich_coefficients` + `max_langevin_fixed_point` with the default
plan's sets, next to idiomatic per-series implementations: statsmodels
`adfuller(x, regression='c', autolag=...)` once per method, and pandas
`qcut` bin means with `numpy.polyfit` / `numpy.roots` once per calculator.
The series are the demo set's kinds. BLAS runs on one thread, like ours.

--mix times the comprehensive plan's 18 sets of the test (the AIC, BIC,
t-stat and no-selection methods sharing one search) and each method alone
on 100 series of --length values, half random walks with noise, half white
noise, and the default plan's sets on 7,680 series of 7 to 29 values.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from statsmodels.tsa.stattools import adfuller  # noqa: E402

try:
    import varlind  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import _varlind_rs  # noqa: E402
from varlind.cli.demo import KINDS, make_series  # noqa: E402
from varlind.plans import DEFAULT_PLAN  # noqa: E402
from timing import best_of  # noqa: E402

DEFAULT = dict(DEFAULT_PLAN)
ADF_DEFAULT = DEFAULT["augmented_dickey_fuller"]
ATTRS = ("teststat", "pvalue", "usedlag")
ADF_ALL = [{"autolag": m, "attr": a} for m in ("AIC", "BIC", "t-stat", None) for a in ATTRS]
LANGEVIN = [(name, DEFAULT[name]) for name in ("friedrich_coefficients", "max_langevin_fixed_point")]


def reference_adf(s, sets):
    fits, out = {}, []
    for p in sets:
        key = p.get("autolag", "AIC")
        if key not in fits:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                r = adfuller(s, regression="c", autolag=key)
            fits[key] = {"teststat": r[0], "pvalue": r[1], "usedlag": float(r[2])}
        out.append(fits[key][p["attr"]])
    return out


def drift(s, m, r):
    x, d = s[:-1], np.diff(s)
    means = pd.DataFrame({"x": x, "d": d}).groupby(pd.qcut(x, r, labels=False)).mean()
    return np.polyfit(means["x"].to_numpy(), means["d"].to_numpy(), m)


def reference_friedrich(s, sets):
    fits, out = {}, []
    for p in sets:
        key = (p["m"], p["r"])
        if key not in fits:
            fits[key] = drift(s, *key)
        out.append(fits[key][p["coeff"]])
    return out


def reference_fixed_point(s, sets):
    return [np.roots(drift(s, p["m"], p["r"])).real.max() for p in sets]


def timed(series, plan, repeats=5):
    n = len(series)
    values = np.ascontiguousarray(np.concatenate(series))
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum([len(s) for s in series], out=offsets[1:])
    runs = [_varlind_rs.extract_batch_timed(values, offsets, plan) for _ in range(repeats)]
    ns = np.min([r[3] for r in runs], axis=0)
    flat, _, width, _ = runs[0]
    return np.reshape(flat, (n, width)), ns / 1e3 / n


def rel_diff(ours, theirs):
    ours, theirs = np.asarray(ours, float), np.asarray(theirs, float)
    scale = np.maximum(np.abs(theirs), 1e-3 * np.nanmax(np.abs(theirs)))
    return float(np.nanmax(np.abs(ours - theirs) / scale))


def row(label, sets, t_ours, t_ref, diff, ref_label):
    print(f"  {label:<34} {sets:>4} {t_ours:>9.1f} {t_ref:>10.1f} {t_ref / t_ours:>8.0f}x "
          f"{diff:>12.1e}  {ref_label}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=60, help="series (default 60)")
    parser.add_argument("--length", type=int, default=1000, help="values per series")
    parser.add_argument("--long", action="store_true",
                        help="also single series of 10^4 .. 10^6 values")
    parser.add_argument("--mix", action="store_true",
                        help="only the comprehensive plan's sets on walks and noise, and tiny series")
    args = parser.parse_args()
    if args.mix:
        mix(args.length)
        return
    rng = np.random.default_rng(20261212)
    series = [make_series(KINDS[i % len(KINDS)], args.length, rng) for i in range(args.series)]
    n = len(series)
    print(f"_varlind_rs {_varlind_rs.__version__}, numpy {np.__version__}")
    print(f"{n} series of {args.length} values, one thread, us per series")
    print(f"  {'calculator (sets)':<34} {'sets':>4} {'varlind':>9} {'reference':>10} "
          f"{'speed-up':>9} {'max rel diff':>12}  reference")

    for label, sets in (("augmented_dickey_fuller (default)", ADF_DEFAULT),
                        ("augmented_dickey_fuller (4 methods)", ADF_ALL)):
        ours, t = timed(series, [("augmented_dickey_fuller", sets)])
        t_ref, _, theirs = best_of(lambda: [reference_adf(s, sets) for s in series], repeats=1)
        theirs = np.array(theirs)
        lags = [i for i, p in enumerate(sets) if p["attr"] == "usedlag"]
        same_lag = np.mean(ours[:, lags] == theirs[:, lags])
        stats = [i for i, p in enumerate(sets) if p["attr"] != "usedlag"]
        row(label, len(sets), t[0], t_ref * 1e6 / n, rel_diff(ours[:, stats], theirs[:, stats]),
            f"statsmodels adfuller (same lag in {same_lag:.0%})")

    # Each Langevin item alone (paying for its own fit), then both in one
    # plan, where the second reads the fit the first made for the series.
    refs = (reference_friedrich, reference_fixed_point)
    total_ref = 0.0
    for (name, sets), fn in zip(LANGEVIN, refs):
        mine, t = timed(series, [(name, sets)])
        t_ref, _, theirs = best_of(lambda: [fn(s, sets) for s in series], repeats=2)
        total_ref += t_ref * 1e6 / n
        row(name + " (alone)", len(sets), t[0], t_ref * 1e6 / n, rel_diff(mine, theirs),
            "qcut means + numpy polyfit" + (" + roots" if "max" in name else ""))
    _, t = timed(series, LANGEVIN)
    print(f"  friedrich_coefficients + max_langevin_fixed_point in one plan: {sum(t):.1f} us "
          f"per series ({t[0]:.1f} + {t[1]:.1f}; references {total_ref:.0f} us together)")

    if args.long:
        long_series(rng)


def mix(length: int, repeats: int = 9) -> None:
    rng = np.random.default_rng(1)
    series = [np.cumsum(rng.normal(size=length)) + rng.normal(size=length) if i % 2 == 0
              else rng.normal(size=length) for i in range(100)]
    comprehensive = [{"autolag": m, "attr": a} for a in ATTRS
                     for m in ("AIC", "BIC", "t-stat", None, "none")]
    comprehensive += [{"attr": a} for a in ATTRS]
    print(f"100 series of {length} values (walks with noise, white noise), one thread, "
          f"us per series (best of {repeats})")
    cases = [("18 sets (4 methods)", comprehensive)]
    cases += [(f"{m} alone", [{"autolag": m, "attr": a} for a in ATTRS])
              for m in ("AIC", "BIC", "t-stat", "none")]
    for label, sets in cases:
        _, t = timed(series, [("augmented_dickey_fuller", sets)], repeats)
        print(f"  {label:<22} {t[0]:8.1f}")
    lengths = rng.integers(7, 30, size=7680)
    tiny = [rng.normal(size=int(k)) if i % 3 == 0 else np.cumsum(rng.normal(size=int(k)))
            if i % 3 == 1 else np.sin(0.5 * np.arange(int(k))) + rng.normal(0, 0.1, int(k))
            for i, k in enumerate(lengths)]
    _, t = timed(tiny, [("augmented_dickey_fuller", ADF_DEFAULT)], repeats)
    print(f"  default sets, 7,680 series of 7 to 29 values: {t[0]:.2f}")


def long_series(rng) -> None:
    """Single long series, where the test leaves the exact route: the lag
    screen's blocked sums, normal equations with refinement, the streamed
    QR. One run each (ms), statsmodels beside them where it finishes."""
    print("long series, one thread, ms per series (best of 3)")
    cases = [("white noise", lambda n: rng.normal(size=n)),
             ("random walk", lambda n: np.cumsum(rng.normal(size=n))),
             ("falling line", lambda n: -np.arange(float(n))),
             ("exact sine", lambda n: np.sin(0.7 * np.arange(n)))]
    for n in (10_000, 150_000, 1_000_000):
        for label, make in cases:
            s = make(n)
            for sets_label, sets in (("default", ADF_DEFAULT), ("4 methods", ADF_ALL)):
                _, t = timed([s], [("augmented_dickey_fuller", sets)], repeats=3)
                print(f"  n={n:<9} {label:<12} {sets_label:<9} {t[0] / 1e3:9.1f}")


if __name__ == "__main__":
    main()
