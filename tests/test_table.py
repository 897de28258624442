"""Long tables in (CSV, Parquet, packing) and feature matrices out (checked,
safe writes)."""

import os
import stat
import threading

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from support import PACKAGE_PATH, read_csv, same_array, same_bits, write_csv  # noqa: F401

from varlind._core.packing import first_appearance, pack_arrays, pack_series
from varlind.io import InputError, open_output, pack_long, read_long, read_long_table, reading, write_matrix


def reference_pack(ids, values, keys=None):
    """Plain-Python grouping: ids by first appearance, rows stably by key."""
    groups = {}
    for i, sid in enumerate(ids):
        groups.setdefault(sid, []).append(i)  # dicts keep insertion order
    packed, offsets = [], [0]
    for rows in groups.values():
        if keys is not None:
            rows.sort(key=lambda i: keys[i])  # sorted() is stable
        packed += [values[i] for i in rows]
        offsets.append(len(packed))
    return list(groups), packed, offsets


# --- packing ---------------------------------------------------------------


@pytest.mark.parametrize(
    "sort_keys, ids, values, offsets",
    [
        (None, ["b", "a", "c"], [1, 3, 2, 5, 4], [0, 2, 4, 5]),
        # sorted within each id; rows 1 and 4 tie on key 2 and keep table order
        ([3, 2, 1, 0, 2], ["b", "a", "c"], [3, 1, 2, 5, 4], [0, 2, 4, 5]),
        ([0.5, -1.0, 0.25, 7.0, -2.0], ["b", "a", "c"], [3, 1, 5, 2, 4], [0, 2, 4, 5]),
    ],
    ids=["table order", "integer keys with a tie", "float keys"],
)
def test_packing_groups_by_first_appearance(sort_keys, ids, values, offsets):
    # Codes in sorted order (a=0, b=1, c=2), renumbered by first appearance.
    distinct, sorted_codes = np.unique(["b", "a", "b", "c", "a"], return_inverse=True)
    codes, old_of_new = first_appearance(sorted_codes, len(distinct))
    got_values, got_offsets = pack_arrays(codes, len(distinct), np.array([1, 2, 3, 4, 5]), sort_keys)
    assert distinct[old_of_new].tolist() == ids
    assert got_values.dtype == np.float64 and got_values.flags.c_contiguous
    assert got_offsets.dtype == np.int64
    assert got_values.tolist() == values and got_offsets.tolist() == offsets


def test_pack_arrays_agrees_with_plain_grouping(rng):
    ids = rng.integers(0, 40, size=3000)
    keys = rng.integers(0, 50, size=3000)  # many ties
    values = rng.normal(size=3000)
    want_ids, want_values, want_offsets = reference_pack(ids.tolist(), values.tolist(), keys.tolist())
    codes, old_of_new = first_appearance(ids, 40)
    got_values, got_offsets = pack_arrays(codes, 40, values, keys)
    present = [int(g) for g in old_of_new if g in set(ids.tolist())]
    assert present == want_ids
    assert got_values.tolist() == want_values and got_offsets.tolist() == want_offsets


def test_pack_arrays_passes_grouped_values_through_uncopied():
    values = np.arange(6, dtype=np.float64)
    packed, offsets = pack_arrays(np.array([0, 0, 1, 1, 1, 2]), 4, values, np.array([1, 2, 0, 0, 5, 9]))
    assert np.shares_memory(packed, values)
    assert offsets.tolist() == [0, 2, 5, 6, 6]  # group 3 has no rows: an empty series


def test_packing_an_empty_table():
    codes, old_of_new = first_appearance(np.empty(0, dtype=np.int64), 0)
    values, offsets = pack_arrays(codes, 0, np.empty(0))
    assert old_of_new.size == 0 and values.size == 0 and offsets.tolist() == [0]


@pytest.mark.parametrize(
    "series, values, offsets",
    [
        ([np.array([1.5, 2.0]), np.empty(0), np.array([3], dtype=np.int32)], [1.5, 2.0, 3.0], [0, 2, 2, 3]),
        ([], [], [0]),
    ],
    ids=["an empty series between", "no series"],
)
def test_pack_series_puts_series_end_to_end(series, values, offsets):
    got_values, got_offsets = pack_series(series)
    assert got_values.dtype == np.float64 and got_values.flags.c_contiguous
    assert got_offsets.dtype == np.int64
    assert got_values.tolist() == values and got_offsets.tolist() == offsets


# --- reading CSV -----------------------------------------------------------


def test_read_csv_sorts_numerically_and_reads_missing_values(tmp_path):
    # "10" must sort after "9": the sort column is compared as numbers.
    path = tmp_path / "in.csv"
    write_csv(path, ["t", "value", "id"], [["10", "1", "7"], ["9", "2", "7"], ["1", "", "8"], ["2", "nan", "8"]])
    ids, values, offsets = read_long_table(str(path), "id", "value", "t")
    assert ids.to_pylist() == ["7", "8"]
    assert values[:2].tolist() == [2.0, 1.0] and np.isnan(values[2:]).all()
    assert offsets.tolist() == [0, 2, 4]


def test_read_csv_with_byte_order_mark_and_text_ids(tmp_path):
    path = tmp_path / "in.csv"
    write_csv(path, ["id", "value"], [["007", "1"], ["7", "2"], ["007", "3"]], bom=True)
    ids, values, offsets = read_long_table(str(path))
    assert ids.to_pylist() == ["007", "7"]  # ids are text: "007" and "7" differ
    assert values.tolist() == [1.0, 3.0, 2.0] and offsets.tolist() == [0, 2, 3]


@pytest.mark.parametrize(
    "times",
    [["2024-03-01", "2024-01-01", "2024-02-01"],
     ["2024-03-01T00:00:00", "2024-01-01T12:30:00", "2024-02-01T00:00:00"]],
    ids=["dates", "timestamps"],
)
def test_read_csv_date_sort_column(tmp_path, times):
    path = tmp_path / "in.csv"
    write_csv(path, ["id", "when", "value"], [["a", t, str(v)] for t, v in zip(times, [3, 1, 2])])
    _, values, _ = read_long_table(str(path), sort_column="when")
    assert values.tolist() == [1.0, 2.0, 3.0]


def test_read_large_shuffled_csv_in_many_blocks(tmp_path, rng):
    # Several of the reader's 1 MiB blocks, parsed in parallel, whose id
    # dictionaries must be merged in order of first appearance.
    n = 150_000
    ids = [f"series-{i}" for i in rng.integers(0, 3000, size=n)]
    keys = rng.permutation(n)
    values = rng.normal(size=n).round(6)
    path = tmp_path / "big.csv"
    with open(path, "w") as f:
        f.write("id,t,value\n")
        f.writelines(f"{i},{k},{v!r}\n" for i, k, v in zip(ids, keys.tolist(), values.tolist()))
    assert path.stat().st_size > 3 << 20
    got_ids, got_values, got_offsets = read_long_table(str(path), sort_column="t")
    want_ids, want_values, want_offsets = reference_pack(ids, values.tolist(), keys.tolist())
    assert got_ids.to_pylist() == want_ids
    assert got_values.tolist() == want_values and got_offsets.tolist() == want_offsets


def test_quoted_line_breaks_in_a_large_csv(tmp_path, rng):
    # Ids and values with quoted line breaks all through several of the
    # reader's blocks: every record must come back as Python's csv reads it.
    n = 120_000
    ids = [f"line\nbreak {i}" if i % 3 == 0 else f"s{i}" for i in rng.integers(0, 500, size=n)]
    values = [repr(v) for v in rng.normal(size=n).round(6).tolist()]
    write_csv(tmp_path / "in.csv", ["id", "value"], [[i, f" {v}\n" if k % 7 == 0 else v]
                                                      for k, (i, v) in enumerate(zip(ids, values))])
    assert (tmp_path / "in.csv").stat().st_size > 2 << 20
    header, rows = read_csv(tmp_path / "in.csv")
    want_ids, want_values, want_offsets = reference_pack([r[0] for r in rows], [float(r[1]) for r in rows])
    got_ids, got_values, got_offsets = read_long_table(str(tmp_path / "in.csv"))
    assert got_ids.to_pylist() == want_ids
    assert got_values.tolist() == want_values and got_offsets.tolist() == want_offsets


@pytest.mark.parametrize(
    "header, kwargs, message",
    [
        (["id", "value", "value"], {}, "in.csv: column 'value' appears 2 times in the header"),
        (["id", "sensor", "value"], {}, "in.csv: column 'sensor' is neither the id, value, sort nor kind column: "
         "pass --kind-column sensor if it names the channel of each sample, --sort-column sensor if it orders "
         "the samples, or --ignore-column sensor"),
        (["id", "value"], {"ignore": ["note"]}, "--ignore-column 'note': "),
        (["id", "value", "t"], {"ignore": ["value"]}, "--ignore-column 'value' names a column that is also in use"),
        (["id", "value"], {"kind_column": "id"}, "the id, value, sort and kind columns must be different columns"),
    ],
    ids=["a column twice", "a column left over", "ignoring what is not there", "ignoring a used column",
         "kind is the id"],
)
def test_every_column_of_a_table_has_a_role(tmp_path, header, kwargs, message):
    write_csv(tmp_path / "in.csv", header, [["a"] + ["1"] * (len(header) - 1)])
    with pytest.raises(InputError) as err:
        read_long(str(tmp_path / "in.csv"), **kwargs)
    assert message in str(err.value)


def test_kind_and_ignored_columns_are_read(tmp_path):
    write_csv(tmp_path / "in.csv", ["id", "note", "k", "value"],
              [["a", "x", "temp", "1"], ["b", "y", "hum", ""], ["a", "z", "hum", "3"], ["a", "w", "temp", "4"]])
    columns = read_long(str(tmp_path / "in.csv"), kind_column="k", ignore=["note"])
    assert columns.kinds.to_pylist() == ["temp", "hum"]
    packed, labels = pack_long(columns)
    # Series per (id, kind) pair present, ids first: (a, temp), (a, hum), (b, hum).
    assert labels == ["temp", "hum"] and packed.rows.tolist() == [0, 0, 1] and packed.kinds.tolist() == [0, 1, 1]
    assert same_array(packed.values, [1.0, 4.0, 3.0, np.nan]) and packed.offsets.tolist() == [0, 2, 3, 4]
    dropped, _ = pack_long(columns, drop=True)
    # (b, hum) keeps its place as an empty series.
    assert dropped.values.tolist() == [1.0, 4.0, 3.0] and dropped.offsets.tolist() == [0, 2, 3, 3]


@pytest.mark.parametrize(
    "rows, sort, message",
    [
        ([["a", "10", "1"], ["a", "9", "2"], ["a", "", "3"], ["a", "8", "4"]], "t",
         "line 4: missing value in sort column 't'"),
        ([["a", "10", "1"], ["a", "9", "2"], ["a", "x", "3"]], "t",
         "line 4: sort column 't' must hold numbers or dates, found 'x'"),
        ([["a", "2024-01-02", "1"], ["a", "soon", "2"]], "t",
         "line 3: sort column 't' must hold numbers or dates, found 'soon'"),
        ([["a", "1", "1"], ["a", "2", "1,5"]], "t", "line 3: non-numeric value '1,5' in column 'value'"),
        ([["a", "1", "1"], ["", "2", "1"]], "t", "line 3: missing id in column 'id'"),
    ],
    ids=["blank sort cell", "text in sort column", "text among dates", "text value", "blank id"],
)
def test_read_csv_names_the_first_bad_line(tmp_path, rows, sort, message):
    path = tmp_path / "in.csv"
    write_csv(path, ["id", "t", "value"], rows)
    with pytest.raises(InputError) as err:
        read_long_table(str(path), sort_column=sort)
    assert message in str(err.value)


@pytest.mark.parametrize(
    "values, kind",
    [
        ([1.5, None, -2.0, 4.0, None, 6.25, 7.0, 8.0, None, 10.0, 11.0], pa.float64()),
        ([1, None, -2, 4, None, 6, 7, 8, None, 10, 11], pa.int64()),
        ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], pa.uint8()),
        ([1.5, None, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0], pa.float32()),
    ],
    ids=["float64", "int64", "uint8", "float32"],
)
def test_columns_are_read_from_sliced_chunks(values, kind):
    # Chunks that start inside their buffers, with missing entries: the
    # values must agree with pyarrow's own conversion, missing ones as NaN.
    whole = pa.array(values, kind)
    column = pa.chunked_array([whole.slice(1, 4), whole.slice(5, 3), whole.slice(8)])
    where = reading.Where("x", False)
    got = reading.value_floats(column, where, "value")
    want = np.array([np.nan if v is None else float(v) for v in values[1:]])
    assert same_array(got, want)
    if column.null_count == 0:
        assert reading.sort_keys(column, where, "t").tolist() == values[1:]
    else:
        with pytest.raises(InputError, match="row 1: missing value in sort column 't'"):
            reading.sort_keys(column, where, "t")


@pytest.mark.parametrize(
    "cells",
    [
        ["1.5", " 2 ", "", "nan", "1e3", "-0", "-nan", "inf", "\t.5e-3\n", "  "],
        ["1.5", "1_000", "\u00a03\u00a0", "\u0663", ""],
    ],
    ids=["plain numbers and blanks", "what only float() reads"],
)
def test_text_values_read_as_float_reads_them(cells):
    column = pa.chunked_array([pa.array(cells[:2]), pa.array(cells[2:] + [None])])
    want = [np.nan if c is None or not c.strip() else float(c) for c in cells + [None]]
    assert same_bits(reading.value_floats(column, reading.Where("x", True), "value"), want)


def test_plain_text_values_are_cast_as_a_whole(monkeypatch):
    def by_cell(*args):
        raise AssertionError("parsed cell by cell")

    monkeypatch.setattr(reading, "_text_to_floats_by_cell", by_cell)
    column = pa.chunked_array([pa.array(["1.5", " 2 ", "", None, "nan", "1e3"])])
    assert same_bits(reading.value_floats(column, reading.Where("x", True), "value"),
                     [1.5, 2.0, np.nan, np.nan, np.nan, 1000.0])


@pytest.mark.parametrize(
    "cells, message",
    [
        (["1.5", " 2 ", "", "x", "nan(1)"], "x, line 5: non-numeric value 'x' in column 'value'"),
        (["1.5", "nan(1)"], "x, line 3: non-numeric value 'nan(1)' in column 'value'"),
        (["1.5", "\x1c2"], "x, line 3: non-numeric value '\\x1c2' in column 'value'"),
    ],
    ids=["a word", "a NaN payload", "a separator character around a number"],
)
def test_text_values_name_the_first_that_float_rejects(cells, message):
    with pytest.raises(InputError) as err:
        reading.value_floats(pa.chunked_array([pa.array(cells)]), reading.Where("x", True), "value")
    assert str(err.value) == message


@pytest.mark.parametrize("sort", [None, "t"], ids=["no sort column", "sort column"])
def test_a_csv_with_only_a_header_is_an_empty_table(tmp_path, sort):
    write_csv(tmp_path / "in.csv", ["id", "t", "value"] if sort else ["id", "value"], [])
    ids, values, offsets = read_long_table(str(tmp_path / "in.csv"), sort_column=sort)
    assert len(ids) == 0 and values.size == 0 and offsets.tolist() == [0]


# --- Parquet ---------------------------------------------------------------


def test_parquet_binary_ids_become_text_and_kinds_keep_their_type(tmp_path):
    pq.write_table(pa.table({"id": [b"x", b"y", b"x"], "k": [2, 1, 1], "value": [1.0, 2.0, 3.0]}),
                   tmp_path / "in.parquet")
    columns = read_long(str(tmp_path / "in.parquet"), kind_column="k")
    assert columns.ids.type == pa.string() and columns.ids.to_pylist() == ["x", "y"]
    assert columns.kinds.to_pylist() == [2, 1]


def test_parquet_keeps_id_type_and_orders_by_datetime(tmp_path):
    stamps = pa.array([3, 1, 2, 0], pa.timestamp("ms", tz="UTC"))
    pq.write_table(pa.table({"id": [5, 5, 5, 9], "when": stamps, "value": [30.0, 10.0, None, 1.0]}),
                   tmp_path / "in.parquet")
    ids, values, offsets = read_long_table(str(tmp_path / "in.parquet"), sort_column="when")
    assert ids.to_pylist() == [5, 9]
    assert same_array(values, [10.0, np.nan, 30.0, 1.0]) and offsets.tolist() == [0, 3, 4]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: p.write_bytes(b"not parquet at all"), "cannot read Parquet file"),
        (lambda p: pq.write_table(pa.table({"id": ["a"], "value": [1.0]}), p)
         or p.write_bytes(p.read_bytes()[: len(p.read_bytes()) // 2]), "cannot read Parquet file"),
        (lambda p: pq.write_table(pa.table({"id": ["a"], "value": ["x"]}), p),
         "row 1: non-numeric value 'x'"),
        (lambda p: pq.write_table(pa.table({"id": ["a", None], "value": [1.0, 2.0]}), p),
         "row 2: missing id"),
        (lambda p: pq.write_table(pa.table({"id": [1.5, float("nan")], "value": [1.0, 2.0]}), p),
         "row 2: missing id in column 'id'"),
        (lambda p: pq.write_table(pa.table({"id": [{"a": 1}, {"a": 2}], "value": [1.0, 2.0]}), p),
         "in.parquet: id column 'id' holds struct<a: int64> values; ids must be numbers, text, dates or times"),
        (lambda p: pq.write_table(pa.table({"id": [[1], [2]], "value": [1.0, 2.0]}), p),
         "id column 'id' holds list<element: int64> values"),
        (lambda p: pq.write_table(pa.table({"id": [b"ok", b"\xff\xfe"], "value": [1.0, 2.0]}), p),
         "row 2: id b'\\xff\\xfe' in column 'id' is not UTF-8 text"),
        (lambda p: pq.write_table(pa.table({"id": pa.array([None, None], pa.null()), "value": [1.0, 2.0]}), p),
         "row 1: missing id in column 'id'"),
    ],
    ids=["not parquet", "truncated", "text values", "missing id", "NaN id", "struct ids", "list ids",
         "binary ids not UTF-8", "ids of the null type"],
)
def test_unreadable_parquet_is_one_input_error(tmp_path, make, message):
    path = tmp_path / "in.parquet"
    make(path)
    with pytest.raises(InputError) as err:
        read_long_table(str(path))
    assert message in str(err.value) and "\n" not in str(err.value)


# --- writing ---------------------------------------------------------------


def test_csv_output_reads_back_exactly(tmp_path):
    matrix = np.array([[0.1, -0.0, np.nan, np.inf, 1e300, 2.0 / 3.0], [5e-324, 1.0, -np.inf, 3.0, -1.5, 1e16]])
    columns = ["mean", "quantile[q=0.1]", "energy_ratio_by_chunks[num_segments=10,segment_focus=0]",
               "c", "d", "e"]
    write_matrix(str(tmp_path / "out.csv"), "key", ["a,b", 'say "x"'], columns, matrix)
    header, rows = read_csv(tmp_path / "out.csv")
    assert header == ["key", *columns]
    assert [r[0] for r in rows] == ["a,b", 'say "x"']
    got = np.array([[float(v) for v in r[1:]] for r in rows])
    assert same_array(got, matrix)
    assert np.signbit(got[0, 1])  # -0.0 keeps its sign


def test_plain_ids_are_written_without_quotes(tmp_path):
    write_matrix(str(tmp_path / "out.csv"), "id", ["s1", "s2"], ["mean"], np.array([[1.5], [2.0]]))
    assert (tmp_path / "out.csv").read_text() == "id,mean\ns1,1.5\ns2,2\n"


def test_replacing_a_file_keeps_its_mode_and_a_symlink_its_target(tmp_path):
    target = tmp_path / "real.csv"
    target.write_text("old\n")
    os.chmod(target, 0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    write_matrix(str(link), "id", ["a"], ["mean"], np.array([[1.0]]))
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_text() == "id,mean\na,1\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real.csv"]


def test_a_dangling_symlink_gets_its_target_created(tmp_path):
    link = tmp_path / "link.csv"
    link.symlink_to(tmp_path / "new.csv")
    write_matrix(str(link), "id", ["a"], ["mean"], np.array([[1.0]]))
    assert link.is_symlink() and (tmp_path / "new.csv").read_text() == "id,mean\na,1\n"


def test_a_fifo_is_written_through(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    write_matrix(str(fifo), "id", ["a"], ["mean"], np.array([[1.0]]))
    reader.join(10)
    assert received == [b"id,mean\na,1\n"]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.listdir(tmp_path) == ["pipe"]


def test_a_full_device_is_an_error():
    with pytest.raises(InputError, match="cannot write /dev/full: No space left on device"):
        write_matrix("/dev/full", "id", ["a"], ["mean"], np.array([[1.0]]))


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    out = tmp_path / "out.csv"
    out.write_text("previous\n")
    with pytest.raises(OSError):
        with open_output(str(out)) as stream:
            stream.write(b"id,partial\n")
            raise OSError(28, "No space left on device")
    assert os.listdir(tmp_path) == ["out.csv"] and out.read_text() == "previous\n"


def test_parquet_output_round_trip(tmp_path):
    matrix = np.array([[1.0, np.nan], [-0.0, 2.5]])
    write_matrix(str(tmp_path / "out.parquet"), "id", pa.array([3, 1]), ["mean", "q"], matrix)
    table = pq.read_table(tmp_path / "out.parquet")
    assert table.column_names == ["id", "mean", "q"]
    assert table.column("id").to_pylist() == [3, 1]
    assert same_array(np.array([table.column(c).to_pylist() for c in ("mean", "q")]).T, matrix)
