import math

import numpy as np
import pytest
import scipy.signal._peak_finding as scipy_peaks
from scipy.signal import find_peaks_cwt

import _varlind_rs as vr
from support import I64_MAX, INF, NAN, batch, calc, native_ricker_row, same, same_bits

# ---------------------------------------------------------------- cwt_coefficients
#
# Reference: the integrated Mexican hat as a NumPy cumulative sum on 4096
# points over [-8, 8], sampled at j / (step * a), convolved with
# numpy.convolve, differentiated and centred. The exponentials are the C
# library's (math.exp; NumPy's own may differ in the last bit), so the
# table holds the module's values bit for bit.

STEP = 16.0 / 4095.0
GRID = np.arange(4096) * STEP - 8.0
INT_PSI = np.cumsum((1.0 - GRID**2) * (2.0 / (math.sqrt(3.0) * math.pi**0.25))
                    * np.array([math.exp(v) for v in -0.5 * GRID**2])) * STEP


def kernel_length(a):
    """Samples j = 0, 1, ... of width a while j / (step * a) stays in the table."""
    m, s = math.ceil(a * 16.0 + 1.0), np.float64(STEP * a)
    lo, hi = 0, m  # bisection: j / s never decreases
    while lo < hi:
        mid = (lo + hi) // 2
        with np.errstate(divide="ignore", invalid="ignore"):
            outside = np.float64(mid) / s >= 4096.0  # 0 / 0 (s = 0) is NaN: inside
        if not outside:
            lo = mid + 1
        else:
            hi = mid
    return lo


def cwt_row(x, a):
    x = np.asarray(x, dtype=np.float64)
    j = np.arange(kernel_length(a))
    kernel = INT_PSI[(j / (STEP * a)).astype(np.int64)][::-1]
    with np.errstate(invalid="ignore"):  # inf - inf where an infinity passes
        coef = -math.sqrt(a) * np.diff(np.convolve(x, kernel))
    d = (coef.size - x.size) / 2.0
    return coef[math.floor(d) : coef.size - math.ceil(d)] if d > 0 else coef


def cwt_value(x, a, c):
    """Coefficient c of the row at width a from two positions of the
    convolution alone, for widths whose kernel is far too long to build.
    Each position adds its terms in increasing i from +0.0 (a cumulative
    sum is sequential), as the convolution does."""
    x = np.asarray(x, dtype=np.float64)
    n, J, s = len(x), kernel_length(a), STEP * a
    def conv(p):
        i = np.arange(max(0, p - J + 1), min(n - 1, p) + 1)
        i = i[x[i] != 0.0]
        samples = INT_PSI[((J - 1 - (p - i)).astype(np.float64) / s).astype(np.int64)]
        return float(np.cumsum(np.r_[0.0, samples * x[i]])[-1])
    front = (J - 2) // 2
    return (conv(front + c + 1) - conv(front + c)) * -math.sqrt(a)


def coefficients(x, widths, w, count):
    return calc("cwt_coefficients", x, [{"widths": widths, "w": w, "coeff": c} for c in range(count)])


def test_cwt_worked_example():
    # A unit spike at width 1: the peak is shared by positions 2 and 3.
    r = coefficients([0, 0, 1, 0, 0], [1.0], 1, 6)
    assert r[:5] == pytest.approx([-0.206, -0.291, 0.526, 0.526, -0.291], abs=1e-3)
    assert math.isnan(r[5])
    assert r[:5] == pytest.approx(list(cwt_row([0, 0, 1, 0, 0], 1.0)), rel=1e-12)


RNG = np.random.default_rng(14)
SERIES = {
    "normal 50": RNG.normal(size=50),
    "random walk 300": np.cumsum(RNG.normal(size=300)),
    "three values": np.array([1.0, -2.0, 0.5]),
    "zeros with a spike": np.eye(1, 40, 17).ravel(),
    "nan and inf": np.r_[RNG.normal(size=30), NAN, RNG.normal(size=30), INF, RNG.normal(size=30)],
}


@pytest.mark.parametrize("width", [0.05, 0.07, 0.5, 1.0, 2.0, 2.5, 5.0, 10.0, 20.0, 37.3])
@pytest.mark.parametrize("name", SERIES)
def test_cwt_rows_match_numpy_convolve(name, width):
    x = SERIES[name]
    want = cwt_row(x, width)
    got = np.array(coefficients(x, [width], width, want.size + 2))
    assert np.all(np.isnan(got[want.size :]))
    got = got[: want.size]
    assert np.array_equal(np.isnan(got), np.isnan(want))
    finite = np.isfinite(want)
    assert np.array_equal(got[~finite], want[~finite], equal_nan=True)
    # Neighbouring sums cancel, and so do the terms of the running integral
    # at its tails: the error is relative to the largest integral value.
    scale = math.sqrt(width) * np.max(np.abs(INT_PSI)) * np.sum(np.abs(x[np.isfinite(x)]))
    np.testing.assert_allclose(got[finite], want[finite], rtol=0, atol=1e-13 * scale)


@pytest.mark.parametrize(
    "x, params, expected",
    [
        ([1, 2, 3, 4, 5], {"widths": [1, 2], "w": 3, "coeff": 1}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [1, 2], "w": 2.5, "coeff": 1}, NAN),
        ([1, 2, 3, 4, 5], {"w": 2, "coeff": 1}, NAN),
        ([1, 2, 3, 4, 5], {"widths": 2, "w": 2, "coeff": 1}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [2, None], "w": 2, "coeff": 1}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [0, 2], "w": 0, "coeff": 1}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [-1.0], "w": -1, "coeff": 0}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [NAN], "w": NAN, "coeff": 0}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [INF], "w": INF, "coeff": 0}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [2.0], "w": 2.0, "coeff": 5}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [2.0], "w": 2.0, "coeff": I64_MAX}, NAN),
        ([], {"widths": [2.0], "w": 2.0, "coeff": 0}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [1e18], "w": 1e18, "coeff": 0}, NAN),
        ([1, 2, 3, 4, 5], {"widths": [1.7e308], "w": 1.7e308, "coeff": 0}, NAN),
    ],
    ids=["w not in widths", "w between widths", "widths absent", "widths a number",
         "widths not numbers", "width 0", "width -1", "nan width", "inf width",
         "coeff past the row", "coeff huge", "empty series", "kernel past 2^62 samples",
         "largest double width"],
)
def test_cwt_nan_cases(x, params, expected):
    assert same(calc("cwt_coefficients", x, [params])[0], expected)


def test_cwt_width_lookup():
    x = RNG.normal(size=20)
    row2 = cwt_row(x, 2.0)
    r = calc("cwt_coefficients", x, [
        {"widths": [1, 2], "w": 2, "coeff": 3},       # integer list and integer w
        {"widths": [1.0, 2.0], "w": 2.0, "coeff": 3},  # float list, same key
        {"widths": [2, 2], "w": 2, "coeff": 3},       # the first of equal widths
        {"widths": (5, 2.0), "w": 2, "coeff": 3},     # a tuple with a float
        {"widths": [1, 2], "w": 2, "coeff": -4},      # negative position raised to 0
        {"widths": [1, 2], "w": True, "coeff": 0},    # w True reads as 1.0
    ])
    assert r[:4] == pytest.approx([row2[3]] * 4, rel=1e-12)
    assert r[4] == pytest.approx(row2[0], rel=1e-12)
    assert r[5] == pytest.approx(cwt_row(x, 1.0)[0], rel=1e-12)


def test_cwt_row_lengths_at_small_widths():
    # One kernel sample (widths up to about 1/16): n - 1 values; two: n.
    x = [3.0, 1.0, 4.0, 1.0, 5.0]
    assert len(cwt_row(x, 0.05)) == 4 and kernel_length(0.05) == 1
    r = coefficients(x, [0.05], 0.05, 5)
    assert r[:4] == pytest.approx(list(cwt_row(x, 0.05)), rel=1e-12) and math.isnan(r[4])
    # A width so small that step * a is 0 still samples grid point 0 (0 / 0
    # is NaN, which converts to index 0): coef[3] = (x[4] - x[3]) * table[0] * -sqrt(a).
    assert kernel_length(5e-324) == 1
    got = calc("cwt_coefficients", x, [{"widths": [5e-324], "w": 5e-324, "coeff": 3}])[0]
    assert got == pytest.approx((5.0 * INT_PSI[0] - 1.0 * INT_PSI[0]) * -math.sqrt(5e-324), rel=1e-12)


@pytest.mark.parametrize("width, length", [(1e4, 40), (1e6, 4_000), (1e8, 400_000)])
def test_cwt_huge_finite_width_gives_its_values(width, length):
    # The row needs two positions of the convolution per value, never the
    # kernel of ~16 w samples or the full convolution: no memory error, no
    # hang, and the value of the sampled kernel at those two positions. The
    # two positions read the same table entries except where (J - 1 - u) /
    # (step w) passes a whole number, about w / 512 away from the middle of
    # the kernel: the series reaches that far, so the values are not zero.
    x = np.random.default_rng(15).normal(size=length)
    positions = (0, length // 3, length - 1)
    got = calc("cwt_coefficients", x, [{"widths": [width], "w": width, "coeff": c}
                                       for c in (*positions, length)])
    want = [cwt_value(x, width, c) for c in positions]
    assert all(v != 0.0 for v in want)
    assert all(same(g, v) for g, v in zip(got, want)), (got, want)
    assert math.isnan(got[3])


@pytest.mark.parametrize("width", [1e12, 1e17], ids=["width 1e12", "1.6e18 samples"])
def test_cwt_width_far_beyond_the_series(width):
    # Both positions of every coefficient read the same table entry for
    # every value of the series, so each coefficient is (hi - hi) * -sqrt(w)
    # = -0.0; a kernel of 1.6e18 samples is still within the 2^62 bound.
    x = RNG.normal(size=40)
    got = calc("cwt_coefficients", x, [{"widths": [width], "w": width, "coeff": c}
                                       for c in (0, 17, 39)])
    want = [cwt_value(x, width, c) for c in (0, 17, 39)]
    assert all(same(g, v) for g, v in zip(got, want)), (got, want)


def test_cwt_direct_sum_reference_agrees_with_convolve():
    x = RNG.normal(size=40)
    assert [cwt_value(x, 30.0, c) for c in (0, 20, 39)] == pytest.approx(
        list(cwt_row(x, 30.0)[[0, 20, 39]]), rel=1e-12)


def test_cwt_kernels_kept_from_series_to_series():
    # A worker keeps the kernels of the widths it has read: one of ~80,000
    # samples is read in place on a short series, kept as samples once a
    # series of 20,001 values (a quarter of its length) comes by, and read
    # from there by the next short series; the widths 2 and 2.0 share one.
    rng = np.random.default_rng(16)
    series = [rng.normal(size=100), rng.normal(size=20_001), rng.normal(size=100)]
    sets = [{"widths": [5000.0, 2], "w": w, "coeff": c} for w in (5000.0, 2.0) for c in (0, 37, 99)]
    got = batch(series, [("cwt_coefficients", sets)])
    for row, x in zip(got, series):
        want = [cwt_value(x, s["w"], s["coeff"]) for s in sets]
        assert all(same(g, v) for g, v in zip(row, want)), (list(row), want)


def test_cwt_sets_sharing_widths_agree_with_separate_calls():
    x = RNG.normal(size=64)
    sets = [{"widths": [2, 5, 10, 20], "w": w, "coeff": c} for c in range(15) for w in (2, 5, 10, 20)]
    together = calc("cwt_coefficients", x, sets)
    alone = [calc("cwt_coefficients", x, [s])[0] for s in sets]
    assert together == alone


# ---------------------------------------------------------------- number_cwt_peaks


def peaks(x, *ns):
    return calc("number_cwt_peaks", x, [{"n": n} for n in ns])


@pytest.mark.parametrize(
    "x, params, expected",
    [
        ([1, 2, 3, 4, 5], [{"n": 1}, {"n": 2}, {"n": 3}], [0.0, 1.0, 1.0]),
        (np.sin(0.7 * np.arange(64)), [{"n": n} for n in (1, 2, 3, 5, 10)], [7.0, 7.0, 8.0, 8.0, 7.0]),
        ([1, 3, 2, 5, 4], [{"n": 0}, {"n": -3}, {}, {"n": "5"}, {"n": NAN}], [0.0] * 5),
        ([], [{"n": 3}], [0.0]),
        ([1.0, 2.0], [{"n": 3}], [0.0]),
        # A spike among zeros and an even number of wavelet points: the two
        # middle samples are equal, a plateau, so no maximum.
        (np.eye(1, 30, 12).ravel(), [{"n": 1}], [0.0]),
        # Nine points: the wavelet has a single middle sample, a strict
        # maximum; the noise window is one value, the coefficient itself, so
        # the ratio is exactly 1 and the line counts.
        (np.eye(1, 9, 4).ravel(), [{"n": 1}], [1.0]),
    ],
    ids=["ramp", "sine", "n not positive or not a number", "empty", "two values",
         "even-length plateau", "odd-length spike"],
)
def test_number_cwt_peaks_cases(x, params, expected):
    assert calc("number_cwt_peaks", x, params) == expected


def random_series(rng, count):
    for t in range(count):
        n = int(rng.integers(3, 400))
        kind = t % 3
        if kind == 0:
            yield rng.normal(size=n)
        elif kind == 1:
            yield np.cumsum(rng.normal(size=n))
        else:
            yield np.sin(rng.uniform(0.1, 1.0) * np.arange(n)) + 0.1 * rng.normal(size=n)


def test_number_cwt_peaks_matches_scipy_for_small_n():
    # Up to n = 3 the joining distance w / 4 is below 1, so a ridge line
    # takes at most one point per row, SciPy's reordering of the points (see
    # reference_peaks) is a plain reversal, and on series without NaN the
    # definitions coincide.
    rng = np.random.default_rng(140)
    for x in random_series(rng, 150):
        want = [float(len(find_peaks_cwt(x, np.arange(1, n + 1)))) for n in (1, 2, 3)]
        assert peaks(x, 1, 2, 3) == want


def ricker_rows(x, n):
    """Rows 1 ... n of the Ricker transform by direct convolution.

    Terms reach each output in increasing position of x, as the module adds
    them: numpy.convolve adds them in another order, and on a flat
    stretch its rounding makes equal neighbours differ (spurious maxima)
    where this order gives an exact plateau.
    """
    rows = []
    for w in range(1, n + 1):
        N = min(10 * w, x.size)
        v = np.arange(N) - (N - 1.0) / 2
        amp = 2 / (np.sqrt(3.0 * w) * np.pi**0.25)
        # math.exp is the C library's; NumPy's own may differ in the last
        # bit, enough to break an exact tie between neighbours another way.
        gauss = np.array([math.exp(t) for t in -v**2 / (2.0 * w * w)])
        psi = (gauss * ((1 - v**2 / (w * w)) * amp))[::-1]
        rows.append(direct_centred(x, psi))
    return np.array(rows)


def direct_centred(x, psi):
    """The centred x.size values of the full convolution of x with psi, each
    output receiving its terms one at a time in increasing position of x; a
    zero of x adds none (a NaN does)."""
    N = psi.size
    full = np.zeros(x.size + N - 1)
    for i in np.flatnonzero(x != 0):
        full[i : i + N] = psi * x[i] + full[i : i + N]
    return full[(N - 1) // 2 :][: x.size]


def row_cases():
    rng = np.random.default_rng(77)
    walk = np.cumsum(rng.normal(size=333))
    walk[::7] = 0.0
    awkward = rng.normal(size=150)
    awkward[[3, 70, 149]] = [np.inf, np.nan, -np.inf]
    awkward[[10, 11]] = -0.0
    return {
        "walk with zeros, kernel as long": (walk, rng.normal(size=333)),
        "walk, kernel of 64": (walk[:200], rng.normal(size=64)),
        "walk, odd kernel of 97": (walk[:131], rng.normal(size=97)),
        "plateau": (np.full(120, 2.5), rng.normal(size=100)),
        "infinities, NaN and -0": (awkward, rng.normal(size=120)),
        "kernel with -0 and infinity": (walk[:90], np.r_[rng.normal(size=40), -0.0, np.inf,
                                                         rng.normal(size=28)]),
        "tiny and huge values": (np.r_[1e-300 * rng.normal(size=40), 1e300 * rng.normal(size=40)],
                                 rng.normal(size=80)),
        "short kernel": (walk[:100], rng.normal(size=9)),
    }


@pytest.mark.parametrize("four_lanes", [False, True], ids=["widest lanes", "four lanes"])
@pytest.mark.parametrize("case", row_cases())
def test_transform_row_is_the_direct_convolution_to_the_bit(case, four_lanes):
    # Long kernels run in register blocks of outputs (and lanes a term does
    # not reach); every output must still be the sum in order of x, with the
    # CPU's widest vectors and with the four lanes every x86-64 CPU has.
    x, kernel = row_cases()[case]
    with np.errstate(all="ignore"):
        want = direct_centred(x, kernel)
    assert same_bits(native_ricker_row(x, kernel, four_lanes), want)


def reference_peaks(x, n):
    """SciPy's ridge lines on a direct-convolution transform, filtered here.

    SciPy puts each ridge line in row order by scattering its points through
    the argsort permutation (rows[order] = points) instead of gathering them
    (points[order]). While each row holds at most one point of a line the two
    agree; when two maxima of one row joined the same line, SciPy may end up
    testing a different point against the noise. The points were added in
    descending row order, so the scatter is undone here from the rows alone,
    and the first point taken as in a stable sort: the first one added in the
    line's lowest row. A NaN ratio fails here (SciPy's `snr < min_snr` lets
    it pass), and the transform is a direct convolution where SciPy may take
    an FFT, whose rounding can break ties between neighbours differently.
    """
    matrix = ricker_rows(x, n)
    widths = np.arange(1, n + 1)
    lines = scipy_peaks._identify_ridge_lines(matrix, widths / 4.0, 1)
    window = math.ceil(x.size / 20)
    half, odd = divmod(window, 2)
    count = 0
    for rows, cols in lines:
        if len(rows) < math.ceil(n / 4):
            continue
        added_rows = np.sort(rows)[::-1]
        added_cols = np.asarray(cols)[np.argsort(added_rows)]
        k = int(np.flatnonzero(added_rows == added_rows[-1])[0])
        r0, c0 = added_rows[k], added_cols[k]
        noise = np.quantile(matrix[0, max(c0 - half, 0) : min(x.size, c0 + half + odd)], 0.1)
        with np.errstate(all="ignore"):
            count += bool(abs(matrix[r0, c0] / noise) >= 1.0)
    return float(count)


needs_scipy_ridges = pytest.mark.skipif(
    not hasattr(scipy_peaks, "_identify_ridge_lines"), reason="SciPy's ridge-line helper is not available")


@needs_scipy_ridges
def test_number_cwt_peaks_series_of_changing_lengths():
    # A worker keeps the sampled wavelet of each width and number of points
    # (min(len, 10 w)): lengths that go up, down and come back must each
    # transform with the wavelets of their own length.
    rng = np.random.default_rng(29)
    lengths = [7, 29, 12, 7, 40, 15, 29, 8, 61]
    series = [np.sin(0.9 * np.arange(k)) + 0.3 * rng.normal(size=k) for k in lengths]
    ns = (1, 3, 5, 8)
    got = batch(series, [("number_cwt_peaks", [{"n": n} for n in ns])])
    for row, x in zip(got, series):
        assert list(row) == [reference_peaks(x, n) for n in ns], x.size


@needs_scipy_ridges
def test_number_cwt_peaks_matches_scipy_ridge_lines():
    rng = np.random.default_rng(141)
    for x in random_series(rng, 60):
        ns = (1, 3, 4, 5, 8, 13, 20, 40)
        assert peaks(x, *ns) == [reference_peaks(x, n) for n in ns]


def sine_and_noise(rng, length):
    return np.sin(0.3 * np.arange(length)) + 0.5 * rng.normal(size=length)


def small_integers(rng, length):
    # Row 0 full of exact ties (and exact zeros) inside every noise window.
    return np.round(rng.normal(size=length) * 1.5)


def walk_with_nan(rng, length):
    # Windows holding the NaN's spread have no noise level; their neighbours do.
    x = np.cumsum(rng.normal(size=length))
    x[rng.integers(0, length, size=2)] = NAN
    return x


@needs_scipy_ridges
@pytest.mark.parametrize("family", [sine_and_noise, small_integers, walk_with_nan])
@pytest.mark.parametrize("length", [1000, 3100, 4500, 9000],
                         ids=["window 50", "window 155", "window 225", "window 450"])
def test_number_cwt_peaks_long_series(length, family):
    # Longer series have longer noise windows (a twentieth of the series),
    # clipped at both ends; lines start close to either end.
    rng = np.random.default_rng(length)
    for _ in range(2):
        x = family(rng, length)
        assert peaks(x, 1, 4, 7) == [reference_peaks(x, n) for n in (1, 4, 7)]


def sparse_spikes_on_a_level(seed):
    rng = np.random.default_rng(seed)
    length = int(rng.integers(300, 700))
    return 1.0 + (rng.random(length) < 0.03) * rng.random(length) * 5


def concave_trend(seed):
    rng = np.random.default_rng(seed)
    length = int(rng.integers(100, 1500))
    return np.log(np.arange(length) + 1.0) * rng.uniform(1, 100) + rng.normal(size=length) * 0.1


@needs_scipy_ridges
@pytest.mark.parametrize("family", [sparse_spikes_on_a_level, concave_trend])
def test_number_cwt_peaks_mostly_positive_rows(family):
    # Row 0 is then positive almost everywhere: few values of a noise window
    # lie below zero, and at the ends of the series, where the windows are
    # clipped, the noise level can exceed a low maximum.
    for seed in range(300, 312):
        x = family(seed)
        assert peaks(x, 1, 2, 4) == [reference_peaks(x, n) for n in (1, 2, 4)], seed


@needs_scipy_ridges
def test_number_cwt_peaks_ties_and_shared_rows():
    # Many widths over short series of small integers: maxima equally far
    # from two lines (the earlier line wins), and lines that take two maxima
    # of one row (the first one added is their first point).
    rng = np.random.default_rng(144)
    for _ in range(40):
        x = np.round(rng.normal(size=int(rng.integers(60, 130))) * 2)
        assert peaks(x, 40, 60) == [reference_peaks(x, 40), reference_peaks(x, 60)]


@needs_scipy_ridges
def test_number_cwt_peaks_with_nan():
    # NaN spreads through the transform rows (no maxima there) and into the
    # noise levels, where the ratio test then fails.
    rng = np.random.default_rng(142)
    for t in range(30):
        x = np.sin(0.6 * np.arange(120)) + 0.2 * rng.normal(size=120)
        x[rng.integers(0, 120, size=1 + t % 3)] = NAN
        ns = (1, 2, 3, 6, 12)
        assert peaks(x, *ns) == [reference_peaks(x, n) for n in ns]


@pytest.mark.parametrize("n", [I64_MAX, 2**40, 1e300])
def test_number_cwt_peaks_huge_n_is_a_memory_error(n):
    # The transform matrix of n rows of 1000 values is checked against the
    # machine's memory before anything is allocated: MemoryError at once.
    x = RNG.normal(size=1000)
    with pytest.raises(MemoryError):
        calc("number_cwt_peaks", x, [{"n": 1}, {"n": n}])
    values = np.tile(x, 2)
    offsets = np.array([0, 1000, 2000], dtype=np.int64)
    with pytest.raises(MemoryError):
        vr.extract_batch(values, offsets, [("number_cwt_peaks", [{"n": n}])], 1)


def test_a_refused_matrix_stays_off_the_memory_account():
    # Reservations of all threads add up to at most the machine's memory, so
    # one refused (or never given back) would refuse every later matrix.
    x = RNG.normal(size=1000)
    sets = [{"n": 2**40}]
    for _ in range(3):
        with pytest.raises(MemoryError):
            calc("number_cwt_peaks", x, sets)
        with pytest.raises(MemoryError):
            batch([x] * 8, [("number_cwt_peaks", sets)], n_threads=2)
    y = np.sin(0.7 * np.arange(64))
    assert calc("number_cwt_peaks", y, [{"n": 3}, {"n": 5}]) == [8.0, 8.0]


def test_number_cwt_peaks_huge_n_on_short_series_needs_no_matrix():
    # Fewer than three values hold no strict maximum at any width.
    assert calc("number_cwt_peaks", [1.0, 2.0], [{"n": I64_MAX}]) == [0.0]
    assert calc("number_cwt_peaks", [], [{"n": I64_MAX}]) == [0.0]


def test_number_cwt_peaks_sets_share_nothing_observable():
    x = np.cumsum(np.random.default_rng(143).normal(size=500))
    ns = (7, 1, 5, 3, 5)
    assert peaks(x, *ns) == [peaks(x, n)[0] for n in ns]
