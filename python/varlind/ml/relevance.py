"""`varlind.relevance` and `varlind.select`: which features say something
about a target, each feature tested on its own, with the false discovery
rate controlled over all of them.

The test depends on the target and on the feature:

    target       real-valued feature     two-valued feature
    binary       Mann-Whitney U          Fisher's exact test
    regression   Kendall's tau-b         Mann-Whitney U of the target
                                         split by the feature's two values

A target of three or more classes is tested one class against the rest,
each class as a binary target. Every test is two-sided. The p-values of one
target (or of one class) are corrected together by the Benjamini-Yekutieli
procedure, which controls the false discovery rate under any dependence
between the features, as features of one series have.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from .impute import as_matrix

if TYPE_CHECKING:
    import pandas as pd

Floats = npt.NDArray[np.float64]
Bools = npt.NDArray[np.bool_]

TASKS = ("auto", "binary", "classification", "regression")

# `task="auto"` calls a numeric target of whole numbers with at most this
# many distinct values a set of classes; more values, or any fraction, make
# it a regression target.
MAX_AUTO_CLASSES = 20

# Below this many members in either group the Mann-Whitney p-value comes
# from SciPy one feature at a time, which takes the exact distribution of U
# when there are no ties; from here on every test uses the normal
# approximation with tie correction, computed for all features at once.
MWU_EXACT_MAX = 8

# Columns ranked together: bounds the working memory of ranking to a few
# arrays of this many doubles.
RANK_BLOCK = 1 << 21

CONSTANT, TWO_VALUED, REAL = 0, 1, 2


def _stats() -> Tuple[Any, Any, Callable[..., Any]]:
    """scipy.stats, scipy.special and statsmodels' multipletests, imported
    on first use: the rest of varlind needs neither library."""
    try:
        from scipy import special, stats  # type: ignore[import-untyped, unused-ignore]
        from statsmodels.stats.multitest import multipletests  # type: ignore[import-untyped, unused-ignore]
    except ImportError as exc:
        raise ImportError(
            f"varlind.relevance needs SciPy and statsmodels ({exc}); "
            "install them with: pip install 'varlind[relevance]'"
        ) from None
    return stats, special, multipletests


# --- inputs ----------------------------------------------------------------


def _features(features: Any) -> Tuple[Floats, Any, Optional["pd.Index"]]:
    """(matrix, column labels, row index or None for an array)."""
    import pandas as pd

    matrix = as_matrix(features)
    columns: Any
    index: Optional["pd.Index"]
    if isinstance(features, pd.DataFrame):
        columns, index = features.columns, features.index
    else:
        columns, index = pd.RangeIndex(matrix.shape[1]), None
    holes = np.flatnonzero(np.isnan(matrix).any(axis=0))
    if holes.size:
        shown = ", ".join(repr(columns[j]) for j in holes[:5]) + (", ..." if holes.size > 5 else "")
        raise ValueError(
            f"features hold NaN in {holes.size} column(s) ({shown}); "
            "fill them first, e.g. with varlind.impute"
        )
    return matrix, columns, index


def _target(y: Any, index: Optional["pd.Index"], n_rows: int) -> npt.NDArray[Any]:
    """The target as a 1-D array in the features' row order. A Series is
    aligned to a feature frame's index by label, and must have the same
    labels; anything else is taken by position."""
    import pandas as pd

    if isinstance(y, pd.DataFrame):
        if y.shape[1] != 1:
            raise ValueError(f"y must be one column, not a DataFrame of {y.shape[1]} columns")
        y = y.iloc[:, 0]
    if isinstance(y, pd.Series) and index is not None and not y.index.equals(index):
        if y.index.has_duplicates:
            raise ValueError("y's index has duplicate labels, so rows cannot be matched to it")
        absent = index[~index.isin(y.index)]
        if len(absent):
            shown = ", ".join(repr(v) for v in absent[:5]) + (", ..." if len(absent) > 5 else "")
            raise ValueError(f"y has no value for {len(absent)} row(s) of features: {shown}")
        # A label of y that is no row is a value that would be dropped
        # without a word: most often y and the features do not belong
        # together.
        extra = y.index[~y.index.isin(index)]
        if len(extra):
            shown = ", ".join(repr(v) for v in extra[:5]) + (", ..." if len(extra) > 5 else "")
            raise ValueError(f"y has {len(extra)} label(s) that are no row of features: {shown}; "
                             "give y for exactly the rows of features (y.loc[features.index])")
        y = y.reindex(index)
    values = y.to_numpy() if isinstance(y, (pd.Series, pd.Index)) else np.asarray(y)
    if values.ndim == 2 and values.shape[1] == 1:
        values = values[:, 0]
    if values.ndim != 1:
        raise ValueError(f"y must be one-dimensional, not of shape {values.shape}")
    if len(values) != n_rows:
        raise ValueError(f"y has {len(values)} values but features have {n_rows} rows")
    missing = pd.isna(values)
    if missing.any():
        raise ValueError(f"y has a missing value in row {int(np.flatnonzero(missing)[0])}")
    return values


def _classes(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
    import pandas as pd

    distinct = pd.unique(values)
    try:
        return np.asarray(sorted(distinct), dtype=values.dtype)
    except TypeError:  # labels of mixed types keep their order of appearance
        return np.asarray(distinct, dtype=values.dtype)


def _task(values: npt.NDArray[Any], task: str) -> Tuple[str, npt.NDArray[Any]]:
    """("binary" | "classification" | "regression", the classes)."""
    if task not in TASKS:
        raise ValueError(f"task must be one of {', '.join(map(repr, TASKS))}, not {task!r}")
    numeric = values.dtype.kind in "iuf"
    if task == "regression":
        if not numeric:
            raise TypeError(f"a regression target must hold numbers, not {values.dtype}")
        return "regression", np.empty(0)
    classes = _classes(values)
    if task == "auto" and numeric and len(classes) > 2:
        whole = values.dtype.kind in "iu" or bool(np.all(np.isfinite(classes) & (classes == np.round(classes))))
        if not whole or len(classes) > MAX_AUTO_CLASSES:
            return "regression", np.empty(0)
    if len(classes) < 2:
        raise ValueError("y has one class only: there is nothing to tell apart")
    if task == "binary" and len(classes) != 2:
        raise ValueError(f"task='binary' needs two classes in y, not {len(classes)}")
    return ("binary" if len(classes) == 2 else "classification"), classes


def _shapes(matrix: Floats) -> Tuple[npt.NDArray[np.int8], Floats]:
    """Each column's shape (CONSTANT, TWO_VALUED, REAL) and its largest value."""
    if matrix.shape[0] == 0:
        return np.full(matrix.shape[1], CONSTANT, dtype=np.int8), np.zeros(matrix.shape[1])
    low, high = matrix.min(axis=0), matrix.max(axis=0)
    two = ((matrix == low) | (matrix == high)).all(axis=0)
    shapes = np.where(low == high, CONSTANT, np.where(two, TWO_VALUED, REAL)).astype(np.int8)
    return shapes, high


# --- Mann-Whitney U for many columns and groups at once ---------------------


def _ranks(block: Floats) -> Tuple[Floats, Floats]:
    """Average ranks (from 1) of every row of `block`, and each row's tie
    term, the sum of t**3 - t over its groups of t equal values."""
    n = block.shape[1]
    order = np.argsort(block, axis=1)
    ordered = np.take_along_axis(block, order, axis=1)
    starts = np.ones(ordered.shape, dtype=bool)
    starts[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    ends = np.ones(ordered.shape, dtype=bool)
    ends[:, :-1] = starts[:, 1:]
    position = np.arange(n)
    first = np.maximum.accumulate(np.where(starts, position, 0), axis=1)
    last = np.minimum.accumulate(np.where(ends, position, n)[:, ::-1], axis=1)[:, ::-1]
    # Every member of a group of equal values gets the mean of the ranks
    # the group spans.
    ranks = np.empty(ordered.shape)
    np.put_along_axis(ranks, order, (first + last) * 0.5 + 1.0, axis=1)
    size = np.where(starts, last - first + 1, 1).astype(np.float64)
    return ranks, (size**3 - size).sum(axis=1)


def _mwu_p(rank_sum: Floats, n1: Floats, n2: Floats, tie_term: Floats, special: Any) -> Floats:
    """Two-sided p-value of the normal approximation to U, with continuity
    and tie correction, from the rank sum of the first group."""
    u1 = rank_sum - n1 * (n1 + 1) / 2
    u = np.maximum(u1, n1 * n2 - u1)
    n = n1 + n2
    with np.errstate(divide="ignore", invalid="ignore"):
        sigma = np.sqrt(n1 * n2 / 12 * ((n + 1) - tie_term / (n * (n - 1))))
        z = (u - n1 * n2 / 2 - 0.5) / sigma
    p: Floats = np.clip(special.ndtr(-z) * 2, 0.0, 1.0)
    return p


def _column_blocks(width: int, height: int) -> List[slice]:
    step = max(1, RANK_BLOCK // max(height, 1))
    return [slice(j, min(j + step, width)) for j in range(0, width, step)]


def _mwu_columns(block: Floats, groups: Bools, stats: Any, special: Any) -> Floats:
    """p-values (columns × groups) of each column of `block` split by each
    column of the boolean `groups` into members and the rest."""
    n = block.shape[0]
    n1 = groups.sum(axis=0).astype(np.float64)
    n2 = n - n1
    weights = groups.astype(np.float64)
    out = np.empty((block.shape[1], groups.shape[1]))
    for cols in _column_blocks(block.shape[1], n):
        ranks, ties = _ranks(np.ascontiguousarray(block[:, cols].T))
        # Sums of half-integers below 2**52 are exact, whatever the order
        # in which the product sums them.
        out[cols] = _mwu_p(ranks @ weights, n1, n2, ties[:, None], special)
    for g in np.flatnonzero(np.minimum(n1, n2) <= MWU_EXACT_MAX):
        member = groups[:, g]
        inside, outside = block[member], block[~member]
        out[:, g] = [stats.mannwhitneyu(inside[:, j], outside[:, j]).pvalue for j in range(block.shape[1])]
    return out


def _mwu_target(target: Floats, splits: Bools, stats: Any, special: Any) -> Floats:
    """p-values of the target split by each column of the boolean `splits`."""
    n = len(target)
    ranks, ties = _ranks(target[None, :])
    n1 = splits.sum(axis=0).astype(np.float64)
    n2 = n - n1
    out = _mwu_p(ranks[0] @ splits.astype(np.float64), n1, n2, ties[0], special)
    for j in np.flatnonzero(np.minimum(n1, n2) <= MWU_EXACT_MAX):
        out[j] = stats.mannwhitneyu(target[splits[:, j]], target[~splits[:, j]]).pvalue
    return out


# --- the tests per target ----------------------------------------------------


def _fisher_columns(upper: Bools, groups: Bools, stats: Any) -> Floats:
    """Fisher's exact p-values (columns × groups) of each two-valued column,
    given as `upper` (the column holds its larger value), against each group."""
    n = upper.shape[0]
    both = upper.T.astype(np.float64) @ groups.astype(np.float64)
    in_group = groups.sum(axis=0)
    high = upper.sum(axis=0)
    known: Dict[Tuple[int, int, int, int], float] = {}
    out = np.empty(both.shape)
    for j, g in np.ndindex(*both.shape):
        a = int(both[j, g])
        table = (a, int(in_group[g]) - a, int(high[j]) - a, n - int(in_group[g]) - int(high[j]) + a)
        if table not in known:
            known[table] = stats.fisher_exact([[table[0], table[1]], [table[2], table[3]]]).pvalue
        out[j, g] = known[table]
    return out


def _class_pvalues(matrix: Floats, shapes: Any, high: Floats, groups: Bools, stats: Any, special: Any) -> Floats:
    out = np.full((matrix.shape[1], groups.shape[1]), np.nan)
    real = np.flatnonzero(shapes == REAL)
    if real.size:
        out[real] = _mwu_columns(matrix[:, real], groups, stats, special)
    two = np.flatnonzero(shapes == TWO_VALUED)
    if two.size:
        out[two] = _fisher_columns(matrix[:, two] == high[two], groups, stats)
    return out


def _regression_pvalues(matrix: Floats, target: Floats, shapes: Any, high: Floats, stats: Any, special: Any) -> Floats:
    out = np.full((matrix.shape[1], 1), np.nan)
    for j in np.flatnonzero(shapes == REAL):
        out[j, 0] = stats.kendalltau(matrix[:, j], target).pvalue
    two = np.flatnonzero(shapes == TWO_VALUED)
    if two.size:
        out[two, 0] = _mwu_target(target, matrix[:, two] == high[two], stats, special)
    return out


def _rejected(pvalues: Floats, fdr: float, multipletests: Callable[..., Any]) -> Tuple[Bools, Floats]:
    """Benjamini-Yekutieli rejections and adjusted p-values, each column of
    p-values corrected on its own over the features that were tested (NaN:
    not tested)."""
    out = np.zeros(pvalues.shape, dtype=bool)
    adjusted = np.full(pvalues.shape, np.nan)
    for g in range(pvalues.shape[1]):
        tested = ~np.isnan(pvalues[:, g])
        if tested.any():
            out[tested, g], adjusted[tested, g] = multipletests(pvalues[tested, g], alpha=fdr, method="fdr_by")[:2]
    return out, adjusted


# --- public functions --------------------------------------------------------


def relevance(
    features: Any, y: Any, *, fdr: float = 0.05, task: str = "auto", min_classes: int = 1,
) -> "pd.DataFrame":
    """Tests every feature on its own against the target `y` and tells which
    are relevant at false discovery rate `fdr`.

    `features` is a DataFrame of numeric columns or a 2-D array, without NaN
    (a ValueError names the columns that hold any: fill them first, e.g.
    with `varlind.impute`); infinities are allowed, every test being on
    ranks or counts. `y` has one value per row: a Series is matched to a
    feature frame's index by label (every row needs a value, and every label
    of y must be a row), anything else by position. (Inside a scikit-learn
    pipeline, `varlind.sklearn.RelevanceSelector` takes y by position, as
    every scikit-learn estimator does.)

    `task` is "binary" (two classes), "classification" (two or more classes,
    each tested against the rest), "regression" (a real-valued target) or
    "auto": y of booleans, text or categories is a classification target; a
    numeric y with two distinct values is binary, one of whole numbers with
    at most 20 distinct values a classification target, and any other
    numeric y a regression target. A column with two distinct values is
    two-valued, one with more is real-valued; the test for each pair is in
    the module's description.

    The p-values of one target, or of one class, are corrected for the
    number of features tested by the Benjamini-Yekutieli procedure at level
    `fdr`. A constant column is not tested: its p-values are NaN, it is never
    relevant and it does not count toward the correction. With three or more
    classes a feature is relevant when it is relevant for at least
    `min_classes` classes; a binary target has one test per feature.

    The result has one row per feature, indexed by the feature's name:
    "test" ("mann-whitney", "fisher", "kendall" or "constant"), then for a
    binary or regression target "p_value", for three or more classes one
    "p_value[CLASS]" per class and "relevant_classes", and last "relevant"
    (bool). `result.attrs` holds "task", the task that was used, "fdr", and
    "min_adjusted_p_value", the smallest p-value after the correction (NaN
    when no feature was tested): a feature is relevant where its adjusted
    p-value is at most `fdr`.
    """
    import pandas as pd

    stats, special, multipletests = _stats()
    if not (isinstance(fdr, (int, float, np.floating)) and 0.0 < fdr < 1.0):
        raise ValueError(f"fdr must be a number between 0 and 1, not {fdr!r}")
    if isinstance(min_classes, bool) or not isinstance(min_classes, (int, np.integer)) or min_classes < 1:
        raise ValueError(f"min_classes must be a whole number of at least 1, not {min_classes!r}")
    matrix, columns, index = _features(features)
    target = _target(y, index, matrix.shape[0])
    kind, classes = _task(target, task)
    if kind == "classification" and min_classes > len(classes):
        raise ValueError(f"min_classes={min_classes} is more than the {len(classes)} classes of y")
    shapes, high = _shapes(matrix)

    if kind == "regression":
        pvalues = _regression_pvalues(matrix, target.astype(np.float64), shapes, high, stats, special)
        names = {TWO_VALUED: "mann-whitney", REAL: "kendall"}
    else:
        # Two classes need one test: the second against the first.
        tested = classes[1:] if kind == "binary" else classes
        groups = np.column_stack([target == c for c in tested])
        pvalues = _class_pvalues(matrix, shapes, high, groups, stats, special)
        names = {TWO_VALUED: "fisher", REAL: "mann-whitney"}
    rejected, adjusted = _rejected(pvalues, fdr, multipletests)

    tests = np.array(["constant", names[TWO_VALUED], names[REAL]], dtype=object)[shapes]
    result = pd.DataFrame({"test": tests}, index=pd.Index(columns, name="feature"))
    if kind == "classification":
        for g, c in enumerate(classes):
            result[f"p_value[{c}]"] = pvalues[:, g]
        result["relevant_classes"] = rejected.sum(axis=1)
        result["relevant"] = result["relevant_classes"].to_numpy() >= min_classes
    else:
        result["p_value"] = pvalues[:, 0]
        result["relevant"] = rejected[:, 0]
    result.attrs["task"] = kind
    result.attrs["fdr"] = fdr
    result.attrs["min_adjusted_p_value"] = float(np.nanmin(adjusted)) if np.isfinite(adjusted).any() else np.nan
    return result


def select(features: Any, y: Any, *, fdr: float = 0.05, task: str = "auto", min_classes: int = 1) -> Any:
    """The relevant columns of `features` (see `relevance`), in their order:
    a DataFrame for a DataFrame, an array for an array."""
    import pandas as pd

    keep = relevance(features, y, fdr=fdr, task=task, min_classes=min_classes)["relevant"].to_numpy()
    if isinstance(features, pd.DataFrame):
        return features.loc[:, keep]
    return np.asarray(features)[:, keep]
