"""`varlind.roll` against `varlind.extract` on windows cut out by hand, for
counts, steps, minimum lengths, expanding windows and time spans (gaps,
duplicate time stamps, a window boundary exactly on a sample), kinds, and
its errors."""
import os
import subprocess
import sys
import textwrap
from datetime import timedelta

import numpy as np
import pandas as pd
import pytest

from support import SANITIZED, subprocess_env

import varlind

PLAN = {"mean": [{}], "length": [{}], "quantile": [{"q": 0.25}], "fft_coefficient": [{"coeff": 1, "attr": "abs"}]}


def extracted(windows, plan=PLAN):
    """varlind.extract over a list of windows: one row of features each."""
    if not windows:
        return np.empty((0, len(varlind.extract([np.ones(1)], plan=plan).columns)))
    return varlind.extract([np.asarray(w, dtype=np.float64) for w in windows], plan=plan).to_numpy()


def expected_frame(keys, windows, names, plan=PLAN):
    columns = varlind.extract([np.ones(1)], plan=plan).columns
    index = pd.MultiIndex.from_tuples(keys, names=names) if keys else \
        pd.MultiIndex.from_arrays([[], []], names=names)
    return pd.DataFrame(extracted(windows, plan), index=index, columns=columns)


def cut_by_count(series, window, step, min_window):
    """(keys, windows): for each id the windows ending at its last position
    and every step-th before it, of `window` values (None: from the start)."""
    keys, windows = [], []
    for sid, x in series.items():
        ends = list(range(len(x) - 1, -1, -step))[::-1]
        for e in ends:
            lo = 0 if window is None else max(0, e + 1 - window)
            if e + 1 - lo >= min_window:
                keys.append((sid, e))
                windows.append(x[lo:e + 1])
    return keys, windows


def assert_same(got, want):
    pd.testing.assert_frame_equal(got, want, check_exact=True, check_index_type=False)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(11)
    lengths = {"a": 40, "b": 7, "c": 1, "d": 0, "e": 25}
    return {k: rng.normal(size=n) for k, n in lengths.items()}


@pytest.mark.parametrize("window, step, min_window", [
    (5, 1, None), (5, 3, None), (5, 3, 2), (1, 1, None), (8, 8, 1), (100, 4, 1),
    (None, 1, None), (None, 6, 3), (30, 7, 30),
], ids=lambda v: repr(v))
def test_counted_and_expanding_windows(series, window, step, min_window):
    got = varlind.roll(series, window=window, step=step, min_window=min_window, plan=PLAN)
    default = window if window is not None else 1
    keys, windows = cut_by_count(series, window, step, min_window or default)
    assert_same(got, expected_frame(keys, windows, ["id", "position"]))


def test_inputs_like_extract(series):
    x = series["a"]
    frame = pd.DataFrame({"key": np.repeat([7, 3], 20), "v": x})
    want = varlind.roll({7: x[:20], 3: x[20:]}, id="key", window=4, step=5, plan=PLAN)
    assert_same(varlind.roll(frame, id="key", value="v", window=4, step=5, plan=PLAN), want)
    table = np.vstack([x[:20], x[20:]])
    lists = varlind.roll([x[:20], x[20:]], window=4, step=5, plan=PLAN)
    assert_same(varlind.roll(table, window=4, step=5, plan=PLAN), lists)
    assert list(lists.index.get_level_values(0).unique()) == [0, 1]


def time_table():
    """Two ids, rows shuffled. 'a' has a gap, a duplicate time stamp and
    samples exactly 2 days apart; 'b' has three samples at one instant."""
    day = pd.Timestamp("2024-03-01")
    a = [0, 1, 2, 2, 4, 9, 10, 11, 11.5, 13.5]
    b = [0, 0, 0, 3]
    rows = [("a", day + pd.Timedelta(days=d), float(i) ** 1.5) for i, d in enumerate(a)]
    rows += [("b", day + pd.Timedelta(days=d), -float(i)) for i, d in enumerate(b)]
    frame = pd.DataFrame(rows, columns=["id", "t", "value"])
    return frame.sample(frac=1, random_state=4).reset_index(drop=True)


def cut_by_span(frame, span, step, min_window):
    """(keys, windows) by hand: samples of an id in time order (ties in table
    order); a window ending at sample e holds the samples up to e whose time
    exceeds t_e - span."""
    keys, windows = [], []
    for sid in frame["id"].unique():
        part = frame[frame["id"] == sid].sort_values("t", kind="stable")
        t, x = list(part["t"]), part["value"].to_numpy()
        for e in list(range(len(x) - 1, -1, -step))[::-1]:
            members = [p for p in range(e + 1) if t[p] > t[e] - span]
            if len(members) >= min_window:
                keys.append((sid, t[e]))
                windows.append(x[members[0]:e + 1])
    return keys, windows


@pytest.mark.parametrize("span, step, min_window", [
    ("2D", 1, None), ("2D", 2, 2), ("1D", 1, None), ("36h", 3, None), ("100D", 1, 4),
    (pd.Timedelta(hours=1), 1, None),
], ids=lambda v: str(v))
def test_time_spans(span, step, min_window):
    frame = time_table()
    got = varlind.roll(frame, sort="t", window=span, step=step, min_window=min_window, plan=PLAN)
    keys, windows = cut_by_span(frame, pd.Timedelta(span), step, min_window or 1)
    assert_same(got, expected_frame(keys, windows, ["id", "t"]))


def test_a_span_boundary_on_a_sample_is_left_out():
    # Samples at days 0, 2 and 4: a 2-day window ending at day 4 holds day 4
    # only, a window of 2 days and a second holds day 2 as well.
    t = pd.to_datetime(["2024-01-01", "2024-01-03", "2024-01-05"])
    frame = pd.DataFrame({"id": 1, "t": t, "value": [1.0, 2.0, 4.0]})
    plan = {"length": [{}], "sum_values": [{}]}
    got = varlind.roll(frame, sort="t", window="2D", plan=plan)
    assert got.to_numpy().tolist() == [[1.0, 1.0], [1.0, 2.0], [1.0, 4.0]]
    wider = varlind.roll(frame, sort="t", window=pd.Timedelta(days=2, seconds=1), plan=plan)
    assert wider.to_numpy().tolist() == [[1.0, 1.0], [2.0, 3.0], [2.0, 6.0]]
    assert list(got.index) == [(1, t[0]), (1, t[1]), (1, t[2])]


def test_time_zones_and_numeric_sort_columns_keep_their_values():
    t = pd.date_range("2024-01-01", periods=6, freq="h", tz="Europe/Paris")
    frame = pd.DataFrame({"id": "x", "t": t, "n": np.arange(6) * 10, "value": np.arange(6.0)})
    by_time = varlind.roll(frame.drop(columns="n"), sort="t", window="2h", plan={"length": [{}]})
    assert list(by_time.index.get_level_values("t")) == list(t)
    assert by_time["length"].tolist() == [1.0] + [2.0] * 5
    by_number = varlind.roll(frame.drop(columns="t"), sort="n", window=3, step=2, plan={"mean": [{}]})
    assert list(by_number.index) == [("x", 30), ("x", 50)]
    assert by_number["mean"].tolist() == [2.0, 4.0]


def test_kinds_share_rows_by_end(series):
    x, y = series["a"][:12], series["e"][:12]
    t = pd.date_range("2024-01-01", periods=12, freq="D")
    long = pd.DataFrame({"id": "s", "t": np.concatenate([t, t]), "kind": ["x"] * 12 + ["y"] * 12,
                         "value": np.concatenate([x, y])})
    long = long.sample(frac=1, random_state=2).sort_values("kind", kind="stable")  # times shuffled
    wide = pd.DataFrame({"id": "s", "t": t, "x": x, "y": y}).iloc[::-1]
    got_long = varlind.roll(long, sort="t", kind="kind", window=4, step=3, plan=PLAN)
    got_wide = varlind.roll(wide, sort="t", value=None, window=4, step=3, plan=PLAN)
    keys, wx = cut_by_count({"s": x}, 4, 3, 4)
    _, wy = cut_by_count({"s": y}, 4, 3, 4)
    ends = [t[e] for _, e in keys]
    columns = [f"{k}__{c}" for k in "xy" for c in varlind.extract([x], plan=PLAN).columns]
    want = pd.DataFrame(np.hstack([extracted(wx), extracted(wy)]), columns=columns,
                        index=pd.MultiIndex.from_arrays([["s"] * len(ends), ends], names=["id", "t"]))
    assert_same(got_long, want)
    assert_same(got_wide, want)


def test_kinds_that_end_at_different_times_get_their_own_rows():
    frame = pd.DataFrame({"id": 1, "t": [0, 1, 1, 2, 5], "kind": ["u", "u", "v", "v", "u"],
                          "value": [1.0, 2.0, 10.0, 20.0, 3.0]})
    got = varlind.roll(frame, sort="t", kind="kind", window=2, min_window=1, plan={"sum_values": [{}]})
    # u: windows end at t=0 (1), t=1 (1+2), t=5 (2+3); v: at t=1 (10), t=2 (10+20).
    want = pd.DataFrame({"u__sum_values": [1.0, 3.0, np.nan, 5.0],
                         "v__sum_values": [np.nan, 10.0, 30.0, np.nan]},
                        index=pd.MultiIndex.from_tuples([(1, 0), (1, 1), (1, 2), (1, 5)], names=["id", "t"]))
    assert_same(got, want)


def test_no_window_long_enough_gives_an_empty_frame(series):
    # "a" is the longest series, with 40 samples.
    with pytest.warns(UserWarning, match=r"no window of at least 1000 samples: the longest series \(id 'a'\) has 40"):
        got = varlind.roll(series, window=1000, plan=PLAN)
    assert got.shape == (0, 4) and list(got.index.names) == ["id", "position"]
    assert list(got.columns) == list(varlind.extract(series, plan=PLAN).columns)


def test_no_window_names_the_longest_series_and_its_kind():
    frame = pd.DataFrame({"id": [1, 1, 2, 2, 2], "k": ["u", "v", "v", "v", "u"], "value": np.arange(5.0)})
    with pytest.warns(UserWarning, match=r"the longest series \(id 2, kind 'v'\) has 2; give a shorter window"):
        varlind.roll(frame, kind="k", window=3, plan=PLAN)


def test_threads_and_progress_change_nothing(series, capsys):
    pytest.importorskip("tqdm")
    want = varlind.roll(series, window=6, step=2, plan="minimal", n_threads=1)
    assert_same(varlind.roll(series, window=6, step=2, plan="minimal", n_threads=2, progress=True), want)
    assert "window" in capsys.readouterr().err


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"window": 0}, ValueError, "window must be at least 1, not 0"),
    ({"window": 2.5}, ValueError, "window must be a number of samples, a time span such as '7D', or None"),
    ({"window": True}, ValueError, "window must be a number of samples"),
    ({"window": np.True_}, ValueError, "window must be a number of samples"),
    ({"window": "7.5"}, ValueError, "window must be a number of samples"),
    ({"window": "+7"}, ValueError, "window must be a number of samples"),
    ({"window": [3]}, ValueError, "window must be a number of samples"),
    ({"window": "soon"}, ValueError, "window='soon' is not a time span"),
    ({"window": "-2D"}, ValueError, "window='-2D' must be a positive time span"),
    ({"window": np.timedelta64("NaT", "h")}, ValueError, "must be a positive time span"),
    ({"window": np.timedelta64(3)}, ValueError, "window=np.timedelta64(3) has no unit"),
    ({"window": timedelta(days=10**8)}, ValueError, "does not fit in 64-bit nanoseconds"),
    ({"window": "2D"}, ValueError, "window='2D' is a time span and needs sort="),
    ({"window": np.timedelta64(3, "ns")}, ValueError, "is a time span and needs sort="),
    ({"window": 2**63}, ValueError, "window must be at most 9223372036854775807 samples, not 9223372036854775808"),
    ({"window": np.uint64(2**64 - 1)}, ValueError, "window must be at most 9223372036854775807 samples"),
    ({"window": "9" * 40}, ValueError, "window must be at most 9223372036854775807 samples, not 999999999999...999999"),
    ({"window": 3, "step": 0}, ValueError, "step must be at least 1, not 0"),
    ({"window": 3, "step": "2D"}, ValueError, "step must be a number of samples (a positive integer), not '2D'"),
    ({"window": 3, "step": 2**64}, ValueError, "step must be at most 9223372036854775807 samples"),
    ({"window": 3, "min_window": 4}, ValueError, "min_window (4) must not exceed window (3)"),
    ({"window": 3, "min_window": 0}, ValueError, "min_window must be at least 1, not 0"),
    ({"window": 3, "min_window": 1.5}, ValueError, "min_window must be a number of samples"),
    ({"window": 3, "plan": {"meen": [{}]}}, ValueError, "unknown calculators in plan: 'meen'"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_errors(series, kwargs, exc, message):
    with pytest.raises(exc) as info:
        varlind.roll(series, **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize("spelt, meant", [
    ("7", 7), (" 7 ", 7), (np.int64(7), 7), (np.uint8(7), 7), ("expanding", None),
], ids=["text of digits", "text of digits with spaces", "NumPy integer", "NumPy unsigned", "expanding"])
def test_counted_windows_in_every_spelling(series, spelt, meant):
    got = varlind.roll(series, window=spelt, step="3", min_window=np.int32(2), plan=PLAN)
    keys, windows = cut_by_count(series, meant, 3, 2)
    assert_same(got, expected_frame(keys, windows, ["id", "position"]))


@pytest.mark.parametrize("spelt", [
    np.timedelta64(36, "h"), np.timedelta64(129600, "s"), timedelta(hours=36), pd.Timedelta(hours=36), "36h",
    "1.5D", " 1 day 12:00:00 ",
], ids=["timedelta64 hours", "timedelta64 seconds", "timedelta", "pandas Timedelta", "text 36h", "text 1.5D",
        "text with spaces"])
def test_time_spans_in_every_spelling(spelt):
    frame = time_table()
    got = varlind.roll(frame, sort="t", window=spelt, step=2, plan=PLAN)
    keys, windows = cut_by_span(frame, pd.Timedelta(hours=36), 2, 1)
    assert_same(got, expected_frame(keys, windows, ["id", "t"]))


def test_a_span_needs_a_time_column():
    frame = pd.DataFrame({"id": 1, "n": [1, 2, 3], "value": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match="a time span needs sort column 'n' of datetimes or durations"):
        varlind.roll(frame, sort="n", window="2D")
    durations = frame.assign(n=pd.to_timedelta(frame["n"], unit="s"))
    got = varlind.roll(durations, sort="n", window="2s", plan={"length": [{}]})
    assert got["length"].tolist() == [1.0, 2.0, 2.0]


@pytest.mark.skipif(SANITIZED, reason="resident size is not meaningful under the sanitizers")
def test_windows_are_evaluated_in_place():
    # 19,901 windows of 1,000 values would take 160 MB copied out.
    code = textwrap.dedent("""
        import resource, numpy as np, varlind
        x = np.cumsum(np.random.default_rng(1).normal(size=200_000))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        features = varlind.roll({"walk": x}, window=1000, step=10, plan={"mean": [{}], "maximum": [{}]})
        assert features.shape == (19_901, 2)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=subprocess_env())
    assert int(out.stdout) < 60_000  # KiB of peak growth


# --- the command -------------------------------------------------------------

from support import read_csv, run_cli  # noqa: E402


def test_command_matches_roll_on_csv(tmp_path, series):
    frame = pd.DataFrame([(k, v) for k, x in series.items() for v in x], columns=["id", "value"])
    frame.to_csv(tmp_path / "in.csv", index=False)
    (tmp_path / "plan.json").write_text('{"mean": [{}], "quantile": [{"q": 0.25}]}')
    done = run_cli("roll", tmp_path / "in.csv", "--window", "5", "--step", "3", "--min-window", "2",
                   "--plan", tmp_path / "plan.json", "-o", tmp_path / "out.csv")
    assert done.returncode == 0, done.stderr
    header, rows = read_csv(tmp_path / "out.csv")
    want = varlind.roll(frame, window=5, step=3, min_window=2,
                        plan={"mean": [{}], "quantile": [{"q": 0.25}]})
    assert header == ["id", "position", "mean", "quantile__q_0.25"]
    assert [(r[0], int(r[1])) for r in rows] == list(want.index)
    assert np.array_equal(np.array([r[2:] for r in rows], dtype=float), want.to_numpy())


def test_command_time_span_to_parquet(tmp_path):
    frame = time_table()
    frame.to_parquet(tmp_path / "in.parquet")
    done = run_cli("roll", tmp_path / "in.parquet", "--window", "2D", "--sort-column", "t",
                   "--plan", "minimal", "--threads", "1", "-o", tmp_path / "out.parquet")
    assert done.returncode == 0, done.stderr
    got = pd.read_parquet(tmp_path / "out.parquet").set_index(["id", "t"])
    want = varlind.roll(frame, sort="t", window="2D", plan="minimal")
    pd.testing.assert_frame_equal(got, want, check_exact=True, check_index_type=False)


@pytest.mark.parametrize("args, message", [
    (["--window", "0"], "--window must be at least 1, not 0"),
    (["--window", "soon"], "--window='soon' is not a time span"),
    (["--window", "7.5"], "--window must be a number of samples, a time span such as '7D'"),
    (["--window", "3D"], "--window 3D is a time span and needs --sort-column"),
    (["--window", "3D", "--sort-column", "n"], "sort column 'n' holds int64 values, not dates"),
    (["--window", "3h", "--sort-column", "clock"], "sort column 'clock' holds times of day (time32[s]) without a date"),
    (["--window", "3", "--step", "0"], "--step must be at least 1, not 0"),
    (["--window", "3", "--step", "2D"], "--step must be a number of samples (a positive integer), not '2D'"),
    (["--window", "3", "--min-window", "4"], "--min-window (4) must not exceed --window (3)"),
    (["--window", str(2**64)], "--window must be at most 9223372036854775807 samples, not 18446744073709551616"),
    (["--window", "3", "--step", str(2**64)], "--step must be at most 9223372036854775807 samples"),
    (["--window", "3", "--min-window", "9" * 30], "--min-window must be at most 9223372036854775807 samples"),
    (["--window", "1000000D", "--sort-column", "n"], "--window='1000000D' is not a time span"),
    (["--window", "3", "--plan", "nope"], "--plan takes comprehensive, default, minimal or a JSON file"),
    (["--window", "3", "-o", "out.xlsx"], "cannot write out.xlsx: a .xlsx file is not a format this writes"),
], ids=lambda v: v if isinstance(v, str) else " ".join(v))
def test_command_errors_exit_2_and_write_nothing(tmp_path, args, message):
    pd.DataFrame({"id": [1, 1, 1], "n": [1, 2, 3], "clock": ["01:00:00", "02:00:00", "03:00:00"],
                  "value": [1.0, 2.0, 3.0]}).to_csv(tmp_path / "in.csv", index=False)
    ignore = [a for c in ("n", "clock") if c not in args for a in ("--ignore-column", c)]
    output = [] if "-o" in args else ["-o", "out.csv"]
    done = run_cli("roll", "in.csv", *ignore, *args, *output, cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.csv"]


def test_command_kind_column_matches_roll(tmp_path):
    rng = np.random.default_rng(5)
    t = pd.date_range("2024-01-01", periods=12, freq="D")
    frame = pd.DataFrame({"id": np.repeat(["a", "b"], 24), "t": np.tile(np.concatenate([t, t[::2], t[::2]]), 2),
                          "sensor": np.tile(["x"] * 12 + ["y"] * 12, 2), "value": rng.normal(size=48)})
    frame = frame.sample(frac=1, random_state=3).reset_index(drop=True)
    frame.to_csv(tmp_path / "in.csv", index=False)
    for args, kwargs in [(["--window", "3", "--step", "2"], {"window": 3, "step": 2}),
                         (["--window", "3D", "--sort-column", "t"], {"window": "3D", "sort": "t"}),
                         (["--window", "4", "--sort-column", "t"], {"window": 4, "sort": "t"})]:
        if "sort" not in kwargs:
            args = [*args, "--ignore-column", "t"]
        done = run_cli("roll", "in.csv", "--kind-column", "sensor", *args, "--plan", "minimal", "-o", "out.csv",
                       cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        got = pd.read_csv(tmp_path / "out.csv")
        source = frame if "sort" in kwargs else frame.drop(columns="t")
        want = varlind.roll(source, kind="sensor", plan="minimal", **kwargs).reset_index()
        if "sort" in kwargs:
            got["t"] = pd.to_datetime(got["t"])
        assert list(got.columns) == list(want.columns)
        assert got.iloc[:, :2].astype(str).values.tolist() == want.iloc[:, :2].astype(str).values.tolist()
        assert np.array_equal(got.iloc[:, 2:].to_numpy(), want.iloc[:, 2:].to_numpy(), equal_nan=True), args


def test_command_without_a_window_warns_and_writes_the_header(tmp_path):
    pd.DataFrame({"id": ["a", "a", "b"], "value": [1.0, 2.0, 3.0]}).to_csv(tmp_path / "in.csv", index=False)
    done = run_cli("roll", "in.csv", "--window", "5", "--plan", "minimal", "-o", "out.csv", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr.splitlines()[0] == ("varlind: warning: no window of at least 5 samples: the longest "
                                           "series (id 'a') has 2; give a shorter --window or --min-window")
    assert (tmp_path / "out.csv").read_text().startswith("id,position,length,mean")


# --- Dask --------------------------------------------------------------------


@pytest.fixture(scope="module")
def dask_client():
    pytest.importorskip("dask.dataframe")
    pytest.importorskip("distributed")
    from support import local_cluster

    with local_cluster() as client:
        yield client


@pytest.mark.parametrize("sort, window, step, layout", [
    ("t", "2D", 1, "long"), ("t", 3, 2, "long"), (None, 4, 3, "long"), ("t", "3D", 2, "kinds"), (None, 3, 1, "kinds"),
    ("t", 2, 1, "wide"),
], ids=["time span", "count by time", "count in table order", "kinds by time span", "kinds in table order",
        "wide frame"])
def test_dask_roll_matches_roll(dask_client, sort, window, step, layout):
    import dask.dataframe as dd

    import varlind.dask

    rng = np.random.default_rng(12)
    frame = pd.concat([time_table().assign(id=lambda f, k=k: f["id"] + str(k)) for k in range(6)])
    frame["value"] = rng.normal(size=len(frame))
    kwargs = {}
    if layout == "kinds":
        frame["sensor"] = rng.choice(["x", "y"], size=len(frame))
        kwargs = {"kind": "sensor"}
    elif layout == "wide":
        frame = frame.drop_duplicates(["id", "t"]).assign(other=lambda f: f["value"] * 2 + 1)
        kwargs = {"value": None}
    frame = frame.sample(frac=1, random_state=1).reset_index(drop=True)
    if sort is None:
        frame = frame.drop(columns="t")
    lazy = varlind.dask.roll(dd.from_pandas(frame, npartitions=3), sort=sort, window=window,
                             step=step, plan=PLAN, **kwargs)
    got = lazy.compute().set_index(sort or "position", append=True).sort_index(level=0, kind="stable")
    want = varlind.roll(frame, sort=sort, window=window, step=step, plan=PLAN, **kwargs).sort_index(
        level=0, kind="stable")
    pd.testing.assert_frame_equal(got, want, check_exact=True, check_index_type=False)


def test_dask_roll_checks_its_arguments_before_computing():
    import dask.dataframe as dd

    import varlind.dask

    ddf = dd.from_pandas(time_table(), npartitions=2)
    with pytest.raises(ValueError, match="step must be at least 1"):
        varlind.dask.roll(ddf, sort="t", window=3, step=0)
    with pytest.raises(ValueError, match="no sort column 'time'"):
        varlind.dask.roll(ddf, sort="time", window=3)
    with pytest.raises(TypeError, match="ddf must be a Dask DataFrame"):
        varlind.dask.roll(time_table(), window=3)
    # A column without a role would merge the channels of an id, as roll says.
    sensors = time_table().assign(sensor="x")
    with pytest.raises(ValueError) as by_roll:
        varlind.roll(sensors, sort="t", window=3)
    with pytest.raises(ValueError) as by_dask:
        varlind.dask.roll(dd.from_pandas(sensors, npartitions=2), sort="t", window=3)
    assert str(by_dask.value) == str(by_roll.value) and "'sensor'" in str(by_dask.value)
    with pytest.raises(ValueError, match="window must be at most 9223372036854775807 samples"):
        varlind.dask.roll(ddf, sort="t", window=2**64)
