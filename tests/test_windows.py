"""extract_windows: a plan over many windows of one array. Its matrix must
equal, bit for bit, extract_batch's on the same windows copied out end to
end, on any number of threads; its errors name the window and the bound."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _varlind_rs as m
from support import I64_MAX, I64_MIN, SANITIZED, nan_equal, random_plan, same_bits

I = lambda *xs: np.array(xs, dtype=np.int64)  # noqa: E731


def copied_batch(values, starts, stops, plan, n_threads):
    """extract_batch over the windows, each copied out, packed end to end."""
    pieces = [values[a:b] for a, b in zip(starts, stops)]
    offsets = np.concatenate([[0], np.cumsum([len(p) for p in pieces])]).astype(np.int64)
    packed = np.ascontiguousarray(np.concatenate(pieces + [np.empty(0)]))
    return m.extract_batch(packed, offsets, plan, n_threads)


def window_sets(n):
    """(starts, stops) of windows over n values, by how they lie."""
    sliding = np.arange(0, n - 15, 3)
    nested = np.arange(0, n // 2, 5)
    return {
        "overlapping": (sliding, sliding + 15),
        "nested": (nested, n - nested),
        "repeated": ([7] * 5, [30] * 5),
        "empty": ([0, 3, n, 12], [0, 3, n, 12]),
        "adjacent, as offsets": ([0, 10, 10, 25], [10, 10, 25, n]),
        "whole array and single values": ([0, 0, n - 1, 40], [n, 1, n, 41]),
        "expanding": ([0] * 20, list(range(1, n + 1, 4))[:20]),
        "any order": ([50, 0, 20, 5, 50], [n, 10, 21, 60, 51]),
    }


SERIES = 80
CASES = list(window_sets(SERIES))


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", range(3))
def test_windows_equal_copied_windows_bit_for_bit(case, seed):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=SERIES)
    values[rng.random(SERIES) < 0.03] = np.nan
    values[rng.integers(SERIES)] = np.inf
    starts, stops = (np.asarray(b, dtype=np.int64) for b in window_sets(SERIES)[case])
    # Calculators that keep per-series work in the context (sorted copy,
    # spectrum, autocovariance) beside a random plan: a window evaluated on
    # what the previous window left behind would show.
    plan = [("median", [{}]), ("quantile", [{"q": 0.3}]),
            ("fft_coefficient", [{"coeff": 1, "attr": "abs"}]),
            ("autocorrelation", [{"lag": 2}]), ("sample_entropy", [{}])] + random_plan(rng)
    expected = copied_batch(values, starts, stops, plan, 1)
    prepared = m.Plan(plan)
    for n_threads in (1, 2, 0):
        flat, rows, cols = m.extract_windows(values, starts, stops, plan, n_threads)
        assert (rows, cols) == expected[1:]
        assert same_bits(flat, expected[0])
        # Into an array, with the list or the prepared plan: the same bits,
        # whatever the array held.
        for given, fill in ((plan, np.nan), (prepared, 7.0)):
            out = np.full((rows, cols), fill)
            assert m.extract_windows(values, starts, stops, given, n_threads, out=out) is out
            assert same_bits(out.ravel(), expected[0])


@pytest.mark.parametrize("starts, stops, plan, expected", [
    # Means and extremes of [1, 2, 3], [2, 3, 4, 5] and of nothing.
    (I(0, 1, 2), I(3, 5, 2), [("mean", [{}]), ("quantile", [{"q": 0.0}, {"q": 1.0}])],
     ([2.0, 1.0, 3.0, 3.5, 2.0, 5.0, math.nan, math.nan, math.nan], 3, 3)),
    (I(0, 1), I(3, 5), [("mean", [{}, {}])], ([2.0, math.nan, 3.5, math.nan], 2, 2)),
    (I(0, 1), I(3, 5), [("mean", [])], ([], 2, 0)),
    (I(0, 1), I(3, 5), [], ([], 2, 0)),
    (I(), I(), [42], ([], 0, 0)),  # no windows: the plan is not looked at
    (I(4), I(4), [("length", [{}])], ([0.0], 1, 1)),
    (I(0, 0), I(5, 5), [("nope", [{}]), ("length", [{}], 3)], ([math.nan, 5.0] * 2, 2, 2)),
], ids=["two items", "single-valued with two sets", "width zero", "empty plan",
        "no windows", "empty window at the end", "unknown name"])
def test_shapes_and_values(starts, stops, plan, expected):
    flat, rows, cols = m.extract_windows(np.arange(1.0, 6.0), starts, stops, plan)
    assert (rows, cols) == expected[1:] and nan_equal(flat, expected[0])
    if plan == [42]:
        return  # no plan to prepare
    # A Plan gives the same; so does out=, shaped (rows, the plan's width).
    prepared = m.Plan(plan)
    got = m.extract_windows(np.arange(1.0, 6.0), starts, stops, prepared)
    assert got[1:] == (rows, cols) and nan_equal(got[0], flat)
    out = np.full((starts.size, prepared.width), 7.0)
    assert m.extract_windows(np.arange(1.0, 6.0), starts, stops, prepared, out=out) is out
    assert nan_equal(out.ravel().tolist(), flat)


V = np.arange(10.0)
PLAN = [("mean", [{}])]


ERRORS = [
    (V, I(-1), I(2), PLAN, ValueError, "starts[0] = -1 is negative"),
    (V, I(0, 3), I(2, 2), PLAN, ValueError, "starts[1] = 3 > stops[1] = 2"),
    (V, I(0, 0), I(10, 11), PLAN, ValueError, "stops[1] = 11 exceeds len(values) = 10"),
    (V, I(0, -5), I(20, 1), PLAN, ValueError, "stops[0] = 20 exceeds len(values) = 10"),
    (V, I(2, 1, 0), I(2, -1, -7), PLAN, ValueError, "starts[1] = 1 > stops[1] = -1"),
    (V, I(I64_MIN), I(0), PLAN, ValueError, f"starts[0] = {I64_MIN} is negative"),
    (V, I(0), I(I64_MAX), PLAN, ValueError, f"stops[0] = {I64_MAX} exceeds len(values) = 10"),
    (np.empty(0), I(0), I(1), PLAN, ValueError, "stops[0] = 1 exceeds len(values) = 0"),
    (V, I(0, 1, 2), I(1, 2), PLAN, ValueError,
     "starts and stops must have the same length, found 3 and 2"),
    (V, I(), I(1), [42], ValueError, "starts and stops must have the same length, found 0 and 1"),
    (V, I(-1), I(2), [42], ValueError, "starts[0] = -1 is negative"),  # windows before the plan
    (V, I(0), I(2), [["mean", [{}]]], ValueError, "plan entries must be (name, [params]) tuples"),
    (V, I(0), I(2), [("mean", ({},))], ValueError, "plan parameters must be a list"),
    (V, I(0), I(2), [("mean",)], IndexError, None),
    (V, I(0), I(2), [("mean", [5])], ValueError, "each parameter entry must be a dict"),
    (V, I(0), I(2), ("mean", [{}]), TypeError, "argument 'plan': "),
    (V.astype(np.float32), I(0), I(2), PLAN, TypeError, "argument 'values': "),
    (V, I(0).astype(np.int32), I(2), PLAN, TypeError, "argument 'starts': "),
    (V, I(0), [2], PLAN, TypeError, "argument 'stops': "),
    (V, I(0), I(2).astype(">i8"), PLAN, TypeError, "argument 'stops': "),
    (V, I(0, 1), I(2, 2).reshape(1, 2), PLAN, TypeError, "argument 'stops': "),
    (V[::-1], I(0), I(2), PLAN, TypeError, "The given array is not contiguous"),
    (V, I(0, 1, 2, 3)[::2], I(2, 2), PLAN, TypeError, "The given array is not contiguous"),
    (V, I(0, 0), I(1, 2, 3, 4)[::2], PLAN, TypeError, "The given array is not contiguous"),
]


@pytest.mark.parametrize("values, starts, stops, plan, exc, message", ERRORS,
                         ids=[f"{i}: {e[4].__name__} {e[5] or ''}" for i, e in enumerate(ERRORS)])
def test_acceptance_errors(values, starts, stops, plan, exc, message):
    with pytest.raises(BaseException) as info:
        m.extract_windows(values, starts, stops, plan)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message) if message.startswith("argument") \
            else str(info.value) == message


@pytest.mark.parametrize("n_threads, exc", [
    (-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("2", TypeError),
])
def test_n_threads_errors(n_threads, exc):
    with pytest.raises(exc) as info:
        m.extract_windows(V, I(0), I(3), PLAN, n_threads)
    assert str(info.value).startswith("argument 'n_threads': ") == (exc is TypeError)


def overlapping_bounds(which):
    """(values, starts, stops, out) for one window and one column, out laid
    over the named input array."""
    base = np.zeros(32)
    values, starts, stops = base[:10], base[10:11].view(np.int64), base[11:12].view(np.int64)
    values[:] = V
    starts[:], stops[:] = 0, 10
    out = {"values": base[9:10], "starts": base[10:11], "stops": base[11:12],
           "nothing": base[12:13]}[which].reshape(1, 1)
    return values, starts, stops, out


@pytest.mark.parametrize("which", ["values", "starts", "stops", "nothing"])
def test_out_that_shares_an_inputs_memory(which):
    values, starts, stops, out = overlapping_bounds(which)
    if which == "nothing":
        assert m.extract_windows(values, starts, stops, PLAN, out=out)[0, 0] == 4.5  # mean of 0..9
        return
    with pytest.raises(ValueError) as info:
        m.extract_windows(values, starts, stops, PLAN, out=out)
    assert str(info.value) == f"argument 'out': the array shares memory with '{which}'"


@pytest.mark.parametrize("starts, stops, out, exc, message", [
    (I(0, 2), I(5, 9), np.empty((2, 2)), ValueError, "argument 'out': expected shape (2, 1), got (2, 2)"),
    (I(), I(), np.empty((1, 1)), ValueError, "argument 'out': expected shape (0, 1), got (1, 1)"),
    (I(0), I(2), np.empty(1), TypeError,
     "argument 'out': expected a two-dimensional float64 array, got 1-dimensional array of dtype float64"),
    (I(0, 1), I(2), np.empty((2, 1)), ValueError,
     "starts and stops must have the same length, found 2 and 1"),
], ids=["wrong shape", "no windows, wrong shape", "one-dimensional", "windows before out"])
def test_out_errors(starts, stops, out, exc, message):
    with pytest.raises(exc) as info:
        m.extract_windows(V, starts, stops, PLAN, out=out)
    assert type(info.value) is exc and str(info.value) == message


def test_binding():
    s, e = I(0, 2), I(5, 9)
    plain = m.extract_windows(V, s, e, PLAN)
    out = np.empty((2, 1))
    assert m.extract_windows(V, s, e, PLAN, out=None) == plain
    assert m.extract_windows(V, s, e, PLAN, 1, out=out) is out
    assert m.extract_windows(V, s, e, PLAN, out=out, n_threads=2) is out
    with pytest.raises(TypeError, match=r"^argument 'plan': expected a list or a Plan, got dict$"):
        m.extract_windows(V, s, e, dict(PLAN))
    assert m.extract_windows(stops=e, plan=PLAN, values=V, starts=s, n_threads=2) == plain
    assert m.extract_windows(V, s, e, PLAN, np.uint8(1)) == plain == m.extract_windows(V, s, e, PLAN, 0)
    with pytest.raises(TypeError, match=r"takes from 4 to 5 positional arguments but 6 were given"):
        m.extract_windows(V, s, e, PLAN, 0, 0)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'plan'"):
        m.extract_windows(V, s, e)
    with pytest.raises(TypeError, match="got multiple values for argument 'starts'"):
        m.extract_windows(V, s, e, PLAN, starts=s)


def test_inputs_are_read_in_place_and_not_written(rng):
    values = rng.normal(size=50)
    starts, stops = I(0, 10, 10), I(50, 20, 10)
    before = [a.copy() for a in (values, starts, stops)]
    for a in (values, starts, stops):
        a.flags.writeable = False
    m.extract_windows(values, starts, stops, [("median", [{}]), ("quantile", [{"q": 0.3}])])
    assert all(np.array_equal(a, b) for a, b in zip((values, starts, stops), before))


@pytest.mark.skipif(SANITIZED, reason="resident size is not meaningful under the sanitizers")
def test_windows_are_not_copied_out():
    # 400 windows of all 2**20 values: packed end to end they would take
    # 3.2 GB; read in place, the only copies are one window per worker.
    code = textwrap.dedent("""
        import resource, numpy as np, _varlind_rs as m
        values = np.ones(1 << 20)
        starts, stops = np.zeros(400, dtype=np.int64), np.full(400, 1 << 20, dtype=np.int64)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        flat, rows, cols = m.extract_windows(values, starts, stops, [("length", [{}])])
        assert rows == 400 and set(flat) == {float(1 << 20)}
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) < 100_000  # KiB of peak growth
