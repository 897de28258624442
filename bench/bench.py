"""Throughput of `_varlind_rs.extract_batch` on the demo set.

    python bench/bench.py [--series N]

Prints, in one run:
  1. series/s and values/s of the default plan (all threads);
  2. the speed-up of n_threads=2 over n_threads=1;
  3. the costliest plan items from `extract_batch_timed` (one thread);
  4. the batch call against a plain NumPy loop over the features that NumPy
     expresses directly (the same columns, checked to agree);
  5. the per-call overhead on tiny series;
  6. every plan item on 1000-value series, one thread, next to its NumPy/SciPy
     per-series equivalent (bench/equivalents.py): the item inside the whole
     plan (sharing the per-series work) and alone (paying for it).
Times are the best of a few repeats. Needs `_varlind_rs` and `varlind` on
the path (from a source tree: PYTHONPATH=<build dir>:python).
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

try:
    import varlind  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import _varlind_rs
from varlind.cli.demo import demo_set
from varlind.plans import get_plan, plan_width

sys.path.insert(0, str(Path(__file__).resolve().parent))
from equivalents import EQUIVALENTS  # noqa: E402
from timing import best_of  # noqa: E402

QS = (0.1, 0.25, 0.5, 0.75, 0.9)
NUMPY_PLAN = [
    ("mean", [{}]),
    ("median", [{}]),
    ("variance", [{}]),
    ("standard_deviation", [{}]),
    ("maximum", [{}]),
    ("minimum", [{}]),
    ("sum_values", [{}]),
    ("abs_energy", [{}]),
    ("root_mean_square", [{}]),
    ("quantile", [{"q": q} for q in QS]),
    ("length", [{}]),
]
TIMED_SERIES = 1000
THREAD_REPEATS = 15
TOP = 15


def numpy_features(series):
    """The NUMPY_PLAN columns, one NumPy call per feature and series."""
    rows = []
    for s in series:
        rows.append(
            [np.mean(s), np.median(s), np.var(s), np.std(s), np.max(s), np.min(s), np.sum(s),
             np.dot(s, s), np.sqrt(np.mean(s * s)), *np.quantile(s, QS), float(len(s))]
        )
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=3000, help="demo series (default: 3000)")
    args = parser.parse_args()

    ids, values, offsets = demo_set(args.series)
    n, n_values = len(ids), len(values)
    implemented = _varlind_rs.implemented_calculators()
    plan = get_plan("default", implemented)
    width = plan_width(plan)
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count()
    print(f"_varlind_rs {_varlind_rs.__version__}, numpy {np.__version__}, "
          f"Python {platform.python_version()}, {cpus} logical CPUs available")
    print(f"demo set: {n} series, {n_values:,} values (lengths 50..500)")
    print(f"default plan: {len(plan)} calculators implemented of 74, {width} columns\n")

    def batch(threads, p=plan, o=offsets):
        return lambda: _varlind_rs.extract_batch(values, o, p, threads)

    t_all, _, _ = best_of(batch(0))
    print("1. extract_batch, default plan, all threads (n_threads=0)")
    print(f"   {t_all:.3f} s: {n / t_all:,.0f} series/s, {n_values / t_all:,.0f} values/s, "
          f"{n * width / t_all:,.0f} cells/s\n")

    # One and two threads alternate, so that a slow spell of the machine
    # weighs on both; the best of each, and the processor time of all
    # threads in that run.
    best = {1: (float("inf"), 0.0), 2: (float("inf"), 0.0)}
    results = {}
    for _ in range(THREAD_REPEATS):
        for k in (1, 2):
            c0, t0 = time.process_time(), time.perf_counter()
            results[k] = batch(k)()
            wall, cpu = time.perf_counter() - t0, time.process_time() - c0
            if wall < best[k][0]:
                best[k] = (wall, cpu)
            results[k] = None if k == 1 else results[k]
    (t1, c1), (t2, c2) = best[1], best[2]
    assert np.array_equal(np.array(batch(1)()[0]), np.array(results[2][0]), equal_nan=True)
    t_list, _, _ = best_of(np.full(n * width, np.nan).tolist)
    print(f"2. threads, default plan, best of {THREAD_REPEATS} alternating runs")
    print(f"   n_threads=1: {t1:.3f} s ({n / t1:,.0f} series/s), processor time {c1:.3f} s")
    print(f"   n_threads=2: {t2:.3f} s ({n / t2:,.0f} series/s), processor time {c2:.3f} s")
    print(f"   speed-up 2 vs 1: {t1 / t2:.2f}x; the result list of {n * width:,} floats, built "
          f"on one thread, takes about {t_list:.3f} s of that\n")

    sample = offsets[: min(n, TIMED_SERIES) + 1]
    _, n_timed, _, ns = _varlind_rs.extract_batch_timed(values, sample, plan)
    total = sum(ns) or 1
    print(f"3. extract_batch_timed, first {n_timed} series, one thread: "
          f"{total / 1e9:.3f} s in compute; costliest {min(TOP, len(plan))} items")
    w = max(len(name) for name, _ in plan)
    print(f"   {'calculator':<{w}} {'sets':>4} {'ms':>9} {'us/series':>10} {'share':>6}")
    for t, k in sorted(zip(ns, range(len(plan))), key=lambda x: (-x[0], x[1]))[:TOP]:
        name, sets = plan[k]
        print(f"   {name:<{w}} {len(sets):>4} {t / 1e6:>9.2f} {t / 1e3 / n_timed:>10.2f} {t / total:>6.1%}")
    print()

    missing = [name for name, _ in NUMPY_PLAN if name not in implemented]
    if missing:
        print(f"4. skipped: not implemented in this build: {', '.join(missing)}")
        return
    simple = NUMPY_PLAN
    series = [values[offsets[i] : offsets[i + 1]] for i in range(n)]
    t_np, _, rows = best_of(lambda: numpy_features(series))
    t_b1, _, r_b1 = best_of(batch(1, simple))
    t_b0, _, _ = best_of(batch(0, simple))
    ours = np.reshape(r_b1[0], (r_b1[1], r_b1[2]))
    theirs = np.array(rows, dtype=np.float64)
    scale = np.maximum(np.abs(theirs), 1.0)
    agree = float(np.max(np.abs(ours - theirs) / scale))
    print(f"4. vs a NumPy loop (`for s in series: [np.mean(s), ...]`), "
          f"{plan_width(simple)} columns: mean, median, variance, std, max, min, sum, "
          f"abs_energy, rms, quantile q={','.join(map(str, QS))}, length")
    print(f"   NumPy loop:              {t_np:.3f} s ({n / t_np:,.0f} series/s)")
    print(f"   extract_batch, 1 thread: {t_b1:.3f} s ({n / t_b1:,.0f} series/s), "
          f"{t_np / t_b1:.1f}x faster")
    print(f"   extract_batch, all:      {t_b0:.3f} s ({n / t_b0:,.0f} series/s), "
          f"{t_np / t_b0:.1f}x faster")
    print(f"   largest relative difference to NumPy: {agree:.1e}\n")

    overhead()
    items_vs_numpy(plan)


def items_vs_numpy(plan, n_series=300, length=1000):
    """Per plan item: ours inside the whole plan, ours alone, and NumPy."""
    rng = np.random.default_rng(9)
    series = [np.cumsum(rng.normal(size=length)) if i % 2 else rng.normal(size=length)
              for i in range(n_series)]
    values = np.concatenate(series)
    offsets = np.arange(0, values.size + 1, length, dtype=np.int64)

    def timed(p):
        best = None
        for _ in range(5):
            ns = _varlind_rs.extract_batch_timed(values, offsets, p)[3]
            best = ns if best is None else [min(a, b) for a, b in zip(best, ns)]
        return [t / 1e3 / n_series for t in best]

    in_plan = timed(plan)
    print(f"\n6. per item, {n_series} series of {length} values, one thread: whole default plan "
          f"{sum(in_plan):.1f} us/series")
    w = max(len(name) for name, _ in plan)
    print(f"   {'calculator':<{w}} {'sets':>4} {'in plan':>8} {'alone':>8} {'NumPy':>9} "
          f"{'NumPy/alone':>11}   (us/series)")
    slow, alone = [], {}
    for (name, sets), t_plan in zip(plan, in_plan):
        (t_alone,) = timed([(name, sets)])
        alone[name] = t_alone
        fn = EQUIVALENTS.get(name)
        if fn is None:
            print(f"   {name:<{w}} {len(sets):>4} {t_plan:>8.2f} {t_alone:>8.2f} {'-':>9}")
            continue
        t_np, _, _ = best_of(lambda: [fn(x, sets) for x in series], repeats=5, min_seconds=0.3)
        t_np = t_np * 1e6 / n_series
        ratio = t_np / t_alone if t_alone > 0 else float("inf")
        if ratio < 3:
            slow.append(name)
        print(f"   {name:<{w}} {len(sets):>4} {t_plan:>8.2f} {t_alone:>8.2f} {t_np:>9.2f} "
              f"{ratio:>10.1f}x")
    print(f"   items less than 3x faster than NumPy alone: {', '.join(slow) or 'none'}")
    if "median" in alone and "length" in alone:
        print(f"   the shared sorted copy of {length} values (median alone, less length alone): "
              f"{alone['median'] - alone['length']:.2f} us")


def overhead(n_series=200_000, length=8):
    """Cheap calculators on short series: how the time splits between the
    calculator calls and building the Python result list."""
    cheap = [(name, [{}]) for name in ("mean", "length", "maximum", "minimum", "sum_values")]
    values = np.random.default_rng(7).normal(size=n_series * length)
    offsets = np.arange(0, values.size + 1, length, dtype=np.int64)
    cells = n_series * len(cheap)
    t1, _, result = best_of(lambda: _varlind_rs.extract_batch(values, offsets, cheap, 1))
    t0, _, _ = best_of(lambda: _varlind_rs.extract_batch(values, offsets, cheap, 0))
    del result
    nan_row = np.full(cells, np.nan)
    t_list, _, _ = best_of(nan_row.tolist)
    print(f"5. per-call overhead: {n_series:,} series of {length} values, "
          f"{len(cheap)} cheap single-valued calculators ({cells:,} cells)")
    print(f"   extract_batch, 1 thread: {t1 / cells * 1e9:5.1f} ns/cell; all threads: "
          f"{t0 / cells * 1e9:5.1f} ns/cell")
    print(f"   building a list of as many floats alone: {t_list / cells * 1e9:5.1f} ns/cell")
    print(f"   so the calculator calls take about {(t1 - t_list) / cells * 1e9:4.1f} ns/cell on one "
          f"thread, {(t0 - t_list) / cells * 1e9:4.1f} ns/cell on all")


if __name__ == "__main__":
    main()
