"""varlind: time-series features computed by the native `_varlind_rs` engine.

`varlind.extract` turns a DataFrame (long or wide), a dict or list of arrays,
a 2-D or 3-D array into a DataFrame of features; `varlind.roll` gives the
features of the rolling windows of each series, one row per window;
`varlind.plans` holds the extraction plans and reads plans from JSON;
`varlind.dask.extract` and `varlind.dask.roll` do the same for a Dask
DataFrame, lazily and partition by partition.
`varlind.impute` replaces the NaN and infinities of a feature matrix, column
by column, so that it can go to a model; `varlind.relevance` tests each
feature against a target and `varlind.select` keeps the relevant ones
(`varlind.ml`); `varlind.sklearn` (imported on its own, as it needs
scikit-learn) offers both steps as estimators for a model pipeline. The
package also provides the `varlind` command (`varlind.cli`) and long-format
table I/O (`varlind.io`).
`varlind.parse_column` reads a column name back into its calculator and
parameters (`varlind.names`); `varlind.validate_plan` makes every check of a
plan that `varlind.extract` makes, without running it (`varlind.schema`);
`varlind.describe` tells what each feature measures.
"""

# The one place the version is written: the build reads this line for the
# package metadata and the native module's `__version__`.
__version__ = "0.1.1"

from ._core.native import check_platform

check_platform()

from .api import extract
from .catalogue import describe
from .ml import impute, relevance, select
from .names import Column, parse_column
from .rolling import roll
from .schema import validate_plan

__all__ = ["extract", "roll", "impute", "relevance", "select", "describe", "parse_column", "Column",
           "validate_plan", "__version__"]
