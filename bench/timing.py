"""Timing helper shared by the bench scripts."""

from __future__ import annotations

import time
from typing import Any, Callable, NamedTuple


class Timing(NamedTuple):
    wall: float  # best wall time, seconds
    cpu: float   # best CPU time of this process: the steadier figure on a shared machine
    result: Any  # what the last run returned


def best_of(fn: Callable[[], Any], repeats: int = 5, min_seconds: float | None = None) -> Timing:
    """Runs fn `repeats` times, or, with min_seconds, stops earlier once the
    runs have taken that long together (always at least one run)."""
    best, best_cpu, spent, result = float("inf"), float("inf"), 0.0, None
    for run in range(repeats):
        if run > 0 and min_seconds is not None and spent >= min_seconds:
            break
        result = None  # free the previous result outside the timed region
        t0, c0 = time.perf_counter(), time.process_time()
        result = fn()
        dt, dc = time.perf_counter() - t0, time.process_time() - c0
        best, best_cpu, spent = min(best, dt), min(best_cpu, dc), spent + dt
    return Timing(best, best_cpu, result)
