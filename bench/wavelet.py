"""Wavelet and similarity calculators against SciPy/NumPy, per series.

    PYTHONPATH=build/dev:python python bench/wavelet.py [--series N]

Times, on 1000-value series and one thread, the default plan's parameter
sets of cwt_coefficients with number_cwt_peaks, and of
query_similarity_count, next to an idiomatic per-series SciPy/NumPy version
of the same values (checked to agree); then number_cwt_peaks ("n" 1 and 5)
on one random walk with noise of 1e4, 1e5 and 1e6 values, where the noise
levels of the long windows should grow as n log n. Times are the best of a
few repeats.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

# One thread on both sides: keep NumPy's BLAS from spinning up its own pool.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.signal import find_peaks_cwt

try:
    import varlind  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import _varlind_rs
from timing import best_of
from varlind.plans import DEFAULT_PLAN

LENGTH = 1000
PLAN = dict(DEFAULT_PLAN)
WAVELET_PLAN = [(name, PLAN[name]) for name in ("cwt_coefficients", "number_cwt_peaks")]
SIMILARITY_PLAN = [("query_similarity_count", PLAN["query_similarity_count"])]


# The integrated Mexican hat on 4096 points over [-8, 8], as a cumulative sum,
# on the grid i * step - 8 that the module and its tests use.
STEP = 16.0 / 4095.0
GRID = np.arange(4096) * STEP - 8.0
INT_PSI = np.cumsum((1 - GRID**2) * (2 / (np.sqrt(3) * np.pi**0.25)) * np.exp(-GRID**2 / 2)) * STEP


def cwt_row(x, a):
    j = np.arange(int(np.ceil(a * 16 + 1)))
    idx = (j / (STEP * a)).astype(np.int64)
    kernel = INT_PSI[idx[idx < INT_PSI.size]][::-1]
    coef = -np.sqrt(a) * np.diff(np.convolve(x, kernel))
    d = (coef.size - x.size) / 2.0
    return coef[int(np.floor(d)) : coef.size - int(np.ceil(d))] if d > 0 else coef


def scipy_wavelet(series):
    out = []
    sets_c, sets_n = PLAN["cwt_coefficients"], PLAN["number_cwt_peaks"]
    for x in series:
        rows = {w: cwt_row(x, float(w)) for w in sets_c[0]["widths"]}
        row = [rows[s["w"]][s["coeff"]] for s in sets_c]
        row += [len(find_peaks_cwt(x, np.arange(1, s["n"] + 1))) for s in sets_n]
        out.append(row)
    return out


def numpy_similarity(series):
    out = []
    for x in series:
        row = []
        for s in PLAN["query_similarity_count"]:
            q = np.asarray(s["query"], dtype=np.float64)
            w = sliding_window_view(x, q.size)
            zq = (q - q.mean()) / q.std()
            zw = (w - w.mean(axis=1, keepdims=True)) / w.std(axis=1, keepdims=True)
            d = np.sqrt(np.sum((zw - zq) ** 2, axis=1))
            row.append(float(np.count_nonzero(d <= s["threshold"])))
        out.append(row)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=300, help="series (default: 300)")
    args = parser.parse_args()
    rng = np.random.default_rng(3)
    # Random walks with a little noise: smooth enough for ridge lines and
    # shape matches, rough enough for many local maxima.
    series = [np.cumsum(rng.normal(size=LENGTH)) + rng.normal(scale=0.5, size=LENGTH)
              for _ in range(args.series)]
    values = np.concatenate(series)
    offsets = np.arange(0, values.size + 1, LENGTH, dtype=np.int64)
    n = len(series)
    print(f"_varlind_rs {_varlind_rs.__version__}, numpy {np.__version__}; "
          f"{n} series of {LENGTH} values, one thread, per-series times\n")

    for title, plan, target, reference, ref_name in (
        ("cwt_coefficients + number_cwt_peaks", WAVELET_PLAN, 300, scipy_wavelet,
         "NumPy convolve + scipy.signal.find_peaks_cwt"),
        ("query_similarity_count", SIMILARITY_PLAN, 30, numpy_similarity,
         "NumPy sliding_window_view z-normalised distance"),
    ):
        t_ours, c_ours, r = best_of(lambda: _varlind_rs.extract_batch(values, offsets, plan, 1),
                                    repeats=7, min_seconds=2.0)
        ns = None
        for _ in range(5):
            timed = _varlind_rs.extract_batch_timed(values, offsets, plan)[3]
            ns = timed if ns is None else [min(a, b) for a, b in zip(ns, timed)]
        ref_series = series[: max(20, n // 10)]
        m = len(ref_series)
        t_ref, c_ref, ref = best_of(lambda: reference(ref_series), repeats=3, min_seconds=1.0)
        ours = np.reshape(r[0], (r[1], r[2]))[:m]
        theirs = np.array(ref, dtype=np.float64)
        close = np.isclose(ours, theirs, rtol=1e-9, atol=1e-12)
        sets = sum(len(s) for _, s in plan)
        print(f"{title} ({sets} sets, target {target} us/series)")
        for (name, _), t in zip(plan, ns):
            print(f"   {name:<24} {t / 1e3 / n:9.1f} us/series (extract_batch_timed, best of 5)")
        print(f"   ours, extract_batch:     {t_ours / n * 1e6:9.1f} us/series wall, "
              f"{c_ours / n * 1e6:9.1f} CPU")
        print(f"   {ref_name}:")
        print(f"                            {t_ref / m * 1e6:9.1f} us/series wall, "
              f"{c_ref / m * 1e6:9.1f} CPU ({c_ref / m / (c_ours / n):.0f}x ours)")
        print(f"   agreement: {close.mean():.1%} of {close.size} values\n")

    print("number_cwt_peaks, n = 1 and 5, one series (random walk plus noise), best of 3")
    previous = None
    for length in (10_000, 100_000, 1_000_000):
        x = np.cumsum(rng.normal(size=length)) + rng.normal(scale=0.5, size=length)
        one = np.array([0, length], dtype=np.int64)
        ns = min(_varlind_rs.extract_batch_timed(x, one, [WAVELET_PLAN[1]])[3][0]
                 for _ in range(3))
        growth = f"  (x{ns / previous:.1f} for 10x the length)" if previous else ""
        print(f"   {length:>9,} values: {ns / 1e6:9.1f} ms{growth}")
        previous = ns


if __name__ == "__main__":
    main()
