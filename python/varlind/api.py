"""`varlind.extract`: from a DataFrame, a dict, a list or a 2-D array of series
to a DataFrame of features, one row per series id."""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Optional

from ._core.convert import assemble, convert
from ._core.engine import extract_matrix, thread_count
from ._core.native import native
from ._core.packing import MissingValueWarning, drop_missing, missing_counts, missing_message
from ._core.plans import PlanSpec
from ._core.prepared import prepare

if TYPE_CHECKING:
    import pandas as pd

MISSING = ("propagate", "drop")

__all__ = ["extract", "MissingValueWarning", "MISSING"]


def extract(
    data: Any,
    *,
    id: str = "id",
    value: Optional[str] = "value",
    sort: Optional[str] = None,
    kind: Optional[str] = None,
    plan: PlanSpec = "default",
    missing: str = "propagate",
    n_threads: int = 0,
    progress: bool = False,
    validate: bool = True,
    names: str = "model",
) -> "pd.DataFrame":
    """Features of every series in `data`: a DataFrame with one row per series
    id and one float64 column per parameter set of the plan.

    `data` is one of:

    - a long DataFrame with an `id` column, a `value` column and optionally a
      `sort` column (numbers or datetimes; each series is ordered by it, ties
      and the no-sort case keep table order) and a `kind` column (each kind is
      a separate series per id; its columns are prefixed ``KIND__``, and an id
      without samples of a kind gets NaN there). Any other column is a
      ValueError: pass it as `kind` or `sort`, or drop it first, since
      reading it as part of the values would join the channels of an id
      into one series;
    - a wide DataFrame, with ``value=None``: every column other than `id` and
      `sort` holds one kind, named after the column;
    - a dict of id -> 1-D array, a list of 1-D arrays (ids 0, 1, ...), a
      2-D NumPy array (one series per row, ids 0, 1, ...) or a 3-D NumPy
      array of shape (series, channels, time): each channel is a kind, named
      0, 1, ..., so its columns are prefixed ``0__``, ``1__``, ...

    Rows follow the order in which the ids first appear (dict order, list
    order, row order); the index is named after `id` and keeps the ids' type.
    Values of any numeric dtype are converted once to float64, and missing
    values (None, NaN, pandas NA) become NaN. With ``missing="propagate"``
    (the default) each calculator treats NaN by its own rules; with
    ``missing="drop"`` the NaN samples are removed before the series are
    evaluated, so the samples after a gap move up and the series is read as
    evenly spaced without them (a series left empty gives the features of an
    empty series). Infinite values are never dropped. NaN kept under
    ``missing="propagate"`` make one `MissingValueWarning` per call, with
    the number of series and values that hold them.

    `plan` is "default" (every calculator the installed module implements),
    "minimal", "comprehensive" (every calculator over wider grids of
    parameter sets), a dict ``{name: [params, ...]}`` or a list of
    ``(name, [params, ...])`` pairs (see `varlind.plans.load` for JSON files);
    a user plan naming a calculator that is unknown or not implemented by the
    installed module is a ValueError listing those names. `n_threads` 0 uses
    every processor. `progress` draws a tqdm bar on stderr.

    A user plan's parameters are validated (`varlind.schema`): unknown or
    missing keys, values of the wrong kind or out of their domain are one
    ValueError listing every problem; ``validate=False`` hands them to the
    native module as they are. Column names are model-ready by default
    (``quantile__q_0.9``); ``names="brackets"`` gives ``quantile[q=0.9]``.
    `varlind.parse_column` reads either form back.

    Bad input raises ValueError or TypeError naming the column, row or
    argument; a plan parameter beyond what the engine takes (an integer
    outside the signed 64-bit range) is a ValueError naming the calculator
    and the key.
    """
    mod = native()
    prepared = prepare(plan, mod, validate, names)
    threads = thread_count(n_threads)
    if not isinstance(missing, str) or missing not in MISSING:
        raise ValueError(f"missing must be 'propagate' or 'drop', not {missing!r}")
    batch = convert(data, id, value, sort, kind)
    if missing == "drop":
        packed = drop_missing(batch.packed)
    else:
        packed = batch.packed
        n_series, n_values = missing_counts(packed)
        if n_values:
            warnings.warn(missing_message(n_series, n_values, 'missing="drop"'), MissingValueWarning,
                          stacklevel=2)
    matrix = extract_matrix(packed.values, packed.offsets, prepared.plan, threads, progress, native_module=mod)
    return assemble(batch._replace(packed=packed), prepared, matrix, names)
