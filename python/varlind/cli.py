"""The ``varlind`` command: feature matrices from long-format tables.

    varlind extract [INPUT] [-o OUTPUT] [--plan default|minimal] [--threads N] [--profile]

INPUT is a CSV (or Parquet) table with one row per sample: an id column, a
value column and optionally a column to sort the samples of each id by.
Without INPUT the command runs on a built-in demo set and prints a summary.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import List, Optional, Sequence

import numpy as np

from . import __version__
from .demo import DEFAULT_SEED, DEFAULT_SERIES, KINDS, demo_set
from .plans import PLANS, Plan, column_names, get_plan, plan_width
from .table import InputError, read_long_table, write_matrix

CHUNK_SERIES = 500  # series per native call while a progress bar is shown
PROFILE_SERIES = 200
PROFILE_TOP = 15
SUMMARY_COLUMNS = (
    "mean",
    "standard_deviation",
    "autocorrelation[lag=1]",
    "linear_trend[attr=slope]",
    "sample_entropy",
    "fft_aggregated[aggtype=centroid]",
    "number_peaks[n=3]",
    "quantile[q=0.9]",
)


def _native():
    try:
        import _varlind_rs
    except ImportError as exc:
        raise InputError(f"the native module _varlind_rs cannot be imported ({exc})") from None
    return _varlind_rs


def _n_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class ProgressBar:
    """A one-line text bar on stderr, redrawn in place."""

    def __init__(self, total: int, stream=None, width: int = 30):
        self.total, self.width = total, width
        self.stream = stream if stream is not None else sys.stderr
        self.start = time.perf_counter()
        self.update(0)

    def update(self, done: int) -> None:
        frac = done / self.total if self.total else 1.0
        filled = int(frac * self.width)
        elapsed = time.perf_counter() - self.start
        self.stream.write(
            f"\r[{'#' * filled}{'.' * (self.width - filled)}] {frac:4.0%} "
            f"{done}/{self.total} series {elapsed:6.1f} s"
        )
        self.stream.flush()

    def close(self) -> None:
        self.stream.write("\n")
        self.stream.flush()


def extract_matrix(
    values: np.ndarray,
    offsets: np.ndarray,
    plan: Plan,
    n_threads: int = 0,
    progress: bool = False,
    chunk: int = CHUNK_SERIES,
    native=None,
) -> np.ndarray:
    """The (n_series, total_width) feature matrix of the packed series.

    With `progress`, the series are handed over `chunk` at a time (offsets
    slices over the same values array, nothing is copied) and a bar is drawn
    between the calls.
    """
    mod = native or _native()
    n_series, width = max(len(offsets) - 1, 0), plan_width(plan)
    if n_series == 0 or width == 0:
        return np.empty((n_series, width))
    if not progress or n_series <= chunk:
        flat, rows, cols = mod.extract_batch(values, offsets, plan, n_threads)
        return np.asarray(flat, dtype=np.float64).reshape(rows, cols)
    parts: List[np.ndarray] = []
    bar = ProgressBar(n_series)
    try:
        for start in range(0, n_series, chunk):
            stop = min(start + chunk, n_series)
            flat, rows, cols = mod.extract_batch(values, offsets[start : stop + 1], plan, n_threads)
            parts.append(np.asarray(flat, dtype=np.float64).reshape(rows, cols))
            bar.update(stop)
    finally:
        bar.close()
    return np.vstack(parts)


def profile_report(values: np.ndarray, offsets: np.ndarray, plan: Plan, native=None) -> str:
    """The most expensive plan items on the first series, one thread."""
    mod = native or _native()
    sample = offsets[: min(len(offsets), PROFILE_SERIES + 1)]
    if len(sample) < 2 or plan_width(plan) == 0:
        return "profile: nothing to time (no series or no columns)\n"
    _, n_series, _, timings = mod.extract_batch_timed(values, sample, plan)
    total = sum(timings) or 1
    ranked = sorted(zip(timings, range(len(plan))), key=lambda t: (-t[0], t[1]))[:PROFILE_TOP]
    w = max([10] + [len(plan[k][0]) for _, k in ranked])
    lines = [
        f"profile: {len(plan)} plan items on the first {n_series} series, one thread, "
        f"{sum(timings) / 1e6:.1f} ms in all; top {len(ranked)}:",
        f"  {'calculator':<{w}} {'sets':>5} {'ns total':>15} {'share':>7}",
    ]
    for ns, k in ranked:
        name, sets = plan[k]
        lines.append(f"  {name:<{w}} {len(sets):>5} {ns:>15,} {ns / total:>7.1%}")
    return "\n".join(lines) + "\n"


def summary_report(
    source: str, ids: Sequence, values: np.ndarray, plan_name: str, plan: Plan,
    n_planned: int, columns: List[str], matrix: np.ndarray, n_threads: int, seconds: float,
) -> str:
    n = len(ids)
    rate = (lambda count: f"{count / seconds:,.0f}") if seconds > 0 else (lambda count: "inf")
    threads = f"{n_threads}" if n_threads else f"{_n_cpus()} (all available)"
    lines = [
        f"varlind {__version__}: {source}",
        f"  series:    {n:,}",
        f"  values:    {len(values):,}",
        f"  plan:      {plan_name}, {len(plan)} of {n_planned} calculators "
        f"(those implemented in this build), {len(columns)} columns",
        f"  threads:   {threads}",
        f"  wall time: {seconds:.3f} s",
        f"  speed:     {rate(n)} series/s, {rate(len(values))} values/s",
    ]
    shown = [c for c in SUMMARY_COLUMNS if c in columns] or columns[:5]
    if shown and n:
        lines.append("  example feature means over all series (NaN skipped):")
        for name in shown:
            col = matrix[:, columns.index(name)]
            finite = col[~np.isnan(col)]
            value = f"{finite.mean():.6g}" if finite.size else "nan"
            lines.append(f"    {name:<36} {value}")
    return "\n".join(lines) + "\n"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="varlind", description="Time-series feature extraction with the _varlind_rs engine."
    )
    parser.add_argument("--version", action="version", version=f"varlind {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    ex = commands.add_parser(
        "extract",
        help="compute a feature matrix, one row per series",
        description="Compute one row of features per id of a long-format table. "
        "Without INPUT, run on a built-in demo set and print a summary.",
    )
    ex.add_argument("input", nargs="?", metavar="INPUT",
                    help="CSV or .parquet table, one sample per row ('-' reads CSV from stdin)")
    ex.add_argument("-o", "--output", metavar="OUTPUT",
                    help="where to write the matrix: CSV, or Parquet for a .parquet name; "
                    "'-' or absent: CSV on stdout (the demo prints a summary instead)")
    ex.add_argument("--plan", choices=sorted(PLANS), default="default",
                    help="which calculators and parameter sets to run (default: %(default)s)")
    ex.add_argument("--threads", type=int, default=0, metavar="N",
                    help="worker threads; 0 uses all processors (default)")
    ex.add_argument("--profile", action="store_true",
                    help="also time each plan item on the first series and list the costliest")
    ex.add_argument("--id-column", default="id", metavar="NAME", help="default: %(default)s")
    ex.add_argument("--value-column", default="value", metavar="NAME", help="default: %(default)s")
    ex.add_argument("--sort-column", default=None, metavar="NAME",
                    help="order the samples of each id by this column (stable)")
    ex.add_argument("--demo-series", type=int, default=DEFAULT_SERIES, metavar="N",
                    help="number of demo series when no INPUT is given (default: %(default)s)")
    ex.add_argument("--no-progress", action="store_true", help="never draw a progress bar")
    return parser


def _extract_command(args: argparse.Namespace) -> int:
    if args.threads < 0:
        raise InputError(f"--threads must be 0 or more, not {args.threads}")
    if args.demo_series < 0:
        raise InputError(f"--demo-series must be 0 or more, not {args.demo_series}")
    mod = _native()
    if args.input is None:
        ids, values, offsets = demo_set(args.demo_series, DEFAULT_SEED)
        id_header = "id"
        source = f"demo set of {len(ids)} series ({', '.join(KINDS)})"
    else:
        ids, values, offsets = read_long_table(
            args.input, args.id_column, args.value_column, args.sort_column
        )
        id_header = args.id_column
        source = args.input
    implemented = mod.implemented_calculators()
    plan = get_plan(args.plan, implemented)
    columns = column_names(plan)
    progress = not args.no_progress and sys.stderr.isatty()

    # Any count at or above the processor count means "all of them".
    threads = min(args.threads, 1 << 32)
    started = time.perf_counter()
    matrix = extract_matrix(values, offsets, plan, threads, progress, native=mod)
    seconds = time.perf_counter() - started

    to_stdout = args.output in (None, "-") and not (args.input is None and args.output is None)
    if args.input is None and args.output is None:
        sys.stdout.write(summary_report(source, ids, values, args.plan, plan, len(PLANS[args.plan]),
                                        columns, matrix, args.threads, seconds))
    else:
        write_matrix(args.output, id_header, ids, columns, matrix)
    if args.profile:
        report = profile_report(values, offsets, plan, native=mod)
        (sys.stderr if to_stdout else sys.stdout).write(report)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return _extract_command(args)
    except InputError as exc:
        print(f"varlind: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("varlind: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); stay quiet like other filters.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
