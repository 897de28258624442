"""Feature matrices out, as CSV or Parquet, checking every write; a file is
replaced only once the whole of it is written."""

from __future__ import annotations

import contextlib
import csv
import io
import os
import stat
import sys
import tempfile
from typing import IO, Any, Iterator, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._arrow import float_array, pyarrow_module, string_array, string_lengths
from .errors import InputError, one_line

Floats = npt.NDArray[np.float64]

CSV, PARQUET = "csv", "parquet"
FORMATS = (CSV, PARQUET)
# The endings a name may have for each format; a name without an ending
# (a device, a FIFO, "features") is CSV. Any other ending names a format
# that is not written here (.xlsx, .json, .csv.gz), and writing CSV text
# under it would leave a file its reader cannot open.
ENDINGS = {CSV: (".csv", ".txt"), PARQUET: (".parquet",)}


def output_format(path: Optional[str], format: Optional[str] = None) -> str:
    """"csv" or "parquet": `format` when given, else what the name of the
    output says (stdout: CSV). An InputError for an ending that is neither."""
    if format is not None:
        if format not in FORMATS:
            raise InputError(f"the output format is {' or '.join(FORMATS)}, not {format!r}")
        return format
    if path is None or path == "-":
        return CSV
    ending = os.path.splitext(os.path.basename(path))[1].lower()
    if not ending:
        return CSV
    for name, endings in ENDINGS.items():
        if ending in endings:
            return name
    return _unwritable(path, ending)


def _unwritable(path: str, ending: str) -> str:
    listed = ", ".join(e for endings in ENDINGS.values() for e in endings)
    raise InputError(f"cannot write {path}: a {ending} file is not a format this writes ({listed}); "
                     "to write CSV or Parquet under this name, give --format csv or --format parquet")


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
    pa = pyarrow_module()
    if isinstance(ids, (pa.Array, pa.ChunkedArray)):
        id_array = ids
    elif all(isinstance(i, str) for i in ids):
        id_array = string_array(ids)
    else:
        id_array = pa.array(list(ids))
    by_column = np.ascontiguousarray(matrix.T)  # each column one contiguous buffer, no copies
    arrays = [id_array, *(a for _, a in keys)] + [float_array(by_column[j]) for j in range(by_column.shape[0])]
    return pa.Table.from_arrays(arrays, names=[id_header, *(n for n, _ in keys), *columns])


def _needs_quotes(strings: Any) -> bool:
    """Whether any value of a string array holds a delimiter, a quote or a line break."""
    size = int(string_lengths(strings).sum())
    if size == 0:
        return False
    pa = pyarrow_module()
    width = np.int64 if pa.types.is_large_string(strings.type) else np.int32
    first = int(np.frombuffer(strings.buffers()[1], dtype=width, count=1,
                              offset=strings.offset * np.dtype(width).itemsize)[0])
    data = np.frombuffer(strings.buffers()[2], dtype=np.uint8, count=size, offset=first)
    return bool(np.isin(data, np.frombuffer(b'",\r\n', dtype=np.uint8)).any())


def _write_csv(stream: IO[bytes], table: Any) -> None:
    pa = pyarrow_module()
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
    keys: Sequence[Tuple[str, Any]] = (), format: Optional[str] = None,
) -> None:
    """Write one row per series: the id, then one cell per column. `keys`
    are (name, Arrow array) columns that go between the two, such as where
    each rolling window ends.

    `path` None or "-" writes to stdout. `format` ("csv" or "parquet")
    chooses the format; without it a name ending in .parquet writes
    Parquet, one ending in .csv or .txt, or without an ending, CSV, and any
    other ending is an InputError (see `output_format`). CSV cells are the
    shortest decimal text that reads back as the same double ("nan", "inf"
    for the specials).
    """
    parquet = output_format(path, format) == PARQUET
    matrix = np.asarray(matrix, dtype=np.float64).reshape(len(ids), len(columns))
    names = [id_header, *(n for n, _ in keys), *columns]
    if parquet and len(set(names)) != len(names):
        raise InputError("column names must be unique for Parquet output")
    pa = pyarrow_module()
    table = _matrix_table(id_header, ids, columns, matrix, keys)
    fill = _write_parquet if parquet else _write_csv
    if path is None or path == "-":
        # Standard output cannot be taken back: a row that cannot be written
        # must fail before the header goes out. The row of the first id
        # stands for all, since every column has one type.
        try:
            fill(io.BytesIO(), table.slice(0, 1))
        except pa.ArrowException as exc:
            raise InputError(f"cannot write the ids of column {id_header!r}: {one_line(exc)}") from None
        try:
            sys.stdout.flush()
            fill(sys.stdout.buffer, table)
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise InputError(f"cannot write to standard output: {exc.strerror or one_line(exc)}") from None
        return
    try:
        with open_output(path) as stream:
            fill(stream, table)
    except OSError as exc:
        raise InputError(f"cannot write {path}: {exc.strerror or one_line(exc)}") from None
    except pa.ArrowException as exc:
        raise InputError(f"cannot write {path}: {one_line(exc)}") from None
