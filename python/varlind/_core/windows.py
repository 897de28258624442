"""Rolling windows over packed series: the window, step and minimum size
as a caller gives them, and the (start, stop) ranges of every window."""

from __future__ import annotations

import numbers
from datetime import timedelta
from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

from .values import INT64_MIN

Ints = npt.NDArray[np.int64]
Window = Any  # an int, None (expanding), or a time span ("7D", a timedelta)
POSITION = "position"  # where a window ends, without a sort column: its position in the series


def positive_int(name: str, v: Any) -> int:
    if isinstance(v, bool) or not isinstance(v, numbers.Integral):
        raise TypeError(f"{name} must be a positive integer, not {type(v).__name__}")
    if v < 1:
        raise ValueError(f"{name} must be at least 1, not {v}")
    return int(v)


def parse_window(window: Window) -> Tuple[Optional[int], Optional[int]]:
    """(sample count, span in nanoseconds) of `window`; both None for
    expanding windows."""
    if window is None:
        return None, None
    if isinstance(window, numbers.Integral) and not isinstance(window, bool):
        return positive_int("window", window), None
    if isinstance(window, (str, timedelta, np.timedelta64)):
        import pandas as pd

        try:
            span = pd.Timedelta(window)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"window={window!r} is not a time span ({exc})") from None
        if pd.isna(span) or span.value <= 0:
            raise ValueError(f"window={window!r} must be a positive time span")
        return None, int(span.value)
    raise TypeError("window must be a number of samples, a time span such as '7D', or None, "
                    f"not {type(window).__name__}")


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
