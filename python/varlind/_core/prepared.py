"""Plans ready to run, remembered between calls.

Everything that depends only on the plan (resolving a name or checking a
user plan, validating its parameters, formatting its column names, its width)
costs far more than running a small input through the native engine, so it
is done once per distinct plan and kept. Named plans are remembered by name;
a user plan by a frozen copy of its whole content, so that a dict changed
after a call is a different plan, never a stale hit. The plan kept for the
native call is a deep copy: later changes to the caller's lists cannot reach
it. A plan holding values that cannot be frozen (arbitrary objects) is
prepared anew on every call.
"""

from __future__ import annotations

import copy
import threading
from collections import OrderedDict
from types import ModuleType
from typing import Any, Dict, Hashable, Mapping, NamedTuple, Optional, Tuple

import numpy as np

from .engine import check_native_params
from .naming import MODEL, check_style, column_name
from .plans import Plan, PlanSpec, check_distinct, resolve_plan

CACHED_PLANS = 64


class PreparedPlan(NamedTuple):
    """A resolved plan with its column names. Shared between calls: never
    change `plan`."""

    plan: Plan
    columns: Tuple[str, ...]
    width: int


class _Unfreezable(Exception):
    pass


_ATOMS = (str, int, float, bool, type(None))


def _freeze(value: Any) -> Hashable:
    """A hashable stand-in for `value` that is equal only for equal content
    of the same types (1, 1.0 and True name different columns)."""
    if type(value) in _ATOMS:
        return (type(value), value)
    if isinstance(value, np.generic):
        return (type(value), value.item())
    if isinstance(value, _ATOMS):
        raise _Unfreezable  # a subclass may convert or compare in its own way
    if isinstance(value, Mapping):
        return (dict, tuple((_freeze(k), _freeze(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value), tuple(_freeze(v) for v in value))
    if isinstance(value, np.ndarray):
        return (np.ndarray, value.dtype.str, value.shape, value.tobytes())
    raise _Unfreezable


_lock = threading.Lock()
_cache: "OrderedDict[Hashable, PreparedPlan]" = OrderedDict()
_implemented: Dict[int, Tuple[ModuleType, Tuple[str, ...]]] = {}


def implemented(module: ModuleType) -> Tuple[str, ...]:
    """The calculators `module` implements, asked once per module object."""
    known = _implemented.get(id(module))
    if known is None or known[0] is not module:
        known = (module, tuple(module.implemented_calculators()))
        _implemented[id(module)] = known
    return known[1]


def _build(plan: PlanSpec, available: Tuple[str, ...], validate: bool, names: str) -> PreparedPlan:
    resolved = resolve_plan(plan, available, validate=validate)
    check_native_params(resolved)
    columns = tuple(column_name(name, params, names) for name, sets in resolved for params in sets)
    check_distinct(columns)
    kept = resolved if isinstance(plan, str) else copy.deepcopy(resolved)
    return PreparedPlan(kept, columns, len(columns))


def prepare(
    plan: PlanSpec, module: ModuleType, validate: bool = True, names: str = MODEL
) -> PreparedPlan:
    """`plan` resolved against `module` (see `resolve_plan`),
    validated unless `validate` is false, with its column names in the
    style `names`; from the cache when the same plan was prepared before."""
    names = check_style(names)
    available = implemented(module)
    key: Optional[Hashable]
    try:
        key = (available, bool(validate), names, _freeze(plan))
    except _Unfreezable:
        key = None
    if key is not None:
        with _lock:
            hit = _cache.get(key)
            if hit is not None:
                _cache.move_to_end(key)
                return hit
    prepared = _build(plan, available, bool(validate), names)
    if key is not None:
        with _lock:
            _cache[key] = prepared
            while len(_cache) > CACHED_PLANS:
                _cache.popitem(last=False)
    return prepared
