"""Column names of the feature matrix, and reading them back: the rules
`varlind.names` describes."""

from __future__ import annotations

import math
import re
from functools import lru_cache
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np

from .registry import CANDIDATE_NAMES, SCHEMA
from .values import plain

MODEL = "model"
BRACKETS = "brackets"
STYLES = (MODEL, BRACKETS)
SEPARATOR = "__"
ESCAPE = "q."

_WORD = re.compile(r"[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)*\Z")
_LABEL = re.compile(r"[A-Za-z0-9]+(?:_[A-Za-z0-9]+)*\Z")
_NUMBER = re.compile(r"m?(?:[0-9][0-9.]*(?:em?[0-9]+)?|inf)\Z")
_RESERVED = frozenset(["true", "false", "none", "inf", "minf", "nan", "empty"])


class Column(NamedTuple):
    """What one column holds: the kind label (None without kinds), the
    calculator and its parameter set."""

    kind: Optional[str]
    calculator: str
    params: Dict[str, Any]


# --- writing ---------------------------------------------------------------


def escape(text: str) -> str:
    """`text` in the escaped form: ``q.`` and letters, digits and ``.XX``."""
    out = [ESCAPE]
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        out.append(ch if ch.isascii() and ch.isalnum() else f".{byte:02x}")
    return "".join(out)


def _is_value_word(text: str) -> bool:
    # No part between underscores may read as a value either, or the text
    # could not be told from a list.
    return bool(_WORD.match(text)) and not any(
        part in _RESERVED or _NUMBER.match(part) for part in text.split("_"))


@lru_cache(maxsize=4096)
def text_token(text: str) -> str:
    return text if _is_value_word(text) else escape(text)


def label_token(label: str) -> str:
    """A kind label as the prefix of its columns."""
    return label if _LABEL.match(label) and label not in _RESERVED else escape(label)


def _number_token(value: Any) -> str:
    if isinstance(value, float):
        if value != value:
            return "nan"
        text = repr(abs(value)).replace("e-", "em").replace("e+", "e")
        negative = math.copysign(1.0, value) < 0  # -0.0 keeps its sign
    else:
        text, negative = str(abs(value)), value < 0
    return ("m" if negative else "") + text


def value_token(value: Any, in_list: bool = False) -> str:
    value = plain(value)
    if value is None:
        return "none"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return _number_token(value)
    if isinstance(value, str):
        return escape(value) if in_list else text_token(value)
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, (list, tuple)):
        if not value:
            return "empty"
        return "_".join(value_token(v, in_list=True) for v in value)
    return escape(str(value))


def model_name(name: str, params: Mapping[str, Any]) -> str:
    """The model-ready name of one column: ``quantile__q_0.1``, or just
    ``mean`` for ``{}``. Keys are in sorted order, so that a name does not
    depend on how the parameter dict was built."""
    parts = [name] + [f"{text_token(key)}_{value_token(params[key])}" for key in sorted(params)]
    return SEPARATOR.join(parts)


def _bracket_value(value: Any) -> str:
    if isinstance(value, (list, tuple, np.ndarray)):
        return "(" + ",".join(_bracket_value(v) for v in value) + ")"
    value = plain(value)
    return repr(value) if isinstance(value, float) else str(value)


def bracket_name(name: str, params: Mapping[str, Any]) -> str:
    """The bracket name of one column: ``quantile[q=0.1]``, or ``mean``."""
    if not params:
        return name
    inner = ",".join(f"{key}={_bracket_value(params[key])}" for key in sorted(params))
    return f"{name}[{inner}]"


def check_style(names: Any) -> str:
    if names not in STYLES:
        raise ValueError(f"names must be {' or '.join(repr(s) for s in STYLES)}, not {names!r}")
    return str(names)


def column_name(name: str, params: Mapping[str, Any], names: str = MODEL) -> str:
    """The label of one column: model-ready by default (``quantile__q_0.1``),
    or with ``names="brackets"`` the bracket form (``quantile[q=0.1]``); just
    ``mean`` for ``{}``. See `varlind.names` for the rules of both forms."""
    return model_name(name, params) if check_style(names) == MODEL else bracket_name(name, params)


def kind_prefix(label: str, names: str) -> str:
    return (label_token(label) if names == MODEL else label) + SEPARATOR


# --- reading ---------------------------------------------------------------


def unescape(token: str) -> str:
    body, out, i = token[len(ESCAPE):], bytearray(), 0
    while i < len(body):
        if body[i] == ".":
            try:
                out.append(int(body[i + 1 : i + 3], 16))
            except ValueError:
                raise ValueError(f"bad escape in {token!r}") from None
            i += 3
        else:
            out.append(ord(body[i]))
            i += 1
    return out.decode("utf-8")


def _read_number(token: str) -> Any:
    negative = token.startswith("m")
    body = token[1:] if negative else token
    if body == "inf":
        number: Any = float("inf")
    elif "." in body or "e" in body:
        number = float(body.replace("em", "e-"))
    else:
        number = int(body)
    return -number if negative else number


def read_value(token: str, as_list: bool = False) -> Any:
    """The value that `value_token` wrote as `token`; `as_list` reads a
    single item as a list of one."""
    if as_list or ("_" in token and not _is_value_word(token)):
        if token == "empty":
            return []
        return [read_value(t) for t in token.split("_")]
    if token.startswith(ESCAPE):
        return unescape(token)
    if token in ("true", "false"):
        return token == "true"
    if token == "none":
        return None
    if token == "nan":
        return float("nan")
    if _NUMBER.match(token):
        return _read_number(token)
    return token


def _read_key(token: str) -> str:
    return unescape(token) if token.startswith(ESCAPE) else token


def _fits(kind: str, value: Any) -> bool:
    """Whether `value` is of the kind a known key takes, so that a key the
    table does not know (``q_level``) is not read as a known one (``q``)."""
    if kind in ("int", "float"):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == "bool":
        return isinstance(value, bool)
    if kind == "text":
        return value is None or isinstance(value, str)
    return isinstance(value, list)


def _split_param(calculator: str, part: str) -> Tuple[str, Any]:
    """(key, value) of one ``KEY_VALUE`` part of a model name."""
    entry = SCHEMA.get(calculator)
    if entry is not None:
        known = sorted(entry.keys, key=lambda k: -len(text_token(k.name)))
        for key in known:
            prefix = text_token(key.name) + "_"
            if part.startswith(prefix):
                value = read_value(part[len(prefix):], as_list=key.kind == "numbers")
                if _fits(key.kind, value):
                    return key.name, value
    if part.startswith(ESCAPE):
        token, _, rest = part.partition("_")
        return _read_key(token), read_value(rest)
    # A key the schema does not know: the last split whose value reads as
    # something other than a text, else the first.
    cuts = [i for i, ch in enumerate(part) if ch == "_"]
    if not cuts:
        raise ValueError(f"{part!r} is not KEY_VALUE")
    for i in reversed(cuts):
        value = read_value(part[i + 1:])
        if not isinstance(value, str):
            return part[:i], value
    return part[: cuts[0]], read_value(part[cuts[0] + 1:])


def _split_top(text: str, sep: str) -> List[str]:
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch == "("
        depth -= ch == ")"
        if ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def _read_bracket_value(text: str) -> Any:
    if text.startswith("(") and text.endswith(")"):
        inner = text[1:-1]
        return [_read_bracket_value(t) for t in _split_top(inner, ",")] if inner else []
    if text in ("True", "False"):
        return text == "True"
    if text == "None":
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _parse_brackets(name: str) -> Column:
    head, bracket, rest = name.partition("[")
    if bracket and not rest.endswith("]"):
        raise ValueError(f"{name!r} is not a column name")
    kind, sep, calculator = head.rpartition(SEPARATOR)
    params: Dict[str, Any] = {}
    if bracket:
        for item in _split_top(rest[:-1], ","):
            key, eq, text = item.partition("=")
            if not eq:
                raise ValueError(f"{name!r} is not a column name: {item!r} is not KEY=VALUE")
            params[key] = _read_bracket_value(text)
    return Column(kind if sep else None, calculator, params)


def _parse_model(name: str, parts: List[str]) -> Column:
    kind: Optional[str] = None
    if len(parts) >= 2 and parts[1] in CANDIDATE_NAMES:
        kind = unescape(parts[0]) if parts[0].startswith(ESCAPE) else parts[0]
        parts = parts[1:]
    calculator, params = parts[0], {}
    for part in parts[1:]:
        key, value = _split_param(calculator, part)
        if key in params:
            raise ValueError(f"{name!r} gives {key!r} twice")
        params[key] = value
    if calculator not in CANDIDATE_NAMES:
        raise ValueError(f"{name!r} is not a column name: no calculator {calculator!r}")
    return Column(kind, calculator, params)


def parse_column(name: str) -> Column:
    """(kind, calculator, parameter set) of a column name of either form,
    with or without a kind prefix; ValueError when `name` is neither.

    A name whose second part is a calculator has a kind prefix. The model
    form reads the values of known keys back with their types (whole numbers
    as int, lists as lists); see the module text for the rest.
    """
    if not isinstance(name, str):
        raise TypeError(f"a column name is text, not {type(name).__name__}")
    if "[" in name or "=" in name:
        column = _parse_brackets(name)
    else:
        parts = name.split(SEPARATOR)
        try:
            column = _parse_model(name, parts)
        except ValueError:
            # The bracket form of a column without parameters writes its
            # kind label as it is, "__" included: KIND__WITH__mean.
            if len(parts) < 3 or parts[-1] not in CANDIDATE_NAMES:
                raise
            column = Column(SEPARATOR.join(parts[:-1]), parts[-1], {})
    if column.calculator not in CANDIDATE_NAMES:
        raise ValueError(f"{name!r} is not a column name: no calculator {column.calculator!r}")
    return column
