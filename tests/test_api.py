"""`varlind.extract`: every input shape, dtype conversion, ordering, kinds,
plans, progress and the errors for bad input."""

import warnings
from datetime import date, timedelta
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import _varlind_rs
from support import PACKAGE_PATH, expected_row, same_array  # noqa: F401

import varlind
from varlind import plans
from varlind.cli.demo import demo_set
from varlind._core.engine import extract_matrix

MINIMAL = plans.get_plan("minimal", _varlind_rs.implemented_calculators())
MINIMAL_COLUMNS = plans.column_names(MINIMAL)


def numpy_minimal(x):
    """The minimal plan's columns from NumPy: length, mean, std, min, median,
    max and the linear-interpolation quartiles."""
    x = np.asarray(x, dtype=np.float64)
    by_name = {
        "length": float(len(x)), "mean": np.mean(x), "standard_deviation": np.std(x),
        "minimum": np.min(x), "median": np.median(x), "maximum": np.max(x),
        "quantile__q_0.25": np.quantile(x, 0.25), "quantile__q_0.75": np.quantile(x, 0.75),
    }
    return [by_name[c] for c in MINIMAL_COLUMNS]


def long_frame(series, rng, shuffle=True):
    """A long table (id, time, value) of `series`, rows shuffled."""
    rows = [(sid, t, v) for sid, x in series.items() for t, v in enumerate(np.asarray(x).tolist())]
    frame = pd.DataFrame(rows, columns=["id", "time", "value"])
    return frame.sample(frac=1, random_state=int(rng.integers(1 << 31))).reset_index(drop=True) if shuffle else frame


def assert_rows(result, series, plan=MINIMAL):
    for sid, x in series.items():
        assert same_array(result.loc[sid].to_numpy(), expected_row(x, plan)), sid


def test_long_frame_with_sort_matches_numpy(rng):
    series = {"s1": rng.normal(size=30), "s0": np.cumsum(rng.normal(size=12)), "s2": np.array([4.0])}
    frame = long_frame(series, rng)
    result = varlind.extract(frame, sort="time", plan="minimal")
    assert list(result.columns) == MINIMAL_COLUMNS
    assert result.index.name == "id" and list(result.index) == list(dict.fromkeys(frame["id"]))
    assert (result.dtypes == np.float64).all()
    for sid, x in series.items():
        np.testing.assert_allclose(result.loc[sid].to_numpy(), numpy_minimal(x), rtol=1e-12)


def test_without_sort_rows_keep_table_order(rng):
    # "first" and "last" expose the order: the first and last values.
    frame = pd.DataFrame({"id": ["b", "a", "b", "a", "b"], "value": [3.0, 9.0, 1.0, 8.0, 2.0]})
    result = varlind.extract(frame, plan={"first_location_of_maximum": [{}], "length": [{}]})
    assert list(result.index) == ["b", "a"]
    assert result["first_location_of_maximum"].tolist() == [0.0, 0.0]
    assert_rows(result, {"b": [3.0, 1.0, 2.0], "a": [9.0, 8.0]},
                [("first_location_of_maximum", [{}]), ("length", [{}])])


@pytest.mark.parametrize(
    "keys",
    [
        [10, 9, 10, 8, 1],
        [0.5, -0.25, 0.5, -1.0, 3.0],
        pd.to_datetime(["2024-01-10", "2024-01-09", "2024-01-10", "2024-01-08", "2024-01-01"]),
        pd.to_datetime(["2024-01-10", "2024-01-09", "2024-01-10", "2024-01-08", "2024-01-01"]).tz_localize("Europe/Berlin"),
        pd.to_timedelta([10, 9, 10, 8, 1], unit="s"),
        pd.array([10, 9, 10, 8, 1], dtype="Int64"),
        np.array([10, 9, 10, 8, 1], dtype=np.uint64),
        pd.Series([10, 9, 10, 8, 1], dtype=object),
        pd.Series([Decimal(10), Decimal("9.5"), Decimal(10), Decimal(8), Decimal(1)], dtype=object),
        pd.Series([date(2024, 1, d) for d in (10, 9, 10, 8, 1)], dtype=object),
        pd.Series([timedelta(seconds=s) for s in (10, 9, 10, 8, 1)], dtype=object),
    ],
    ids=["int", "float", "datetime", "datetime with zone", "timedelta", "nullable int", "uint64", "object ints",
         "object decimals", "object dates", "object durations"],
)
def test_sort_column_kinds(keys):
    # Series "a" is rows 0..3; rows 0 and 2 tie and keep table order.
    frame = pd.DataFrame({"id": ["a", "a", "a", "a", "b"], "t": keys, "value": [1.0, 2.0, 3.0, 4.0, 5.0]})
    plan = {"first_location_of_minimum": [{}], "last_location_of_maximum": [{}], "length": [{}]}
    result = varlind.extract(frame, sort="t", plan=plan)
    assert_rows(result, {"a": [4.0, 2.0, 1.0, 3.0], "b": [5.0]}, plans.check_plan(plan))


@pytest.mark.parametrize(
    "column",
    [
        np.array([1, 2, 3, 4], dtype=np.float32),
        np.array([1, 2, 3, 4], dtype=np.int16),
        np.array([1, 2, 3, 4], dtype=np.uint64),
        np.array([True, False, True, True]),
        pd.array([1, None, 3, 4], dtype="Int64"),
        pd.array([1.0, None, 3.0, 4.0], dtype="Float64"),
        pd.array([True, None, True, True], dtype="boolean"),
        pd.Series([1, None, 3.0, 4], dtype=object),
        pd.Series([1.0, None, 3.0, 4.0], dtype="float64[pyarrow]"),
    ],
    ids=["float32", "int16", "uint64", "bool", "Int64 with NA", "Float64 with NA", "boolean with NA",
         "object with None", "arrow float with null"],
)
def test_value_dtypes_convert_to_float64_with_missing_as_nan(column):
    frame = pd.DataFrame({"id": [7, 7, 7, 7], "value": column})
    result = varlind.extract(frame, plan={"sum_values": [{}], "length": [{}], "maximum": [{}]})
    want = pd.Series(column).astype(object).where(pd.notna(pd.Series(column)), np.nan).astype(float)
    assert result.index.tolist() == [7]
    assert_rows(result, {7: want.to_numpy()}, [("sum_values", [{}]), ("length", [{}]), ("maximum", [{}])])


@pytest.mark.parametrize(
    "cells",
    [
        [1, None, 3.0, 4],
        [Decimal("1.5"), None, 2, pd.NA],
        [True, None, False, True],
        [np.float32(1.5), np.int64(2), np.nan, 7],
        [None, None, None, None],
    ],
    ids=["ints and floats", "decimals and ints", "bools", "NumPy scalars", "all missing"],
)
def test_object_values_convert_alike_in_every_container(cells):
    # Each cell as Python's float() reads it, missing ones as NaN.
    want = [np.nan if v is None or v is pd.NA else float(v) for v in cells]
    # Counts and ranges skip NaN, so they show which cells became what.
    plan = [("length", [{}]), ("count_above", [{"t": 0.5}]), ("count_below", [{"t": 2.5}]),
            ("range_count", [{"min": 1.75, "max": 5}])]
    frame = pd.DataFrame({"id": [0] * len(cells), "value": pd.Series(cells, dtype=object)})
    containers = [frame, {0: pd.Series(cells, dtype=object)}, {0: np.array(cells, dtype=object)},
                  [pd.Index(cells, dtype=object)], [list(cells)]]
    for data in containers:
        assert_rows(varlind.extract(data, plan=plan), {0: want}, plan)


def test_kind_column_gives_a_block_of_columns_per_kind(rng):
    frame = pd.DataFrame({
        "id": [2, 1, 2, 1, 1, 2, 1],
        "kind": ["temp", "temp", "hum", "hum", "temp", "temp", "hum"],
        "value": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
    })
    frame.loc[len(frame)] = [3, "temp", 8.0]  # id 3 has no "hum" samples
    result = varlind.extract(frame, kind="kind", plan="minimal")
    assert list(result.index) == [2, 1, 3]
    assert list(result.columns) == [f"{k}__{c}" for k in ("temp", "hum") for c in MINIMAL_COLUMNS]
    expected = {(2, "temp"): [1.0, 6.0], (2, "hum"): [3.0], (1, "temp"): [2.0, 5.0],
                (1, "hum"): [4.0, 7.0], (3, "temp"): [8.0]}
    for (sid, kind), x in expected.items():
        got = result.loc[sid, [f"{kind}__{c}" for c in MINIMAL_COLUMNS]].to_numpy()
        np.testing.assert_allclose(got, numpy_minimal(x), rtol=1e-12)
    assert result.loc[3, [f"hum__{c}" for c in MINIMAL_COLUMNS]].isna().all()


def test_wide_frame_takes_every_other_column_as_a_kind():
    frame = pd.DataFrame({
        "t": [2, 1, 1, 2, 3],
        "id": ["x", "x", "y", "y", "x"],
        "temp": [20.0, 21.0, 19.0, 18.0, 22.0],
        "hum": pd.array([50, 55, None, 60, 65], dtype="Int64"),
    })
    result = varlind.extract(frame, value=None, sort="t", plan="minimal")
    assert list(result.columns) == [f"{k}__{c}" for k in ("temp", "hum") for c in MINIMAL_COLUMNS]
    assert list(result.index) == ["x", "y"]
    for kind, per_id in {"temp": {"x": [21.0, 20.0, 22.0], "y": [19.0, 18.0]},
                         "hum": {"x": [55.0, 50.0, 65.0], "y": [np.nan, 60.0]}}.items():
        for sid, x in per_id.items():
            got = result.loc[sid, [f"{kind}__{c}" for c in MINIMAL_COLUMNS]].to_numpy()
            assert same_array(got, expected_row(x, MINIMAL)), (kind, sid)


@pytest.mark.parametrize(
    "data, index",
    [
        ({"b": [1.0, 2.0, 4.0], "a": np.arange(5, dtype=np.int32), "c": pd.Series([1.5, None])},
         ["b", "a", "c"]),
        ([np.array([1.0, 2.0, 4.0]), [0, 1, 2, 3, 4], pd.Series([1.5, None])], [0, 1, 2]),
        ((np.array([1.0, 2.0, 4.0]), np.array([], dtype=np.float64)), [0, 1]),
    ],
    ids=["dict", "list", "tuple with an empty series"],
)
def test_dict_and_list_inputs(data, index):
    result = varlind.extract(data, id="series", plan="minimal")
    assert result.index.name == "series" and list(result.index) == index
    items = data.values() if isinstance(data, dict) else data
    for sid, x in zip(index, items):
        x = pd.Series(x, dtype=float).to_numpy()
        assert same_array(result.loc[sid].to_numpy(), expected_row(x, MINIMAL)), sid


def test_two_dimensional_array_is_one_series_per_row(rng):
    data = rng.normal(size=(5, 40)).astype(np.float32)
    result = varlind.extract(data, plan="minimal", n_threads=2)
    assert list(result.index) == [0, 1, 2, 3, 4]
    for i in range(5):
        np.testing.assert_allclose(result.loc[i].to_numpy(), numpy_minimal(data[i].astype(np.float64)),
                                   rtol=1e-12)


def test_three_dimensional_array_is_one_kind_per_channel(rng):
    data = rng.normal(size=(4, 3, 30))
    data[1, 2, :] = 5.0  # a constant channel
    result = varlind.extract(data, plan="minimal")
    assert result.index.name == "id" and list(result.index) == [0, 1, 2, 3]
    assert list(result.columns) == [f"{k}__{c}" for k in "012" for c in MINIMAL_COLUMNS]
    for i in range(4):
        for k in range(3):
            got = result.loc[i, [f"{k}__{c}" for c in MINIMAL_COLUMNS]].to_numpy()
            np.testing.assert_allclose(got, numpy_minimal(data[i, k]), rtol=1e-12)


def test_kinds_of_one_text_are_refused_and_distinct_ids_stay_apart():
    # 1 and "1" are different ids: four series, none merged.
    frame = pd.DataFrame({"id": [1, "1", 2, "2", 1], "value": [1.0, 2.0, 3.0, 4.0, 5.0]})
    result = varlind.extract(frame, plan={"length": [{}], "sum_values": [{}]})
    assert result.index.tolist() == [1, "1", 2, "2"]
    assert result["length"].tolist() == [2, 1, 1, 1] and result["sum_values"].tolist() == [6, 2, 3, 4]
    # As kinds they would give two blocks of columns of the same labels.
    frame["k"] = [1, "1", 1, "1", 1]
    with pytest.raises(ValueError, match="kinds 1 and '1' would both label their columns '1__'"):
        varlind.extract(frame.assign(id=0), kind="k", plan="minimal")


def drop_nan(x):
    x = np.asarray(x, dtype=np.float64)
    return x[~np.isnan(x)]


SERIES_WITH_GAPS = [np.array([1.0, np.nan, 4.0, -2.0, np.inf, np.nan, 0.5]),
                    np.array([np.nan, np.nan]),
                    np.array([3.0, 2.0, np.nan, 8.0, 1.0, 0.0, 0.0])]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda s: {f"s{i}": x for i, x in enumerate(s)}, lambda s: {f"s{i}": x for i, x in enumerate(s)}),
        (lambda s: np.stack([s[0], s[2]]), lambda s: {0: s[0], 1: s[2]}),
        (lambda s: pd.DataFrame({"id": np.repeat(["a", "b", "c"], [7, 2, 7]), "value": np.concatenate(s)}),
         lambda s: dict(zip("abc", s))),
        (lambda s: np.stack([s[0], s[2]])[None], lambda s: {(0, "0"): s[0], (0, "1"): s[2]}),
        (lambda s: pd.DataFrame({"id": [0] * 7, "x": s[0], "y": s[2]}), lambda s: {(0, "x"): s[0], (0, "y"): s[2]}),
        (lambda s: pd.DataFrame({"id": [5] * 9, "k": ["p"] * 7 + ["q"] * 2, "value": np.concatenate(s[:2])}),
         lambda s: {(5, "p"): s[0], (5, "q"): s[1]}),
    ],
    ids=["dict", "2-D array", "long frame", "3-D array", "wide frame", "kind column"],
)
def test_drop_removes_the_nan_samples_of_every_input_shape(make, expected):
    # Length, the first location of the maximum and the lag-1 autocorrelation
    # all see the gap closed: the samples after it move up.
    plan = [("length", [{}]), ("first_location_of_maximum", [{}]), ("autocorrelation", [{"lag": 1}])]
    data = make(SERIES_WITH_GAPS)
    wide = isinstance(data, pd.DataFrame) and "value" not in data.columns
    kwargs = {"value": None} if wide else {"kind": "k"} if isinstance(data, pd.DataFrame) and "k" in data else {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing to warn about: the NaN are gone
        dropped = varlind.extract(data, plan=plan, missing="drop", **kwargs)
    # Kept, they make one warning that counts them, by NumPy here.
    series = list(expected(SERIES_WITH_GAPS).values())
    held, values = sum(bool(np.isnan(x).any()) for x in series), sum(int(np.isnan(x).sum()) for x in series)
    with pytest.warns(varlind.MissingValueWarning) as caught:
        kept = varlind.extract(data, plan=plan, **kwargs)
    assert len(caught) == 1
    assert str(caught[0].message).startswith(f"{held} series hold {values} NaN values: most features of a series "
                                             'with NaN are NaN; missing="drop" removes the NaN samples')
    columns = plans.column_names(plan)
    for key, x in expected(SERIES_WITH_GAPS).items():
        sid, prefix = key if isinstance(key, tuple) else (key, None)
        labels = columns if prefix is None else [f"{prefix}__{c}" for c in columns]
        assert same_array(dropped.loc[sid, labels].to_numpy(), expected_row(drop_nan(x), plan)), key
        assert same_array(kept.loc[sid, labels].to_numpy(), expected_row(x, plan)), key


def test_results_do_not_depend_on_layout(rng):
    # The same series as a 2-D array, a list, a dict and a long table.
    data = rng.normal(size=(6, 25))
    frames = [
        varlind.extract(data),
        varlind.extract(list(data)),
        varlind.extract(dict(enumerate(data))),
        varlind.extract(long_frame(dict(enumerate(data)), rng), sort="time").sort_index(),
    ]
    for other in frames[1:]:
        pd.testing.assert_frame_equal(frames[0], other, check_exact=True, check_index_type=False)


@pytest.mark.parametrize(
    "data",
    [pd.DataFrame({"id": pd.Series([], dtype=str), "value": pd.Series([], dtype=float)}), [], np.empty((0, 3))],
    ids=["empty frame", "empty list", "no rows"],
)
def test_empty_input_gives_an_empty_table(data):
    result = varlind.extract(data, plan="minimal")
    assert result.shape == (0, len(MINIMAL_COLUMNS)) and list(result.columns) == MINIMAL_COLUMNS


def test_default_plan_and_progress_bar(capsys):
    ids, values, offsets = demo_set(23)
    plan = plans.get_plan("default", _varlind_rs.implemented_calculators())
    whole = extract_matrix(values, offsets, plan)
    chunked = extract_matrix(values, offsets, plan, n_threads=1, progress=True, chunk=7)
    assert same_array(whole, chunked)
    assert "23/23" in capsys.readouterr().err
    series = {sid: values[offsets[i]:offsets[i + 1]] for i, sid in enumerate(ids)}
    result = varlind.extract(series, progress=True)
    assert list(result.columns) == plans.column_names(plan) and same_array(result.to_numpy(), whole)
    assert "23/23" in capsys.readouterr().err


@pytest.mark.parametrize(
    "data, kwargs, error, message",
    [
        (pd.DataFrame({"key": [1], "value": [1.0]}), {}, ValueError, "no id column 'id' in data (columns: 'key', 'value')"),
        (pd.DataFrame({"value": [1.0]}, index=pd.Index([1], name="id")), {}, ValueError, "pass data.reset_index()"),
        (pd.DataFrame({"id": [1], "value": [1.0]}), {"sort": "t"}, ValueError, "no sort column 't'"),
        (pd.DataFrame({"id": ["a", None], "value": [1.0, 2.0]}), {}, ValueError, "id column 'id' has a missing value in row 1"),
        (pd.DataFrame({"id": [1, 1], "value": ["1", "x"]}, index=[5, 6]), {}, TypeError,
         "value column 'value' must hold numbers; row 0 (index 5) holds '1'"),
        (pd.DataFrame({"id": [1, 1], "value": pd.to_datetime(["2024-01-01"] * 2)}), {}, TypeError, "must hold numbers, not datetime64"),
        (pd.DataFrame({"id": [1, 1, 1], "t": [10, None, 8], "value": [1.0, 2, 3]}), {"sort": "t"}, ValueError,
         "sort column 't' has a missing value in row 1"),
        (pd.DataFrame({"id": [1, 1, 1], "t": ["10", "9", "8"], "value": [1.0, 2, 3]}), {"sort": "t"}, TypeError,
         "sort column 't' must hold numbers or datetimes; row 0 holds '10'"),
        (pd.DataFrame({"id": [1, 1], "t": [3, "x"], "value": [1.0, 2]}), {"sort": "t"}, TypeError, "row 1 holds 'x'"),
        (pd.DataFrame({"id": [1], "value": [1.0]}), {"sort": "value"}, ValueError, "value= and sort= both name column 'value'"),
        (pd.DataFrame({"id": [1], "value": [1.0], "k": ["a"]}), {"value": None, "kind": "k"}, ValueError, "kind= needs a long table"),
        (pd.DataFrame({"id": [1]}), {"value": None}, ValueError, "but there is none"),
        (pd.DataFrame({"id": [1], "k": [None], "value": [1.0]}), {"kind": "k"}, ValueError, "kind column 'k' has a missing value"),
        (np.arange(4.0), {}, ValueError, "must be 2-D"),
        (np.array([["a", "b"]]), {}, TypeError, "must hold numbers"),
        ([1.0, 2.0], {}, TypeError, "data[0] must be a 1-D array of numbers, not float"),
        ([[[1.0]]], {}, ValueError, "data[0] must be one-dimensional"),
        ({"a": ["x", 1.0]}, {}, TypeError, "data['a'] must hold numbers; row 0 holds 'x'"),
        ({"a": pd.Series([1, "x"], index=[5, 6], dtype=object)}, {}, TypeError,
         "data['a'] must hold numbers; row 1 (index 6) holds 'x'"),
        ([np.array([1, None, 2j], dtype=object)], {}, TypeError, "data[0] must hold numbers; row 2 holds 2j"),
        (pd.DataFrame({"id": [1, 1], "value": [1.0, "x"]}, index=pd.Index([7, None], dtype="Int64")), {}, TypeError,
         "value column 'value' must hold numbers; row 1 (index <NA>) holds 'x'"),
        (pd.DataFrame({"id": [1, 1], "t": pd.Series([True, False], dtype=object), "value": [1.0, 2]}),
         {"sort": "t"}, TypeError, "sort column 't' must hold numbers or datetimes; row 0 holds True"),
        ({"a": [1.0]}, {"sort": "t"}, TypeError, "sort= applies to DataFrame input only"),
        (pd.Series([1.0]), {}, TypeError, "data must be a pandas DataFrame"),
        ([[1.0]], {"n_threads": -1}, ValueError, "n_threads must be 0"),
        ([[1.0]], {"n_threads": 1.5}, TypeError, "n_threads must be an integer"),
        ([[1.0]], {"plan": "huge"}, ValueError, "unknown plan 'huge'"),
        ([[1.0]], {"plan": {"meen": [{}]}}, ValueError, "unknown calculators in plan: 'meen'"),
        (pd.DataFrame({"id": [1, 1], "channel": ["a", "b"], "value": [1.0, 2.0]}), {}, ValueError,
         "column 'channel' is neither the id, value, sort nor kind column: pass kind='channel'"),
        (pd.DataFrame({"id": [1], "t": [0], "u": [1], "value": [1.0]}), {}, ValueError,
         "columns 't', 'u' are neither the id, value, sort nor kind column"),
        (pd.DataFrame({"id": [[1], [1]], "value": [1.0, 2.0]}), {}, TypeError,
         "id column 'id' must hold numbers, text or other hashable values; row 0 holds [1]"),
        (pd.DataFrame({"id": [0, 0], "k": [{"a": 1}, "x"], "value": [1.0, 2.0]}), {"kind": "k"}, TypeError,
         "kind column 'k' must hold numbers, text or other hashable values; row 0 holds {'a': 1}"),
        ({"a": [1.0, Decimal("sNaN")]}, {}, ValueError,
         "data['a'] must hold numbers that convert to float64; row 1 holds Decimal('sNaN'), a signalling NaN"),
        (pd.DataFrame({"id": [0, 0], "value": pd.Series([2.5, 10**400], dtype=object)}), {}, ValueError,
         "value column 'value' must hold numbers that convert to float64; row 1 holds "
         f"1{'0' * 23}...{'0' * 8} (401 characters) (int too large to convert to float)"),
        ([[1.0]], {"plan": {"autocorrelation": [{"lag": 1}, {"lag": 2**64}]}, "validate": False}, ValueError,
         "plan entry 'autocorrelation': parameter 'lag' is 18446744073709551616, outside the signed 64-bit range"),
        ([[1.0]], {"plan": {"number_peaks": [{"n": -(2**63) - 1}]}, "validate": False}, ValueError,
         "plan entry 'number_peaks': parameter 'n' is -9223372036854775809"),
        ([[1.0]], {"missing": "skip"}, ValueError, "missing must be 'propagate' or 'drop', not 'skip'"),
        (np.zeros((2, 2, 2, 2)), {}, ValueError, "a NumPy array must be 2-D (one series per row) or 3-D"),
    ],
    ids=["no id column", "id is the index", "no sort column", "missing id", "text values",
         "datetime values", "missing sort key", "text sort keys", "mixed sort keys", "same column twice",
         "kind with wide", "wide without kinds", "missing kind", "1-D array", "text array",
         "list of numbers", "nested too deep", "text in dict", "text in an object Series",
         "complex in an object array", "text at a missing index label", "bool sort keys", "sort with dict",
         "series",
         "negative threads", "fractional threads", "unknown plan", "unknown calculator",
         "a column left over", "two columns left over", "list ids", "dict kinds", "signalling NaN",
         "int beyond float64", "plan int beyond int64", "plan int below int64", "unknown missing", "4-D array"],
)
def test_bad_input_is_named(data, kwargs, error, message):
    with pytest.raises(error) as err:
        varlind.extract(data, **kwargs)
    assert message in str(err.value)
