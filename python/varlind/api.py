"""`varlind.extract`: from a DataFrame, a dict, a list or a 2-D array of series
to a DataFrame of features, one row per series id."""

from __future__ import annotations

import decimal
import numbers
from datetime import date, datetime, timedelta
from typing import TYPE_CHECKING, Any, Callable, Dict, Hashable, List, Mapping, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._native import native
from .engine import extract_matrix, thread_count
from .plans import Plan, PlanSpec, column_names, plain, plan_width, resolve_plan
from .table import group_offsets, group_order, pack_arrays, pack_series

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
    mod = native()
    resolved = resolve_plan(plan, mod.implemented_calculators())
    threads = thread_count(n_threads)
    batch = _convert(data, id, value, sort, kind)
    matrix = extract_matrix(batch.values, batch.offsets, resolved, threads, progress, native_module=mod)
    return _assemble(batch, resolved, matrix)


def _convert(data: Any, id: Any, value: Any, sort: Any, kind: Any) -> _Batch:
    """Any input of `extract` as packed series (`varlind.roll` takes the same)."""
    import pandas as pd

    for name, arg in (("id", id), ("value", value), ("sort", sort), ("kind", kind)):
        if arg is not None and not isinstance(arg, Hashable):
            raise TypeError(f"{name} must be a column name, not {type(arg).__name__}")
    if isinstance(data, pd.DataFrame):
        return _from_frame(data, id, value, sort, kind)
    for name, arg in (("sort", sort), ("kind", kind)):
        if arg is not None:
            raise TypeError(f"{name}= applies to DataFrame input only, not {type(data).__name__}")
    return _from_arrays(data, id)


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
        index = x.index if isinstance(x, pd.Series) else None
        return _floats(x, where, lambda pos: _row(index, pos))
    if isinstance(x, (str, bytes, Mapping)) or np.isscalar(x):
        raise TypeError(f"{where} must be a 1-D array of numbers, not {type(x).__name__}")
    try:
        arr = np.asarray(x)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{where} must be a 1-D array of numbers ({exc})") from None
    if arr.ndim != 1:
        raise ValueError(f"{where} must be one-dimensional, not of shape {arr.shape}")
    return _floats(arr, where, lambda pos: _row(None, pos))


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
        values, offsets = pack_series(series)
        return _Batch(pd.Index(keys, name=id, tupleize_cols=False), values, offsets)
    if isinstance(data, (list, tuple)):
        series = [_series(x, f"data[{i}]") for i, x in enumerate(data)]
        values, offsets = pack_series(series)
        return _Batch(pd.RangeIndex(len(series), name=id), values, offsets)
    raise TypeError(
        "data must be a pandas DataFrame, a dict of id -> 1-D array, a list of 1-D arrays "
        f"or a 2-D NumPy array, not {type(data).__name__}"
    )


# --- DataFrames ------------------------------------------------------------


def _real(v: Any) -> bool:
    return isinstance(v, (numbers.Real, decimal.Decimal))


def _row(index: Optional["pd.Index"], pos: int) -> str:
    """Names row `pos`, with its index label when that is not the position."""
    label = pos if index is None else plain(index[pos])
    if isinstance(label, (int, np.integer)) and label == pos:
        return f"row {pos}"
    return f"row {pos} (index {label!r})"


# What `infer_dtype` calls columns of numbers, bools and decimals, missing
# values aside; other columns are checked cell by cell.
_NUMBER_CELLS = frozenset(["integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"])


def _floats(x: Any, where: str, row: Callable[[int], str]) -> Floats:
    """A 1-D ndarray, Series or Index as contiguous float64, missing values
    (None, NaN, pandas NA) as NaN; anything that is not a number is a
    TypeError naming `where` and the first such row."""
    import pandas as pd

    api = pd.api.types
    dtype = x.dtype
    if (api.is_numeric_dtype(dtype) or api.is_bool_dtype(dtype)) and not api.is_complex_dtype(dtype):
        if isinstance(x, np.ndarray):
            return np.ascontiguousarray(x, dtype=np.float64)
        return np.ascontiguousarray(x.to_numpy(dtype=np.float64, na_value=np.nan))
    if not (dtype == object or api.is_string_dtype(dtype)):
        raise TypeError(f"{where} must hold numbers, not {dtype}")
    cells = np.asarray(x, dtype=object) if isinstance(x, np.ndarray) else x.to_numpy(dtype=object)
    missing = pd.isna(cells)
    if api.infer_dtype(cells, skipna=True) not in _NUMBER_CELLS:
        for pos in np.flatnonzero(~missing):
            if not _real(cells[pos]):
                raise TypeError(f"{where} must hold numbers; {row(int(pos))} holds {plain(cells[pos])!r}")
    if missing.any():
        cells = np.where(missing, np.nan, cells)
    return cells.astype(np.float64)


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
    """A value column as float64 (see `_floats`)."""
    column = _column(frame, name, "value")
    return _floats(column, f"value column {name!r}", lambda pos: _row(frame.index, pos))


# Object sort columns by what `infer_dtype` finds in them.
_SORT_FAMILIES = {
    "integer": "number", "floating": "number", "mixed-integer-float": "number", "decimal": "number",
    "empty": "number", "datetime": "time", "datetime64": "time", "date": "time",
    "timedelta": "duration", "timedelta64": "duration",
}


# The cells each family of sort keys takes, in the order they are tried.
_SORT_CELL_TYPES: Dict[str, Tuple[type, ...]] = {
    "number": (numbers.Real, decimal.Decimal),
    "time": (datetime, date, np.datetime64),
    "duration": (timedelta, np.timedelta64),
}


def _sort_cell_family(v: Any) -> Optional[str]:
    if isinstance(v, bool):
        return None  # True and False are no order of samples
    return next((family for family, types in _SORT_CELL_TYPES.items() if isinstance(v, types)), None)


def _sort_family(frame: "pd.DataFrame", name: Any, cells: npt.NDArray[Any]) -> str:
    """The family of a sort column of mixed cells, that of its first cell; a
    TypeError names the first cell of no family or of another one."""
    def bad(pos: int) -> TypeError:
        return TypeError(f"sort column {name!r} must hold numbers or datetimes; "
                         f"{_row(frame.index, pos)} holds {plain(cells[pos])!r}")

    family = _sort_cell_family(cells[0])
    if family is None:
        raise bad(0)
    for pos, v in enumerate(cells):
        if _sort_cell_family(v) != family:
            raise bad(pos)
    return family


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
        return ValueError(f"sort column {name!r} has a missing value in {_row(frame.index, pos)}")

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
        family = _SORT_FAMILIES.get(api.infer_dtype(cells, skipna=True)) or _sort_family(frame, name, cells)
        try:
            if family == "number":
                return np.asarray(pd.to_numeric(column))
            if family == "duration":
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
        raise ValueError(f"{role} column {name!r} has a missing value in {_row(frame.index, pos)}")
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
        base = group_offsets(codes, n_ids)
        order = group_order(codes, keys)
        n_rows, n_kinds = len(codes), len(kind_columns)
        # Every kind shares the row order and the offsets, shifted by a table
        # length per kind: one native call evaluates them all.
        values = np.empty(n_kinds * n_rows)
        for k, c in enumerate(kind_columns):
            column, block = _frame_floats(frame, c), values[k * n_rows : (k + 1) * n_rows]
            if order is None:
                block[:] = column
            else:
                # The order is a permutation, so "clip" never alters an index;
                # the default mode would fill a buffer and copy it over.
                np.take(column, order, out=block, mode="clip")
        offsets = np.append((base[:-1] + n_rows * np.arange(n_kinds)[:, None]).ravel(), n_kinds * n_rows)
        rows = np.tile(np.arange(n_ids), n_kinds)
        kinds = np.repeat(np.arange(n_kinds), n_ids)
        return _Batch(index, values, offsets.astype(np.int64), [str(c) for c in kind_columns], rows, kinds)

    values = _frame_floats(frame, value)
    if kind is None:
        packed, offsets = pack_arrays(codes, n_ids, values, keys)
        return _Batch(index, packed, offsets)

    kind_codes, kind_values = _frame_codes(frame, kind, "kind")
    n_kinds = max(len(kind_values), 1)
    # One series per (id, kind) pair present, in the order of the pairs.
    pairs = codes.astype(np.int64) * n_kinds + kind_codes
    order = group_order(pairs, keys)
    packed = np.ascontiguousarray(values if order is None else values[order])
    grouped = pairs if order is None else pairs[order]
    starts = np.flatnonzero(np.diff(grouped, prepend=-1))
    offsets = np.append(starts, len(grouped)).astype(np.int64)
    present = grouped[starts]
    return _Batch(index, packed, offsets, [str(k) for k in kind_values], present // n_kinds, present % n_kinds)
