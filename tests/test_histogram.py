"""binned_entropy: the Shannon entropy of the equal-width histogram, with the
bin edges of numpy.histogram."""
import math

import numpy as np
import pytest

from support import I64_MAX, INF, NAN, calc, histogram_entropy, same


@pytest.mark.parametrize(
    "x, params, expected",
    [
        (list(range(10)), {"max_bins": 10}, math.log(10)),
        # edges 0, 1.5, 3: the maximum goes to the last bin
        ([0, 1, 2, 3], {"max_bins": 2}, math.log(2)),
        ([4.0] * 6, {"max_bins": 5}, -0.0),  # all in one bin
        (list(range(10)), {}, -0.0),  # no bins
        (list(range(10)), {"max_bins": -4}, -0.0),
        ([1.0, NAN, 2.0], {"max_bins": 5}, NAN),
        ([1.0, INF, 2.0], {"max_bins": 5}, -0.0),  # nothing counted
        ([-INF, 1.0], {"max_bins": 5}, -0.0),
        ([], {"max_bins": 5}, NAN),
        ([3.5], {"max_bins": 1}, -0.0),
    ],
    ids=["ten bins", "two bins", "constant", "no bins", "negative bins", "nan", "inf", "-inf",
         "empty", "one value"],
)
def test_binned_entropy_cases(x, params, expected):
    got = calc("binned_entropy", x, [params])[0]
    assert same(got, expected) or got == pytest.approx(expected, rel=1e-15)


def test_binned_entropy_matches_numpy_histogram():
    rng = np.random.default_rng(6)
    for n in (1, 2, 5, 37, 1000):
        for x in (rng.normal(size=n), rng.integers(0, 4, size=n).astype(float), np.arange(n) * 0.1):
            bins = (1, 2, 3, 7, 10, 33, 100, 4 * n + 64, 4 * n + 65, 10**5)
            got = calc("binned_entropy", x, [{"max_bins": b} for b in bins])
            expected = [histogram_entropy(x, b) for b in bins]
            np.testing.assert_allclose(got, expected, rtol=1e-13, atol=0)


def test_binned_entropy_with_huge_bins_counts_each_distinct_value_once():
    x = np.array([0.5, 0.25, 0.25, 1.0, 0.75, 0.75, 0.75, 0.0])
    p = np.array([1, 2, 1, 3, 1]) / 8  # 0, 0.25, 0.5, 0.75, 1 in separate bins
    assert calc("binned_entropy", x, [{"max_bins": I64_MAX}])[0] == pytest.approx(
        -np.sum(p * np.log(p)), rel=1e-15)
