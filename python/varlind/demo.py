"""A deterministic demo set of series of several kinds, for trying the
extractor and for benchmarks without any input file."""

from __future__ import annotations

from typing import List, Tuple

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
