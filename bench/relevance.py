"""Relevance filtering and imputation of a 10,000 x 1,000 feature matrix.

    PYTHONPATH=build/dev:python python bench/relevance.py [--rows N] [--features M]

Prints, in one run, wall and CPU time (best of a few repeats, after one
untimed call that imports SciPy and statsmodels) of:
  1. `varlind.relevance` against a binary target (Mann-Whitney U);
  2. against a target of four classes (four one-against-the-rest tests);
  3. against a real-valued target (Kendall's tau-b);
  4. `varlind.impute` with 0.2% of the values NaN or infinite.
The matrix is standard normal noise with 10 informative columns, a third of
the columns rounded to whole numbers (ties) and 20 two-valued columns.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

try:
    import varlind
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import varlind

from timing import best_of


def feature_matrix(rng: np.random.Generator, rows: int, features: int, signal: np.ndarray) -> np.ndarray:
    matrix = rng.normal(size=(rows, features))
    matrix[:, :10] += signal[:, None]
    matrix[:, 10:features // 3] = np.round(matrix[:, 10:features // 3])
    matrix[:, -20:] = rng.random((rows, 20)) < 0.5
    return matrix


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--features", type=int, default=1_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    rows, width = args.rows, args.features

    binary = rng.integers(0, 2, rows)
    classes = rng.integers(0, 4, rows)
    real = rng.normal(size=rows)
    cases = [
        ("binary target", binary, feature_matrix(rng, rows, width, 0.3 * binary)),
        ("four classes", classes, feature_matrix(rng, rows, width, 0.3 * (classes == 2))),
        ("real-valued target", real, feature_matrix(rng, rows, width, 0.3 * real)),
    ]
    varlind.relevance(cases[0][2][:50, :5], binary[:50])  # imports SciPy and statsmodels
    print(f"relevance, {rows} rows x {width} features, best of {args.repeats}:")
    for name, y, matrix in cases:
        timing = best_of(lambda: varlind.relevance(matrix, y), repeats=args.repeats)
        chosen = int(timing.result["relevant"].sum())
        print(f"  {name:20s} wall {timing.wall:6.2f} s  cpu {timing.cpu:6.2f} s  ({chosen} relevant)")

    holes = rng.normal(size=(rows, width))
    for value in (np.nan, np.inf, -np.inf):
        holes[rng.random(holes.shape) < 0.0007] = value
    timing = best_of(lambda: varlind.impute(holes), repeats=args.repeats)
    print(f"impute, {rows} x {width}, 0.2% non-finite: wall {timing.wall:6.2f} s  cpu {timing.cpu:6.2f} s")


if __name__ == "__main__":
    main()
