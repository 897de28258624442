"""Batch inputs, the batch engine and the timed batch."""
import math
import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _varlind_rs as m
from support import (SANITIZED, nan_equal, random_batch, random_plan, same_array, same_bits,
                     shaped_batch, subprocess_env)

V = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
O = np.array([0, 3, 5], dtype=np.int64)
PLAN = [("mean", [{}]), ("quantile", [{"q": 0.0}, {"q": 1.0}])]


def both(values, offsets, plan):
    """extract_batch's result, checked against the timed batch's matrix."""
    flat, rows, cols = m.extract_batch(values, offsets, plan)
    tflat, trows, tcols, nanos = m.extract_batch_timed(values, offsets, plan)
    assert (trows, tcols) == (rows, cols) and nan_equal(tflat, flat)
    assert len(nanos) == (len(plan) if rows else 0)
    assert all(isinstance(t, int) and t >= 0 for t in nanos)
    return flat, rows, cols


@pytest.mark.parametrize("values, offsets, plan, expected", [
    (V, O, PLAN, ([2.0, 1.0, 3.0, 4.5, 4.0, 5.0], 2, 3)),
    (V, [], [42], ([], 0, 0)),
    (V, [5], [42], ([], 0, 0)),
    (V, O, [("mean", [])], ([], 2, 0)),
    (V, O, [], ([], 2, 0)),
    (V, O, [("mean", [{}, {}])], ([2.0, math.nan, 4.5, math.nan], 2, 2)),
    (V, O, [("no_such", [{}, {}]), ("matrix_profile", [{}])], ([math.nan] * 6, 2, 3)),
    (V, O, [("mean", [{}], 3)], ([2.0, 4.5], 2, 1)),
    (np.array([1.0, 2.0]), [0, 0, 2], [("mean", [{}])], ([math.nan, 1.5], 2, 1)),
    (np.empty(0), [0, 0], [("length", [{}])], ([0.0], 1, 1)),
    (np.arange(6.0), [2, 4], [("mean", [{}]), ("length", [{}])], ([2.5, 2.0], 1, 2)),
    (V, O, [("quantile", [{"q": 0.5}]), ("mean", [])], ([2.0, 4.5], 2, 1)),
])
def test_shapes_and_values(values, offsets, plan, expected):
    flat, rows, cols = both(values, np.asarray(offsets, dtype=np.int64), plan)
    assert (rows, cols) == expected[1:]
    assert nan_equal(flat, expected[0])


def test_timed_results_for_empty_widths():
    o = np.array([0, 3, 5], dtype=np.int64)
    assert m.extract_batch_timed(V, o, [("mean", []), ("variance", [])]) == ([], 2, 0, [0, 0])
    assert m.extract_batch_timed(V, np.array([], dtype=np.int64), PLAN) == ([], 0, 0, [])
    *_, nanos = m.extract_batch_timed(V, o, [("mean", []), ("nope", [{}]), ("mean", [{}])])
    assert len(nanos) == 3


def _err(f, *args, **kw):
    with pytest.raises(BaseException) as info:
        f(*args, **kw)
    return type(info.value), str(info.value)


I = lambda *xs: np.array(xs, dtype=np.int64)  # noqa: E731


@pytest.mark.parametrize("values, offsets, plan, exc, message", [
    (V, I(-1, 3), PLAN, ValueError, "offsets must be non-negative, found -1"),
    (V, I(0, 3, 2, 5), PLAN, ValueError, "offsets must be non-decreasing, found 2 after 3"),
    (V, I(0, 3, 2, 1), PLAN, ValueError, "offsets must be non-decreasing, found 2 after 3"),
    (V, I(0, 7), PLAN, ValueError, "offsets end at 7 but only 5 values were given"),
    (V, I(0, 2), [["mean", [{}]]], ValueError, "plan entries must be (name, [params]) tuples"),
    (V, I(0, 2), [("mean", ({},))], ValueError, "plan parameters must be a list"),
    (V, I(0, 2), [("mean",)], IndexError, None),
    (V, I(0, 2), [()], IndexError, None),
    (V, I(0, 2), [(1, [{}])], TypeError, None),
    (V, I(0, 2), [("mean", [5])], ValueError, "each parameter entry must be a dict"),
    (V, I(0, 2), [("mean", [{"a": 2**64}])], OverflowError, None),
    (V, I(0, 2), ("mean", [{}]), TypeError, "argument 'plan': expected a list, got tuple"),
    (V, I(0, 2), m.Plan(PLAN), TypeError, "argument 'plan': expected a list, got _varlind_rs.Plan"),
    (V.astype(np.float32), I(0, 2), PLAN, TypeError, "argument 'values': "),
    (list(V), I(0, 2), PLAN, TypeError, "argument 'values': "),
    (V, I(0, 2).astype(np.int32), PLAN, TypeError, "argument 'offsets': "),
    (V, I(0, 2).astype(">i8"), PLAN, TypeError, "argument 'offsets': "),
    (V, [0, 2], PLAN, TypeError, "argument 'offsets': "),
    (V[::-1], I(0, 2), PLAN, TypeError, "The given array is not contiguous"),
    (V, I(0, 1, 2, 3)[::2], PLAN, TypeError, "The given array is not contiguous"),
])
def test_acceptance_errors(values, offsets, plan, exc, message):
    for f in (m.extract_batch, m.extract_batch_timed):
        got_type, got_message = _err(f, values, offsets, plan)
        assert got_type is exc
        if message:
            assert got_message == message if not message.startswith("argument") \
                else got_message.startswith(message)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts on an impossible allocation")
@pytest.mark.parametrize("call", [
    lambda plan: m.extract_batch(V, O, plan),
    lambda plan: m.extract_batch_timed(V, O, plan),
    lambda plan: m.extract_windows(V, O[:-1], O[1:], plan),
], ids=["extract_batch", "extract_batch_timed", "extract_windows"])
def test_all_checks_happen_before_any_evaluation(call):
    # Evaluated, the first item fails: its "n" asks for a matrix of 2**62 rows
    # per series. A malformed entry after it is therefore only reported if
    # the whole plan is checked before the first calculator runs.
    greedy = ("number_cwt_peaks", [{"n": 2**62}])
    with pytest.raises(MemoryError):
        call([greedy])
    with pytest.raises(ValueError, match=r"^plan entries must be \(name, \[params\]\) tuples$"):
        call([greedy, ["bad"]])


@pytest.mark.parametrize("entry", [
    lambda n: m.extract_batch(V, O, PLAN, n),
    lambda n: m.extract_batch_into(V, O, m.Plan(PLAN), np.empty((2, 3)), n),
], ids=["extract_batch", "extract_batch_into"])
@pytest.mark.parametrize("n_threads, exc", [
    (-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("2", TypeError),
])
def test_n_threads_errors(entry, n_threads, exc):
    with pytest.raises(exc) as info:
        entry(n_threads)
    if exc is TypeError:
        assert str(info.value).startswith("argument 'n_threads': ")
    else:
        assert not str(info.value).startswith("argument")


def test_binding():
    assert m.extract_batch(values=V, offsets=O, plan=PLAN, n_threads=2) == m.extract_batch(V, O, PLAN)
    assert m.extract_batch(V, O, PLAN, np.uint8(1)) == m.extract_batch(V, O, PLAN)
    for args in [(V, O, PLAN, 2), (V, O, PLAN, 1)]:
        with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
            m.extract_batch_timed(*args)
    with pytest.raises(TypeError, match="unexpected keyword argument 'n_threads'"):
        m.extract_batch_timed(V, O, PLAN, n_threads=1)
    with pytest.raises(TypeError, match="takes from 3 to 4 positional arguments but 5 were given"):
        m.extract_batch(V, O, PLAN, 0, 0)


def per_series(values, offsets, plan):
    out = []
    for i in range(len(offsets) - 1):
        x = values[offsets[i]:offsets[i + 1]]
        row = []
        for name, sets in plan:
            r = m.compute_feature(name, x, sets)
            r = [math.nan] * len(sets) if r is None else (r + [math.nan] * len(sets))[:len(sets)]
            row += r
        out += row
    return out


@pytest.mark.parametrize("seed", range(4))
def test_matrix_equals_per_series_compute(seed):
    rng = np.random.default_rng(seed)
    values, offsets = random_batch(rng)
    plan = random_plan(rng)
    expected = per_series(values, offsets, plan)
    width = sum(len(s) for _, s in plan)
    for n_threads in (0, 1, 2, 3, 1000):
        flat, rows, cols = m.extract_batch(values, offsets, plan, n_threads)
        assert (rows, cols) == (len(offsets) - 1, width)
        assert nan_equal(flat, expected)
    tflat, *_ = m.extract_batch_timed(values, offsets, plan)
    assert nan_equal(tflat, expected)


# Bit patterns that compare equal, or unequal to themselves, and still differ:
# the signed zeros, NaNs of other payloads and signs (a signalling one too),
# and the values feature rows repeat most.
SHARED_PATTERNS = [0x0000000000000000, 0x8000000000000000, 0x7FF8000000000000,
                   0x7FF8000000000001, 0x7FF80000DEADBEEF, 0xFFF8000000000000,
                   0x7FF0000000000001, 0x3FF0000000000000]


@pytest.mark.parametrize("entry", ["extract_batch", "extract_batch_timed", "extract_batch_into"])
def test_every_cell_keeps_its_bit_pattern(rng, entry):
    # One value per series: its maximum and its minimum are that value, bit for
    # bit, so each cell must read back what went in. The patterns repeat among
    # thousands of distinct values, as in a feature matrix, while the list
    # is built.
    bits = rng.choice(np.array(SHARED_PATTERNS, dtype=np.uint64), size=6000)
    distinct = rng.random(6000) < 0.5
    bits[distinct] = rng.normal(size=int(distinct.sum())).view(np.uint64)
    values = bits.view(np.float64)
    offsets = np.arange(values.size + 1, dtype=np.int64)
    plan = [("maximum", [{}]), ("minimum", [{}])]
    if entry == "extract_batch_into":
        flat = m.extract_batch_into(values, offsets, plan, np.empty((values.size, 2))).ravel()
    else:
        flat = getattr(m, entry)(values, offsets, plan)[0]
    assert same_bits(np.array(flat, dtype=np.float64), np.repeat(values, 2))


def test_inputs_are_not_written(rng):
    values, offsets = random_batch(rng)
    v0, o0 = values.copy(), offsets.copy()
    values.flags.writeable = False
    offsets.flags.writeable = False
    m.extract_batch(values, offsets, [("median", [{}]), ("quantile", [{"q": 0.3}])])
    assert np.array_equal(values, v0, equal_nan=True) and np.array_equal(offsets, o0)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts on an impossible allocation")
def test_unallocatable_matrix_raises_memory_error():
    offsets = np.zeros(1_000_001, dtype=np.int64)
    with pytest.raises(MemoryError):
        m.extract_batch(np.empty(0), offsets, [("mean", [{}] * 10_000_000)])


def test_concurrent_python_threads_agree(rng):
    values, offsets = random_batch(rng, 400)
    plan = [("median", [{}]), ("quantile", [{"q": 0.1}, {"q": 0.9}]), ("variance", [{}])]
    expected = m.extract_batch(values, offsets, plan)
    prepared = m.Plan(plan)  # one Plan shared by the threads that write arrays
    results = [None] * 8

    def work(i):
        if i % 2:
            out = m.extract_batch_into(values, offsets, prepared, np.empty(expected[1:]), i % 3)
            results[i] = (out.ravel().tolist(), *out.shape)
        else:
            results[i] = m.extract_batch(values, offsets, plan, i % 3)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(nan_equal(r[0], expected[0]) and r[1:] == expected[1:] for r in results)


@pytest.mark.parametrize("timed", [False, True], ids=["extract_batch", "extract_batch_timed"])
def test_interpreter_lock_is_released_during_evaluation(timed):
    """A second Python thread keeps running while a batch of about a second
    evaluates: the longest pause between its ticks stays far below the length
    of the call. Were the lock held, that pause would be the whole call."""
    rng = np.random.default_rng(1)
    plan = [("number_peaks", [{"n": 40}] * 20)]

    def batch_of(n_series):
        values = rng.normal(size=100 * n_series)
        offsets = np.arange(0, values.size + 1, 100, dtype=np.int64)
        if timed:
            return lambda: m.extract_batch_timed(values, offsets, plan)
        return lambda: m.extract_batch(values, offsets, plan, 1)

    calibration = batch_of(200)
    calibration()  # the first call also pays the process's one-time work
    started = time.perf_counter()
    calibration()
    per_series = (time.perf_counter() - started) / 200
    batch = batch_of(max(200, math.ceil(1.5 / per_series)))  # one call of a second or two

    def longest_pause():
        stop = threading.Event()
        longest = [0.0]

        def ticker():
            last = time.perf_counter()
            while not stop.is_set():
                now = time.perf_counter()
                longest[0] = max(longest[0], now - last)
                last = now

        t = threading.Thread(target=ticker)
        t.start()
        time.sleep(0.05)
        started = time.perf_counter()
        batch()
        elapsed = time.perf_counter() - started
        stop.set()
        t.join()
        assert elapsed > 0.3
        return longest[0] / elapsed

    # A busy machine can stop the ticker for a while on its own; a call that
    # held the lock would stop it for the whole call every time.
    pauses = []
    for _ in range(3):
        pauses.append(longest_pause())
        if pauses[-1] < 0.25:
            break
    assert min(pauses) < 0.25, pauses


INTERRUPTED_CHILD = """
import os, signal, sys, threading, time
import numpy as np
import _varlind_rs as m

entry, n_threads = sys.argv[1], int(sys.argv[2])
row = np.random.default_rng(2).normal(size=300)
plan = [("approximate_entropy", [{"m": 2, "r": 0.05 + 0.001 * k} for k in range(400)])]
values = np.tile(row, 20)
offsets = np.arange(0, values.size + 1, 300, dtype=np.int64)
per_row = float("inf")
for _ in range(3):  # the first call also builds the pool
    started = time.monotonic()
    m.extract_batch(values, offsets, plan, 1)
    per_row = min(per_row, (time.monotonic() - started) / 20)
# Enough rows for a batch of about two minutes on one thread, however fast a
# row has become.
rows = min(200_000, int(120 / max(per_row, 1e-9)) + 1)
values = np.tile(row, rows)
offsets = np.arange(0, values.size + 1, 300, dtype=np.int64)


def call(rows):
    o = offsets[: rows + 1]
    if entry == "extract_batch":
        return m.extract_batch(values, o, plan, n_threads)
    if entry == "extract_windows":
        return m.extract_windows(values, o[:-1], o[1:], plan, n_threads)
    if entry == "extract_batch_into":
        return m.extract_batch_into(values, o, plan, np.empty((rows, len(plan[0][1]))), n_threads).tolist()
    return m.extract_batch_timed(values, o, plan)[:3]


expected = call(3)
started = time.monotonic()
call(20)
print("whole batch on one thread, estimated:", (time.monotonic() - started) / 20 * rows)
sent = []
threading.Timer(0.5, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
try:
    call(rows)
    print("finished")
except KeyboardInterrupt:
    print("interrupted after:", time.monotonic() - sent[0])
assert call(3) == expected
print("the next batch works")
"""


@pytest.mark.parametrize("entry, n_threads", [
    ("extract_batch", 0), ("extract_batch", 1), ("extract_windows", 0), ("extract_windows", 2),
    ("extract_batch_timed", 0), ("extract_batch_into", 0),
])
def test_ctrl_c_stops_a_batch(entry, n_threads):
    """SIGINT half a second into a batch of a minute or more: the call raises
    KeyboardInterrupt within a few seconds, and the module keeps working."""
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_CHILD, entry, str(n_threads)],
                           capture_output=True, text=True, timeout=600, env=subprocess_env())
    assert child.returncode == 0, child.stderr
    lines = dict(line.split(": ") for line in child.stdout.splitlines() if ": " in line)
    assert float(lines["whole batch on one thread, estimated"]) > 30
    assert float(lines["interrupted after"]) < 5
    assert child.stdout.endswith("the next batch works\n")


def _child_batch(queue, values, offsets, plan):
    queue.put([m.extract_batch(values, offsets, plan, n) for n in (0, 1, 2)])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_batches_run_in_a_forked_child(rng):
    values, offsets = random_batch(rng, 300)
    plan = [("median", [{}]), ("mean", [{}])]
    expected = [m.extract_batch(values, offsets, plan, n) for n in (0, 1, 2)]
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_batch, args=(queue, values, offsets, plan))
    child.start()
    got = queue.get(timeout=60)
    child.join(60)
    assert child.exitcode == 0
    assert all(nan_equal(g[0], e[0]) and g[1:] == e[1:] for g, e in zip(got, expected))


@pytest.mark.skipif(SANITIZED, reason="resident size is not meaningful under the sanitizers")
def test_memory_stays_flat_over_repeated_calls(rng):
    def rss_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))

    values, offsets = random_batch(rng, 200)
    plan = [("median", [{}]), ("quantile", [{"q": 0.5}] * 5)]
    for _ in range(50):
        m.extract_batch(values, offsets, plan)
    before = rss_kib()
    for _ in range(500):
        m.extract_batch(values, offsets, plan)
        m.extract_batch_timed(values, offsets, plan)
    assert rss_kib() - before < 20_000


# ------------------------------------------------------------ extract_batch_into
# The matrix written into the caller's array: the cells of extract_batch's
# list, bit for bit, whatever the array held before.

def into(values, offsets, plan, n_threads=0, fill=7.0):
    """extract_batch_into with a fresh matrix that holds `fill` in every cell
    beforehand, so a cell left unwritten would show."""
    prepared = plan if isinstance(plan, m.Plan) else m.Plan(plan)
    n_rows = max(len(offsets) - 1, 0)
    out = np.full((n_rows, prepared.width), fill)
    got = m.extract_batch_into(values, np.asarray(offsets, dtype=np.int64), plan, out, n_threads)
    assert got is out
    return out


NAN = math.nan


@pytest.mark.parametrize("plan_form", [list, m.Plan], ids=["plan list", "Plan"])
@pytest.mark.parametrize("values, offsets, plan, expected", [
    # Means and extremes of [1, 2, 3] and [4, 5] (worked by hand).
    (V, O, PLAN, [[2.0, 1.0, 3.0], [4.5, 4.0, 5.0]]),
    (V, O, [("mean", [{}, {}])], [[2.0, NAN], [4.5, NAN]]),
    (V, O, [("no_such", [{}, {}]), ("length", [{}])], [[NAN, NAN, 3.0], [NAN, NAN, 2.0]]),
    (np.array([1.0, 2.0]), [0, 0, 2], [("mean", [{}])], [[NAN], [1.5]]),
    (np.arange(6.0), [2, 4], [("mean", [{}]), ("length", [{}])], [[2.5, 2.0]]),
    (V, [], PLAN, np.empty((0, 3))),
    (V, [5], PLAN, np.empty((0, 3))),
    (V, O, [], np.empty((2, 0))),
    (V, O, [("mean", [])], np.empty((2, 0))),
], ids=["two items", "single-valued with two sets", "unknown name", "empty series",
        "offsets inside the values", "no offsets", "one offset", "empty plan", "width zero"])
def test_into_shapes_and_values(plan_form, values, offsets, plan, expected):
    got = into(values, offsets, plan_form(plan))
    assert got.shape == np.shape(expected) and same_array(got, expected)


@pytest.mark.parametrize("kind", ["noise with NaN", "periodic", "constant", "sparse",
                                  "level 1e3", "level 1e6"])
def test_into_equals_the_list_bit_for_bit(kind, rng):
    values, offsets = shaped_batch(kind, rng)
    # Items that share per-series work in the context, beside a random plan.
    plan = [("median", [{}]), ("fft_coefficient", [{"coeff": 1, "attr": "abs"}]),
            ("autocorrelation", [{"lag": 2}]), ("augmented_dickey_fuller", [{"attr": "teststat"}]),
            ("sample_entropy", [{}])] + random_plan(rng)
    flat, rows, cols = m.extract_batch(values, offsets, plan, 1)
    expected = np.array(flat, dtype=np.float64).reshape(rows, cols)
    prepared = m.Plan(plan)
    for n_threads in (1, 2, 0):
        for given in (plan, prepared):
            for fill in (7.0, NAN):
                assert same_bits(into(values, offsets, given, n_threads, fill), expected)


def overlapping(kind):
    """(values, offsets, out) for 2 series and 3 columns, some sharing memory."""
    base = np.zeros(40)
    values, offsets = base[:5], I(0, 3, 5)
    values[:] = V
    if kind == "out over the values":
        return values, offsets, base[3:9].reshape(2, 3)
    if kind == "out over the offsets":
        offsets = base[20:23].view(np.int64)
        offsets[:] = [0, 3, 5]
        return values, offsets, base[18:24].reshape(2, 3)
    if kind == "out beside the values":
        return values, offsets, base[5:11].reshape(2, 3)
    raw = np.zeros(8 * 6 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64).reshape(2, 3)
    return V, O, unaligned


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("make, exc, message", [
    (lambda: [[0.0] * 3] * 2, TypeError,
     "argument 'out': expected a two-dimensional float64 array, got list"),
    (lambda: np.empty((2, 3), np.float32), TypeError,
     "argument 'out': expected a two-dimensional float64 array, got 2-dimensional array of dtype float32"),
    (lambda: np.empty(6), TypeError,
     "argument 'out': expected a two-dimensional float64 array, got 1-dimensional array of dtype float64"),
    (lambda: np.empty((2, 3, 1)), TypeError,
     "argument 'out': expected a two-dimensional float64 array, got 3-dimensional array of dtype float64"),
    (lambda: np.empty((2, 3), ">f8"), TypeError,
     "argument 'out': expected a two-dimensional float64 array, got 2-dimensional array of dtype >f8"),
    (lambda: np.empty((2, 3), order="F"), TypeError, "argument 'out': the array is not C-contiguous"),
    (lambda: np.empty((2, 6))[:, ::2], TypeError, "argument 'out': the array is not C-contiguous"),
    (lambda: overlapping("unaligned")[2], TypeError,
     "argument 'out': the array's data are not aligned for float64 writes"),
    (lambda: read_only(np.empty((2, 3))), ValueError, "argument 'out': the array is read-only"),
    (lambda: np.empty((1, 3)), ValueError, "argument 'out': expected shape (2, 3), got (1, 3)"),
    (lambda: np.empty((2, 4)), ValueError, "argument 'out': expected shape (2, 3), got (2, 4)"),
    (lambda: np.empty((3, 2)), ValueError, "argument 'out': expected shape (2, 3), got (3, 2)"),
    (lambda: np.empty((0, 0)), ValueError, "argument 'out': expected shape (2, 3), got (0, 0)"),
], ids=["a list", "float32", "one-dimensional", "three-dimensional", "big-endian",
        "Fortran order", "every other column", "unaligned", "read-only", "too few rows",
        "too many columns", "transposed", "empty"])
def test_into_refuses_an_unfit_out(make, exc, message):
    for plan in (PLAN, m.Plan(PLAN)):
        with pytest.raises(exc) as info:
            m.extract_batch_into(V, O, plan, make())
        assert type(info.value) is exc and str(info.value) == message


@pytest.mark.parametrize("kind, message", [
    ("out over the values", "argument 'out': the array shares memory with 'values'"),
    ("out over the offsets", "argument 'out': the array shares memory with 'offsets'"),
    ("out beside the values", None),
])
def test_into_refuses_an_out_that_shares_the_inputs_memory(kind, message):
    values, offsets, out = overlapping(kind)
    if message is None:  # views of one buffer that do not overlap are fine
        assert same_array(m.extract_batch_into(values, offsets, PLAN, out), [[2, 1, 3], [4.5, 4, 5]])
        return
    before = out.copy()
    with pytest.raises(ValueError) as info:
        m.extract_batch_into(values, offsets, PLAN, out)
    assert str(info.value) == message and same_array(out, before)


@pytest.mark.parametrize("values, offsets, plan, out, n_threads, exc, message", [
    # The checks of extract_batch come first, in its order (the argument
    # types before n_threads), out's shape last.
    (V, O, ("mean", [{}]), np.empty((2, 1)), -1, TypeError,
     "argument 'plan': expected a list or a Plan, got tuple"),
    (V, O, PLAN, np.empty((2, 3), np.float32), -1, TypeError, "argument 'out': "),
    (V, O, PLAN, read_only(np.empty((2, 3))), -1, ValueError, "argument 'out': the array is read-only"),
    (V[::-1], O, PLAN, np.empty((5, 5)), 0, TypeError, "The given array is not contiguous"),
    (V, I(0, 7), PLAN, np.empty((5, 5)), 0, ValueError, "offsets end at 7 but only 5 values were given"),
    (V, O, [("mean", [5])], np.empty((5, 5)), 0, ValueError, "each parameter entry must be a dict"),
    (V, I(), [42], np.empty((0, 3)), 0, ValueError, "plan entries must be (name, [params]) tuples"),
], ids=["plan not a list", "out's type", "out's flags", "values before out's shape",
        "offsets before out's shape", "plan before out's shape", "the plan is read without rows"])
def test_into_order_of_checks(values, offsets, plan, out, n_threads, exc, message):
    with pytest.raises(exc) as info:
        m.extract_batch_into(values, offsets, plan, out, n_threads)
    assert type(info.value) is exc and str(info.value).startswith(message)


def test_into_binding():
    out = np.empty((2, 3))
    p = m.Plan(PLAN)
    assert m.extract_batch_into(out=out, plan=p, offsets=O, values=V, n_threads=np.uint8(1)) is out
    with pytest.raises(TypeError, match=r"^extract_batch_into\(\) missing 1 required positional "
                                        r"argument: 'out'$"):
        m.extract_batch_into(V, O, p)
    with pytest.raises(TypeError, match=r"takes from 4 to 5 positional arguments but 6 were given"):
        m.extract_batch_into(V, O, p, out, 0, 0)


@pytest.mark.skipif(SANITIZED, reason="resident size is not meaningful under the sanitizers")
def test_into_makes_no_matrix_of_its_own():
    # An 80 MB result written into an array whose pages are already resident:
    # the call itself grows the process by its workers' memory only, where a
    # matrix of its own, or a list, would add 80 MB or more.
    code = textwrap.dedent("""
        import resource, numpy as np, _varlind_rs as m
        n = 1_000_000
        values = np.arange(float(n))
        offsets = np.arange(n + 1, dtype=np.int64)
        plan = m.Plan([("maximum", [{}] * 10)])
        out = np.full((n, 10), 1.0)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m.extract_batch_into(values, offsets, plan, out)
        grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert np.array_equal(out[:, 0], values) and np.isnan(out[:, 1:]).all()
        print(grew)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=subprocess_env())
    assert int(out.stdout) < 16_000  # KiB of peak growth
