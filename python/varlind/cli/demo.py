"""A deterministic demo set of series of several kinds, for trying the
extractor and for benchmarks without any input file."""

from __future__ import annotations

import os
from typing import List, Sequence, Tuple

import numpy as np

from .. import __version__
from .._core.packing import pack_series

KINDS = ("white_noise", "random_walk", "ar1", "ar2", "sinusoid", "trend", "spikes")
DEFAULT_SERIES = 3000
MAX_DEMO_SERIES = 10**6  # the command's --demo-series sizes its arrays directly
DEFAULT_SEED = 20240611
MIN_LENGTH, MAX_LENGTH = 50, 500
SEPARATING_TOP = 10  # features the report lists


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


def n_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def demo_report(
    source: str, values: np.ndarray, plan_label: str, columns: List[str], matrix: np.ndarray,
    kinds: Sequence[str], n_threads: int, seconds: float,
) -> str:
    """What the demo run shows a newcomer: how fast it went, and which
    features tell the demo's kinds of series apart best."""
    n = matrix.shape[0]

    def rate(count: int) -> str:
        return f"{count / seconds:,.0f}" if seconds > 0 else "inf"

    threads = f"{n_threads}" if n_threads else f"{n_cpus()} (all available)"
    lines = [
        f"varlind {__version__}: {source}",
        f"  series:    {n:,}",
        f"  values:    {len(values):,}",
        f"  plan:      {plan_label}, {len(columns)} columns",
        f"  threads:   {threads}",
        f"  wall time: {seconds:.3f} s",
        f"  speed:     {rate(n)} series/s, {rate(len(values))} values/s",
    ]
    f, groups, means = separation(matrix, kinds)
    ranked = [j for j in np.argsort(-np.nan_to_num(f, nan=-np.inf), kind="stable") if np.isfinite(f[j])]
    top = ranked[:SEPARATING_TOP]
    if top:
        lines += [
            f"  the {len(top)} features that tell the {len(groups)} kinds of series apart best, with "
            "each kind's mean;",
            "  F is the variance between the kinds' means over the variance within the kinds:",
        ]
        name_width = max(len(columns[j]) for j in top)
        widths = [max(len(g), 10) for g in groups]
        lines.append("    " + f"{'feature':<{name_width}} {'F':>9} "
                     + " ".join(f"{g:>{w}}" for g, w in zip(groups, widths)))
        for j in top:
            cells = " ".join(f"{means[g, j]:>{w}.4g}" for g, w in enumerate(widths))
            lines.append(f"    {columns[j]:<{name_width}} {f[j]:>9.4g} {cells}")
    return "\n".join(lines) + "\n"
