"""Long-format tables in and feature matrices out.

The native batch call wants every series packed end to end in one float64
array plus an int64 offsets array; this module turns an (id, value[, sort])
table into that shape and writes the resulting matrix back out as CSV, or as
Parquet when pyarrow is available.
"""

from __future__ import annotations

import csv
import io
import math
import os
import sys
import tempfile
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np


class InputError(Exception):
    """A problem with the user's files or columns, reported without a traceback."""


def _is_parquet(path: str) -> bool:
    return path.lower().endswith(".parquet")


def _import_pyarrow():
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise InputError("Parquet files need pyarrow, which is not installed") from None
    return pyarrow


def pack_long(
    ids: Sequence[Any], values: Any, sort_keys: Optional[Any] = None
) -> Tuple[List[Any], np.ndarray, np.ndarray]:
    """Group a long-format table by id.

    Returns (series ids in order of first appearance, packed float64 values,
    int64 offsets with one entry more than there are series). Within a series
    the rows keep their table order, or follow `sort_keys` when given; ties
    keep table order.
    """
    values = np.asarray(values, dtype=np.float64)
    if len(ids) != len(values) or (sort_keys is not None and len(sort_keys) != len(values)):
        raise ValueError("ids, values and sort keys must have the same length")
    first: dict = {}
    codes = np.fromiter((first.setdefault(v, len(first)) for v in ids), dtype=np.int64, count=len(ids))
    if sort_keys is None:
        order = np.argsort(codes, kind="stable")
    else:
        by_key = np.argsort(np.asarray(sort_keys), kind="stable")
        order = by_key[np.argsort(codes[by_key], kind="stable")]
    offsets = np.zeros(len(first) + 1, dtype=np.int64)
    np.cumsum(np.bincount(codes, minlength=len(first)), out=offsets[1:])
    return list(first), np.ascontiguousarray(values[order]), offsets


def _sort_keys(cells: List[str]) -> np.ndarray:
    """Numbers when every cell is one, else the texts (ISO dates sort fine)."""
    try:
        return np.array([float(c) for c in cells], dtype=np.float64)
    except ValueError:
        return np.array(cells, dtype=str)


def _parse_values(cells: List[str], column: str, source: str, first_line: int) -> np.ndarray:
    out = np.empty(len(cells), dtype=np.float64)
    for i, cell in enumerate(cells):
        if not cell.strip():
            out[i] = math.nan  # an empty cell is a missing value
            continue
        try:
            out[i] = float(cell)
        except ValueError:
            raise InputError(
                f"{source}, line {first_line + i}: non-numeric value {cell!r} in column {column!r}"
            ) from None
    return out


def _column_index(header: List[str], column: str, source: str) -> int:
    try:
        return header.index(column)
    except ValueError:
        shown = ", ".join(repr(c) for c in header)
        raise InputError(f"{source} has no column {column!r} (columns: {shown})") from None


def _read_csv(stream, source: str, id_column: str, value_column: str, sort_column: Optional[str]):
    reader = csv.reader(stream)
    header = next(reader, None)
    if header is None:
        raise InputError(f"{source} is empty (expected a header line)")
    wanted = [id_column, value_column] + ([sort_column] if sort_column else [])
    idx = [_column_index(header, c, source) for c in wanted]
    need = max(idx) + 1
    columns: List[List[str]] = [[] for _ in idx]
    for line, row in enumerate(reader, start=2):
        if not row:
            continue  # blank line
        if len(row) < need:
            raise InputError(f"{source}, line {line}: expected {len(header)} fields, found {len(row)}")
        for col, i in zip(columns, idx):
            col.append(row[i])
    values = _parse_values(columns[1], value_column, source, 2)
    sort_keys = _sort_keys(columns[2]) if sort_column else None
    return columns[0], values, sort_keys


def _read_parquet(path: str, id_column: str, value_column: str, sort_column: Optional[str]):
    pa = _import_pyarrow()
    try:
        schema = pa.parquet.read_schema(path)
    except (OSError, pa.ArrowException) as exc:
        raise InputError(f"cannot read {path}: {exc}") from None
    wanted = [id_column, value_column] + ([sort_column] if sort_column else [])
    for column in wanted:
        _column_index(list(schema.names), column, path)
    table = pa.parquet.read_table(path, columns=wanted)
    try:
        values = np.asarray(table.column(value_column).cast(pa.float64()).to_numpy(), dtype=np.float64)
    except pa.ArrowException:
        raise InputError(f"{path}: column {value_column!r} is not numeric") from None
    sort_keys = table.column(sort_column).to_numpy() if sort_column else None
    return table.column(id_column).to_pylist(), values, sort_keys


def read_long_table(
    path: str, id_column: str = "id", value_column: str = "value", sort_column: Optional[str] = None
) -> Tuple[List[Any], np.ndarray, np.ndarray]:
    """Read and pack a long-format table (see `pack_long`). "-" reads CSV from stdin."""
    if path == "-":
        ids, values, keys = _read_csv(sys.stdin, "<stdin>", id_column, value_column, sort_column)
    elif not os.path.isfile(path):
        raise InputError(f"input file not found: {path}")
    elif _is_parquet(path):
        ids, values, keys = _read_parquet(path, id_column, value_column, sort_column)
    else:
        try:
            with open(path, newline="", encoding="utf-8") as f:
                ids, values, keys = _read_csv(f, path, id_column, value_column, sort_column)
        except (OSError, UnicodeDecodeError, csv.Error) as exc:
            raise InputError(f"cannot read {path}: {exc}") from None
    return pack_long(ids, values, keys)


def _write_csv(f, id_header: str, ids: Sequence[Any], columns: Sequence[str], matrix: np.ndarray) -> None:
    writer = csv.writer(f, lineterminator="\n")
    writer.writerow([id_header, *columns])
    for sid, row in zip(ids, matrix.tolist()):
        # repr gives the shortest text that reads back as the same double.
        writer.writerow([sid, *map(repr, row)])


def _atomic_write(path: str, fill: Callable[[str], None]) -> None:
    """Write through a temporary file beside `path`, renamed over it at the end,
    so that a failure never leaves a partial output behind."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".varlind-", suffix=".tmp", dir=directory)
    except OSError as exc:
        raise InputError(f"cannot write {path}: {exc.strerror or exc}") from None
    os.close(fd)
    try:
        fill(tmp)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(tmp, 0o666 & ~mask)  # mkstemp makes the file private; restore the usual mode
        os.replace(tmp, path)
    except BaseException as exc:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(exc, OSError):
            raise InputError(f"cannot write {path}: {exc.strerror or exc}") from None
        raise


def write_matrix(
    path: Optional[str], id_header: str, ids: Sequence[Any], columns: Sequence[str], matrix: np.ndarray
) -> None:
    """Write one row per series: the id, then one cell per column.

    `path` None or "-" writes CSV to stdout; a name ending in .parquet writes
    Parquet (pyarrow needed); anything else writes CSV.
    """
    matrix = np.asarray(matrix, dtype=np.float64).reshape(len(ids), len(columns))
    if path is None or path == "-":
        buffer = io.StringIO()
        _write_csv(buffer, id_header, ids, columns, matrix)
        sys.stdout.write(buffer.getvalue())
        sys.stdout.flush()
    elif _is_parquet(path):
        pa = _import_pyarrow()
        names = [id_header, *columns]
        if len(set(names)) != len(names):
            raise InputError("column names must be unique for Parquet output")
        arrays = [pa.array(list(ids))]
        arrays += [pa.array(np.ascontiguousarray(matrix[:, j])) for j in range(matrix.shape[1])]
        table = pa.Table.from_arrays(arrays, names=names)
        _atomic_write(path, lambda tmp: pa.parquet.write_table(table, tmp))
    else:

        def fill(tmp: str) -> None:
            with open(tmp, "w", newline="", encoding="utf-8") as f:
                _write_csv(f, id_header, ids, columns, matrix)

        _atomic_write(path, fill)
