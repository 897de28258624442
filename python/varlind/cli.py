"""The ``varlind`` command: feature matrices from long-format tables.

    varlind extract [INPUT] [-o OUTPUT] [--plan default|minimal|FILE.json] [--threads N] [--profile]
    varlind roll INPUT --window N|SPAN [--step N] [--min-window N] [-o OUTPUT] [--plan ...]

INPUT is a CSV (or Parquet) table with one row per sample: an id column, a
value column and optionally a column to sort the samples of each id by.
Without INPUT `extract` runs on a built-in demo set and prints a summary.
`roll` computes one row of features per rolling window of each series,
written after the id and where the window ends.

Exit status: 0 on success, 2 for a problem with the input, the options or the
output (one line on stderr, nothing written), 3 when the native module cannot
be imported (a broken installation), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from . import __version__
from ._native import NativeModuleError, native
from .demo import DEFAULT_SEED, DEFAULT_SERIES, KINDS, MAX_DEMO_SERIES, demo_set
from .engine import PROFILE_SERIES, extract_matrix, profile_report, thread_count
from .plans import PLANS, Plan, column_names, load, resolve_plan
from .table import (InputError, group_offsets, group_order, is_parquet, read_long_csv,
                    read_long_parquet, read_long_table, write_matrix)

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


def _n_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def summary_report(
    source: str, ids: Sequence[Any], values: np.ndarray, plan_label: str,
    columns: List[str], matrix: np.ndarray, n_threads: int, seconds: float,
) -> str:
    n = len(ids)

    def rate(count: int) -> str:
        return f"{count / seconds:,.0f}" if seconds > 0 else "inf"

    threads = f"{n_threads}" if n_threads else f"{_n_cpus()} (all available)"
    lines = [
        f"varlind {__version__}: {source}",
        f"  series:    {n:,}",
        f"  values:    {len(values):,}",
        f"  plan:      {plan_label}, {len(columns)} columns",
        f"  threads:   {threads}",
        f"  wall time: {seconds:.3f} s",
        f"  speed:     {rate(n)} series/s, {rate(len(values))} values/s",
    ]
    shown = [c for c in SUMMARY_COLUMNS if c in columns] or columns[:5]
    if shown and n:
        lines.append("  example feature means over the series where they are finite:")
        for name in shown:
            col = matrix[:, columns.index(name)]
            finite = col[np.isfinite(col)]
            value = f"{finite.mean():.6g}" if finite.size else "nan"
            others = n - finite.size
            note = f"  ({others:,} series NaN or infinite)" if others else ""
            lines.append(f"    {name:<36} {value}{note}")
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
    ex.add_argument("--plan", default="default", metavar="PLAN",
                    help="which calculators and parameter sets to run: "
                    f"{' or '.join(sorted(PLANS))}, or a JSON file of the form "
                    '{"quantile": [{"q": 0.1}, {"q": 0.9}], "mean": [{}]} '
                    "(default: %(default)s)")
    ex.add_argument("--threads", type=int, default=0, metavar="N",
                    help="worker threads; 0 uses all processors (default)")
    ex.add_argument("--profile", action="store_true",
                    help=f"also time each plan item on the first {PROFILE_SERIES} series "
                    "and list the costliest")
    ex.add_argument("--id-column", default="id", metavar="NAME", help="default: %(default)s")
    ex.add_argument("--value-column", default="value", metavar="NAME", help="default: %(default)s")
    ex.add_argument("--sort-column", default=None, metavar="NAME",
                    help="order the samples of each id by this column (stable)")
    ex.add_argument("--demo-series", type=_demo_series, default=DEFAULT_SERIES, metavar="N",
                    help="number of demo series when no INPUT is given, at most "
                    f"{MAX_DEMO_SERIES:,} (default: %(default)s)")
    ex.add_argument("--no-progress", action="store_true", help="never draw a progress bar")

    ro = commands.add_parser(
        "roll",
        help="compute features of rolling windows, one row per window",
        description="Compute one row of features per rolling window of each id of a long-format "
        "table: the windows end at each id's last sample and at every --step-th sample before "
        "it. Each row starts with the id and where its window ends (the sort column's value, "
        "or the position in the series without one).",
    )
    ro.add_argument("input", metavar="INPUT",
                    help="CSV or .parquet table, one sample per row ('-' reads CSV from stdin)")
    ro.add_argument("-o", "--output", metavar="OUTPUT",
                    help="where to write the matrix: CSV, or Parquet for a .parquet name; "
                    "'-' or absent: CSV on stdout")
    ro.add_argument("--window", required=True, metavar="N|SPAN",
                    help="samples per window, a time span such as 7D or 12h (needs a sort "
                    "column of dates or times), or 'expanding' for every sample up to the end")
    ro.add_argument("--step", type=int, default=1, metavar="N",
                    help="samples between the ends of two windows (default: %(default)s)")
    ro.add_argument("--min-window", type=int, default=None, metavar="N",
                    help="leave out windows of fewer samples (default: the window's count, "
                    "1 for a span or expanding windows)")
    for action in ex._actions:
        if action.dest in ("plan", "threads", "id_column", "value_column", "sort_column", "no_progress"):
            ro._add_action(action)
    return parser


def _demo_series(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if not 0 <= n <= MAX_DEMO_SERIES:
        raise argparse.ArgumentTypeError(f"must be from 0 to {MAX_DEMO_SERIES:,}, not {n}")
    return n


def _plan(arg: str, implemented: List[str]) -> tuple[Plan, str]:
    """(plan, how to describe it) from the --plan argument."""
    if arg in PLANS:
        plan = resolve_plan(arg, implemented)
        return plan, (f"{arg}, {len(plan)} of {len(PLANS[arg])} calculators "
                      "(those implemented in this build)")
    if not arg.lower().endswith(".json") and not os.path.isfile(arg):
        raise InputError(f"--plan takes {', '.join(sorted(PLANS))} or a JSON file, not {arg!r}")
    try:
        loaded = load(arg)
    except OSError as exc:
        raise InputError(f"cannot read plan {arg}: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise InputError(str(exc)) from None  # names the file
    try:
        plan = resolve_plan(loaded, implemented)
    except ValueError as exc:
        raise InputError(f"{arg}: {exc}") from None
    return plan, f"{arg}, {len(plan)} calculators"


def _extract_command(args: argparse.Namespace) -> int:
    if args.threads < 0:
        raise InputError(f"--threads must be 0 or more, not {args.threads}")
    mod = native()
    plan, plan_label = _plan(args.plan, mod.implemented_calculators())
    ids: Any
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
    columns = column_names(plan)
    progress = not args.no_progress and sys.stderr.isatty()

    threads = thread_count(args.threads)
    started = time.perf_counter()
    matrix = extract_matrix(values, offsets, plan, threads, progress, native_module=mod)
    seconds = time.perf_counter() - started

    to_stdout = args.output in (None, "-") and not (args.input is None and args.output is None)
    if args.input is None and args.output is None:
        sys.stdout.write(summary_report(source, ids, values, plan_label, columns, matrix,
                                        args.threads, seconds))
    else:
        write_matrix(args.output, id_header, ids, columns, matrix)
    if args.profile:
        report = profile_report(values, offsets, plan, native_module=mod)
        (sys.stderr if to_stdout else sys.stdout).write(report)
    sys.stdout.flush()
    return 0


def _roll_window(args: argparse.Namespace) -> Tuple[Optional[int], Optional[int], int, int]:
    """(sample count, span in nanoseconds, step, min_window) from the options."""
    from .rolling import _window

    text = args.window.strip()
    try:
        count, span = _window(None if text == "expanding" else int(text) if text.isdigit() else text)
    except (TypeError, ValueError) as exc:
        raise InputError(f"--window takes a number of samples, a time span such as 7D, or "
                         f"'expanding', not {args.window!r} ({exc})") from None
    if args.step < 1:
        raise InputError(f"--step must be 1 or more, not {args.step}")
    min_window = args.min_window if args.min_window is not None else (count or 1)
    if min_window < 1 or (count is not None and min_window > count):
        raise InputError(f"--min-window must be from 1 to the window's {count or 'length'}, "
                         f"not {args.min_window}")
    if span is not None and not args.sort_column:
        raise InputError(f"--window {args.window} is a time span and needs --sort-column")
    return count, span, args.step, min_window


def _sort_column(path: str, name: str) -> Any:
    """The sort column as Arrow read it, for the ends of the windows: the
    packing reads only its keys."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.csv as pa_csv  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    try:
        if is_parquet(path):
            return pq.read_table(path, columns=[name]).column(name)
        options = pa_csv.ConvertOptions(include_columns=[name])
        parse = pa_csv.ParseOptions(newlines_in_values=True)
        return pa_csv.read_csv(path, parse_options=parse, convert_options=options).column(name)
    except (OSError, pa.ArrowException) as exc:
        raise InputError(f"cannot read sort column {name!r} of {path}: {exc}") from None


def _nanoseconds(column: Any, name: str, window: str) -> np.ndarray:
    """Dates, times or durations as int64 nanoseconds, for a time span."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    t = column.type
    if pa.types.is_duration(t):
        target = pa.duration("ns")
    elif pa.types.is_timestamp(t) or pa.types.is_date(t):
        target = pa.timestamp("ns")
    else:
        raise InputError(f"--window {window} is a time span, but sort column {name!r} holds {t} "
                         "values, not dates, times or durations")
    try:
        return np.asarray(column.cast(target).cast(pa.int64()).to_numpy(), dtype=np.int64)
    except pa.ArrowException as exc:
        raise InputError(f"sort column {name!r} in nanoseconds: {exc}") from None


def _roll_command(args: argparse.Namespace) -> int:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    from .rolling import POSITION, window_bounds, window_matrix

    if args.threads < 0:
        raise InputError(f"--threads must be 0 or more, not {args.threads}")
    count, span, step, min_window = _roll_window(args)
    mod = native()
    plan, _ = _plan(args.plan, mod.implemented_calculators())
    path, sort = args.input, args.sort_column
    if sort and path == "-":
        raise InputError("roll with --sort-column reads INPUT twice: give a file, not '-'")
    if path != "-" and not os.path.exists(path):
        raise InputError(f"input file not found: {path}")
    if path != "-" and os.path.isdir(path):
        raise InputError(f"input is a directory: {path}")
    read = read_long_parquet if path != "-" and is_parquet(path) else read_long_csv
    ids, codes, values, keys = read(path, args.id_column, args.value_column, sort)
    # Packed as `extract` packs them, keeping which table row each value is.
    order = group_order(codes, keys)
    packed = np.ascontiguousarray(values if order is None else values[order])
    offsets = group_offsets(codes, len(ids))
    source = np.arange(len(values)) if order is None else order
    ends_column = _sort_column(path, sort) if sort else None
    span_keys = _nanoseconds(ends_column, sort, args.window)[source] if span is not None else None

    series, starts, stops = window_bounds(offsets, count, step, min_window, span_keys, span)
    progress = not args.no_progress and sys.stderr.isatty()
    matrix = window_matrix(packed, starts, stops, plan, thread_count(args.threads), progress, mod)
    last = stops - 1
    if ends_column is None:
        ends = (POSITION, pa.array(last - offsets[series], type=pa.int64()))
    else:
        ends = (sort, ends_column.take(pa.array(source[last])))
    write_matrix(args.output, args.id_column, ids.take(pa.array(series)), column_names(plan), matrix,
                 keys=[ends])
    sys.stdout.flush()
    return 0


def _silence_stdout() -> None:
    """Point stdout at /dev/null so that the interpreter's last flush of what
    could not be written does not fail again on the way out."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    command = _roll_command if args.command == "roll" else _extract_command
    try:
        return command(args)
    except InputError as exc:
        print(f"varlind: error: {exc}", file=sys.stderr)
        _silence_stdout_if_stuck()
        return 2
    except NativeModuleError as exc:
        print(f"varlind: cannot run: {exc}", file=sys.stderr)
        return 3
    except MemoryError:
        # An allocation sized by the input or by the plan (a huge parameter,
        # a huge table) failed.
        print("varlind: error: not enough memory for this input and plan "
              "(check the plan's parameters, or split the input)", file=sys.stderr)
        _silence_stdout_if_stuck()
        return 2
    except KeyboardInterrupt:
        print("varlind: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); stay quiet like other filters.
        _silence_stdout()
        return 1
    except OSError as exc:
        # A report that could not be written to stdout or stderr.
        _silence_stdout()
        print(f"varlind: error: cannot write to standard output: {exc.strerror or exc}", file=sys.stderr)
        return 2


def _silence_stdout_if_stuck() -> None:
    try:
        sys.stdout.flush()
    except OSError:
        _silence_stdout()
