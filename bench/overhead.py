"""The fixed Python cost of one `varlind.extract` call.

    python bench/overhead.py [--repeats 300]

On a tiny input (3 series of 5 values) almost all of a call is the Python
work around the native batch call. Prints, best of `--repeats` calls each:
the whole call for the named plans and for a user dict plan, the native
batch call alone on the same input (the part that computes features), and
the difference, which is the fixed cost per call. Also prints what the plan
work costs when nothing is cached (resolving and validating, naming the
columns, asking the module what it implements), the price the cache avoids.
Needs `_varlind_rs` and `varlind` importable (from a source tree:
PYTHONPATH=<build dir>:python).
"""

from __future__ import annotations

import argparse

import numpy as np

import _varlind_rs
import varlind
from varlind import plans
from varlind.names import BRACKETS, MODEL

from timing import best_of

USER_PLAN = {"quantile": [{"q": q} for q in (0.1, 0.5, 0.9)], "autocorrelation": [{"lag": 1}],
             "fft_coefficient": [{"attr": "abs", "coeff": c} for c in range(4)], "mean": [{}]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=300)
    repeats = parser.parse_args().repeats

    data = [np.arange(5.0) + i for i in range(3)]
    values = np.concatenate(data)
    offsets = np.array([0, 5, 10, 15], dtype=np.int64)
    implemented = _varlind_rs.implemented_calculators()

    def ms(fn: object) -> float:
        return best_of(fn, repeats).wall * 1e3  # type: ignore[arg-type]

    print(f"3 series of 5 values, best of {repeats} calls, milliseconds")
    print(f"  {'plan':<22} {'extract':>9} {'native':>9} {'fixed':>9}")
    for label, which in (("default", "default"), ("minimal", "minimal"), ("user dict, 10 columns", USER_PLAN)):
        resolved = plans.resolve_plan(which, implemented)
        whole = ms(lambda: varlind.extract(data, plan=which))
        native = ms(lambda: _varlind_rs.extract_batch(values, offsets, resolved))
        print(f"  {label:<22} {whole:>9.3f} {native:>9.3f} {whole - native:>9.3f}")

    default = plans.resolve_plan("default", implemented)
    comprehensive_like = [(name, [dict(p) for p in sets]) for name, sets in default]
    print("plan work the cache saves, default plan:")
    print(f"  implemented_calculators()        {ms(_varlind_rs.implemented_calculators):9.3f}")
    print(f"  resolve and validate (as a user plan) "
          f"{ms(lambda: plans.resolve_plan(comprehensive_like, implemented)):6.3f}")
    print(f"  column names, model form         {ms(lambda: plans.column_names(default, MODEL)):9.3f}")
    print(f"  column names, bracket form       {ms(lambda: plans.column_names(default, BRACKETS)):9.3f}")


if __name__ == "__main__":
    main()
