"""Values as labels and messages show them, plan values in their Python
spelling, and the integer range the engine stores."""

from __future__ import annotations

import decimal
import fractions
import json
from typing import Any

import numpy as np

# The native module stores every integer parameter as a signed 64-bit int.
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1


def plain(value: Any) -> Any:
    """NumPy scalars as Python values, so that labels and messages show 0.3
    and 5, not np.float64(0.3) and np.int64(5)."""
    return value.item() if isinstance(value, np.generic) else value


def python_value(value: Any) -> Any:
    """A plan's parameter value as the Python value it stands for.

    The engine converts a Python bool, int, float or str by kind, but reads
    any other object through its integer or float conversion: a NumPy bool
    has neither as such and arrives as a float, which the flag conventions
    read as the default. So every value is turned into its Python spelling
    first, in the one place all plans pass: NumPy scalars and 0-d arrays of
    booleans, integers, floats and text become bool, int, float and str; a
    Fraction or Decimal becomes an int when it is whole and a float
    otherwise; lists and tuples hold such values, and 1-D arrays become
    lists of them.
    A value that has no Python spelling (a Fraction beyond the float range,
    a signalling NaN, an arbitrary object) comes back unchanged, for the
    checks to name it.
    """
    if isinstance(value, np.ndarray):
        if value.ndim == 0:
            return python_value(value[()])
        if value.ndim == 1:
            return [python_value(v) for v in value.tolist()]
        return value
    if isinstance(value, np.generic):
        kind = value.dtype.kind
        if kind == "b":
            return bool(value)
        if kind in "iu":
            return int(value)
        if kind == "f":
            return float(value)
        if kind == "U":
            return str(value)
        if kind == "O":
            return python_value(value.item())
        return value
    if isinstance(value, (bool, int, float, str)) or value is None:
        return value
    if isinstance(value, tuple):
        return tuple(python_value(v) for v in value)
    if isinstance(value, list):
        return [python_value(v) for v in value]
    if isinstance(value, fractions.Fraction):
        if value.denominator == 1:
            return int(value)
        try:
            return float(value)
        except OverflowError:
            return value
    if isinstance(value, decimal.Decimal):
        if value.is_snan():
            return value
        if value.is_nan():
            return float("nan")
        # A whole number of at most 64 digits; beyond, a float is as exact
        # as any check needs and costs no million-digit int.
        if value.is_finite() and value.adjusted() < 64 and value == value.to_integral_value():
            return int(value)
        return float(value)
    return value


def shown(value: Any) -> str:
    """A parameter value as a message shows it: texts in double quotes,
    NumPy scalars and arrays as plain numbers and lists."""
    value = plain(value)
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, tuple):
        value = list(value)
    try:
        return json.dumps(value, allow_nan=True)
    except (TypeError, ValueError):
        return repr(value)


def shortened(text: str, limit: int, head: int, tail: int, unit: str) -> str:
    """`text` itself up to `limit` characters; beyond, its first `head` and
    last `tail` characters and its length: an int of 10**400 has 401 digits,
    and a message must stay one readable line."""
    return text if len(text) <= limit else f"{text[:head]}...{text[-tail:]} ({len(text)} {unit})"
