"""Small helpers shared by the calculator tests."""
import math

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
