"""Rolling-window features: `varlind.roll` against copying the windows out.

    python bench/rolling.py [--values 1000000] [--window 1000] [--step 10]
                            [--plan default] [--threads 0]

One random walk of `--values` values; the windows of `--window` values
ending at its last value and every `--step`-th value before it (99,901
windows with the defaults). Each way runs once, in a fresh interpreter:

  roll    varlind.roll on the walk: the windows are (start, stop) ranges
          over the one array, evaluated in place by extract_windows;
  copied  the windows materialised as one packed array (window after
          window) and evaluated by extract_batch, as varlind.extract
          would evaluate them.

Printed for each: the wall time, the time per window, and the peak resident
size beyond what the process held before the call (the input included
there), set against the result matrix itself. The targets: `roll` needs at
most the result + 100 MB beyond its input, and its time per window is within
10 % of `copied`. Needs `_varlind_rs` and `varlind` importable (from a
source tree: PYTHONPATH=<build dir>:python). With the defaults each run
takes minutes on two cores.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import _varlind_rs
import varlind
from varlind._core.engine import extract_matrix
from varlind.plans import plan_width, resolve_plan

cfg = json.loads(sys.argv[1])
walk = np.cumsum(np.random.default_rng(7).normal(size=cfg["values"]))
plan = resolve_plan(cfg["plan"], _varlind_rs.implemented_calculators())
window, step = cfg["window"], cfg["step"]
# The pools and the calculators' tables exist before anything is measured.
varlind.roll({"warm": walk[: 2 * window]}, window=window, step=window, plan=plan,
             n_threads=cfg["threads"])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.perf_counter()
if cfg["mode"] == "roll":
    features = varlind.roll({"walk": walk}, window=window, step=step, plan=plan,
                            n_threads=cfg["threads"])
    n = len(features)
else:
    ends = np.arange(len(walk) - 1, window - 2, -step)[::-1]
    copied = np.lib.stride_tricks.sliding_window_view(walk, window)[ends + 1 - window].ravel()
    offsets = np.arange(len(ends) + 1, dtype=np.int64) * window
    features = extract_matrix(copied, offsets, plan, cfg["threads"])
    n = len(features)
seconds = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"windows": n, "width": plan_width(plan), "seconds": seconds,
                  "beyond_input_mb": (peak - before) / 1024,
                  "result_mb": n * plan_width(plan) * 8 / 2**20}))
"""


def run(mode: str, args: argparse.Namespace) -> dict:
    cfg = {"mode": mode, "values": args.values, "window": args.window, "step": args.step,
           "plan": args.plan, "threads": args.threads}
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cfg)], capture_output=True,
                         text=True, check=True)
    return dict(json.loads(out.stdout.strip().splitlines()[-1]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--values", type=int, default=1_000_000)
    parser.add_argument("--window", type=int, default=1000)
    parser.add_argument("--step", type=int, default=10)
    parser.add_argument("--plan", default="default")
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=2, help="alternating runs of each (default: 2)")
    args = parser.parse_args()
    print(f"random walk of {args.values:,} values, windows of {args.window:,} every "
          f"{args.step}, plan {args.plan}, threads {args.threads or 'all'}")
    # Alternating runs, the best time of each: the VM's speed drifts by a
    # tenth between runs, which is the size of the difference measured.
    results: dict = {}
    for _ in range(args.repeats):
        for mode in ("roll", "copied"):
            r = run(mode, args)
            if mode not in results or r["seconds"] < results[mode]["seconds"]:
                results[mode] = r
    for mode, r in results.items():
        per_window = r["seconds"] / max(r["windows"], 1) * 1e3
        print(f"  {mode:<7} {r['windows']:>9,} windows x {r['width']} columns: {r['seconds']:8.2f} s, "
              f"{per_window:.3f} ms per window; peak {r['beyond_input_mb']:8.1f} MB beyond the "
              f"input, the result being {r['result_mb']:.1f} MB")
    roll, copied = results["roll"], results["copied"]
    extra = roll["beyond_input_mb"] - roll["result_mb"]
    print(f"  roll needs {extra:.1f} MB beyond input + result (target: at most 100 MB); "
          f"its time per window is {roll['seconds'] / copied['seconds'] - 1:+.1%} against "
          "copied (target: within 10 %)")


if __name__ == "__main__":
    main()
