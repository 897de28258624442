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

from typing import TYPE_CHECKING, Any, Dict, List

from ._core.native import check_platform

check_platform()

if TYPE_CHECKING:
    from .api import MissingValueWarning as MissingValueWarning
    from .api import extract as extract
    from .catalogue import describe as describe
    from .ml import impute as impute
    from .ml import relevance as relevance
    from .ml import select as select
    from .names import Column as Column
    from .names import parse_column as parse_column
    from .rolling import roll as roll
    from .schema import validate_plan as validate_plan

# The public names and the module each comes from. They are imported on
# first use, not here: importing varlind then costs no NumPy, so that the
# command starts under its own handling of Ctrl-C (see varlind.cli).
_HOMES: Dict[str, str] = {
    "extract": "api", "MissingValueWarning": "api", "roll": "rolling", "impute": "ml", "relevance": "ml",
    "select": "ml", "describe": "catalogue", "parse_column": "names", "Column": "names",
    "validate_plan": "schema",
}

__all__ = ["extract", "roll", "impute", "relevance", "select", "describe", "parse_column", "Column",
           "validate_plan", "MissingValueWarning", "__version__"]


def __getattr__(name: str) -> Any:
    import importlib

    home = _HOMES.get(name)
    if home is not None:
        value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
        globals()[name] = value
        return value
    # A submodule (varlind.plans, varlind.io, ...) on first use.
    try:
        return importlib.import_module(f"{__name__}.{name}")
    except ModuleNotFoundError as exc:
        if exc.name != f"{__name__}.{name}":
            raise
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(_HOMES))
