"""Inputs that change under a call: conversion methods that mutate the arrays,
other threads writing them while a batch runs, conversions that run out of
memory, and parameter lists shared by many sets. Every call either raises the
documented exception or returns values; none may crash the interpreter."""
import contextlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _varlind_rs as m
from support import SANITIZED, nan_equal, same_bits


class Hook:
    """A parameter value whose integer and float conversions run `action`."""

    def __init__(self, action, value=1):
        self.action, self.value, self.calls = action, value, 0

    def __index__(self):
        self.calls += 1
        self.action()
        return self.value

    def __float__(self):
        self.calls += 1
        self.action()
        return float(self.value)


def batch_case(action_on, plan_key="k", via_threads=False, timed=False):
    """(callable, arrays): a batch over 4 values whose conversion runs action_on(values, offsets)."""
    values = np.arange(4.0)
    offsets = np.array([0, 2, 4], dtype=np.int64)
    hook = Hook(lambda: action_on(values, offsets))
    if via_threads:
        return lambda: m.extract_batch(values, offsets, [("sum_values", [{}])], n_threads=hook)
    plan = [("sum_values", [{plan_key: hook}])]
    if timed:
        return lambda: m.extract_batch_timed(values, offsets, plan)[:3]
    return lambda: m.extract_batch(values, offsets, plan, n_threads=1)


def set_item(arr, i, v):
    arr[i] = v


def resize(arr, n):
    arr.resize(n, refcheck=False)


def retype(arr, dtype):
    arr.dtype = dtype


@pytest.mark.parametrize("call, exc, outcome", [
    pytest.param(batch_case(lambda v, o: set_item(o, 2, 1 << 40)), ValueError,
                 "offsets end at 1099511627776 but only 4 values were given",
                 id="offsets grow past the values"),
    pytest.param(batch_case(lambda v, o: set_item(o, 2, 1 << 40), timed=True), ValueError,
                 "offsets end at 1099511627776 but only 4 values were given",
                 id="offsets grow past the values, timed"),
    pytest.param(batch_case(lambda v, o: set_item(o, 1, 3), timed=True), None,
                 ([3.0, 3.0], 2, 1), id="offsets move within the values, timed"),
    pytest.param(batch_case(lambda v, o: set_item(o, 1, 5)), ValueError,
                 "offsets must be non-decreasing, found 4 after 5", id="offsets stop increasing"),
    pytest.param(batch_case(lambda v, o: set_item(o, 0, -1)), ValueError,
                 "offsets must be non-negative, found -1", id="offsets turn negative"),
    pytest.param(batch_case(lambda v, o: resize(o, 1)), None, ([], 0, 0),
                 id="offsets shrink to one"),
    pytest.param(batch_case(lambda v, o: resize(v, 0)), ValueError,
                 "offsets end at 4 but only 0 values were given", id="values shrink"),
    pytest.param(batch_case(lambda v, o: resize(v, 0), via_threads=True), ValueError,
                 "offsets end at 4 but only 0 values were given",
                 id="values shrink from n_threads"),
    pytest.param(batch_case(lambda v, o: resize(v, 100_000)), None, ([1.0, 5.0], 2, 1),
                 id="values grow (moved in memory)"),
    pytest.param(batch_case(lambda v, o: retype(v, np.int64)), TypeError,
                 "argument 'values': ", id="values change dtype"),
    pytest.param(batch_case(lambda v, o: retype(o, np.float64), plan_key="q"), TypeError,
                 "argument 'offsets': ", id="offsets change dtype"),
    pytest.param(batch_case(lambda v, o: setattr(v, "shape", (2, 2))), TypeError,
                 "argument 'values': ", id="values become two-dimensional"),
])
def test_batch_arrays_changed_by_conversions(call, exc, outcome):
    if exc is None:
        flat, rows, cols = call()
        assert (rows, cols) == outcome[1:] and nan_equal(flat, outcome[0])
    else:
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc and str(info.value).startswith(outcome)


def windows_case(action_on, via_threads=False):
    """A call of extract_windows over 4 values, windows [0, 2) and [1, 4),
    whose conversion of a parameter (or of n_threads) runs
    action_on(values, starts, stops)."""
    values = np.arange(4.0)
    starts, stops = np.array([0, 1], dtype=np.int64), np.array([2, 4], dtype=np.int64)
    hook = Hook(lambda: action_on(values, starts, stops))
    if via_threads:
        return lambda: m.extract_windows(values, starts, stops, [("sum_values", [{}])], hook)
    return lambda: m.extract_windows(values, starts, stops, [("sum_values", [{"k": hook}])], 1)


@pytest.mark.parametrize("call, exc, outcome", [
    pytest.param(windows_case(lambda v, a, b: set_item(a, 1, -1)), ValueError,
                 "starts[1] = -1 is negative", id="a start turns negative"),
    pytest.param(windows_case(lambda v, a, b: set_item(a, 0, 3)), ValueError,
                 "starts[0] = 3 > stops[0] = 2", id="a start passes its stop"),
    pytest.param(windows_case(lambda v, a, b: set_item(b, 1, 1 << 40)), ValueError,
                 "stops[1] = 1099511627776 exceeds len(values) = 4", id="a stop grows past the values"),
    pytest.param(windows_case(lambda v, a, b: resize(v, 3)), ValueError,
                 "stops[1] = 4 exceeds len(values) = 3", id="values shrink"),
    pytest.param(windows_case(lambda v, a, b: resize(v, 3), via_threads=True), ValueError,
                 "stops[1] = 4 exceeds len(values) = 3", id="values shrink from n_threads"),
    pytest.param(windows_case(lambda v, a, b: resize(a, 1)), ValueError,
                 "starts and stops must have the same length, found 1 and 2", id="starts shrink"),
    pytest.param(windows_case(lambda v, a, b: resize(b, 5)), ValueError,
                 "starts and stops must have the same length, found 2 and 5", id="stops grow"),
    pytest.param(windows_case(lambda v, a, b: (resize(a, 0), resize(b, 0))), None, ([], 0, 0),
                 id="no windows left"),
    pytest.param(windows_case(lambda v, a, b: (set_item(a, 0, 3), set_item(b, 0, 4))), None,
                 ([3.0, 6.0], 2, 1), id="windows move within the values"),
    pytest.param(windows_case(lambda v, a, b: resize(v, 100_000)), None, ([1.0, 6.0], 2, 1),
                 id="values grow (moved in memory)"),
    pytest.param(windows_case(lambda v, a, b: retype(a, np.float64)), TypeError,
                 "argument 'starts': ", id="starts change dtype"),
    pytest.param(windows_case(lambda v, a, b: setattr(b, "shape", (1, 2))), TypeError,
                 "argument 'stops': ", id="stops become two-dimensional"),
    pytest.param(windows_case(lambda v, a, b: retype(v, np.int64)), TypeError,
                 "argument 'values': ", id="values change dtype"),
])
def test_window_arrays_changed_by_conversions(call, exc, outcome):
    test_batch_arrays_changed_by_conversions(call, exc, outcome)


def test_single_series_arrays_changed_by_conversions():
    x = np.arange(100_000.0)
    assert m.compute_feature("sum_values", x, [{"k": Hook(lambda: resize(x, 0))}]) == [0.0]

    y = np.arange(3.0)
    assert m.compute_feature("sum_values", y, [{"k": Hook(lambda: resize(y, 1000))}]) == [3.0]

    z = np.arange(4.0)
    with pytest.raises(TypeError, match="^argument 'x': "):
        m.compute_feature("mean", z, [{"k": Hook(lambda: retype(z, np.int64))}])

    w = np.arange(4.0)
    with pytest.raises(TypeError, match="^argument 'x': "):
        m.compute_feature("mean", w, [{"k": Hook(lambda: setattr(w, "shape", (2, 2)))}])


def test_time_axis_changed_by_conversions():
    hours = np.arange(3.0)
    x = np.array([1.0, 3.0, 5.0])
    with pytest.raises(TypeError, match="^argument 'hours': "):
        m.compute_linear_trend_timewise(hours, x, [{"attr": Hook(lambda: retype(hours, np.int64))}])


# ------------------------------------------------- every entry point, every hook
# Every entry point x every argument whose conversion can run Python code
# (n_threads through __index__, a parameter value through __index__ or
# __float__) x
# every array of the call x a change to it made by that code. The call must
# give exactly what the same call without the hook gives on the arrays as the
# hook left them: the same values, or the same error. A call that read an
# array before the hook ran would see stale bounds or freed memory.

def hostile_arrays():
    """Fresh inputs: six values; rows [0, 3) and [3, 6) (offsets) or [0, 3)
    and [2, 6) (windows); a matrix of two rows and the two columns of
    HOSTILE_PLAN; a time axis and a series."""
    return {"values": np.arange(1.0, 7.0), "offsets": np.array([0, 3, 6], dtype=np.int64),
            "starts": np.array([0, 2], dtype=np.int64), "stops": np.array([3, 6], dtype=np.int64),
            "out": np.zeros((2, 2)), "hours": np.arange(5.0), "x": np.array([1.0, 3.0, 2.0, 5.0, 4.0])}


def hostile_plan(param):
    return [("sum_values", [{"k": param}]), ("quantile", [{"q": 0.5}])]


HOSTILE_PLAN = m.Plan(hostile_plan(1))

# name: (arrays it reads or writes, arguments that can run code, call(arrays, n_threads, param))
HOSTILE_ENTRIES = {
    "compute_feature": (("x",), ("params",), lambda a, n, p: m.compute_feature(
        "quantile", a["x"], [{"q": 0.5, "k": p}])),
    "compute_linear_trend_timewise": (("hours", "x"), ("params",), lambda a, n, p:
        m.compute_linear_trend_timewise(a["hours"], a["x"], [{"attr": "slope", "k": p}])),
    "extract_batch": (("values", "offsets"), ("n_threads", "params"), lambda a, n, p:
        m.extract_batch(a["values"], a["offsets"], hostile_plan(p), n)),
    "extract_batch_timed": (("values", "offsets"), ("params",), lambda a, n, p:
        m.extract_batch_timed(a["values"], a["offsets"], hostile_plan(p))[:3]),
    "extract_windows": (("values", "starts", "stops"), ("n_threads", "params"), lambda a, n, p:
        m.extract_windows(a["values"], a["starts"], a["stops"], hostile_plan(p), n)),
    "extract_windows, out": (("values", "starts", "stops", "out"), ("n_threads", "params"),
        lambda a, n, p: m.extract_windows(a["values"], a["starts"], a["stops"], hostile_plan(p), n,
                                          out=a["out"])),
    "extract_windows, Plan, out": (("values", "starts", "stops", "out"), ("n_threads",),
        lambda a, n, p: m.extract_windows(a["values"], a["starts"], a["stops"], HOSTILE_PLAN, n,
                                          out=a["out"])),
    "extract_batch_into": (("values", "offsets", "out"), ("n_threads", "params"), lambda a, n, p:
        m.extract_batch_into(a["values"], a["offsets"], hostile_plan(p), a["out"], n)),
    "extract_batch_into, Plan": (("values", "offsets", "out"), ("n_threads",), lambda a, n, p:
        m.extract_batch_into(a["values"], a["offsets"], HOSTILE_PLAN, a["out"], n)),
}


class FloatHook(Hook):
    """A parameter value read through its float conversion only."""

    def __index__(self):
        raise TypeError("not an integer")


def swap_dtype(a):
    a.dtype = np.int64 if a.dtype == np.float64 else np.float64


HOSTILE_ACTIONS = {
    "shrinks": lambda a: a.resize((1,) + a.shape[1:], refcheck=False),
    "grows (moves)": lambda a: a.resize((100_000,) + a.shape[1:], refcheck=False),
    "is rewritten": lambda a: a.__setitem__(0, 1 if a.dtype == np.int64 else 50.0),
    "changes dtype": swap_dtype,
    "turns read-only": lambda a: setattr(a.flags, "writeable", False),
}

HOSTILE_CASES = [
    pytest.param(entry, argument, array, action, id=f"{entry}: {argument} -> {array} {action}")
    for entry, (arrays, arguments, _) in HOSTILE_ENTRIES.items()
    for argument in arguments + (("params, __float__",) if "params" in arguments else ())
    for array in arrays for action in HOSTILE_ACTIONS
]


def outcome(call):
    """What a call gave: ("value", result), with an array result copied, or
    ("error", type, message)."""
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return ("error", type(e), str(e))
    return ("value", result.copy() if isinstance(result, np.ndarray) else result)


def same_outcome(got, want):
    if got[0] != want[0] or got[0] == "error":
        return got == want
    a, b = got[1], want[1]
    if isinstance(b, tuple):  # (flat, rows, columns)
        return a[1:] == b[1:] and same_bits(a[0], b[0])
    return (a is None and b is None) or same_bits(a, b)


@pytest.mark.parametrize("entry, argument, array, action", HOSTILE_CASES)
def test_arrays_changed_by_any_conversion(entry, argument, array, action):
    _, _, call = HOSTILE_ENTRIES[entry]
    arrays = hostile_arrays()
    hook = (FloatHook if argument.endswith("__float__") else Hook)(
        lambda: HOSTILE_ACTIONS[action](arrays[array]))
    got = outcome(lambda: call(arrays, hook if argument == "n_threads" else 1,
                               hook if argument.startswith("params") else 1))
    assert hook.calls == 1  # the change was made, once, during the call
    assert same_outcome(got, outcome(lambda: call(arrays, 1, 1)))


def values_rewriter(values, rng):
    """A rewrite of every value: numbers and NaN."""
    def rewrite():
        values[::3] = rng.normal()
        values[1::3] = np.nan
    return rewrite


@contextlib.contextmanager
def rewritten_all_along(*rewrites):
    """Each rewrite runs over and over on a thread of its own for as long as
    the block does."""
    stop = threading.Event()

    def loop(rewrite):
        while not stop.is_set():
            rewrite()

    writers = [threading.Thread(target=loop, args=(r,)) for r in rewrites]
    for t in writers:
        t.start()
    try:
        yield
    finally:
        stop.set()
        for t in writers:
            t.join()


def test_writer_threads_during_batches():
    """Other threads rewrite the offsets (valid and invalid) and the values
    while batches run with the lock released: each call returns a matrix or
    raises the offsets' ValueError."""
    rng = np.random.default_rng(3)
    values = rng.normal(size=100_000)
    good = np.arange(0, 100_001, 100, dtype=np.int64)
    offsets = good.copy()
    plan = [("sum_values", [{}]), ("quantile", [{"q": 0.5}]), ("has_duplicate", [{}])]

    def rewrite_offsets():
        offsets[1:] = 1 << 40
        offsets[::7] = 5
        offsets[:] = good

    with rewritten_all_along(rewrite_offsets, values_rewriter(values, rng)):
        for i in range(60):
            try:
                if i % 2:
                    flat, rows, cols = m.extract_batch(values, offsets, plan, i % 3)
                else:
                    flat, rows, cols, _ = m.extract_batch_timed(values, offsets, plan)
                assert (rows, cols) == (1000, 3) and len(flat) == 3000
            except ValueError as e:
                assert str(e).startswith("offsets ")


def test_offsets_rewritten_while_a_batch_runs_do_not_reach_it():
    """Offsets that turn into garbage once the batch has validated them and
    released the lock change nothing: the engine reads its own copy."""
    rng = np.random.default_rng(6)
    values = rng.normal(size=2_000_000)
    offsets = np.arange(0, values.size + 1, 200, dtype=np.int64)
    # Enough template counting that the batch outlasts the rewrites below.
    counted = [{"m": m, "r": r} for m in (2, 3) for r in (0.3, 0.5, 0.7, 0.9)]
    plan = [("number_peaks", [{"n": 30}] * 30), ("approximate_entropy", counted)]
    started = time.perf_counter()
    expected = m.extract_batch(values, offsets.copy(), plan, 1)
    assert time.perf_counter() - started > 0.2  # long enough to be overtaken below
    converted = threading.Event()
    hooked = [("number_peaks", [{"n": 30, "k": Hook(converted.set)}] + [{"n": 30}] * 29),
              plan[1]]
    result = []
    batch = threading.Thread(target=lambda: result.append(m.extract_batch(values, offsets, hooked, 1)))
    batch.start()
    converted.wait()
    time.sleep(0.05)  # the batch has re-read its arguments and released the lock
    offsets[1::2] = 1 << 40
    offsets[2::2] = -(1 << 40)
    batch.join()
    assert result and result[0][1:] == expected[1:] and nan_equal(result[0][0], expected[0])


# Each entry point on one 10^6-value series: one call over the whole series,
# and two windows of it; the lists, and the matrices written into `out`.
def _whole(values):
    return np.array([0, values.size], dtype=np.int64)


REALLOCATION_CALLS = {
    "batch": (lambda values, out, plan: m.extract_batch(values, _whole(values), plan, 1), 1),
    "windows": (lambda values, out, plan: m.extract_windows(
        values, np.array([0, 1000], dtype=np.int64),
        np.array([values.size, values.size], dtype=np.int64), plan, 1), 2),
    "batch into": (lambda values, out, plan: m.extract_batch_into(
        values, _whole(values), plan, out, 1), 1),
    "windows into": (lambda values, out, plan: m.extract_windows(
        values, np.array([0, 1000], dtype=np.int64),
        np.array([values.size, values.size], dtype=np.int64), plan, 1, out=out), 2),
}


@pytest.mark.parametrize("entry, target", [
    ("batch", "values"), ("windows", "values"), ("batch into", "values"), ("windows into", "values"),
    ("batch into", "out"), ("windows into", "out"),
])
def test_arrays_cannot_be_reallocated_while_a_call_runs(entry, target):
    call, rows = REALLOCATION_CALLS[entry]
    arrays = {"values": np.random.default_rng(4).normal(size=1_000_000), "out": np.zeros((rows, 31))}
    converted = threading.Event()
    plan = [("median", [{"k": Hook(converted.set)}])] + [("quantile", [{"q": 0.3}])] * 30
    result = []
    batch = threading.Thread(target=lambda: result.append(call(arrays["values"], arrays["out"], plan)))
    batch.start()
    converted.wait()
    refused = 0
    victim = arrays[target]
    while batch.is_alive():
        try:
            victim.resize((victim.shape[0] + 1,) + victim.shape[1:], refcheck=False)
        except ValueError:
            refused += 1
    batch.join()
    assert refused > 0 and result
    if isinstance(result[0], np.ndarray):  # out itself, which may be resized once the call is over
        assert result[0] is arrays["out"]
    else:
        assert result[0][1:] == (rows, 31)
    victim.resize((victim.shape[0] + 1,) + victim.shape[1:], refcheck=False)  # free once it is over


def test_writer_threads_during_window_batches():
    """Other threads rewrite the window bounds (valid and invalid) and the
    values while window batches run: each call returns a matrix or raises
    one of the windows' ValueErrors."""
    rng = np.random.default_rng(8)
    values = rng.normal(size=100_000)
    good_starts = np.arange(0, 99_000, 100, dtype=np.int64)
    starts, stops = good_starts.copy(), good_starts + 1000
    plan = [("sum_values", [{}]), ("quantile", [{"q": 0.5}])]

    def rewrite_bounds():
        starts[::5] = -1
        stops[1::3] = 1 << 40
        starts[:] = good_starts
        stops[:] = good_starts + 1000

    with rewritten_all_along(rewrite_bounds, values_rewriter(values, rng)):
        for i in range(40):
            try:
                flat, rows, cols = m.extract_windows(values, starts, stops, plan, i % 3)
                assert (rows, cols) == (990, 2) and len(flat) == 1980
            except ValueError as e:
                assert " is negative" in str(e) or " exceeds len(values) = 100000" in str(e)


def test_windows_rewritten_while_a_batch_runs_do_not_reach_it():
    """Bounds that turn into garbage once the call has validated them and
    released the lock change nothing: the engine reads its own copy."""
    rng = np.random.default_rng(9)
    values = rng.normal(size=200_000)
    starts = np.arange(0, values.size - 400, 37, dtype=np.int64)
    stops = starts + 400
    plan = [("number_peaks", [{"n": 30}] * 30), ("approximate_entropy", [{"m": 2, "r": 0.3}])]
    expected = m.extract_windows(values, starts.copy(), stops.copy(), plan, 1)
    converted = threading.Event()
    hooked = [("number_peaks", [{"n": 30, "k": Hook(converted.set)}] + [{"n": 30}] * 29), plan[1]]
    result = []
    batch = threading.Thread(
        target=lambda: result.append(m.extract_windows(values, starts, stops, hooked, 1)))
    batch.start()
    converted.wait()
    time.sleep(0.05)  # the call has re-read its arguments and released the lock
    starts[:] = -(1 << 40)
    stops[:] = 1 << 40
    batch.join()
    assert result and result[0][1:] == expected[1:] and nan_equal(result[0][0], expected[0])


def test_conversion_out_of_memory_is_not_swallowed():
    class Boom:
        def __index__(self):
            raise MemoryError

        __float__ = __index__

    with pytest.raises(MemoryError):
        m.compute_feature("quantile", np.arange(3.0), [{"q": Boom()}])
    with pytest.raises(MemoryError):
        m.compute_feature("quantile", np.arange(3.0), [{"q": [1, Boom()]}])

    class Interrupt:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.extract_batch(np.arange(3.0), np.array([0, 3]), [("mean", [{"q": Interrupt()}])])
    with pytest.raises(KeyboardInterrupt):
        m.extract_windows(np.arange(3.0), np.array([0]), np.array([3]), [("mean", [{"q": Interrupt()}])])


def test_ordinary_conversion_failures_are_still_swallowed():
    class Bad:
        def __index__(self):
            raise ValueError("no")

        __float__ = __index__

    assert m.compute_feature("quantile", np.array([1.0, 2.0]), [{"q": Bad()}, {"q": [Bad()]}]) \
        == [1.0, 1.0]  # Null and an empty float list: the default level, NaN -> smallest


@pytest.mark.skipif(SANITIZED, reason="resident size is not meaningful under the sanitizers")
def test_a_list_shared_by_many_sets_is_converted_once():
    # 1000 sets referencing one list of 100,000 items: a copy per set would
    # need about 800 MB.
    code = textwrap.dedent("""
        import resource, numpy as np, _varlind_rs as m
        big = list(range(100_000))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m.compute_feature("mean", np.arange(3.0), [{"unused": big}] * 1000)
        m.extract_batch(np.arange(3.0), np.array([0, 3]), [("mean", [{"a": big, "b": big}] * 500)])
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert int(out) < 100_000  # KiB of peak growth
