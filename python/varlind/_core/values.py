"""Values as labels and messages show them, and the integer range the
engine stores."""

from __future__ import annotations

import json
from typing import Any

import numpy as np

# The native module stores every integer parameter as a signed 64-bit int.
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1


def plain(value: Any) -> Any:
    """NumPy scalars as Python values, so that labels and messages show 0.3
    and 5, not np.float64(0.3) and np.int64(5)."""
    return value.item() if isinstance(value, np.generic) else value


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
