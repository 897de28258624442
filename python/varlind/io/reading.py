"""Long-format tables in: an (id, value[, sort][, kind]) table read from CSV
or Parquet with pyarrow's multithreaded readers, checked column by column,
and its series packed for the engine.

pandas is not imported here: see `varlind.io._arrow`.
"""

from __future__ import annotations

import csv
import os
import sys
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .._core.packing import Packed, drop_missing, first_appearance, kind_labels, pack_arrays, pack_pairs
from ._arrow import (
    FIXED_WIDTH, array_numpy, fixed_width_dtype, fixed_width_numpy, pyarrow_module, string_lengths, validity,
)
from .errors import InputError, one_line

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]


class Where:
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
        valid = validity(chunk)
        if valid is not None and not valid.all():
            return start + _first_true(~valid)
        start += len(chunk)
    raise AssertionError("no missing entry")


def _key_type_check(column: Any, where: Where, name: str, role: str) -> Any:
    """An id or kind column as a type that has one text per value: numbers,
    text, dates and times. Nested values have none, and binary ones must be
    UTF-8 to be written back out."""
    pa = pyarrow_module()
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


def _encode_ids(column: Any, where: Where, name: str, role: str = "id") -> Tuple[Any, npt.NDArray[Any]]:
    """(distinct ids in order of first appearance as an Arrow array, codes);
    also for kinds, with `role` "kind"."""
    pa = pyarrow_module()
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
        index_dtype = fixed_width_dtype(column.type.index_type)
        codes = np.concatenate([array_numpy(c.indices, index_dtype) for c in unified.chunks])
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
        blank = np.flatnonzero(string_lengths(distinct) == 0)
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


def _text_to_floats(column: Any, where: Where, name: str) -> Floats:
    """A value column that the reader left as text, parsed as float() would:
    blank cells are missing, anything else that is not a number is an error
    naming the first such cell. Plain numbers go through one Arrow cast."""
    pa = pyarrow_module()
    pc = pa.compute
    trimmed = pc.utf8_trim(column, characters=_ASCII_SPACE)
    filled = pc.not_equal(trimmed, "")  # null for a missing cell
    plain = pc.or_kleene(pc.invert(filled), pc.match_substring_regex(trimmed, _PLAIN_NUMBER))
    if pc.all(plain, min_count=0).as_py():
        numbers = pc.if_else(filled, trimmed, pa.scalar(None, trimmed.type))
        try:
            return value_floats(numbers.cast(pa.float64()), where, name)
        except pa.ArrowInvalid:
            pass
    return _text_to_floats_by_cell(column, where, name)


def _text_to_floats_by_cell(column: Any, where: Where, name: str) -> Floats:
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


def value_floats(column: Any, where: Where, name: str) -> Floats:
    """A value column as float64, missing cells as NaN; text is parsed as
    float() parses it, and anything that is no number is an error naming
    its row."""
    pa = pyarrow_module()
    t = column.type
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return _text_to_floats(column, where, name)
    if pa.types.is_dictionary(t):
        return value_floats(column.cast(t.value_type), where, name)
    if not (pa.types.is_floating(t) or pa.types.is_integer(t) or pa.types.is_boolean(t)
            or pa.types.is_decimal(t) or pa.types.is_null(t)):
        raise InputError(f"{where.source}: column {name!r} holds {t} values, not numbers")
    dtype = FIXED_WIDTH.get(str(t))
    if dtype is not None:
        raw, present = fixed_width_numpy(column, dtype)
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


def _text_sort_error(column: Any, where: Where, name: str) -> InputError:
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


def _missing_sort_key(where: Where, i: int, name: str) -> InputError:
    return InputError(f"{where.row(i)}: missing value in sort column {name!r}")


def sort_keys(column: Any, where: Where, name: str) -> npt.NDArray[Any]:
    """Numbers, or dates and times as integers; a missing or non-numeric key
    is an error (ordering a series by text would put 10 before 9)."""
    pa = pyarrow_module()
    t = column.type
    if pa.types.is_dictionary(t):
        return sort_keys(column.cast(t.value_type), where, name)
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        raise _text_sort_error(column, where, name)
    if column.null_count:
        raise _missing_sort_key(where, _first_missing(column), name)
    if pa.types.is_null(t) and len(column) == 0:
        return np.empty(0, dtype=np.int64)  # a table with a header and no rows
    dtype = fixed_width_dtype(t)
    if dtype is not None:
        keys = fixed_width_numpy(column, dtype)[0]
        if keys.dtype.kind == "f" and np.isnan(keys).any():
            raise _missing_sort_key(where, _first_true(np.isnan(keys)), name)
        return keys
    if pa.types.is_boolean(t):
        return np.asarray(column.to_numpy(zero_copy_only=False))
    if pa.types.is_decimal(t):
        return sort_keys(column.cast(pa.float64()), where, name)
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


def _long_columns(table: Any, where: Where, roles: Roles) -> LongColumns:
    ids, codes = _encode_ids(table.column(roles.id), where, roles.id)
    values = value_floats(table.column(roles.value), where, roles.value)
    keys = sort_keys(table.column(roles.sort), where, roles.sort) if roles.sort else None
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
    pa = pyarrow_module()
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
        raise InputError(f"cannot read {source}: {one_line(exc)}") from None
    _column_names_check(table.column_names, roles, source)
    return _long_columns(table, Where(source, True), roles)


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
    pa = pyarrow_module()
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    roles = _roles(id_column, value_column, sort_column, kind_column, ignore)
    try:
        schema = pq.read_schema(path)
        _column_names_check(list(schema.names), roles, path)
        table = pq.read_table(path, columns=roles.wanted())
    except (OSError, pa.ArrowException, ValueError) as exc:
        raise InputError(f"cannot read Parquet file {path}: {one_line(exc)}") from None
    return _long_columns(table, Where(path, False), roles)


def is_parquet(path: str) -> bool:
    return path.lower().endswith(".parquet")


def reader(path: str) -> Callable[..., LongColumns]:
    """The reader of the input `path`: "-" reads CSV from stdin; a name
    ending in .parquet is read as Parquet, anything else as CSV. An
    InputError for a path that is no file."""
    if path != "-" and not os.path.exists(path):
        raise InputError(f"input file not found: {path}")
    if path != "-" and os.path.isdir(path):
        raise InputError(f"input is a directory: {path}")
    return read_long_parquet if path != "-" and is_parquet(path) else read_long_csv


def read_long(
    path: str, id_column: str = "id", value_column: str = "value", sort_column: Optional[str] = None,
    kind_column: Optional[str] = None, ignore: Sequence[str] = (),
) -> LongColumns:
    """The columns of a long-format table, read as `reader` says."""
    return reader(path)(path, id_column, value_column, sort_column, kind_column, ignore)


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
