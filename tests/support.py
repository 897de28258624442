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


# --- the varlind package ---------------------------------------------------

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
    parts = [*map(str, first_on_path), *PACKAGE_PATH, *filter(None, [env.get("PYTHONPATH")])]
    env["PYTHONPATH"] = os.pathsep.join(parts)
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
        r = vr.compute_feature(name, np.ascontiguousarray(x, dtype=np.float64), sets)
        row += (list(r) + [NAN] * len(sets))[: len(sets)]
    return row


def same_array(a, b):
    """Equal arrays of floats, NaN matching NaN."""
    return np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)
