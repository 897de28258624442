"""Features of a long Dask DataFrame, computed partition by partition.

    import varlind.dask
    features = varlind.dask.extract(ddf, id="id", value="value", sort="time")
    features.to_parquet("features/")        # or .compute() for a pandas DataFrame
    windows = varlind.dask.roll(ddf, id="id", sort="time", window="7D", step=24)

Needs ``dask[distributed]`` (``pip install 'varlind[dask]'``) and the same
build of `_varlind_rs` on every worker.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Optional

from ._native import native
from .engine import thread_count
from .plans import Plan, PlanSpec, column_names, resolve_plan

if TYPE_CHECKING:
    import pandas as pd

# Columns that carry each row's place in the input through the shuffle, so
# that series without a sort column keep table order.
_PART = "__varlind_partition"
_ROW = "__varlind_row"


def _number_rows(frame: "pd.DataFrame", partition_info: Optional[Dict[str, Any]] = None) -> "pd.DataFrame":
    import numpy as np

    number = partition_info["number"] if partition_info else 0
    frame = frame.copy()
    frame[_PART] = np.full(len(frame), number, dtype=np.int64)
    frame[_ROW] = np.arange(len(frame), dtype=np.int64)
    return frame


def _features(
    frame: "pd.DataFrame", id: Any, value: Any, sort: Any, plan: Plan, n_threads: int
) -> "pd.DataFrame":
    from .api import extract as extract_frame

    # The shuffle keeps whole series together but not their row order.
    frame = frame.sort_values([_PART, _ROW], kind="stable")
    return extract_frame(frame, id=id, value=value, sort=sort, plan=plan, n_threads=n_threads)


def extract(
    ddf: Any,
    *,
    id: str = "id",
    value: str = "value",
    sort: Optional[str] = None,
    plan: PlanSpec = "default",
    n_threads: int = 1,
) -> Any:
    """A lazy Dask DataFrame of features, one row per id, with the columns of
    `varlind.extract` for the same arguments.

    The rows are shuffled on `id` so that every partition holds whole series,
    then each partition goes through `varlind.extract`. Within a series the
    samples follow `sort` (ties in table order) or, without it, the order of
    the input. The result is indexed by id but neither sorted nor divided by
    it: ``.compute().sort_index()`` for a sorted table. `n_threads` is per
    task; the default of one thread leaves the parallelism to Dask.
    """
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd

    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"ddf must be a Dask DataFrame, not {type(ddf).__name__}")
    for role, column in (("id", id), ("value", value), ("sort", sort)):
        if column is not None and column not in ddf.columns:
            shown = ", ".join(repr(c) for c in ddf.columns)
            raise ValueError(f"no {role} column {column!r} in ddf (columns: {shown})")
    # Resolved here, once: a user plan's names are checked before any task
    # runs, and the columns are known without computing anything.
    resolved = resolve_plan(plan, native().implemented_calculators())
    threads = thread_count(n_threads)
    wanted = [id, value] + ([sort] if sort is not None else [])
    id_dtype = ddf._meta[id].dtype
    meta = pd.DataFrame(
        {name: pd.Series(dtype=np.float64) for name in column_names(resolved)},
        index=pd.Index([], dtype=id_dtype, name=id),
    )
    numbered = ddf[wanted].map_partitions(_number_rows, meta=_number_rows(ddf._meta[wanted]))
    shuffled = numbered.shuffle(on=id)
    return shuffled.map_partitions(
        _features, id=id, value=value, sort=sort, plan=resolved, n_threads=threads,
        meta=meta, align_dataframes=False,
    )


def _rolled(
    frame: "pd.DataFrame", id: Any, value: Any, sort: Any, window: Any, step: int,
    min_window: Optional[int], plan: Plan, n_threads: int,
) -> "pd.DataFrame":
    from .rolling import roll as roll_frame

    frame = frame.sort_values([_PART, _ROW], kind="stable")
    frame = frame[[c for c in (id, sort, value) if c is not None]]
    features = roll_frame(frame, id=id, value=value, sort=sort, window=window, step=step,
                          min_window=min_window, plan=plan, n_threads=n_threads)
    return features.reset_index(level=1)


def roll(
    ddf: Any,
    *,
    id: str = "id",
    value: str = "value",
    sort: Optional[str] = None,
    window: Any,
    step: int = 1,
    min_window: Optional[int] = None,
    plan: PlanSpec = "default",
    n_threads: int = 1,
) -> Any:
    """A lazy Dask DataFrame of the features of rolling windows, with the rows
    of `varlind.roll` for the same arguments.

    Dask frames have a single index, so the result is indexed by id and the
    window's end (the sort value of its last sample, or its position in the
    series without a sort column) is its first column, named after `sort` or
    "position": ``.compute().set_index(END, append=True)`` gives the frame of
    `varlind.roll`, up to the order of the ids. The rows are shuffled on `id`
    as in `extract`, so every partition holds whole series.
    """
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd

    from .rolling import POSITION, _positive_int, _window

    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"ddf must be a Dask DataFrame, not {type(ddf).__name__}")
    for role, column in (("id", id), ("value", value), ("sort", sort)):
        if column is not None and column not in ddf.columns:
            shown = ", ".join(repr(c) for c in ddf.columns)
            raise ValueError(f"no {role} column {column!r} in ddf (columns: {shown})")
    # The window, the step and the plan are checked here, before any task runs.
    _window(window)
    _positive_int("step", step)
    if min_window is not None:
        _positive_int("min_window", min_window)
    resolved = resolve_plan(plan, native().implemented_calculators())
    threads = thread_count(n_threads)
    wanted = [id, value] + ([sort] if sort is not None else [])
    end = sort if sort is not None else POSITION
    end_dtype = ddf._meta[sort].dtype if sort is not None else np.dtype(np.int64)
    meta = pd.DataFrame(
        {end: pd.Series(dtype=end_dtype),
         **{name: pd.Series(dtype=np.float64) for name in column_names(resolved)}},
        index=pd.Index([], dtype=ddf._meta[id].dtype, name=id),
    )
    numbered = ddf[wanted].map_partitions(_number_rows, meta=_number_rows(ddf._meta[wanted]))
    shuffled = numbered.shuffle(on=id)
    return shuffled.map_partitions(
        _rolled, id=id, value=value, sort=sort, window=window, step=step, min_window=min_window,
        plan=resolved, n_threads=threads, meta=meta, align_dataframes=False,
    )
