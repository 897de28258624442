"""scikit-learn estimators around varlind: `FeatureExtractor` turns series
into a feature matrix, `RelevanceSelector` keeps the features relevant to
the target. Together they make the front of a model pipeline:

    from sklearn.pipeline import make_pipeline
    from sklearn.ensemble import RandomForestClassifier
    from varlind.sklearn import FeatureExtractor, RelevanceSelector

    model = make_pipeline(FeatureExtractor(), RelevanceSelector(), RandomForestClassifier())
    model.fit(train_series, train_labels).score(test_series, test_labels)

scikit-learn is needed only here: importing this module imports it, while
`import varlind` does not.
"""

from __future__ import annotations

from typing import Any, List, Optional

import numpy as np
import numpy.typing as npt

try:
    import sklearn  # type: ignore[import-untyped, unused-ignore]
    from sklearn.base import BaseEstimator, TransformerMixin  # type: ignore[import-untyped, unused-ignore]
    from sklearn.feature_selection import SelectorMixin  # type: ignore[import-untyped, unused-ignore]
    from sklearn.utils import check_array  # type: ignore[import-untyped, unused-ignore]
    from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped, unused-ignore]
except ImportError as _exc:  # pragma: no cover - exercised without scikit-learn only
    raise ImportError(
        f"varlind.sklearn needs scikit-learn ({_exc}); install it with: pip install 'varlind[sklearn]'"
    ) from None

from .api import extract
from .names import parse_column
from .ml.impute import FillValues, apply_fill, fill_values
from .ml.relevance import relevance
from .plans import PlanSpec

Floats = npt.NDArray[np.float64]


def _pandas_output(estimator: Any) -> bool:
    """Whether `set_output` (or the global configuration) asks `transform`
    for a pandas DataFrame."""
    config = getattr(estimator, "_sklearn_output_config", {})
    return bool(config.get("transform", sklearn.get_config()["transform_output"]) == "pandas")


def _ragged(X: Any) -> bool:
    """A list or tuple of series of unequal lengths, which no array holds."""
    if not isinstance(X, (list, tuple)):
        return False
    try:
        lengths = {len(x) for x in X}
    except TypeError:  # numbers, not series: left to the array checks
        return False
    return len(lengths) > 1


class FeatureExtractor(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """Series in, varlind features out: one row per series, one column per
    parameter set of the plan.

    `transform` (and `fit`) take:

    - a 2-D array, one series per row;
    - a 3-D array (series, channels, time), each channel a kind whose
      columns are prefixed ``CHANNEL__`` (``0__mean``, ``1__mean``, ...);
    - a list of 1-D arrays, of equal or unequal lengths;
    - a long DataFrame with the columns named by `id`, `value` and, if set,
      `sort` and `kind` (see `varlind.extract`; ``value=None`` reads a wide
      table). Rows then follow the ids in order of first appearance.

    `plan`, `n_threads` and `missing` are those of `varlind.extract`. With
    ``impute=True`` the NaN and infinities of the features are replaced as
    `varlind.impute` does, with the fill values learned in `fit`: a column's
    median, largest and smallest finite value in the training features.

    `fit` learns the feature names (`feature_names_out_`) and the fill
    values (`fill_values_`). A later `transform` returns those columns, and
    its input must hold every kind (channel) seen in `fit`: a kind absent
    from the whole input, or a kind not seen in `fit`, is a ValueError
    naming it (an id without samples of a kind gets NaN there, then
    filled). Series may be of any length in either
    call; for array input `n_features_in_` is the series length seen in
    `fit`, for information only.

    The output is a float64 array, or with ``set_output(transform="pandas")``
    a DataFrame with the feature names as columns and the series ids as
    index.
    """

    def __init__(
        self,
        plan: PlanSpec = "default",
        n_threads: int = 0,
        impute: bool = True,
        id: str = "id",
        value: Optional[str] = "value",
        sort: Optional[str] = None,
        kind: Optional[str] = None,
        missing: str = "propagate",
    ):
        self.plan = plan
        self.n_threads = n_threads
        self.impute = impute
        self.id = id
        self.value = value
        self.sort = sort
        self.kind = kind
        self.missing = missing

    # --- scikit-learn's description of the estimator ---

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # every calculator has a rule for NaN
        tags.input_tags.three_d_array = True
        return tags

    # --- extraction ---

    def _extract(self, X: Any) -> Any:
        """The raw feature DataFrame of X, and the series length for arrays."""
        import pandas as pd

        plan, threads, missing = self.plan, self.n_threads, self.missing
        if isinstance(X, pd.DataFrame):
            frame = extract(X, id=self.id, value=self.value, sort=self.sort, kind=self.kind,
                            plan=plan, n_threads=threads, missing=missing)
            return frame, None
        if _ragged(X):
            return extract(list(X), plan=plan, n_threads=threads, missing=missing), None
        array = check_array(X, dtype=np.float64, ensure_all_finite=False, allow_nd=True,
                            ensure_min_samples=1, ensure_min_features=1)
        if array.ndim in (2, 3):
            return extract(array, plan=plan, n_threads=threads, missing=missing), array.shape[1]
        raise ValueError(f"X must be 2-D (series) or 3-D (series, channels, time), not {array.ndim}-D")

    def _learn(self, X: Any) -> Any:
        features, length = self._extract(X)
        self.feature_names_out_ = np.asarray([str(c) for c in features.columns], dtype=object)
        self.fill_values_: Optional[FillValues] = (
            fill_values(features.to_numpy(dtype=np.float64)) if self.impute else None)
        if length is None:
            self.__dict__.pop("n_features_in_", None)
        else:
            self.n_features_in_ = length
        return features

    def _finish(self, features: Any) -> Any:
        """The fitted columns of `features`, filled, as an array or DataFrame."""
        import pandas as pd

        names = [str(c) for c in features.columns]
        known = set(self.feature_names_out_)
        unseen = [c for c in names if c not in known]
        if unseen:
            shown = ", ".join(repr(c) for c in unseen[:5]) + (", ..." if len(unseen) > 5 else "")
            raise ValueError(f"X gives {len(unseen)} feature(s) not seen in fit: {shown}")
        present = set(names)
        absent = [c for c in self.feature_names_out_ if c not in present]
        if absent:
            raise ValueError(_absent_kinds_message(absent, self.feature_names_out_))
        features = features.set_axis(names, axis=1).reindex(columns=self.feature_names_out_)
        matrix = features.to_numpy(dtype=np.float64)
        if self.fill_values_ is not None:
            matrix, _ = apply_fill(matrix, self.fill_values_)
        if _pandas_output(self):
            return pd.DataFrame(matrix, index=features.index, columns=list(self.feature_names_out_))
        return matrix

    def fit(self, X: Any, y: Any = None) -> "FeatureExtractor":
        """Learns the feature names and, with ``impute=True``, the fill values."""
        self._learn(X)
        return self

    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> Any:
        """`fit` and `transform` with one extraction."""
        return self._finish(self._learn(X))

    def transform(self, X: Any) -> Any:
        """The features of the series in X, in the columns learned in `fit`."""
        check_is_fitted(self, "feature_names_out_")
        features, _ = self._extract(X)
        return self._finish(features)

    def get_feature_names_out(self, input_features: Any = None) -> npt.NDArray[Any]:
        """The feature names, one per output column."""
        check_is_fitted(self, "feature_names_out_")
        return np.array(self.feature_names_out_, dtype=object)


def _kind_of(column: str) -> Optional[str]:
    try:
        return parse_column(column).kind
    except ValueError:
        return None


def _absent_kinds_message(absent: List[str], fitted: Any) -> str:
    """The error for a transform whose input lacks kinds seen in fit: their
    features would be the training medians, not the input's."""
    kinds = list(dict.fromkeys(_kind_of(c) for c in absent))
    if None in kinds:  # not a kind's columns: name the columns themselves
        shown = ", ".join(repr(c) for c in absent[:5]) + (", ..." if len(absent) > 5 else "")
        return f"X gives no feature {shown}, which fit gave"
    seen = list(dict.fromkeys(k for k in (_kind_of(c) for c in fitted) if k is not None))
    return (f"X holds no series of kind(s) {', '.join(repr(k) for k in kinds)}, which fit saw "
            f"(kinds in fit: {', '.join(repr(k) for k in seen)}); transform needs every kind (channel) "
            "of the training data, or its features would be the training medians, not X's")


def _positional_target(X: Any, y: Any) -> Any:
    """`y` as scikit-learn takes it, by position. A pandas `y` whose index
    holds the labels of X's rows in another order is an error: matched by
    position its values would land on the wrong rows, and matched by label
    (as `varlind.relevance` does) they would disagree with what the next
    step of a pipeline gets."""
    import pandas as pd

    if isinstance(y, pd.DataFrame) and y.shape[1] == 1:
        y = y.iloc[:, 0]
    if not isinstance(X, pd.DataFrame) or not isinstance(y, pd.Series):
        return y
    index = y.index
    same_labels = (len(index) == len(X.index) and not index.equals(X.index) and bool(index.isin(X.index).all())
                   and bool(X.index.isin(index).all()))
    if same_labels:
        raise ValueError(
            "y is a pandas Series whose index holds the labels of X's rows in another order; "
            "scikit-learn takes y by position, so its values would go to the wrong rows: "
            "put y in the order of X's rows first, y.reindex(X.index) (with FeatureExtractor "
            "before this step, X's rows are the ids in order of first appearance)")
    return y.to_numpy()


class RelevanceSelector(SelectorMixin, BaseEstimator):  # type: ignore[misc]
    """Keeps the features that `varlind.relevance` finds relevant to the
    target given to `fit`, at false discovery rate `fdr` (see there for
    `task` and `min_classes`).

    X is a feature matrix without NaN (put `FeatureExtractor` with
    ``impute=True`` before it). y is taken by position, as by every
    scikit-learn estimator, so that this step and the next see the same
    targets; a pandas y whose index holds X's row labels in another order
    is a ValueError that says how to order it. After `fit`, `relevance_`
    holds the table of tests and p-values and `support_` the mask of kept
    columns.

    When no feature is relevant, `fit` raises a ValueError that gives the
    smallest adjusted p-value, unless `fallback_k` is set: then the
    `fallback_k` features of smallest p-value are kept instead (with
    several classes, a feature's smallest over the classes).
    """

    def __init__(self, fdr: float = 0.05, task: str = "auto", min_classes: int = 1,
                 fallback_k: Optional[int] = None):
        self.fdr = fdr
        self.task = task
        self.min_classes = min_classes
        self.fallback_k = fallback_k

    def fit(self, X: Any, y: Any) -> "RelevanceSelector":
        """Tests every column of X against y."""
        import pandas as pd

        k = self.fallback_k
        if k is not None and (isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1):
            raise ValueError(f"fallback_k must be None or a whole number of at least 1, not {k!r}")
        if not isinstance(X, pd.DataFrame):
            X = check_array(X, dtype=np.float64, ensure_all_finite="allow-nan")
        table = relevance(X, _positional_target(X, y), fdr=self.fdr, task=self.task,
                          min_classes=self.min_classes)
        self.relevance_ = table
        support = table["relevant"].to_numpy()
        if not support.any():
            support = self._fallback(table)
        self.support_ = support
        self.n_features_in_ = X.shape[1]
        names: List[Any] = list(X.columns) if isinstance(X, pd.DataFrame) else []
        if names and all(isinstance(c, str) for c in names):
            self.feature_names_in_ = np.asarray(names, dtype=object)
        else:
            self.__dict__.pop("feature_names_in_", None)
        return self

    def _fallback(self, table: Any) -> npt.NDArray[np.bool_]:
        """The mask of the `fallback_k` features of smallest p-value, or the
        error of a selection that keeps nothing."""
        columns = [c for c in table.columns if str(c).startswith("p_value")]
        pvalues = table[columns].to_numpy(dtype=np.float64)
        tested = ~np.isnan(pvalues).all(axis=1)
        if not tested.any():
            raise ValueError("no feature is relevant: every feature is constant over these rows, "
                             "so none can tell the targets apart")
        if self.fallback_k is None:
            smallest = table.attrs.get("min_adjusted_p_value", np.nan)
            raise ValueError(
                f"no feature is relevant at fdr={self.fdr} (the smallest p-value after the "
                f"Benjamini-Yekutieli correction is {smallest:.3g}): raise fdr, give more rows, or "
                "set fallback_k=K to keep the K features of smallest p-value instead")
        best = np.where(tested, np.nanmin(np.where(np.isnan(pvalues), np.inf, pvalues), axis=1), np.inf)
        keep = np.argsort(best, kind="stable")[: min(int(self.fallback_k), int(tested.sum()))]
        mask = np.zeros(len(best), dtype=bool)
        mask[keep] = True
        return mask

    def _get_support_mask(self) -> npt.NDArray[np.bool_]:
        check_is_fitted(self, "support_")
        return self.support_
