"""From features to a model: `impute` replaces the NaN and infinities of a
feature matrix, column by column; `relevance` tests each feature against a
target and `select` keeps the relevant ones (with SciPy and statsmodels,
imported on first use). `varlind.sklearn` offers both steps as estimators."""

from .impute import FillValues, apply_fill, fill_values, impute
from .relevance import relevance, select

__all__ = ["impute", "relevance", "select", "FillValues", "fill_values", "apply_fill"]
