"""The FFT and the spectral calculators of `_varlind_rs` against NumPy, SciPy
and statsmodels, side by side in one run.

    PYTHONPATH=build/dev:python python bench/fft.py [--max-length 4096] [--repeats 3]
        [--thread-repeats 15] [--parts 123]

1. The transform, for every length 1 .. max-length. Ours is the
   `fft_coefficient` item of `extract_batch_timed` (one thread) per series:
   the real spectrum of the series, that is its compensated sum, the
   demeaning and one transform (for an even length, a complex transform of
   half the length and a split), plus the item's parameter lookup. It is
   compared with
     a. `np.fft.fft(x)` called per series, as a per-series feature loop does
        (the target: within 1.5x at every length, at most 1x at powers of two);
     b. `np.fft.rfft(x)` called per series;
     c. `np.fft.fft` on a preallocated complex matrix, one row per series
        (`out=` given): the bare transform with no per-call cost at all.
   The worst lengths of the sweep are measured again with more repeats.
2. Two threads transforming at once against one: `extract_batch` throughput
   of the transform item on many series of assorted lengths, n_threads=2 vs 1
   (the results are checked to be bit-identical), and the same for the
   eight calculators of section 3. The two thread counts alternate over
   --thread-repeats rounds and the best time of each is reported, so a
   passing load on a shared machine does not fall on one of them only.
3. The eight calculators with the default plan's parameter sets on
   1000-value series, one thread, per series, next to an idiomatic
   NumPy/SciPy/statsmodels implementation of each (checked to agree). Each
   item is timed inside the plan of all eight, where the spectrum, the
   autocovariance and the Welch density are paid for by the first item that
   reads them and shared by the later ones, and alone, in a plan of its own,
   where it pays for what it reads; the speed-up of an item is against its
   time alone, and the "together" line compares the whole plan with all the
   idiomatic implementations.

Times are the best of a few repeats; the machine may be shared, so the
figures are indicative.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np
import scipy
import statsmodels
from scipy import signal
from statsmodels.tsa.stattools import acf, pacf

try:
    import varlind  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import _varlind_rs as vr
from varlind.plans import DEFAULT_PLAN

TRANSFORM = [("fft_coefficient", [{"coeff": 0, "attr": "real"}])]
SHOWN = (1, 2, 3, 8, 100, 127, 128, 256, 997, 1000, 1009, 1024, 2048, 3001, 4093, 4095, 4096)
MINE = ("autocorrelation", "agg_autocorrelation", "partial_autocorrelation", "fft_coefficient",
        "fft_aggregated", "spkt_welch_density", "fourier_entropy", "binned_entropy")


def packed(series):
    offsets = np.concatenate([[0], np.cumsum([len(s) for s in series])]).astype(np.int64)
    return np.concatenate(series), offsets


# ---------------------------------------------------------------- 1. the transform


def measure_length(n, repeats, rng):
    """Per-series seconds (ours, np.fft.fft per call, np.fft.rfft per call,
    np.fft.fft on a complex matrix) for length n."""
    k_batch = max(8, 2**15 // n)
    k_call = 16
    X = rng.normal(size=(k_batch, n))
    values, offsets = X.ravel(), np.arange(0, X.size + 1, n, dtype=np.int64)
    Xc = X.astype(np.complex128)
    Y = np.empty_like(Xc)
    rows = list(X[:k_call])
    vr.extract_batch_timed(values, offsets, TRANSFORM)  # plans and buffers
    np.fft.fft(Xc, axis=1, out=Y)
    best = [np.inf] * 4
    for _ in range(repeats):
        *_, nanos = vr.extract_batch_timed(values, offsets, TRANSFORM)
        best[0] = min(best[0], nanos[0] * 1e-9 / k_batch)
        t = time.perf_counter()
        for x in rows:
            np.fft.fft(x)
        best[1] = min(best[1], (time.perf_counter() - t) / k_call)
        t = time.perf_counter()
        for x in rows:
            np.fft.rfft(x)
        best[2] = min(best[2], (time.perf_counter() - t) / k_call)
        t = time.perf_counter()
        np.fft.fft(Xc, axis=1, out=Y)
        best[3] = min(best[3], (time.perf_counter() - t) / k_batch)
    return best


def transform_sweep(max_length, repeats):
    rng = np.random.default_rng(1)
    lengths = np.arange(1, max_length + 1)
    t0 = time.perf_counter()
    times = np.array([measure_length(int(n), repeats, rng) for n in lengths])
    # The worst lengths of each comparison once more, with more repeats.
    again = set()
    for c in (1, 2, 3):
        again.update(int(i) for i in np.argsort(times[:, 0] / times[:, c])[-12:])
    for i in sorted(again):
        times[i] = np.minimum(times[i], measure_length(int(lengths[i]), 4 * repeats, rng))
    spent = time.perf_counter() - t0

    names = ("np.fft.fft per call", "np.fft.rfft per call", "np.fft.fft, complex matrix")
    print(f"1. the transform, lengths 1..{max_length}: ours = fft_coefficient item per series "
          f"(sum + demean + transform), ratio = ours / theirs ({spent:.0f} s)")
    pow2 = (lengths & (lengths - 1)) == 0
    for c, name in zip((1, 2, 3), names):
        ratio = times[:, 0] / times[:, c]
        w = int(np.argmax(ratio))
        wp = int(np.flatnonzero(pow2)[np.argmax(ratio[pow2])])
        big = lengths >= 256
        wb = int(np.flatnonzero(big)[np.argmax(ratio[big])]) if big.any() else w
        print(f"   vs {name:<27} worst {ratio[w]:5.2f}x at n={lengths[w]:<5} "
              f"powers of two worst {ratio[wp]:5.2f}x at n={lengths[wp]:<5} "
              f"n>=256 worst {ratio[wb]:5.2f}x at n={lengths[wb]:<5} "
              f"median {np.median(ratio):5.2f}x")
    print(f"   {'n':>5} {'ours us':>9} {'fft us':>9} {'rfft us':>9} {'matrix us':>9}"
          f" {'/fft':>6} {'/rfft':>6} {'/matrix':>7}")
    for n in SHOWN:
        if n <= max_length:
            o, f, r, m = times[n - 1] * 1e6
            print(f"   {n:>5} {o:>9.2f} {f:>9.2f} {r:>9.2f} {m:>9.2f} {o / f:>6.2f} {o / r:>6.2f}"
                  f" {o / m:>7.2f}")
    print()


# ---------------------------------------------------------------- 2. threads


def scaling(values, offsets, plan, repeats):
    """Best wall times of extract_batch on 1 and 2 threads, the two taken in
    turn (in alternating order) for `repeats` rounds; the results must be
    bit-identical."""
    vr.extract_batch(values, offsets, plan, n_threads=1)
    best, results = {}, {}
    for r in range(repeats):
        for k in ((1, 2) if r % 2 == 0 else (2, 1)):
            t = time.perf_counter()
            results[k] = vr.extract_batch(values, offsets, plan, n_threads=k)
            best[k] = min(best.get(k, np.inf), time.perf_counter() - t)
    one, two = (np.array(results[k][0], dtype=np.float64).view(np.uint64) for k in (1, 2))
    assert np.array_equal(one, two), "results differ between 1 and 2 threads"
    return best[1], best[2]


def threads(repeats):
    rng = np.random.default_rng(2)
    lengths = rng.integers(500, 4097, size=300)  # few enough that their plans stay cached
    series = [rng.normal(size=int(n)) for n in rng.choice(lengths, size=6000)]
    calc_series = make_series(2000)
    cases = [
        ("the transform item, 6000 series of 300 lengths in 500..4096", series, TRANSFORM),
        ("the eight calculators, 2000 series of 1000 values", calc_series, my_plan()),
    ]
    print(f"2. threads: extract_batch, n_threads=2 vs 1, best of {repeats} alternating rounds "
          f"({os.cpu_count()} logical CPUs)")
    for label, s, plan in cases:
        t1, t2 = scaling(*packed(s), plan, repeats)
        print(f"   {label}: 1 thread {t1:.3f} s, 2 threads {t2:.3f} s, "
              f"throughput {t1 / t2:.2f}x (bit-identical)")
    print()


# ---------------------------------------------------------------- 3. calculators


def np_autocorrelation(x, sets):
    n, m, v = len(x), x.mean(), x.var()
    lags = [s["lag"] for s in sets]
    return [np.sum((x[: n - k] - m) * (x[k:] - m)) / ((n - k) * v) for k in lags]


def np_agg_autocorrelation(x, sets):
    r = acf(x, adjusted=True, fft=True, nlags=max(s["maxlag"] for s in sets))[1:]
    return [getattr(np, s["f_agg"])(r[: s["maxlag"]]) for s in sets]


def np_partial_autocorrelation(x, sets):
    p = pacf(x, nlags=max(s["lag"] for s in sets), method="ldadjusted")
    return [p[s["lag"]] for s in sets]


def np_fft_coefficient(x, sets):
    spectrum = np.fft.rfft(x)
    pick = {"real": np.real, "imag": np.imag, "abs": np.abs,
            "angle": lambda c: np.angle(c, deg=True)}
    return [pick[s["attr"]](spectrum[s["coeff"]]) for s in sets]


def np_fft_aggregated(x, sets):
    y = np.abs(np.fft.rfft(x))
    k = np.arange(len(y))
    m1, m2, m3, m4 = (np.sum(k**p * y) / np.sum(y) for p in (1, 2, 3, 4))
    v = m2 - m1 * m1
    values = {
        "centroid": m1,
        "variance": v,
        "skew": ((-3 * m1) * v + m3 - m1**3) / v**1.5 if v >= 0.5 else np.nan,
        "kurtosis": (m4 - 4 * m1 * m3 + 6 * m2 * m1 * m1 - 3 * m1) / v**2 if v >= 0.5 else np.nan,
    }
    return [values[s["aggtype"]] for s in sets]


def welch(x):
    return signal.welch(x, nperseg=min(len(x), 256))[1]


def np_spkt_welch_density(x, sets):
    p = welch(x)
    return [p[s["coeff"]] for s in sets]


def histogram_entropy(x, bins):
    counts, _ = np.histogram(x, bins=bins)
    p = counts[counts > 0] / len(x)
    return -np.sum(p * np.log(p))


def np_fourier_entropy(x, sets):
    p = welch(x)
    p = p / p.max()
    return [histogram_entropy(p, s["bins"]) for s in sets]


def np_binned_entropy(x, sets):
    return [histogram_entropy(x, s["max_bins"]) for s in sets]


IDIOMATIC = {
    "autocorrelation": np_autocorrelation,
    "agg_autocorrelation": np_agg_autocorrelation,
    "partial_autocorrelation": np_partial_autocorrelation,
    "fft_coefficient": np_fft_coefficient,
    "fft_aggregated": np_fft_aggregated,
    "spkt_welch_density": np_spkt_welch_density,
    "fourier_entropy": np_fourier_entropy,
    "binned_entropy": np_binned_entropy,
}


def my_plan():
    return [(name, sets) for name, sets in DEFAULT_PLAN if name in MINE]


def make_series(count, length=1000):
    """Noise, a sinusoid and some random walk, in varying proportions."""
    rng = np.random.default_rng(3)
    t = np.arange(length)
    return [rng.normal(size=length) + np.sin(t / rng.uniform(2, 50))
            + rng.normal(size=length).cumsum() * rng.uniform(0, 0.2) for _ in range(count)]


def calculators(repeats, n_series=2000, n_numpy=200, length=1000):
    plan = my_plan()
    series = make_series(n_series, length)
    values, offsets = packed(series)
    ours = np.full(len(plan), np.inf)  # each item inside the plan of all eight
    alone = np.full(len(plan), np.inf)  # each item in a plan of its own
    for _ in range(repeats):
        flat, rows, cols, nanos = vr.extract_batch_timed(values, offsets, plan)
        ours = np.minimum(ours, np.array(nanos) * 1e-9 / n_series)
        for i, item in enumerate(plan):
            (nanos,) = vr.extract_batch_timed(values, offsets, [item])[3]
            alone[i] = min(alone[i], nanos * 1e-9 / n_series)
    matrix = np.array(flat).reshape(rows, cols)
    theirs = np.full(len(plan), np.inf)
    for _ in range(repeats):
        for i, (name, sets) in enumerate(plan):
            fn = IDIOMATIC[name]
            t = time.perf_counter()
            for x in series[:n_numpy]:
                fn(x, sets)
            theirs[i] = min(theirs[i], (time.perf_counter() - t) / n_numpy)
    col, worst = 0, 0.0
    for name, sets in plan:
        fn = IDIOMATIC[name]
        for r in range(20):
            ref = np.array(fn(series[r], sets), dtype=float)
            got = matrix[r, col:col + len(sets)]
            worst = max(worst, float(np.max(np.abs(got - ref) / np.maximum(np.abs(ref), 1.0))))
        col += len(sets)
    print(f"3. the eight calculators, default plan sets, {length}-value series, one thread, "
          f"per series: ours inside the plan of all eight and alone; speed-up = idiomatic / "
          f"alone")
    print(f"   {'calculator':<24} {'sets':>4} {'in plan us':>10} {'alone us':>9} "
          f"{'idiomatic us':>13} {'speed-up':>9}")
    for (name, sets), o, a, t in zip(plan, ours, alone, theirs):
        print(f"   {name:<24} {len(sets):>4} {o * 1e6:>10.2f} {a * 1e6:>9.2f} {t * 1e6:>13.1f}"
              f" {t / a:>8.0f}x")
    print(f"   {'together':<24} {'':>4} {ours.sum() * 1e6:>10.2f} {'':>9} "
          f"{theirs.sum() * 1e6:>13.1f} {theirs.sum() / ours.sum():>8.0f}x")
    print(f"   largest relative difference to the idiomatic values: {worst:.1e}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-length", type=int, default=4096)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--thread-repeats", type=int, default=15,
                        help="alternating rounds of 1 and 2 threads in part 2")
    parser.add_argument("--parts", default="123", help="which of the three parts to run")
    args = parser.parse_args()
    print(f"_varlind_rs {vr.__version__}, numpy {np.__version__}, scipy {scipy.__version__}, "
          f"statsmodels {statsmodels.__version__}, Python {platform.python_version()}, "
          f"{os.cpu_count()} logical CPUs\n")
    if "1" in args.parts:
        transform_sweep(args.max_length, args.repeats)
    if "2" in args.parts:
        threads(args.thread_repeats)
    if "3" in args.parts:
        calculators(args.repeats)


if __name__ == "__main__":
    main()
