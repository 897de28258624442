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


def batch(series, plan, n_threads=1):
    """extract_batch over a list of series: the result as an array, one row per series."""
    lengths = [len(s) for s in series]
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    values = np.concatenate([np.asarray(s, dtype=np.float64) for s in series] + [np.empty(0)])
    flat, rows, cols = vr.extract_batch(values, offsets, plan, n_threads=n_threads)
    return np.array(flat, dtype=np.float64).reshape(rows, cols)


def spectra(series, chunk=128):
    """The real spectrum of each series, bins 0 .. n/2, as fft_coefficient reads it."""
    out = []
    for i in range(0, len(series), chunk):
        group = series[i:i + chunk]
        bins = max(len(s) for s in group) // 2 + 1
        sets = [{"coeff": k, "attr": a} for a in ("real", "imag") for k in range(bins)]
        rows = batch(group, [("fft_coefficient", sets)])
        for s, row in zip(group, rows):
            m = len(s) // 2 + 1
            spectrum = np.empty(m, dtype=np.complex128)
            spectrum.real, spectrum.imag = row[:m], row[bins:bins + m]
            out.append(spectrum)
    return out


def same_bits(a, b):
    """Arrays equal bit for bit (NaN payloads and signed zeros included)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))
