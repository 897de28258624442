"""A deterministic demo set of series of several kinds, for trying the
extractor and for benchmarks without any input file."""

from __future__ import annotations

from typing import List, Sequence, Tuple

import numpy as np

from .table import pack_series

KINDS = ("white_noise", "random_walk", "ar1", "ar2", "sinusoid", "trend", "spikes")
DEFAULT_SERIES = 3000
MAX_DEMO_SERIES = 10**6  # the command's --demo-series sizes its arrays directly
DEFAULT_SEED = 20240611
MIN_LENGTH, MAX_LENGTH = 50, 500


def _ar(rng: np.random.Generator, coefs: Tuple[float, ...], n: int) -> np.ndarray:
    burn = 50  # let the process forget its zero start
    e = rng.normal(size=n + burn)
    x = np.zeros(n + burn)
    for t in range(len(coefs), n + burn):
        acc = e[t]
        for j, c in enumerate(coefs, start=1):
            acc += c * x[t - j]
        x[t] = acc
    return x[burn:]


def make_series(kind: str, n: int, rng: np.random.Generator) -> np.ndarray:
    t = np.arange(n, dtype=np.float64)
    if kind == "white_noise":
        return rng.normal(rng.uniform(-1, 1), rng.uniform(0.5, 2), n)
    if kind == "random_walk":
        return np.cumsum(rng.normal(size=n))
    if kind == "ar1":
        return _ar(rng, (rng.uniform(-0.9, 0.9),), n)
    if kind == "ar2":
        # phi1 + phi2 < 1, phi2 - phi1 < 1, |phi2| < 1: stationary.
        return _ar(rng, (rng.uniform(0.1, 0.9), rng.uniform(-0.6, 0.05)), n)
    if kind == "sinusoid":
        period, phase = rng.uniform(5, 60), rng.uniform(0, 2 * np.pi)
        return rng.uniform(0.5, 3) * np.sin(2 * np.pi * t / period + phase) + rng.normal(0, 0.3, n)
    if kind == "trend":
        return rng.normal() + rng.normal(0, 0.05) * t + rng.normal(0, 1, n)
    if kind == "spikes":
        x = rng.normal(0, 0.1, n)
        hits = rng.random(n) < 0.05
        x[hits] += rng.exponential(5, int(hits.sum()))
        return x
    raise ValueError(f"unknown kind {kind!r}")


def demo_set(
    n_series: int = DEFAULT_SERIES, seed: int = DEFAULT_SEED
) -> Tuple[List[str], np.ndarray, np.ndarray]:
    """(ids, packed values, offsets) of `n_series` series, kinds in turn,
    lengths drawn from 50..500; the same arguments give the same data."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(MIN_LENGTH, MAX_LENGTH + 1, size=n_series)
    ids = [f"{KINDS[i % len(KINDS)]}_{i:05d}" for i in range(n_series)]
    parts = [make_series(KINDS[i % len(KINDS)], int(n), rng) for i, n in enumerate(lengths)]
    values, offsets = pack_series(parts)
    return ids, values, offsets


def demo_kinds(n_series: int) -> List[str]:
    """The kind of each series of `demo_set(n_series)`, in order."""
    return [KINDS[i % len(KINDS)] for i in range(n_series)]


def separation(matrix: np.ndarray, labels: Sequence[str]) -> Tuple[np.ndarray, List[str], np.ndarray]:
    """How well each column tells the labelled groups of rows apart: the
    one-way analysis-of-variance F, the variance of the group means (between
    groups, k - 1 degrees of freedom) over the variance within the groups
    (N - k), on each column's finite values. Returns (F per column, the
    groups in order of first appearance, the groups' means: one row per
    group). F is NaN where fewer than two groups have values, where there
    are no more values than groups, or where every group is constant."""
    groups = list(dict.fromkeys(labels))
    member = np.asarray([groups.index(g) for g in labels]) if len(labels) else np.empty(0, dtype=int)
    finite = np.isfinite(matrix)
    x = np.where(finite, matrix, 0.0)
    counts = np.array([finite[member == g].sum(axis=0) for g in range(len(groups))], dtype=np.float64)
    sums = np.array([x[member == g].sum(axis=0) for g in range(len(groups))])
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / counts
        within = sum(
            (np.where(finite[member == g], x[member == g] - means[g], 0.0) ** 2).sum(axis=0)
            for g in range(len(groups))
        )
        n = counts.sum(axis=0)
        grand = sums.sum(axis=0) / n
        between = (counts * np.where(counts > 0, means - grand, 0.0) ** 2).sum(axis=0)
        k = (counts > 0).sum(axis=0)
        f = (between / (k - 1)) / (within / (n - k))
    f[(k < 2) | (n <= k) | ~(within > 0)] = np.nan
    return f, groups, means
