"""Column names of the feature matrix, and reading them back.

Two forms. The default, "model", uses letters, digits, ``_`` and ``.`` only,
so that the names pass unchanged through model libraries, formula parsers
and file formats that reject brackets, commas or ``=``:

    quantile__q_0.9
    fft_coefficient__attr_abs__coeff_2
    cwt_coefficients__coeff_0__w_2__widths_2_5_10_20
    temp__number_crossing_m__m_m1          (kind "temp", m = -1)

A name is the calculator, then ``__KEY_VALUE`` for each key in sorted order;
with kinds, ``KIND__`` comes first. ``__`` appears nowhere else, so it
separates the parts. Values:

- a whole number as its digits, a float as Python writes it (``0.9``,
  ``1e+16`` as ``1e16``); a minus sign becomes a leading ``m`` (``m1`` is -1,
  ``m0.5`` is -0.5) and an exponent's minus sign an ``m`` too (``1em05`` is
  1e-05); ``inf``, ``minf`` and ``nan`` for the non-finite floats;
- true and false as ``true`` and ``false``, None as ``none``;
- a list as its items joined by ``_`` (``2_5_10_20``), ``empty`` for no items;
- a text as itself when it is a word (a letter, then letters and digits,
  single ``_`` between them) that cannot be read as any value above;
  otherwise escaped: ``q.`` followed by the text with every byte of its UTF-8
  form other than a letter or digit written as ``.`` and two hex digits
  (``t-stat`` is ``q.t.2dstat``, the text ``true`` is ``q.true``). Texts in a
  list are always escaped.

Keys and kind labels follow the text rule (a kind label may also begin with
a digit, ``2024``); the key ``__ddof`` is ``q..5f.5fddof``.

The other form, "brackets", is the readable one of earlier versions:
``quantile[q=0.9]``, ``KIND__quantile[q=0.9]``.

`parse_column` reads either form back into (kind, calculator, parameters).
For the keys a calculator takes (see `varlind.schema`) the model form reads
back exactly, with lists as lists; other keys are read on a best guess, and
the bracket form cannot tell a text that looks like a number from that
number.
"""

from ._core.naming import (
    BRACKETS, ESCAPE, MODEL, SEPARATOR, STYLES, Column, bracket_name, check_style, column_name, escape, kind_prefix,
    label_token, model_name, parse_column, read_value, text_token, unescape, value_token,
)

__all__ = [
    "MODEL", "BRACKETS", "STYLES", "SEPARATOR", "ESCAPE", "Column", "parse_column", "column_name", "model_name",
    "bracket_name", "check_style", "kind_prefix", "escape", "unescape", "text_token", "label_token", "value_token",
    "read_value",
]
