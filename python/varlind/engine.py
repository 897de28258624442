"""Running a plan over packed series: the batch call, in chunks behind a
progress bar when asked, and the per-item cost report."""

from __future__ import annotations

from typing import Any, List, Optional

import numpy as np
import numpy.typing as npt

from ._native import native
from .plans import Plan, plan_width

CHUNK_SERIES = 500  # series per native call while a progress bar is shown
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


INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1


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
                    raise ValueError(
                        f"plan entry {name!r}: parameter {key!r} is {_short(value)}, outside the "
                        f"signed 64-bit range {INT64_MIN}..{INT64_MAX} that the engine takes"
                    )
                for text, what in ((key, "name"), (value, "value")):
                    if isinstance(text, str):
                        try:
                            text.encode("utf-8")
                        except UnicodeEncodeError:
                            raise ValueError(f"plan entry {name!r}: parameter {key!r} has a {what} "
                                             "that is not valid Unicode text") from None


def _short(value: int) -> str:
    text = str(value)
    return text if len(text) <= 30 else f"{text[:12]}...{text[-6:]} ({len(text)} digits)"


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
        flat, rows, cols = mod.extract_batch(values, offsets, plan, n_threads)
        return np.asarray(flat, dtype=np.float64).reshape(rows, cols)
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    out = np.empty((n_series, width))
    with tqdm(total=n_series, unit="series", dynamic_ncols=True) as bar:
        for start in range(0, n_series, chunk):
            stop = min(start + chunk, n_series)
            flat, rows, cols = mod.extract_batch(values, offsets[start : stop + 1], plan, n_threads)
            out[start:stop] = np.asarray(flat, dtype=np.float64).reshape(rows, cols)
            bar.update(stop - start)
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
