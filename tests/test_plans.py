"""Extraction plans: the named plans, column labels, user plans and JSON plan files."""

import json
import string

import numpy as np
import pytest

import _varlind_rs
from support import FIXTURES, PACKAGE_PATH  # noqa: F401  (makes varlind importable)

import varlind
from varlind import plans
from varlind.cli.demo import demo_set
from varlind._core.engine import extract_matrix

ACCEPTED_NAMES = 74
NOT_CALCULATORS = {"linear_trend_timewise", "matrix_profile"}


@pytest.mark.parametrize(
    "name, params, model, brackets",
    [
        ("mean", {}, "mean", "mean"),
        ("quantile", {"q": 0.1}, "quantile__q_0.1", "quantile[q=0.1]"),
        ("energy_ratio_by_chunks", {"segment_focus": 0, "num_segments": 10},
         "energy_ratio_by_chunks__num_segments_10__segment_focus_0",
         "energy_ratio_by_chunks[num_segments=10,segment_focus=0]"),
        ("cwt_coefficients", {"widths": (2, 5), "coeff": 3, "w": 5},
         "cwt_coefficients__coeff_3__w_5__widths_2_5", "cwt_coefficients[coeff=3,w=5,widths=(2,5)]"),
        ("cid_ce", {"normalize": True}, "cid_ce__normalize_true", "cid_ce[normalize=True]"),
        ("fft_coefficient", {"attr": "abs", "coeff": 2}, "fft_coefficient__attr_abs__coeff_2",
         "fft_coefficient[attr=abs,coeff=2]"),
        ("quantile", {"q": np.float64(0.3)}, "quantile__q_0.3", "quantile[q=0.3]"),
        ("number_peaks", {"n": np.int64(3)}, "number_peaks__n_3", "number_peaks[n=3]"),
        ("cwt_coefficients", {"widths": (np.int32(2), np.int64(5)), "coeff": np.uint8(3), "w": 5},
         "cwt_coefficients__coeff_3__w_5__widths_2_5", "cwt_coefficients[coeff=3,w=5,widths=(2,5)]"),
        ("cid_ce", {"normalize": np.bool_(True)}, "cid_ce__normalize_true", "cid_ce[normalize=True]"),
        ("fft_coefficient", {"attr": np.str_("abs"), "coeff": 2}, "fft_coefficient__attr_abs__coeff_2",
         "fft_coefficient[attr=abs,coeff=2]"),
        # Signs, exponents and texts that are no plain word are written so
        # that only letters, digits, "_" and "." remain.
        ("number_crossing_m", {"m": -1}, "number_crossing_m__m_m1", "number_crossing_m[m=-1]"),
        ("count_above", {"t": -2.5e-07}, "count_above__t_m2.5em07", "count_above[t=-2.5e-07]"),
        ("count_above", {"t": 1e16}, "count_above__t_1e16", "count_above[t=1e+16]"),
        ("augmented_dickey_fuller", {"attr": "pvalue", "autolag": "t-stat"},
         "augmented_dickey_fuller__attr_pvalue__autolag_q.t.2dstat",
         "augmented_dickey_fuller[attr=pvalue,autolag=t-stat]"),
        ("augmented_dickey_fuller", {"attr": "pvalue", "autolag": None},
         "augmented_dickey_fuller__attr_pvalue__autolag_none", "augmented_dickey_fuller[attr=pvalue,autolag=None]"),
        ("query_similarity_count", {"query": [0.5, -1, 2]},
         "query_similarity_count__query_0.5_m1_2", "query_similarity_count[query=(0.5,-1,2)]"),
    ],
    ids=["no parameters", "float", "two keys sorted", "tuple", "bool", "text", "NumPy float",
         "NumPy int", "NumPy ints in a tuple", "NumPy bool", "NumPy text", "negative int",
         "negative exponent", "positive exponent", "text with a dash", "None", "list with a sign"],
)
def test_column_name(name, params, model, brackets):
    assert plans.column_name(name, params) == model
    assert plans.column_name(name, params, names="brackets") == brackets
    assert set(model) <= set(string.ascii_letters + string.digits + "_.")


def test_default_plan_covers_every_calculator_with_distinct_columns():
    names = [name for name, _ in plans.DEFAULT_PLAN]
    assert len(names) == len(set(names)) == ACCEPTED_NAMES
    assert plans.CANDIDATE_NAMES == set(names) | NOT_CALCULATORS
    assert set(_varlind_rs.implemented_calculators()) <= set(names)
    labels = plans.column_names(plans.DEFAULT_PLAN)
    assert len(labels) == len(set(labels)) == plans.plan_width(plans.DEFAULT_PLAN)
    assert set(name for name, _ in plans.MINIMAL_PLAN) <= set(names)


@pytest.mark.parametrize("plan_name", sorted(plans.PLANS))
def test_plan_shapes_match_calculator_kinds(plan_name):
    # A single-valued calculator gets exactly one empty set (more would leave
    # NaN columns); a per-set one gets non-empty sets.
    x = np.sin(np.arange(64) * 0.7)
    for name, sets in plans.get_plan(plan_name, _varlind_rs.implemented_calculators()):
        single = len(_varlind_rs.compute_feature(name, x, [{}, {}])) == 1
        assert sets == [{}] if single else (sets and all(sets)), name


def test_default_plan_has_no_dead_columns():
    # Misspelt keys or out-of-range positions would show up as columns that are
    # NaN for every kind of series.
    ids, values, offsets = demo_set(70)
    plan = plans.get_plan("default", _varlind_rs.implemented_calculators())
    matrix = extract_matrix(values, offsets, plan)
    dead = [c for c, col in zip(plans.column_names(plan), matrix.T) if np.isnan(col).all()]
    assert dead == []


def test_named_plans_are_filtered_in_plan_order():
    implemented = ["quantile", "mean", "no_such_calculator"]
    expected = [item for item in plans.MINIMAL_PLAN if item[0] in ("mean", "quantile")]
    assert plans.get_plan("minimal", implemented) == expected
    assert plans.resolve_plan("minimal", implemented) == expected
    with pytest.raises(ValueError, match="unknown plan 'huge'"):
        plans.resolve_plan("huge", implemented)


@pytest.mark.parametrize(
    "plan",
    [
        {"quantile": [{"q": 0.1}, {"q": 0.9}], "mean": [{}]},
        [("quantile", [{"q": 0.1}, {"q": 0.9}]), ("mean", [{}])],
        [["quantile", ({"q": 0.1}, {"q": 0.9})], ["mean", [{}]]],
    ],
    ids=["dict", "list of tuples", "list of lists"],
)
def test_user_plan_shapes_resolve_to_the_native_shape(plan):
    resolved = plans.resolve_plan(plan, ["mean", "quantile"])
    assert resolved == [("quantile", [{"q": 0.1}, {"q": 0.9}]), ("mean", [{}])]
    assert all(isinstance(sets, list) for _, sets in resolved)
    flat, n, width = _varlind_rs.extract_batch(
        np.array([1.0, 2.0, 3.0]), np.array([0, 3], dtype=np.int64), resolved
    )
    assert (n, width) == (1, 3) and flat[2] == 2.0


def test_user_plan_names_must_be_implemented_and_known():
    plan = {"meen": [{}], "mean": [{}], "quantile": [{"q": 0.5}], "linear_trend_timewise": [{"attr": "slope"}],
            "matrix_profile": [{}]}
    with pytest.raises(ValueError) as err:
        plans.resolve_plan(plan, ["mean"])
    # The time-axis trend is implemented, by a function of its own: saying
    # that the module lacks it would send the user after another build.
    assert str(err.value) == (
        "unknown calculators in plan: 'meen'; "
        "'linear_trend_timewise' is implemented, but not for plans: "
        "_varlind_rs.compute_linear_trend_timewise(hours, x, params) computes it; "
        "calculators in plan that the installed _varlind_rs does not implement: 'quantile', 'matrix_profile'"
    )
    assert plans.resolve_plan({"mean": [{}]}, ["mean"]) == [("mean", [{}])]


def _fixture_columns():
    """{"PLAN STYLE": [column, ...]} of tests/fixtures/named_plan_columns.txt,
    whose header says how it was made."""
    sections, current = {}, None
    for line in (FIXTURES / "named_plan_columns.txt").read_text().splitlines():
        if line.startswith("#"):
            continue
        if line.startswith("== "):
            current = sections.setdefault(line[3:], [])
        else:
            current.append(line)
    return sections


@pytest.mark.parametrize("which", ["default", "minimal"])
@pytest.mark.parametrize("names", ["model", "brackets"])
def test_named_plans_keep_their_columns(which, names):
    # Models and files key on the column names: the named plans must give
    # the very columns, in the very order, that they gave before they were
    # drawn from the calculator registry.
    result = varlind.extract([np.arange(50.0)], plan=which, names=names)
    assert list(result.columns) == _fixture_columns()[f"{which} {names}"]


def test_the_comprehensive_plan_is_the_benchmark_plan():
    # tests/fixtures/comprehensive-plan.json is the shared benchmark's plan
    # file, copied byte for byte; the named plan, drawn from the registry,
    # must be the same plan: same sets, same value types (1 and 1.0 name
    # different columns), even the same order of keys.
    shipped = (FIXTURES / "comprehensive-plan.json").read_text().rstrip("\n")
    assert json.dumps([[name, sets] for name, sets in plans.COMPREHENSIVE_PLAN]) == shipped
    implemented = _varlind_rs.implemented_calculators()
    assert plans.get_plan("comprehensive", implemented) == plans.COMPREHENSIVE_PLAN
    result = varlind.extract([np.arange(50.0)], plan="comprehensive")
    assert list(result.columns) == plans.column_names(plans.load(FIXTURES / "comprehensive-plan.json"))


@pytest.mark.parametrize(
    "plan, error, message",
    [
        (42, TypeError, "not int"),
        ({"mean": {}}, ValueError, "parameter sets must be a list of dicts, not dict"),
        ({"mean": "q"}, ValueError, "not str"),
        ({"quantile": [{"q": 0.5}, 0.5]}, ValueError, "parameter set 1 must be a dict"),
        ({"quantile": [{1: 0.5}]}, ValueError, "parameter names must be text"),
        ([("mean",)], ValueError, "plan entry 0 must be a (name, [params]) pair"),
        ([(3, [{}])], ValueError, "calculator name must be text"),
        ({"mean": [{}, {}]}, ValueError, "columns more than once: 'mean'"),
        ([("quantile", [{"q": 0.5}]), ("quantile", [{"q": 0.5}])], ValueError, "'quantile__q_0.5'"),
    ],
    ids=["not a plan", "sets a dict", "sets a string", "set not a dict", "key not text",
         "short pair", "name not text", "single-valued twice", "same column twice"],
)
def test_malformed_user_plans(plan, error, message):
    with pytest.raises(error) as err:
        plans.resolve_plan(plan, plans.CANDIDATE_NAMES)
    assert message in str(err.value)


def test_load_reads_both_json_shapes(tmp_path):
    as_object = tmp_path / "object.json"
    as_object.write_text('{"quantile": [{"q": 0.25}], "cwt_coefficients": '
                         '[{"widths": [2, 5], "coeff": 1, "w": 2}], "mean": [{}]}')
    as_pairs = tmp_path / "pairs.json"
    as_pairs.write_bytes(b"\xef\xbb\xbf" + json.dumps(
        [["quantile", [{"q": 0.25}]], ["cwt_coefficients", [{"widths": [2, 5], "coeff": 1, "w": 2}]],
         ["mean", [{}]]]).encode())
    expected = [("quantile", [{"q": 0.25}]),
                ("cwt_coefficients", [{"widths": [2, 5], "coeff": 1, "w": 2}]),
                ("mean", [{}])]
    assert plans.load(as_object) == plans.load(str(as_pairs)) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"mean": [{}],}', "not valid JSON"),
        ('{"mean": [{}], "mean": [{}]}', "'mean' is given twice"),
        ('{"quantile": [{"q": 0.1, "q": 0.2}]}', "'q' is given twice"),
        ('"default"', "not str"),
        ('{"mean": [[]]}', "parameter set 0 must be a dict"),
    ],
    ids=["bad json", "name twice", "key twice", "a string", "set a list"],
)
def test_load_rejects_what_is_not_a_plan(tmp_path, text, message):
    path = tmp_path / "plan.json"
    path.write_text(text)
    with pytest.raises(ValueError) as err:
        plans.load(path)
    assert str(err.value).startswith(str(path)) and message in str(err.value)


def test_load_leaves_names_to_resolve_plan(tmp_path):
    path = tmp_path / "plan.json"
    path.write_text('{"meen": [{}], "mean": [{}]}')
    plan = plans.load(path)
    assert plan == [("meen", [{}]), ("mean", [{}])]
    with pytest.raises(ValueError, match="^unknown calculators in plan: 'meen'$"):
        plans.resolve_plan(plan, ["mean"])
