"""varlind: time-series features computed by the native `_varlind_rs` engine.

`varlind.extract` turns a DataFrame (long or wide), a dict or list of arrays,
or a 2-D array into a DataFrame of features; `varlind.roll` gives the
features of the rolling windows of each series, one row per window;
`varlind.plans` holds the extraction plans and reads plans from JSON;
`varlind.dask.extract` and `varlind.dask.roll` do the same for a Dask
DataFrame, lazily and partition by partition. The package
also provides the `varlind` command (`varlind.cli`), long-format table I/O
(`varlind.table`) and a deterministic demo set (`varlind.demo`).
"""

from .api import extract
from .rolling import roll

__version__ = "0.1.1"
__all__ = ["extract", "roll", "__version__"]
