"""Running a plan over packed series or over windows of them: the batch
calls, in chunks behind a progress bar when asked, and the per-item cost
report."""

from __future__ import annotations

import contextlib
from typing import Any, Iterator, List, Optional

import numpy as np
import numpy.typing as npt

from .native import native
from .plans import Plan, plan_width
from .values import INT64_MAX, INT64_MIN, shortened

CHUNK_SERIES = 500  # series per native call while a progress bar is shown
# Cells handed over per window call. The module returns each call's matrix
# as a list of Python floats, 32 bytes a cell beside the 8 of the result, so
# the windows go over in slices of at most this many cells.
CHUNK_CELLS = 1 << 20
PROFILE_SERIES = 200
PROFILE_TOP = 15
MAX_THREADS = 1 << 32  # any count at or above the processor count means "all of them"


def thread_count(n_threads: Any) -> int:
    """`n_threads` as the engine takes it: 0 for every processor, else that many."""
    try:
        count = int(n_threads.__index__())
    except (AttributeError, TypeError):
        raise TypeError(f"n_threads must be an integer, not {type(n_threads).__name__}") from None
    if count < 0:
        raise ValueError(f"n_threads must be 0 (all processors) or more, not {count}")
    return min(count, MAX_THREADS)


def check_native_params(plan: Plan) -> None:
    """Raise a ValueError naming the calculator and key of the first
    parameter value that the engine cannot take. An int is stored as a
    signed 64-bit integer there, and one outside that range would fail the
    whole batch call with an OverflowError that names neither; text must
    encode as UTF-8. Values of other kinds never fail the engine."""
    for name, sets in plan:
        for params in sets:
            for key, value in params.items():
                if isinstance(value, int) and not isinstance(value, bool) and not INT64_MIN <= value <= INT64_MAX:
                    digits = shortened(str(value), 30, 12, 6, "digits")
                    raise ValueError(
                        f"plan entry {name!r}: parameter {key!r} is {digits}, outside the "
                        f"signed 64-bit range {INT64_MIN}..{INT64_MAX} that the engine takes"
                    )
                for text, what in ((key, "name"), (value, "value")):
                    if isinstance(text, str):
                        try:
                            text.encode("utf-8")
                        except UnicodeEncodeError:
                            raise ValueError(f"plan entry {name!r}: parameter {key!r} has a {what} "
                                             "that is not valid Unicode text") from None


@contextlib.contextmanager
def progress_bar(show: bool, total: int, unit: str) -> Iterator[Optional[Any]]:
    """A tqdm bar on stderr counting `total` `unit`s, or None without `show`."""
    if not show:
        yield None
        return
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    with tqdm(total=total, unit=unit, dynamic_ncols=True) as bar:
        yield bar


def _as_matrix(result: Any) -> npt.NDArray[np.float64]:
    """A batch call's (flat list, rows, columns) as a matrix."""
    flat, rows, cols = result
    return np.asarray(flat, dtype=np.float64).reshape(rows, cols)


def extract_matrix(
    values: npt.NDArray[np.float64],
    offsets: npt.NDArray[np.int64],
    plan: Plan,
    n_threads: int = 0,
    progress: bool = False,
    chunk: int = CHUNK_SERIES,
    native_module: Optional[Any] = None,
) -> npt.NDArray[np.float64]:
    """The (n_series, total_width) feature matrix of the packed series.

    With `progress`, the series are handed over `chunk` at a time (offsets
    slices over the same values array, nothing is copied) and a tqdm bar on
    stderr advances between the calls.
    """
    mod = native_module or native()
    check_native_params(plan)
    n_series, width = max(len(offsets) - 1, 0), plan_width(plan)
    if n_series == 0 or width == 0:
        return np.empty((n_series, width))
    if not progress:
        return _as_matrix(mod.extract_batch(values, offsets, plan, n_threads))
    out = np.empty((n_series, width))
    with progress_bar(True, n_series, "series") as bar:
        for start in range(0, n_series, chunk):
            stop = min(start + chunk, n_series)
            out[start:stop] = _as_matrix(mod.extract_batch(values, offsets[start : stop + 1], plan, n_threads))
            if bar is not None:
                bar.update(stop - start)
    return out


def window_matrix(
    values: npt.NDArray[np.float64],
    starts: npt.NDArray[np.int64],
    stops: npt.NDArray[np.int64],
    plan: Plan,
    n_threads: int = 0,
    progress: bool = False,
    native_module: Optional[Any] = None,
) -> npt.NDArray[np.float64]:
    """The (n_windows, total_width) feature matrix of the windows
    values[starts[i]:stops[i]], evaluated in place, CHUNK_CELLS cells per
    native call; `progress` draws a tqdm bar on stderr."""
    mod = native_module or native()
    values = np.ascontiguousarray(values, dtype=np.float64)
    starts = np.ascontiguousarray(starts, dtype=np.int64)
    stops = np.ascontiguousarray(stops, dtype=np.int64)
    n, width = len(starts), plan_width(plan)
    out = np.empty((n, width))
    if n == 0 or width == 0:
        return out
    chunk = max(1, CHUNK_CELLS // width)
    with progress_bar(progress, n, "window") as bar:
        for a in range(0, n, chunk):
            b = min(a + chunk, n)
            out[a:b] = _as_matrix(mod.extract_windows(values, starts[a:b], stops[a:b], plan, n_threads))
            if bar is not None:
                bar.update(b - a)
    return out


def profile_report(
    values: npt.NDArray[np.float64], offsets: npt.NDArray[np.int64], plan: Plan,
    native_module: Optional[Any] = None,
) -> str:
    """The most expensive plan items over the first PROFILE_SERIES series, one thread."""
    mod = native_module or native()
    check_native_params(plan)
    sample = offsets[: min(len(offsets), PROFILE_SERIES + 1)]
    if len(sample) < 2 or plan_width(plan) == 0:
        return "profile: nothing to time (no series or no columns)\n"
    _, n_series, _, timings = mod.extract_batch_timed(values, sample, plan)
    total = sum(timings) or 1
    ranked = sorted(zip(timings, range(len(plan))), key=lambda t: (-t[0], t[1]))[:PROFILE_TOP]
    w = max([10] + [len(plan[k][0]) for _, k in ranked])
    lines: List[str] = [
        f"profile: {len(plan)} plan items on the first {n_series} series, one thread, "
        f"{sum(timings) / 1e6:.1f} ms in all; top {len(ranked)}:",
        f"  {'calculator':<{w}} {'sets':>5} {'ns total':>15} {'share':>7}",
    ]
    for ns, k in ranked:
        name, sets = plan[k]
        lines.append(f"  {name:<{w}} {len(sets):>5} {ns:>15,} {ns / total:>7.1%}")
    return "\n".join(lines) + "\n"
