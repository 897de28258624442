"""What each feature measures, in a few sentences: `describe`.

The texts come from the calculator registry, which holds for every
calculator what it measures, the range of its values, when it is NaN, and
its parameters with their meaning, kinds, defaults and domains.
``varlind.describe("quantile")`` returns the text of one calculator;
given a column name instead (``quantile__q_0.9``, ``quantile[q=0.9]``, with
or without a kind prefix), the text of its calculator with the column's
parameter values beside the parameters. ``varlind.describe()`` gives one
line per calculator a plan can hold, with the first sentence of each; the
command ``varlind describe [NAME]`` prints the same.
"""

from __future__ import annotations

import textwrap
from typing import Any, Dict, List, Optional

from ._core.naming import Column, parse_column
from ._core.registry import BY_NAME, SCHEMA, Key
from ._core.validation import bound_text
from ._core.values import shown


def _kind_text(key: Key) -> str:
    if key.kind == "text":
        listed = ", ".join(f'"{c}"' for c in key.choices if c)
        extra = " (any letter case; \"\" or None: no search)" if key.any_case else ""
        return f"one of {listed}{extra}"
    noun = {"int": "integer", "float": "number", "bool": "true or false",
            "numbers": f"list of at least {key.min_items} numbers" if key.min_items > 1 else "list of numbers"}[key.kind]
    if key.kind == "float" and key.bool_ok:
        noun = "number (true and false count as 1 and 0)"
    bound = bound_text(key)
    if bound.endswith("or more"):
        bound = "of " + bound
    if key.kind == "numbers" and bound:
        bound = "each " + bound
    nan = ", NaN allowed" if key.nan_ok else ""
    return " ".join(filter(None, [noun, bound])) + nan


def _default_text(key: Key) -> str:
    if key.required:
        return "required"
    if isinstance(key.default, bool):
        return f"default {str(key.default).lower()}"
    if isinstance(key.default, str):
        return f'default "{key.default}"'
    return f"default {key.default!r}"


def _first_sentence(text: str) -> str:
    end = text.find(". ")
    return text if end < 0 else text[: end + 1]


def _check_name(name: str) -> None:
    if name in BY_NAME and not BY_NAME[name].entry:
        raise ValueError(f"{name!r} is a name the native module reserves; it computes no such feature")
    if name not in BY_NAME:
        from difflib import get_close_matches

        near = get_close_matches(name, list(SCHEMA), n=3)
        hint = f"; did you mean {', '.join(near)}?" if near else "; varlind.describe() lists them all"
        raise ValueError(f"no calculator {name!r}{hint}")


def _column(name: str) -> Optional[Column]:
    """The column `name` reads as, or None when it is no column name."""
    try:
        column = parse_column(name)
    except (TypeError, ValueError):
        return None
    return column if column.calculator in BY_NAME and column.calculator != name else None


def describe(name: Optional[str] = None) -> str:
    """The description of calculator `name`: what it measures, its
    parameters (meaning, kind, default or required, domain), its range and
    when it is NaN. `name` may also be a column name of either style, with
    or without a kind prefix (``quantile__q_0.9``,
    ``temp__quantile[q=0.9]``): then the text of its calculator, headed by
    the column, with the column's value beside each parameter. Without
    `name`, one line per calculator a plan can hold with the first sentence
    of its description. ValueError for a name that is neither a calculator
    nor a column."""
    if name is None:
        width = max(len(n) for n in SCHEMA)
        lines = [f"{n:<{width}}  {_first_sentence(SCHEMA[n].what)}" for n in sorted(SCHEMA)]
        return "\n".join(lines) + "\n"
    column = _column(name) if isinstance(name, str) and name not in BY_NAME else None
    if column is None:
        _check_name(name)
        return _calculator_text(name)
    head = f"Column {name}: calculator {column.calculator}"
    if column.kind is not None:
        head += f" of kind {shown(column.kind)}"
    if column.params:
        head += ", " + ", ".join(f"{k} = {shown(v)}" for k, v in column.params.items())
    return textwrap.fill(head + ".", width=88) + "\n" + _calculator_text(column.calculator, column.params)


def _calculator_text(name: str, values: Optional[Dict[str, Any]] = None) -> str:
    """The text of calculator `name`; with `values`, a column's parameter
    set, each parameter followed by its value there."""
    _check_name(name)
    calculator = BY_NAME[name]
    body = calculator.what + f" Range: {calculator.range}."
    body += f" NaN {calculator.nan}." if calculator.nan else " Never NaN."
    if calculator.single:
        body += " Takes no parameters: one column."
    else:
        body += " One column per parameter set."
    lines: List[str] = [name, textwrap.fill(body, width=88)]
    if calculator.keys:
        lines.append("Parameters:")
        for key in calculator.keys:
            text = f"{key.name}: {key.meaning}; {_kind_text(key)}, {_default_text(key)}."
            if values is not None:
                text += f" This column: {shown(values[key.name])}." if key.name in values else \
                    " This column: the default."
            lines.append(textwrap.fill(text, width=88, initial_indent="  ", subsequent_indent="    "))
    if values is not None:
        others = [k for k in values if calculator.key(k) is None]
        if others:
            listed = ", ".join(f"{k} = {shown(values[k])}" for k in others)
            lines.append(f"  This column also gives {listed}, which {name} does not read.")
    for rule in calculator.rules:
        lines.append(f"  Also: {rule.message}.")
    return "\n".join(lines) + "\n"
