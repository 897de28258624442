"""Small helpers shared by the tests."""
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import _varlind_rs as vr

NAN = float("nan")
INF = float("inf")
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def calc(name, x, params=({},)):
    """compute_feature on any sequence of numbers."""
    return vr.compute_feature(name, np.asarray(x, dtype=np.float64), list(params))


def same(got, want):
    """Bit-level agreement: NaN matches NaN, zeros must agree in sign."""
    if math.isnan(want):
        return math.isnan(got)
    return got == want and math.copysign(1.0, got) == math.copysign(1.0, want)


# ---------------------------------------------------------------- native hooks
# Internal kernels reached through a small test-only library of plain C entry
# points (tests/native), loaded with ctypes. It is compiled on first use from
# the source tree into build/test-hooks, with the extension's floating-point
# flags, and rebuilt when a source is newer; nothing of it is installed.

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOOK_SOURCES = [
    "tests/native/regression_hooks.cpp", "tests/native/transform_hooks.cpp",
    "tests/native/template_hooks.cpp", "tests/native/bitset_hooks.cpp",
    "src/numeric/counting/template_matches.cpp", "src/numeric/counting/template_bitsets.cpp",
    "src/base/memory.cpp",
] + sorted(
    os.path.relpath(os.path.join(top, f), ROOT)
    for part in ("linalg", "fits", "probability", "stats", "transforms")
    for top, _, files in os.walk(os.path.join(ROOT, "src", "numeric", part))
    for f in files if f.endswith(".cpp"))
# Includes name their layer from src/ ("base/checked.hpp").
HOOK_INCLUDES = ["src"]


def _load_hooks():
    import ctypes
    import shutil

    lib = os.path.join(ROOT, "build", "test-hooks", "libvarlind_test_hooks.so")
    sources = [os.path.join(ROOT, f) for f in HOOK_SOURCES]
    headers = [os.path.join(top, f) for top, _, files in os.walk(os.path.join(ROOT, "src"))
               for f in files if f.endswith(".hpp")]
    newest = max(os.path.getmtime(f) for f in sources + headers)
    if not os.path.isfile(lib) or os.path.getmtime(lib) < newest:
        os.makedirs(os.path.dirname(lib), exist_ok=True)
        cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
        tmp = f"{lib}.{os.getpid()}.tmp"
        subprocess.run([cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-Wno-psabi",
                        "-fPIC", "-shared", *(f"-I{os.path.join(ROOT, d)}" for d in HOOK_INCLUDES), *sources,
                        "-o", tmp], check=True)
        os.replace(tmp, lib)
    return ctypes.CDLL(lib)


def hooks():
    """The test-hook library, loaded once."""
    global _HOOKS
    try:
        return _HOOKS
    except NameError:
        _HOOKS = _load_hooks()
        return _HOOKS


def _ptr(a):
    import ctypes

    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def _matrix(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    if a.ndim != 2:
        raise ValueError("a design must be two-dimensional")
    return a


def native_svd_lstsq(a, b, rcond):
    """svd_lstsq: the solution vector, or None when there is none."""
    import ctypes

    a, b = _matrix(a), np.ascontiguousarray(b, dtype=np.float64)
    m, p = a.shape
    x = np.empty(p)
    f = hooks().vt_svd_lstsq
    f.restype = ctypes.c_int
    ok = f(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(b), ctypes.c_size_t(b.size),
           ctypes.c_double(rcond), _ptr(x))
    return x if ok else None


def native_ols(a, y):
    """ols: dict(coefficients, tvalues, ssr, rank), or None for no fit."""
    import ctypes

    a, y = _matrix(a), np.ascontiguousarray(y, dtype=np.float64)
    m, p = a.shape
    coef, tv, ssr, rank = np.empty(p), np.empty(p), ctypes.c_double(), ctypes.c_size_t()
    f = hooks().vt_ols
    f.restype = ctypes.c_int
    ok = f(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(y), ctypes.c_size_t(y.size),
           _ptr(coef), _ptr(tv), ctypes.byref(ssr), ctypes.byref(rank))
    if not ok:
        return None
    return {"coefficients": coef, "tvalues": tv, "ssr": ssr.value, "rank": rank.value}


def native_ols_reused(a, y):
    """ols coefficients through a workspace dirtied by an earlier fit."""
    import ctypes

    a, y = _matrix(a), np.ascontiguousarray(y, dtype=np.float64)
    m, p = a.shape
    coef = np.empty(p)
    f = hooks().vt_ols_reused
    f.restype = ctypes.c_int
    ok = f(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(y), _ptr(coef))
    return coef if ok else None


def native_jacobi_svd(a):
    """jacobi_svd: (U, s, V) with A = U diag(s) V^T."""
    import ctypes

    a = _matrix(a)
    m, p = a.shape
    u, s, v = np.empty((m, p)), np.empty(p), np.empty((p, p))
    hooks().vt_jacobi_svd(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(u), _ptr(s),
                          _ptr(v))
    return u, s, v


def native_ricker_row(x, wavelet, four_lanes=False):
    """ricker_row: the centred len(x) values of the convolution of x with
    the (reversed) wavelet; with four_lanes, by the four-lane blocks even
    where the CPU offers wider ones."""
    import ctypes

    x = np.ascontiguousarray(x, dtype=np.float64)
    wavelet = np.ascontiguousarray(wavelet, dtype=np.float64)
    row = np.empty(x.size)
    f = hooks().vt_ricker_row_four_lanes if four_lanes else hooks().vt_ricker_row
    f(_ptr(x), ctypes.c_size_t(x.size), _ptr(wavelet), ctypes.c_size_t(wavelet.size), _ptr(row))
    return row


def native_template_counts(x, L, tol, block_points=2048, local_points=1 << 16, force=0):
    """The matcher's counts of template lengths L and L + 1 at tolerance tol,
    with divide and conquer leaves of block_points points and sweeps over
    their own tree places for left halves of local_points points at most;
    force 1 takes the sweeps and divide and conquer, 2 the candidate scan,
    0 whichever the matcher estimates cheaper."""
    import ctypes

    x = np.ascontiguousarray(x, dtype=np.float64)
    n = len(x)
    first, second = np.empty(n - L + 1, dtype=np.int64), np.empty(n - L, dtype=np.int64)
    f = hooks().vt_template_counts
    f.restype = ctypes.c_int
    i64 = ctypes.POINTER(ctypes.c_int64)
    ok = f(_ptr(x), ctypes.c_size_t(n), ctypes.c_size_t(L), ctypes.c_double(tol),
           ctypes.c_size_t(block_points), ctypes.c_size_t(local_points), ctypes.c_int(force),
           first.ctypes.data_as(i64),
           second.ctypes.data_as(i64))
    assert ok, "the matcher threw"
    return first, second


def native_scalar(name):
    """A double-valued hook of double arguments, e.g. native_scalar("ln_gamma")."""
    import ctypes

    f = getattr(hooks(), "vt_" + name)
    f.restype = ctypes.c_double
    return lambda *args: f(*(ctypes.c_double(a) for a in args))


# ---------------------------------------------------------------- straight-line model
# The pinned arithmetic of the special functions and of the straight-line fit,
# written out in Python floats (IEEE doubles, the same libm) so that results
# can be compared bit for bit. Python raises where C returns NaN or an
# infinity; the helpers below return what C does.

def _log(v):
    if math.isnan(v) or v < 0.0:
        return NAN
    return -INF if v == 0.0 else math.log(v)


def _exp(v):
    try:
        return math.exp(v)
    except OverflowError:
        return INF


def _sqrt(v):
    return NAN if math.isnan(v) or v < 0.0 else math.sqrt(v)


def _div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if math.isnan(a) or a == 0.0:
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)


LANCZOS = (0.9999999999998099, 676.5203681218851, -1259.1392167224028, 771.3234287776531,
           -176.6150291621406, 12.507343278686905, -0.13857109526572012,
           9.984369578019572e-06, 1.5056327351493116e-07)


def model_ln_gamma(x):
    pi = 3.141592653589793
    if x < 0.5:
        return _log(_div(pi, math.sin(pi * x))) - model_ln_gamma(1.0 - x)
    z = x - 1.0
    a = LANCZOS[0]
    for k in range(1, 9):
        a += LANCZOS[k] / (z + k)
    t = z + 7.5
    return ((_log(t) * (z + 0.5) + 0.9189385332046727) - t) + _log(a)


def model_betacf(a, b, x):
    def tiny(v):
        return 1e-300 if abs(v) < 1e-300 else v

    qab, qap, qam = a + b, a + 1.0, a - 1.0
    c = 1.0
    d = 1.0 / tiny(1.0 - qab * x / qap)
    h = d
    for m in range(1, 301):
        m = float(m)
        m2 = 2.0 * m
        aa = (b - m) * m * x / ((qam + m2) * (a + m2))
        d = tiny(1.0 + aa * d)
        c = tiny(1.0 + aa / c)
        d = 1.0 / d
        h = h * (d * c)
        aa = ((m + qab) * (-(a + m))) * x / ((m2 + qap) * (a + m2))
        d = tiny(1.0 + aa * d)
        c = tiny(1.0 + aa / c)
        d = 1.0 / d
        dl = d * c
        h = h * dl
        if abs(dl - 1.0) < 3e-16:
            break
    return h


def model_t_pvalue(t, df):
    if df <= 0.0 or math.isnan(t):
        return NAN
    if math.isinf(t):
        return 0.0
    xb = df / (t * t + df)
    if xb <= 0.0:
        i = 0.0
    elif xb >= 1.0:
        i = 1.0
    else:
        a = df * 0.5
        ln = ((model_ln_gamma(a + 0.5) - model_ln_gamma(a)) + (-0.5723649429246995)) + _log(xb) * a
        ln = ln + _log(1.0 - xb) * 0.5
        front = _exp(ln)
        if xb < (a + 1.0) / ((a + 0.5) + 2.0):
            i = front * model_betacf(a, 0.5, xb) / a
        else:
            cf = model_betacf(0.5, a, 1.0 - xb)
            i = 1.0 - (front * cf + front * cf)
    return 2.0 * (i * 0.5)


def _neumaier_parts(values):
    s = c = 0.0
    for v in values:
        t = s + v
        c += (s - t) + v if abs(s) >= abs(v) else (v - t) + s
        s = t
    return s, c


def _total(parts):
    s, c = parts
    return s + c


def _two_part_mean(s, c, n):
    from fractions import Fraction

    hi = s / n
    # s - n * hi with one rounding (a fused multiply-add); the remainder of a
    # correctly rounded division is exact, so the fraction converts exactly.
    r = float(Fraction(s) - Fraction(n) * Fraction(hi)) if math.isfinite(s) else NAN
    return hi, (c + r) / n


def model_linregress(x, y):
    """(slope, intercept, rvalue, pvalue, stderr) with the pinned arithmetic."""
    x, y = [float(v) for v in x], [float(v) for v in y]
    n = len(x)
    if n < 2 or len(y) != n:
        return (NAN,) * 5
    hx, lx = _two_part_mean(*_neumaier_parts(x), float(n))
    hy, ly = _two_part_mean(*_neumaier_parts(y), float(n))
    dx = [(v - hx) - lx for v in x]
    dy = [(v - hy) - ly for v in y]
    sxx = _total(_neumaier_parts([a * a for a in dx]))
    syy = _total(_neumaier_parts([b * b for b in dy]))
    sxy = _total(_neumaier_parts([a * b for a, b in zip(dx, dy)]))
    if sxx == 0.0:
        return (NAN,) * 5
    slope = _div(sxy, sxx)
    intercept = hy - slope * hx
    if syy == 0.0:
        r = NAN if sxy == 0.0 else 0.0
    else:
        r = _div(sxy, _sqrt(sxx * syy))
        r = -1.0 if r < -1.0 else (1.0 if r > 1.0 else r)
    df = n - 2.0
    stderr = _sqrt(_div(_div(syy * (1.0 - r * r), sxx), df))
    if df <= 0.0:
        p = NAN
    else:
        t = r * _sqrt(df / (((1.0 - r) + 1e-20) * ((r + 1.0) + 1e-20)))
        p = model_t_pvalue(t, df)
    return (slope, intercept, r, p, stderr)


TREND_FIELDS = ("slope", "intercept", "rvalue", "pvalue", "stderr")


def native_autoregression_lstsq(x, k):
    """The normal-equation solver of the order-k design, or None when it declines."""
    import ctypes

    x = np.ascontiguousarray(x, dtype=np.float64)
    coef = np.empty(k + 1)
    f = hooks().vt_autoregression_lstsq
    f.restype = ctypes.c_int
    ok = f(_ptr(x), ctypes.c_size_t(x.size), ctypes.c_size_t(k), _ptr(coef))
    return coef if ok else None


def model_sum(values):
    """stats::sum: the compensated sum, or the plain sum when it is not finite."""
    s, c = _neumaier_parts(values)
    if math.isfinite(s) and math.isfinite(c):
        return s + c
    p = 0.0
    for v in values:
        p += v
    return p


def model_deviation_sum(values, m):
    s = c = 0.0
    for v in values:
        d = (v - m) * (v - m)
        t = s + d
        c += (s - t) + d
        s = t
    return s + c


def model_extreme(values, better):
    """stats::max / min: the first NaN, else the first best value."""
    best = values[0]
    for v in values:
        if math.isnan(v):
            return v
        if better(v, best):
            best = v
    return best


def match_counts(x, L, tol, block=256):
    """C_k = #{l : |x[l+j] - x[k+j]| <= tol for every j < L}, all pairs."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    if L == 0:
        return np.full(n + 1, n + 1, dtype=np.int64)
    t = np.lib.stride_tricks.sliding_window_view(x, L)  # templates, N x L
    N = len(t)
    out = np.empty(N, dtype=np.int64)
    with np.errstate(invalid="ignore"):
        for k0 in range(0, N, block):
            ok = np.ones((min(block, N - k0), N), dtype=bool)
            for j in range(L):
                ok &= np.abs(t[None, :, j] - t[k0 : k0 + block, j, None]) <= tol
            out[k0 : k0 + block] = ok.sum(axis=1)
    return out


def sigma(x):
    """The module's population standard deviation (the tolerance's σ), checked
    against NumPy so that the tolerance below is the one the module uses."""
    s = calc("standard_deviation", x)[0]
    with np.errstate(invalid="ignore", over="ignore"):
        ref = np.std(np.asarray(x, dtype=np.float64))
    assert same(s, ref) or math.isclose(s, ref, rel_tol=1e-12)
    return s


def ref_approximate_entropy(x, m, r):
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    if np.isnan(x).any():
        return NAN
    m = max(m, 0)
    if n <= m + 1:
        return 0.0
    tol = r * sigma(x)
    if tol < 0:
        return NAN

    def phi(L):
        c = match_counts(x, L, tol)
        s = 0.0
        for ck in c.tolist():  # in order of k
            s += math.log(ck / len(c)) if ck else -INF
        return s / len(c)

    with np.errstate(invalid="ignore"):
        return abs(phi(m) - phi(m + 1))


def ref_sample_entropy(x):
    x = np.asarray(x, dtype=np.float64)
    if len(x) < 4 or np.isnan(x).any():
        return NAN
    tol = sigma(x) * 0.2
    b = int((match_counts(x, 2, tol) - 1).sum())
    a = int((match_counts(x, 3, tol) - 1).sum())
    assert a >= 0 and b >= 0
    if b == 0:
        return NAN
    return -math.log(a / b) if a else INF


def nan_equal(a, b):
    """Equal sequences of floats, NaN matching NaN."""
    return len(a) == len(b) and all(
        x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


# The calculator names the dispatcher accepts, by kind: a single-valued
# calculator yields one value whatever parameter sets it is given, a per-set
# calculator one value per set.
SINGLE_VALUED = frozenset([
    "abs_energy", "absolute_maximum", "absolute_sum_of_changes", "benford_correlation",
    "count_above_mean", "count_below_mean", "first_location_of_maximum",
    "first_location_of_minimum", "has_duplicate", "has_duplicate_max", "has_duplicate_min",
    "kurtosis", "last_location_of_maximum", "last_location_of_minimum", "length",
    "longest_strike_above_mean", "longest_strike_below_mean", "maximum", "mean",
    "mean_abs_change", "mean_change", "mean_second_derivative_central", "median", "minimum",
    "percentage_of_reoccurring_datapoints_to_all_datapoints",
    "percentage_of_reoccurring_values_to_all_values", "ratio_value_number_to_time_series_length",
    "root_mean_square", "sample_entropy", "skewness", "standard_deviation",
    "sum_of_reoccurring_data_points", "sum_of_reoccurring_values", "sum_values", "variance",
    "variance_larger_than_standard_deviation", "variation_coefficient",
])
PER_SET = frozenset([
    "agg_autocorrelation", "agg_linear_trend", "approximate_entropy", "ar_coefficient",
    "augmented_dickey_fuller", "autocorrelation", "binned_entropy", "c3", "change_quantiles",
    "cid_ce", "count_above", "count_below", "cwt_coefficients", "energy_ratio_by_chunks",
    "fft_aggregated", "fft_coefficient", "fourier_entropy", "friedrich_coefficients",
    "index_mass_quantile", "large_standard_deviation", "lempel_ziv_complexity", "linear_trend",
    "max_langevin_fixed_point", "mean_n_absolute_max", "number_crossing_m", "number_cwt_peaks",
    "number_peaks", "partial_autocorrelation", "permutation_entropy", "quantile",
    "query_similarity_count", "range_count", "ratio_beyond_r_sigma", "spkt_welch_density",
    "symmetry_looking", "time_reversal_asymmetry_statistic", "value_count",
])


# Memory-footprint tests measure the process's resident size, which a
# sanitizer build inflates with its shadow memory and quarantine.
SANITIZED = bool(os.environ.get("VARLIND_SANITIZE"))


# --- the varlind package ---------------------------------------------------

# Files the tests compare against, each with its origin in a comment of the
# test that reads it.
FIXTURES = Path(__file__).resolve().parent / "fixtures"

# A source tree without the package installed: make `varlind` importable here
# and in the subprocesses the tests start.
PACKAGE_PATH = []
try:
    import varlind  # noqa: F401
except ImportError:
    PACKAGE_PATH.append(str(Path(__file__).resolve().parents[1] / "python"))
    sys.path.insert(0, PACKAGE_PATH[0])


def subprocess_env(*first_on_path):
    """The environment for a child interpreter that must import what this one does."""
    env = dict(os.environ)
    parts = [*map(str, first_on_path), *PACKAGE_PATH, *env.get("PYTHONPATH", "").split(os.pathsep)]
    # Absolute: a child may run in another directory, where a relative entry
    # (PYTHONPATH=python) would miss and let it import an installed varlind.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in parts if p)
    return env


def run_cli(*args, cwd=None, stdin=None, first_on_path=(), stdout=None):
    """`python -m varlind ARGS` in a child process, text output captured."""
    return subprocess.run(
        [sys.executable, "-m", "varlind", *map(str, args)],
        input=stdin, stdout=stdout if stdout is not None else subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, cwd=cwd, env=subprocess_env(*first_on_path),
    )


def expected_row(x, plan):
    """The row that per-series compute_feature calls give for `plan`."""
    row = []
    for name, sets in plan:
        r = vr.compute_feature(name, np.ascontiguousarray(x, dtype=np.float64), sets) or []
        row += (list(r) + [NAN] * len(sets))[: len(sets)]  # unknown names: NaN columns
    return row


def same_array(a, b):
    """Equal arrays of floats, NaN matching NaN."""
    return np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)


def batch(series, plan, n_threads=1):
    """extract_batch over a list of series: the result as an array, one row per series."""
    lengths = [len(s) for s in series]
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    values = np.concatenate([np.asarray(s, dtype=np.float64) for s in series] + [np.empty(0)])
    flat, rows, cols = vr.extract_batch(values, offsets, plan, n_threads=n_threads)
    return np.array(flat, dtype=np.float64).reshape(rows, cols)


def random_batch(rng, n_series=60):
    """(values, offsets) of n_series random series of 0 to 39 values, 2 % NaN."""
    lengths = rng.integers(0, 40, n_series)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    values = rng.normal(size=int(offsets[-1]))
    values[rng.random(values.size) < 0.02] = np.nan
    return values, offsets


def shaped_batch(kind, rng, n_series=40):
    """(values, offsets) of n_series series of 0 to 39 values of one shape:
    "noise with NaN", "periodic", "constant", "sparse" (mostly zeros), or
    "level 1e3" / "level 1e6" (small noise far from zero)."""
    lengths = rng.integers(0, 40, n_series)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    n = int(offsets[-1])
    t = np.arange(n, dtype=np.float64)
    values = {
        "noise with NaN": lambda: np.where(rng.random(n) < 0.03, np.nan, rng.normal(size=n)),
        "periodic": lambda: np.sin(2 * np.pi * t / 7) + 0.5 * np.cos(2 * np.pi * t / 3),
        "constant": lambda: np.full(n, 2.5),
        "sparse": lambda: np.where(rng.random(n) < 0.1, rng.normal(size=n), 0.0),
        "level 1e3": lambda: 1e3 + rng.normal(size=n),
        "level 1e6": lambda: 1e6 + rng.normal(size=n),
    }[kind]()
    return np.ascontiguousarray(values), offsets


def random_plan(rng):
    """Twelve random plan items (unknown names included) of 0 to 3 random sets."""
    names = vr.implemented_calculators() + ["matrix_profile", "unknown"]
    keys = {"q": lambda: float(rng.random()), "r": lambda: float(rng.random() * 2),
            "lag": lambda: int(rng.integers(-1, 5)), "n": lambda: int(rng.integers(0, 4)),
            "t": lambda: float(rng.normal()), "m": lambda: float(rng.normal()),
            "number_of_maxima": lambda: int(rng.integers(0, 6)),
            "num_segments": lambda: int(rng.integers(0, 5)),
            "segment_focus": lambda: int(rng.integers(0, 5)),
            "ql": lambda: float(rng.random() / 2), "qh": lambda: float(0.5 + rng.random() / 2),
            "f_agg": lambda: str(rng.choice(["mean", "var", "max", "nope"]))}
    plan = []
    for name in rng.choice(names, size=12):
        width = int(rng.integers(0, 4))
        sets = [{k: keys[k]() for k in rng.choice(list(keys), size=3, replace=False)}
                for _ in range(width)]
        plan.append((str(name), sets))
    return plan


def spectra(series, chunk=128):
    """The real spectrum of each series, bins 0 .. n/2, as fft_coefficient reads it."""
    out = []
    for i in range(0, len(series), chunk):
        group = series[i:i + chunk]
        bins = max(len(s) for s in group) // 2 + 1
        sets = [{"coeff": k, "attr": a} for a in ("real", "imag") for k in range(bins)]
        rows = batch(group, [("fft_coefficient", sets)])
        for s, row in zip(group, rows):
            m = len(s) // 2 + 1
            spectrum = np.empty(m, dtype=np.complex128)
            spectrum.real, spectrum.imag = row[:m], row[bins:bins + m]
            out.append(spectrum)
    return out


def same_bits(a, b):
    """Arrays equal bit for bit (NaN payloads and signed zeros included)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))
# ---------------------------------------------------------------- Dickey-Fuller model
# The unit-root test written out fit by fit: every lag candidate is its own
# `ols` fit (through the hook), the criteria in Python floats and the p-value
# from statsmodels, so the calculator's shared factorisation can be compared
# with the plain search.

def adf_pvalue(t):
    """MacKinnon's approximate p-value (one variable, constant) by statsmodels."""
    from statsmodels.tsa.adfvalues import mackinnonp

    return NAN if math.isnan(t) else float(mackinnonp(t, regression="c", N=1))


def adf_max_lag(n):
    return min(n // 2 - 2, math.ceil(12.0 * (n / 100.0) ** 0.25))


def adf_table(x, k, constant_first):
    """The lagged table for k lags: (design, response)."""
    x = np.asarray(x, dtype=np.float64)
    d = np.diff(x)
    m = len(x) - 1 - k
    cols = [x[k:k + m]] + [d[k - j:k - j + m] for j in range(1, k + 1)]
    ones = np.ones(m)
    cols = [ones] + cols if constant_first else cols + [ones]
    return np.column_stack(cols), d[k:k + m]


def model_adf_lag(x, method, fit=None):
    """The lag the fit-by-fit search chooses, with each candidate's criterion."""
    fit = fit or native_ols
    n = len(x)
    maxlag = adf_max_lag(n)
    if method == "none":
        return maxlag, []
    table, y = adf_table(x, maxlag, True)
    if method == "t-stat":
        for lag in range(maxlag, -1, -1):
            f = fit(table[:, :lag + 2], y)
            if f is not None and abs(f["tvalues"][-1]) >= 1.6448536269514722:
                return lag, []
        return 0, []
    best, used, crits = INF, 0, []
    for lag in range(maxlag + 1):
        f = fit(table[:, :lag + 2], y)
        if f is None:
            crits.append(NAN)
            continue
        ssr, nobs, rank = f["ssr"], float(len(y)), float(f["rank"])
        if ssr <= 0.0:
            crit = -INF
        else:
            a = ((_log(ssr / nobs) + 1.8378770664093453) + 1.0) * (nobs * 0.5)
            a = a + a
            crit = (rank + rank) + a if method == "aic" else rank * _log(nobs) + a
        crits.append(crit)
        if best > crit:
            used = lag
        if crit < best:
            best = crit
    return used, crits


def model_adf(x, method, fit=None):
    """(teststat, pvalue, usedlag) of the fit-by-fit test on a valid series."""
    fit = fit or native_ols
    used, _ = model_adf_lag(x, method, fit)
    table, y = adf_table(x, used, False)
    f = fit(table, y)
    if f is None:
        return (NAN, NAN, NAN)
    t = f["tvalues"][0]
    return (t, adf_pvalue(t), float(used))


def native_adf(x, method, screened=True, route="by length"):
    """The test kernel directly: (teststat, pvalue, usedlag); screened=False
    skips the screen; route "exact", "streamed" or "fast" (the exact route
    with final regressions from refined normal equations where a condition
    bound allows) forces the route (by default the series' length chooses)."""
    import ctypes

    x = np.ascontiguousarray(x, dtype=np.float64)
    out = np.empty(3)
    hooks().vt_adf_route(_ptr(x), ctypes.c_size_t(x.size),
                         ctypes.c_int(("aic", "bic", "t-stat", "none").index(method)),
                         ctypes.c_int(1 if screened else 0),
                         ctypes.c_int(("by length", "exact", "streamed", "fast").index(route)), _ptr(out))
    return tuple(out)


def model_max_fixed_point(coef):
    """Largest real root part of the polynomial with coefficients `coef`
    (highest power first) by the Aberth-Ehrlich iteration, transcribed step by step: every
    pass up to 500 unless a pass's largest step is below 1e-15, each
    estimate updated in place; complex products and quotients in textbook
    form."""
    c = [float(v) for v in coef]
    if any(not math.isfinite(v) for v in c):
        return NAN
    while c and c[0] == 0.0:
        c.pop(0)
    if not c:
        return NAN
    zeros = 0
    while len(c) > 1 and c[-1] == 0.0:
        c.pop()
        zeros += 1
    d = len(c) - 1
    if d == 0:
        return 0.0 if zeros else NAN
    a = [v / c[0] for v in c]
    b = [(d - i) * a[i] for i in range(d)]
    big = 0.0
    for v in a[1:]:
        if abs(v) > big:
            big = abs(v)
    rho = (1.0 + big) * 0.5

    def mul(p, q):
        return (p[0] * q[0] - p[1] * q[1], p[0] * q[1] + p[1] * q[0])

    def div(p, q):
        n = q[0] * q[0] + q[1] * q[1]
        return ((p[0] * q[0] + p[1] * q[1]) / n, (p[1] * q[0] - p[0] * q[1]) / n), n

    z = []
    for k in range(d):
        th = (k * 6.283185307179586) / d + 0.4
        z.append((rho * math.cos(th), rho * math.sin(th)))
    for _ in range(500):
        step = 0.0
        for k in range(d):
            zk = z[k]
            P, Q = (a[0], 0.0), (b[0], 0.0)
            for v in a[1:]:
                P = mul(P, zk)
                P = (P[0] + v, P[1] + 0.0)
            for v in b[1:]:
                Q = mul(Q, zk)
                Q = (Q[0] + v, Q[1] + 0.0)
            nq = Q[0] * Q[0] + Q[1] * Q[1]
            w = (0.0, 0.0) if nq == 0.0 else div(P, Q)[0]
            S = (0.0, 0.0)
            for j in range(d):
                if j == k:
                    continue
                diff = (zk[0] - z[j][0], zk[1] - z[j][1])
                if diff[0] * diff[0] + diff[1] * diff[1] != 0.0:
                    t = div((1.0, 0.0), diff)[0]
                    S = (S[0] + t[0], S[1] + t[1])
            ws = mul(w, S)
            den = (1.0 - ws[0], 0.0 - ws[1])
            nd = den[0] * den[0] + den[1] * den[1]
            delta = (0.0, 0.0) if nd == 0.0 else div(w, den)[0]
            z[k] = (zk[0] - delta[0], zk[1] - delta[1])
            size = math.hypot(*delta)
            if size > step:
                step = size
        if step < 1e-15:
            break
    reals = [r for r, _ in z if not math.isnan(r)] + [0.0] * zeros
    return max(reals) if reals else NAN


def ar_design(x, k):
    """The order-k autoregressive design: rows (1, x[t-1], ..., x[t-k]) for
    t = k .. n-1, with the right-hand side x[k:]."""
    x = np.asarray(x, dtype=float)
    m = len(x) - k
    a = np.ones((m, k + 1))
    for j in range(1, k + 1):
        a[:, j] = x[k - j : k - j + m]
    return a, x[k:]


def histogram_entropy(x, bins):
    """-sum p ln p over the nonempty bins of numpy.histogram(x, bins)."""
    counts, _ = np.histogram(x, bins=bins)
    p = counts[counts > 0] / len(x)
    return -np.sum(p * np.log(p))


def reference_spectrum(x):
    """Bins 0 .. n/2 of numpy.fft.fft of the demeaned series, bin 0 the sum
    of the series itself."""
    x = np.asarray(x, dtype=float)
    ref = np.fft.fft(x - x.mean())[: len(x) // 2 + 1]
    ref[0] = x.sum()
    return ref
# --- CSV files -------------------------------------------------------------


def write_csv(path, header, rows, bom=False):
    """A CSV file of `header` and `rows`, with a byte-order mark if asked."""
    import csv

    with open(path, "w", newline="", encoding="utf-8-sig" if bom else "utf-8") as f:
        csv.writer(f).writerows([header, *rows])


def read_csv(path):
    """(header, rows) of a CSV file, every cell as text."""
    with open(path, newline="") as f:
        return read_csv_text(f.read())


def read_csv_text(text):
    """(header, rows) of CSV text, every cell as text."""
    import csv
    import io

    rows = list(csv.reader(io.StringIO(text, newline="")))
    return rows[0], rows[1:]


# --- Dask ------------------------------------------------------------------


def local_cluster():
    """A Dask client on a local cluster of two single-threaded worker
    processes that import what this interpreter does (a context manager)."""
    import contextlib
    import logging

    import distributed

    @contextlib.contextmanager
    def running():
        saved = os.environ.get("PYTHONPATH")
        os.environ["PYTHONPATH"] = subprocess_env()["PYTHONPATH"]
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None, silence_logs=logging.ERROR)
        try:
            with distributed.Client(cluster) as client:
                yield client
        finally:
            cluster.close()
            if saved is None:
                del os.environ["PYTHONPATH"]
            else:
                os.environ["PYTHONPATH"] = saved

    return running()
