"""Plans prepared once and remembered: a cached plan must never stand in for
a plan whose content differs."""

import numpy as np
import pytest

import _varlind_rs
from support import PACKAGE_PATH  # noqa: F401  (makes varlind importable)

import varlind
from varlind._core import prepared

X = np.array([0.0, 0.0, 1.0, 0.0, 0.0, 2.0, 1.0])


def test_a_plan_changed_after_a_call_is_a_new_plan():
    plan = {"quantile": [{"q": 0.5}]}
    first = varlind.extract([X], plan=plan)
    plan["quantile"][0]["q"] = 1.0
    plan["mean"] = [{}]
    second = varlind.extract([X], plan=plan)
    assert list(first.columns) == ["quantile__q_0.5"]
    assert list(second.columns) == ["quantile__q_1.0", "mean"]
    assert second.to_numpy().tolist() == [[2.0, 4.0 / 7.0]]


def test_a_list_changed_after_a_call_does_not_reach_the_remembered_plan():
    widths = [1.0, 2.0]
    plan = {"cwt_coefficients": [{"widths": widths, "w": 2.0, "coeff": 2}]}
    first = varlind.extract([X], plan=plan)
    widths[1] = 3.0  # the caller reuses its list: the same dict now asks for another width
    plan["cwt_coefficients"][0]["w"] = 3.0
    varlind.extract([X], plan=plan)
    again = varlind.extract([X], plan={"cwt_coefficients": [{"widths": [1.0, 2.0], "w": 2.0, "coeff": 2}]})
    want = _varlind_rs.compute_feature("cwt_coefficients", X, [{"widths": [1.0, 2.0], "w": 2.0, "coeff": 2}])
    assert again.to_numpy().tolist() == first.to_numpy().tolist() == [want]


@pytest.mark.parametrize(
    "first, second",
    [(1, 1.0), (1, True), (0.0, False), (np.int64(1), 1), ([1, 2], (1, 2))],
    ids=["int and float", "int and bool", "float and bool", "NumPy int and int", "list and tuple"],
)
def test_values_equal_in_python_are_different_plans(first, second):
    module = _varlind_rs
    a = prepared.prepare({"value_count": [{"value": first}]}, module, validate=False)
    b = prepared.prepare({"value_count": [{"value": second}]}, module, validate=False)
    assert a is not b
    assert a.plan[0][1][0]["value"] == first and b.plan[0][1][0]["value"] == second


def test_the_same_plan_is_prepared_once_per_option():
    plan = {"quantile": [{"q": 0.25}], "length": [{}]}
    once = prepared.prepare(plan, _varlind_rs)
    assert prepared.prepare({"quantile": [{"q": 0.25}], "length": [{}]}, _varlind_rs) is once
    assert prepared.prepare(plan, _varlind_rs, names="brackets").columns == ("quantile[q=0.25]", "length")
    assert prepared.prepare("default", _varlind_rs) is prepared.prepare("default", _varlind_rs)


def test_a_plan_that_cannot_be_frozen_is_prepared_each_time():
    class Level(float):
        __hash__ = None  # an object the cache cannot key on

    plan = {"quantile": [{"q": Level(0.5)}]}
    with pytest.raises(prepared._Unfreezable):
        prepared._freeze(object())
    assert prepared.prepare(plan, _varlind_rs).columns == ("quantile__q_0.5",)
    assert varlind.extract([X], plan=plan).to_numpy().tolist() == [[0.0]]


def test_the_cache_stays_bounded():
    for k in range(prepared.CACHED_PLANS + 10):
        prepared.prepare({"number_peaks": [{"n": k + 1}]}, _varlind_rs)
    assert len(prepared._cache) <= prepared.CACHED_PLANS
