"""Rolling windows over packed series: the window, step and minimum size
as a caller gives them, and the (start, stop) ranges of every window."""

from __future__ import annotations

from datetime import timedelta
from typing import Any, Callable, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .values import INT64_MAX, INT64_MIN, shortened

Ints = npt.NDArray[np.int64]
# A window as a caller gives it: a number of samples (an int, a NumPy
# integer or a text of digits), a time span (a timedelta, np.timedelta64,
# pd.Timedelta, or a text with a unit such as "7D"), or None / "expanding".
Window = Any
# A step or minimum window: a number of samples, as an int, a NumPy integer
# or a text of digits.
Count = Union[int, str, "np.integer[Any]"]
POSITION = "position"  # where a window ends, without a sort column: its position in the series
EXPANDING = "expanding"
# How the arguments are named in messages: the function's keywords, or the
# command's options.
ARGUMENTS = ("window", "step", "min_window")


class Windowing(NamedTuple):
    """The windows as numbers: a size in samples or a span in nanoseconds
    (both None for expanding windows), the step and the minimum size."""

    size: Optional[int]
    span: Optional[int]
    step: int
    min_window: int


def _digits(text: str) -> bool:
    return text.isascii() and text.isdigit()


def _shown(value: Any) -> str:
    return shortened(repr(value), 60, 40, 10, "characters")


def _count(name: str, value: Any) -> Optional[int]:
    """`value` as a number of samples, None when it is not given as one; a
    ValueError for a count below 1 or beyond 64 bits."""
    # np.timedelta64 is a NumPy integer too, but a span.
    if isinstance(value, (bool, np.bool_, np.timedelta64)):
        return None
    if isinstance(value, str):
        text = value.strip()
        if not _digits(text):
            return None
        count = int(text)
    elif isinstance(value, (int, np.integer)):
        count = int(value)
    else:
        return None
    if count < 1:
        raise ValueError(f"{name} must be at least 1, not {count}")
    if count > INT64_MAX:
        digits = shortened(str(count), 30, 12, 6, "digits")
        raise ValueError(f"{name} must be at most {INT64_MAX} samples, not {digits}")
    return count


def _span(name: str, value: Any) -> Optional[int]:
    """`value` as a positive span in nanoseconds, None when it is not given
    as a span; a ValueError for a span that is not positive or does not fit
    in 64-bit nanoseconds."""
    spans = (timedelta, np.timedelta64)
    if isinstance(value, str):
        text = value.strip()
        # A text without a unit is no span: pandas would read "7" as 7 ns.
        if not any(ch.isalpha() for ch in text):
            return None
    elif not isinstance(value, spans):
        return None
    if isinstance(value, np.timedelta64) and np.datetime_data(value.dtype)[0] == "generic":
        raise ValueError(f"{name}={_shown(value)} has no unit; give one, such as np.timedelta64(3, 'h')")
    import pandas as pd

    try:
        span = pd.Timedelta(value.strip() if isinstance(value, str) else value)
        nanoseconds = None if pd.isna(span) else int(span.value)
    except OverflowError:
        raise ValueError(f"{name}={_shown(value)} does not fit in 64-bit nanoseconds (292 years)") from None
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name}={_shown(value)} is not a time span ({exc})") from None
    if nanoseconds is None or nanoseconds <= 0:
        raise ValueError(f"{name}={_shown(value)} must be a positive time span")
    return nanoseconds


def parse_window(window: Window, name: str = ARGUMENTS[0]) -> Tuple[Optional[int], Optional[int]]:
    """(sample count, span in nanoseconds) of `window`; both None for
    expanding windows. Anything that is neither a count nor a span is a
    ValueError naming the argument `name`."""
    if window is None or (isinstance(window, str) and window.strip() == EXPANDING):
        return None, None
    count = _count(name, window)
    if count is not None:
        return count, None
    span = _span(name, window)
    if span is not None:
        return None, span
    raise ValueError(f"{name} must be a number of samples, a time span such as '7D', or None "
                     f"(or {EXPANDING!r}) for expanding windows, not {_shown(window)}")


def parse_count(name: str, value: Any) -> int:
    """A step or minimum window size: a positive number of samples."""
    count = _count(name, value)
    if count is None:
        raise ValueError(f"{name} must be a number of samples (a positive integer), not {_shown(value)}")
    return count


def parse_windowing(window: Window, step: Any = 1, min_window: Any = None,
                    names: Sequence[str] = ARGUMENTS) -> Windowing:
    """The window, step and minimum window size as a caller gives them, as
    numbers; the one reading of all three for the functions and the
    command, whose `names` name the arguments in messages. The minimum
    defaults to the count of a counted window, else 1, and may not exceed
    that count."""
    count, span = parse_window(window, names[0])
    step = parse_count(names[1], step)
    if min_window is None:
        least = count if count is not None else 1
    else:
        least = parse_count(names[2], min_window)
        if count is not None and least > count:
            raise ValueError(f"{names[2]} ({least}) must not exceed {names[0]} ({count})")
    return Windowing(count, span, step, least)


def window_bounds(
    offsets: Ints,
    count: Optional[int],
    step: int,
    min_window: int,
    keys: Optional[Ints] = None,
    span: Optional[int] = None,
) -> Tuple[Ints, Ints, Ints]:
    """(series, starts, stops) of the windows of packed series, in order of
    series and, within one, of the window's end.

    Series s is values[offsets[s]:offsets[s + 1]]; its windows stop after its
    last sample and every `step`-th sample before it. A window starts
    `count` samples before its stop (None: at the series' start), or, with a
    `span`, at the first sample whose key exceeds the key of the window's
    last sample minus `span` (keys ascending within each series). Windows
    of fewer than `min_window` samples are left out.
    """
    offsets = np.asarray(offsets, dtype=np.int64)
    lengths = np.diff(offsets)
    per_series = np.where(lengths > 0, (lengths - 1) // step + 1, 0)
    series = np.repeat(np.arange(len(lengths), dtype=np.int64), per_series)
    first = np.cumsum(per_series) - per_series
    # How many steps each window ends before its series' last sample.
    back = per_series[series] - 1 - (np.arange(len(series), dtype=np.int64) - first[series])
    stops = offsets[series + 1] - step * back
    if span is not None:
        assert keys is not None
        starts = _span_starts(offsets, lengths, keys, series, stops, span)
    elif count is None:
        starts = offsets[series]
    else:
        starts = np.maximum(offsets[series], stops - count)
    keep = stops - starts >= min_window
    if not keep.all():
        series, starts, stops = series[keep], starts[keep], stops[keep]
    return series, starts, stops


def _span_starts(offsets: Ints, lengths: Ints, keys: Ints, series: Ints, stops: Ints, span: int) -> Ints:
    """The first position of each window's series whose key exceeds the
    window's last key minus `span`.

    One search over all series at once: the keys are replaced by their rank
    among all keys, and (series, rank) by one integer that ascends through
    the packed values."""
    ends = keys[stops - 1]
    # Keys within `span` of the smallest int64 have nothing before them.
    thresholds = np.where(ends < INT64_MIN + span, INT64_MIN, ends - span)
    distinct = np.unique(keys)
    ranks = np.searchsorted(distinct, keys)
    # Key <= threshold exactly when rank < searchsorted(..., "right").
    limits = np.searchsorted(distinct, thresholds, side="right")
    radix = len(distinct) + 1
    packed_series = np.repeat(np.arange(len(lengths), dtype=np.int64), lengths)
    combined = packed_series * radix + ranks
    return np.searchsorted(combined, series * radix + limits, side="left").astype(np.int64)


def shared_rows(series: Ints, id_rows: Ints, end_order: npt.NDArray[Any]) -> Tuple[Ints, Ints]:
    """(row of each window, first window of each row) when the windows of an
    id's kinds that end at equal sort values (equal `end_order`) share a row;
    rows in order of id row, then of end. Windows of one series that end at
    equal values (duplicate time stamps) stay apart: the n-th of them meets
    the n-th of another kind."""
    end_rank = np.unique(end_order, return_inverse=True)[1].reshape(-1)
    n = len(series)
    repeat = np.zeros(n, dtype=np.int64)
    if n > 1:
        same = (series[1:] == series[:-1]) & (end_rank[1:] == end_rank[:-1])
        run_start = np.where(np.concatenate([[True], ~same]), np.arange(n), 0)
        repeat = np.arange(n) - np.maximum.accumulate(run_start)
    order = np.lexsort((repeat, end_rank, id_rows))
    key = np.stack([id_rows, end_rank, repeat])[:, order]
    new_row = np.ones(n, dtype=bool)
    new_row[1:] = (key[:, 1:] != key[:, :-1]).any(axis=0)
    row_of = np.empty(n, dtype=np.int64)
    row_of[order] = np.cumsum(new_row) - 1
    first: Ints = order[new_row].astype(np.int64)
    return row_of, first


def no_window_message(offsets: Ints, n_windows: int, min_window: int, series_label: Callable[[int], str],
                      shorter: str) -> Optional[str]:
    """Why a roll of the packed series with `offsets` gave no window at all,
    naming the longest series (the one nearest to giving one) by
    `series_label` and what to shorten; None when there are windows, or no
    samples to make any of."""
    if n_windows or len(offsets) < 2 or offsets[-1] == offsets[0]:
        return None
    longest = int(np.argmax(np.diff(offsets)))
    length = int(offsets[longest + 1] - offsets[longest])
    return (f"no window of at least {min_window} samples: the longest series ({series_label(longest)}) has "
            f"{length}; give a shorter {shorter}")
