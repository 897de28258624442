"""The dispatcher's name table: which names are accepted, in which order, and
the two result shapes."""
import numpy as np
import pytest

import _varlind_rs as m
from support import PER_SET, SINGLE_VALUED, calc, same

IMPLEMENTED = m.implemented_calculators()


def test_registry_lists_accepted_names_in_byte_order():
    assert len(SINGLE_VALUED) == len(PER_SET) == 37 and not SINGLE_VALUED & PER_SET
    assert IMPLEMENTED == sorted(IMPLEMENTED, key=str.encode)
    # Every accepted name has its body: 74 of the 76 candidates, without
    # "linear_trend_timewise" (served by its own entry point) and
    # "matrix_profile".
    assert IMPLEMENTED == sorted(SINGLE_VALUED | PER_SET)


@pytest.mark.parametrize("name", sorted(SINGLE_VALUED & set(IMPLEMENTED)))
def test_single_valued_ignore_parameter_sets(name):
    x = [1.5, -2.0, 3.25, 7.0, 0.5, 3.25, -1.0, 2.0]
    base = calc(name, x, [])
    assert len(base) == 1
    for sets in ([{}], [{}, {}, {}], [{"q": 0.3, "r": 2, "lag": 1, "m": 2}]):
        got = calc(name, x, sets)
        assert len(got) == 1 and same(got[0], base[0])


@pytest.mark.parametrize("name", sorted(PER_SET & set(IMPLEMENTED)))
def test_per_set_one_value_per_set(name):
    x = [1.5, -2.0, 3.25, 7.0, 0.5, 3.25, -1.0, 2.0]
    assert calc(name, x, []) == []
    assert len(calc(name, x, [{}, {}, {}])) == 3
    assert len(calc(name, [], [{}, {}])) == 2


def test_batch_columns_follow_the_result_shapes():
    x = np.array([1.0, 2.0, 4.0])
    flat, rows, cols = m.extract_batch(x, np.array([0, 3]), [
        ("mean", []), ("mean", [{}, {}]), ("quantile", [{"q": 0.0}, {"q": 1.0}])])
    assert (rows, cols) == (1, 4)
    assert flat[0] == 7 / 3 and np.isnan(flat[1]) and flat[2:] == [1.0, 4.0]
