"""varlind: time-series features computed by the native `_varlind_rs` engine.

`varlind.extract` turns a DataFrame (long or wide), a dict or list of arrays,
or a 2-D array into a DataFrame of features; `varlind.plans` holds the
extraction plans and reads plans from JSON; `varlind.dask.extract` does the
same for a Dask DataFrame, lazily and partition by partition. The package
also provides the `varlind` command (`varlind.cli`), long-format table I/O
(`varlind.table`) and a deterministic demo set (`varlind.demo`).
"""

# The one place the version is written: the build reads this line for the
# package metadata and the native module's `__version__`.
__version__ = "0.1.1"

from ._native import check_platform

check_platform()

from .api import extract

__all__ = ["extract", "__version__"]
