"""The parameter table of the calculators and the validation of user plans at
every entry point."""

import json
import math

import numpy as np
import pandas as pd
import pytest

import _varlind_rs
from support import FIXTURES, PACKAGE_PATH, run_cli, write_csv  # noqa: F401  (makes varlind importable)

import varlind
from varlind import plans, schema
from varlind._core import registry


# Series of different character, so that a default that differs from the
# value the native module applies shows up in at least one of them.
SERIES = [
    np.sin(np.arange(80) * 0.45) + np.arange(80) * 0.01,
    np.array([3.0, -1.0, 4.0, 1.0, -5.0, 9.0, 2.0, -6.0, 5.0, 3.0, 5.0, -8.0, 9.0, 7.0, 9.0, 3.0]),
    np.cumsum(np.random.default_rng(11).normal(size=300)),
    # The default plan's peak query, once exactly and once slightly bent, so
    # that a distance threshold between 0 and 1 decides the second match.
    np.array([0, 1, 2, 3, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4.4, 3, 2, 1, 0], dtype=float),
]


def test_the_registry_is_the_native_name_table():
    # The module lists the names its dispatcher accepts in candidate order:
    # exactly the registry's batch calculators, in the registry's order.
    batch = [c.name for c in registry.CALCULATORS if c.batch]
    assert _varlind_rs.implemented_calculators() == batch == sorted(schema.SCHEMA)
    # The other candidates are no batch calculators: the module knows no
    # such name in a plan ...
    others = [c for c in registry.CALCULATORS if not c.batch]
    assert [c.name for c in others] == ["linear_trend_timewise", "matrix_profile"]
    for c in others:
        assert _varlind_rs.compute_feature(c.name, SERIES[0], [{"attr": "slope"}]) is None, c.name
    # ... and the one with an entry point of its own is computed there: the
    # line x = 1 + 2 t has slope 2.
    (timewise,) = [c for c in others if c.entry]
    hours = np.array([0.0, 1.0, 2.0])
    entry = getattr(_varlind_rs, timewise.entry.split("(")[0])
    assert entry(hours, 1 + 2 * hours, [{"attr": "slope"}]) == [2.0]


@pytest.mark.parametrize("name", sorted(schema.SCHEMA))
def test_single_valued_entries_match_the_module(name):
    # A single-valued calculator gives one value for two parameter sets.
    values = _varlind_rs.compute_feature(name, SERIES[0], [{}, {}])
    assert (len(values) == 1) == schema.SCHEMA[name].single


# Where the default plan's first set would hide the key: ddof only acts on
# the var and std aggregations.
EXAMPLES = {"agg_linear_trend": {"attr": "slope", "chunk_len": 5, "f_agg": "var"}}


def _example_set(name):
    """A valid parameter set of `name`: the default plan's first one."""
    return dict(EXAMPLES.get(name) or dict(plans.DEFAULT_PLAN)[name][0])


DEFAULTED = [(c.name, k) for c in schema.SCHEMA.values() for k in c.keys if not k.required]


@pytest.mark.parametrize("name, key", DEFAULTED, ids=[f"{n} {k.name}" for n, k in DEFAULTED])
def test_a_defaulted_key_gives_what_leaving_it_out_gives(name, key):
    given = dict(_example_set(name), **{key.name: key.default})
    omitted = {k: v for k, v in given.items() if k != key.name}
    # The stated default must itself be a valid value.
    assert schema.set_problems(schema.SCHEMA[name], given) == []
    for x in SERIES:
        with_default = _varlind_rs.compute_feature(name, x, [given])
        without = _varlind_rs.compute_feature(name, x, [omitted])
        assert np.array_equal(with_default, without, equal_nan=True), (name, key.name)
    # ...and another value of the key really changes something, so that the
    # comparison above could have failed.
    other = {"bool": not key.default, "float": 1.5, "text": "none"}[key.kind]
    changed = dict(given, **{key.name: other})
    assert any(
        not np.array_equal(_varlind_rs.compute_feature(name, x, [changed]),
                           _varlind_rs.compute_feature(name, x, [omitted]), equal_nan=True)
        for x in SERIES
    ), (name, key.name)


@pytest.mark.parametrize("plan_name", sorted(plans.PLANS))
def test_named_plans_validate(plan_name):
    assert schema.plan_problems(plans.PLANS[plan_name]) == []


def test_the_benchmark_plan_validates_as_a_user_plan():
    plan = plans.load(FIXTURES / "comprehensive-plan.json")
    assert schema.plan_problems(plan) == []
    assert plans.resolve_plan(plan, _varlind_rs.implemented_calculators()) == plan


MISTAKES = [
    ({"quantile": [{"qq": 0.1}]},
     'quantile set 0: unknown key "qq"; quantile set 0: missing required key "q"'),
    ({"quantile": [{"q": 0.5}, {}]}, 'quantile set 1: missing required key "q"'),
    ({"quantile": [{"q": 1.5}]}, 'quantile set 0: "q" must be from 0 to 1, not 1.5'),
    ({"quantile": [{"q": "0.5"}]}, 'quantile set 0: "q" must be a number, not "0.5"'),
    ({"quantile": [{"q": float("nan")}]}, 'quantile set 0: "q" must be a number, not NaN'),
    ({"quantile": [{"q": True}]}, 'quantile set 0: "q" must be a number, not true'),
    ({"autocorrelation": [{}]}, 'autocorrelation set 0: missing required key "lag"'),
    ({"autocorrelation": [{"lag": -1}]}, 'autocorrelation set 0: "lag" must be 0 or more, not -1'),
    ({"autocorrelation": [{"lag": 1.5}]}, 'autocorrelation set 0: "lag" must be an integer, not 1.5'),
    ({"autocorrelation": [{"lag": 2**70}]},
     f'autocorrelation set 0: "lag" must fit in 64 bits, not {2**70}'),
    ({"count_above": [{"t": -(2**64)}]}, f'count_above set 0: "t" must fit in 64 bits, not {-(2**64)}'),
    ({"number_peaks": [{"n": 1e19}]}, 'number_peaks set 0: "n" must fit in 64 bits, not 1e+19'),
    ({"number_peaks": [{"n": "x"}]}, 'number_peaks set 0: "n" must be an integer, not "x"'),
    ({"fft_coefficient": [{"attr": "Abs", "coeff": 1}]},
     'fft_coefficient set 0: "attr" must be one of "real", "imag", "abs", "angle", not "Abs"'),
    ({"cid_ce": [{"normalize": 1}]}, 'cid_ce set 0: "normalize" must be true or false, not 1'),
    ({"mean": [{"q": 1}]}, 'mean set 0: takes no parameters, got "q"'),
    ({"change_quantiles": [{"ql": 0.8, "qh": 0.2, "f_agg": "mean"}]},
     'change_quantiles set 0: "ql" must be below "qh" ("ql" 0.8, "qh" 0.2)'),
    ({"cwt_coefficients": [{"widths": [2, 5], "w": 3, "coeff": 0}]},
     'cwt_coefficients set 0: "w" must be one of "widths" ("w" 3, "widths" [2, 5])'),
    ({"cwt_coefficients": [{"widths": [2, 0], "w": 2, "coeff": 0}]},
     'cwt_coefficients set 0: "widths" must be a list of numbers above 0, not [2, 0]'),
    ({"query_similarity_count": [{"query": [1, 2]}]},
     'query_similarity_count set 0: "query" must be a list of at least 3 numbers, not [1, 2]'),
    ({"energy_ratio_by_chunks": [{"num_segments": 3, "segment_focus": 3}]},
     'energy_ratio_by_chunks set 0: "segment_focus" must be below "num_segments" '
     '("segment_focus" 3, "num_segments" 3)'),
    ({"augmented_dickey_fuller": [{"attr": "pvalue", "autolag": "aicc"}]},
     'augmented_dickey_fuller set 0: "autolag" must be one of "AIC", "BIC", "t-stat", "none", "" '
     'or None (any letter case), not "aicc"'),
    ({"meen": [{}], "quantile": [{"qq": 1}], "ar_coefficient": [{"k": 2, "coeff": 3}]},
     "unknown calculators in plan: 'meen'; quantile set 0: unknown key \"qq\"; "
     'quantile set 0: missing required key "q"; '
     'ar_coefficient set 0: "coeff" must be at most "k" ("coeff" 3, "k" 2)'),
]
MISTAKE_IDS = ["unknown key", "second set without q", "q above 1", "q as text", "q NaN", "q a bool",
               "no lag", "negative lag", "fractional lag", "lag beyond 64 bits", "threshold beyond 64 bits",
               "whole float beyond 64 bits", "n as text",
               "attr in capitals", "flag as a number", "single-valued with a key", "corridor reversed",
               "w not among widths", "zero width", "query too short", "focus beyond the chunks",
               "unknown lag selection", "every problem at once"]


@pytest.mark.parametrize("plan, message", MISTAKES, ids=MISTAKE_IDS)
def test_plan_mistakes_are_one_error_listing_them_all(plan, message):
    with pytest.raises(ValueError) as err:
        plans.resolve_plan(plan, _varlind_rs.implemented_calculators())
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        varlind.extract([np.arange(5.0)], plan=plan)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "params",
    [{"q": 0}, {"q": 1}, {"q": np.float32(0.5)}, {"q": np.int64(1)}],
    ids=["lowest q", "highest q", "NumPy float", "NumPy int"],
)
def test_values_at_the_edges_of_a_domain_pass(params):
    assert schema.set_problems(schema.SCHEMA["quantile"], params) == []


@pytest.mark.parametrize(
    "name, params",
    [
        ("ar_coefficient", {"k": 3, "coeff": 3.0}),
        ("augmented_dickey_fuller", {"attr": "usedlag", "autolag": "t-STAT"}),
        ("augmented_dickey_fuller", {"attr": "usedlag", "autolag": None}),
        ("agg_linear_trend", {"attr": "slope", "chunk_len": 5, "f_agg": "var", "__ddof": True}),
        ("value_count", {"value": float("nan")}),
        ("cwt_coefficients", {"widths": np.array([2.0, 5.5]), "w": 5.5, "coeff": 1}),
        ("range_count", {"min": -math.inf, "max": 0}),
    ],
    ids=["whole float for an integer", "lag selection in any case", "no lag selection", "ddof as a flag",
         "NaN counts missing values", "widths as an array", "open-ended range"],
)
def test_values_the_module_reads_as_meant_pass(name, params):
    assert schema.set_problems(schema.SCHEMA[name], params) == []


def test_validate_false_keeps_the_native_reading():
    # Without "q" the module takes NaN, which selects the smallest value.
    plan = {"quantile": [{"qq": 0.9}], "number_peaks": [{"n": "x"}]}
    x = np.array([4.0, 1.0, 3.0, 2.0])
    result = varlind.extract([x], plan=plan, validate=False)
    assert result.to_numpy().tolist() == [[1.0, 0.0]]
    assert plans.resolve_plan(plan, _varlind_rs.implemented_calculators(), validate=False) == [
        ("quantile", [{"qq": 0.9}]), ("number_peaks", [{"n": "x"}])]


def test_the_command_validates_its_plan_file(tmp_path):
    write_csv(tmp_path / "in.csv", ["id", "value"], [["a", "1"], ["a", "3"], ["b", "2"]])
    (tmp_path / "plan.json").write_text(json.dumps({"quantile": [{"q": 1.5}], "length": [{}]}))
    result = run_cli("extract", "in.csv", "--plan", "plan.json", cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr == 'varlind: error: plan.json: quantile set 0: "q" must be from 0 to 1, not 1.5\n'
    # The module clamps the level to the largest value.
    raw = run_cli("extract", "in.csv", "--plan", "plan.json", "--no-validate", cwd=tmp_path)
    assert raw.returncode == 0, raw.stderr
    assert raw.stdout == "id,quantile__q_1.5,length\na,3,2\nb,2,1\n"


def test_the_dask_path_validates_before_computing():
    dd = pytest.importorskip("dask.dataframe")
    import varlind.dask

    frame = dd.from_pandas(pd.DataFrame({"id": ["a", "a"], "value": [1.0, 2.0]}), npartitions=1)
    with pytest.raises(ValueError, match='^autocorrelation set 0: missing required key "lag"$'):
        varlind.dask.extract(frame, plan={"autocorrelation": [{}]})
    lazy = varlind.dask.extract(frame, plan={"autocorrelation": [{}]}, validate=False)
    assert list(lazy.columns) == ["autocorrelation"]


def test_validate_plan_checks_without_running():
    varlind.validate_plan({"quantile": [{"q": 0.5}], "mean": [{}]})
    with pytest.raises(ValueError, match='^c3 set 1: missing required key "lag"$'):
        varlind.validate_plan([("c3", [{"lag": 1}, {}])])


@pytest.mark.parametrize(
    "plan",
    [{"meen": [{}]}, [(3, [{}])], {"mean": {}}, {"mean": [{}, {}]}, "huge",
     {"linear_trend_timewise": [{"attr": "slope"}]}, {"count_above": [{"t": 2**64}]}],
    ids=["unknown name", "name not text", "sets not in a list", "one column twice", "unknown named plan",
         "calculator of its own entry point", "integer beyond 64 bits"],
)
def test_validate_plan_refuses_what_extract_refuses(plan):
    with pytest.raises((TypeError, ValueError)) as by_extract:
        varlind.extract([np.arange(5.0)], plan=plan)
    with pytest.raises(type(by_extract.value)) as by_validate:
        varlind.validate_plan(plan)
    assert str(by_validate.value) == str(by_extract.value)


@pytest.mark.parametrize("plan_name", sorted(plans.PLANS))
def test_validate_plan_takes_the_named_plans(plan_name):
    varlind.validate_plan(plan_name)


# --- every spelling of a value means that value ------------------------------

def _spellings(value):
    """(name, spelling) of `value` in the forms a plan may hold it in: NumPy
    scalars and 0-d arrays, Fractions and Decimals, tuples and arrays of a
    list."""
    from decimal import Decimal
    from fractions import Fraction

    if isinstance(value, bool):
        return [("numpy scalar", np.bool_(value)), ("0-d array", np.array(value))]
    if isinstance(value, int):
        return [("numpy scalar", np.int64(value)), ("0-d array", np.array(value)),
                ("fraction", Fraction(value)), ("decimal", Decimal(value))]
    if isinstance(value, float):
        finite = math.isfinite(value)
        return [("numpy scalar", np.float64(value)), ("0-d array", np.array(value)),
                *([("fraction", Fraction(value))] if finite else []), ("decimal", Decimal(repr(value)))]
    if isinstance(value, str):
        return [("numpy scalar", np.str_(value)), ("0-d array", np.array(value))]
    if isinstance(value, list):
        kind = np.int64 if all(isinstance(v, int) for v in value) else np.float64
        return [("tuple", tuple(value)), ("array", np.array(value)),
                ("list of numpy scalars", [kind(v) for v in value])]
    return []


def _spelled_keys():
    """(calculator, key, a valid value) of every key of the schema: the
    value of the example set, else the key's default."""
    out = []
    for name, calculator in sorted(schema.SCHEMA.items()):
        example = _example_set(name)
        for key in calculator.keys:
            value = example.get(key.name, key.default)
            if _spellings(value):
                out.append((name, key.name, value))
    return out


SPELLED = [(n, k, v, s, spelt) for n, k, v in _spelled_keys() for s, spelt in _spellings(v)]


@pytest.mark.parametrize("name, key, value, spelling, spelt", SPELLED,
                         ids=[f"{n} {k} as {s}" for n, k, _, s, _ in SPELLED])
def test_every_spelling_of_a_value_computes_that_value(name, key, value, spelling, spelt):
    python = {name: [dict(_example_set(name), **{key: value})]}
    other = {name: [dict(_example_set(name), **{key: spelt})]}
    want = varlind.extract(SERIES, plan=python)
    got = varlind.extract(SERIES, plan=other)
    assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)
    # NumPy spellings also name the column as the Python value does; a whole
    # Fraction or Decimal is the integer it equals.
    if spelling not in ("fraction", "decimal"):
        assert list(got.columns) == list(want.columns)


def _refused(calculator, key):
    """A Python value that `key` refuses, of a kind that has other spellings."""
    if key.kind == "bool":
        return 1
    if key.kind == "int":
        return 2.5
    if key.kind == "float" and not key.bool_ok:
        return True
    if key.kind == "text":
        return 7
    return None


REFUSED = [(n, k.name, _refused(c, k), s, spelt) for n, c in sorted(schema.SCHEMA.items()) for k in c.keys
           if _refused(c, k) is not None for s, spelt in _spellings(_refused(c, k))]


@pytest.mark.parametrize("name, key, value, spelling, spelt", REFUSED,
                         ids=[f"{n} {k} {v!r} as {s}" for n, k, v, s, _ in REFUSED])
def test_every_spelling_of_a_refused_value_is_refused_alike(name, key, value, spelling, spelt):
    with pytest.raises(ValueError) as python:
        varlind.extract(SERIES, plan={name: [dict(_example_set(name), **{key: value})]})
    with pytest.raises(ValueError) as other:
        varlind.extract(SERIES, plan={name: [dict(_example_set(name), **{key: spelt})]})
    assert str(other.value) == str(python.value)


def _sliding_distances(x, query, normalize):
    """Euclidean distance of every window of x to the query, by NumPy."""
    windows = np.lib.stride_tricks.sliding_window_view(x, len(query))
    q = np.asarray(query, dtype=float)
    if normalize:
        windows = (windows - windows.mean(axis=1, keepdims=True)) / windows.std(axis=1, keepdims=True)
        q = (q - q.mean()) / q.std()
    return np.sqrt(((windows - q) ** 2).sum(axis=1))


def _cid_ce(x, normalize):
    z = (x - x.mean()) / x.std() if normalize else x
    return np.sqrt(np.sum(np.diff(z) ** 2))


@pytest.mark.parametrize("plan, reference", [
    ({"cid_ce": [{"normalize": np.True_}]}, lambda x: _cid_ce(x, True)),
    ({"cid_ce": [{"normalize": np.array(True)}]}, lambda x: _cid_ce(x, True)),
    ({"query_similarity_count": [{"query": [0.0, 1.0, 2.0, 1.0], "threshold": 4.0, "normalize": np.False_}]},
     lambda x: np.sum(_sliding_distances(x, [0.0, 1.0, 2.0, 1.0], False) <= 4.0)),
], ids=["cid_ce normalize NumPy true", "cid_ce normalize 0-d array", "query_similarity_count normalize NumPy false"])
def test_numpy_flags_are_read_as_the_flags_they_are(plan, reference):
    x = SERIES[2]
    got = varlind.extract([x], plan=plan).iloc[0, 0]
    assert got == pytest.approx(reference(x), rel=1e-12)


def test_change_quantiles_takes_a_numpy_flag_as_its_value():
    base = {"ql": 0.2, "qh": 0.8, "f_agg": "mean"}
    flags = {"python true": True, "numpy true": np.True_, "python false": False, "numpy false": np.False_}
    got = {k: varlind.extract(SERIES, plan={"change_quantiles": [dict(base, isabs=v)]}).to_numpy()
           for k, v in flags.items()}
    assert np.array_equal(got["numpy true"], got["python true"], equal_nan=True)
    assert np.array_equal(got["numpy false"], got["python false"], equal_nan=True)
    assert not np.array_equal(got["python true"], got["python false"], equal_nan=True)


@pytest.mark.parametrize("lag", [2**63 - 512, 2**63 - 2, 2**63 - 1], ids=["2**63 - 512", "2**63 - 2", "2**63 - 1"])
def test_the_largest_64_bit_integers_pass(lag):
    plan = {"autocorrelation": [{"lag": lag}]}
    varlind.validate_plan(plan)
    assert varlind.extract(SERIES, plan=plan).shape == (len(SERIES), 1)


def _through_dask(function, frame, **kwargs):
    dd = pytest.importorskip("dask.dataframe")
    import varlind.dask

    lazy = getattr(varlind.dask, function)(dd.from_pandas(frame, npartitions=1), **kwargs)
    return lazy.compute(scheduler="synchronous").drop(columns=["position"], errors="ignore")


def _through_sklearn(frame, plan):
    pytest.importorskip("sklearn")
    from varlind.sklearn import FeatureExtractor

    return FeatureExtractor(plan=plan, n_threads=1, impute=False).set_output(transform="pandas").fit_transform(frame)


PATHS = {
    "extract": lambda frame, plan: varlind.extract(frame, plan=plan),
    "roll": lambda frame, plan: varlind.roll(frame, window=None, step=len(frame), plan=plan),
    "dask extract": lambda frame, plan: _through_dask("extract", frame, plan=plan),
    "dask roll": lambda frame, plan: _through_dask("roll", frame, window=None, step=len(frame), plan=plan),
    "scikit-learn": _through_sklearn,
}


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
def test_every_path_that_takes_a_plan_reads_numpy_values_alike(path):
    x = SERIES[1]
    frame = pd.DataFrame({"id": "s", "value": x})
    plan = {"cid_ce": [{"normalize": np.True_}], "quantile": [{"q": np.array(0.25)}]}
    got = path(frame, plan)
    assert list(got.columns) == ["cid_ce__normalize_true", "quantile__q_0.25"]
    assert got.to_numpy().reshape(-1).tolist() == pytest.approx([_cid_ce(x, True), np.quantile(x, 0.25)],
                                                                 rel=1e-12)
