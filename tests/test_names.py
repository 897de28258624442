"""Column names: model-ready by default, the bracket form on request, kind
prefixes, and reading every name back with `varlind.parse_column`."""

import math
import re

import numpy as np
import pandas as pd
import pytest

import _varlind_rs
from support import PACKAGE_PATH  # noqa: F401  (makes varlind importable)

import varlind
from varlind import plans

MODEL_READY = re.compile(r"[A-Za-z0-9_.]+\Z")


def _as_lists(params):
    """Tuples as lists: names keep the items of a sequence, not its type."""
    return {k: list(v) if isinstance(v, tuple) else v for k, v in params.items()}


@pytest.mark.parametrize("which", ["default", "minimal", "comprehensive"])
@pytest.mark.parametrize("names", ["model", "brackets"])
def test_every_column_reads_back_to_its_plan_entry(which, names):
    plan = plans.get_plan(which, _varlind_rs.implemented_calculators())
    columns = plans.column_names(plan, names=names)
    assert len(set(columns)) == len(columns) == plans.plan_width(plan)
    entries = [(name, _as_lists(params)) for name, sets in plan for params in sets]
    for column, (name, params) in zip(columns, entries):
        parsed = varlind.parse_column(column)
        assert parsed.kind is None and parsed.calculator == name, column
        if names == "model":
            assert MODEL_READY.match(column), column
            # Types too: 1 and 1.0 are different parameters.
            assert [(k, type(v)) for k, v in parsed.params.items()] == \
                [(k, type(params[k])) for k in sorted(params)], column
        assert parsed.params == params, column


@pytest.mark.parametrize(
    "name, params",
    [
        ("range_count", {"min": -1, "max": 0.5}),
        ("count_above", {"t": -0.0}),
        ("count_above", {"t": -math.inf}),
        ("count_below", {"t": 1.25e-300}),
        ("augmented_dickey_fuller", {"attr": "pvalue", "autolag": "t-stat"}),
        ("augmented_dickey_fuller", {"attr": "pvalue", "autolag": ""}),
        ("augmented_dickey_fuller", {"attr": "pvalue", "autolag": None}),
        ("augmented_dickey_fuller", {"attr": "pvalue", "autolag": "none"}),
        ("agg_linear_trend", {"attr": "slope", "chunk_len": 5, "f_agg": "var", "__ddof": 1.5}),
        ("query_similarity_count", {"query": [-1.5, 0, 2e-10], "normalize": False}),
        ("cwt_coefficients", {"widths": [0.5], "w": 0.5, "coeff": 0}),
        # Keys the table does not know, read on a best guess (validate=False).
        ("quantile", {"level": "é 1,2"}),
        ("quantile", {"q_level": 3}),
    ],
    ids=["negative int", "negative zero", "minus infinity", "tiny float", "text with a dash", "empty text",
         "None", "the text none", "ddof key", "list of signed floats", "list of one", "non-ASCII text",
         "key with underscore"],
)
def test_values_read_back_exactly(name, params):
    column = plans.column_name(name, params)
    assert MODEL_READY.match(column), column
    parsed = varlind.parse_column(column)
    assert parsed.calculator == name and set(parsed.params) == set(params), column
    for key, value in params.items():
        got = parsed.params[key]
        assert type(got) is type(value) and repr(got) == repr(value), (column, key)


@pytest.mark.parametrize(
    "first, second",
    [
        ({"autolag": None}, {"autolag": "none"}),
        ({"autolag": "true"}, {"autolag": True}),
        ({"t": 1}, {"t": 1.0}),
        ({"t": -1}, {"t": "m1"}),
        ({"x": [1, 2]}, {"x": "1_2"}),
        ({"x": ["a", "b"]}, {"x": "a_b"}),
        ({"x": [-1, -2]}, {"x": "m1_m2"}),
    ],
    ids=["None and its text", "bool and its text", "int and float", "sign and letter", "list and text",
         "texts and joined text", "negatives and text"],
)
def test_different_values_never_share_a_name(first, second):
    assert plans.column_name("quantile", first) != plans.column_name("quantile", second)


def _kinds_frame(kinds):
    return pd.DataFrame({"id": [0] * len(kinds), "kind": kinds, "value": np.arange(len(kinds), dtype=float)})


@pytest.mark.parametrize(
    "kind, prefix",
    [("temp", "temp"), ("air temp", "q.air.20temp"), (2024, "2024"), ("a__b", "q.a.5f.5fb"),
     ("x__", "q.x.5f.5f"), ("__x", "q..5f.5fx"), ("x__mean", "q.x.5f.5fmean"), ("Ä", "q..c3.84"),
     ("true", "q.true")],
    ids=["word", "blank", "number", "double underscore", "ending in double underscore",
         "starting with double underscore", "double underscore before a calculator name", "non-ASCII",
         "reserved word"],
)
def test_kind_prefixes_are_model_ready_and_read_back(kind, prefix):
    result = varlind.extract(_kinds_frame([kind]), kind="kind", plan={"quantile": [{"q": 0.5}], "mean": [{}]})
    assert list(result.columns) == [f"{prefix}__quantile__q_0.5", f"{prefix}__mean"]
    for column in result.columns:
        assert MODEL_READY.match(column)
        parsed = varlind.parse_column(column)
        assert parsed.kind == str(kind)
    assert varlind.parse_column(result.columns[0]) == (str(kind), "quantile", {"q": 0.5})
    # The bracket form writes the label as it is, "__" included, also before
    # a calculator that takes no parameters.
    brackets = varlind.extract(_kinds_frame([kind]), kind="kind", plan={"quantile": [{"q": 0.5}], "mean": [{}]},
                               names="brackets")
    assert list(brackets.columns) == [f"{kind}__quantile[q=0.5]", f"{kind}__mean"]
    assert varlind.parse_column(brackets.columns[0]) == (str(kind), "quantile", {"q": 0.5})
    assert varlind.parse_column(brackets.columns[1]) == (str(kind), "mean", {})


def test_kind_named_like_a_calculator():
    result = varlind.extract(_kinds_frame(["mean"]), kind="kind", plan={"mean": [{}]})
    assert list(result.columns) == ["mean__mean"]
    assert varlind.parse_column("mean__mean") == ("mean", "mean", {})


def test_kinds_that_print_alike_are_an_error():
    with pytest.raises(ValueError, match="kinds 1 and '1' would both label their columns"):
        varlind.extract(_kinds_frame([1, "1"]), kind="kind", plan="minimal")
    wide = pd.DataFrame({"id": [0, 0], 1: [1.0, 2.0], "1": [3.0, 4.0]})
    with pytest.raises(ValueError, match="kinds 1 and '1' would both label their columns"):
        varlind.extract(wide, value=None, plan="minimal")


@pytest.mark.parametrize(
    "column, message",
    [("quantile__q", "not KEY_VALUE"), ("no_such_feature", "no calculator 'no_such_feature'"),
     ("quantile[q=0.5", "is not a column name"), ("quantile[q]", "not KEY=VALUE"),
     ("quantile__q_1__q_2", "gives 'q' twice")],
    ids=["part without value", "unknown calculator", "unclosed bracket", "bracket item without =",
         "key twice"],
)
def test_parse_column_rejects_what_is_no_column_name(column, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        varlind.parse_column(column)


def test_names_option_is_checked():
    with pytest.raises(ValueError, match="names must be 'model' or 'brackets', not 'short'"):
        varlind.extract([np.arange(3.0)], plan="minimal", names="short")
