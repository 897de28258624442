"""Entropy and complexity calculators against idiomatic NumPy, one thread.

    PYTHONPATH=build/dev:python python bench/entropy.py [--series N]

Prints, in one run:
  1. approximate_entropy (the default plan's sets) + sample_entropy, per
     1000-value series, with a NumPy all-pairs implementation beside it;
     then the comprehensive plan's sets (m = 1, 2, 3), where sample entropy
     finds its counts already made by approximate entropy;
  2. permutation_entropy + lempel_ziv_complexity (default plan's sets), per
     1000-value series, beside NumPy / plain Python;
  3. approximate_entropy (m=2, r=0.2) and sample_entropy on one long series
     of 1e4, 3e4 and 1e5 values, with the growth per tenfold length
     (n log n would be ~12.5x, n log^2 n ~16x, n^2 100x).
Times are the best of a few repeats (per-item nanoseconds from
`extract_batch_timed` for the batch figures; wall and CPU time for item 3).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path

# One thread on both sides: an idle BLAS pool left spinning after NumPy's
# products would take the second core from the timed calls.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from numpy.lib.stride_tricks import sliding_window_view  # noqa: E402

try:
    import varlind  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import _varlind_rs
from timing import best_of
from varlind.plans import COMPREHENSIVE_PLAN, DEFAULT_PLAN

PLAN = dict(DEFAULT_PLAN)
TEMPLATE_ITEMS = ["approximate_entropy", "sample_entropy"]
ORDINAL_ITEMS = ["permutation_entropy", "lempel_ziv_complexity"]


# ------------------------------------------------------------------ NumPy side


def chebyshev(t, u):
    """Chebyshev distances between the rows of t and of u."""
    d = np.abs(u[:, None, 0] - t[None, :, 0])
    for j in range(1, t.shape[1]):
        np.maximum(d, np.abs(u[:, None, j] - t[None, :, j]), out=d)
    return d


def np_phi(x, L, tol):
    t = sliding_window_view(x, L)
    c = (chebyshev(t, t) <= tol).sum(axis=1) / len(t)
    return np.log(c).mean()


def np_approximate_entropy(x, m, r):
    tol = r * np.std(x)
    return abs(np_phi(x, m, tol) - np_phi(x, m + 1, tol))


def np_pair_total(t, tol, block=1024):
    total = 0
    for k in range(0, len(t), block):
        total += int((chebyshev(t, t[k : k + block]) <= tol).sum())
    return total - len(t)


def np_sample_entropy(x):
    tol = 0.2 * np.std(x)
    b = np_pair_total(sliding_window_view(x, 2), tol)
    a = np_pair_total(sliding_window_view(x, 3), tol)
    return -math.log(a / b)


def np_permutation_entropy(x, tau, d):
    w = sliding_window_view(x, d)[::tau]
    ranks = np.argsort(np.argsort(w, axis=1, kind="stable"), axis=1, kind="stable")
    codes = ranks @ (d ** np.arange(d - 1, -1, -1))
    _, c = np.unique(codes, return_counts=True)
    p = c / len(w)
    return -np.sum(p * np.log(p))


def np_lempel_ziv(x, bins):
    lo, hi = x.min(), x.max()
    edges = np.append(np.arange(bins) * ((hi - lo) / bins) + lo, hi)
    symbols = np.searchsorted(edges[1:], x, side="left").tolist()
    known, phrase, count = set(), (), 0
    for s in symbols:
        phrase = phrase + (s,)
        if phrase not in known:
            known.add(phrase)
            count += 1
            phrase = ()
    return count / len(x)


def numpy_row(x, items):
    out = []
    for name in items:
        sets = PLAN[name]
        if name == "approximate_entropy":
            out += [np_approximate_entropy(x, s["m"], s["r"]) for s in sets]
        elif name == "sample_entropy":
            out.append(np_sample_entropy(x))
        elif name == "permutation_entropy":
            out += [np_permutation_entropy(x, s["tau"], s["dimension"]) for s in sets]
        elif name == "lempel_ziv_complexity":
            out += [np_lempel_ziv(x, s["bins"]) for s in sets]
    return out


# ------------------------------------------------------------------ helpers


def series_set(count, length, seed=0):
    rng = np.random.default_rng(seed)
    half = count // 2
    rows = [rng.normal(size=length) for _ in range(half)]
    rows += [np.cumsum(rng.normal(size=length)) for _ in range(count - half)]
    values = np.concatenate(rows)
    offsets = np.arange(count + 1, dtype=np.int64) * length
    return rows, values, offsets


def batch_figures(items, rows, values, offsets, numpy_series):
    plan = [(name, PLAN[name]) for name in items]
    best = None
    for _ in range(5):
        flat, n, width, ns = _varlind_rs.extract_batch_timed(values, offsets, plan)
        best = ns if best is None else [min(a, b) for a, b in zip(best, ns)]
    per = [t / n / 1e3 for t in best]
    for name, us in zip(items, per):
        print(f"   {name:<24} {len(PLAN[name]):>2} sets  {us:9.1f} us/series")
    print(f"   {'together':<24}           {sum(per):9.1f} us/series (one thread)")
    t0 = time.perf_counter()
    ref = [numpy_row(rows[i], items) for i in range(numpy_series)]
    t_np = (time.perf_counter() - t0) / numpy_series
    print(f"   NumPy, same columns                {t_np * 1e6:9.1f} us/series "
          f"({numpy_series} series), {t_np * 1e6 / sum(per):.0f}x slower")
    ours = np.array(flat[: numpy_series * width]).reshape(numpy_series, width)
    assert np.allclose(ours, np.array(ref), rtol=1e-9, atol=1e-12), "values disagree"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=300, help="1000-value series (default 300)")
    args = parser.parse_args()
    print(f"_varlind_rs {_varlind_rs.__version__}, numpy {np.__version__}, Python "
          f"{sys.version.split()[0]}")
    rows, values, offsets = series_set(args.series, 1000)
    print(f"{args.series} series of 1000 values (half white noise, half random walks)\n")

    print("1. approximate_entropy (default sets) + sample_entropy")
    batch_figures(TEMPLATE_ITEMS, rows, values, offsets, numpy_series=10)
    sets = dict(COMPREHENSIVE_PLAN)
    plan = [(name, sets[name]) for name in TEMPLATE_ITEMS]
    best = None
    for _ in range(5):
        ns = _varlind_rs.extract_batch_timed(values, offsets, plan)[3]
        best = ns if best is None else [min(a, b) for a, b in zip(best, ns)]
    print("   comprehensive plan's sets:")
    for (name, s), t in zip(plan, best):
        print(f"   {name:<24} {len(s):>2} sets  {t / args.series / 1e3:9.1f} us/series")

    print("\n2. permutation_entropy + lempel_ziv_complexity (default sets)")
    batch_figures(ORDINAL_ITEMS, rows, values, offsets, numpy_series=40)

    print("\n3. one long series (white noise), compute_feature, best of 9 (5 at 1e5)")
    rng = np.random.default_rng(1)
    ref = None
    for n in (10_000, 30_000, 100_000):
        x = rng.normal(size=n)
        repeats = 9 if n <= 30_000 else 5
        t_ap, c_ap, _ = best_of(lambda: _varlind_rs.compute_feature(
            "approximate_entropy", x, [{"m": 2, "r": 0.2}]), repeats)
        t_se, c_se, _ = best_of(lambda: _varlind_rs.compute_feature("sample_entropy", x, [{}]),
                                repeats)
        line = (f"   n={n:>7,}: approximate_entropy {t_ap * 1e3:7.2f} ms (cpu {c_ap * 1e3:6.2f})"
                f"   sample_entropy {t_se * 1e3:7.2f} ms (cpu {c_se * 1e3:6.2f})")
        if ref and n == 10 * ref[0]:
            line += (f"\n   growth from 1e4: wall x{t_ap / ref[1]:.1f} / x{t_se / ref[2]:.1f}, "
                     f"cpu x{c_ap / ref[3]:.1f} / x{c_se / ref[4]:.1f}")
        print(line)
        if n == 10_000:
            ref = (n, t_ap, t_se, c_ap, c_se)
            t0 = time.perf_counter()
            want = np_sample_entropy(x)
            t_np = time.perf_counter() - t0
            got = _varlind_rs.compute_feature("sample_entropy", x, [{}])[0]
            assert math.isclose(got, want, rel_tol=1e-12)
            print(f"   n= 10,000: NumPy sample_entropy (blocked all pairs) {t_np * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
