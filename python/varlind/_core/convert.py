"""Every input of `varlind.extract` and `varlind.roll` as packed series, and
the feature matrix of packed series back as a DataFrame.

`convert` takes a long or wide DataFrame, a dict or list of 1-D arrays, or a
2-D or 3-D array; it checks every column and cell on the way and names the
first bad one.
"""

from __future__ import annotations

import decimal
import numbers
from datetime import date, datetime, timedelta
from typing import TYPE_CHECKING, Any, Callable, Dict, Hashable, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from .packing import (
    Packed, group_offsets, group_order, kind_columns, kind_labels, pack_arrays, pack_pairs, pack_series, spread,
)
from .prepared import PreparedPlan
from .values import plain, shortened

if TYPE_CHECKING:
    import pandas as pd

Floats = npt.NDArray[np.float64]


class Batch(NamedTuple):
    """The packed series, the ids of the result's rows and, with kinds, the
    label of each kind's block of columns (see `Packed`)."""

    ids: "pd.Index"
    packed: Packed
    kind_names: Optional[List[str]] = None

def convert(data: Any, id: Any, value: Any, sort: Any, kind: Any) -> Batch:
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


def assemble(batch: Batch, prepared: PreparedPlan, matrix: Floats, names: str) -> "pd.DataFrame":
    import pandas as pd

    columns = list(prepared.columns)
    if batch.kind_names is None:
        return pd.DataFrame(matrix, index=batch.ids, columns=columns, copy=False)
    wide = spread(matrix, batch.packed, len(batch.ids), len(batch.kind_names))
    return pd.DataFrame(wide, index=batch.ids, columns=kind_columns(batch.kind_names, columns, names),
                        copy=False)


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


def _from_arrays(data: Any, id: str) -> Batch:
    import pandas as pd

    if isinstance(data, np.ndarray):
        if data.ndim not in (2, 3):
            raise ValueError(
                f"a NumPy array must be 2-D (one series per row) or 3-D (series, channels, time), "
                f"not {data.ndim}-D; a single series goes in a list: [x]"
            )
        if data.dtype.kind not in "biuf":
            raise TypeError(f"the array must hold numbers, not {data.dtype}")
        n, m = data.shape[0], data.shape[-1]
        values = np.ascontiguousarray(data, dtype=np.float64).reshape(-1)
        if data.ndim == 2:
            return Batch(pd.RangeIndex(n, name=id), Packed(values, np.arange(n + 1, dtype=np.int64) * m))
        # Series i * channels + c is channel c of row i: the array's own order.
        channels = data.shape[1]
        offsets = np.arange(n * channels + 1, dtype=np.int64) * m
        rows = np.repeat(np.arange(n, dtype=np.int64), channels)
        kinds = np.tile(np.arange(channels, dtype=np.int64), n)
        return Batch(pd.RangeIndex(n, name=id), Packed(values, offsets, rows, kinds),
                      [str(c) for c in range(channels)])
    if isinstance(data, Mapping):
        keys = list(data.keys())
        series = [_series(data[k], f"data[{k!r}]") for k in keys]
        return Batch(pd.Index(keys, name=id, tupleize_cols=False), Packed(*pack_series(series)))
    if isinstance(data, (list, tuple)):
        series = [_series(x, f"data[{i}]") for i, x in enumerate(data)]
        return Batch(pd.RangeIndex(len(series), name=id), Packed(*pack_series(series)))
    raise TypeError(
        "data must be a pandas DataFrame, a dict of id -> 1-D array, a list of 1-D arrays "
        f"or a 2-D or 3-D NumPy array, not {type(data).__name__}"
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
    try:
        missing = pd.isna(cells)
    except ArithmeticError:
        # pandas cannot tell whether a signalling NaN is missing, and it has
        # no float value either.
        snan = next(i for i, c in enumerate(cells) if isinstance(c, decimal.Decimal) and c.is_snan())
        raise ValueError(f"{where} must hold numbers that convert to float64; {row(snan)} holds "
                         f"{_shown(cells[snan])}, a signalling NaN") from None
    if api.infer_dtype(cells, skipna=True) not in _NUMBER_CELLS:
        for pos in np.flatnonzero(~missing):
            if not _real(cells[pos]):
                raise TypeError(f"{where} must hold numbers; {row(int(pos))} holds {plain(cells[pos])!r}")
    if missing.any():
        cells = np.where(missing, np.nan, cells)
    try:
        return cells.astype(np.float64)
    except (ArithmeticError, ValueError, TypeError):
        pass
    # A number that has no float64: an int beyond its range, a signalling NaN.
    for at, cell in enumerate(cells):
        try:
            float(cell)
        except (ArithmeticError, ValueError, TypeError) as exc:
            raise ValueError(f"{where} must hold numbers that convert to float64; {row(at)} holds "
                             f"{_shown(cell)} ({_exception_text(exc)})") from None
    raise AssertionError("a cell failed to convert only as part of the whole")


def _shown(value: Any) -> str:
    """A cell as its repr, cut short."""
    return shortened(repr(plain(value)), 40, 24, 8, "characters")


def _exception_text(exc: BaseException) -> str:
    text = str(exc)
    # Decimal signals come as the list of the signals' classes.
    return text if text and not text.startswith("[<class") else type(exc).__name__


def no_column(name: Any, role: str, columns: Any, where: str, hint: str = "") -> ValueError:
    """The error for a table `where` without its `role` column `name`."""
    shown = ", ".join(repr(c) for c in columns)
    return ValueError(f"no {role} column {name!r} in {where} (columns: {shown}){hint}")


def _column(frame: "pd.DataFrame", name: Any, role: str) -> "pd.Series[Any]":
    if name not in frame.columns:
        hint = ""
        if name in (frame.index.names or []):
            hint = f"; {name!r} is an index level, pass data.reset_index()"
        raise no_column(name, role, frame.columns, "data", hint)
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


def frame_sort_keys(frame: "pd.DataFrame", name: Any) -> npt.NDArray[Any]:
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
    try:
        codes, uniques = pd.factorize(column, use_na_sentinel=True)
    except TypeError:
        for pos, cell in enumerate(column.to_numpy(dtype=object)):
            if not isinstance(cell, Hashable) or _unhashable(cell):
                raise TypeError(f"{role} column {name!r} must hold numbers, text or other hashable "
                                f"values; {_row(frame.index, pos)} holds {_shown(cell)}") from None
        raise
    if len(codes) and codes.min() < 0:
        pos = int(np.flatnonzero(codes < 0)[0])
        raise ValueError(f"{role} column {name!r} has a missing value in {_row(frame.index, pos)}")
    return codes, uniques


def _unhashable(cell: Any) -> bool:
    try:
        hash(cell)
    except TypeError:
        return True
    return False


def _other_columns(frame: "pd.DataFrame", used: List[Any]) -> None:
    """A long table's columns must all have a role: a column left over is
    most often the channel of each sample, and ignoring it would join the
    channels of an id into one series."""
    others = [c for c in frame.columns if not any(c is u or c == u for u in used)]
    if not others:
        return
    shown = ", ".join(repr(plain(c)) for c in others)
    one = repr(plain(others[0]))
    raise ValueError(
        f"{'column' if len(others) == 1 else 'columns'} {shown} "
        f"{'is' if len(others) == 1 else 'are'} neither the id, value, sort nor kind column: "
        f"pass kind={one} if it names the channel of each sample (or sort={one} if it orders "
        f"the samples), or drop it first: data.drop(columns=[{shown}])"
    )


def _from_frame(frame: "pd.DataFrame", id: Any, value: Any, sort: Any, kind: Any) -> Batch:
    import pandas as pd

    named = [(r, c) for r, c in (("id", id), ("value", value), ("sort", sort), ("kind", kind)) if c is not None]
    for i, (role, col) in enumerate(named):
        for other_role, other in named[:i]:
            if col == other:
                raise ValueError(f"{other_role}= and {role}= both name column {col!r}")
    if frame.columns.has_duplicates:
        twice = frame.columns[frame.columns.duplicated()].unique().tolist()
        raise ValueError(f"data has duplicate column names: {', '.join(repr(c) for c in twice)}")
    if value is not None:
        for role, col in named:
            _column(frame, col, role)
        _other_columns(frame, [c for _, c in named])
    codes, ids = _frame_codes(frame, id, "id")
    index = pd.Index(ids, name=id)
    n_ids = len(index)
    keys = frame_sort_keys(frame, sort) if sort is not None else None

    if value is None:  # wide: one kind per remaining column
        if kind is not None:
            raise ValueError("kind= needs a long table with a value column; with value=None "
                             "every other column already is a kind")
        wide_columns = [c for c in frame.columns if c != id and c != sort]
        if not wide_columns:
            raise ValueError("value=None takes every column other than id and sort as a kind, "
                             "but there is none")
        labels = kind_labels(wide_columns)
        base = group_offsets(codes, n_ids)
        order = group_order(codes, keys)
        n_rows, n_kinds = len(codes), len(wide_columns)
        # Every kind shares the row order and the offsets, shifted by a table
        # length per kind: one native call evaluates them all.
        values = np.empty(n_kinds * n_rows)
        for k, c in enumerate(wide_columns):
            column, block = _frame_floats(frame, c), values[k * n_rows : (k + 1) * n_rows]
            if order is None:
                block[:] = column
            else:
                # The order is a permutation, so "clip" never alters an index;
                # the default mode would fill a buffer and copy it over.
                np.take(column, order, out=block, mode="clip")
        offsets = np.append((base[:-1] + n_rows * np.arange(n_kinds)[:, None]).ravel(), n_kinds * n_rows)
        rows = np.tile(np.arange(n_ids, dtype=np.int64), n_kinds)
        kinds = np.repeat(np.arange(n_kinds, dtype=np.int64), n_ids)
        return Batch(index, Packed(values, offsets.astype(np.int64), rows, kinds), labels)

    values = _frame_floats(frame, value)
    if kind is None:
        return Batch(index, Packed(*pack_arrays(codes, n_ids, values, keys)))
    kind_codes, kind_values = _frame_codes(frame, kind, "kind")
    labels = kind_labels(list(kind_values))
    return Batch(index, pack_pairs(codes, kind_codes, len(labels), values, keys), labels)
