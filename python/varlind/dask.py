"""Features of a long Dask DataFrame, computed partition by partition.

    import varlind.dask
    features = varlind.dask.extract(ddf, id="id", value="value", sort="time", kind="sensor")
    features.to_parquet("features/")        # or .compute() for a pandas DataFrame
    windows = varlind.dask.roll(ddf, id="id", sort="time", window="7D", step=24)

Needs ``dask[distributed]`` (``pip install 'varlind[dask]'``) and the same
build of `_varlind_rs` on every worker.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

from ._core.convert import no_column
from ._core.engine import thread_count
from ._core.native import native
from ._core.packing import kind_columns, kind_labels
from ._core.plans import Plan, PlanSpec
from ._core.prepared import prepare
from ._core.windows import POSITION, Count, Window, parse_windowing
from .api import extract as extract_frame
from .rolling import roll as roll_frame

if TYPE_CHECKING:
    import pandas as pd

# Columns that carry each row's place in the input through the shuffle, so
# that series without a sort column keep table order.
_PART = "__varlind_partition"
_ROW = "__varlind_row"


def _check_roles(ddf: Any, **roles: Any) -> None:
    """A ValueError for the first role whose column `ddf` does not have."""
    for role, column in roles.items():
        if column is not None and column not in ddf.columns:
            raise no_column(column, role, ddf.columns, "ddf")


def _number_rows(frame: "pd.DataFrame", partition_info: Optional[Dict[str, Any]] = None) -> "pd.DataFrame":
    import numpy as np

    number = partition_info["number"] if partition_info else 0
    frame = frame.copy()
    frame[_PART] = np.full(len(frame), number, dtype=np.int64)
    frame[_ROW] = np.arange(len(frame), dtype=np.int64)
    return frame


def _features(
    frame: "pd.DataFrame", id: Any, value: Any, sort: Any, plan: Plan, n_threads: int,
    kind: Any = None, missing: str = "propagate", columns: Optional[List[str]] = None,
    validate: bool = True, names: str = "model",
) -> "pd.DataFrame":
    # The shuffle keeps whole series together but not their row order.
    frame = frame.sort_values([_PART, _ROW], kind="stable")
    features = extract_frame(frame[_wanted(frame, id, value, sort, kind)], id=id, value=value, sort=sort,
                             kind=kind, plan=plan, missing=missing, n_threads=n_threads, validate=validate,
                             names=names)
    # A partition holds some of the kinds; the others are NaN, as for an id
    # without samples of a kind.
    return features if columns is None else features.reindex(columns=columns)


def _wanted(frame: Any, id: Any, value: Any, sort: Any, kind: Any) -> List[Any]:
    """The columns `varlind.extract` reads: with ``value=None`` (a wide
    table) every column but the row numbers."""
    if value is None:
        return [c for c in frame.columns if c not in (_PART, _ROW)]
    return [c for c in (id, value, sort, kind) if c is not None]


def _first_kinds(column: "pd.Series[Any]") -> "pd.Series[Any]":
    return column.drop_duplicates()


def _kinds(ddf: Any, kind: Any) -> List[Any]:
    """The distinct kinds of the whole frame in order of first appearance:
    each partition's in its order, the partitions in theirs."""
    import pandas as pd

    seen = ddf[kind].map_partitions(_first_kinds, meta=ddf._meta[kind]).compute()
    if seen.isna().any():
        raise ValueError(f"kind column {kind!r} has a missing value")
    return list(pd.unique(seen.to_numpy(dtype=object)))


def _text_from_objects(ddf: Any, names: List[Any]) -> Optional[Tuple[Any, Any]]:
    """(column, first value that is not text) of an id or kind column that
    Dask turned from Python objects into text when it took the frame from
    pandas: 1 and "1" are one series after that. None when there is none."""
    import pandas as pd

    walk = getattr(getattr(ddf, "expr", None), "walk", None)
    if walk is None:
        return None
    for node in walk():
        if type(node).__name__ != "FromPandas" or not getattr(node, "pyarrow_strings_enabled", False):
            continue
        frame = getattr(node.frame, "_data", None)
        if not isinstance(frame, pd.DataFrame):
            continue
        for name in names:
            if name in frame.columns and frame[name].dtype == object:
                cells = frame[name].to_numpy()
                if pd.api.types.infer_dtype(cells, skipna=True) not in ("string", "empty"):
                    return name, next(c for c in cells if not isinstance(c, str) and not pd.isna(c))
    return None


def extract(
    ddf: Any,
    *,
    id: str = "id",
    value: Optional[str] = "value",
    sort: Optional[str] = None,
    kind: Optional[str] = None,
    plan: PlanSpec = "default",
    missing: str = "propagate",
    n_threads: int = 1,
    validate: bool = True,
    names: str = "model",
) -> Any:
    """A lazy Dask DataFrame of features, one row per id, with the columns of
    `varlind.extract` for the same arguments; it accepts and rejects the
    tables that `varlind.extract` does.

    The rows are shuffled on `id` so that every partition holds whole series,
    then each partition goes through `varlind.extract`. Within a series the
    samples follow `sort` (ties in table order) or, without it, the order of
    the input. With `kind`, each kind of an id is its own series and its
    columns are prefixed ``KIND__``; the kinds decide the columns, so they
    are found when this is called, in one pass over the kind column. The
    result is indexed by id but neither sorted nor divided by it:
    ``.compute().sort_index()`` for a sorted table. `n_threads` is per task;
    the default of one thread leaves the parallelism to Dask.
    `validate` and `names` are those of `varlind.extract`; a plan is
    validated here, before any task runs.
    """
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd

    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"ddf must be a Dask DataFrame, not {type(ddf).__name__}")
    _check_roles(ddf, id=id, value=value, sort=sort, kind=kind)
    # Resolved here, once: a user plan's names are checked before any task
    # runs, and the columns are known without computing anything.
    prepared = prepare(plan, native(), validate, names)
    resolved = prepared.plan
    threads = thread_count(n_threads)
    # The empty frame of the columns' types goes through every check of the
    # table's shape that `varlind.extract` makes: roles, other columns, types.
    shape = extract_frame(ddf._meta, id=id, value=value, sort=sort, kind=kind, plan=resolved,
                          missing=missing, n_threads=threads, validate=validate, names=names)
    stringified = _text_from_objects(ddf, [c for c in (id, kind) if c is not None])
    if stringified is not None:
        raise _merged_ids_error(*stringified)
    # The columns of a wide table's kinds are known from its columns; those
    # of a kind column only from its values.
    columns = list(shape.columns)
    out_columns: Optional[List[str]] = None
    if kind is not None:
        out_columns = kind_columns(kind_labels(_kinds(ddf, kind)), list(prepared.columns), names)
        columns = out_columns
    meta = pd.DataFrame(
        {name: pd.Series(dtype=np.float64) for name in columns},
        index=pd.Index([], dtype=ddf._meta[id].dtype, name=id),
    )
    wanted = _wanted(ddf, id, value, sort, kind)
    return _shuffled(ddf, wanted, id).map_partitions(
        _features, id=id, value=value, sort=sort, kind=kind, plan=resolved, missing=missing,
        n_threads=threads, columns=out_columns, validate=validate, names=names, meta=meta,
        align_dataframes=False,
    )


def _merged_ids_error(name: Any, example: Any) -> ValueError:
    return ValueError(
        f"column {name!r} holds values that are not text, such as {example!r}, and Dask made "
        "text of them when it took the frame from pandas, so that 1 and '1' would become one; "
        "give the column one type first, or build the Dask frame under "
        "dask.config.set({'dataframe.convert-string': False})"
    )


def _shuffled(ddf: Any, wanted: List[Any], id: Any) -> Any:
    """The columns `wanted`, numbered by partition and row and shuffled on
    `id`, so that every partition holds whole series."""
    numbered = ddf[wanted].map_partitions(_number_rows, meta=_number_rows(ddf._meta[wanted]))
    # The peer-to-peer shuffle moves partitions as Arrow tables, which cannot
    # hold a column of Python objects of mixed types; the task shuffle can.
    objects = any(ddf._meta[c].dtype == object for c in wanted)
    return numbered.shuffle(on=id, shuffle_method="tasks" if objects else None)


def _rolled(
    frame: "pd.DataFrame", id: Any, value: Any, sort: Any, window: Any, step: Any,
    min_window: Any, plan: Plan, n_threads: int, kind: Any = None, columns: Optional[List[str]] = None,
    validate: bool = True, names: str = "model",
) -> "pd.DataFrame":
    frame = frame.sort_values([_PART, _ROW], kind="stable")
    features = roll_frame(frame[_wanted(frame, id, value, sort, kind)], id=id, value=value, sort=sort, kind=kind,
                          window=window, step=step, min_window=min_window, plan=plan, n_threads=n_threads,
                          validate=validate, names=names)
    if columns is not None:
        features = features.reindex(columns=columns)
    return features.reset_index(level=1)


def roll(
    ddf: Any,
    *,
    id: str = "id",
    value: Optional[str] = "value",
    sort: Optional[str] = None,
    kind: Optional[str] = None,
    window: Window,
    step: Count = 1,
    min_window: Optional[Count] = None,
    plan: PlanSpec = "default",
    n_threads: int = 1,
    validate: bool = True,
    names: str = "model",
) -> Any:
    """A lazy Dask DataFrame of the features of rolling windows, with the rows
    of `varlind.roll` for the same arguments; it accepts and rejects the
    tables that `varlind.roll` does: long ones with `kind` or without, wide
    ones with ``value=None``, every column with a role.

    Dask frames have a single index, so the result is indexed by id and the
    window's end (the sort value of its last sample, or its position in the
    series without a sort column) is its first column, named after `sort` or
    "position": ``.compute().set_index(END, append=True)`` gives the frame of
    `varlind.roll`, up to the order of the ids. The rows are shuffled on `id`
    as in `extract`, so every partition holds whole series; with `kind`, the
    kinds decide the columns and are found when this is called.
    """
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd

    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"ddf must be a Dask DataFrame, not {type(ddf).__name__}")
    _check_roles(ddf, id=id, value=value, sort=sort, kind=kind)
    # The window, the step and the plan are checked here, before any task runs.
    parse_windowing(window, step, min_window)
    prepared = prepare(plan, native(), validate, names)
    threads = thread_count(n_threads)
    # The empty frame of the columns' types goes through every check of the
    # table's shape that `varlind.roll` makes: roles, other columns, types.
    shape = roll_frame(ddf._meta, id=id, value=value, sort=sort, kind=kind, window=window, step=step,
                       min_window=min_window, plan=prepared.plan, n_threads=threads, validate=validate,
                       names=names)
    stringified = _text_from_objects(ddf, [c for c in (id, kind) if c is not None])
    if stringified is not None:
        raise _merged_ids_error(*stringified)
    columns = list(shape.columns)
    out_columns: Optional[List[str]] = None
    if kind is not None:
        out_columns = kind_columns(kind_labels(_kinds(ddf, kind)), list(prepared.columns), names)
        columns = out_columns
    end = sort if sort is not None else POSITION
    end_dtype = ddf._meta[sort].dtype if sort is not None else np.dtype(np.int64)
    meta = pd.DataFrame(
        {end: pd.Series(dtype=end_dtype), **{name: pd.Series(dtype=np.float64) for name in columns}},
        index=pd.Index([], dtype=ddf._meta[id].dtype, name=id),
    )
    return _shuffled(ddf, _wanted(ddf, id, value, sort, kind), id).map_partitions(
        _rolled, id=id, value=value, sort=sort, window=window, step=step, min_window=min_window,
        plan=prepared.plan, n_threads=threads, kind=kind, columns=out_columns, validate=validate, names=names,
        meta=meta, align_dataframes=False,
    )
