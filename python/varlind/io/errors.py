"""The error of the table readers and writers."""

from __future__ import annotations


class InputError(Exception):
    """A problem with the user's files, columns or options, reported in one line."""


def one_line(exc: BaseException) -> str:
    """An exception's text on one line, or its type where it has none."""
    text = str(exc).strip() or type(exc).__name__
    return " ".join(text.split())
