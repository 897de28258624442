"""The ``varlind`` command: feature matrices from long-format tables.

    varlind extract [INPUT] [-o OUTPUT] [--plan default|minimal|FILE.json] [--threads N] [--profile]
    varlind describe [NAME]

INPUT is a CSV (or Parquet) table with one row per sample: an id column, a
value column and optionally a column to sort the samples of each id by.
Without INPUT the command runs on a built-in demo set and prints a summary.
`describe` prints what a feature measures, or one line per feature.

Exit status: 0 on success, 2 for a problem with the input, the options or the
output (one line on stderr, nothing written), 3 when the native module cannot
be imported (a broken installation), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import __version__
from ._native import NativeModuleError, native
from .demo import DEFAULT_SEED, DEFAULT_SERIES, KINDS, MAX_DEMO_SERIES, demo_set
from .engine import PROFILE_SERIES, extract_matrix, profile_report, thread_count
from .catalogue import describe
from .names import MODEL, STYLES, column_name
from .plans import PLANS, load
from .prepared import PreparedPlan, prepare
from .table import InputError, read_long_table, write_matrix

SUMMARY_FEATURES: Tuple[Tuple[str, Dict[str, Any]], ...] = (
    ("mean", {}),
    ("standard_deviation", {}),
    ("autocorrelation", {"lag": 1}),
    ("linear_trend", {"attr": "slope"}),
    ("sample_entropy", {}),
    ("fft_aggregated", {"aggtype": "centroid"}),
    ("number_peaks", {"n": 3}),
    ("quantile", {"q": 0.9}),
)


def _n_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def summary_report(
    source: str, ids: Sequence[Any], values: np.ndarray, plan_label: str,
    columns: List[str], matrix: np.ndarray, n_threads: int, seconds: float, names: str = MODEL,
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
    summary = [column_name(name, params, names) for name, params in SUMMARY_FEATURES]
    shown = [c for c in summary if c in columns] or columns[:5]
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
    ex.add_argument("--names", choices=STYLES, default=MODEL,
                    help="column names: model-ready (quantile__q_0.9) or brackets "
                    "(quantile[q=0.9]) (default: %(default)s)")
    ex.add_argument("--no-validate", action="store_true",
                    help="pass a plan file's parameters to the engine unchecked")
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
    de = commands.add_parser("describe", help="what a feature measures and its parameters",
                             description="Describe one calculator, or list them all.")
    de.add_argument("name", nargs="?", metavar="NAME", help="a calculator name; absent: list them all")
    return parser


def _demo_series(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if not 0 <= n <= MAX_DEMO_SERIES:
        raise argparse.ArgumentTypeError(f"must be from 0 to {MAX_DEMO_SERIES:,}, not {n}")
    return n


def _plan(arg: str, mod: Any, validate: bool, names: str) -> tuple[PreparedPlan, str]:
    """(prepared plan, how to describe it) from the --plan argument."""
    if arg in PLANS:
        prepared = prepare(arg, mod, validate, names)
        return prepared, (f"{arg}, {len(prepared.plan)} of {len(PLANS[arg])} calculators "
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
        prepared = prepare(loaded, mod, validate, names)
    except ValueError as exc:
        raise InputError(f"{arg}: {exc}") from None
    return prepared, f"{arg}, {len(prepared.plan)} calculators"


def _extract_command(args: argparse.Namespace) -> int:
    if args.threads < 0:
        raise InputError(f"--threads must be 0 or more, not {args.threads}")
    mod = native()
    prepared, plan_label = _plan(args.plan, mod, not args.no_validate, args.names)
    plan = prepared.plan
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
    columns = list(prepared.columns)
    progress = not args.no_progress and sys.stderr.isatty()

    threads = thread_count(args.threads)
    started = time.perf_counter()
    matrix = extract_matrix(values, offsets, plan, threads, progress, native_module=mod)
    seconds = time.perf_counter() - started

    to_stdout = args.output in (None, "-") and not (args.input is None and args.output is None)
    if args.input is None and args.output is None:
        sys.stdout.write(summary_report(source, ids, values, plan_label, columns, matrix,
                                        args.threads, seconds, args.names))
    else:
        write_matrix(args.output, id_header, ids, columns, matrix)
    if args.profile:
        report = profile_report(values, offsets, plan, native_module=mod)
        (sys.stderr if to_stdout else sys.stdout).write(report)
    sys.stdout.flush()
    return 0


def _describe_command(name: Optional[str]) -> int:
    try:
        text = describe(name)
    except ValueError as exc:
        print(f"varlind: error: {exc}", file=sys.stderr)
        return 2
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        _silence_stdout()
        return 1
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
    if args.command == "describe":
        return _describe_command(args.name)
    try:
        return _extract_command(args)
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
