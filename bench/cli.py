"""Where the time of `varlind extract` goes on a large long-format CSV.

    python bench/cli.py [--series 2000] [--length 1000] [--repeats 3]

Builds a long table (id, time, value) of `--series` series of `--length`
values each, then runs

    python -m varlind extract data.csv -o features.csv --sort-column time

in fresh interpreters and prints, best of `--repeats` runs:
  1. the wall time of the whole process (interpreter start included);
  2. the split of that time, measured inside the process: interpreter start
     and imports, reading the table, packing the series, `extract_batch`,
     writing the features, and the rest; beside each the processor time of
     all the process's threads, which a busy machine disturbs less;
  3. the share of the command's own time (from its first line to its exit)
     spent outside `extract_batch`, with and without the start-up;
  4. for scale, the same file read by `pandas.read_csv` and by
     `pyarrow.csv.read_csv` alone, each in a fresh interpreter, imports
     not counted.
Needs `_varlind_rs` and `varlind` importable (from a source tree:
PYTHONPATH=<build dir>:python).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# Stages, each the functions whose time counts towards it. A function is
# patched where it is looked up at run time (module attribute), so a name the
# installed package does not have is skipped.
STAGES = {
    "reading": ["varlind.io.reading.read_long_csv", "varlind.io.reading.read_long_parquet",
                "varlind.table.read_long_csv", "varlind.table.read_long_parquet"],
    "packing": ["varlind.io.reading.pack_arrays", "varlind.table.pack_arrays"],
    "extract_batch": ["_varlind_rs.extract_batch"],
    "writing": ["varlind.cli.command.write_matrix", "varlind.table.write_matrix", "varlind.cli.write_matrix"],
}

DRIVER = r"""
import importlib, json, sys, time
t_start, c_start = time.perf_counter(), time.process_time()
import varlind.cli
t_imported, c_imported = time.perf_counter(), time.process_time()
stages = json.loads(sys.argv[1])
spent = {name: 0.0 for name in stages}
spent.update({name + " cpu": 0.0 for name in stages})

def wrap(stage, fn):
    def timed(*args, **kwargs):
        t0, c0 = time.perf_counter(), time.process_time()
        try:
            return fn(*args, **kwargs)
        finally:
            spent[stage] += time.perf_counter() - t0
            spent[stage + " cpu"] += time.process_time() - c0
    return timed

for stage, targets in stages.items():
    for dotted in targets:
        module_name, attr = dotted.rsplit(".", 1)
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        if hasattr(module, attr):
            setattr(module, attr, wrap(stage, getattr(module, attr)))
status = varlind.cli.main(sys.argv[2:])
t_end, c_end = time.perf_counter(), time.process_time()
print(json.dumps({"status": status, "imports": t_imported - t_start,
                  "command": t_end - t_imported, "command cpu": c_end - c_imported,
                  "imports cpu": c_imported - c_start, **spent}))
"""


READERS = {
    "pandas.read_csv (C parser)": "import pandas as pd\nt0 = time.perf_counter()\npd.read_csv(path)",
    "pyarrow.csv.read_csv": "import pyarrow.csv as c\nt0 = time.perf_counter()\nc.read_csv(path)",
}


def write_table(path: Path, n_series: int, length: int, seed: int = 11) -> None:
    """id,time,value rows, series after series, values as shortest round-trip text."""
    rng = np.random.default_rng(seed)
    with open(path, "w") as f:
        f.write("id,time,value\n")
        times = [str(t) for t in range(length)]
        for i in range(n_series):
            sid = f"s{i:05d}"
            x = np.cumsum(rng.normal(size=length)) if i % 2 else rng.normal(size=length)
            f.write("".join(f"{sid},{t},{v!r}\n" for t, v in zip(times, x.tolist())))


def run_process(argv, env):
    t0 = time.perf_counter()
    result = subprocess.run([sys.executable, *argv], capture_output=True, text=True, env=env)
    elapsed = time.perf_counter() - t0
    if result.returncode != 0:
        sys.exit(f"command failed ({result.returncode}): {result.stderr.strip()}")
    return elapsed, result.stdout


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=2000)
    parser.add_argument("--length", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    env = dict(os.environ)
    here = Path(__file__).resolve().parents[1] / "python"
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH"), str(here)] if p)

    with tempfile.TemporaryDirectory(prefix="varlind-bench-") as tmp:
        data, out = Path(tmp) / "data.csv", Path(tmp) / "features.csv"
        write_table(data, args.series, args.length)
        command = ["extract", str(data), "-o", str(out), "--sort-column", "time", "--no-progress"]

        walls = [run_process(["-m", "varlind", *command], env)[0] for _ in range(args.repeats)]
        splits = []
        for _ in range(args.repeats):
            wall, stdout = run_process(["-c", DRIVER, json.dumps(STAGES), *command], env)
            split = json.loads(stdout.strip().splitlines()[-1])
            split["wall"] = wall
            splits.append(split)
        readers = {}
        for name, body in READERS.items():
            code = f"import sys, time\npath = sys.argv[1]\n{body}\nprint(time.perf_counter() - t0)"
            readers[name] = min(float(run_process(["-c", code, str(data)], env)[1])
                                for _ in range(args.repeats))
        size_mb = data.stat().st_size / 1e6

    best = min(splits, key=lambda s: s["wall"])
    import _varlind_rs

    print(f"varlind extract on a long CSV: {args.series:,} series x {args.length:,} values, "
          f"{size_mb:.0f} MB, --sort-column time, default plan "
          f"({len(_varlind_rs.implemented_calculators())} calculators implemented)")
    print(f"1. whole process, best of {args.repeats}: {min(walls):.3f} s")
    staged = sum(best[name] for name in STAGES)
    staged_cpu = sum(best[name + " cpu"] for name in STAGES)
    startup = best["wall"] - best["command"]
    rows = [("interpreter start and imports", startup, best["imports cpu"])]
    rows += [(name, best[name], best[name + " cpu"]) for name in STAGES]
    rows.append(("other (plan, argument checks, ...)", best["command"] - staged,
                 best["command cpu"] - staged_cpu))
    print(f"2. split of the fastest instrumented run ({best['wall']:.3f} s wall):")
    print(f"   {'':<36} {'wall':>9} {'share':>6} {'cpu':>9}")
    for name, seconds, cpu in rows:
        print(f"   {name:<36} {seconds:7.3f} s {seconds / best['wall']:6.1%} {cpu:7.3f} s")
    outside_cmd = 1 - best["extract_batch"] / best["command"]
    outside_all = 1 - best["extract_batch"] / best["wall"]
    print("3. share outside extract_batch:")
    print(f"   of the command's own time (imports done): {outside_cmd:6.1%}")
    print(f"   of the whole process:                     {outside_all:6.1%}")
    print("4. the same file read alone, best of each:")
    for name, seconds in readers.items():
        print(f"   {name:<36} {seconds:7.3f} s")


if __name__ == "__main__":
    main()
