"""Features of a long Dask DataFrame, computed partition by partition.

    import varlind.dask
    features = varlind.dask.extract(ddf, id="id", value="value", sort="time")
    features.to_parquet("features/")        # or .compute() for a pandas DataFrame

Needs ``dask[distributed]`` (``pip install 'varlind[dask]'``) and the same
build of `_varlind_rs` on every worker.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Optional

from ._native import native
from .engine import thread_count
from .plans import Plan, PlanSpec
from .prepared import prepare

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
    frame: "pd.DataFrame", id: Any, value: Any, sort: Any, plan: Plan, n_threads: int,
    validate: bool = True, names: str = "model",
) -> "pd.DataFrame":
    from .api import extract as extract_frame

    # The shuffle keeps whole series together but not their row order.
    frame = frame.sort_values([_PART, _ROW], kind="stable")
    return extract_frame(frame, id=id, value=value, sort=sort, plan=plan, n_threads=n_threads,
                         validate=validate, names=names)


def extract(
    ddf: Any,
    *,
    id: str = "id",
    value: str = "value",
    sort: Optional[str] = None,
    plan: PlanSpec = "default",
    n_threads: int = 1,
    validate: bool = True,
    names: str = "model",
) -> Any:
    """A lazy Dask DataFrame of features, one row per id, with the columns of
    `varlind.extract` for the same arguments.

    The rows are shuffled on `id` so that every partition holds whole series,
    then each partition goes through `varlind.extract`. Within a series the
    samples follow `sort` (ties in table order) or, without it, the order of
    the input. The result is indexed by id but neither sorted nor divided by
    it: ``.compute().sort_index()`` for a sorted table. `n_threads` is per
    task; the default of one thread leaves the parallelism to Dask.
    `validate` and `names` are those of `varlind.extract`; a plan is
    validated here, before any task runs.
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
    prepared = prepare(plan, native(), validate, names)
    resolved = prepared.plan
    threads = thread_count(n_threads)
    wanted = [id, value] + ([sort] if sort is not None else [])
    id_dtype = ddf._meta[id].dtype
    meta = pd.DataFrame(
        {name: pd.Series(dtype=np.float64) for name in prepared.columns},
        index=pd.Index([], dtype=id_dtype, name=id),
    )
    numbered = ddf[wanted].map_partitions(_number_rows, meta=_number_rows(ddf._meta[wanted]))
    shuffled = numbered.shuffle(on=id)
    return shuffled.map_partitions(
        _features, id=id, value=value, sort=sort, plan=resolved, n_threads=threads,
        validate=validate, names=names,
        meta=meta, align_dataframes=False,
    )
