"""The ``varlind`` command: feature matrices from long-format tables.

    varlind extract [INPUT] [-o OUTPUT] [--format csv|parquet]
                    [--plan default|minimal|comprehensive|FILE.json] [--threads N]
                    [--id-column NAME] [--value-column NAME] [--sort-column NAME]
                    [--kind-column NAME] [--ignore-column NAME ...] [--drop-missing]
                    [--names model|brackets] [--no-validate] [--profile] [--quiet]
    varlind roll INPUT --window N|SPAN|expanding [--step N] [--min-window N] [--kind-column NAME]
                 [-o OUTPUT] [--plan ...]
    varlind describe [NAME]

INPUT is a CSV (or Parquet) table with one row per sample: an id column, a
value column and optionally a column to sort the samples of each id by and a
column naming each sample's kind (channel). Any other column must be named
with --ignore-column. Without INPUT the command runs on a built-in demo set
and prints what it finds there. OUTPUT is CSV, or Parquet for a .parquet
name; any other ending than .csv, .txt or none is refused unless --format
says what to write.

On success one summary line goes to stderr (series, columns, seconds, NaN and
infinite cells, NaN values of the input), unless --quiet; NaN values kept in
the input also make one warning line. `roll` computes one row of features
per rolling window of each series, written after the id and where the
window ends; its --window, --step and --min-window are read as
`varlind.roll` reads its arguments. `describe` prints what a feature (or a
column) measures, or one line per feature.

Exit status: 0 on success, 2 for a problem with the input, the options or the
output (one line on stderr, nothing written), 3 when the native module cannot
be imported (a broken installation), 130 when interrupted (`varlind.cli.run`
sees to that at start-up and shutdown as well).

The reading, packing, writing and reporting steps are functions of their own
(`add_input_options`, `read_input`, `write_output`, ...), for every subcommand
that turns a long table into a matrix.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .. import __version__
from .._core.engine import PROFILE_SERIES, extract_matrix, profile_report, thread_count, window_matrix
from .._core.native import NativeModuleError, native
from .._core.packing import (
    Packed, drop_missing, group_offsets, group_order, in_order, kind_columns, kind_labels, missing_counts,
    missing_message, pack_pairs_ordered, spread,
)
from .._core.prepared import PreparedPlan, prepare
from .._core.windows import (
    EXPANDING, POSITION, Windowing, no_window_message, parse_windowing, shared_rows, window_bounds,
)
from ..catalogue import describe
from ..io import FORMATS, InputError, is_parquet, output_format, pack_long, read_long, write_matrix
from ..io.reading import reader
from ..names import MODEL, STYLES
from ..plans import PLANS, load
from .demo import DEFAULT_SEED, DEFAULT_SERIES, KINDS, MAX_DEMO_SERIES, demo_kinds, demo_report, demo_set

# --- timing ----------------------------------------------------------------


class Phases:
    """Wall time per step of a command, in the order the steps first ran."""

    def __init__(self) -> None:
        self.seconds: Dict[str, float] = {}

    @contextlib.contextmanager
    def timed(self, name: str) -> Iterator[None]:
        started = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - started

    def total(self) -> float:
        return sum(self.seconds.values())

    def report(self) -> str:
        total = self.total() or 1.0
        parts = [f"{name} {s:.3f} s ({s / total:.0%})" for name, s in self.seconds.items()]
        return f"profile: {', '.join(parts)}; {self.total():.3f} s in all\n"


# --- options shared by the subcommands --------------------------------------


def add_input_options(parser: argparse.ArgumentParser, kinds: bool = True, drop: bool = True) -> None:
    """INPUT and the options that say how to read it (with `kinds`, also the
    kind column; with `drop`, the dropping of missing samples)."""
    parser.add_argument("input", nargs="?", metavar="INPUT",
                        help="CSV or .parquet table, one sample per row ('-' reads CSV from stdin)")
    parser.add_argument("--id-column", default="id", metavar="NAME", help="default: %(default)s")
    parser.add_argument("--value-column", default="value", metavar="NAME", help="default: %(default)s")
    parser.add_argument("--sort-column", default=None, metavar="NAME",
                        help="order the samples of each id by this column (stable)")
    parser.add_argument("--ignore-column", action="append", default=[], metavar="NAME",
                        help="leave this column out (repeatable); any column without a role "
                        "is an error otherwise")
    if not kinds:
        return
    parser.add_argument("--kind-column", default=None, metavar="NAME",
                        help="the kind (channel) of each sample: each kind of an id is its own "
                        "series, and its columns are prefixed KIND__")
    if not drop:
        return
    parser.add_argument("--drop-missing", action="store_true",
                        help="remove the samples whose value is missing (NaN or blank) before "
                        "computing; the later samples move up, which changes the time spacing")


def add_output_options(parser: argparse.ArgumentParser, profile: bool = True) -> None:
    """Where the matrix goes, and how the command reports."""
    parser.add_argument("-o", "--output", metavar="OUTPUT",
                        help="where to write the matrix: CSV, or Parquet for a .parquet name; "
                        "'-' or absent: CSV on stdout (the demo prints a summary instead)")
    parser.add_argument("--format", choices=FORMATS, default=None,
                        help="write this format whatever OUTPUT's name ends in (by default .parquet is "
                        "Parquet, .csv, .txt or no ending CSV, and any other ending an error)")
    parser.add_argument("--plan", default="default", metavar="PLAN",
                        help="which calculators and parameter sets to run: "
                        f"{' or '.join(sorted(PLANS))}, or a JSON file of the form "
                        '{"quantile": [{"q": 0.1}, {"q": 0.9}], "mean": [{}]} '
                        "(default: %(default)s)")
    parser.add_argument("--names", choices=STYLES, default=MODEL,
                        help="column names: model-ready (quantile__q_0.9) or brackets "
                        "(quantile[q=0.9]) (default: %(default)s)")
    parser.add_argument("--no-validate", action="store_true",
                        help="pass a plan file's parameters to the engine unchecked")
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="worker threads; 0 uses all processors (default)")
    if profile:
        parser.add_argument("--profile", action="store_true",
                            help="also print the time of reading, packing, computing and writing, "
                            f"then time each plan item on the first {PROFILE_SERIES} series and "
                            "list the costliest")
    parser.add_argument("--no-progress", action="store_true", help="never draw a progress bar")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no summary line on stderr when the command succeeds")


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
        "Without INPUT, run on a built-in demo set and print what separates its kinds of series.",
    )
    add_input_options(ex)
    add_output_options(ex)
    ex.add_argument("--demo-series", type=_demo_series, default=DEFAULT_SERIES, metavar="N",
                    help="number of demo series when no INPUT is given, at most "
                    f"{MAX_DEMO_SERIES:,} (default: %(default)s)")
    ex.set_defaults(run=_extract_command)
    ro = commands.add_parser(
        "roll",
        help="compute features of rolling windows, one row per window",
        description="Compute one row of features per rolling window of each id of a long-format "
        "table: the windows end at each id's last sample and at every --step-th sample before "
        "it. Each row starts with the id and where its window ends (the sort column's value, "
        "or the position in the series without one); with --kind-column, the windows of an id's "
        "kinds that end together share a row.",
    )
    add_input_options(ro, drop=False)
    add_output_options(ro, profile=False)
    ro.add_argument("--window", required=True, metavar="N|SPAN",
                    help="samples per window, a time span such as 7D or 12h (needs a sort "
                    "column of dates or times), or 'expanding' for every sample up to the end")
    ro.add_argument("--step", default="1", metavar="N",
                    help="samples between the ends of two windows (default: %(default)s)")
    ro.add_argument("--min-window", default=None, metavar="N",
                    help="leave out windows of fewer samples (default: the window's count, "
                    "1 for a span or expanding windows)")
    ro.set_defaults(run=_roll_command)
    de = commands.add_parser("describe", help="what a feature measures and its parameters",
                             description="Describe one calculator, or list them all.")
    de.add_argument("name", nargs="?", metavar="NAME",
                    help="a calculator or a column name (quantile__q_0.9); absent: list them all")
    de.set_defaults(run=_describe_command)
    return parser


def _demo_series(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if not 0 <= n <= MAX_DEMO_SERIES:
        raise argparse.ArgumentTypeError(f"must be from 0 to {MAX_DEMO_SERIES:,}, not {n}")
    return n


def read_plan(arg: str, mod: Any, validate: bool, names: str) -> tuple[PreparedPlan, str]:
    """(prepared plan, how to describe it) from the --plan argument."""
    if arg in PLANS:
        prepared = prepare(arg, mod, validate, names)
        return prepared, f"{arg}, {len(prepared.plan)} calculators"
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


class Input(NamedTuple):
    """A table read and packed: where it came from, the header of the id
    column, the distinct ids (one output row each), the packed series, with
    kinds the label of each kind's block of columns, and the series and
    values that held NaN in the input (kept, or dropped with
    --drop-missing)."""

    source: str
    id_header: str
    ids: Any
    packed: Packed
    kind_labels: Optional[List[str]] = None
    missing: Tuple[int, int] = (0, 0)


def read_input(args: argparse.Namespace, phases: Phases) -> Input:
    """Read INPUT (the demo set without it) and pack its series."""
    if args.input is None:
        with phases.timed("generating"):
            ids, values, offsets = demo_set(getattr(args, "demo_series", DEFAULT_SERIES), DEFAULT_SEED)
        packed = Packed(values, offsets)
        missing = missing_counts(packed)
        return Input(f"demo set of {len(ids)} series ({', '.join(KINDS)})", "id", ids,
                     drop_missing(packed) if args.drop_missing else packed, None, missing)
    with phases.timed("reading"):
        columns = read_long(args.input, args.id_column, args.value_column, args.sort_column,
                            args.kind_column, args.ignore_column)
    with phases.timed("packing"):
        packed, labels = pack_long(columns)
        missing = missing_counts(packed)
        if args.drop_missing:
            packed = drop_missing(packed)
    return Input(args.input, args.id_column, columns.ids, packed, labels, missing)


def output_matrix(inp: Input, columns: List[str], matrix: np.ndarray,
                  names: str = MODEL) -> tuple[List[str], np.ndarray]:
    """The column labels and the matrix as written: with kinds, one block of
    columns per kind."""
    if inp.kind_labels is None:
        return columns, matrix
    return kind_columns(inp.kind_labels, columns, names), spread(matrix, inp.packed, len(inp.ids), len(inp.kind_labels))


def writes_to_stdout(args: argparse.Namespace) -> bool:
    return args.output in (None, "-") and not (args.input is None and args.output is None)


def write_output(args: argparse.Namespace, inp: Input, columns: List[str], matrix: np.ndarray,
                 phases: Phases) -> None:
    with phases.timed("writing"):
        write_matrix(args.output, inp.id_header, inp.ids, columns, matrix, format=args.format)


def summary_line(inp: Input, columns: List[str], matrix: np.ndarray, seconds: float,
                 dropped: bool = False) -> str:
    """The one line a successful run leaves on stderr; it counts the NaN
    values of the input where there were any."""
    n_series = len(inp.packed.offsets) - 1
    rows = f"{n_series:,} series" if inp.kind_labels is None else (
        f"{len(inp.ids):,} ids ({n_series:,} series of {len(inp.kind_labels)} kinds)")
    held, values = inp.missing
    nan = ""
    if values:
        nan = (f"; {values:,} NaN input value{'s' if values != 1 else ''} in {held:,} series"
               f"{' dropped' if dropped else ''}")
    return f"varlind: {rows}, {len(columns):,} columns in {seconds:.2f} s; {_cells(matrix)}{nan}\n"


def _threads(args: argparse.Namespace) -> int:
    if args.threads < 0:
        raise InputError(f"--threads must be 0 or more, not {args.threads}")
    return thread_count(args.threads)


def _progress(args: argparse.Namespace) -> bool:
    """Whether to draw a progress bar: on a terminal, unless told not to."""
    return not args.no_progress and sys.stderr.isatty()


def _cells(matrix: np.ndarray) -> str:
    """The count of NaN and infinite cells, for a summary line."""
    nan, inf = int(np.isnan(matrix).sum()), int(np.isinf(matrix).sum())
    return f"{nan:,} NaN and {inf:,} infinite cells of {matrix.size:,}"


def _warn(args: argparse.Namespace, text: str) -> None:
    """One warning line on stderr, unless --quiet."""
    if not args.quiet:
        sys.stderr.write(f"varlind: warning: {text}\n")


def _extract_command(args: argparse.Namespace) -> int:
    threads = _threads(args)
    output_format(args.output, args.format)  # an output it cannot write fails before any work
    mod = native()
    prepared, plan_label = read_plan(args.plan, mod, not args.no_validate, args.names)
    plan = prepared.plan
    phases = Phases()
    inp = read_input(args, phases)
    if inp.missing[1] and not args.drop_missing:
        _warn(args, missing_message(*inp.missing, "--drop-missing"))
    columns = list(prepared.columns)
    with phases.timed("computing"):
        matrix = extract_matrix(inp.packed.values, inp.packed.offsets, plan, threads, _progress(args),
                                native_module=mod)
    out_columns, out_matrix = output_matrix(inp, columns, matrix, args.names)

    report = sys.stderr if writes_to_stdout(args) else sys.stdout
    if args.input is None and args.output is None:
        with phases.timed("writing"):
            sys.stdout.write(demo_report(inp.source, inp.packed.values, plan_label, columns, matrix,
                                         demo_kinds(len(inp.ids)), args.threads,
                                         phases.seconds["computing"]))
    else:
        write_output(args, inp, out_columns, out_matrix, phases)
    seconds = phases.total()
    if args.profile:
        report.write(phases.report())
        report.write(profile_report(inp.packed.values, inp.packed.offsets, plan, native_module=mod))
    sys.stdout.flush()
    if not args.quiet:
        sys.stderr.write(summary_line(inp, out_columns, out_matrix, seconds, args.drop_missing))
    return 0


def _roll_window(args: argparse.Namespace) -> Windowing:
    """The window, step and minimum window from the options, read as
    `varlind.roll` reads its arguments."""
    window = None if args.window.strip() == EXPANDING else args.window
    try:
        windowing = parse_windowing(window, args.step, args.min_window,
                                    names=("--window", "--step", "--min-window"))
    except ValueError as exc:
        raise InputError(str(exc)) from None
    if windowing.span is not None and not args.sort_column:
        raise InputError(f"--window {args.window} is a time span and needs --sort-column")
    return windowing


def _sort_column(path: str, name: str) -> Any:
    """The sort column as Arrow reads it, for the ends of the windows: the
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
    elif pa.types.is_time(t):
        raise InputError(f"--window {window} is a time span, but sort column {name!r} holds times of day "
                         f"({t}) without a date; a span needs dates, timestamps or durations")
    else:
        raise InputError(f"--window {window} is a time span, but sort column {name!r} holds {t} "
                         "values, not dates, timestamps or durations")
    try:
        return np.asarray(column.cast(target).cast(pa.int64()).to_numpy(), dtype=np.int64)
    except pa.ArrowException as exc:
        raise InputError(f"sort column {name!r} in nanoseconds: {exc}") from None


def _roll_command(args: argparse.Namespace) -> int:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    threads = _threads(args)
    path, sort, kind = args.input, args.sort_column, args.kind_column
    if path is None:
        raise InputError("roll needs INPUT: a CSV or Parquet table, or '-' for CSV on stdin")
    count, span, step, min_window = _roll_window(args)
    output_format(args.output, args.format)
    mod = native()
    prepared, _ = read_plan(args.plan, mod, not args.no_validate, args.names)
    if sort and path == "-":
        raise InputError("roll with --sort-column reads INPUT twice: give a file, not '-'")
    read = reader(path)
    phases = Phases()
    with phases.timed("reading"):
        table = read(path, args.id_column, args.value_column, sort, kind, args.ignore_column)
        ends_column = _sort_column(path, sort) if sort else None
    with phases.timed("packing"):
        # Packed as `extract` packs them, keeping which table row each value is.
        labels: Optional[List[str]] = None
        if table.kinds is None or table.kind_codes is None:
            order = group_order(table.codes, table.keys)
            packed = Packed(in_order(table.values, order), group_offsets(table.codes, len(table.ids)))
        else:
            try:
                labels = kind_labels(table.kinds.to_pylist())
            except ValueError as exc:
                raise InputError(str(exc)) from None
            packed, order = pack_pairs_ordered(table.codes, table.kind_codes, len(labels), table.values,
                                               table.keys)
        offsets = packed.offsets
        source = np.arange(len(table.values)) if order is None else order
        span_keys = _nanoseconds(ends_column, sort, args.window)[source] if span is not None else None
        series, starts, stops = window_bounds(offsets, count, step, min_window, span_keys, span)
    def series_label(s: int) -> str:
        what = f"id {table.ids[s if packed.rows is None else int(packed.rows[s])].as_py()!r}"
        if labels is not None and packed.kinds is not None:
            what += f", kind {labels[int(packed.kinds[s])]!r}"
        return what

    nothing = no_window_message(offsets, len(series), min_window, series_label, "--window or --min-window")
    if nothing is not None:
        _warn(args, nothing)
    with phases.timed("computing"):
        matrix = window_matrix(packed.values, starts, stops, prepared.plan, threads, _progress(args), mod)
    last = stops - 1
    positions = last - offsets[series]
    columns = list(prepared.columns)
    if packed.rows is None or packed.kinds is None or labels is None:
        id_rows, first = series, np.arange(len(series))
    else:
        # The windows of an id's kinds that end together share a row, as in varlind.roll.
        id_rows = packed.rows[series]
        end_order = positions if table.keys is None else table.keys[source[last]]
        row_of, first = shared_rows(series, id_rows, end_order)
        wide = np.full((len(first), len(labels), len(columns)), np.nan)
        wide[row_of, packed.kinds[series]] = matrix
        matrix = wide.reshape(len(first), len(labels) * len(columns))
        id_rows = id_rows[first]
        columns = kind_columns(labels, columns, args.names)
    if ends_column is None:
        ends = (POSITION, pa.array(positions[first], type=pa.int64()))
    else:
        ends = (sort, ends_column.take(pa.array(source[last[first]])))
    with phases.timed("writing"):
        write_matrix(args.output, args.id_column, table.ids.take(pa.array(id_rows)), columns, matrix,
                     keys=[ends], format=args.format)
    sys.stdout.flush()
    if not args.quiet:
        sys.stderr.write(f"varlind: {len(series):,} windows of {len(offsets) - 1:,} series, "
                         f"{len(columns):,} columns in {phases.total():.2f} s; {_cells(matrix)}\n")
    return 0


def _describe_command(args: argparse.Namespace) -> int:
    try:
        text = describe(args.name)
    except ValueError as exc:
        raise InputError(str(exc)) from None
    sys.stdout.write(text)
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
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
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
