"""The Fourier transform behind the spectral calculators.

Python reaches it through `fft_coefficient`, the real spectrum of a series:
an even length n runs the complex transform of n/2 and splits it, an odd
length the complex transform of n. The table of lengths therefore covers
every complex length up to 2048 and every odd one up to 4095, and its large
primes and prime powers cover the Bluestein path and the deep mixed-radix
factorisations.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

from support import batch, same_bits, spectra

LARGE = [
    4099, 10007, 65537, 2 * 10007,  # primes (Bluestein) and twice one
    6561, 15625, 16807, 14641, 4913, 29791,  # 3^8, 5^6, 7^5, 11^4, 17^3, 31^3
    2 * 4489, 2 * 3721, 2 * 2209,  # 67^2 (Bluestein), 61^2, 47^2 as complex lengths
    131 * 137, 127 * 131, 3 * 127 * 127,  # odd lengths with large smallest prime factors
    8192, 65536, 3 * 4096 * 2, 4100, 8190,
]


def numpy_spectrum(x):
    """Bins 0 .. n/2 of numpy.fft.fft of the demeaned series, bin 0 the sum."""
    ref = np.fft.fft(x - x.mean())[: len(x) // 2 + 1]
    ref[0] = x.sum()
    return ref


def test_agrees_with_numpy_fft_for_every_length():
    rng = np.random.default_rng(11)
    lengths = list(range(1, 4097)) + LARGE
    series = [rng.normal(size=n) * 3.0 + 1.0 for n in lengths]
    errors = {}
    for x, got in zip(series, spectra(series)):
        ref = numpy_spectrum(x)
        errors[len(x)] = np.max(np.abs(got - ref)) / np.linalg.norm(ref)
    bad = {n: e for n, e in errors.items() if not e <= 1e-13}
    assert not bad, f"lengths off by more than 1e-13 of the norm: {sorted(bad.items())[:10]}"


# Series of assorted lengths and a plan that runs every kind of transform:
# complex and Bluestein (odd lengths), real (even lengths, Welch segments),
# real and Hermitian of a power of two (autocovariance).
PLAN = [
    ("fft_coefficient", [{"coeff": k, "attr": a} for a in ("real", "imag") for k in (0, 1, 2, 7)]),
    ("fft_aggregated", [{"aggtype": a} for a in ("centroid", "variance", "skew", "kurtosis")]),
    ("spkt_welch_density", [{"coeff": k} for k in range(6)]),
    ("fourier_entropy", [{"bins": 10}]),
    ("agg_autocorrelation", [{"f_agg": "mean", "maxlag": 10}]),
    ("partial_autocorrelation", [{"lag": k} for k in range(1, 6)]),
]


def assorted_series(seed=5, count=400):
    rng = np.random.default_rng(seed)
    lengths = list(rng.integers(1, 3000, size=count)) + [1009, 2003, 3001, 4093, 1, 2, 3]
    return [rng.normal(size=int(n)) for n in lengths]


def test_two_threads_transform_bit_identically_to_one():
    series = assorted_series()
    one = batch(series, PLAN, n_threads=1)
    for _ in range(3):
        assert same_bits(batch(series, PLAN, n_threads=2), one)


# Run in a fresh process: plans are built in the order the argument names
# (ascending or descending length, or concurrently by the batch itself),
# then the batch runs; the matrix and 100 transforms of one new length are
# written out as bytes.
FRESH = """
import sys
import numpy as np
from support import batch
from test_fft import PLAN, assorted_series
order, threads = sys.argv[1], int(sys.argv[2])
series = assorted_series()
by_length = sorted(series, key=len, reverse=(order == "descending"))
if order != "concurrent":
    for s in by_length:
        batch([s], PLAN)
matrix = batch(series, PLAN, n_threads=threads)
x = np.random.default_rng(9).normal(size=3989)
repeated = batch([x] * 100, [("fft_coefficient", [{"coeff": 5, "attr": "real"}])])
sys.stdout.buffer.write(matrix.tobytes() + repeated.tobytes())
"""


def run_fresh(order, threads):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([here] + env.get("PYTHONPATH", "").split(os.pathsep))
    done = subprocess.run([sys.executable, "-c", FRESH, order, str(threads)],
                          capture_output=True, env=env, cwd=here, check=True)
    data = np.frombuffer(done.stdout, dtype=np.float64)
    return data[:-100], data[-100:]


def test_results_do_not_depend_on_the_order_of_first_use():
    results = [run_fresh("ascending", 1), run_fresh("descending", 2), run_fresh("concurrent", 2)]
    in_process = batch(assorted_series(), PLAN).ravel()
    for matrix, repeated in results:
        assert same_bits(matrix, in_process)
        assert same_bits(repeated, np.full(100, repeated[0]))  # first and hundredth alike
        assert same_bits(repeated, results[0][1])


def test_plans_dropped_past_the_memory_budget_are_rebuilt_identically():
    # Two Bluestein lengths near 1.2 million hold more plan memory than the
    # planner keeps (about 60 MB each besides their shared convolution
    # plan), so the least recently used, the first, is dropped when the
    # second is planned, and rebuilt when it is asked for again.
    rng = np.random.default_rng(4)
    big = [rng.normal(size=n) for n in (1200007, 1200061)]
    sets = [("fft_coefficient", [{"coeff": 12345, "attr": "imag"}])]
    first = batch(big[:1], sets)
    batch(big[1:], sets)
    assert same_bits(batch(big[:1], sets), first)
    ref = np.fft.fft(big[0] - big[0].mean())[12345].imag
    assert first[0, 0] == pytest.approx(ref, rel=1e-9)
