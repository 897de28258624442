"""Seeded property-based fuzzing of the whole surface: any name, parameter
values of every kind and batch shapes give values or one of the documented
exceptions, and a batch gives the same matrix on any number of threads.

The budget is small by default; VARLIND_FUZZ_EXAMPLES raises it for a long
run (for example under the sanitizer build)."""
import os

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _varlind_rs as m
from support import PER_SET, SINGLE_VALUED, same

# The documented input errors. InternalFailure (a broken invariant) is what
# this test exists to catch, so it is not among them.
ALLOWED = (TypeError, ValueError, OverflowError, IndexError, UnicodeEncodeError, MemoryError)

FUZZ = settings(
    max_examples=int(os.environ.get("VARLIND_FUZZ_EXAMPLES", "100")),
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

KEYS = ["lag", "k", "m", "r", "q", "n", "t", "w", "coeff", "attr", "f_agg", "maxlag",
        "chunk_len", "widths", "query", "threshold", "normalize", "num_segments",
        "segment_focus", "ql", "qh", "isabs", "min", "max", "value", "number_of_maxima", "bins",
        "max_bins", "tau", "dimension", "autolag", "aggtype", "__ddof"]
TEXTS = ["mean", "median", "var", "std", "max", "min", "slope", "intercept", "rvalue", "pvalue",
         "stderr", "real", "imag", "abs", "angle", "centroid", "variance", "skew", "kurtosis",
         "AIC", "BIC", "t-stat", "teststat", "usedlag", "", "MEAN", "mean "]
NAMES = sorted(SINGLE_VALUED | PER_SET) + [
    "__supports_f_agg", "linear_trend_timewise", "matrix_profile", "", "Mean", "mean "]

I64 = 2**63
numbers = st.one_of(
    st.integers(-I64, I64 - 1),
    st.sampled_from([0, 1, 2, 3, 10, -1, I64 - 1, -I64, 2**62, 2**32 + 1]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.5, 0.2, 1e300, -1e300, 2.0**63, 5e-324, -0.0]),
)
leaf = st.one_of(
    st.none(), st.booleans(), numbers,
    st.integers(I64, 2**70),  # beyond the signed 64-bit range: OverflowError
    st.sampled_from(TEXTS), st.text(max_size=6),
    st.builds(np.int64, st.integers(-I64, I64 - 1)),
    st.builds(np.float64, st.floats()),
    st.lists(st.floats(allow_nan=True), max_size=4).map(np.array),
)
value = st.recursive(
    leaf,
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.tuples(inner, inner),
                            st.dictionaries(st.text(max_size=3), inner, max_size=2)),
    max_leaves=8,
)
param_set = st.dictionaries(st.one_of(st.sampled_from(KEYS), st.text(max_size=4)), value,
                            max_size=4)
param_list = st.lists(param_set, max_size=4)
series = st.lists(
    st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64),
              st.sampled_from([0.0, -0.0, 1.0, 1.0, 2.0, np.nan, np.inf])),
    max_size=40,
).map(lambda xs: np.array(xs, dtype=np.float64))


@FUZZ
@given(name=st.one_of(st.sampled_from(NAMES), st.text(max_size=12)), x=series, params=param_list)
def test_compute_feature(name, x, params):
    try:
        r = m.compute_feature(name, x, params)
    except ALLOWED:
        return
    assert r is None or (type(r) is list and all(type(v) is float for v in r))
    if r is not None and name in PER_SET:
        assert len(r) == len(params)
    if r is not None and name in SINGLE_VALUED:
        assert len(r) == 1


@st.composite
def batches(draw):
    lengths = draw(st.lists(st.integers(0, 30), min_size=0, max_size=6))
    values = draw(st.lists(st.floats(allow_nan=True, allow_infinity=True),
                           min_size=sum(lengths), max_size=sum(lengths) + 3))
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    if draw(st.booleans()) and offsets.size:  # sometimes not a valid set of offsets
        i = draw(st.integers(0, offsets.size - 1))
        offsets[i] = draw(st.integers(-3, sum(lengths) + 5))
    plan = draw(st.lists(st.tuples(st.sampled_from(NAMES), param_list), max_size=4))
    return np.array(values, dtype=np.float64), offsets, plan


def outcome(call):
    try:
        return call()
    except ALLOWED as e:
        return type(e)


def assert_same_outcomes(results):
    """Every outcome is the first one: the same exception type, or the same
    matrix bit for bit."""
    first = results[0]
    for r in results[1:]:
        if isinstance(first, type):
            assert r is first
        else:
            assert r[1:] == first[1:] and len(r[0]) == len(first[0])
            assert all(same(a, b) for a, b in zip(r[0], first[0]))


@FUZZ
@given(batch=batches())
def test_batches_agree_across_thread_counts(batch):
    values, offsets, plan = batch
    results = [outcome(lambda n=n: m.extract_batch(values, offsets, plan, n)) for n in (1, 2, 0)]
    results.append(outcome(lambda: m.extract_batch_timed(values, offsets, plan)[:3]))
    assert_same_outcomes(results)


@st.composite
def window_batches(draw):
    values = draw(st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=40))
    n = len(values)
    bound = st.integers(0, n)
    pairs = draw(st.lists(st.tuples(bound, bound).map(sorted), max_size=6))
    starts = np.array([a for a, _ in pairs], dtype=np.int64)
    stops = np.array([b for _, b in pairs], dtype=np.int64)
    if draw(st.booleans()) and pairs:  # sometimes not a valid set of windows
        which = draw(st.sampled_from([starts, stops]))
        which[draw(st.integers(0, len(pairs) - 1))] = draw(st.integers(-3, n + 3))
    if draw(st.integers(0, 9)) == 0:
        stops = np.append(stops, n)  # lengths that differ
    plan = draw(st.lists(st.tuples(st.sampled_from(NAMES), param_list), max_size=4))
    return np.array(values, dtype=np.float64), starts, stops, plan


@FUZZ
@given(batch=window_batches())
def test_windows_agree_across_thread_counts_and_with_copied_windows(batch):
    values, starts, stops, plan = batch
    results = [outcome(lambda n=n: m.extract_windows(values, starts, stops, plan, n))
               for n in (1, 2, 0)]
    first = results[0]
    valid = len(starts) == len(stops) and all(0 <= a <= b <= len(values) for a, b in zip(starts, stops))
    if valid:
        # The same windows copied out end to end, as a batch of series.
        offsets = np.concatenate([[0], np.cumsum(stops - starts)]).astype(np.int64)
        packed = np.concatenate([values[a:b] for a, b in zip(starts, stops)] + [np.empty(0)])
        results.append(outcome(lambda: m.extract_batch(packed, offsets, plan, 1)))
    else:
        assert first is ValueError
    assert_same_outcomes(results)
