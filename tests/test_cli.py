"""The `varlind` command: input to output, plans, reports, exit statuses."""

import json
import math
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _varlind_rs
from support import expected_row, read_csv, read_csv_text, run_cli, same_array, subprocess_env, write_csv

import varlind
from varlind import plans
from varlind.cli.demo import demo_set


def minimal_plan():
    return plans.get_plan("minimal", _varlind_rs.implemented_calculators())


def test_extract_csv_matches_compute_feature(tmp_path, rng):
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
    plan = minimal_plan()
    assert header == ["key", *plans.column_names(plan)]
    assert [r[0] for r in body] == list(dict.fromkeys(r[0] for r in rows))
    for r in body:
        assert same_array([float(v) for v in r[1:]], expected_row(series[r[0]], plan)), r[0]


def test_plan_file(tmp_path):
    write_csv(tmp_path / "in.csv", ["id", "value"], [["a", "1"], ["a", "3"], ["b", "2"]])
    (tmp_path / "plan.json").write_text(json.dumps({"quantile": [{"q": 0.5}], "length": [{}]}))
    result = run_cli("extract", "in.csv", "--plan", "plan.json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "id,quantile__q_0.5,length\na,2,2\nb,2,1\n"
    brackets = run_cli("extract", "in.csv", "--plan", "plan.json", "--names", "brackets", cwd=tmp_path)
    assert brackets.returncode == 0, brackets.stderr
    assert brackets.stdout == "id,quantile[q=0.5],length\na,2,2\nb,2,1\n"


def test_byte_order_mark_on_stdin():
    result = run_cli("extract", "-", "--plan", "minimal", stdin="\ufeffid,value\nx,1\nx,3\n")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("id,length,mean") and lines[1].startswith("x,2,2,")


def test_extract_to_stdout_with_profile_on_stderr(tmp_path):
    write_csv(tmp_path / "in.csv", ["id", "value"], [["a", "1"], ["a", "3"], ["b", "2"]])
    result = run_cli("extract", tmp_path / "in.csv", "--plan", "minimal", "--profile")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("id,") and [line.split(",")[0] for line in lines[1:]] == ["a", "b"]
    assert "profile:" in result.stderr and "mean" in result.stderr


def test_demo_summary_and_matrix(tmp_path):
    summary = run_cli("extract", "--demo-series", "30", "--plan", "minimal", "--profile")
    assert summary.returncode == 0, summary.stderr
    assert "series:    30\n" in summary.stdout and "series/s" in summary.stdout
    assert "profile:" in summary.stdout

    written = run_cli("extract", "--demo-series", "30", "-o", tmp_path / "demo.csv")
    assert written.returncode == 0, written.stderr
    header, body = read_csv(tmp_path / "demo.csv")
    ids, values, offsets = demo_set(30)
    plan = plans.get_plan("default", _varlind_rs.implemented_calculators())
    assert header == ["id", *plans.column_names(plan)] and [r[0] for r in body] == ids
    flat, n, width = _varlind_rs.extract_batch(values, offsets, plan)
    assert same_array([[float(v) for v in r[1:]] for r in body], np.reshape(flat, (n, width)))


def test_parquet_in_and_out(tmp_path):
    table = pa.table({"id": [3, 1, 3, 1, 3], "t": [2, 5, 0, 1, 1], "value": [1.0, 2.0, 3.0, None, 5.0]})
    pq.write_table(table, tmp_path / "in.parquet")
    result = run_cli("extract", "in.parquet", "--sort-column", "t", "--plan", "minimal",
                     "-o", "out.parquet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = pq.read_table(tmp_path / "out.parquet")
    plan = minimal_plan()
    assert out.column_names == ["id", *plans.column_names(plan)]
    assert out.column("id").to_pylist() == [3, 1]
    got = np.array([out.column(c).to_pylist() for c in out.column_names[1:]], dtype=float).T
    assert same_array(got, [expected_row([3.0, 5.0, 1.0], plan), expected_row([math.nan, 2.0], plan)])


def test_kind_column_and_drop_missing(tmp_path, rng):
    # Two sensors per id, rows shuffled, some values blank: each (id, sensor)
    # is its own series, ordered by t, its blank samples removed.
    series = {("a", "temp"): rng.normal(size=9), ("a", "hum"): rng.normal(size=5),
              ("b", "hum"): np.array([1.0, math.nan, 2.0, 7.0])}
    series[("a", "temp")][[2, 6]] = math.nan
    rows = [[sid, kind, str(t), "" if math.isnan(v) else repr(v)]
            for (sid, kind), x in series.items() for t, v in enumerate(x.tolist())]
    rows = [rows[i] for i in rng.permutation(len(rows))]
    write_csv(tmp_path / "in.csv", ["id", "sensor", "t", "value"], rows)
    plan = plans.check_plan({"length": [{}], "mean": [{}], "first_location_of_maximum": [{}]})
    (tmp_path / "plan.json").write_text(json.dumps(dict(plan)))
    kinds = list(dict.fromkeys(r[1] for r in rows))
    for drop in (False, True):
        result = run_cli("extract", "in.csv", "--kind-column", "sensor", "--sort-column", "t", "--plan", "plan.json",
                         *(["--drop-missing"] if drop else []), cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        header, body = read_csv_text(result.stdout)
        assert header == ["id", *[f"{k}__{c}" for k in kinds for c in plans.column_names(plan)]]
        assert [r[0] for r in body] == list(dict.fromkeys(r[0] for r in rows))
        for r in body:
            want = []
            for k in kinds:
                x = series.get((r[0], k))
                if x is not None and drop:
                    x = x[~np.isnan(x)]
                want += [math.nan] * 3 if x is None else expected_row(x, plan)
            assert same_array([float(v) for v in r[1:]], want), (r[0], drop)


def test_summary_line_counts_what_was_written(tmp_path):
    # e's only value is missing, so its statistics but the length are NaN;
    # d holds an infinite value: infinite extremes and mean, NaN spread.
    write_csv(tmp_path / "in.csv", ["id", "value"],
              [["a", "1"], ["a", "2"], ["c", "0"], ["c", "0"], ["d", "inf"], ["d", "1"], ["e", ""]])
    result = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "out.csv", cwd=tmp_path)
    assert result.returncode == 0 and result.stdout == ""
    header, body = read_csv(tmp_path / "out.csv")
    cells = np.array([[float(v) for v in r[1:]] for r in body])
    # The blank value of e is the input's one NaN: a warning, and a count at
    # the end of the summary line.
    warning, line = result.stderr.splitlines(keepends=True)
    assert warning == ("varlind: warning: 1 series holds 1 NaN value: most features of a series with NaN are "
                       "NaN; --drop-missing removes the NaN samples before computing (the later samples move up)\n")
    assert line.startswith("varlind: 4 series, 8 columns in ")
    assert line.endswith(f"s; {np.isnan(cells).sum():,} NaN and {np.isinf(cells).sum():,} infinite cells "
                         f"of {cells.size}; 1 NaN input value in 1 series\n")
    assert np.isinf(cells).sum() > 0 and np.isnan(cells).sum() > 0
    dropped = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "out.csv", "--drop-missing", cwd=tmp_path)
    assert dropped.returncode == 0 and dropped.stderr.count("\n") == 1
    assert dropped.stderr.endswith("; 1 NaN input value in 1 series dropped\n")
    quiet = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "out.csv", "--quiet", cwd=tmp_path)
    assert quiet.returncode == 0 and quiet.stderr == ""


def test_profile_splits_the_run_before_ranking_the_plan(tmp_path):
    write_csv(tmp_path / "in.csv", ["id", "value"], [["a", "1"], ["a", "3"], ["b", "2"]])
    result = run_cli("extract", "in.csv", "--plan", "minimal", "--profile", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    steps = [part.split()[0] for part in lines[0].removeprefix("profile: ").split(";")[0].split(", ")]
    assert steps == ["reading", "packing", "computing", "writing"]
    assert lines[1].startswith("profile: 7 plan items on the first 2 series")
    assert lines[-1].startswith("varlind: 2 series, 8 columns")


def test_demo_separation_is_the_analysis_of_variance_f():
    stats = pytest.importorskip("scipy.stats")
    from varlind.cli.demo import separation

    rng = np.random.default_rng(3)
    matrix = rng.normal(size=(40, 4))
    labels = ["x", "y", "z", "y"] * 10
    matrix[np.array(labels) == "z", 1] += 3.0
    matrix[5, 2], matrix[9, 2] = math.nan, math.inf  # left out of column 2
    matrix[:, 3] = 4.0
    f, groups, means = separation(matrix, labels)
    assert groups == ["x", "y", "z"]
    cells = np.array(labels)
    for j in range(3):
        ok = np.isfinite(matrix[:, j])
        parts = [matrix[(cells == g) & ok, j] for g in groups]
        assert f[j] == pytest.approx(stats.f_oneway(*parts).statistic, rel=1e-12)
        assert means[:, j] == pytest.approx([p.mean() for p in parts], rel=1e-12)
    assert math.isnan(f[3])  # no variance within the kinds: no ratio


def test_demo_names_the_features_that_separate_its_kinds():
    result = run_cli("extract", "--demo-series", "70", "--plan", "minimal")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.split()[:2] == ["feature", "F"])
    assert lines[start].split()[2:] == ["white_noise", "random_walk", "ar1", "ar2", "sinusoid", "trend", "spikes"]
    table = [line.split() for line in lines[start + 1:]]
    f = [float(r[1]) for r in table]
    assert f == sorted(f, reverse=True) and len(table) == 8
    # The kinds' means, from the demo's own ids and the engine.
    ids, values, offsets = demo_set(70)
    plan = minimal_plan()
    flat, n, width = _varlind_rs.extract_batch(values, offsets, plan)
    matrix = np.reshape(flat, (n, width))
    kinds = np.array([i.rsplit("_", 1)[0] for i in ids])
    for r in table:
        col = matrix[:, plans.column_names(plan).index(r[0])]
        want = [col[kinds == k].mean() for k in lines[start].split()[2:]]
        assert [float(v) for v in r[2:]] == pytest.approx(want, rel=1e-3, abs=1e-12)


@pytest.mark.parametrize(
    "make, args, message",
    [
        (lambda p: pq.write_table(pa.table({"id": [{"a": 1}], "value": [1.0]}), p / "in.parquet"),
         ["in.parquet"], "in.parquet: id column 'id' holds struct<a: int64> values"),
        (lambda p: pq.write_table(pa.table({"id": [b"ok", b"\xff"], "value": [1.0, 2.0]}), p / "in.parquet"),
         ["in.parquet"], "in.parquet, row 2: id b'\\xff' in column 'id' is not UTF-8 text"),
        (lambda p: pq.write_table(pa.table({"id": [1.0, math.nan], "value": [1.0, 2.0]}), p / "in.parquet"),
         ["in.parquet"], "in.parquet, row 2: missing id in column 'id'"),
        (lambda p: write_csv(p / "in.csv", ["id", "value", "value"], [["a", "1", "2"]]),
         ["in.csv"], "in.csv: column 'value' appears 2 times in the header"),
        (lambda p: write_csv(p / "in.csv", ["id", "sensor", "value"], [["a", "x", "1"]]),
         ["in.csv"], "in.csv: column 'sensor' is neither the id, value, sort nor kind column"),
        (lambda p: write_csv(p / "in.csv", ["id", "k", "value"], [["a", "", "1"]]),
         ["in.csv", "--kind-column", "k"], "in.csv, line 2: missing kind in column 'k'"),
        (lambda p: (write_csv(p / "in.csv", *GOOD[:1], GOOD[1:]),
                    (p / "plan.json").write_text('{"autocorrelation": [{"lag": 18446744073709551616}]}')),
         ["in.csv", "--plan", "plan.json", "--no-validate"],
         "plan.json: plan entry 'autocorrelation': parameter 'lag' is 18446744073709551616, outside"),
    ],
    ids=["struct ids", "binary ids not UTF-8", "NaN id", "a column twice", "a column left over", "blank kind",
         "plan int beyond int64"],
)
def test_bad_tables_fail_in_one_line_with_nothing_on_stdout(tmp_path, make, args, message):
    make(tmp_path)
    result = run_cli("extract", *args, cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("varlind: error: ")
    assert message in result.stderr, result.stderr


@pytest.mark.parametrize(
    "frame, kwargs",
    [
        (pd.DataFrame({"id": [1, 1, 2], "sensor": ["x", "y", "x"], "value": [1.0, 2.0, 3.0]}), {}),
        (pd.DataFrame({"id": [1.5, math.nan], "value": [1.0, 2.0]}), {}),
        (pd.DataFrame({"id": [1, 1], "k": ["x", None], "value": [1.0, 2.0]}), {"kind": "k"}),
        (pd.DataFrame({"id": [[1], [2]], "value": [1.0, 2.0]}), {}),
        (pd.DataFrame({"id": [1, 1], "t": [2.0, math.nan], "value": [1.0, 2.0]}), {"sort": "t"}),
        (pd.DataFrame({"id": [1, 2, 1, 2], "k": ["x", "x", "y", "y"], "t": [4, 3, 2, 1],
                       "value": [1.0, math.nan, 2.0, 5.0]}), {"kind": "k", "sort": "t", "missing": "drop"}),
        (pd.DataFrame({"id": ["a", "b", "a"], "value": [math.inf, 1.0, -2.0]}), {}),
    ],
    ids=["a column left over", "missing id", "missing kind", "list ids", "NaN sort key", "kinds sorted and dropped",
         "plain"],
)
def test_the_command_takes_what_extract_takes(tmp_path, frame, kwargs):
    # The same table through varlind.extract and, as Parquet, through the
    # command: both refuse it, or both give the same cells.
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), tmp_path / "in.parquet")
    options = {"sort": "--sort-column", "kind": "--kind-column"}
    args = [a for key, column in kwargs.items() if key in options for a in (options[key], column)]
    args += ["--drop-missing"] if kwargs.get("missing") == "drop" else []
    result = run_cli("extract", "in.parquet", "--plan", "minimal", *args, cwd=tmp_path)
    try:
        expected = varlind.extract(frame, plan="minimal", **kwargs)
    except (TypeError, ValueError):
        assert result.returncode == 2 and result.stdout == "" and result.stderr.count("\n") == 1, result.stderr
        return
    assert result.returncode == 0, result.stderr
    header, body = read_csv_text(result.stdout)
    assert header[1:] == list(expected.columns)
    assert [r[0] for r in body] == [str(i) for i in expected.index]
    assert same_array([[float(v) for v in r[1:]] for r in body], expected.to_numpy())


GOOD = [["id", "value"], ["a", "1"], ["a", "2"]]
TIMED = [["id", "t", "value"], ["a", "1", "1"], ["a", "2", "2"]]


@pytest.mark.parametrize(
    "table, args, message",
    [
        (None, ["missing.csv"], "not found"),
        (GOOD, ["in.csv", "--value-column", "reading"], "no column 'reading'"),
        (GOOD, ["in.csv", "--sort-column", "time"], "no column 'time'"),
        ([["id", "value"], ["a", "1"], ["a", "1,5"]], ["in.csv"], "line 3: non-numeric value '1,5'"),
        ([["id", "t", "value"], ["a", "10", "1"], ["a", "", "2"]], ["in.csv", "--sort-column", "t"],
         "line 3: missing value in sort column 't'"),
        ([["id", "t", "value"], ["a", "10", "1"], ["a", "x", "2"]], ["in.csv", "--sort-column", "t"],
         "line 3: sort column 't' must hold numbers or dates, found 'x'"),
        ("", ["in.csv"], "is empty"),
        (GOOD, ["in.csv", "--threads", "-1"], "--threads"),
        (GOOD, ["in.csv", "--plan", "huge"], "--plan takes comprehensive, default, minimal or a JSON file, not 'huge'"),
        (GOOD, ["in.csv", "--plan", "nothere.json"], "cannot read plan nothere.json"),
        (GOOD, ["in.csv", "--plan", "plan.json"], "error: plan.json: unknown calculators in plan: 'meen'"),
        (GOOD, ["in.csv", "--plan", "lt.json"],
         "error: lt.json: 'linear_trend_timewise' is implemented, but not for plans: "
         "_varlind_rs.compute_linear_trend_timewise(hours, x, params) computes it"),
        (GOOD, ["in.csv", "--plan", "bad.json"], "error: bad.json: not valid JSON"),
        ([["id", "value"], ["a", "1"], ["a", "2"], ["a", "3"]], ["in.csv", "--plan", "huge.json"],
         "error: not enough memory"),
        (GOOD, ["in.csv", "-o", "no/such/dir/out.csv"], "cannot write"),
        (GOOD, ["in.csv", "-o", "/dev/full"], "cannot write /dev/full: No space left on device"),
        (GOOD, ["in.csv", "-o", "."], "cannot write .: Is a directory"),
        (GOOD, ["in.csv", "-o", "out.xlsx"],
         "cannot write out.xlsx: a .xlsx file is not a format this writes (.csv, .txt, .parquet); to write CSV "
         "or Parquet under this name, give --format csv or --format parquet"),
        (GOOD, ["in.csv", "-o", "out.csv.gz"], "cannot write out.csv.gz: a .gz file is not a format this writes"),
        (GOOD, ["in.csv", "-o", "out.json"], "cannot write out.json: a .json file is not a format this writes"),
        (GOOD, ["--demo-series", "3", "-o", "demo.xlsx"], "cannot write demo.xlsx: a .xlsx file"),
    ],
    ids=["no input", "no value column", "no sort column", "text value", "blank sort key",
         "text sort key", "empty file", "negative threads", "unknown plan", "no plan file",
         "unknown calculator", "calculator of its own entry point", "plan not JSON", "plan too big for memory",
         "no output directory", "full device",
         "output is a directory", "spreadsheet output", "compressed output", "JSON output", "demo to a spreadsheet"],
)
def test_errors_exit_2_in_one_line_and_write_nothing(tmp_path, table, args, message):
    if isinstance(table, str):
        (tmp_path / "in.csv").write_text(table)
    elif table is not None:
        write_csv(tmp_path / "in.csv", table[0], table[1:])
    (tmp_path / "plan.json").write_text('{"meen": [{}]}')
    (tmp_path / "lt.json").write_text('{"linear_trend_timewise": [{"attr": "slope"}]}')
    (tmp_path / "bad.json").write_text('{"mean": [{}],}')
    (tmp_path / "huge.json").write_text('{"number_cwt_peaks": [{"n": 4e18}]}')  # a window of 4e18 values
    (tmp_path / "out.csv").write_text("previous\n")
    before = sorted(os.listdir(tmp_path))
    result = run_cli("extract", *args, *([] if "-o" in args else ["-o", "out.csv"]), cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("varlind: error:")
    assert message in result.stderr and "Traceback" not in result.stderr
    assert sorted(os.listdir(tmp_path)) == before  # no temporary file left behind
    assert (tmp_path / "out.csv").read_text() == "previous\n"


@pytest.mark.parametrize("count", ["1000001", str(10**12), str(10**20), "-1"])
def test_demo_series_count_is_bounded(count):
    result = run_cli("extract", "--demo-series", count, "--plan", "minimal")
    assert result.returncode == 2 and result.stdout == ""
    assert f"argument --demo-series: must be from 0 to 1,000,000, not {count}" in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("args", [["in.csv"], ["--demo-series", "3", "--plan", "minimal"]],
                         ids=["matrix", "demo summary"])
def test_a_full_stdout_exits_2(tmp_path, args):
    write_csv(tmp_path / "in.csv", *GOOD[:1], GOOD[1:])
    with open("/dev/full", "w") as full:
        result = run_cli("extract", *args, cwd=tmp_path, stdout=full)
    assert result.returncode == 2
    assert result.stderr == "varlind: error: cannot write to standard output: No space left on device\n"


def test_format_writes_what_a_name_does_not_say(tmp_path):
    write_csv(tmp_path / "in.csv", *GOOD[:1], GOOD[1:])
    as_csv = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "out.xlsx", "--format", "csv", cwd=tmp_path)
    assert as_csv.returncode == 0, as_csv.stderr
    assert (tmp_path / "out.xlsx").read_text().startswith("id,length,mean")
    as_parquet = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "out.v2", "--format", "parquet",
                         cwd=tmp_path)
    assert as_parquet.returncode == 0, as_parquet.stderr
    table = pq.read_table(tmp_path / "out.v2")
    assert table.column_names[:3] == ["id", "length", "mean"] and table.column("mean").to_pylist() == [1.5]
    plain = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "features", cwd=tmp_path)
    assert plain.returncode == 0 and (tmp_path / "features").read_text().startswith("id,length,mean")


def test_output_through_a_symlink_and_into_a_fifo(tmp_path):
    write_csv(tmp_path / "in.csv", *GOOD[:1], GOOD[1:])
    (tmp_path / "real.csv").write_text("old\n")
    (tmp_path / "link.csv").symlink_to("real.csv")
    result = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "link.csv", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.readlink(tmp_path / "link.csv") == "real.csv"
    assert (tmp_path / "real.csv").read_text().startswith("id,length,")

    os.mkfifo(tmp_path / "pipe")
    reader = os.open(tmp_path / "pipe", os.O_RDONLY | os.O_NONBLOCK)  # so the writer's open returns
    try:
        result = run_cli("extract", "in.csv", "--plan", "minimal", "-o", "pipe", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert os.read(reader, 1 << 16).decode().startswith("id,length,")
    finally:
        os.close(reader)


def test_unreadable_parquet_is_one_line(tmp_path):
    (tmp_path / "in.parquet").write_bytes(b"PAR1 but not really")
    result = run_cli("extract", "in.parquet", cwd=tmp_path)
    assert result.returncode == 2 and result.stderr.count("\n") == 1
    assert result.stderr.startswith("varlind: error: cannot read Parquet file in.parquet: ")


def test_missing_native_module_has_its_own_message(tmp_path):
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "_varlind_rs.py").write_text('raise ImportError("libtbb.so.12: cannot open shared object file")\n')
    result = run_cli("extract", "--plan", "minimal", first_on_path=[fake])
    assert result.returncode == 3
    assert result.stderr == (
        "varlind: cannot run: the native module _varlind_rs cannot be imported (libtbb.so.12: "
        "cannot open shared object file); reinstall varlind, e.g. pip install .\n"
    )


def test_csv_to_csv_never_imports_pandas(tmp_path):
    # pandas takes longer to import than the command takes to read a large
    # table; the CSV path goes through pyarrow's buffers alone.
    write_csv(tmp_path / "in.csv", *TIMED[:1], TIMED[1:])
    code = ("import sys, varlind.cli\n"
            "status = varlind.cli.main(['extract', 'in.csv', '--sort-column', 't', '-o', 'out.csv'])\n"
            "print(status, 'pandas' in sys.modules)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            cwd=tmp_path, env=subprocess_env())
    assert result.stdout.split() == ["0", "False"], result.stderr


# --- Ctrl-C at any moment ------------------------------------------------------

# A SIGINT raised in the child at a moment of its own choosing: while NumPy
# is imported (a stand-in package on the path raises it there), and in the
# interpreter's shutdown (an exit handler raises it after the command is
# done). The command runs as `python -m varlind` runs it.
STARTUP_NUMPY = "import signal\nsignal.raise_signal(signal.SIGINT)\n"
AS_MAIN = ("import atexit, runpy, signal, sys\n"
           "{before}"
           "sys.argv = ['varlind', *sys.argv[1:]]\n"
           "runpy.run_module('varlind', run_name='__main__', alter_sys=True)\n")


@pytest.mark.parametrize("moment", ["start-up", "shutdown"])
def test_ctrl_c_at_start_up_or_shutdown_ends_with_130(tmp_path, moment):
    write_csv(tmp_path / "in.csv", *GOOD[:1], GOOD[1:])
    first = []
    before = ""
    if moment == "start-up":
        (tmp_path / "fake" / "numpy").mkdir(parents=True)
        (tmp_path / "fake" / "numpy" / "__init__.py").write_text(STARTUP_NUMPY)
        first = [tmp_path / "fake"]
    else:
        before = "atexit.register(signal.raise_signal, signal.SIGINT)\n"
    result = subprocess.run(
        [sys.executable, "-c", AS_MAIN.format(before=before), "extract", "in.csv", "--plan", "minimal",
         "-o", "out.csv"], capture_output=True, text=True, cwd=tmp_path, env=subprocess_env(*first))
    assert result.returncode == 130, result.stderr
    assert "Traceback" not in result.stderr and "Exception" not in result.stderr
    if moment == "start-up":
        assert result.stderr == "varlind: interrupted\n"
        assert not (tmp_path / "out.csv").exists()
    else:
        # The work was done and written before the interrupt.
        assert (tmp_path / "out.csv").read_text().startswith("id,length,mean")


# --- the README ----------------------------------------------------------------

README = Path(__file__).resolve().parents[1] / "README.md"


def readme_block(after, language):
    """The first ```LANGUAGE block of the README after the line `after`."""
    text = README.read_text()
    start = text.index(f"```{language}\n", text.index(after)) + len(language) + 4
    return text[start:text.index("```", start)]


def test_the_readme_command_examples_run_in_order(tmp_path):
    # Run as written, in one shell, from the top of a copy of the checkout's
    # examples; `varlind` is this interpreter's command.
    shutil.copytree(README.parent / "examples", tmp_path / "examples")
    block = readme_block("## The `varlind` command", "sh")
    assert "examples/data.csv" in block
    script = f'set -e\nvarlind() {{ "{sys.executable}" -m varlind "$@"; }}\n{block}'
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=tmp_path,
                            env=subprocess_env())
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    for written in ("features.csv", "features.parquet", "my_plan.json", "windows.parquet"):
        assert (tmp_path / written).stat().st_size > 0, written
    assert "This column: 0.9." in result.stdout  # the last line describes a column


def test_the_readme_opening_example_prints_its_results(capsys):
    exec(compile(readme_block("# varlind", "python"), "README.md", "exec"), {})
    out = capsys.readouterr().out
    assert "quantile__q_0.9" in out and out.count("\n") > 4
    assert "Column quantile__q_0.9: calculator quantile, q = 0.9." in out
