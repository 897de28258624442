"""`varlind.roll`: features of rolling windows, for forecasting.

Every series is cut into windows that end at every `step`-th sample, counted
back from its last one, and each window becomes one row of features indexed
by (id, where the window ends). The windows are (start, stop) ranges over the
packed values, evaluated in place by ``_varlind_rs.extract_windows``: no
window is copied out, so a long series with many overlapping windows costs
the memory of the series and of the result.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Callable, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._core.convert import Batch, assemble, convert, frame_sort_keys
from ._core.engine import thread_count, window_matrix
from ._core.native import native
from ._core.packing import Packed
from ._core.plans import PlanSpec
from ._core.prepared import PreparedPlan, prepare
from ._core.values import plain
from ._core.windows import (
    POSITION, Count, Window, no_window_message, parse_windowing, shared_rows, window_bounds,
)

if TYPE_CHECKING:
    import pandas as pd

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]

__all__ = ["roll", "window_bounds", "window_matrix"]


def roll(
    data: Any,
    *,
    id: str = "id",
    sort: Optional[str] = None,
    value: Optional[str] = "value",
    kind: Optional[str] = None,
    window: Window,
    step: Count = 1,
    min_window: Optional[Count] = None,
    plan: PlanSpec = "default",
    n_threads: int = 0,
    progress: bool = False,
    validate: bool = True,
    names: str = "model",
) -> "pd.DataFrame":
    """Features of the rolling windows of every series in `data`.

    `data`, `id`, `sort`, `value`, `kind`, `plan`, `validate` and `names` are
    those of `varlind.extract`, and so are the columns. For every series the windows
    end at its last sample and at every `step`-th sample before it. `window`
    is a number of samples (an int, a NumPy integer or a text of digits such
    as ``"7"``): a window holds that many samples up to and including its
    last one; or a time span (a timedelta, ``np.timedelta64``,
    ``pd.Timedelta`` or a text with a unit such as ``"7D"``, which needs a
    `sort` column of datetimes or durations): the samples whose time t
    satisfies t_end - span < t <= t_end, up to its last sample; or None (or
    ``"expanding"``) for expanding windows (every sample up to the end).
    Windows of fewer than `min_window` samples are left out; the default is
    `window` for a count (no short windows at the start) and 1 for a span or
    expanding windows. `step` and `min_window` are numbers of samples.
    Anything else, or a value beyond 64 bits, is a ValueError naming the
    argument. A roll that gives no window at all warns, naming the longest
    series.

    The result has one row per window, indexed by (id, the `sort` value of the
    window's last sample), or (id, its position in the series) without a
    sort column, in order of id and then of window end. With kinds, the
    windows of an id's kinds that end at the same sort value (the same
    position) share a row.
    """
    mod = native()
    prepared = prepare(plan, mod, validate, names)
    threads = thread_count(n_threads)
    count, span, every, least = parse_windowing(window, step, min_window)
    if span is not None and sort is None:
        raise ValueError(f"window={window!r} is a time span and needs sort= naming a column "
                         "of datetimes or durations")

    batch = convert(data, id, value, sort, kind)
    values, offsets, series_rows, _ = _packed(batch)
    times = _time_keys(data, sort) if span is not None else None
    # The table row of each packed value: where a window's end and times come from.
    source = _source_rows(data, id, value, sort, kind) if sort is not None else None
    keys = None if times is None or source is None else times[source]
    series, starts, stops = window_bounds(offsets, count, every, least, keys, span)
    nothing = no_window_message(offsets, len(series), least, _series_label(batch), "window or a smaller min_window")
    if nothing is not None:
        warnings.warn(nothing, stacklevel=2)
    matrix = window_matrix(values, starts, stops, prepared.plan, threads, progress, mod)

    last = stops - 1
    if source is None:
        ends: Any = last - offsets[series]
        end_order = ends
    else:
        rows = source[last]
        ends = data[sort].array.take(rows)
        # Kinds meet at equal ends, compared as the packing ordered them.
        end_order = frame_sort_keys(data, sort)[rows] if series_rows is not None else ends
    return _frame(batch, prepared, names, matrix, series, ends, end_order,
                  POSITION if sort is None else sort)


# --- where the windows come from -------------------------------------------


def _series_label(batch: Batch) -> Callable[[int], str]:
    """Names packed series s by its id and, with kinds, its kind."""
    p = batch.packed

    def label(s: int) -> str:
        row = s if p.rows is None else int(p.rows[s])
        what = f"id {plain(batch.ids[row])!r}"
        if p.kinds is not None and batch.kind_names is not None:
            what += f", kind {batch.kind_names[int(p.kinds[s])]!r}"
        return what

    return label


def _packed(batch: Batch) -> Tuple[Floats, Ints, Optional[Ints], Optional[Ints]]:
    """(values, offsets, id row of each series, kind of each series) of a
    converted input; the last two are None without kinds."""
    p = batch.packed
    return p.values, p.offsets, p.rows, p.kinds


def _source_rows(data: "pd.DataFrame", id: Any, value: Any, sort: Any, kind: Any) -> npt.NDArray[np.intp]:
    """The table row of every packed value, from the same conversion run on
    the rows' positions in place of the values (exact as float64 below 2**53)."""
    positions = np.arange(len(data), dtype=np.float64)
    if value is None:  # wide: every kind's block follows one row order
        frame = data[[id, sort]].copy()
        frame["__varlind_position"] = positions
        order = _packed(convert(frame, id, None, sort, None))[0].astype(np.intp)
        n_kinds = sum(1 for c in data.columns if c != id and c != sort)
        return np.tile(order, n_kinds)
    frame = data.copy(deep=False)
    frame[value] = positions
    return _packed(convert(frame, id, value, sort, kind))[0].astype(np.intp)


def _time_keys(data: "pd.DataFrame", sort: Any) -> Ints:
    """The sort column as int64 nanoseconds; a ValueError unless it holds
    datetimes or durations, since a span measures time."""
    import pandas as pd

    column = data[sort]
    api = pd.api.types
    cells = api.infer_dtype(column, skipna=True) if column.dtype == object else ""
    if api.is_timedelta64_dtype(column.dtype) or cells in ("timedelta", "timedelta64"):
        spans: Ints = pd.to_timedelta(column).astype("timedelta64[ns]").to_numpy().view(np.int64)
        return spans
    if api.is_datetime64_any_dtype(column.dtype) or cells in ("datetime", "datetime64", "date"):
        stamps = pd.to_datetime(column, utc=True).dt.tz_convert(None)
        instants: Ints = stamps.astype("datetime64[ns]").to_numpy().view(np.int64)
        return instants
    raise ValueError(f"a time span needs sort column {sort!r} of datetimes or durations, "
                     f"not {column.dtype}")


# --- the result ------------------------------------------------------------


def _frame(batch: Batch, prepared: PreparedPlan, names: str, matrix: Floats, series: Ints, ends: Any,
           end_order: npt.NDArray[Any], end_name: Any) -> "pd.DataFrame":
    """One row per window indexed by (id, end), or, with kinds, one row per
    (id, end) that the kinds' windows share; the columns of `varlind.extract`."""
    import pandas as pd

    no_offsets = np.empty(0, dtype=np.int64)
    _, _, series_rows, series_kinds = _packed(batch)
    if series_rows is None or series_kinds is None:
        # Series s is row s of the ids, and its windows come in order of end.
        index = pd.MultiIndex.from_arrays([batch.ids.take(series), pd.Index(ends)],
                                          names=[batch.ids.name, end_name])
        return assemble(Batch(index, Packed(matrix, no_offsets)), prepared, matrix, names)
    id_rows, kinds = series_rows[series], series_kinds[series]
    row_of, first = shared_rows(series, id_rows, end_order)
    index = pd.MultiIndex.from_arrays([batch.ids.take(id_rows[first]), pd.Index(ends).take(first)],
                                      names=[batch.ids.name, end_name])
    packed = Packed(matrix, no_offsets, row_of, kinds)
    return assemble(Batch(index, packed, batch.kind_names), prepared, matrix, names)
