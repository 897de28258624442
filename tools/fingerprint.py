"""A fingerprint of the module's output: the named plans "default" and
"comprehensive" over a fixed assortment of series, hashed bit for bit.

    python tools/fingerprint.py              # one line: the digest
    python tools/fingerprint.py --save F     # also the matrices, for a diff
    python tools/fingerprint.py --diff F     # which items changed against F
    python tools/fingerprint.py --diff F --rtol 1e-9   # ... beyond rounding

Refactorings that must not change a single result (moving kernels, sharing
working memory, merging two copies of a factorisation) are checked by
running this before and after: the digests must match.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys

import numpy as np

import _varlind_rs as vr
from varlind.cli.demo import KINDS, make_series
from varlind.plans import get_plan


def assortment(seed: int = 7) -> list[np.ndarray]:
    """Every demo kind at short, middling and long lengths, plus the awkward
    cases: empty, single values, constants, NaN and infinite samples, ties."""
    rng = np.random.default_rng(seed)
    out: list[np.ndarray] = []
    for n in (0, 1, 2, 3, 5, 8, 15, 29, 64, 200, 1000, 3000):
        for kind in KINDS:
            out.append(make_series(kind, n, rng) if n else np.empty(0))
    for n in (4, 17, 256):
        out.append(np.full(n, 3.25))
        out.append(np.round(rng.normal(size=n), 1))         # many ties
        x = rng.normal(size=n)
        x[n // 2] = np.nan
        out.append(x)
        y = rng.normal(size=n)
        y[0] = np.inf
        out.append(y)
    for _ in range(3000):
        n = int(rng.integers(2, 120))
        out.append(make_series(KINDS[int(rng.integers(len(KINDS)))], n, rng))
    return out


def plans() -> dict[str, list]:
    implemented = vr.implemented_calculators()
    return {name: get_plan(name, implemented) for name in ("default", "comprehensive")}


def column_names(plan: list) -> list[str]:
    """One name per output column: the calculator and its parameter set."""
    return [f"{name} {json.dumps(p, sort_keys=True)}" for name, sets in plan for p in sets]


def differing(a: np.ndarray, b: np.ndarray, rtol: float) -> tuple[np.ndarray, np.ndarray]:
    """The columns where a and b differ (bit for bit, or with rtol > 0 by
    more than rtol relative; NaN against a number always differs), and each
    column's largest relative difference between numbers."""
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    both = ~nan_a & ~nan_b
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        rel = np.where(both & (a != b), np.abs(a - b) / np.maximum(np.abs(a), np.abs(b)), 0.0)
    rel = np.nan_to_num(rel, nan=np.inf)  # inf against -inf, or inf against a number
    worst = rel.max(axis=0) if rel.size else np.zeros(a.shape[1])
    if rtol > 0.0:
        bad = (nan_a != nan_b) | (rel > rtol)
    else:
        bad = a.view(np.uint64) != b.view(np.uint64)
    return np.nonzero(bad.any(axis=0))[0], worst


def matrices() -> dict[str, np.ndarray]:
    series = assortment()
    values = np.concatenate(series) if series else np.empty(0)
    offsets = np.concatenate([[0], np.cumsum([len(s) for s in series])]).astype(np.int64)
    out = {}
    for name, plan in plans().items():
        flat, rows, width = vr.extract_batch(values, offsets, plan, n_threads=0)
        out[name] = np.array(flat, dtype=np.float64).reshape(rows, width)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--save")
    ap.add_argument("--diff")
    ap.add_argument("--rtol", type=float, default=0.0,
                    help="with --diff: a column differs only where a value moves by more than "
                         "this, relative (NaN against a number always differs)")
    args = ap.parse_args()
    got = matrices()
    digest = hashlib.sha256()
    for name in sorted(got):
        digest.update(name.encode())
        digest.update(got[name].tobytes())
    print(digest.hexdigest(), " ".join(f"{k}={v.shape}" for k, v in sorted(got.items())))
    if args.save:
        np.savez(args.save, **got)
    if args.diff:
        ref = np.load(args.diff)
        all_plans = plans()
        for name in sorted(got):
            a, b = got[name], ref[name]
            if a.shape != b.shape:
                print(f"{name}: shape {a.shape} != {b.shape}")
                continue
            cols, worst = differing(a, b, args.rtol)
            print(f"{name}: {len(cols)} columns differ")
            labels = column_names(all_plans[name])
            for c in cols:
                print(f"  {c}: {labels[c]}  largest relative difference {worst[c]:.3g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
