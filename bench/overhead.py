"""The fixed cost of a call: of `varlind.extract`, and of the native boundary.

    python bench/overhead.py [--repeats 300] [--sections extract,boundary]

extract: on a tiny input (3 series of 5 values) almost all of a call is the Python
work around the native batch call. Prints, best of `--repeats` calls each:
the whole call for the named plans and for a user dict plan, the native
batch call alone on the same input (the part that computes features), and
the difference, which is the fixed cost per call. Also prints what the plan
work costs when nothing is cached (resolving and validating, naming the
columns, asking the module what it implements), the price the cache avoids.

boundary: the native calls alone, on one thread, side by side for the build
on the path and the installed one (the baseline: the same interpreter with
PYTHONPATH cleared), each in processes of its own, alternating, best of all
rounds, in CPU time (on one thread the call's own work, and steadier than
wall time on a busy machine). The default plan comes from the package on
the path and is handed to both. Figures:
  - one call on one 10-value series: `extract_batch` with the plan list
    (what the baseline offers), and `extract_batch_into` with a prepared
    `Plan` into a reused array; also what preparing the `Plan` costs;
  - µs per series on 2,000 series of 15 values: `extract_batch` (its list,
    and the list made into an array, as every caller does), and
    `extract_batch_into` with a `Plan`;
  - peak resident growth of one call whose result is about 100 MB (31,000
    series of 5 values, 407 columns), against the result's own size, in a
    fresh process each: the list made into an array, and `extract_batch_into`
    into a new array.
Builds without `Plan` show "—" for the prepared paths.

Needs `_varlind_rs` and `varlind` importable (from a source tree:
PYTHONPATH=<build dir>:python).
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import numpy as np

import _varlind_rs
import varlind
from varlind import plans
from varlind.names import BRACKETS, MODEL

from timing import best_of

USER_PLAN = {"quantile": [{"q": q} for q in (0.1, 0.5, 0.9)], "autocorrelation": [{"lag": 1}],
             "fft_coefficient": [{"attr": "abs", "coeff": c} for c in range(4)], "mean": [{}]}


def extract_section(repeats: int) -> None:
    data = [np.arange(5.0) + i for i in range(3)]
    values = np.concatenate(data)
    offsets = np.array([0, 5, 10, 15], dtype=np.int64)
    implemented = _varlind_rs.implemented_calculators()

    def ms(fn: object) -> float:
        return best_of(fn, repeats).wall * 1e3  # type: ignore[arg-type]

    print(f"3 series of 5 values, best of {repeats} calls, milliseconds")
    print(f"  {'plan':<22} {'extract':>9} {'native':>9} {'fixed':>9}")
    for label, which in (("default", "default"), ("minimal", "minimal"), ("user dict, 10 columns", USER_PLAN)):
        resolved = plans.resolve_plan(which, implemented)
        whole = ms(lambda: varlind.extract(data, plan=which))
        native = ms(lambda: _varlind_rs.extract_batch(values, offsets, resolved))
        print(f"  {label:<22} {whole:>9.3f} {native:>9.3f} {whole - native:>9.3f}")

    default = plans.resolve_plan("default", implemented)
    comprehensive_like = [(name, [dict(p) for p in sets]) for name, sets in default]
    print("plan work the cache saves, default plan:")
    print(f"  implemented_calculators()        {ms(_varlind_rs.implemented_calculators):9.3f}")
    print(f"  resolve and validate (as a user plan) "
          f"{ms(lambda: plans.resolve_plan(comprehensive_like, implemented)):6.3f}")
    print(f"  column names, model form         {ms(lambda: plans.column_names(default, MODEL)):9.3f}")
    print(f"  column names, bracket form       {ms(lambda: plans.column_names(default, BRACKETS)):9.3f}")


# ------------------------------------------------------- boundary, in a worker

def _packed(n_series: int, length: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    values = np.random.default_rng(seed).normal(size=n_series * length)
    return values, np.arange(0, values.size + 1, length, dtype=np.int64)


def _best_us(fn: Callable[[], Any], seconds: float, per: int = 1) -> float:
    # CPU time of the process: on one thread it is the call's own work, and
    # it does not count the time other processes of a busy machine take.
    return best_of(fn, 1_000_000, min_seconds=seconds).cpu * 1e6 / per


def _timings(plan: List[Any]) -> Dict[str, Optional[float]]:
    """µs figures of one build, one thread."""
    m = _varlind_rs
    prepared = getattr(m, "Plan", None)
    out: Dict[str, Optional[float]] = {k: None for k in ("plan", "one into", "into")}
    one = _packed(1, 10)
    out["one list"] = _best_us(lambda: m.extract_batch(*one, plan, 1), 1.0)
    many_n = 2000
    many = _packed(many_n, 15)
    out["list"] = _best_us(lambda: m.extract_batch(*many, plan, 1), 4.0, many_n)
    out["list array"] = _best_us(
        lambda: np.array(m.extract_batch(*many, plan, 1)[0]).reshape(many_n, -1), 4.0, many_n)
    if prepared is not None:
        out["plan"] = _best_us(lambda: prepared(plan), 0.5)
        p = prepared(plan)
        cells = np.empty((1, p.width))
        out["one into"] = _best_us(lambda: m.extract_batch_into(*one, p, cells, 1), 1.0)
        matrix = np.empty((many_n, p.width))
        out["into"] = _best_us(lambda: m.extract_batch_into(*many, p, matrix, 1), 4.0, many_n)
    return out


def _resident_peak_kib(reset: bool = False) -> int:
    """The process's peak resident size, KiB; with `reset`, the peak is first
    brought down to the present size, so that a transient peak of the imports
    does not hide the call's."""
    if reset:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))


def _peak(plan: List[Any], how: str) -> Dict[str, Optional[float]]:
    """Peak resident growth (MB) of one call with a ~100 MB result."""
    m = _varlind_rs
    if how == "into" and not hasattr(m, "Plan"):
        return {"growth": None, "result": None}
    n_series = 31_000
    values, offsets = _packed(n_series, 5)
    prepared = m.Plan(plan) if how == "into" else None
    width = sum(len(sets) for _, sets in plan)
    before = _resident_peak_kib(reset=True)
    if prepared is not None:
        result = m.extract_batch_into(values, offsets, prepared, np.empty((n_series, width)), 0)
    else:
        result = np.array(m.extract_batch(values, offsets, plan, 0)[0]).reshape(n_series, width)
    growth = (_resident_peak_kib() - before) / 1024
    return {"growth": growth, "result": result.nbytes / 2**20}


def worker(job: Dict[str, Any]) -> None:
    with open(job["plan"], "rb") as f:
        plan = pickle.load(f)
    result = _timings(plan) if job["kind"] == "timings" else _peak(plan, job["how"])
    print(json.dumps(result))


# ----------------------------------------------------- boundary, the coordinator

def _run(job: Dict[str, Any], baseline: bool) -> Dict[str, Any]:
    env = dict(os.environ)
    env["OPENBLAS_NUM_THREADS"] = "1"
    if baseline:
        env.pop("PYTHONPATH", None)
    else:  # the module and the package this process imported
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(_varlind_rs.__file__)),
                                             str(Path(varlind.__file__).resolve().parents[1])])
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _us(v: Optional[float]) -> str:
    return "—" if v is None else f"{v:.1f}"


def boundary_section(rounds: int) -> None:
    default = plans.resolve_plan("default", _varlind_rs.implemented_calculators())
    with tempfile.NamedTemporaryFile(suffix=".pickle", delete=False) as f:
        pickle.dump(default, f)
        plan_file = f.name
    try:
        builds = {"baseline (installed)": True, "this build": False}
        best: Dict[str, Dict[str, float]] = {label: {} for label in builds}
        for _ in range(rounds):
            for label, baseline in builds.items():
                for key, v in _run({"kind": "timings", "plan": plan_file}, baseline).items():
                    if v is not None:
                        best[label][key] = min(v, best[label].get(key, float("inf")))
        peaks = {(label, how): _run({"kind": "peak", "plan": plan_file, "how": how}, baseline)
                 for label, baseline in builds.items() for how in ("list", "into")}
    finally:
        os.unlink(plan_file)

    width = sum(len(s) for _, s in default)
    print(f"\nnative boundary, default plan ({width} columns), one thread, "
          f"best of {rounds} rounds, µs of CPU time")
    print(f"  {'':<48} {'baseline':>10} {'this build':>11}")
    rows = [("one 10-value series, extract_batch, plan list", "one list"),
            ("one 10-value series, extract_batch_into, Plan", "one into"),
            ("  preparing the Plan, once", "plan"),
            ("per 15-value series, extract_batch (list)", "list"),
            ("per 15-value series, extract_batch + np.array", "list array"),
            ("per 15-value series, extract_batch_into, Plan", "into")]
    base, ours = best["baseline (installed)"], best["this build"]
    for text, key in rows:
        print(f"  {text:<48} {_us(base.get(key)):>10} {_us(ours.get(key)):>11}")
    print("peak resident growth of one call, 31,000 series x 5 values (MB; the result's own size in brackets)")
    for how, text in (("list", "extract_batch, list made into an array"),
                      ("into", "extract_batch_into, new array")):
        cells = []
        for label in builds:
            r = peaks[(label, how)]
            cells.append("—" if r["growth"] is None else f"{r['growth']:.0f} ({r['result']:.0f})")
        print(f"  {text:<48} {cells[0]:>10} {cells[1]:>11}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3, help="boundary: rounds per build")
    parser.add_argument("--sections", default="extract,boundary")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    sections = args.sections.split(",")
    if "extract" in sections:
        extract_section(args.repeats)
    if "boundary" in sections:
        boundary_section(args.rounds)


if __name__ == "__main__":
    main()
