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


# ---------------------------------------------------------------- native hooks
# Internal kernels reached through the test-only library libvarlind_test_hooks
# (built beside the module, loaded with ctypes from the same path entry).

def _load_hooks():
    import ctypes
    import sys
    from pathlib import Path

    for entry in sys.path:
        lib = Path(entry or ".") / "libvarlind_test_hooks.so"
        if lib.is_file():
            return ctypes.CDLL(str(lib))
    raise ImportError("libvarlind_test_hooks.so is not on sys.path; build the tree first")


def hooks():
    """The test-hook library, loaded once."""
    global _HOOKS
    try:
        return _HOOKS
    except NameError:
        _HOOKS = _load_hooks()
        return _HOOKS


def _ptr(a):
    import ctypes

    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def _matrix(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    if a.ndim != 2:
        raise ValueError("a design must be two-dimensional")
    return a


def native_svd_lstsq(a, b, rcond):
    """svd_lstsq: the solution vector, or None when there is none."""
    import ctypes

    a, b = _matrix(a), np.ascontiguousarray(b, dtype=np.float64)
    m, p = a.shape
    x = np.empty(p)
    f = hooks().vt_svd_lstsq
    f.restype = ctypes.c_int
    ok = f(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(b), ctypes.c_size_t(b.size),
           ctypes.c_double(rcond), _ptr(x))
    return x if ok else None


def native_ols(a, y):
    """ols: dict(coefficients, tvalues, ssr, rank), or None for no fit."""
    import ctypes

    a, y = _matrix(a), np.ascontiguousarray(y, dtype=np.float64)
    m, p = a.shape
    coef, tv, ssr, rank = np.empty(p), np.empty(p), ctypes.c_double(), ctypes.c_size_t()
    f = hooks().vt_ols
    f.restype = ctypes.c_int
    ok = f(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(y), ctypes.c_size_t(y.size),
           _ptr(coef), _ptr(tv), ctypes.byref(ssr), ctypes.byref(rank))
    if not ok:
        return None
    return {"coefficients": coef, "tvalues": tv, "ssr": ssr.value, "rank": rank.value}


def native_ols_reused(a, y):
    """ols coefficients through a workspace dirtied by an earlier fit."""
    import ctypes

    a, y = _matrix(a), np.ascontiguousarray(y, dtype=np.float64)
    m, p = a.shape
    coef = np.empty(p)
    f = hooks().vt_ols_reused
    f.restype = ctypes.c_int
    ok = f(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(y), _ptr(coef))
    return coef if ok else None


def native_jacobi_svd(a):
    """jacobi_svd: (U, s, V) with A = U diag(s) V^T."""
    import ctypes

    a = _matrix(a)
    m, p = a.shape
    u, s, v = np.empty((m, p)), np.empty(p), np.empty((p, p))
    hooks().vt_jacobi_svd(_ptr(a), ctypes.c_size_t(m), ctypes.c_size_t(p), _ptr(u), _ptr(s),
                          _ptr(v))
    return u, s, v
