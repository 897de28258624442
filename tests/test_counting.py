import math

import numpy as np
import pytest

from support import I64_MAX, I64_MIN, INF, NAN, calc, same


SINGLE = [
    ("count_above_mean", [1, 2, 3, 4], 2.0),
    ("count_below_mean", [1, 2, 3, 4], 2.0),
    ("count_above_mean", [], 0.0),
    ("count_below_mean", [], 0.0),
    ("count_above_mean", [1, NAN], 0.0),
    ("count_below_mean", [1, NAN], 0.0),
    ("count_above_mean", [2, 2, 2], 0.0),
    ("has_duplicate", [1, 2, 3], 0.0),
    ("has_duplicate", [1, 2, 2], 1.0),
    ("has_duplicate", [NAN, NAN], 1.0),
    ("has_duplicate", [NAN, 1], 0.0),
    ("has_duplicate", [0.0, -0.0], 1.0),
    ("has_duplicate", [], 0.0),
    ("has_duplicate_max", [3, 1, 3], 1.0),
    ("has_duplicate_max", [3, 1, 2], 0.0),
    ("has_duplicate_max", [3, NAN, 3], 0.0),
    ("has_duplicate_max", [], 0.0),
    ("has_duplicate_max", [-0.0, 0.0], 1.0),
    ("has_duplicate_min", [1, 3, 1], 1.0),
    ("has_duplicate_min", [1, 3, 2, 3], 0.0),
    ("has_duplicate_min", [1, NAN, 1], 0.0),
    ("has_duplicate_min", [], 0.0),
    ("ratio_value_number_to_time_series_length", [1, 1, 2, 3], 0.75),
    ("ratio_value_number_to_time_series_length", [NAN, NAN, 1], 2 / 3),
    ("ratio_value_number_to_time_series_length", [0.0, -0.0], 0.5),
    ("ratio_value_number_to_time_series_length", [], NAN),
    ("percentage_of_reoccurring_values_to_all_values", [1, 1, 2, 3], 1 / 3),
    ("percentage_of_reoccurring_values_to_all_values", [1, 1, 2, NAN, NAN], 2 / 3),
    ("percentage_of_reoccurring_values_to_all_values", [], NAN),
    ("percentage_of_reoccurring_datapoints_to_all_datapoints", [1, 1, 2, 3, NAN], 0.4),
    ("percentage_of_reoccurring_datapoints_to_all_datapoints", [NAN, NAN], 0.0),
    ("percentage_of_reoccurring_datapoints_to_all_datapoints", [1, NAN, 1, NAN], 0.5),
    ("percentage_of_reoccurring_datapoints_to_all_datapoints", [], NAN),
    ("sum_of_reoccurring_values", [1, 1, 2, 3, 3, 3], 4.0),
    ("sum_of_reoccurring_data_points", [1, 1, 2, 3, 3, 3], 11.0),
    ("sum_of_reoccurring_values", [1, 2], 0.0),
    ("sum_of_reoccurring_data_points", [1, 2], 0.0),
    # Plain sum from -0.0 of w * value: all-negative singles keep -0.0.
    ("sum_of_reoccurring_values", [-1, -2], -0.0),
    ("sum_of_reoccurring_values", [], -0.0),
    ("sum_of_reoccurring_data_points", [], -0.0),
    ("sum_of_reoccurring_values", [1, 1, NAN], NAN),
    ("sum_of_reoccurring_data_points", [1, 1, NAN], NAN),
    ("sum_of_reoccurring_values", [NAN, NAN], NAN),
    ("sum_of_reoccurring_data_points", [-0.0, 0.0, -5], -0.0),
    ("sum_of_reoccurring_data_points", [-0.0, 0.0, 5], 0.0),
]


@pytest.mark.parametrize("name, x, expected", SINGLE)
def test_single_valued(name, x, expected):
    r = calc(name, x)
    assert len(r) == 1 and same(r[0], expected)


def test_reoccurrence_matches_numpy_unique():
    rng = np.random.default_rng(11)
    for _ in range(200):
        n = int(rng.integers(1, 30))
        x = rng.integers(-4, 5, n).astype(float)
        x[rng.random(n) < 0.15] = NAN
        vals, counts = np.unique(x, return_counts=True, equal_nan=True)
        finite = ~np.isnan(vals)
        assert calc("ratio_value_number_to_time_series_length", x)[0] == vals.size / n
        assert calc("has_duplicate", x)[0] == float(vals.size != n)
        assert calc("percentage_of_reoccurring_values_to_all_values", x)[0] == np.sum(
            counts >= 2
        ) / len(counts)
        rec = finite & (counts >= 2)
        assert calc("percentage_of_reoccurring_datapoints_to_all_datapoints", x)[
            0
        ] == np.sum(counts[rec]) / n
        if np.all(finite):  # integer values: the sums are exact
            assert calc("sum_of_reoccurring_values", x)[0] == np.sum(vals[counts >= 2])
            assert calc("sum_of_reoccurring_data_points", x)[0] == np.sum(
                (vals * counts)[counts >= 2]
            )
        else:
            assert math.isnan(calc("sum_of_reoccurring_values", x)[0])
            assert math.isnan(calc("sum_of_reoccurring_data_points", x)[0])


def test_duplicate_extremes_match_numpy():
    rng = np.random.default_rng(12)
    for _ in range(100):
        x = rng.integers(0, 5, int(rng.integers(1, 10))).astype(float)
        assert calc("has_duplicate_max", x)[0] == float(np.sum(x == x.max()) >= 2)
        assert calc("has_duplicate_min", x)[0] == float(np.sum(x == x.min()) >= 2)
        assert calc("count_above_mean", x)[0] == np.sum(x > x.mean())
        assert calc("count_below_mean", x)[0] == np.sum(x < x.mean())


# ---------------------------------------------------------------- per-set counters


@pytest.mark.parametrize(
    "name, x, params, expected",
    [
        ("count_above", [1, 2, 3, 4], {"t": 3}, 0.5),
        ("count_below", [1, 2, 3, 4], {"t": 3}, 0.75),
        ("count_above", [1, 2, 3, 4], {}, 0.0),
        ("count_below", [1, 2, 3, 4], {}, 0.0),
        ("count_above", [1, 2, 3, 4], {"t": "3"}, 0.0),
        ("count_above", [], {"t": 0}, NAN),
        ("count_below", [], {"t": 0}, NAN),
        ("count_above", [1, NAN, 3], {"t": 2}, 1 / 3),
        ("count_below", [1, NAN, 3], {"t": 2}, 1 / 3),
        ("count_above", [-0.0, 0.0], {"t": 0.0}, 1.0),
        ("count_above", [1, 2], {"t": True}, 1.0),
        ("count_above", [1, 2], {"t": 1e300}, 0.0),
        ("count_below", [1, 2], {"t": I64_MIN}, 0.0),
        ("count_above", [1, 2], {"t": I64_MAX}, 0.0),
        ("count_above", [INF, 1], {"t": INF}, 0.5),
        ("range_count", [1, 2, 3, 4, 5], {"min": 2, "max": 4}, 2.0),
        ("range_count", [1, 2, 3, 4, 5], {"max": 4}, 0.0),
        ("range_count", [1, 2, 3, 4, 5], {"min": 2}, 0.0),
        ("range_count", [1, 2, 3, 4, 5], {"min": 4, "max": 2}, 0.0),
        ("range_count", [1, 2, 3, 4, 5], {"min": 3, "max": 3}, 0.0),
        ("range_count", [1, NAN, 3], {"min": -1e300, "max": 1e300}, 2.0),
        ("range_count", [1, 2], {"min": I64_MIN, "max": I64_MAX}, 2.0),
        ("range_count", [], {"min": 0, "max": 1}, 0.0),
        ("value_count", [1, 2, 2, NAN], {"value": 2}, 2.0),
        ("value_count", [1, 2, 2, NAN], {}, 1.0),
        ("value_count", [1, 2, 2, NAN], {"value": NAN}, 1.0),
        ("value_count", [1, 2, 2, NAN], {"value": "2"}, 1.0),
        ("value_count", [1, 2, 2, NAN], {"value": True}, 1.0),
        ("value_count", [0.0, -0.0, 1], {"value": 0}, 2.0),
        ("value_count", [1e300, 1e300], {"value": 1e300}, 2.0),
        ("value_count", [], {"value": 1}, 0.0),
        ("value_count", [], {}, 0.0),
    ],
)
def test_per_set(name, x, params, expected):
    r = calc(name, x, [params])
    assert len(r) == 1 and same(r[0], expected)


def test_thresholds_match_numpy():
    rng = np.random.default_rng(13)
    x = rng.normal(size=101).round(1)
    ts = [float(t) for t in rng.normal(size=8).round(1)]
    assert calc("count_above", x, [{"t": t} for t in ts]) == [np.mean(x >= t) for t in ts]
    assert calc("count_below", x, [{"t": t} for t in ts]) == [np.mean(x <= t) for t in ts]
    bounds = [(a, b) for a in ts[:4] for b in ts[4:]]
    assert calc("range_count", x, [{"min": a, "max": b} for a, b in bounds]) == [
        float(np.sum((a <= x) & (x < b))) for a, b in bounds
    ]
    assert calc("value_count", x, [{"value": t} for t in ts]) == [
        float(np.sum(x == t)) for t in ts
    ]
