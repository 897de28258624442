"""Arrow arrays and NumPy arrays through each other's buffers.

Most of pyarrow's own conversions import pandas on first use, which would
cost the command more than reading a large table, so the common cases move
data between Arrow and NumPy here, through the arrays' buffers.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt


def pyarrow_module() -> Any:
    import pyarrow  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.compute  # type: ignore[import-untyped, unused-ignore]

    return pyarrow


# NumPy dtypes of the Arrow types whose values are one fixed-width word each.
FIXED_WIDTH = {
    "int8": np.int8, "int16": np.int16, "int32": np.int32, "int64": np.int64,
    "uint8": np.uint8, "uint16": np.uint16, "uint32": np.uint32, "uint64": np.uint64,
    "float": np.float32, "double": np.float64, "halffloat": np.float16,
}


def fixed_width_dtype(t: Any) -> Optional[Any]:
    """The NumPy dtype that holds an Arrow type's values bit for bit, or None.
    Dates and times come out as their integer counts."""
    pa = pyarrow_module()
    if pa.types.is_temporal(t):
        return np.int32 if t.bit_width == 32 else np.int64
    return FIXED_WIDTH.get(str(t))


def validity(chunk: Any) -> Optional[npt.NDArray[np.bool_]]:
    """Per value, whether it is present; None when all are."""
    if chunk.null_count == 0:
        return None
    if chunk.buffers()[0] is None:  # the null type: every value is missing
        return np.zeros(len(chunk), dtype=bool)
    bits = np.frombuffer(chunk.buffers()[0], dtype=np.uint8)
    return np.unpackbits(bits, bitorder="little")[chunk.offset : chunk.offset + len(chunk)].astype(bool)


def array_numpy(array: Any, dtype: Any) -> npt.NDArray[Any]:
    """The values of one fixed-width Arrow array as a NumPy view of its data
    buffer (the values under a missing entry are arbitrary)."""
    n = len(array)
    if n == 0:
        return np.empty(0, dtype=dtype)
    itemsize = np.dtype(dtype).itemsize
    return np.frombuffer(array.buffers()[1], dtype=dtype, count=n, offset=array.offset * itemsize)


def fixed_width_numpy(column: Any, dtype: Any) -> Tuple[npt.NDArray[Any], Optional[npt.NDArray[np.bool_]]]:
    """(values, presence mask or None) of a chunked fixed-width column, read
    straight from its buffers."""
    parts = [array_numpy(chunk, dtype) for chunk in column.chunks]
    values = np.concatenate(parts) if parts else np.empty(0, dtype=dtype)
    if column.null_count == 0:
        return values, None
    masks = [np.ones(len(c), dtype=bool) if (v := validity(c)) is None else v for c in column.chunks]
    return values, np.concatenate(masks)


def string_lengths(array: Any) -> npt.NDArray[np.int64]:
    """Byte lengths of the values of a string array, from its offsets."""
    pa = pyarrow_module()
    if len(array) == 0:
        return np.zeros(0, dtype=np.int64)
    width = np.int64 if pa.types.is_large_string(array.type) else np.int32
    offsets = np.frombuffer(array.buffers()[1], dtype=width, count=len(array) + 1,
                            offset=array.offset * np.dtype(width).itemsize)
    return np.diff(offsets).astype(np.int64)


def string_array(texts: Sequence[Any]) -> Any:
    """An Arrow string array of `texts`, built from buffers."""
    pa = pyarrow_module()
    encoded = [str(t).encode("utf-8") for t in texts]
    lengths = np.fromiter((len(e) for e in encoded), dtype=np.int64, count=len(encoded))
    large = int(lengths.sum()) >= 1 << 31
    offsets = np.zeros(len(encoded) + 1, dtype=np.int64 if large else np.int32)
    np.cumsum(lengths, out=offsets[1:])
    kind = pa.large_string() if large else pa.string()
    return pa.Array.from_buffers(kind, len(encoded), [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))])


def float_array(values: npt.NDArray[np.float64]) -> Any:
    """A float64 Arrow array over `values` (contiguous), without a copy."""
    pa = pyarrow_module()
    return pa.Array.from_buffers(pa.float64(), len(values), [None, pa.py_buffer(values)])
