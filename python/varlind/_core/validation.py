"""The check of a plan's parameters against the keys of the registry.

`plan_problems` returns every problem found, each naming its calculator and
parameter set, so that plan resolution can report them all in one
ValueError.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from .registry import SCHEMA, Calculator, Key
from .values import INT64_MAX, INT64_MIN, shown


def _is_bool(v: Any) -> bool:
    return isinstance(v, (bool, np.bool_))


def _real(v: Any) -> bool:
    return isinstance(v, (numbers.Real, np.integer, np.floating)) and not _is_bool(v)


def bound_text(key: Key) -> str:
    """The domain of a number key in words ("from 0 to 1", "above 0",
    "1 or more"); empty for a key without bounds."""
    if key.low is not None and key.high is not None:
        return f"from {key.low:g} to {key.high:g}"
    if key.low is not None:
        return f"above {key.low:g}" if key.open_low else f"{key.low:g} or more"
    if key.high is not None:
        return f"{key.high:g} or less"
    return ""


def _in_bounds(key: Key, v: float) -> bool:
    if key.low is not None and (v <= key.low if key.open_low else v < key.low):
        return False
    return key.high is None or v <= key.high


def _number(key: Key, value: Any, whole: bool) -> Tuple[Optional[float], Optional[str]]:
    """(the value as a number, None) or (None, what is wrong with it)."""
    what = "an integer" if whole else "a number"
    if _is_bool(value):
        if key.bool_ok:
            return float(value), None
        return None, f"must be {what}, not {shown(value)}"
    if not _real(value):
        return None, f"must be {what}, not {shown(value)}"
    # The module converts an integer to 64 bits whatever the key, and fails
    # the whole call on one that does not fit. The range is checked on the
    # integer itself: as a float, 2**63 - 512 .. 2**63 - 1 round up to 2**63.
    integral = isinstance(value, (numbers.Integral, np.integer))
    if integral and not INT64_MIN <= int(value) <= INT64_MAX:
        return None, f"must fit in 64 bits, not {shown(value)}"
    try:
        number = float(value)
    except (OverflowError, ValueError):
        return None, f"must be {what} within the range of a double, not {shown(value)}"
    if math.isnan(number):
        return (number, None) if key.nan_ok else (None, f"must be {what}, not NaN")
    if whole and not integral:
        if not number.is_integer():
            return None, f"must be an integer, not {shown(value)}"
        if not INT64_MIN <= number <= INT64_MAX:
            return None, f"must fit in 64 bits, not {shown(value)}"
    if not _in_bounds(key, number):
        return None, f"must be {bound_text(key)}, not {shown(value)}"
    return number, None


def _list_items(value: Any) -> Optional[List[Any]]:
    if isinstance(value, (list, tuple)):
        return list(value)
    if isinstance(value, np.ndarray) and value.ndim == 1:
        items: List[Any] = value.tolist()
        return items
    return None


def check_value(key: Key, value: Any) -> Tuple[Any, Optional[str]]:
    """(the value as the rules compare it, None), or (None, what is wrong)
    for one value of `key`."""
    if key.kind in ("int", "float"):
        return _number(key, value, key.kind == "int")
    if key.kind == "bool":
        if _is_bool(value):
            return bool(value), None
        return None, f"must be true or false, not {shown(value)}"
    if key.kind == "text":
        if value is None and key.none_ok:
            return None, None
        if isinstance(value, str):
            text = value.lower() if key.any_case else value
            if text in ((c.lower() for c in key.choices) if key.any_case else key.choices):
                return value, None
        listed = ", ".join(shown(c) for c in key.choices)
        also = " or None" if key.none_ok else ""
        case = " (any letter case)" if key.any_case else ""
        return None, f"must be one of {listed}{also}{case}, not {shown(value)}"
    items = _list_items(value)
    if items is None:
        return None, f"must be a list of numbers, not {shown(value)}"
    if len(items) < key.min_items:
        return None, f"must be a list of at least {key.min_items} numbers, not {shown(value)}"
    out = []
    for item in items:
        number, problem = _number(key, item, whole=False)
        if problem is not None:
            bound = f" {bound_text(key)}" if key.low is not None else ""
            return None, f"must be a list of numbers{bound}, not {shown(value)}"
        out.append(number)
    return out, None


def set_problems(calculator: Calculator, params: Mapping[str, Any]) -> List[str]:
    """What is wrong with one parameter set of `calculator`, each as one text."""
    problems: List[str] = []
    if calculator.single:
        if params:
            listed = ", ".join(f'"{k}"' for k in params)
            problems.append(f"takes no parameters, got {listed}")
        return problems
    valid: Dict[str, Any] = {}
    for name in params:
        if calculator.key(name) is None:
            problems.append(f'unknown key "{name}"')
    for key in calculator.keys:
        if key.name not in params:
            if key.required:
                problems.append(f'missing required key "{key.name}"')
            continue
        checked, problem = check_value(key, params[key.name])
        if problem is not None:
            problems.append(f'"{key.name}" {problem}')
        else:
            valid[key.name] = checked
    for rule in calculator.rules:
        if all(k in valid for k in rule.keys) and not rule.holds(*(valid[k] for k in rule.keys)):
            values = ", ".join(f'"{k}" {shown(params[k])}' for k in rule.keys)
            problems.append(f"{rule.message} ({values})")
    return problems


def plan_problems(plan: Sequence[Tuple[str, Sequence[Mapping[str, Any]]]]) -> List[str]:
    """Every parameter problem of a plan in the native shape, each naming its
    calculator and the index of its parameter set. Calculators that are not
    batch calculators are left to the name check of plan resolution."""
    problems: List[str] = []
    for name, sets in plan:
        calculator = SCHEMA.get(name)
        if calculator is None:
            continue
        for index, params in enumerate(sets):
            problems.extend(f"{name} set {index}: {p}" for p in set_problems(calculator, params))
    return problems
