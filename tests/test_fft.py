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

from support import batch, reference_spectrum, same_bits, spectra, subprocess_env

LARGE = [
    4099, 10007, 65537, 2 * 10007,  # primes (Bluestein) and twice one
    6561, 15625, 16807, 14641, 4913, 29791,  # 3^8, 5^6, 7^5, 11^4, 17^3, 31^3
    2 * 4489, 2 * 3721, 2 * 2209,  # 67^2 (Bluestein), 61^2, 47^2 as complex lengths
    131 * 137, 127 * 131, 3 * 127 * 127,  # odd lengths with large smallest prime factors
    8192, 65536, 3 * 4096 * 2, 4100, 8190,
]


def test_agrees_with_numpy_fft_for_every_length():
    rng = np.random.default_rng(11)
    lengths = list(range(1, 4097)) + LARGE
    series = [rng.normal(size=n) * 3.0 + 1.0 for n in lengths]
    errors = {}
    for x, got in zip(series, spectra(series)):
        ref = reference_spectrum(x)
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
    done = subprocess.run([sys.executable, "-c", FRESH, order, str(threads)],
                          capture_output=True, env=subprocess_env(here), cwd=here, check=True)
    data = np.frombuffer(done.stdout, dtype=np.float64)
    return data[:-100], data[-100:]


def test_results_do_not_depend_on_the_order_of_first_use():
    results = [run_fresh("ascending", 1), run_fresh("descending", 2), run_fresh("concurrent", 2)]
    in_process = batch(assorted_series(), PLAN).ravel()
    for matrix, repeated in results:
        assert same_bits(matrix, in_process)
        assert same_bits(repeated, np.full(100, repeated[0]))  # first and hundredth alike
        assert same_bits(repeated, results[0][1])


def direct_bin(x, k):
    """Bin k of the transform of x, summed term by term: the angle of term t
    reduced as the exact integer k t mod n before it is scaled."""
    n = len(x)
    angle = (2 * np.pi / n) * ((k * np.arange(n, dtype=np.int64)) % n)
    return complex(np.sum(x * np.cos(angle)), -np.sum(x * np.sin(angle)))


def test_huge_bluestein_lengths_match_direct_sums_and_are_reproducible():
    # Two prime lengths near 1.2 million, far beyond the other tests: each
    # runs as Bluestein's convolution over a smooth length near 2.4 million,
    # with chirps and twiddles of such lengths. Their plans together exceed
    # the planner's memory budget, so the first may be dropped and rebuilt
    # before it is asked for again; either way it must give the same bits.
    rng = np.random.default_rng(4)
    big = [rng.normal(size=n) for n in (1200007, 1200061)]
    results = []
    for x in big + big[:1]:
        sets = [{"coeff": k, "attr": a} for k in (12345, len(x) // 2) for a in ("real", "imag")]
        results.append(batch([x], [("fft_coefficient", sets)])[0])
    assert same_bits(results[2], results[0])
    for x, got in zip(big, results):
        d = x - x.mean()
        for j, k in enumerate((12345, len(x) // 2)):
            ref = direct_bin(d, k)
            assert abs(complex(got[2 * j], got[2 * j + 1]) - ref) <= 1e-12 * abs(ref)
