"""How the cost of the named plans grows with the data.

    python bench/scaling.py [--sizes 1e3,1e4,1e5,1e6] [--baseline DIR] [--sections ...]

Sections, all on one thread unless stated:
  growth   one random-walk-plus-noise series per length (10^3 .. 10^6 by
           default) through the default and the comprehensive plan: whole-plan
           time, peak resident memory and the time of every plan item, with
           the growth factor per decade. Each (plan, length) runs in a fresh
           process, so the peak memory is that evaluation's own.
  mix      the default and the comprehensive plan per 1000-value series on
           200 series, half random walks and half white noise: ms per series,
           the costliest items, and n_threads=2 against n_threads=1.
  tiny     the default plan on 7,680 series of 7 to 29 values, and on 7,680
           of 15 values: µs per series and the costliest items.
  audit    parameter sets that once held one call for seconds or minutes
           (huge "n", "m", "r", "k", data that made the unit-root search
           slow): the time of each, one call each.

--baseline DIR (with --baseline-sizes for a build too slow at the largest
lengths) runs every section a second time with the `_varlind_rs` found
in DIR (for instance a copy of the previous build) and prints both side by
side. Needs `_varlind_rs` and `varlind` on the path (from a source tree:
PYTHONPATH=<build dir>:python). --plan-file FILE.json times a plan of one's
own in place of the named plan "comprehensive".
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from typing import Any, Dict, List, Optional

# NumPy's BLAS threads would otherwise wait on the CPUs the batches use.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from harness import fmt_s, named_plan, pack, peak_rss_mb, run_json

TIMEOUT = 900.0


# ----------------------------------------------------------------- in a worker

def random_walk_plus_noise(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.normal(size=n)) + rng.normal(size=n)


def _timed(values: np.ndarray, offsets: np.ndarray, plan: List[Any], repeats: int) -> Dict[str, Any]:
    """Best whole-batch time over `repeats` and the per-item nanoseconds of
    that best run, summed over items of the same calculator name."""
    import _varlind_rs as vr

    best, items = float("inf"), {}
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = vr.extract_batch_timed(values, offsets, plan)
        dt = time.perf_counter() - t0
        # The result is freed after the clock stops: the call's cost is to
        # make it, and the caller frees it whenever it drops it.
        nanos = result[3]
        del result
        if dt < best:
            best, items = dt, {}
            for (name, _sets), ns in zip(plan, nanos):
                items[name] = items.get(name, 0) + ns
    return {"seconds": best, "items": items}


def worker(args: argparse.Namespace) -> None:
    job = json.loads(args.worker)
    plan = named_plan(job["plan"], args.plan_file)
    kind = job["kind"]
    out: Dict[str, Any] = {}
    if kind == "growth":
        x = random_walk_plus_noise(job["n"], seed=job["n"])
        values, offsets = pack([x])
        repeats = 3 if job["n"] <= 10**4 else 1
        out = _timed(values, offsets, plan, repeats)
        out["rss_mb"] = peak_rss_mb()
    elif kind == "mix":
        rng = np.random.default_rng(1)
        series = [np.cumsum(rng.normal(size=1000)) if i % 2 == 0 else rng.normal(size=1000)
                  for i in range(job["count"])]
        values, offsets = pack(series)
        out = _timed(values, offsets, plan, 3)
        import _varlind_rs as vr

        # One and two threads take turns, so that a slow spell of a shared
        # machine falls on both rather than on one of them.
        best = {1: float("inf"), 2: float("inf")}
        for _ in range(7):
            for threads in (1, 2):
                t0 = time.perf_counter()
                result = vr.extract_batch(values, offsets, plan, n_threads=threads)
                best[threads] = min(best[threads], time.perf_counter() - t0)
                del result
        for threads, seconds in best.items():
            out[f"threads_{threads}"] = seconds
    elif kind == "tiny":
        rng = np.random.default_rng(2)
        if job.get("length"):
            lengths = np.full(job["count"], job["length"])
        else:
            lengths = rng.integers(7, 30, size=job["count"])
        kinds = ("noise", "walk", "sine")
        series = []
        for i, n in enumerate(lengths):
            k = kinds[i % 3]
            if k == "noise":
                series.append(rng.normal(size=int(n)))
            elif k == "walk":
                series.append(np.cumsum(rng.normal(size=int(n))))
            else:
                series.append(np.sin(0.5 * np.arange(int(n))) + rng.normal(0, 0.1, int(n)))
        values, offsets = pack(series)
        out = _timed(values, offsets, plan, 7)
    elif kind == "audit":
        import _varlind_rs as vr

        case = AUDIT[job["case"]]
        x = eval(case["x"], {"np": np})  # noqa: S307 - the table below, not user input
        t0 = time.perf_counter()
        try:
            vr.compute_feature(case["name"], np.ascontiguousarray(x, dtype=np.float64), case["params"])
            status = "ok"
        except MemoryError:
            status = "MemoryError"
        out = {"seconds": time.perf_counter() - t0, "status": status, "rss_mb": peak_rss_mb()}
    print(json.dumps(out))


# Parameter sets that once held one call for tens of seconds.
AUDIT: Dict[str, Dict[str, Any]] = {
    "number_cwt_peaks n=10^4, 1000 values": {
        "name": "number_cwt_peaks", "params": [{"n": 10**4}],
        "x": "np.random.default_rng(0).normal(size=1000)"},
    "number_cwt_peaks n=10^6, 1000 values": {
        "name": "number_cwt_peaks", "params": [{"n": 10**6}],
        "x": "np.random.default_rng(0).normal(size=1000)"},
    "friedrich_coefficients m=4096 r=16, 6 values": {
        "name": "friedrich_coefficients", "params": [{"m": 4096, "r": 16, "coeff": 0}],
        "x": "np.array([0.3, -1.2, 2.5, 0.7, -0.4, 1.9])"},
    "friedrich_coefficients m=2^20 r=16, 6 values": {
        "name": "friedrich_coefficients", "params": [{"m": 2**20, "r": 16, "coeff": 0}],
        "x": "np.array([0.3, -1.2, 2.5, 0.7, -0.4, 1.9])"},
    "max_langevin_fixed_point m=300 r=999, 1000 values": {
        "name": "max_langevin_fixed_point", "params": [{"m": 300, "r": 999}],
        "x": "np.random.default_rng(0).normal(size=1000)"},
    "max_langevin_fixed_point m=2^62 r=2, 1000 values": {
        "name": "max_langevin_fixed_point", "params": [{"m": 2**62, "r": 2}],
        "x": "np.random.default_rng(0).normal(size=1000)"},
    "ar_coefficient k=499, 1000 values": {
        "name": "ar_coefficient", "params": [{"k": 499, "coeff": 0}],
        "x": "np.random.default_rng(0).normal(size=1000)"},
    "ar_coefficient k=1..199, 1000 values": {
        "name": "ar_coefficient", "params": [{"k": k, "coeff": 0} for k in range(1, 200)],
        "x": "np.random.default_rng(0).normal(size=1000)"},
    "augmented_dickey_fuller -arange(51533)": {
        "name": "augmented_dickey_fuller", "params": [{"attr": "teststat"}],
        "x": "-np.arange(51533.)"},
    "augmented_dickey_fuller arange(10000)": {
        "name": "augmented_dickey_fuller", "params": [{"attr": "teststat"}],
        "x": "np.arange(10000.)"},
    "augmented_dickey_fuller sin(0.7 t), 12475 values": {
        "name": "augmented_dickey_fuller", "params": [{"attr": "teststat"}],
        "x": "np.sin(0.7 * np.arange(12475))"},
    "augmented_dickey_fuller noise, 170000 values": {
        "name": "augmented_dickey_fuller", "params": [{"attr": "teststat"}],
        "x": "np.random.default_rng(0).normal(size=170000)"},
}


# ------------------------------------------------------------- the coordinator

def run_job(job: Dict[str, Any], module_dir: Optional[str], plan_file: Optional[str]) -> Dict[str, Any]:
    argv = [sys.executable, __file__, "--worker", json.dumps(job)]
    if plan_file:
        argv += ["--plan-file", plan_file]
    return run_json(argv, module_dir, TIMEOUT)


def _growth(args: argparse.Namespace, builds: Dict[str, Optional[str]]) -> None:
    for plan in ("default", "comprehensive"):
        for label, module_dir in builds.items():
            text = args.baseline_sizes if module_dir and args.baseline_sizes else args.sizes
            sizes = [int(float(s)) for s in text.split(",")]
            runs = {n: run_job({"kind": "growth", "plan": plan, "n": n}, module_dir, args.plan_file)
                    for n in sizes}
            print(f"\n## {plan} plan, one series, one thread — {label}\n")
            print("| n | whole plan | peak RSS |")
            print("|---|---|---|")
            for n in sizes:
                r = runs[n]
                if "error" in r:
                    print(f"| {n:,} | {r['error']} | — |")
                else:
                    print(f"| {n:,} | {fmt_s(r['seconds'])} | {r['rss_mb']:.0f} MB |")
            names = sorted({k for r in runs.values() for k in r.get("items", {})},
                           key=lambda k: -max(r.get("items", {}).get(k, 0) for r in runs.values()))
            head = " | ".join(f"{n:,}" for n in sizes)
            print(f"\n| item | {head} | largest growth per decade |")
            print("|---|" + "---|" * len(sizes) + "---|")
            for name in names[: args.top]:
                ts = [runs[n].get("items", {}).get(name) for n in sizes]
                cells = " | ".join(fmt_s(t / 1e9) if t is not None else "—" for t in ts)
                growth = []
                for (a, ta), (b, tb) in zip(zip(sizes, ts), zip(sizes[1:], ts[1:])):
                    if ta and tb:
                        growth.append((tb / ta) ** (1.0 / np.log10(b / a)))
                g = f"×{max(growth):.0f}" if growth else "—"
                print(f"| {name} | {cells} | {g} |")


def _mix(args: argparse.Namespace, builds: Dict[str, Optional[str]]) -> None:
    count = 200
    print(f"\n## {count} series of 1000 values (half random walks, half white noise)\n")
    print("| plan | build | ms per series, 1 thread | 2 threads | speed-up | costliest items (µs per series) |")
    print("|---|---|---|---|---|---|")
    for plan in ("default", "comprehensive"):
        for label, module_dir in builds.items():
            r = run_job({"kind": "mix", "plan": plan, "count": count}, module_dir, args.plan_file)
            if "error" in r:
                print(f"| {plan} | {label} | {r['error']} | | | |")
                continue
            top = sorted(r["items"].items(), key=lambda kv: -kv[1])[:6]
            items = ", ".join(f"{k} {v / 1e3 / count:.0f}" for k, v in top)
            print(f"| {plan} | {label} | {r['threads_1'] / count * 1e3:.3f} | "
                  f"{r['threads_2'] / count * 1e3:.3f} | ×{r['threads_1'] / r['threads_2']:.2f} | {items} |")


def _tiny(args: argparse.Namespace, builds: Dict[str, Optional[str]]) -> None:
    count = 7680
    print(f"\n## default plan, {count} series of 7 to 29 values or of 15 values (noise, walks, "
          "noisy sines), one thread\n")
    print("| series | build | µs per series | costliest items (µs per series) |")
    print("|---|---|---|---|")
    for length, label_len in ((None, "7 to 29 values"), (15, "15 values")):
        for label, module_dir in builds.items():
            job = {"kind": "tiny", "plan": "default", "count": count, "length": length}
            r = run_job(job, module_dir, args.plan_file)
            if "error" in r:
                print(f"| {label_len} | {label} | {r['error']} | |")
                continue
            top = sorted(r["items"].items(), key=lambda kv: -kv[1])[:6]
            items = ", ".join(f"{k} {v / 1e3 / count:.1f}" for k, v in top)
            print(f"| {label_len} | {label} | {r['seconds'] / count * 1e6:.1f} | {items} |")


def _audit(args: argparse.Namespace, builds: Dict[str, Optional[str]]) -> None:
    labels = list(builds)
    print("\n## one call per case (parameter sets that once took seconds to minutes)\n")
    print("| case | " + " | ".join(labels) + " |")
    print("|---|" + "---|" * len(labels))
    for case in AUDIT:
        cells = []
        for label in labels:
            r = run_job({"kind": "audit", "plan": "default", "case": case}, builds[label], args.plan_file)
            if "error" in r:
                cells.append(r["error"])
            else:
                extra = "" if r["status"] == "ok" else f" ({r['status']})"
                cells.append(f"{fmt_s(r['seconds'])}{extra}")
        print(f"| {case} | " + " | ".join(cells) + " |")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1e3,1e4,1e5,1e6")
    ap.add_argument("--sections", default="growth,mix,tiny,audit")
    ap.add_argument("--baseline", help="a directory holding another build of _varlind_rs")
    ap.add_argument("--baseline-sizes", help="the lengths for the baseline's growth section "
                    "(default: --sizes), for a build too slow for the longest series")
    ap.add_argument("--plan-file", help="a plan as a JSON file, timed in place of "
                    "the package's named plan \"comprehensive\"")
    ap.add_argument("--top", type=int, default=12)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return 0
    builds: Dict[str, Optional[str]] = {"this build": None}
    if args.baseline:
        builds["baseline"] = args.baseline
    sections = {"growth": _growth, "mix": _mix, "tiny": _tiny, "audit": _audit}
    for name in args.sections.split(","):
        sections[name](args, builds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
