"""The feature catalogue: `varlind.describe` and `varlind describe`."""

import re

import pytest

import _varlind_rs
from support import PACKAGE_PATH, run_cli  # noqa: F401  (makes varlind importable)

import varlind
from varlind import schema

IMPLEMENTED = sorted(_varlind_rs.implemented_calculators())


@pytest.mark.parametrize("name", IMPLEMENTED)
def test_every_calculator_is_described_with_its_parameters(name):
    text = varlind.describe(name)
    flat = " ".join(text.split())  # lines are wrapped anywhere
    assert text.startswith(f"{name}\n") and "Range: " in flat
    assert " NaN when " in flat or " NaN for " in flat or " NaN unless " in flat or "Never NaN" in flat
    calculator = schema.SCHEMA[name]
    if calculator.single:
        assert "Takes no parameters" in flat and "Parameters:" not in text
    for key in calculator.keys:
        # The key's entry runs until the next line indented by two spaces only.
        entry = re.split(r"\n  (?=\S)", text.split(f"\n  {key.name}: ", 1)[1])[0]
        line = " ".join(entry.split())
        assert line.endswith("required.") == key.required, (name, key.name)


def test_the_list_has_one_line_per_calculator_with_its_first_sentence():
    lines = varlind.describe().splitlines()
    assert [line.split()[0] for line in lines] == IMPLEMENTED
    for line in lines:
        name, summary = line.split(None, 1)
        assert varlind.describe(name).split("\n", 1)[1].replace("\n", " ").startswith(summary)


def test_the_time_axis_trend_is_described_with_its_entry_point():
    text = varlind.describe("linear_trend_timewise")
    assert "compute_linear_trend_timewise(hours, x, params)" in " ".join(text.split())
    assert "\n  attr: which number of the straight-line fit" in text
    with pytest.raises(ValueError, match="^'matrix_profile' is a name the native module reserves"):
        varlind.describe("matrix_profile")


def test_an_unknown_name_suggests_near_ones():
    with pytest.raises(ValueError, match="no calculator 'quantil'; did you mean quantile"):
        varlind.describe("quantil")


def test_the_command_prints_the_same_text():
    one = run_cli("describe", "change_quantiles")
    assert one.returncode == 0 and one.stdout == varlind.describe("change_quantiles") and one.stderr == ""
    every = run_cli("describe")
    assert every.returncode == 0 and every.stdout == varlind.describe()
    column = run_cli("describe", "quantile__q_0.9")
    assert column.returncode == 0 and column.stdout == varlind.describe("quantile__q_0.9")
    assert column.stdout.startswith("Column quantile__q_0.9: calculator quantile")
    unknown = run_cli("describe", "no_such_feature")
    assert unknown.returncode == 2 and unknown.stdout == ""
    assert unknown.stderr.count("\n") == 1 and unknown.stderr.startswith("varlind: error: no calculator")


@pytest.mark.parametrize("column, head, values", [
    ("quantile__q_0.9", "Column quantile__q_0.9: calculator quantile, q = 0.9.", {"q": "0.9"}),
    ("quantile[q=0.9]", "Column quantile[q=0.9]: calculator quantile, q = 0.9.", {"q": "0.9"}),
    ("temp__quantile__q_0.9", 'Column temp__quantile__q_0.9: calculator quantile of kind "temp", q = 0.9.',
     {"q": "0.9"}),
    ("q.air.20temp__mean", 'Column q.air.20temp__mean: calculator mean of kind "air temp".', {}),
    ("a__b__mean", 'Column a__b__mean: calculator mean of kind "a__b".', {}),
    ("change_quantiles__f_agg_mean__isabs_true__qh_0.8__ql_0.2",
     "Column change_quantiles__f_agg_mean__isabs_true__qh_0.8__ql_0.2: calculator change_quantiles, "
     'f_agg = "mean", isabs = true, qh = 0.8, ql = 0.2.',
     {"f_agg": '"mean"', "isabs": "true", "qh": "0.8", "ql": "0.2"}),
    ("temp__cid_ce", 'Column temp__cid_ce: calculator cid_ce of kind "temp".', {"normalize": "the default"}),
], ids=["model name", "bracket name", "with a kind", "escaped kind", "bracket kind with double underscore",
        "four parameters", "a parameter left to its default"])
def test_a_column_name_is_described_with_its_values(column, head, values):
    text = varlind.describe(column)
    flat = " ".join(text.split())
    assert flat.startswith(head)
    calculator = head.split("calculator ")[1].split()[0].rstrip(",.")
    # The calculator's own text follows, with the column's value after each
    # parameter.
    assert f"\n{calculator}\n" in text
    assert " ".join(varlind.describe(calculator).split()[:12]) in flat
    for key, shown in values.items():
        entry = flat.split(f" {key}: ", 1)[1]
        assert entry.split(" This column: ", 1)[1].startswith(f"{shown}."), key
