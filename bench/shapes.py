"""A zoo of series shapes: what every plan item costs on each, against white noise.

    python bench/shapes.py [--kinds noise,sine,...] [--lengths 100,1000,10000]
                           [--plans default,comprehensive] [--baseline DIR]
                           [--json OUT] [--seeds 5] [--repeats 3] [--timeout 10]

The cost of a calculator should follow the size of its data, not its shape.
Each kind below is drawn at each length with several seeds; every plan item
(a calculator with all its parameter sets in the plan) is timed per series
by `_varlind_rs.extract_batch_timed` on one thread, and divided by its cost
on white noise of the same length. Per series an item's time is the best of
--repeats runs (a series that takes over 0.2 s runs once); the figure for a
kind is the mean over its seeds, which is what a batch of such series pays.
The whole plan is the sum of its items. White noise of the same seeds is
timed in the same process, series by series in turn with the kind, and each
kind is divided by that. What is found over the limit is timed again in
--repeats-again runs per series (leaving out the items slower than 20 ms on
every series, which a stall cannot explain), and the lower figure kept.

Limits: an item is over when it costs more than 3 times its white-noise cost
and more than 20 µs above it; a whole plan when it costs more than twice.
The summary lists every (kind, length, item) over, with the parameter set
that costs the most alone (--no-split skips that) and how much of the sets'
summed excess it carries.

Each (kind, length) runs in its own process. A series that runs longer than
--timeout seconds has the process killed: the plan is then "> timeout" for
that kind, its items are timed one by one on that series to find those that
overrun, the others again in the plan without those (where they share what
one item computed for another), and no further seed of it is tried. --budget bounds the seconds
spent on one (kind, plan) before the remaining seeds are left out.

--baseline DIR runs the same zoo with the `_varlind_rs` found in DIR and
prints both side by side. Needs `_varlind_rs` and `varlind` on the path
(from a source tree: PYTHONPATH=<build dir>:python). "comprehensive" is the
package's plan of that name where it has one, else the file beside the
checkout, or --plan-file.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
import zlib
from functools import lru_cache
from typing import Any, Callable, Dict, List, Optional, Tuple

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from harness import named_plan, stream_json  # noqa: E402

# Over the limit: more than ITEM_RATIO times white noise's cost and more than
# ITEM_FLOOR_NS above it (below that an item is too cheap to matter); a
# whole plan over PLAN_RATIO times.
ITEM_RATIO, ITEM_FLOOR_NS, PLAN_RATIO = 3.0, 20_000.0, 2.0
SLOW_RUN = 0.2  # seconds: a series this slow is not run again for a better time
REPEATS_CAP = 1.0  # seconds: nor one that has taken this long in its runs so far
WARM_SEED = 10**6
TIMEOUT = math.inf  # a unit that overran, in the tables of nanoseconds


# ------------------------------------------------------------------ the kinds

def _noise(n: int, rng: np.random.Generator) -> np.ndarray:
    return rng.normal(size=n)


def _walk(n: int, rng: np.random.Generator) -> np.ndarray:
    return np.cumsum(rng.normal(size=n))


def _sine(n: int, rng: np.random.Generator) -> np.ndarray:
    period, phase = rng.uniform(10.0, 50.0), rng.uniform(0.0, 2 * np.pi)
    return np.sin(2 * np.pi * np.arange(n) / period + phase)


def _periodic(period: int) -> Callable[[int, np.random.Generator], np.ndarray]:
    def make(n: int, rng: np.random.Generator) -> np.ndarray:
        return np.tile(rng.normal(size=period), n // period + 1)[:n]
    return make


def _constant(n: int, rng: np.random.Generator) -> np.ndarray:
    return np.full(n, round(rng.uniform(-100.0, 100.0), 2))


def _steps(n: int, rng: np.random.Generator) -> np.ndarray:
    edges = np.sort(rng.integers(1, n, size=rng.integers(1, 5)))
    levels = np.round(rng.normal(0.0, 5.0, size=len(edges) + 1), 2)
    return levels[np.searchsorted(edges, np.arange(n), side="right")]


def _runs(n: int, rng: np.random.Generator) -> np.ndarray:
    lengths = rng.geometric(0.1, size=n)
    labels = np.repeat(np.arange(n), lengths)[:n]
    return rng.integers(0, 10, size=n)[labels].astype(np.float64)


def _zero_inflated(n: int, rng: np.random.Generator) -> np.ndarray:
    x = np.zeros(n)
    hit = rng.random(n) < 0.1
    x[hit] = 1 + rng.poisson(3.0, size=int(hit.sum()))
    return x


def _poisson(n: int, rng: np.random.Generator) -> np.ndarray:
    return rng.poisson(2.0, size=n).astype(np.float64)


def _quantised(n: int, rng: np.random.Generator) -> np.ndarray:
    return np.round(rng.normal(size=n), 1)


def _level(level: float) -> Callable[[int, np.random.Generator], np.ndarray]:
    def make(n: int, rng: np.random.Generator) -> np.ndarray:
        return level + rng.normal(size=n)
    return make


def _trend(n: int, rng: np.random.Generator) -> np.ndarray:
    return 10.0 * np.arange(n) / n + rng.normal(size=n)


def _spikes(n: int, rng: np.random.Generator) -> np.ndarray:
    x = np.zeros(n)
    where = rng.choice(n, size=max(2, n // 100), replace=False)
    x[where] = rng.uniform(5.0, 50.0, size=len(where))
    return x


def _late(n: int, rng: np.random.Generator) -> np.ndarray:
    x = np.zeros(n)
    tail = max(3, n // 10)
    x[n - 1 - rng.choice(tail, size=3, replace=False)] = rng.integers(1, 10, size=3)
    return x


@lru_cache(maxsize=1)
def co2_monthly() -> np.ndarray:
    """The Mauna Loa CO2 record that statsmodels ships (weekly, 1958-2001),
    as monthly means, the months without a measurement interpolated."""
    from statsmodels.datasets import co2

    weekly = co2.load_pandas().data["co2"]
    return weekly.resample("MS").mean().interpolate().to_numpy(dtype=np.float64)


def _co2(n: int, rng: np.random.Generator) -> np.ndarray:
    record = co2_monthly()
    size = len(record)
    if n <= size:
        start = int(rng.integers(0, size - n + 1))
        return record[start:start + n].copy()
    # Longer than the record: copies laid end to end, each raised by the
    # record's rise plus one mean monthly step, so the trend runs on without
    # a jump at the seams; the window starts at a random month of the first.
    step = (record[-1] - record[0]) / (size - 1)
    rise = record[-1] - record[0] + step
    copies = -(-(n + size) // size)
    tiled = np.concatenate([record + c * rise for c in range(copies)])
    start = int(rng.integers(0, size))
    return tiled[start:start + n].copy()


KINDS: Dict[str, Tuple[str, Callable[[int, np.random.Generator], np.ndarray]]] = {
    "noise": ("white noise, N(0, 1): the reference", _noise),
    "walk": ("random walk of N(0, 1) steps", _walk),
    "sine": ("exact sine, period 10 to 50, random phase", _sine),
    "per2": ("a random N(0, 1) pattern of period 2, repeated exactly", _periodic(2)),
    "per3": ("the same, period 3", _periodic(3)),
    "per7": ("the same, period 7", _periodic(7)),
    "per12": ("the same, period 12", _periodic(12)),
    "per52": ("the same, period 52", _periodic(52)),
    "const": ("one value (two decimals, -100 to 100) throughout", _constant),
    "steps": ("1 to 4 steps between levels of N(0, 25)", _steps),
    "runs": ("constant runs of geometric length (mean 10) at integer levels 0 to 9", _runs),
    "zinfl": ("zero-inflated counts: 90 % zeros, else 1 + Poisson(3)", _zero_inflated),
    "pois": ("small counts, Poisson(2)", _poisson),
    "quant": ("N(0, 1) rounded to one decimal", _quantised),
    "lvl1e3": ("10^3 + N(0, 1)", _level(1e3)),
    "lvl1e6": ("10^6 + N(0, 1)", _level(1e6)),
    "trend": ("a rise of 10 over the series + N(0, 1)", _trend),
    "spikes": ("zeros with isolated spikes of 5 to 50 (1 % of the values, at least 2)", _spikes),
    "late3": ("zeros with 3 counts of 1 to 9 in the last tenth (demand that starts late)", _late),
    "co2": ("windows of the monthly CO2 record (526 months; tiled beyond)", _co2),
}


# Windows of a real record differ more from one another than draws of a
# model: more of them.
SEED_FACTOR = {"co2": 6}


def series(kind: str, n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng([zlib.crc32(kind.encode()), n, seed])
    return np.ascontiguousarray(KINDS[kind][1](n, rng), dtype=np.float64)


# ----------------------------------------------------------------- in a worker
#
# A unit is one series (kind, seed) through a plan; or through one item of it
# ("item"), or one parameter set of that item ("set"); or through the plan
# without some of its items ("without"): the items that overran alone on a
# series where the plan overran (stage "rest"), or those slower than
# SLOW_ITEM_NS when the cheap ones are timed again (stage "confirm"). Units
# of one budget group share --budget seconds; the first seed and units marked
# "keep" always run.

Unit = Dict[str, Any]
# (plan, length, kind) -> the mean cost per series of the whole plan and of each item
Table = Dict[Tuple[str, int, str], Optional[Dict[str, Any]]]
SLOW_ITEM_NS = 20e6


def _series_of(u: Unit) -> str:
    # White noise timed beside a kind, as its reference, is kept apart from
    # white noise timed on its own.
    return f"{u['kind']}@{u['ref']}" if u.get("ref") else u["kind"]


def line_of(u: Unit) -> str:
    """All that names a unit but its seed."""
    tail = f"|{u['stage']}" if u.get("stage") else ""
    return f"{u['n']}|{_series_of(u)}|{u['plan']}|{u.get('item')}|{u.get('set')}{tail}"


def budget_group(u: Unit) -> str:
    tail = f"|{u['stage']}" if u.get("stage") else ""
    return f"{u['n']}|{_series_of(u)}|{u['plan']}|{u.get('item')}{tail}"


def key_of(u: Unit) -> str:
    return f"{line_of(u)}|{u['seed']}"


def _measure(x: np.ndarray, plan: List[Any], repeats: int) -> Tuple[List[int], float]:
    """Per-item best nanoseconds over the repeats, and the seconds spent."""
    import _varlind_rs as vr

    offsets = np.array([0, len(x)], dtype=np.int64)
    best: Optional[List[int]] = None
    spent = 0.0
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = vr.extract_batch_timed(x, offsets, plan)
        dt = time.perf_counter() - t0
        nanos = list(result[3])
        del result
        spent += dt
        best = nanos if best is None else [min(a, b) for a, b in zip(best, nanos)]
        if dt > SLOW_RUN or spent > REPEATS_CAP:
            break
    assert best is not None
    return best, spent


def worker(job: Dict[str, Any]) -> None:
    n, repeats, budget = job["length"], job["repeats"], job["budget"]
    spent: Dict[str, float] = dict(job["spent"])
    plans: Dict[str, List[Any]] = {}

    def emit(**fields: Any) -> None:
        print(json.dumps(fields), flush=True)

    for u in job["units"]:
        group = budget_group(u)
        if spent.get(group, 0.0) >= budget and u["seed"] > 0 and not u.get("keep"):
            emit(ev="skip", unit=u)
            continue
        name = u["plan"]
        if name not in plans:
            plans[name] = [(item, list(sets)) for item, sets in named_plan(name, job["plan_file"])]
            # The first call of a process builds its transform plans, tables
            # and pools: not the cost of any one series.
            emit(ev="start", unit=u, warmup=True)
            _measure(series("noise", n, WARM_SEED), plans[name], 1)
            emit(ev="plan", plan=name, items=plans[name])
        plan = plans[name]
        if u.get("item") is not None:
            item, sets = plan[u["item"]]
            plan = [(item, sets if u.get("set") is None else [sets[u["set"]]])]
        elif u.get("stage"):
            plan = [it for j, it in enumerate(plan) if j not in u["without"]]
        x = series(u["kind"], n, u["seed"])
        emit(ev="start", unit=u)
        nanos, seconds = _measure(x, plan, repeats)
        spent[group] = spent.get(group, 0.0) + seconds
        emit(ev="done", unit=u, ns=nanos, seconds=seconds)


# ------------------------------------------------------------- the coordinator

class Runner:
    """Runs units in worker processes of one build, restarting past a unit
    that overran. `results` maps a unit's key to its per-item nanoseconds
    (TIMEOUT for a unit that overran; for a plan run without some items, the
    others'), `without` the items such a run left out; `plans` holds each
    plan's items as the worker resolved them."""

    def __init__(self, module_dir: Optional[str], args: argparse.Namespace) -> None:
        self.module_dir, self.args = module_dir, args
        self.results: Dict[str, List[float]] = {}
        self.without: Dict[str, List[int]] = {}
        self.errors: Dict[str, str] = {}
        self.plans: Dict[str, List[Any]] = {}

    def run(self, n: int, units: List[Unit], repeats: Optional[int] = None) -> None:
        pending: List[Unit] = [dict(u, n=n) for u in units]
        spent: Dict[str, float] = {}
        while pending:
            for u in pending:
                if u.get("stage") == "rest":
                    u["without"] = [j for j in range(len(self.plans[u["plan"]]))
                                    if self.results.get(key_of(dict(u, item=j, stage=None))) == [TIMEOUT]]
            job = {"length": n, "units": pending, "spent": spent,
                   "repeats": repeats or self.args.repeats, "budget": self.args.budget,
                   "plan_file": self.args.plan_file}
            argv = [sys.executable, __file__, "--worker"]
            lines, overran, error = stream_json(argv, self.module_dir, self.args.timeout,
                                                json.dumps(job).encode())
            handled: set = set()
            last_start: Optional[Dict[str, Any]] = None
            for msg in lines:
                if msg["ev"] == "start":
                    last_start = msg
                elif msg["ev"] == "plan":
                    self.plans.setdefault(msg["plan"], msg["items"])
                elif msg["ev"] == "done":
                    u = msg["unit"]
                    self.results[key_of(u)] = [float(v) for v in msg["ns"]]
                    if u.get("stage"):
                        self.without[key_of(u)] = u["without"]
                    spent[budget_group(u)] = spent.get(budget_group(u), 0.0) + msg["seconds"]
                    handled.add(key_of(u))
                elif msg["ev"] == "skip":
                    handled.add(key_of(msg["unit"]))
            rest = [u for u in pending if key_of(u) not in handled]
            if error or (overran and last_start is None):
                for u in rest:
                    self.errors[key_of(u)] = error or "the worker stalled before its first series"
                return
            if not overran:
                return
            assert last_start is not None
            hung = last_start["unit"]
            if last_start.get("warmup"):
                # White noise of this length overran: nothing of this plan can be measured.
                for u in rest:
                    if u["plan"] == hung["plan"]:
                        self.errors[key_of(u)] = f"white noise over {self.args.timeout:g} s"
                pending = [u for u in rest if u["plan"] != hung["plan"]]
                continue
            self.results[key_of(hung)] = [TIMEOUT]
            # Further seeds of what overran would only overrun again.
            pending = [u for u in rest if line_of(u) != line_of(hung)]
            if hung.get("item") is None and not hung.get("stage"):
                # Which items overran, one by one; then the others' cost in
                # the plan, where they share what one computed for another.
                count = len(self.plans[hung["plan"]])
                alone = [dict(hung, item=j, keep=True) for j in range(count)]
                pending = alone + [dict(hung, stage="rest", keep=True, without=[])] + pending

    def _without(self, unit: Unit, count: int) -> Optional[List[float]]:
        """The per-item figures of a plan run without some items (NaN for
        those), or None if it did not run to its end."""
        k = key_of(unit)
        got = self.results.get(k)
        if got is None or got == [TIMEOUT]:
            return None
        left_out = set(self.without[k])
        kept = iter(got)
        return [math.nan if j in left_out else next(kept) for j in range(count)]

    def item_ns(self, n: int, kind: str, plan: str, seed: int,
                ref: Optional[str] = None) -> Optional[List[float]]:
        """Per-item nanoseconds of one series: from its whole-plan run or,
        where that overran, from its items one by one and the plan without
        those that overran; the lower of that and a second timing where the
        cheap items were timed again. None if not run."""
        base = {"n": n, "kind": kind, "plan": plan, "seed": seed, "ref": ref}
        whole = self.results.get(key_of(base))
        if whole is None:
            return None
        count = len(self.plans[plan])
        if whole == [TIMEOUT]:
            alone = []
            for j in range(count):
                r = self.results.get(key_of(dict(base, item=j)))
                alone.append(r[0] if r else math.nan)
            rest = self._without(dict(base, stage="rest"), count)
            whole = alone if rest is None else [a if math.isnan(r) else r for a, r in zip(alone, rest)]
        again = self._without(dict(base, stage="confirm"), count)
        if again is not None:
            whole = [w if math.isnan(a) else min(w, a) for w, a in zip(whole, again)]
        return whole

    def error_of(self, kind: str, plan: str) -> Optional[str]:
        for k, e in self.errors.items():
            if f"|{kind}|{plan}|None|None|" in k:
                return e
        return None


def _mean(values: List[float]) -> float:
    if any(math.isinf(v) for v in values):
        return TIMEOUT
    finite = [v for v in values if not math.isnan(v)]
    return sum(finite) / len(finite) if finite else math.nan


def summarise(runner: Runner, n: int, kind: str, plan: str, seeds: List[int],
              ref: Optional[str] = None) -> Optional[Dict[str, Any]]:
    per_seed = [r for r in (runner.item_ns(n, kind, plan, s, ref) for s in seeds) if r is not None]
    if not per_seed:
        return None
    whole = [sum(r) if not any(math.isnan(v) for v in r) else TIMEOUT for r in per_seed]
    items = [_mean([r[j] for r in per_seed]) for j in range(len(per_seed[0]))]
    worst = [max(r[j] for r in per_seed) for j in range(len(per_seed[0]))]
    least = [min(r[j] for r in per_seed) for j in range(len(per_seed[0]))]
    return {"whole": _mean(whole), "whole_max": max(whole), "items": items, "items_max": worst,
            "items_min": least, "series": len(per_seed)}


def item_over(cost: float, ref: float) -> bool:
    return cost > ITEM_RATIO * ref and cost - ref > ITEM_FLOOR_NS


def plan_over(cost: float, ref: float) -> bool:
    return cost > PLAN_RATIO * ref


def _ratio_cell(cost: float, ref: float, over: bool, timeout: float) -> str:
    if math.isnan(cost) or math.isnan(ref):
        return "—"
    if math.isinf(cost):
        return f">{timeout:g}s!"
    r = cost / ref if ref > 0 else math.inf
    if math.isinf(r):
        text = "∞"
    elif r < 9.95:
        text = f"{r:.1f}"
    elif r < 999.5:
        text = f"{r:.0f}"
    else:
        e = int(math.floor(math.log10(r)))
        text = f"{r / 10**e:.0f}e{e}"
    return text + ("!" if over else "")


def fmt_ns(ns: float, timeout: float) -> str:
    if math.isnan(ns):
        return "—"
    if math.isinf(ns):
        return f"> {timeout:g} s"
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:.0f} µs"
    return f"{ns / 1e3:.1f} µs"


def _params(p: Dict[str, Any]) -> str:
    return ", ".join(f"{k}={v}" for k, v in p.items()) or "(no parameters)"


def _split_units(runner: Runner, offenders: List[Dict[str, Any]], seeds_of: Callable[[str], List[int]],
                 args: argparse.Namespace) -> Dict[int, List[Unit]]:
    """For each item over the limit that has several parameter sets, each set
    alone on that kind and on white noise, unless one series of it already
    costs more than --split-budget seconds over all its sets."""
    by_length: Dict[int, Dict[str, Unit]] = {}
    for o in offenders:
        sets = runner.plans[o["plan"]][o["item"]][1]
        if len(sets) < 2:
            continue
        if math.isinf(o["cost"]):
            o["split"] = "not split: over the time limit"
            continue
        if o["cost_max"] * 1e-9 * len(sets) > args.split_budget:
            o["split"] = "not split: one series of it costs over --split-budget over its sets"
            continue
        chosen = by_length.setdefault(o["n"], {})
        for kind in ("noise", o["kind"]):
            for k in range(len(sets)):
                for s in seeds_of(o["kind"]):
                    u = {"n": o["n"], "kind": kind, "plan": o["plan"], "seed": s, "item": o["item"],
                         "set": k}
                    chosen.setdefault(key_of(u), u)
    out: Dict[int, List[Unit]] = {}
    for n, units in by_length.items():
        # White noise first, so that the reference is never what a slow kind's
        # budget or time limit leaves out.
        out[n] = sorted(units.values(), key=lambda u: (u["kind"] != "noise", u["kind"], u["item"],
                                                       u["seed"], u["set"]))
    return out


def _dominance(runner: Runner, o: Dict[str, Any], seeds: List[int]) -> str:
    if "split" in o:
        return o["split"]
    sets = runner.plans[o["plan"]][o["item"]][1]
    if len(sets) < 2:
        return "one set"
    alone, excess = [], []
    for k in range(len(sets)):
        def cost(kind: str) -> float:
            got = [runner.results.get(key_of({"n": o["n"], "kind": kind, "plan": o["plan"], "seed": s,
                                              "item": o["item"], "set": k})) for s in seeds]
            return _mean([g[0] for g in got if g is not None] or [math.nan])
        mine, ref = cost(o["kind"]), cost("noise")
        alone.append(mine)
        excess.append(max(0.0, mine - ref) if not math.isnan(mine) and not math.isnan(ref) else math.nan)
    if all(math.isnan(e) for e in excess):
        return "—"
    top = max(range(len(sets)), key=lambda k: (-1.0 if math.isnan(excess[k]) else excess[k]))
    t = runner.args.timeout
    if math.isinf(excess[top]):
        return f"{_params(sets[top])} alone > {t:g} s"
    total = sum(e for e in excess if not math.isnan(e) and not math.isinf(e))
    share = excess[top] / total if total > 0 else 0.0
    if total < 0.5 * (o["cost"] - o["ref"]):
        return (f"no set costs much more alone here than on white noise (together {fmt_ns(total, t)} "
                f"more): the excess is work that the plan shares on white noise and not here")
    if share >= 0.5:
        return (f"{_params(sets[top])} dominates: alone {fmt_ns(alone[top], t)}, "
                f"{share:.0%} of the {len(sets)} sets' summed excess")
    if alone[top] >= 0.7 * o["cost"]:
        return (f"no set dominates: each alone costs about all {len(sets)} together (shared work); "
                f"costliest alone {_params(sets[top])}, {fmt_ns(alone[top], t)}")
    return (f"no set dominates: costliest alone {_params(sets[top])}, {fmt_ns(alone[top], t)}, "
            f"{share:.0%} of the {len(sets)} sets' summed excess")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kinds", default=",".join(KINDS), help="kinds of series (white noise, "
                    "the reference, is always run); " + "; ".join(f"{k}: {d}" for k, (d, _) in KINDS.items()))
    ap.add_argument("--lengths", default="100,1000,10000")
    ap.add_argument("--plans", default="default,comprehensive")
    ap.add_argument("--baseline", help="a directory holding another build of _varlind_rs")
    ap.add_argument("--plan-file", help="a plan as a JSON file, timed in place of "
                    "the package's named plan \"comprehensive\"")
    ap.add_argument("--seeds", type=int, default=5, help="series per kind and length")
    ap.add_argument("--repeats", type=int, default=3, help="runs per series, the best kept")
    ap.add_argument("--repeats-again", type=int, default=7,
                    help="runs per series when what is over the limit is timed again")
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds one series may take")
    ap.add_argument("--budget", type=float, default=2.0,
                    help="seconds per (kind, plan, length) before its remaining seeds are left out")
    ap.add_argument("--split-budget", type=float, default=3.0,
                    help="seconds one series may take over all sets of an item to be split")
    ap.add_argument("--no-split", action="store_true", help="do not time the sets of offenders alone")
    ap.add_argument("--json", help="write the results to this file")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.load(sys.stdin))
        return 0

    kinds = ["noise"] + [k for k in args.kinds.split(",") if k and k != "noise"]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        ap.error(f"unknown kinds: {', '.join(unknown)}; choose from {', '.join(KINDS)}")
    lengths = [int(float(v)) for v in args.lengths.split(",")]
    plans = [p for p in args.plans.split(",") if p]

    def seeds_of(kind: str) -> List[int]:
        return list(range(args.seeds * SEED_FACTOR.get(kind, 1)))
    builds: Dict[str, Optional[str]] = {"this build": None}
    if args.baseline:
        builds["baseline"] = args.baseline

    started = time.monotonic()
    runners = {label: Runner(module_dir, args) for label, module_dir in builds.items()}
    # Each kind's series alternate with white noise's of the same seeds in
    # one process, and the builds take turns kind by kind, so that a slow
    # spell of a shared machine falls on a kind and its reference alike.
    for n in lengths:
        for kind in kinds:
            units: List[Unit] = []
            for p in plans:
                for s in seeds_of(kind):
                    if kind != "noise":
                        units.append({"kind": "noise", "plan": p, "seed": s, "ref": kind})
                    units.append({"kind": kind, "plan": p, "seed": s})
            for label, runner in runners.items():
                runner.run(n, [dict(u) for u in units])
                print(f"[{label}] {kind} at {n:,}: {time.monotonic() - started:.0f} s",
                      file=sys.stderr, flush=True)
    def tabulate() -> Tuple[Dict[str, Table], Dict[str, Table], Dict[str, List[Dict[str, Any]]]]:
        stats = {label: {(p, n, k): summarise(runner, n, k, p, seeds_of(k))
                         for p in plans for n in lengths for k in kinds}
                 for label, runner in runners.items()}
        refs = {label: {(p, n, k): summarise(runner, n, "noise", p, seeds_of(k), None if k == "noise" else k)
                        for p in plans for n in lengths for k in kinds}
                for label, runner in runners.items()}
        return stats, refs, {label: find_offenders(stats[label], refs[label]) for label in runners}

    stats, refs, offenders = tabulate()
    # A series is timed in a few runs close together, and a busy machine can
    # stall one item in all of them: what is over the limit is timed again
    # (all but the items slower than SLOW_ITEM_NS on every series), in more
    # runs, and the lower figure kept.
    again: Dict[Tuple[int, str], List[str]] = {}
    for found in offenders.values():
        for o in found:
            chosen = again.setdefault((o["n"], o["kind"]), [])
            if o["plan"] not in chosen:
                chosen.append(o["plan"])
    for n, kind in sorted(again, key=lambda t: (t[0], kinds.index(t[1]))):
        for label, runner in runners.items():
            units = []
            for p in again[(n, kind)]:
                st = stats[label][(p, n, kind)]
                if st is None:
                    continue
                # Slow on every series: a slow path, not a stall; the run
                # again would only take long.
                without = [j for j, v in enumerate(st["items_min"]) if not v <= SLOW_ITEM_NS]
                for s in seeds_of(kind):
                    if runner.results.get(key_of({"n": n, "kind": kind, "plan": p, "seed": s})) is None:
                        continue
                    for u in ({"kind": "noise", "plan": p, "seed": s, "ref": kind},
                              {"kind": kind, "plan": p, "seed": s}):
                        units.append(dict(u, stage="confirm", without=without, keep=True))
            runner.run(n, units, repeats=args.repeats_again)
            print(f"[{label}] {kind} at {n:,} again: {time.monotonic() - started:.0f} s",
                  file=sys.stderr, flush=True)
    stats, refs, offenders = tabulate()

    first = next(iter(builds))
    if not args.no_split:
        item_offenders = [o for o in offenders[first] if o["item"] is not None]
        for n, units in _split_units(runners[first], item_offenders, seeds_of, args).items():
            runners[first].run(n, units)
            print(f"[{first}] parameter sets alone at {n:,}: {time.monotonic() - started:.0f} s",
                  file=sys.stderr, flush=True)
        for o in item_offenders:
            o["sets"] = _dominance(runners[first], o, seeds_of(o["kind"]))

    report(args, kinds, lengths, plans, runners, stats, refs, offenders)
    print(f"\n(measured in {time.monotonic() - started:.0f} s)")
    if args.json:
        save(args.json, args, kinds, lengths, plans, runners, stats, refs, offenders)
    return 0


def find_offenders(stats: Table, refs: Table) -> List[Dict[str, Any]]:
    """What is over the limit, each kind against the white noise timed beside it."""
    found = []
    for (p, n, k), st in stats.items():
        ref = refs.get((p, n, k))
        if k == "noise" or st is None or ref is None:
            continue
        if plan_over(st["whole"], ref["whole"]):
            found.append({"plan": p, "n": n, "kind": k, "item": None, "cost": st["whole"],
                          "ref": ref["whole"], "cost_max": st["whole_max"]})
        for j, (cost, base) in enumerate(zip(st["items"], ref["items"])):
            if item_over(cost, base):
                found.append({"plan": p, "n": n, "kind": k, "item": j, "cost": cost, "ref": base,
                              "cost_max": st["items_max"][j]})
    return found


def _cost(st: Optional[Dict[str, Any]], j: Optional[int]) -> float:
    if st is None:
        return math.nan
    return st["whole"] if j is None else st["items"][j]


def report(args: argparse.Namespace, kinds: List[str], lengths: List[int], plans: List[str],
           runners: Dict[str, Runner], stats: Dict[str, Table], refs: Dict[str, Table],
           offenders: Dict[str, List[Dict[str, Any]]]) -> None:
    t = args.timeout
    others = [k for k in kinds if k != "noise"]
    print("\n## The kinds\n")
    for k in kinds:
        print(f"- `{k}`: {KINDS[k][0]}")
    for label, runner in runners.items():
        for p in plans:
            if p not in runner.plans:
                print(f"\n## {p} plan — {label}: not run ({runner.error_of('noise', p) or 'no result'})")
                continue
            items = runner.plans[p]
            for n in lengths:
                print(f"\n## {p} plan, {n:,} values — {label}: cost per series ÷ that of the white "
                      "noise timed beside it (\"!\" over the limit)\n")
                print("| item | noise | " + " | ".join(others) + " |")
                print("|---|---|" + "---|" * len(others))
                for j in [None] + list(range(len(items))):
                    if j is None:
                        name = "**whole plan**"
                    else:
                        name = items[j][0] if len(items[j][1]) == 1 else f"{items[j][0]} ({len(items[j][1])})"
                    cells = []
                    for k in others:
                        cost, base = _cost(stats[label][(p, n, k)], j), _cost(refs[label][(p, n, k)], j)
                        over = plan_over(cost, base) if j is None else item_over(cost, base)
                        cells.append(_ratio_cell(cost, base, over, t))
                    noise = fmt_ns(_cost(stats[label][(p, n, "noise")], j), t)
                    print(f"| {name} | {noise} | " + " | ".join(cells) + " |")

    labels = list(runners)
    first = labels[0]
    rows: Dict[Tuple[str, int, str, Optional[int]], Dict[str, Dict[str, Any]]] = {}
    for label in labels:
        for o in offenders[label]:
            rows.setdefault((o["plan"], o["n"], o["kind"], o["item"]), {})[label] = o

    def order(key: Tuple[str, int, str, Optional[int]]) -> Tuple[Any, ...]:
        p, n, k, j = key
        return (plans.index(p), -1 if j is None else j, n, kinds.index(k))

    def side(label: str, key: Tuple[str, int, str, Optional[int]]) -> str:
        p, n, k, j = key
        cost, base = _cost(stats[label][(p, n, k)], j), _cost(refs[label][(p, n, k)], j)
        over = plan_over(cost, base) if j is None else item_over(cost, base)
        return f"{fmt_ns(base, t)} | {fmt_ns(cost, t)} | {_ratio_cell(cost, base, over, t)}"

    print(f"\n## Over the limit (items: over {ITEM_RATIO:g}× white noise and over "
          f"{ITEM_FLOOR_NS / 1e3:g} µs above it; whole plans: over {PLAN_RATIO:g}×)\n")
    print("Per series; \"noise\" is the white noise timed beside the kind.\n")
    head = " | ".join(f"{label}: noise | {label} | ×" for label in labels)
    print(f"| plan | item | n | kind | {head} | the parameter sets alone ({first}) |")
    print("|---|---|---|---|" + "---|---|---|" * len(labels) + "---|")
    for key in sorted(rows, key=order):
        o_plan, o_n, o_kind, o_item = key
        item = "**whole plan**" if o_item is None else runners[first].plans[o_plan][o_item][0]
        note = rows[key].get(first, {}).get("sets", "")
        sides = " | ".join(side(label, key) for label in labels)
        print(f"| {o_plan} | {item} | {o_n:,} | {o_kind} | {sides} | {note} |")
    for label in labels:
        print(f"\n{label}: {len(offenders[label])} over the limit "
              f"({sum(o['item'] is None for o in offenders[label])} whole plans)")
        for e in sorted(set(runners[label].errors.values())):
            print(f"  not measured: {e}")


def save(path: str, args: argparse.Namespace, kinds: List[str], lengths: List[int], plans: List[str],
         runners: Dict[str, Runner], stats: Dict[str, Table], refs: Dict[str, Table],
         offenders: Dict[str, List[Dict[str, Any]]]) -> None:
    def plain(v: Any) -> Any:
        if isinstance(v, float):
            return "timeout" if math.isinf(v) else (None if math.isnan(v) else v)
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        if isinstance(v, (list, tuple)):
            return [plain(x) for x in v]
        return v

    out = {
        "settings": {"kinds": kinds, "lengths": lengths, "plans": plans, "seeds": args.seeds,
                     "repeats": args.repeats, "timeout_s": args.timeout, "budget_s": args.budget,
                     "baseline": args.baseline, "unit": "ns per series",
                     "item_limit": {"ratio": ITEM_RATIO, "above_ns": ITEM_FLOOR_NS},
                     "plan_limit": {"ratio": PLAN_RATIO}},
        "kinds": {k: KINDS[k][0] for k in kinds},
        "builds": {
            label: {
                "plans": runners[label].plans,
                "results": [{"plan": p, "n": n, "kind": k, "cost": plain(st),
                             "noise_beside": plain(refs[label][(p, n, k)])}
                            for (p, n, k), st in stats[label].items() if st is not None],
                "over": [plain(o) for o in offenders[label]],
                "errors": runners[label].errors,
            } for label in runners
        },
    }
    with open(path, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
