"""`varlind.extract`: from a DataFrame, a dict, a list or a 2-D array of series
to a DataFrame of features, one row per series id."""

from __future__ import annotations

import decimal
import numbers
from datetime import date, datetime, timedelta
from typing import TYPE_CHECKING, Any, Hashable, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._native import native
from .engine import extract_matrix, thread_count
from .plans import Plan, PlanSpec, column_names, plan_width, resolve_plan
from .table import group_offsets, group_order, pack_arrays

if TYPE_CHECKING:
    import pandas as pd

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]
KIND_SEPARATOR = "__"


class _Batch:
    """Packed series and where each one's features go in the result.

    Series s belongs to row `rows[s]` of the result and, with kinds, to the
    column block of kind `kinds[s]`; None means series s is row s and there
    are no kinds.
    """

    def __init__(
        self, index: "pd.Index", values: Floats, offsets: Ints,
        kind_names: Optional[List[str]] = None,
        rows: Optional[npt.NDArray[Any]] = None, kinds: Optional[npt.NDArray[Any]] = None,
    ):
        self.index, self.values, self.offsets = index, values, offsets
        self.kind_names, self.rows, self.kinds = kind_names, rows, kinds


def extract(
    data: Any,
    *,
    id: str = "id",
    value: Optional[str] = "value",
    sort: Optional[str] = None,
    kind: Optional[str] = None,
    plan: PlanSpec = "default",
    n_threads: int = 0,
    progress: bool = False,
) -> "pd.DataFrame":
    """Features of every series in `data`: a DataFrame with one row per series
    id and one float64 column per parameter set of the plan.

    `data` is one of:

    - a long DataFrame with an `id` column, a `value` column and optionally a
      `sort` column (numbers or datetimes; each series is ordered by it, ties
      and the no-sort case keep table order) and a `kind` column (each kind is
      a separate series per id; its columns are prefixed ``KIND__``, and an id
      without samples of a kind gets NaN there);
    - a wide DataFrame, with ``value=None``: every column other than `id` and
      `sort` holds one kind, named after the column;
    - a dict of id -> 1-D array, a list of 1-D arrays (ids 0, 1, ...) or a
      2-D NumPy array (one series per row, ids 0, 1, ...).

    Rows follow the order in which the ids first appear (dict order, list
    order, row order); the index is named after `id` and keeps the ids' type.
    Values of any numeric dtype are converted once to float64, and missing
    values (None, NaN, pandas NA) become NaN, which each calculator treats by
    its own rules.

    `plan` is "default" (every calculator the installed module implements),
    "minimal", a dict ``{name: [params, ...]}`` or a list of
    ``(name, [params, ...])`` pairs (see `varlind.plans.load` for JSON files);
    a user plan naming a calculator that is unknown or not implemented by the
    installed module is a ValueError listing those names. `n_threads` 0 uses
    every processor. `progress` draws a tqdm bar on stderr.

    Bad input raises ValueError or TypeError naming the column or argument.
    """
    import pandas as pd

    mod = native()
    resolved = resolve_plan(plan, mod.implemented_calculators())
    threads = thread_count(n_threads)
    for name, arg in (("id", id), ("value", value), ("sort", sort), ("kind", kind)):
        if arg is not None and not isinstance(arg, Hashable):
            raise TypeError(f"{name} must be a column name, not {type(arg).__name__}")
    if isinstance(data, pd.DataFrame):
        batch = _from_frame(data, id, value, sort, kind)
    else:
        for name, arg in (("sort", sort), ("kind", kind)):
            if arg is not None:
                raise TypeError(f"{name}= applies to DataFrame input only, not {type(data).__name__}")
        batch = _from_arrays(data, id)
    matrix = extract_matrix(batch.values, batch.offsets, resolved, threads, progress, native_module=mod)
    return _assemble(batch, resolved, matrix)


# --- assembling the result -------------------------------------------------


def _assemble(batch: _Batch, plan: Plan, matrix: Floats) -> "pd.DataFrame":
    import pandas as pd

    columns = column_names(plan)
    if batch.kind_names is None:
        return pd.DataFrame(matrix, index=batch.index, columns=columns, copy=False)
    width, n_kinds = plan_width(plan), len(batch.kind_names)
    out = np.full((len(batch.index), n_kinds, width), np.nan)
    out[batch.rows, batch.kinds] = matrix
    labels = [f"{k}{KIND_SEPARATOR}{c}" for k in batch.kind_names for c in columns]
    return pd.DataFrame(out.reshape(len(batch.index), n_kinds * width), index=batch.index,
                        columns=labels, copy=False)


# --- arrays, lists and dicts -----------------------------------------------


def _series(x: Any, where: str) -> Floats:
    """One series as a contiguous float64 array, missing values as NaN."""
    import pandas as pd

    if isinstance(x, (pd.Series, pd.Index)):
        if not (pd.api.types.is_numeric_dtype(x.dtype) or pd.api.types.is_bool_dtype(x.dtype)):
            raise TypeError(f"{where} must hold numbers, not {x.dtype}")
        return np.ascontiguousarray(x.to_numpy(dtype=np.float64, na_value=np.nan))
    if isinstance(x, (str, bytes, Mapping)) or np.isscalar(x):
        raise TypeError(f"{where} must be a 1-D array of numbers, not {type(x).__name__}")
    try:
        arr = np.asarray(x)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{where} must be a 1-D array of numbers ({exc})") from None
    if arr.ndim != 1:
        raise ValueError(f"{where} must be one-dimensional, not of shape {arr.shape}")
    if arr.dtype.kind == "O":
        try:
            arr = np.array([np.nan if _missing(v) else v for v in arr], dtype=np.float64)
        except (TypeError, ValueError):
            bad = next(v for v in arr if not _missing(v) and not _real(v))
            raise TypeError(f"{where} must hold numbers, found {bad!r}") from None
    elif arr.dtype.kind not in "biuf":
        raise TypeError(f"{where} must hold numbers, not {arr.dtype}")
    return np.ascontiguousarray(arr, dtype=np.float64)


def _pack_list(series: Sequence[Floats]) -> Tuple[Floats, Ints]:
    lengths = np.fromiter((len(s) for s in series), dtype=np.int64, count=len(series))
    offsets = np.zeros(len(series) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    values = np.concatenate(series) if len(series) else np.empty(0)
    return np.ascontiguousarray(values, dtype=np.float64), offsets


def _from_arrays(data: Any, id: str) -> _Batch:
    import pandas as pd

    if isinstance(data, np.ndarray):
        if data.ndim != 2:
            raise ValueError(
                f"a NumPy array must be 2-D (one series per row), not {data.ndim}-D; "
                "a single series goes in a list: [x]"
            )
        if data.dtype.kind not in "biuf":
            raise TypeError(f"the array must hold numbers, not {data.dtype}")
        n, m = data.shape
        values = np.ascontiguousarray(data, dtype=np.float64).reshape(-1)
        offsets = np.arange(n + 1, dtype=np.int64) * m
        return _Batch(pd.RangeIndex(n, name=id), values, offsets)
    if isinstance(data, Mapping):
        keys = list(data.keys())
        series = [_series(data[k], f"data[{k!r}]") for k in keys]
        values, offsets = _pack_list(series)
        return _Batch(pd.Index(keys, name=id, tupleize_cols=False), values, offsets)
    if isinstance(data, (list, tuple)):
        series = [_series(x, f"data[{i}]") for i, x in enumerate(data)]
        values, offsets = _pack_list(series)
        return _Batch(pd.RangeIndex(len(series), name=id), values, offsets)
    raise TypeError(
        "data must be a pandas DataFrame, a dict of id -> 1-D array, a list of 1-D arrays "
        f"or a 2-D NumPy array, not {type(data).__name__}"
    )


# --- DataFrames ------------------------------------------------------------


def _missing(v: Any) -> bool:
    import pandas as pd

    try:
        return bool(pd.isna(v))
    except (TypeError, ValueError):
        return False


def _real(v: Any) -> bool:
    return isinstance(v, (numbers.Real, decimal.Decimal))


def _plain(v: Any) -> Any:
    """NumPy scalars as Python values, so that messages show 5, not np.int64(5)."""
    return v.item() if isinstance(v, np.generic) else v


def _row(frame: "pd.DataFrame", pos: int) -> str:
    label = _plain(frame.index[pos])
    return f"row {pos}" if label == pos else f"row {pos} (index {label!r})"


def _column(frame: "pd.DataFrame", name: Any, role: str) -> "pd.Series[Any]":
    if name not in frame.columns:
        hint = ""
        if name in (frame.index.names or []):
            hint = f"; {name!r} is an index level, pass data.reset_index()"
        shown = ", ".join(repr(c) for c in frame.columns)
        raise ValueError(f"no {role} column {name!r} in data (columns: {shown}){hint}")
    column: "pd.Series[Any]" = frame[name]
    return column


def _frame_floats(frame: "pd.DataFrame", name: Any) -> Floats:
    """A value column as float64, missing values NaN; anything that is not a
    number is a TypeError naming the column and the first such row."""
    import pandas as pd

    column = _column(frame, name, "value")
    dtype = column.dtype
    numeric = pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)
    if numeric and not pd.api.types.is_complex_dtype(dtype):
        return np.ascontiguousarray(column.to_numpy(dtype=np.float64, na_value=np.nan))
    if dtype == object or pd.api.types.is_string_dtype(dtype):
        cells = column.to_numpy(dtype=object)
        for pos, v in enumerate(cells):
            if not _missing(v) and not _real(v):
                raise TypeError(f"value column {name!r} must hold numbers; {_row(frame, pos)} holds {_plain(v)!r}")
        return np.array([np.nan if _missing(v) else float(v) for v in cells], dtype=np.float64)
    raise TypeError(f"value column {name!r} must hold numbers, not {dtype}")


def _frame_sort_keys(frame: "pd.DataFrame", name: Any) -> npt.NDArray[Any]:
    """A sort column as numbers or as integer time stamps. Missing keys and
    anything but numbers, datetimes and durations are errors naming the
    first bad row: ordering by text would put 10 before 9."""
    import pandas as pd

    column = _column(frame, name, "sort")
    dtype = column.dtype
    api = pd.api.types

    def missing_error(mask: Any) -> ValueError:
        pos = int(np.flatnonzero(np.asarray(mask))[0])
        return ValueError(f"sort column {name!r} has a missing value in {_row(frame, pos)}")

    numeric = api.is_numeric_dtype(dtype) or api.is_bool_dtype(dtype)
    if numeric and not api.is_complex_dtype(dtype):
        if column.isna().any():
            raise missing_error(column.isna())
        if api.is_unsigned_integer_dtype(dtype):
            return column.to_numpy(dtype=np.uint64)
        if api.is_integer_dtype(dtype) or api.is_bool_dtype(dtype):
            return column.to_numpy(dtype=np.int64)
        return column.to_numpy(dtype=np.float64)
    cells_kind = dtype == object or api.is_string_dtype(dtype)
    if api.is_datetime64_any_dtype(dtype) or api.is_timedelta64_dtype(dtype) or cells_kind:
        if column.isna().any():
            raise missing_error(column.isna())
    if api.is_datetime64_any_dtype(dtype):
        stamps = pd.to_datetime(column, utc=True).dt.tz_convert(None)
        return stamps.to_numpy().view(np.int64)
    if api.is_timedelta64_dtype(dtype):
        return pd.to_timedelta(column).to_numpy().view(np.int64)
    if cells_kind:
        cells = column.to_numpy(dtype=object)
        first = cells[0] if len(cells) else 0
        if _real(first) and not isinstance(first, bool):
            fits: Any = lambda v: _real(v) and not isinstance(v, bool)  # noqa: E731
        elif isinstance(first, (datetime, date, np.datetime64)):
            fits = lambda v: isinstance(v, (datetime, date, np.datetime64))  # noqa: E731
        elif isinstance(first, (timedelta, np.timedelta64)):
            fits = lambda v: isinstance(v, (timedelta, np.timedelta64))  # noqa: E731
        else:
            fits = lambda v: False  # noqa: E731
        for pos, v in enumerate(cells):
            if not fits(v):
                raise TypeError(
                    f"sort column {name!r} must hold numbers or datetimes; {_row(frame, pos)} holds {_plain(v)!r}"
                )
        try:
            if _real(first):
                return np.asarray(pd.to_numeric(column))
            if isinstance(first, (timedelta, np.timedelta64)):
                return pd.to_timedelta(column).to_numpy().view(np.int64)
            stamps = pd.to_datetime(column, utc=True).dt.tz_convert(None)
            return stamps.to_numpy().view(np.int64)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"sort column {name!r} cannot be ordered: {exc}") from None
    raise TypeError(f"sort column {name!r} must hold numbers or datetimes, not {dtype}")


def _frame_codes(frame: "pd.DataFrame", name: Any, role: str) -> Tuple[npt.NDArray[np.intp], Any]:
    """(codes in order of first appearance, distinct values) of an id or kind column."""
    import pandas as pd

    column = _column(frame, name, role)
    codes, uniques = pd.factorize(column, use_na_sentinel=True)
    if len(codes) and codes.min() < 0:
        pos = int(np.flatnonzero(codes < 0)[0])
        raise ValueError(f"{role} column {name!r} has a missing value in {_row(frame, pos)}")
    return codes, uniques


def _from_frame(frame: "pd.DataFrame", id: Any, value: Any, sort: Any, kind: Any) -> _Batch:
    import pandas as pd

    named = [(r, c) for r, c in (("id", id), ("value", value), ("sort", sort), ("kind", kind)) if c is not None]
    for i, (role, col) in enumerate(named):
        for other_role, other in named[:i]:
            if col == other:
                raise ValueError(f"{other_role}= and {role}= both name column {col!r}")
    if frame.columns.has_duplicates:
        twice = frame.columns[frame.columns.duplicated()].unique().tolist()
        raise ValueError(f"data has duplicate column names: {', '.join(repr(c) for c in twice)}")
    codes, ids = _frame_codes(frame, id, "id")
    index = pd.Index(ids, name=id)
    n_ids = len(index)
    keys = _frame_sort_keys(frame, sort) if sort is not None else None

    if value is None:  # wide: one kind per remaining column
        if kind is not None:
            raise ValueError("kind= needs a long table with a value column; with value=None "
                             "every other column already is a kind")
        kind_columns = [c for c in frame.columns if c != id and c != sort]
        if not kind_columns:
            raise ValueError("value=None takes every column other than id and sort as a kind, "
                             "but there is none")
        columns = [_frame_floats(frame, c) for c in kind_columns]
        base = group_offsets(codes, n_ids)
        order = group_order(codes, keys)
        n_rows = len(codes)
        # Every kind shares the row order and the offsets, shifted by a table
        # length per kind: one native call evaluates them all.
        values = np.concatenate([c if order is None else c[order] for c in columns])
        offsets = np.concatenate(
            [base[:-1] + k * n_rows for k in range(len(columns))] + [base[-1:] + (len(columns) - 1) * n_rows]
        ).astype(np.int64)
        rows = np.tile(np.arange(n_ids), len(columns))
        kinds = np.repeat(np.arange(len(columns)), n_ids)
        return _Batch(index, np.ascontiguousarray(values), offsets, [str(c) for c in kind_columns], rows, kinds)

    values = _frame_floats(frame, value)
    if kind is None:
        packed, offsets = pack_arrays(codes, n_ids, values, keys)
        return _Batch(index, packed, offsets)

    kind_codes, kind_values = _frame_codes(frame, kind, "kind")
    n_kinds = len(kind_values)
    pairs = codes.astype(np.int64) * max(n_kinds, 1) + kind_codes
    present, pair_codes = np.unique(pairs, return_inverse=True)
    packed, offsets = pack_arrays(pair_codes.reshape(-1), len(present), values, keys)
    return _Batch(index, packed, offsets, [str(k) for k in kind_values],
                  present // max(n_kinds, 1), present % max(n_kinds, 1))
