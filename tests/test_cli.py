"""The `varlind` command and its helpers: packing, plans, output, errors."""

import csv
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _varlind_rs

EXTRA_PATH = []
try:
    import varlind  # noqa: F401
except ImportError:  # a source tree without the package installed
    EXTRA_PATH.append(str(Path(__file__).resolve().parents[1] / "python"))
    sys.path.insert(0, EXTRA_PATH[0])

from varlind import cli, plans
from varlind.demo import demo_set
from varlind.table import InputError, pack_long, read_long_table, write_matrix

ACCEPTED_NAMES = 74
NOT_CALCULATORS = {"linear_trend_timewise", "matrix_profile"}


def run_cli(*args, cwd=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [*EXTRA_PATH, env.get("PYTHONPATH")] if p)
    return subprocess.run(
        [sys.executable, "-m", "varlind", *args], capture_output=True, text=True, cwd=cwd, env=env
    )


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def write_csv(path, header, rows):
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows([header, *rows])


def expected_row(x, plan):
    """The row that per-series compute_feature gives for `plan`."""
    row = []
    for name, sets in plan:
        r = _varlind_rs.compute_feature(name, np.ascontiguousarray(x, dtype=np.float64), sets)
        row += (list(r) + [math.nan] * len(sets))[: len(sets)]
    return row


def same(a, b):
    return np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)


# --- packing ---------------------------------------------------------------


@pytest.mark.parametrize(
    "sort_keys, ids, values, offsets",
    [
        (None, ["b", "a", "c"], [1, 3, 2, 5, 4], [0, 2, 4, 5]),
        # sorted within each id; rows 1 and 4 tie on key 2 and keep table order
        ([3, 2, 1, 0, 2], ["b", "a", "c"], [3, 1, 2, 5, 4], [0, 2, 4, 5]),
        (["2024-03", "2024-01", "2024-02", "x", "2023-12"], ["b", "a", "c"], [3, 1, 5, 2, 4], [0, 2, 4, 5]),
    ],
)
def test_pack_long_groups_by_first_appearance(sort_keys, ids, values, offsets):
    got_ids, got_values, got_offsets = pack_long(["b", "a", "b", "c", "a"], [1, 2, 3, 4, 5], sort_keys)
    assert got_ids == ids
    assert got_values.dtype == np.float64 and got_values.flags.c_contiguous
    assert got_offsets.dtype == np.int64
    assert got_values.tolist() == values and got_offsets.tolist() == offsets


def test_pack_long_empty_table():
    ids, values, offsets = pack_long([], [])
    assert ids == [] and values.size == 0 and offsets.tolist() == [0]


def test_read_csv_numeric_sort_column_and_missing_values(tmp_path):
    # "10" must sort after "9": the sort column is compared as numbers.
    path = tmp_path / "in.csv"
    write_csv(path, ["t", "value", "id"], [["10", "1", "7"], ["9", "2", "7"], ["1", "", "8"], ["2", "nan", "8"]])
    ids, values, offsets = read_long_table(str(path), "id", "value", "t")
    assert ids == ["7", "8"]
    assert values[:2].tolist() == [2.0, 1.0] and np.isnan(values[2:]).all()
    assert offsets.tolist() == [0, 2, 4]


# --- plans and column names ------------------------------------------------


@pytest.mark.parametrize(
    "name, params, label",
    [
        ("mean", {}, "mean"),
        ("quantile", {"q": 0.1}, "quantile[q=0.1]"),
        ("energy_ratio_by_chunks", {"segment_focus": 0, "num_segments": 10},
         "energy_ratio_by_chunks[num_segments=10,segment_focus=0]"),
        ("cwt_coefficients", {"widths": (2, 5), "coeff": 3, "w": 5},
         "cwt_coefficients[coeff=3,w=5,widths=(2,5)]"),
        ("cid_ce", {"normalize": True}, "cid_ce[normalize=True]"),
        ("fft_coefficient", {"attr": "abs", "coeff": 2}, "fft_coefficient[attr=abs,coeff=2]"),
    ],
)
def test_column_name(name, params, label):
    assert plans.column_name(name, params) == label


def test_default_plan_covers_every_calculator_with_distinct_columns():
    names = [name for name, _ in plans.DEFAULT_PLAN]
    assert len(names) == len(set(names)) == ACCEPTED_NAMES
    assert not NOT_CALCULATORS & set(names)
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
    matrix = cli.extract_matrix(values, offsets, plan)
    dead = [c for c, col in zip(plans.column_names(plan), matrix.T) if np.isnan(col).all()]
    assert dead == []


def test_get_plan_filters_in_plan_order():
    implemented = ["quantile", "mean", "no_such_calculator"]
    assert plans.get_plan("minimal", implemented) == [
        item for item in plans.MINIMAL_PLAN if item[0] in ("mean", "quantile")
    ]
    with pytest.raises(ValueError):
        plans.get_plan("huge")


# --- extraction ------------------------------------------------------------


def test_chunked_extraction_equals_one_call(capsys):
    ids, values, offsets = demo_set(23)
    plan = plans.get_plan("minimal", _varlind_rs.implemented_calculators())
    whole = cli.extract_matrix(values, offsets, plan)
    chunked = cli.extract_matrix(values, offsets, plan, n_threads=1, progress=True, chunk=7)
    assert whole.shape == (23, plans.plan_width(plan)) and same(whole, chunked)
    assert "23/23 series" in capsys.readouterr().err


def test_demo_is_deterministic_and_varied():
    a, b = demo_set(40), demo_set(40)
    assert a[0] == b[0] and same(a[1], b[1]) and a[2].tolist() == b[2].tolist()
    lengths = np.diff(a[2])
    assert lengths.min() >= 50 and lengths.max() <= 500
    assert len({i.rsplit("_", 1)[0] for i in a[0]}) == 7


def test_extract_csv_matches_compute_feature(tmp_path):
    rng = np.random.default_rng(3)
    series = {"s1": rng.normal(size=30), "s0": np.cumsum(rng.normal(size=12)), "s2": np.array([4.0])}
    rows = [[sid, str(t), repr(v)] for sid, x in series.items() for t, v in enumerate(x.tolist())]
    rng.shuffle(rows)  # the sort column restores the order within each id
    write_csv(tmp_path / "in.csv", ["key", "time", "reading"], rows)
    result = run_cli(
        "extract", "in.csv", "-o", "out.csv", "--plan", "minimal", "--id-column", "key",
        "--value-column", "reading", "--sort-column", "time", "--threads", "2", cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    header, body = read_csv(tmp_path / "out.csv")
    plan = plans.get_plan("minimal", _varlind_rs.implemented_calculators())
    assert header == ["key", *plans.column_names(plan)]
    first_seen = list(dict.fromkeys(r[0] for r in rows))
    assert [r[0] for r in body] == first_seen
    for r in body:
        assert same([float(v) for v in r[1:]], expected_row(series[r[0]], plan)), r[0]


def test_extract_to_stdout_with_profile_on_stderr(tmp_path):
    write_csv(tmp_path / "in.csv", ["id", "value"], [["a", "1"], ["a", "3"], ["b", "2"]])
    result = run_cli("extract", str(tmp_path / "in.csv"), "--plan", "minimal", "--profile")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("id,") and [l.split(",")[0] for l in lines[1:]] == ["a", "b"]
    assert "profile:" in result.stderr and "mean" in result.stderr


def test_demo_summary_and_matrix(tmp_path):
    summary = run_cli("extract", "--demo-series", "30", "--plan", "minimal", "--profile")
    assert summary.returncode == 0, summary.stderr
    assert "series:    30\n" in summary.stdout and "series/s" in summary.stdout
    assert "profile:" in summary.stdout

    written = run_cli("extract", "--demo-series", "30", "-o", str(tmp_path / "demo.csv"))
    assert written.returncode == 0, written.stderr
    header, body = read_csv(tmp_path / "demo.csv")
    ids, values, offsets = demo_set(30)
    plan = plans.get_plan("default", _varlind_rs.implemented_calculators())
    assert header == ["id", *plans.column_names(plan)] and [r[0] for r in body] == ids
    flat, n, width = _varlind_rs.extract_batch(values, offsets, plan)
    assert same([[float(v) for v in r[1:]] for r in body], np.reshape(flat, (n, width)))


@pytest.mark.parametrize(
    "table, args, message",
    [
        (None, ["missing.csv"], "not found"),
        ([["id", "value"], ["a", "1"]], ["in.csv", "--value-column", "reading"], "no column 'reading'"),
        ([["id", "value"], ["a", "1"]], ["in.csv", "--sort-column", "time"], "no column 'time'"),
        ([["id", "value"], ["a", "1"], ["a", "1,5"]], ["in.csv"], "line 3: non-numeric value '1,5'"),
        ([["id", "value"], ["a", "1"]], ["in.csv", "--threads", "-1"], "--threads"),
        ([["id", "value"], ["a", "1"]], ["in.csv", "-o", "no/such/dir/out.csv"], "cannot write"),
    ],
)
def test_errors_exit_2_and_write_nothing(tmp_path, table, args, message):
    if table is not None:
        write_csv(tmp_path / "in.csv", table[0], table[1:])
    (tmp_path / "out.csv").write_text("previous\n")
    before = sorted(os.listdir(tmp_path))
    result = run_cli("extract", *args, *([] if "-o" in args else ["-o", "out.csv"]), cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("varlind: error:")
    assert message in result.stderr and "Traceback" not in result.stderr
    assert sorted(os.listdir(tmp_path)) == before  # no temporary file left behind
    assert (tmp_path / "out.csv").read_text() == "previous\n"


def test_failure_while_writing_leaves_no_partial_file(tmp_path, monkeypatch):
    def broken(f, *args):
        f.write("id,partial\n")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("varlind.table._write_csv", broken)
    with pytest.raises(InputError, match="No space left"):
        write_matrix(str(tmp_path / "out.csv"), "id", ["a"], ["mean"], np.zeros((1, 1)))
    assert os.listdir(tmp_path) == []


def test_parquet_round_trip(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    ids = [3, 1, 3, 1, 3]
    table = pa.table({"id": ids, "t": [2, 5, 0, 1, 1], "value": [1.0, 2.0, 3.0, None, 5.0]})
    pq.write_table(table, tmp_path / "in.parquet")
    result = run_cli("extract", "in.parquet", "--sort-column", "t", "--plan", "minimal",
                     "-o", "out.parquet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = pq.read_table(tmp_path / "out.parquet")
    plan = plans.get_plan("minimal", _varlind_rs.implemented_calculators())
    assert out.column_names == ["id", *plans.column_names(plan)]
    assert out.column("id").to_pylist() == [3, 1]
    got = np.array([out.column(c).to_pylist() for c in out.column_names[1:]], dtype=float).T
    assert same(got, [expected_row([3.0, 5.0, 1.0], plan), expected_row([math.nan, 2.0], plan)])

    bad = pa.table({"id": ["a"], "value": ["x"]})
    pq.write_table(bad, tmp_path / "bad.parquet")
    result = run_cli("extract", "bad.parquet", "-o", "out2.csv", cwd=tmp_path)
    assert result.returncode == 2 and "not numeric" in result.stderr
    assert not (tmp_path / "out2.csv").exists()
