"""The module object, its function table and the single-series entry points."""
import copy
import importlib
import math
import inspect
import pickle
import textwrap

import numpy as np
import pytest

import _varlind_rs as m

A = np.array([1.0, 2.0, 3.0])


def test_version_and_reimport():
    assert m.__version__ == "0.1.1"
    assert importlib.import_module("_varlind_rs") is m
    public = [k for k in vars(m) if not k.startswith("__") or k == "__version__"]
    assert public == ["__version__", "compute_feature", "compute_linear_trend_timewise",
                      "implemented_calculators", "extract_batch", "extract_batch_timed",
                      "extract_windows", "extract_batch_into", "InternalFailure", "Plan"]


@pytest.mark.parametrize("name, signature", [
    ("compute_feature", "(name, x, params)"),
    ("compute_linear_trend_timewise", "(hours, x, params)"),
    ("implemented_calculators", "()"),
    ("extract_batch", "(values, offsets, plan, n_threads=0)"),
    ("extract_batch_timed", "(values, offsets, plan)"),
    ("extract_windows", "(values, starts, stops, plan, n_threads=0, *, out=None)"),
    ("extract_batch_into", "(values, offsets, plan, out, n_threads=0)"),
    ("Plan", "(plan)"),
])
def test_text_signatures(name, signature):
    f = getattr(m, name)
    assert str(inspect.signature(f)) == signature
    assert f.__doc__ and not f.__doc__.startswith(name)  # signature lines are stripped


def test_docstrings():
    assert m.compute_feature.__doc__ == (
        "Evaluate one calculator over one signal.\n\n"
        "Returns `None` when the calculator is not implemented here, which is how\n"
        "the Python layer knows to fall back to the reference rather than guess.")
    assert m.extract_batch.__doc__.endswith("Returns a flat row-major matrix of `n_series x total_width`.")
    assert m.extract_batch_timed.__doc__.startswith(
        "As [`extract_batch`], but also reporting how long each plan item took.\n\n"
        "Runs single-threaded on purpose.")
    assert '"what does\neach feature cost"' in m.extract_batch_timed.__doc__
    assert m.extract_windows.__doc__.startswith(
        "Evaluate a whole plan over many windows of one array, in parallel.\n\n"
        "Window i is `values[starts[i]:stops[i]]`.")


def test_implemented_calculators_are_accepted_candidates_in_order():
    names = m.implemented_calculators()
    assert names == sorted(names)
    assert "linear_trend_timewise" not in names and "matrix_profile" not in names
    assert "__supports_f_agg" not in names
    for name in names:
        assert m.compute_feature(name, A, [{}]) is not None


@pytest.mark.parametrize("call, exc, message", [
    (lambda: m.compute_feature("mean", [1.0, 2.0], [{}]), TypeError, "argument 'x': "),
    (lambda: m.compute_feature("mean", A.astype(np.float32), [{}]), TypeError, "argument 'x': "),
    (lambda: m.compute_feature("mean", np.ones((2, 2)), [{}]), TypeError, "argument 'x': "),
    (lambda: m.compute_feature("mean", A.astype(">f8"), [{}]), TypeError, "argument 'x': "),
    (lambda: m.compute_feature("mean", np.arange(6.0)[::2], [{}]), TypeError,
     "The given array is not contiguous"),
    (lambda: m.compute_feature(b"mean", A, [{}]), TypeError, "argument 'name': "),
    (lambda: m.compute_feature("mean", A, 5), TypeError, "argument 'params': "),
    (lambda: m.compute_feature("mean", A, ({},)), TypeError, "argument 'params': "),
    (lambda: m.compute_feature("mean", A, [5]), ValueError, "each parameter entry must be a dict"),
    (lambda: m.compute_feature("mean", A), TypeError,
     "compute_feature() missing 1 required positional argument: 'params'"),
    (lambda: m.compute_feature(), TypeError,
     "compute_feature() missing 3 required positional arguments: 'name', 'x', and 'params'"),
    (lambda: m.compute_feature("mean", A, [], 1), TypeError,
     "compute_feature() takes 3 positional arguments but 4 were given"),
    (lambda: m.compute_feature("mean", A, [], name="mean"), TypeError,
     "compute_feature() got multiple values for argument 'name'"),
    (lambda: m.compute_feature("mean", A, [], y=1), TypeError,
     "compute_feature() got an unexpected keyword argument 'y'"),
    (lambda: m.compute_linear_trend_timewise(A, [1.0], []), TypeError, "argument 'x': "),
    (lambda: m.compute_linear_trend_timewise(A, A, [], 0), TypeError,
     "compute_linear_trend_timewise() takes 3 positional arguments but 4 were given"),
    (lambda: m.implemented_calculators(1), TypeError, "takes no arguments"),
])
def test_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert message in str(info.value)
    if message.startswith("argument"):
        assert str(info.value).startswith(message)


def test_unaligned_array_is_rejected():
    raw = np.zeros(8 * 4 + 1, dtype=np.uint8)
    x = raw[1:].view(np.float64)
    assert not x.flags.aligned
    with pytest.raises(TypeError, match="^argument 'x': "):
        m.compute_feature("mean", x, [{}])


def test_name_encoding_error_passes_unprefixed():
    with pytest.raises(UnicodeEncodeError):
        m.compute_feature("mean\ud800", A, [{}])


def test_keywords_and_fortran_order_accepted():
    assert m.compute_feature(params=[{}], x=A, name="mean") == [2.0]
    assert m.compute_feature("mean", np.asfortranarray(A), [{}]) == [2.0]
    # an empty strided view counts as contiguous; the mean of nothing is NaN
    assert math.isnan(m.compute_feature("mean", np.empty(0)[::-1], [{}])[0])


@pytest.mark.parametrize("name, params, expected", [
    ("mean", [], [2.0]),
    ("mean", [{}, {}], [2.0]),
    ("quantile", [], []),
    ("quantile", [{"q": 0.5}], [2.0]),
    ("quantile", [{"q": 0.0}, {"q": 1.0}], [1.0, 3.0]),
    ("linear_trend_timewise", [{"attr": "slope"}], None),
    ("matrix_profile", [{}], None),
    ("Mean", [{}], None),
    ("mean ", [{}], None),
    ("", [{}], None),
    ("no_such_calculator", [{}], None),
])
def test_result_shapes(name, params, expected):
    assert m.compute_feature(name, A, params) == expected


def test_supports_f_agg_probe():
    sets = [{"f_agg": "mean"}, {"f_agg": "variance"}, {}, {"f_agg": 3}, {"f_agg": "median"},
            {"f_agg": "MEAN"}, {"f_agg": "mean "}, {"f_agg": ""}]
    assert m.compute_feature("__supports_f_agg", A, sets) == [1, 0, 0, 0, 1, 0, 0, 0]
    assert m.compute_feature("__supports_f_agg", np.empty(0), []) == []


def test_input_is_not_modified_and_each_result_is_a_new_list():
    x = np.array([3.0, 1.0, 2.0, -0.0, np.nan])
    before = x.copy()
    first = m.compute_feature("quantile", x, [{"q": 0.5}, {"q": 1.0}])
    second = m.compute_feature("quantile", x, [{"q": 0.5}, {"q": 1.0}])
    assert np.array_equal(x, before, equal_nan=True) and np.signbit(x[3])
    assert type(first) is list and first is not second
    first.append(1.0)
    assert len(second) == 2


def test_internal_failure_is_a_base_exception():
    assert issubclass(m.InternalFailure, BaseException)
    assert not issubclass(m.InternalFailure, Exception)


def test_parameter_dict_mutated_during_conversion():
    class Evil:
        def __init__(self, d):
            self.d = d

        def __index__(self):
            self.d["added"] = 1
            return 1

    d = {}
    d["q"] = Evil(d)
    with pytest.raises(m.InternalFailure):
        m.compute_feature("quantile", A, [d])


def test_sub_interpreter_import_fails():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        # Either this module or NumPy (imported first) turns the interpreter away.
        code = textwrap.dedent("""
            try:
                import _varlind_rs
            except ImportError as e:
                text = str(e).replace("-", "")
                assert "subinterpreter" in text or "sub interpreter" in text, text
            else:
                raise AssertionError("imported")
        """)
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)


# ------------------------------------------------------------------ Plan
# A plan converted once. Its conversion is the batch calls' own: the same
# values, the same errors.

def test_plan_attributes():
    p = m.Plan([("mean", [{}]), ("quantile", [{"q": 0.1}, {"q": 0.9}]), ("nope", [])])
    assert (len(p), p.width) == (3, 3)
    assert repr(p) == "<_varlind_rs.Plan of 3 items, 3 columns: mean, quantile, nope>"
    assert repr(m.Plan([("mean", [{}])] * 5)) == \
        "<_varlind_rs.Plan of 5 items, 5 columns: mean, mean, mean, ...>"
    assert repr(m.Plan([])) == "<_varlind_rs.Plan of 0 items, 0 columns>"
    assert m.Plan(p) is p and m.Plan(plan=[]).width == 0
    with pytest.raises(AttributeError):
        p.width = 4
    with pytest.raises(AttributeError):
        p.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (m.Plan,), {})


class Number:
    """Neither int nor float, with both conversions: read as an int."""

    def __index__(self):
        return 7

    def __float__(self):
        return 7.5


class Unconvertible:
    pass


SHARED = [1, 2, 3]


def test_plan_list_form_shows_the_values_as_converted():
    # Each value as the conversion rules read it: bool before int, integers
    # before floats in a list, NumPy scalars through their conversions, a
    # one-dimensional array as floats, anything else as None.
    p = m.Plan([
        ("quantile", [{"q": 0.5, "flag": True, "n": 3, "text": "abc", "none": None}]),
        ("x", [{"ints": (2, 5), "floats": [2, 5.5], "mixed": [2, None], "empty": []},
               {"np_int": np.int64(4), "np_float": np.float64(0.25), "array": np.array([1.0, 2.5]),
                "obj": Unconvertible(), "dict": {}, "number": Number()}]),
        ("y", [{"shared": SHARED, "again": SHARED}, {"shared": SHARED}]),
    ])
    got = p.to_list()
    assert got == [
        ("quantile", [{"q": 0.5, "flag": True, "n": 3, "text": "abc", "none": None}]),
        ("x", [{"ints": [2, 5], "floats": [2.0, 5.5], "mixed": [], "empty": []},
               {"np_int": 4, "np_float": 0.25, "array": [1.0, 2.5], "obj": None, "dict": None,
                "number": 7}]),
        ("y", [{"shared": [1, 2, 3], "again": [1, 2, 3]}, {"shared": [1, 2, 3]}]),
    ]
    kinds = [type(v) for v in got[0][1][0].values()] + [type(v) for v in got[1][1][1].values()]
    assert kinds == [float, bool, int, str, type(None), int, float, list, type(None), type(None), int]
    assert list(got[0][1][0]) == ["q", "flag", "n", "text", "none"]  # dict order kept
    # One list shared by sets in the plan is one list in the list form.
    y = got[2][1]
    assert y[0]["shared"] is y[0]["again"] is y[1]["shared"]
    assert p.to_list() is not got and p.to_list() == got  # a new list each time


def test_plan_round_trips_through_its_list_form_and_pickle(rng):
    values = rng.normal(size=200)
    offsets = np.array([0, 1, 17, 17, 90, 200], dtype=np.int64)
    plan = [("quantile", [{"q": np.float64(0.3)}, {"q": 0.9}]), ("autocorrelation", [{"lag": np.int64(2)}]),
            ("cwt_coefficients", [{"widths": (2, 5), "coeff": 1, "w": 2}]), ("mean", [{}]),
            ("nope", [{"a": 1}])]
    p = m.Plan(plan)
    for q in (m.Plan(p.to_list()), pickle.loads(pickle.dumps(p)), copy.deepcopy(p), copy.copy(p)):
        assert type(q) is m.Plan and q.to_list() == p.to_list() and q.width == p.width
        a = m.extract_batch_into(values, offsets, p, np.empty((5, p.width)))
        b = m.extract_batch_into(values, offsets, q, np.empty((5, q.width)))
        assert np.array_equal(a.view(np.uint64), b.view(np.uint64))


BAD_PLANS = [
    pytest.param([["mean", [{}]]], ValueError, id="entry not a tuple"),
    pytest.param([("mean", ({},))], ValueError, id="parameters not a list"),
    pytest.param([("mean",)], IndexError, id="entry without parameters"),
    pytest.param([()], IndexError, id="empty entry"),
    pytest.param([(1, [{}])], TypeError, id="name not a str"),
    pytest.param([("mean", [5])], ValueError, id="set not a dict"),
    pytest.param([("mean", [{1: 2}])], TypeError, id="key not a str"),
    pytest.param([("mean", [{"a": 2**63}])], OverflowError, id="int beyond 64 bits"),
    pytest.param([("mean\ud800", [{}])], UnicodeEncodeError, id="name not encodable"),
    pytest.param([("mean", [{"a": "\ud800"}])], UnicodeEncodeError, id="value not encodable"),
    pytest.param([("mean", [{}]), ("quantile", [{"q": 0.5}, "q"])], ValueError,
                 id="a bad set after good items"),
]


@pytest.mark.parametrize("plan, exc", BAD_PLANS)
def test_plan_refuses_what_a_batch_refuses(plan, exc):
    with pytest.raises(exc) as batch:
        m.extract_batch(A, np.array([0, 3], dtype=np.int64), plan)
    with pytest.raises(exc) as prepared:
        m.Plan(plan)
    assert type(prepared.value) is type(batch.value) is exc
    assert str(prepared.value) == str(batch.value)


@pytest.mark.parametrize("args, kwargs, message", [
    ((("mean", [{}]),), {}, "argument 'plan': expected a list, got tuple"),
    (("mean",), {}, "argument 'plan': expected a list, got str"),
    ((), {}, "Plan() missing required argument 'plan'"),
    (([], []), {}, "Plan() takes at most 1 argument"),
    ((), {"plans": [], "plan": []}, "Plan() takes at most 1 keyword argument"),
], ids=["a tuple", "a name", "no plan", "two plans", "unknown keyword"])
def test_plan_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        m.Plan(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_plan_values_are_converted_once():
    calls = []

    class Counted:
        def __index__(self):
            calls.append(1)
            return 1

    p = m.Plan([("quantile", [{"q": 0.5, "k": Counted()}])])
    for _ in range(3):
        m.extract_batch_into(A, np.array([0, 3], dtype=np.int64), p, np.empty((1, 1)))
        m.extract_windows(A, np.array([0]), np.array([3]), p)
    assert len(calls) == 1
