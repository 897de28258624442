"""`varlind.impute`: a feature matrix with every NaN and infinity replaced,
ready for a model that takes only finite numbers.

Per column, +inf becomes the column's largest finite value, -inf its
smallest and NaN the median of its finite values; a column without any
finite value becomes 0.0 throughout. The fill values can be learned on one
matrix and applied to another (`fill_values`, `apply_fill`), which is what a
model pipeline needs: test rows are filled with the training columns' values.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Tuple

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import pandas as pd

Floats = npt.NDArray[np.float64]
Counts = npt.NDArray[np.int64]

# What a column without any finite value is filled with: no statistic of
# the column exists, and zero keeps the column neutral for linear models.
EMPTY_COLUMN_FILL = 0.0


@dataclass(frozen=True)
class FillValues:
    """What each column's NaN, +inf and -inf become: its finite median,
    largest and smallest value."""

    median: Floats
    maximum: Floats
    minimum: Floats


@dataclass(frozen=True)
class FillCounts:
    """How many NaN, +inf and -inf each column had replaced."""

    nan: Counts
    posinf: Counts
    neginf: Counts


def midpoint(low: Floats, high: Floats) -> Floats:
    """(low + high) / 2 elementwise, as numpy.median forms the mean of the
    two middle values, but without overflow: where the sum exceeds the
    float range (two values near 1.7e308), the halves are added instead,
    which is exact there since both halves are far from the subnormals."""
    with np.errstate(over="ignore"):
        total = low + high
    out: Floats = total / 2
    over = np.isinf(total) & np.isfinite(low) & np.isfinite(high)
    if over.any():
        out[over] = low[over] / 2 + high[over] / 2
    return out


def fill_values(matrix: Floats) -> FillValues:
    """The fill values of every column of a 2-D float64 matrix."""
    width = matrix.shape[1]
    clean = np.isfinite(matrix).all(axis=0)
    median = np.full(width, EMPTY_COLUMN_FILL)
    maximum = np.full(width, EMPTY_COLUMN_FILL)
    minimum = np.full(width, EMPTY_COLUMN_FILL)
    if matrix.shape[0] == 0:
        return FillValues(median, maximum, minimum)
    # Selecting rows of the transpose copies each column into one
    # contiguous row, where partitioning and sorting run fastest.
    if clean.any():
        maximum[clean] = matrix[:, clean].max(axis=0)
        minimum[clean] = matrix[:, clean].min(axis=0)
        rows = matrix.T[clean]
        n = rows.shape[1]
        low, high = (n - 1) // 2, n // 2
        rows.partition([low, high], axis=1)
        median[clean] = midpoint(rows[:, low], rows[:, high])
    dirty = np.flatnonzero(~clean)
    if dirty.size:
        # Non-finite values become NaN, which sorts after every number: each
        # row then starts with its `count` finite values in order.
        rows = matrix.T[dirty]
        rows[~np.isfinite(rows)] = np.nan
        rows.sort(axis=1)
        count = rows.shape[1] - np.isnan(rows).sum(axis=1)
        has = count > 0
        pick = np.arange(dirty.size)[has]
        low, high = (count[has] - 1) // 2, count[has] // 2
        # The mean of the two middle values (one value counted twice for an
        # odd count).
        median[dirty[has]] = midpoint(rows[pick, low], rows[pick, high])
        maximum[dirty[has]] = rows[pick, count[has] - 1]
        minimum[dirty[has]] = rows[pick, 0]
    return FillValues(median, maximum, minimum)


def apply_fill(matrix: Floats, values: FillValues) -> Tuple[Floats, FillCounts]:
    """A copy of `matrix` with its NaN and infinities replaced by `values`,
    and the number replaced per column."""
    out = np.array(matrix, dtype=np.float64, order="C", copy=True)
    counts = []
    for fill, mask in (
        (values.median, np.isnan(out)),
        (values.maximum, out == np.inf),
        (values.minimum, out == -np.inf),
    ):
        counts.append(mask.sum(axis=0, dtype=np.int64))
        if counts[-1].any():
            np.copyto(out, np.broadcast_to(fill, out.shape), where=mask)
    return out, FillCounts(*counts)


def as_matrix(features: Any) -> Floats:
    """A DataFrame or 2-D array of numbers as a float64 matrix (a copy only
    where a conversion needs one)."""
    import pandas as pd

    if isinstance(features, pd.DataFrame):
        api = pd.api.types
        for name, dtype in features.dtypes.items():
            numeric = api.is_numeric_dtype(dtype) or api.is_bool_dtype(dtype)
            if not numeric or api.is_complex_dtype(dtype):
                raise TypeError(f"feature column {name!r} must hold numbers, not {dtype}")
        return features.to_numpy(dtype=np.float64, na_value=np.nan)
    if isinstance(features, np.ndarray):
        if features.ndim != 2:
            raise ValueError(f"features must be a 2-D array, not of shape {features.shape}")
        if features.dtype.kind not in "biuf":
            raise TypeError(f"features must hold numbers, not {features.dtype}")
        return np.asarray(features, dtype=np.float64)
    raise TypeError(f"features must be a pandas DataFrame or a 2-D NumPy array, not {type(features).__name__}")


def fill_report(columns: Any, values: FillValues, counts: FillCounts) -> "pd.DataFrame":
    """One row per column that had a value replaced: the counts of NaN, +inf
    and -inf replaced and the values they became."""
    import pandas as pd

    changed = np.flatnonzero(counts.nan + counts.posinf + counts.neginf)
    report = pd.DataFrame(
        {
            "nan": counts.nan[changed], "posinf": counts.posinf[changed], "neginf": counts.neginf[changed],
            "median": values.median[changed], "maximum": values.maximum[changed],
            "minimum": values.minimum[changed],
        },
        index=pd.Index(np.asarray(columns, dtype=object)[changed], name="column"),
    )
    return report


def impute(features: Any, *, return_report: bool = False) -> Any:
    """`features` with every NaN and infinity replaced, column by column:
    +inf by the column's largest finite value, -inf by its smallest, NaN by
    the median of its finite values, and every value of a column without a
    finite value by 0.0.

    `features` is a DataFrame of numeric columns (the result is a new float64
    DataFrame with the same index and columns) or a 2-D array (the result is
    a new float64 array). The input is never modified.

    With ``return_report=True`` the result is a pair (imputed, report):
    `report` is a DataFrame with one row per column that had a value
    replaced, indexed by column name (position for an array), with the
    counts "nan", "posinf" and "neginf" replaced and the values "median",
    "maximum" and "minimum" they became.
    """
    import pandas as pd

    matrix = as_matrix(features)
    values = fill_values(matrix)
    filled, counts = apply_fill(matrix, values)
    columns: Any
    if isinstance(features, pd.DataFrame):
        columns = features.columns
        result: Any = pd.DataFrame(filled, index=features.index, columns=columns, copy=False)
    else:
        columns = np.arange(matrix.shape[1])
        result = filled
    if return_report:
        return result, fill_report(columns, values, counts)
    return result
