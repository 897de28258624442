"""`varlind.dask.extract` on a local cluster of two worker processes, against
`varlind.extract` on the same data."""

import logging

import numpy as np
import pandas as pd
import pytest

import _varlind_rs
from support import subprocess_env

import varlind

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
import varlind.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # The worker processes must import what this interpreter does.
    patch = pytest.MonkeyPatch()
    patch.setenv("PYTHONPATH", subprocess_env()["PYTHONPATH"])
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    try:
        with distributed.Client(cluster) as c:
            yield c
    finally:
        cluster.close()
        patch.undo()


@pytest.fixture(scope="module")
def table():
    """40 series of 1..80 values in shuffled rows; `t` orders each series."""
    rng = np.random.default_rng(5)
    rows = [(f"s{i:02d}", t, float(v))
            for i in range(40) for t, v in enumerate(rng.normal(size=int(rng.integers(1, 80))))]
    frame = pd.DataFrame(rows, columns=["id", "t", "value"])
    return frame.sample(frac=1, random_state=7).reset_index(drop=True)


@pytest.mark.parametrize("sort", ["t", None], ids=["sorted by t", "table order"])
def test_dask_matches_pandas(client, table, sort):
    table = table if sort else table.drop(columns="t")  # a column without a role is an error
    ddf = dd.from_pandas(table, npartitions=4)
    lazy = varlind.dask.extract(ddf, id="id", value="value", sort=sort, plan="default")
    expected = varlind.extract(table, sort=sort, plan="default").sort_index()
    assert isinstance(lazy, dd.DataFrame) and list(lazy.columns) == list(expected.columns)
    got = lazy.compute().sort_index()
    assert list(got.index) == list(expected.index)
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_index_type=False)


@pytest.mark.parametrize("missing", ["propagate", "drop"])
def test_dask_kinds_match_pandas(client, table, missing):
    # Two channels per id, some values missing; a partition may hold only
    # some of the kinds, and an id may lack one.
    frame = table.assign(sensor=np.where(np.arange(len(table)) % 3 == 0, "hum", "temp"))
    frame.loc[frame.index % 7 == 0, "value"] = np.nan
    frame = frame.drop(columns="t")
    lazy = varlind.dask.extract(dd.from_pandas(frame, npartitions=5), kind="sensor", plan="minimal",
                                missing=missing)
    expected = varlind.extract(frame, kind="sensor", plan="minimal", missing=missing).sort_index()
    assert list(lazy.columns) == list(expected.columns)
    pd.testing.assert_frame_equal(lazy.compute().sort_index(), expected, check_exact=True,
                                  check_index_type=False)


def test_dask_wide_table_matches_pandas(client, table):
    wide = table.assign(other=-2.0 * table["value"] + table["t"])
    wide.loc[wide.index % 5 == 0, "other"] = np.nan
    lazy = varlind.dask.extract(dd.from_pandas(wide, npartitions=3), value=None, sort="t", plan="minimal",
                                missing="drop")
    expected = varlind.extract(wide, value=None, sort="t", plan="minimal", missing="drop").sort_index()
    assert list(lazy.columns) == list(expected.columns) and expected.columns[0].startswith("value__")
    pd.testing.assert_frame_equal(lazy.compute().sort_index(), expected, check_exact=True,
                                  check_index_type=False)


def test_dask_keeps_ids_of_other_types_apart(client):
    frame = pd.DataFrame({"id": [1, "1", 2, "2", 1], "value": [1.0, 2.0, 3.0, 4.0, 5.0]})
    with pytest.raises(ValueError, match="column 'id' holds values that are not text, such as 1"):
        varlind.dask.extract(dd.from_pandas(frame, npartitions=2), plan="minimal")
    import dask

    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(frame, npartitions=2)
    got = varlind.dask.extract(ddf, plan={"length": [{}]}).compute()
    assert sorted(zip(got.index, got["length"]), key=repr) == sorted(
        [(1, 2.0), ("1", 1.0), (2, 1.0), ("2", 1.0)], key=repr)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"id": "key"}, ValueError, "no id column 'key' in ddf"),
        ({"sort": "time"}, ValueError, "no sort column 'time' in ddf"),
        ({"plan": {"meen": [{}]}}, ValueError, "unknown calculators in plan: 'meen'"),
        ({}, ValueError, "column 't' is neither the id, value, sort nor kind column: pass kind='t'"),
        ({"sort": "t", "plan": {"c3": [{"lag": 2**63}]}, "validate": False}, ValueError,
         "plan entry 'c3': parameter 'lag' is 9223372036854775808, outside the signed 64-bit range"),
        ({"sort": "t", "missing": "zero"}, ValueError, "missing must be 'propagate' or 'drop'"),
        ({"kind": "value", "sort": "t"}, ValueError, "value= and kind= both name column 'value'"),
    ],
    ids=["no id column", "no sort column", "unknown calculator", "a column left over", "plan int beyond int64",
         "unknown missing", "kind is the value"],
)
def test_dask_errors_are_raised_before_computing(table, kwargs, error, message):
    with pytest.raises(error) as err:
        varlind.dask.extract(dd.from_pandas(table, npartitions=2), **kwargs)
    assert message in str(err.value)


def test_dask_needs_a_dask_frame(table):
    with pytest.raises(TypeError, match="ddf must be a Dask DataFrame"):
        varlind.dask.extract(table)


def test_partitions_restore_table_order_after_any_shuffle(table):
    # A shuffle keeps whole series together but promises no row order; the
    # numbering added before it must restore the input order of each series.
    halves = [table.iloc[:200], table.iloc[200:]]
    numbered = [varlind.dask._number_rows(h, {"number": k}) for k, h in enumerate(halves)]
    scrambled = pd.concat(numbered[::-1]).sample(frac=1, random_state=3)
    plan = varlind.plans.resolve_plan("minimal", _varlind_rs.implemented_calculators())
    got = varlind.dask._features(scrambled, "id", "value", None, plan, 1).sort_index()
    expected = varlind.extract(table.drop(columns="t"), plan="minimal").sort_index()
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
