"""A batch row equals the single-series calls of its plan, bit for bit, on one
thread and on two. Workers keep working memory (kernels, transform rows,
fits, orders, the values read from the parameter sets) from series to series
and from item to item: nothing may leak into the next series or item, over
lengths that shrink and grow, NaN values, equal neighbours and failures."""
import numpy as np
import pytest

from support import NAN, TREND_FIELDS, batch, expected_row, same_bits


def walks(rng, lengths, nan_share=0.01):
    """Random walks of the given lengths, with a share of NaN values."""
    values = np.cumsum(rng.normal(size=int(sum(lengths))))
    values[rng.random(values.size) < nan_share] = NAN
    return np.split(values, np.cumsum(lengths)[:-1])


def wavelet_series():
    rng = np.random.default_rng(146)
    lengths = rng.integers(0, 300, 40)
    lengths[::2] = rng.integers(0, 16, 20)  # rows shorter than the positions read
    return walks(rng, lengths)


def similarity_series():
    rng = np.random.default_rng(59)
    return walks(rng, rng.integers(0, 200, 40))


def entropy_series():
    rng = np.random.default_rng(12)
    series = [rng.normal(size=k) for k in (3, 700, 5, 40, 6100, 2, 250, 0, 1000)]
    series[3][7] = NAN
    return series


def trend_series():
    rng = np.random.default_rng(20261212)
    return [rng.normal(size=n) + 0.05 * np.arange(n) for n in (120, 7, 1, 0, 300)]


def langevin_series():
    # Equal neighbours, lengths that shrink and grow, a constant series, one value.
    rng = np.random.default_rng(31)
    walk = np.cumsum(rng.normal(size=400))
    return [walk, walk.copy(), walk[:50], rng.normal(size=1000), np.ones(30), np.array([2.0]),
            walk[::-1].copy(), 5.0 * walk]


def adf_series():
    rng = np.random.default_rng(44)
    return [np.cumsum(rng.normal(size=n)) for n in (1000, 5, 300, 40, 1000, 4, 3, 77)]


def change_series():
    rng = np.random.default_rng(8)
    series = walks(rng, rng.permutation([0, 1, 2, 5, 40, 3, 200, 7, 90, 2, 300, 1, 60]))
    series.append(np.round(np.cumsum(rng.normal(size=150))))  # ties
    series.append(np.r_[rng.normal(size=20), np.inf, np.inf, rng.normal(size=9)])
    return series


def long_series():
    # Series from 2**16 values on give back their working memory after every
    # item; the short ones between them keep it.
    rng = np.random.default_rng(65)
    return [np.cumsum(rng.normal(size=70_000)), rng.normal(size=50), rng.normal(size=66_000),
            np.cumsum(rng.normal(size=3)), np.cumsum(rng.normal(size=1000))]


def mixed_series():
    rng = np.random.default_rng(77)
    return walks(rng, rng.integers(0, 60, 30), nan_share=0.0)


CWT = ("cwt_coefficients", [{"widths": [2, 5, 10, 20], "w": w, "coeff": c}
                            for w in (20, 2, 5) for c in (0, 7, 14)])
CWT_PEAKS = ("number_cwt_peaks", [{"n": 5}, {"n": 1}, {"n": 12}])
CORRIDORS = [{"ql": ql, "qh": qh, "isabs": a, "f_agg": f}
             for ql, qh in ((0.0, 1.0), (0.2, 0.8), (0.1, 0.5), (0.5, 0.5))
             for a in (False, True) for f in ("mean", "median", "var", "max")]

CASES = {
    "wavelet coefficients": ([CWT], wavelet_series),
    "wavelet peaks": ([CWT_PEAKS], wavelet_series),
    "wavelet coefficients and peaks": ([CWT, CWT_PEAKS], wavelet_series),
    "query similarity": ([("query_similarity_count", [
        {"query": [0, 1, 2, 3, 4, 3, 2, 1, 0], "threshold": 2.0},
        {"query": [0, 1, 2, 3, 4, 5, 6, 7], "threshold": 2.0},
        {"query": [1, 5, 2, 8], "normalize": False, "threshold": 10.0}])],
        similarity_series),
    "trends": ([
        ("linear_trend", [{"attr": a} for a in TREND_FIELDS]),
        ("agg_linear_trend", [{"chunk_len": 5, "f_agg": f, "attr": a} for f in ("mean", "max")
                              for a in TREND_FIELDS]),
        ("ar_coefficient", [{"k": 3, "coeff": c} for c in range(4)]),
        ("linear_trend_timewise", [{"attr": "slope"}]),  # not a calculator: NaN columns
    ], trend_series),
    "entropies": ([
        ("approximate_entropy", [{"m": 2, "r": 0.2}, {"m": 1, "r": 0.5}, {"m": 3, "r": 0.1}]),
        ("sample_entropy", [{}]),
        ("permutation_entropy", [{"tau": 1, "dimension": d} for d in (3, 7, 12)]),
        ("lempel_ziv_complexity", [{"bins": b} for b in (2, 100)]),
    ], entropy_series),
    "langevin fits shared between items": ([
        ("max_langevin_fixed_point", [{"m": 2, "r": 7}]),
        ("friedrich_coefficients", [{"m": 3, "r": 30, "coeff": c} for c in range(4)]
         + [{"m": 2, "r": 7, "coeff": 1}]),
        ("max_langevin_fixed_point", [{"m": 3, "r": 30}, {"m": 2, "r": 7}, {"m": 1, "r": 4}]),
    ], langevin_series),
    "dickey-fuller": ([("augmented_dickey_fuller", [
        {"autolag": m, "attr": a} for m in ("AIC", "BIC", "t-stat", None)
        for a in ("teststat", "pvalue", "usedlag")])], adf_series),
    "change corridors and chunk medians": ([
        ("root_mean_square", [{}]),
        ("change_quantiles", CORRIDORS),
        ("mean_abs_change", [{}]),
        ("agg_linear_trend", [{"chunk_len": L, "f_agg": f, "attr": "slope"}
                              for L in (2, 3, 10) for f in ("median", "mean", "nanvar")]),
        ("energy_ratio_by_chunks", [{"num_segments": 3, "segment_focus": f} for f in range(3)]),
    ], change_series),
    "long series that give back their working memory": ([
        ("approximate_entropy", [{"m": 2, "r": 0.2}]),
        ("sample_entropy", [{}]),
        CWT, CWT_PEAKS,
        ("change_quantiles", CORRIDORS[:8]),
        ("agg_linear_trend", [{"chunk_len": 10, "f_agg": "median", "attr": "slope"}]),
        ("approximate_entropy", [{"m": 2, "r": 0.2}, {"m": 1, "r": 0.5}]),
        ("permutation_entropy", [{"tau": 1, "dimension": 5}]),
        ("augmented_dickey_fuller", [{"autolag": "AIC", "attr": "teststat"}]),
        # The spectral members' working memory and plans, and the sort's
        # keys, are given back too: asked for again after that.
        ("autocorrelation", [{"lag": 1}, {"lag": 40}]),
        ("fft_coefficient", [{"coeff": 3, "attr": "abs"}]),
        ("quantile", [{"q": 0.3}]),
        ("partial_autocorrelation", [{"lag": 2}]),
        ("spkt_welch_density", [{"coeff": 2}]),
        ("agg_autocorrelation", [{"f_agg": "mean", "maxlag": 30}]),
        ("fft_aggregated", [{"aggtype": "variance"}]),
        ("median", [{}]),
    ], long_series),
    # The values a calculator reads from its sets are kept per item, not per
    # calculator: one calculator twice in a plan, with different sets.
    "one calculator in two items": ([
        ("quantile", [{"q": 0.1}, {"q": 0.9}]),
        ("fft_coefficient", [{"coeff": c, "attr": "abs"} for c in range(3)]),
        ("quantile", [{"q": 0.5}]),
        ("change_quantiles", CORRIDORS[:8]),
        ("fft_coefficient", [{"coeff": 1, "attr": "angle"}]),
        ("change_quantiles", CORRIDORS[8:12]),
        ("autocorrelation", [{"lag": 1}, {"lag": 3}]),
        ("autocorrelation", [{"lag": 2}]),
        ("agg_linear_trend", [{"chunk_len": 3, "f_agg": "median", "attr": "intercept"}]),
        ("agg_linear_trend", [{"chunk_len": 4, "f_agg": "max", "attr": "slope"}]),
    ], mixed_series),
}


@pytest.mark.parametrize("n_threads", [1, 2])
@pytest.mark.parametrize("case", CASES)
def test_batch_rows_equal_single_calls(case, n_threads):
    plan, make_series = CASES[case]
    series = make_series()
    got = batch(series, plan, n_threads)
    assert got.shape == (len(series), sum(len(sets) for _, sets in plan))
    for i, x in enumerate(series):
        assert same_bits(got[i], expected_row(x, plan)), i
