"""Long-format tables in and feature matrices out.

The native batch call wants every series packed end to end in one float64
array plus an int64 offsets array. This module reads an (id, value[, sort]
[, kind]) table from CSV or Parquet with pyarrow's multithreaded readers,
turns its columns into that shape with vectorised NumPy operations
(`pack_arrays`, `pack_pairs`, `drop_missing`), lays the feature matrix out one
row per id (`spread`) and writes it back out as CSV or Parquet, checking every
write.

pandas is not imported here, and the common cases move data between Arrow
and NumPy through the arrays' buffers: most of pyarrow's own conversions
import pandas on first use, which would cost the command more than reading
a large table.
"""

from __future__ import annotations

import contextlib
import csv
import io
import os
import stat
import sys
import tempfile
from typing import IO, Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .names import MODEL, kind_prefix

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]


class InputError(Exception):
    """A problem with the user's files, columns or options, reported in one line."""


# --- packing ---------------------------------------------------------------


def first_appearance(codes: npt.NDArray[Any], n_groups: int) -> Tuple[npt.NDArray[Any], Ints]:
    """Renumber group codes so that group 0 is the first to appear, group 1
    the next new one, and so on.

    Returns (codes, old_of_new): `old_of_new[g]` is the old code of new group
    g. Codes that already follow first appearance come back unchanged.
    """
    n = len(codes)
    if n == 0 or n_groups == 0:
        return codes, np.arange(n_groups, dtype=np.int64)
    # Only the first row of each run of equal codes can be a first
    # appearance, and grouped tables have few runs.
    change = np.empty(n, dtype=bool)
    change[0] = True
    np.not_equal(codes[1:], codes[:-1], out=change[1:])
    run_starts = np.flatnonzero(change)
    first = np.full(n_groups, n, dtype=np.int64)
    np.minimum.at(first, codes[run_starts], run_starts)
    if not np.any(first[1:] < first[:-1]):
        return codes, np.arange(n_groups, dtype=np.int64)
    old_of_new = np.argsort(first, kind="stable")
    new_of_old = np.empty(n_groups, dtype=np.int64)
    new_of_old[old_of_new] = np.arange(n_groups, dtype=np.int64)
    return new_of_old[codes], old_of_new


def group_order(
    codes: npt.NDArray[Any], sort_keys: Optional[npt.NDArray[Any]] = None
) -> Optional[npt.NDArray[np.intp]]:
    """The stable permutation that puts the rows in group order, and by
    `sort_keys` within each group (ties keep table order); None when the rows
    already are in that order, as exported tables usually are."""
    if len(codes) < 2:
        return None
    a, b = codes[:-1], codes[1:]
    if sort_keys is None:
        return np.argsort(codes, kind="stable") if np.any(b < a) else None
    in_order = (b > a) | ((b == a) & (sort_keys[1:] >= sort_keys[:-1]))
    return None if in_order.all() else np.lexsort((sort_keys, codes))


def group_offsets(codes: npt.NDArray[Any], n_groups: int) -> Ints:
    """Offsets of the groups once packed: a zero, then the running row counts."""
    offsets = np.zeros(n_groups + 1, dtype=np.int64)
    if len(codes):
        np.cumsum(np.bincount(codes, minlength=n_groups), out=offsets[1:])
    return offsets


def pack_arrays(
    codes: npt.NDArray[Any],
    n_groups: int,
    values: npt.NDArray[Any],
    sort_keys: Optional[npt.NDArray[Any]] = None,
) -> Tuple[Floats, Ints]:
    """Pack the rows of each group end to end, group 0 first.

    `codes[i]` is the group of row i (0 <= code < n_groups), `values[i]` its
    value and `sort_keys[i]`, if given, the key its group is ordered by (no
    NaN). Within a group the rows keep table order, or follow the keys with
    ties in table order. Returns (float64 values, int64 offsets of length
    n_groups + 1); a group without rows is an empty series.
    """
    codes = np.asarray(codes)
    values = np.asarray(values, dtype=np.float64)
    if sort_keys is not None:
        sort_keys = np.asarray(sort_keys)
    if len(values) != len(codes) or (sort_keys is not None and len(sort_keys) != len(codes)):
        raise ValueError("codes, values and sort keys must have the same length")
    order = group_order(codes, sort_keys)
    # Without a permutation the values go to the engine without a copy.
    packed = np.ascontiguousarray(values if order is None else values[order])
    return packed, group_offsets(codes, n_groups)


def pack_series(series: Sequence[npt.NDArray[Any]]) -> Tuple[Floats, Ints]:
    """Series given as one array each, packed end to end: (float64 values,
    int64 offsets of length len(series) + 1)."""
    lengths = np.fromiter((len(s) for s in series), dtype=np.int64, count=len(series))
    offsets = np.zeros(len(series) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    values = np.concatenate(series) if len(series) else np.empty(0)
    return np.ascontiguousarray(values, dtype=np.float64), offsets


class Packed(NamedTuple):
    """Series packed end to end for the engine, and where each one's
    features go: series s fills row `rows[s]` of the result, in the column
    block of kind `kinds[s]`. Without kinds, `rows` and `kinds` are None and
    series s is row s."""

    values: Floats
    offsets: Ints
    rows: Optional[Ints] = None
    kinds: Optional[Ints] = None


def pack_pairs(
    codes: npt.NDArray[Any],
    kind_codes: npt.NDArray[Any],
    n_kinds: int,
    values: npt.NDArray[Any],
    sort_keys: Optional[npt.NDArray[Any]] = None,
) -> Packed:
    """One series per (group, kind) pair present in the rows, pairs in group
    order and then kind order; within a pair the rows keep table order or
    follow `sort_keys`, as in `pack_arrays`."""
    values = np.asarray(values, dtype=np.float64)
    n = max(n_kinds, 1)
    # One code per pair, below rows**2: inside int64 for any table that fits
    # in memory.
    pairs = np.asarray(codes, dtype=np.int64) * n + np.asarray(kind_codes, dtype=np.int64)
    order = group_order(pairs, sort_keys)
    packed = np.ascontiguousarray(values if order is None else values[order])
    grouped = pairs if order is None else pairs[order]
    starts = np.flatnonzero(np.diff(grouped, prepend=-1))
    offsets = np.append(starts, len(grouped)).astype(np.int64)
    present = grouped[starts]
    return Packed(packed, offsets, present // n, present % n)


def drop_missing(packed: Packed) -> Packed:
    """The same series without their NaN samples. A series left without any
    sample stays, empty, so that no id and no (id, kind) pair disappears; the
    later samples of a series move up, which changes its time spacing."""
    keep = ~np.isnan(packed.values)
    if keep.all():
        return packed
    kept = np.zeros(len(keep) + 1, dtype=np.int64)
    np.cumsum(keep, out=kept[1:])
    return packed._replace(values=np.ascontiguousarray(packed.values[keep]), offsets=kept[packed.offsets])


def spread(matrix: Floats, packed: Packed, n_rows: int, n_kinds: int) -> Floats:
    """The (n_series, width) matrix of packed series laid out as one row per
    id and one block of `width` columns per kind, NaN where an id has no
    series of that kind."""
    if packed.rows is None or packed.kinds is None:
        return matrix
    width = matrix.shape[1]
    out = np.full((n_rows, n_kinds, width), np.nan)
    out[packed.rows, packed.kinds] = matrix
    return out.reshape(n_rows, n_kinds * width)


KIND_SEPARATOR = "__"


def kind_labels(kinds: Sequence[Any]) -> List[str]:
    """The column prefix of each kind, its text. Two kinds of one text (1 and
    "1") are a ValueError: their columns would carry the same labels."""
    labels = [str(k.item() if isinstance(k, np.generic) else k) for k in kinds]
    seen: Dict[str, Any] = {}
    for k, label in zip(kinds, labels):
        if label in seen:
            first = seen[label]
            raise ValueError(
                f"kinds {_plain(first)!r} and {_plain(k)!r} would both label their columns "
                f"{label + KIND_SEPARATOR!r}...; give the kind column values of one type"
            )
        seen[label] = k
    return labels


def kind_columns(labels: Sequence[str], columns: Sequence[str], names: str = MODEL) -> List[str]:
    """Column labels of a matrix laid out by `spread`: KIND__column, the kind
    written in the naming style of the columns."""
    prefixes = [kind_prefix(k, names) for k in labels]
    return [f"{p}{c}" for p in prefixes for c in columns]


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


# --- reading ---------------------------------------------------------------


def _pyarrow() -> Any:
    import pyarrow  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.compute  # type: ignore[import-untyped, unused-ignore]

    return pyarrow


def _one_line(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return " ".join(text.split())


# NumPy dtypes of the Arrow types whose values are one fixed-width word each.
_FIXED_WIDTH = {
    "int8": np.int8, "int16": np.int16, "int32": np.int32, "int64": np.int64,
    "uint8": np.uint8, "uint16": np.uint16, "uint32": np.uint32, "uint64": np.uint64,
    "float": np.float32, "double": np.float64, "halffloat": np.float16,
}


def _fixed_width_dtype(t: Any) -> Optional[Any]:
    """The NumPy dtype that holds an Arrow type's values bit for bit, or None.
    Dates and times come out as their integer counts."""
    pa = _pyarrow()
    if pa.types.is_temporal(t):
        return np.int32 if t.bit_width == 32 else np.int64
    return _FIXED_WIDTH.get(str(t))


def _validity(chunk: Any) -> Optional[npt.NDArray[np.bool_]]:
    """Per value, whether it is present; None when all are."""
    if chunk.null_count == 0:
        return None
    if chunk.buffers()[0] is None:  # the null type: every value is missing
        return np.zeros(len(chunk), dtype=bool)
    bits = np.frombuffer(chunk.buffers()[0], dtype=np.uint8)
    return np.unpackbits(bits, bitorder="little")[chunk.offset : chunk.offset + len(chunk)].astype(bool)


def _array_numpy(array: Any, dtype: Any) -> npt.NDArray[Any]:
    """The values of one fixed-width Arrow array as a NumPy view of its data
    buffer (the values under a missing entry are arbitrary)."""
    n = len(array)
    if n == 0:
        return np.empty(0, dtype=dtype)
    itemsize = np.dtype(dtype).itemsize
    return np.frombuffer(array.buffers()[1], dtype=dtype, count=n, offset=array.offset * itemsize)


def _fixed_width_numpy(column: Any, dtype: Any) -> Tuple[npt.NDArray[Any], Optional[npt.NDArray[np.bool_]]]:
    """(values, presence mask or None) of a chunked fixed-width column, read
    straight from its buffers."""
    parts = [_array_numpy(chunk, dtype) for chunk in column.chunks]
    values = np.concatenate(parts) if parts else np.empty(0, dtype=dtype)
    if column.null_count == 0:
        return values, None
    masks = [np.ones(len(c), dtype=bool) if (v := _validity(c)) is None else v for c in column.chunks]
    return values, np.concatenate(masks)


def _string_lengths(array: Any) -> npt.NDArray[np.int64]:
    """Byte lengths of the values of a string array, from its offsets."""
    pa = _pyarrow()
    if len(array) == 0:
        return np.zeros(0, dtype=np.int64)
    width = np.int64 if pa.types.is_large_string(array.type) else np.int32
    offsets = np.frombuffer(array.buffers()[1], dtype=width, count=len(array) + 1,
                            offset=array.offset * np.dtype(width).itemsize)
    return np.diff(offsets).astype(np.int64)


def _string_array(texts: Sequence[Any]) -> Any:
    """An Arrow string array of `texts`, built from buffers."""
    pa = _pyarrow()
    encoded = [str(t).encode("utf-8") for t in texts]
    lengths = np.fromiter((len(e) for e in encoded), dtype=np.int64, count=len(encoded))
    large = int(lengths.sum()) >= 1 << 31
    offsets = np.zeros(len(encoded) + 1, dtype=np.int64 if large else np.int32)
    np.cumsum(lengths, out=offsets[1:])
    kind = pa.large_string() if large else pa.string()
    return pa.Array.from_buffers(kind, len(encoded), [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))])


def _float_array(values: Floats) -> Any:
    """A float64 Arrow array over `values` (contiguous), without a copy."""
    pa = _pyarrow()
    return pa.Array.from_buffers(pa.float64(), len(values), [None, pa.py_buffer(values)])


class _Where:
    """Names a row of the input the way its user would look for it."""

    def __init__(self, source: str, csv_lines: bool):
        self.source, self.csv_lines = source, csv_lines

    def row(self, i: int) -> str:
        # A CSV header is line 1; assumes one line per record, as exported
        # tables have.
        return f"{self.source}, line {i + 2}" if self.csv_lines else f"{self.source}, row {i + 1}"


class Roles(NamedTuple):
    """The columns of a long table by role, and the columns to leave out."""

    id: str = "id"
    value: str = "value"
    sort: Optional[str] = None
    kind: Optional[str] = None
    ignore: Tuple[str, ...] = ()

    def wanted(self) -> List[str]:
        return [c for c in (self.id, self.value, self.sort, self.kind) if c is not None]


def _column_names_check(names: Sequence[str], roles: Roles, source: str) -> None:
    """Every column of a long table has a role or is left out on purpose: a
    column left over is most often the channel of each sample, and reading
    past it would join the channels of an id into one series."""
    wanted = roles.wanted()
    shown = ", ".join(repr(c) for c in names)
    for column in wanted:
        if column not in names:
            raise InputError(f"{source} has no column {column!r} (columns: {shown})")
    if len(set(wanted)) != len(wanted):
        raise InputError("the id, value, sort and kind columns must be different columns")
    twice = [c for c in dict.fromkeys(names) if names.count(c) > 1]
    if twice:
        raise InputError(f"{source}: column {twice[0]!r} appears {names.count(twice[0])} times in the header")
    for column in roles.ignore:
        if column not in names:
            raise InputError(f"--ignore-column {column!r}: {source} has no such column (columns: {shown})")
        if column in wanted:
            raise InputError(f"--ignore-column {column!r} names a column that is also in use")
    others = [c for c in names if c not in wanted and c not in roles.ignore]
    if others:
        c = others[0]
        raise InputError(
            f"{source}: column {c!r} is neither the id, value, sort nor kind column: pass "
            f"--kind-column {c} if it names the channel of each sample, --sort-column {c} if it "
            f"orders the samples, or --ignore-column {c}"
        )


def _first_true(mask: Any) -> int:
    return int(np.flatnonzero(np.asarray(mask))[0])


def _first_missing(column: Any) -> int:
    """Row of the first missing entry of a column that has one."""
    start = 0
    for chunk in column.chunks:
        valid = _validity(chunk)
        if valid is not None and not valid.all():
            return start + _first_true(~valid)
        start += len(chunk)
    raise AssertionError("no missing entry")


def _key_type_check(column: Any, where: _Where, name: str, role: str) -> Any:
    """An id or kind column as a type that has one text per value: numbers,
    text, dates and times. Nested values have none, and binary ones must be
    UTF-8 to be written back out."""
    pa = _pyarrow()
    t = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
    plain = (pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_string(t)
             or pa.types.is_large_string(t) or pa.types.is_boolean(t) or pa.types.is_decimal(t)
             or pa.types.is_null(t) or (pa.types.is_temporal(t) and not pa.types.is_interval(t)))
    if plain:
        return column
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        if pa.types.is_dictionary(column.type):
            column = column.cast(t)
        try:
            return column.cast(pa.large_string() if pa.types.is_large_binary(t) else pa.string())
        except pa.ArrowInvalid:
            for i, cell in enumerate(column.to_pylist()):
                try:
                    cell is None or cell.decode("utf-8")
                except UnicodeDecodeError:
                    raise InputError(f"{where.row(i)}: {role} {cell!r} in column {name!r} is not "
                                     "UTF-8 text") from None
            raise
    raise InputError(f"{where.source}: {role} column {name!r} holds {t} values; "
                     f"{role}s must be numbers, text, dates or times")


def _encode_ids(column: Any, where: _Where, name: str, role: str = "id") -> Tuple[Any, npt.NDArray[Any]]:
    """(distinct ids in order of first appearance as an Arrow array, codes);
    also for kinds, with `role` "kind"."""
    pa = _pyarrow()
    column = _key_type_check(column, where, name, role)
    if column.null_count:
        i = _first_missing(column)
        raise InputError(f"{where.row(i)}: missing {role} in column {name!r}")
    dictionary_type = pa.types.is_dictionary(column.type) and pa.types.is_integer(column.type.index_type)
    if dictionary_type and column.num_chunks:
        # The reader's ids, already encoded block by block: one dictionary
        # for all blocks, and the codes straight from the index buffers.
        unified = column.unify_dictionaries()
        distinct = unified.chunk(0).dictionary
        index_dtype = _fixed_width_dtype(column.type.index_type)
        codes = np.concatenate([_array_numpy(c.indices, index_dtype) for c in unified.chunks])
    else:
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        encoded = pa.compute.dictionary_encode(column)
        if isinstance(encoded, pa.ChunkedArray):
            encoded = encoded.combine_chunks() if encoded.num_chunks else pa.array([], column.type).dictionary_encode()
        codes = encoded.indices.to_numpy(zero_copy_only=False)
        distinct = encoded.dictionary
    blank = np.empty(0, dtype=np.int64)
    if pa.types.is_string(distinct.type) or pa.types.is_large_string(distinct.type):
        # A blank id is a missing one; look for it among the distinct ids.
        blank = np.flatnonzero(_string_lengths(distinct) == 0)
    elif pa.types.is_floating(distinct.type) and len(distinct):
        # NaN is no id either, though Arrow counts it as a value.
        blank = np.flatnonzero(np.isnan(distinct.to_numpy(zero_copy_only=False)))
    if len(blank):
        i = _first_true(codes == blank[0])
        raise InputError(f"{where.row(i)}: missing {role} in column {name!r}")
    codes, old_of_new = first_appearance(codes, len(distinct))
    if np.array_equal(old_of_new, np.arange(len(distinct))):
        return distinct, codes
    return distinct.take(pa.array(old_of_new)), codes


# What the Arrow cast below reads exactly as Python's float() does. Other
# text that float() accepts (digit group underscores, non-ASCII digits or
# spaces) is left to the cell-by-cell route, and so is text that the cast
# accepts but float() does not, such as "nan(1)".
_PLAIN_NUMBER = r"^[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf|infinity|nan))$"
_ASCII_SPACE = " \t\n\r\x0b\x0c"


def _text_to_floats(column: Any, where: _Where, name: str) -> Floats:
    """A value column that the reader left as text, parsed as float() would:
    blank cells are missing, anything else that is not a number is an error
    naming the first such cell. Plain numbers go through one Arrow cast."""
    pa = _pyarrow()
    pc = pa.compute
    trimmed = pc.utf8_trim(column, characters=_ASCII_SPACE)
    filled = pc.not_equal(trimmed, "")  # null for a missing cell
    plain = pc.or_kleene(pc.invert(filled), pc.match_substring_regex(trimmed, _PLAIN_NUMBER))
    if pc.all(plain, min_count=0).as_py():
        numbers = pc.if_else(filled, trimmed, pa.scalar(None, trimmed.type))
        try:
            return _value_floats(numbers.cast(pa.float64()), where, name)
        except pa.ArrowInvalid:
            pass
    return _text_to_floats_by_cell(column, where, name)


def _text_to_floats_by_cell(column: Any, where: _Where, name: str) -> Floats:
    cells = column.to_pylist()
    out = np.empty(len(cells), dtype=np.float64)
    for i, cell in enumerate(cells):
        if cell is None or not cell.strip():
            out[i] = np.nan
            continue
        try:
            out[i] = float(cell)
        except ValueError:
            raise InputError(f"{where.row(i)}: non-numeric value {cell!r} in column {name!r}") from None
    return out


def _value_floats(column: Any, where: _Where, name: str) -> Floats:
    pa = _pyarrow()
    t = column.type
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return _text_to_floats(column, where, name)
    if pa.types.is_dictionary(t):
        return _value_floats(column.cast(t.value_type), where, name)
    if not (pa.types.is_floating(t) or pa.types.is_integer(t) or pa.types.is_boolean(t)
            or pa.types.is_decimal(t) or pa.types.is_null(t)):
        raise InputError(f"{where.source}: column {name!r} holds {t} values, not numbers")
    dtype = _FIXED_WIDTH.get(str(t))
    if dtype is not None:
        raw, present = _fixed_width_numpy(column, dtype)
        # The concatenation of the chunks is already a fresh, writable array;
        # only other dtypes need a converted copy.
        values = raw if raw.dtype == np.float64 else raw.astype(np.float64)
        if present is not None:
            values[~present] = np.nan  # a missing cell is a missing value
        return values
    if not pa.types.is_float64(t):
        column = column.cast(pa.float64(), safe=False)
    values = column.to_numpy(zero_copy_only=False)  # missing cells become NaN
    return np.ascontiguousarray(values, dtype=np.float64)


def _text_sort_error(column: Any, where: _Where, name: str) -> InputError:
    """The error for a sort column that is neither numbers nor dates: names
    the first cell that does not fit the kind of the first filled cell."""
    from datetime import datetime

    def number(cell: str) -> bool:
        try:
            float(cell)
            return True
        except ValueError:
            return False

    def date(cell: str) -> bool:
        try:
            datetime.fromisoformat(cell)
            return True
        except ValueError:
            return False

    cells = column.to_pylist()
    fits = None
    for i, cell in enumerate(cells):
        if cell is None or not cell.strip():
            return _missing_sort_key(where, i, name)
        if fits is None:
            fits = number if number(cell) else date
        if not fits(cell):
            return InputError(
                f"{where.row(i)}: sort column {name!r} must hold numbers or dates, found {cell!r}"
            )
    return InputError(f"{where.source}: sort column {name!r} mixes numbers and dates")


def _missing_sort_key(where: _Where, i: int, name: str) -> InputError:
    return InputError(f"{where.row(i)}: missing value in sort column {name!r}")


def _sort_keys(column: Any, where: _Where, name: str) -> npt.NDArray[Any]:
    """Numbers, or dates and times as integers; a missing or non-numeric key
    is an error (ordering a series by text would put 10 before 9)."""
    pa = _pyarrow()
    t = column.type
    if pa.types.is_dictionary(t):
        return _sort_keys(column.cast(t.value_type), where, name)
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        raise _text_sort_error(column, where, name)
    if column.null_count:
        raise _missing_sort_key(where, _first_missing(column), name)
    if pa.types.is_null(t) and len(column) == 0:
        return np.empty(0, dtype=np.int64)  # a table with a header and no rows
    dtype = _fixed_width_dtype(t)
    if dtype is not None:
        keys = _fixed_width_numpy(column, dtype)[0]
        if keys.dtype.kind == "f" and np.isnan(keys).any():
            raise _missing_sort_key(where, _first_true(np.isnan(keys)), name)
        return keys
    if pa.types.is_boolean(t):
        return np.asarray(column.to_numpy(zero_copy_only=False))
    if pa.types.is_decimal(t):
        return _sort_keys(column.cast(pa.float64()), where, name)
    raise InputError(f"{where.source}: sort column {name!r} holds {t} values, not numbers or dates")


class LongColumns(NamedTuple):
    """The columns of a long table as the packing takes them: distinct ids
    (an Arrow array, in order of first appearance), each row's id code, the
    values as float64, the sort keys or None, and with a kind column its
    distinct kinds and each row's kind code."""

    ids: Any
    codes: npt.NDArray[Any]
    values: Floats
    keys: Optional[npt.NDArray[Any]]
    kinds: Optional[Any] = None
    kind_codes: Optional[npt.NDArray[Any]] = None


def _long_columns(table: Any, where: _Where, roles: Roles) -> LongColumns:
    ids, codes = _encode_ids(table.column(roles.id), where, roles.id)
    values = _value_floats(table.column(roles.value), where, roles.value)
    keys = _sort_keys(table.column(roles.sort), where, roles.sort) if roles.sort else None
    if roles.kind is None:
        return LongColumns(ids, codes, values, keys)
    kinds, kind_codes = _encode_ids(table.column(roles.kind), where, roles.kind, "kind")
    return LongColumns(ids, codes, values, keys, kinds, kind_codes)


def _roles(id_column: str, value_column: str, sort_column: Optional[str], kind_column: Optional[str],
           ignore: Sequence[str]) -> Roles:
    return Roles(id_column, value_column, sort_column or None, kind_column or None, tuple(ignore))


def read_long_csv(
    path: str, id_column: str = "id", value_column: str = "value", sort_column: Optional[str] = None,
    kind_column: Optional[str] = None, ignore: Sequence[str] = (),
) -> LongColumns:
    """The columns of a long CSV table, "-" for stdin. Ids and kinds are
    read as text, so "007" and "7" stay two series; a byte-order mark before
    the header is skipped, and quoted values may span lines."""
    pa = _pyarrow()
    import pyarrow.csv as pa_csv  # type: ignore[import-untyped, unused-ignore]

    source = "<stdin>" if path == "-" else path
    roles = _roles(id_column, value_column, sort_column, kind_column, ignore)
    # Ids and kinds as text, encoded by the reader itself while it parses.
    text_codes = pa.dictionary(pa.int32(), pa.string())
    options = pa_csv.ConvertOptions(column_types={c: text_codes for c in (roles.id, roles.kind) if c})
    # Without newlines_in_values the reader cuts its blocks at any line
    # break, and a quoted line break near a cut can shift a value into the
    # next column without an error.
    parse = pa_csv.ParseOptions(newlines_in_values=True)
    try:
        if path == "-":
            table = pa_csv.read_csv(sys.stdin.buffer, parse_options=parse, convert_options=options)
        else:
            table = pa_csv.read_csv(path, parse_options=parse, convert_options=options)
    except (OSError, pa.ArrowException, KeyError) as exc:
        if _csv_header(path) == []:
            raise InputError(f"{source} is empty (expected a header line)") from None
        raise InputError(f"cannot read {source}: {_one_line(exc)}") from None
    _column_names_check(table.column_names, roles, source)
    return _long_columns(table, _Where(source, True), roles)


def _csv_header(path: str) -> Optional[List[str]]:
    """The header of a CSV file, [] if it is empty, None if it cannot be read."""
    if path == "-":
        return None
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            return next(csv.reader(f), [])
    except (OSError, UnicodeDecodeError, csv.Error):
        return None


def read_long_parquet(
    path: str, id_column: str = "id", value_column: str = "value", sort_column: Optional[str] = None,
    kind_column: Optional[str] = None, ignore: Sequence[str] = (),
) -> LongColumns:
    """As `read_long_csv`, for a Parquet file; ids and kinds keep their type."""
    pa = _pyarrow()
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    roles = _roles(id_column, value_column, sort_column, kind_column, ignore)
    try:
        schema = pq.read_schema(path)
        _column_names_check(list(schema.names), roles, path)
        table = pq.read_table(path, columns=roles.wanted())
    except (OSError, pa.ArrowException, ValueError) as exc:
        raise InputError(f"cannot read Parquet file {path}: {_one_line(exc)}") from None
    return _long_columns(table, _Where(path, False), roles)


def is_parquet(path: str) -> bool:
    return path.lower().endswith(".parquet")


def read_long(
    path: str, id_column: str = "id", value_column: str = "value", sort_column: Optional[str] = None,
    kind_column: Optional[str] = None, ignore: Sequence[str] = (),
) -> LongColumns:
    """The columns of a long-format table: "-" reads CSV from stdin; a name
    ending in .parquet is read as Parquet, anything else as CSV."""
    if path != "-" and not os.path.exists(path):
        raise InputError(f"input file not found: {path}")
    if path != "-" and os.path.isdir(path):
        raise InputError(f"input is a directory: {path}")
    read = read_long_parquet if path != "-" and is_parquet(path) else read_long_csv
    return read(path, id_column, value_column, sort_column, kind_column, ignore)


def pack_long(columns: LongColumns, drop: bool = False) -> Tuple[Packed, Optional[List[str]]]:
    """The series of a long table packed for the engine, without their NaN
    samples if `drop`; with kinds, also the label of each kind's columns."""
    labels = None
    if columns.kinds is None or columns.kind_codes is None:
        packed = Packed(*pack_arrays(columns.codes, len(columns.ids), columns.values, columns.keys))
    else:
        try:
            labels = kind_labels(columns.kinds.to_pylist())
        except ValueError as exc:
            raise InputError(str(exc)) from None
        packed = pack_pairs(columns.codes, columns.kind_codes, len(labels), columns.values, columns.keys)
    return (drop_missing(packed) if drop else packed), labels


def read_long_table(
    path: str, id_column: str = "id", value_column: str = "value", sort_column: Optional[str] = None
) -> Tuple[Any, Floats, Ints]:
    """Read and pack a long-format table without kinds: (distinct ids as an
    Arrow array in order of first appearance, packed values, offsets)."""
    columns = read_long(path, id_column, value_column, sort_column)
    packed, _ = pack_long(columns)
    return columns.ids, packed.values, packed.offsets


# --- writing ---------------------------------------------------------------


def _same_file_mode(target: str) -> int:
    """Permission bits for a new file at `target`: those of the file it
    replaces, else the usual ones under the current umask."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def _fsync_directory(directory: str) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems cannot sync a directory; the data itself is synced
    finally:
        os.close(fd)


@contextlib.contextmanager
def open_output(path: str) -> Iterator[IO[bytes]]:
    """A binary stream for the output at `path`, committed when the block ends
    without an exception.

    A new path, or a regular file (also behind a symlink, which keeps pointing
    where it points), is written through a temporary file beside it that is
    synced and renamed over it at the end, so a failure leaves the old file
    alone and no partial one. Anything else that is there (a FIFO, a device,
    a terminal) is opened and written directly. Every write, the flush and
    the close are checked: an OSError comes out of the block as it is.
    """
    target = os.path.realpath(path)
    try:
        st: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        st = None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(21, "Is a directory", path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        with open(target, "wb") as f:
            yield f
            f.flush()
        return
    directory = os.path.dirname(target)
    fd, tmp = tempfile.mkstemp(prefix=".varlind-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, _same_file_mode(target))  # mkstemp makes the file private
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _fsync_directory(directory)


def _header_line(names: Sequence[str]) -> bytes:
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(names)
    return buffer.getvalue().encode("utf-8")


def _matrix_table(id_header: str, ids: Any, columns: Sequence[str], matrix: Floats,
                  keys: Sequence[Tuple[str, Any]] = ()) -> Any:
    pa = _pyarrow()
    if isinstance(ids, (pa.Array, pa.ChunkedArray)):
        id_array = ids
    elif all(isinstance(i, str) for i in ids):
        id_array = _string_array(ids)
    else:
        id_array = pa.array(list(ids))
    by_column = np.ascontiguousarray(matrix.T)  # each column one contiguous buffer, no copies
    arrays = [id_array, *(a for _, a in keys)] + [_float_array(by_column[j]) for j in range(by_column.shape[0])]
    return pa.Table.from_arrays(arrays, names=[id_header, *(n for n, _ in keys), *columns])


def _needs_quotes(strings: Any) -> bool:
    """Whether any value of a string array holds a delimiter, a quote or a line break."""
    size = int(_string_lengths(strings).sum())
    if size == 0:
        return False
    pa = _pyarrow()
    width = np.int64 if pa.types.is_large_string(strings.type) else np.int32
    first = int(np.frombuffer(strings.buffers()[1], dtype=width, count=1,
                              offset=strings.offset * np.dtype(width).itemsize)[0])
    data = np.frombuffer(strings.buffers()[2], dtype=np.uint8, count=size, offset=first)
    return bool(np.isin(data, np.frombuffer(b'",\r\n', dtype=np.uint8)).any())


def _write_csv(stream: IO[bytes], table: Any) -> None:
    pa = _pyarrow()
    import pyarrow.csv as pa_csv  # type: ignore[import-untyped, unused-ignore]

    stream.write(_header_line(table.column_names))
    ids = table.column(0)
    quote = False
    if pa.types.is_string(ids.type) or pa.types.is_large_string(ids.type):
        quote = any(_needs_quotes(chunk) for chunk in ids.chunks)
    elif not (pa.types.is_integer(ids.type) or pa.types.is_floating(ids.type)):
        quote = True
    # Floats never need quotes; ids only when they hold a delimiter, a quote
    # or a line break, so plain tables come out without any.
    options = pa_csv.WriteOptions(include_header=False, quoting_style="needed" if quote else "none")
    pa_csv.write_csv(table, stream, write_options=options)


def _write_parquet(stream: IO[bytes], table: Any) -> None:
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    pq.write_table(table, stream)


def write_matrix(
    path: Optional[str], id_header: str, ids: Any, columns: Sequence[str], matrix: Any,
    keys: Sequence[Tuple[str, Any]] = (),
) -> None:
    """Write one row per series: the id, then one cell per column. `keys`
    are (name, Arrow array) columns that go between the two, such as where
    each rolling window ends.

    `path` None or "-" writes CSV to stdout; a name ending in .parquet writes
    Parquet; anything else writes CSV. Cells are the shortest decimal text
    that reads back as the same double ("nan", "inf" for the specials).
    """
    matrix = np.asarray(matrix, dtype=np.float64).reshape(len(ids), len(columns))
    names = [id_header, *(n for n, _ in keys), *columns]
    parquet = path not in (None, "-") and is_parquet(str(path))
    if parquet and len(set(names)) != len(names):
        raise InputError("column names must be unique for Parquet output")
    pa = _pyarrow()
    table = _matrix_table(id_header, ids, columns, matrix, keys)
    fill = _write_parquet if parquet else _write_csv
    if path is None or path == "-":
        # Standard output cannot be taken back: a row that cannot be written
        # must fail before the header goes out. The row of the first id
        # stands for all, since every column has one type.
        try:
            fill(io.BytesIO(), table.slice(0, 1))
        except pa.ArrowException as exc:
            raise InputError(f"cannot write the ids of column {id_header!r}: {_one_line(exc)}") from None
        try:
            sys.stdout.flush()
            fill(sys.stdout.buffer, table)
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise InputError(f"cannot write to standard output: {exc.strerror or _one_line(exc)}") from None
        return
    try:
        with open_output(path) as stream:
            fill(stream, table)
    except OSError as exc:
        raise InputError(f"cannot write {path}: {exc.strerror or _one_line(exc)}") from None
    except pa.ArrowException as exc:
        raise InputError(f"cannot write {path}: {_one_line(exc)}") from None
