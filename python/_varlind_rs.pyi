"""Native time-series feature calculators."""

from typing import Any, Final, SupportsIndex, TypeAlias, final, overload

import numpy as np
import numpy.typing as npt

# One parameter set: key -> int, float, bool, str, a list or tuple of numbers,
# or None. Other values are accepted and read as the calculator's default.
_Params: TypeAlias = dict[str, Any]
# (calculator name, parameter sets); items beyond the second are ignored.
_PlanItem: TypeAlias = tuple[str, list[_Params]]

_Matrix: TypeAlias = npt.NDArray[np.float64]

__version__: Final[str]

class InternalFailure(BaseException):
    """A broken invariant inside the module (never a data problem)."""

def compute_feature(
    name: str, x: npt.NDArray[np.float64], params: list[_Params]
) -> list[float] | None:
    """Evaluate one calculator over one signal.

    Returns `None` when the calculator is not implemented here.
    """

def compute_linear_trend_timewise(
    hours: npt.NDArray[np.float64], x: npt.NDArray[np.float64], params: list[_Params]
) -> list[float]:
    """`linear_trend_timewise`, which needs the time axis rather than the index."""

def implemented_calculators() -> list[str]:
    """The calculator names this module implements."""

def extract_batch(
    values: npt.NDArray[np.float64],
    offsets: npt.NDArray[np.int64],
    plan: list[_PlanItem],
    n_threads: SupportsIndex = 0,
) -> tuple[list[float], int, int]:
    """Evaluate a whole plan over many series, in parallel.

    Returns (flat row-major matrix, n_series, total_width).
    """

def extract_batch_timed(
    values: npt.NDArray[np.float64],
    offsets: npt.NDArray[np.int64],
    plan: list[_PlanItem],
) -> tuple[list[float], int, int, list[int]]:
    """As `extract_batch` on one thread, with the nanoseconds spent in each plan item."""

def extract_batch_into(
    values: npt.NDArray[np.float64],
    offsets: npt.NDArray[np.int64],
    plan: list[_PlanItem] | Plan,
    out: _Matrix,
    n_threads: SupportsIndex = 0,
) -> _Matrix:
    """As `extract_batch`, but writing the matrix into `out` and returning it.

    `out`: C-contiguous, aligned, writable float64 of shape
    (n_series, plan width), sharing no memory with the inputs.
    """

@overload
def extract_windows(
    values: npt.NDArray[np.float64],
    starts: npt.NDArray[np.int64],
    stops: npt.NDArray[np.int64],
    plan: list[_PlanItem] | Plan,
    n_threads: SupportsIndex = 0,
    *,
    out: None = None,
) -> tuple[list[float], int, int]:
    """Evaluate a whole plan over many windows of one array, in parallel.

    Window i is `values[starts[i]:stops[i]]`; windows may overlap, nest,
    repeat or be empty. Returns (flat row-major matrix, n_windows, total_width).
    """

@overload
def extract_windows(
    values: npt.NDArray[np.float64],
    starts: npt.NDArray[np.int64],
    stops: npt.NDArray[np.int64],
    plan: list[_PlanItem] | Plan,
    n_threads: SupportsIndex = 0,
    *,
    out: _Matrix,
) -> _Matrix:
    """As above, filling `out` (n_windows x total_width) in place and returning it."""

@final
class Plan:
    """A plan converted once, for `extract_batch_into` and `extract_windows`.

    Immutable; pickled through its list form.
    """

    def __new__(cls, plan: list[_PlanItem] | Plan) -> Plan: ...
    @property
    def width(self) -> int:
        """The number of result columns."""
    def __len__(self) -> int: ...
    def to_list(self) -> list[_PlanItem]:
        """The plan as (name, [params]) tuples, holding the values as converted."""
    def __reduce__(self) -> tuple[type[Plan], tuple[list[_PlanItem]]]: ...
