"""Series packed end to end for the engine, and the feature matrix laid out
one row per id.

The native batch call wants every series packed end to end in one float64
array plus an int64 offsets array. These functions turn grouped columns into
that shape with vectorised NumPy operations (`pack_arrays`, `pack_pairs`,
`drop_missing`) and lay the matrix of packed series out one row per id, one
block of columns per kind (`spread`, `kind_columns`).
"""

from __future__ import annotations

from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .naming import MODEL, SEPARATOR, kind_prefix
from .values import plain

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]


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


def in_order(values: npt.NDArray[Any], order: Optional[npt.NDArray[np.intp]]) -> Floats:
    """`values` as contiguous float64 in `order` (None: as they are; then the
    values go to the engine without a copy)."""
    return np.ascontiguousarray(values if order is None else values[order], dtype=np.float64)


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
    return in_order(values, group_order(codes, sort_keys)), group_offsets(codes, n_groups)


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
    return pack_pairs_ordered(codes, kind_codes, n_kinds, values, sort_keys)[0]


def pack_pairs_ordered(
    codes: npt.NDArray[Any],
    kind_codes: npt.NDArray[Any],
    n_kinds: int,
    values: npt.NDArray[Any],
    sort_keys: Optional[npt.NDArray[Any]] = None,
) -> Tuple[Packed, Optional[npt.NDArray[np.intp]]]:
    """`pack_pairs`, and the order of the rows it packed (None: table order):
    packed value i is table row order[i]."""
    values = np.asarray(values, dtype=np.float64)
    n = max(n_kinds, 1)
    # One code per pair, below rows**2: inside int64 for any table that fits
    # in memory.
    pairs = np.asarray(codes, dtype=np.int64) * n + np.asarray(kind_codes, dtype=np.int64)
    order = group_order(pairs, sort_keys)
    packed = in_order(values, order)
    grouped = pairs if order is None else pairs[order]
    starts = np.flatnonzero(np.diff(grouped, prepend=-1))
    offsets = np.append(starts, len(grouped)).astype(np.int64)
    present = grouped[starts]
    return Packed(packed, offsets, present // n, present % n), order


class MissingValueWarning(UserWarning):
    """The input holds NaN values, which most calculators turn into NaN
    features, and they were kept (``missing="propagate"``)."""

    __module__ = "varlind"  # where users find it to filter it


def missing_counts(packed: Packed) -> Tuple[int, int]:
    """(series holding NaN, NaN values in all) of packed series."""
    where = np.flatnonzero(np.isnan(packed.values))
    if where.size == 0:
        return 0, 0
    series = np.searchsorted(packed.offsets, where, side="right") - 1
    # Values outside every series (before the first offset or after the
    # last) belong to none.
    inside = (series >= 0) & (series < len(packed.offsets) - 1)
    return int(np.unique(series[inside]).size), int(inside.sum())


def missing_message(n_series: int, n_values: int, drop: str) -> str:
    """The warning for NaN kept in the input: how many series and values,
    and `drop`, the way to remove them first."""
    values = "1 NaN value" if n_values == 1 else f"{n_values:,} NaN values"
    series = "1 series holds" if n_series == 1 else f"{n_series:,} series hold"
    return (f"{series} {values}: most features of a series with NaN are NaN; {drop} removes the "
            "NaN samples before computing (the later samples move up)")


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


def kind_labels(kinds: Sequence[Any]) -> List[str]:
    """The column prefix of each kind, its text. Two kinds of one text (1 and
    "1") are a ValueError: their columns would carry the same labels."""
    labels = [str(plain(k)) for k in kinds]
    seen: Dict[str, Any] = {}
    for k, label in zip(kinds, labels):
        if label in seen:
            first = seen[label]
            raise ValueError(
                f"kinds {plain(first)!r} and {plain(k)!r} would both label their columns "
                f"{label + SEPARATOR!r}...; give the kind column values of one type"
            )
        seen[label] = k
    return labels


def kind_columns(labels: Sequence[str], columns: Sequence[str], names: str = MODEL) -> List[str]:
    """Column labels of a matrix laid out by `spread`: KIND__column, the kind
    written in the naming style of the columns."""
    prefixes = [kind_prefix(k, names) for k in labels]
    return [f"{p}{c}" for p in prefixes for c in columns]
