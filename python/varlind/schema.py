"""The parameters every calculator takes, and the check of a plan against them.

The native module reads parameters forgivingly: a misspelt key, a missing key
or a value of the wrong kind quietly selects a default, and that default is
often NaN, so a plan mistake turns into a column of NaN rather than an
error. `SCHEMA` states, for each calculator a plan can hold, the keys it
reads, the kind of each value, whether the key must be given, the default the
native module applies when it may be left out, and the values that make
sense. `plan_problems` checks a plan against it and returns every problem found;
`validate_plan` makes every check that `varlind.extract` makes of a plan,
without running it.

Kinds of value:

- ``int``: a whole number (an int, a NumPy integer, or a float with no
  fractional part); never a bool, which the native module would read as the
  default;
- ``float``: any real number (an int, a float, a NumPy number), never a bool;
- ``bool``: true or false only (the native module reads a number as the
  default, or as a flag, depending on the key);
- ``text``: one of a fixed set of texts;
- ``numbers``: a non-empty list (or tuple, or 1-D array) of real numbers.
"""

from __future__ import annotations

from ._core.native import native
from ._core.plans import PlanSpec
from ._core.prepared import prepare
from ._core.registry import (
    ADF_ATTRS, ADF_AUTOLAG, AGGREGATIONS, FFT_ATTRS, SCHEMA, SPECTRUM_MOMENTS, TREND_ATTRS, Calculator, Key, Rule,
)
from ._core.validation import check_value, plan_problems, set_problems

__all__ = [
    "SCHEMA", "Calculator", "Key", "Rule", "AGGREGATIONS", "TREND_ATTRS", "FFT_ATTRS", "SPECTRUM_MOMENTS",
    "ADF_ATTRS", "ADF_AUTOLAG", "check_value", "set_problems", "plan_problems", "validate_plan",
]


def validate_plan(plan: PlanSpec) -> None:
    """Raise the ValueError (or TypeError) that `varlind.extract` would raise
    for `plan`, without running it: a plan that is no dict or list of
    (name, [params]) pairs, calculators that are unknown or not implemented
    by the installed module, every parameter problem (see `plan_problems`),
    columns given twice. Return quietly for a plan `extract` takes."""
    prepare(plan, native())
