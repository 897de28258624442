"""Template-matching entropies on one long series, each item alone in a fresh process.

    PYTHONPATH=build/dev:python python bench/entropy_long.py [--sizes 10000,100000,1000000]

The series is a random walk plus noise, x = cumsum(normal) + normal, with a
fixed seed. Items: approximate_entropy with the default plan's sets (m = 2,
five tolerances), sample_entropy, and approximate_entropy m = 3 at r = 0.2
(length-4 templates). For each item and size a child process builds the
series, notes its peak resident size, runs the call a few times and reports
the best wall time and the growth of the peak resident size per value.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

# One thread for NumPy's BLAS: an idle pool left spinning would take the second core.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ITEMS = {
    "approximate_entropy": [{"m": 2, "r": r} for r in (0.1, 0.3, 0.5, 0.7, 0.9)],
    "sample_entropy": [{}],
    "approximate_entropy m=3": [{"m": 3, "r": 0.2}],
}


def child(item, n, repeats):
    import numpy as np
    import _varlind_rs

    rng = np.random.default_rng(20240601)
    x = np.cumsum(rng.normal(size=n)) + rng.normal(size=n)
    name = item.split()[0]
    params = ITEMS[item]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        _varlind_rs.compute_feature(name, x, params)
        best = min(best, time.perf_counter() - t)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": best, "bytes_per_value": (after - before) * 1024 / n}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--items", default=",".join(ITEMS))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a.child[0], int(a.child[1]), a.repeats)
    sizes = [int(s) for s in a.sizes.split(",")]
    for item in a.items.split(","):
        first = None
        for n in sizes:
            # one repeat at the largest sizes of the slow item keeps the run short
            reps = a.repeats if n < 10**6 else 1
            out = subprocess.run([sys.executable, __file__, "--child", item, str(n),
                                  "--repeats", str(reps)], capture_output=True, text=True,
                                 env=os.environ, check=True).stdout
            r = json.loads(out)
            first = first or (n, r["seconds"])
            growth = r["seconds"] / first[1]
            print(f"{item:26s} n={n:>8d}  {r['seconds'] * 1e3:10.1f} ms  "
                  f"{r['bytes_per_value']:6.1f} B/value  x{growth:7.1f} from n={first[0]}",
                  flush=True)


if __name__ == "__main__":
    main()
