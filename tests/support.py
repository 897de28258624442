"""Small helpers shared by the calculator tests."""
import math
import os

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


def nan_equal(a, b):
    """Equal sequences of floats, NaN matching NaN."""
    return len(a) == len(b) and all(
        x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


# The calculator names the dispatcher accepts, by kind: a single-valued
# calculator yields one value whatever parameter sets it is given, a per-set
# calculator one value per set.
SINGLE_VALUED = frozenset([
    "abs_energy", "absolute_maximum", "absolute_sum_of_changes", "benford_correlation",
    "count_above_mean", "count_below_mean", "first_location_of_maximum",
    "first_location_of_minimum", "has_duplicate", "has_duplicate_max", "has_duplicate_min",
    "kurtosis", "last_location_of_maximum", "last_location_of_minimum", "length",
    "longest_strike_above_mean", "longest_strike_below_mean", "maximum", "mean",
    "mean_abs_change", "mean_change", "mean_second_derivative_central", "median", "minimum",
    "percentage_of_reoccurring_datapoints_to_all_datapoints",
    "percentage_of_reoccurring_values_to_all_values", "ratio_value_number_to_time_series_length",
    "root_mean_square", "sample_entropy", "skewness", "standard_deviation",
    "sum_of_reoccurring_data_points", "sum_of_reoccurring_values", "sum_values", "variance",
    "variance_larger_than_standard_deviation", "variation_coefficient",
])
PER_SET = frozenset([
    "agg_autocorrelation", "agg_linear_trend", "approximate_entropy", "ar_coefficient",
    "augmented_dickey_fuller", "autocorrelation", "binned_entropy", "c3", "change_quantiles",
    "cid_ce", "count_above", "count_below", "cwt_coefficients", "energy_ratio_by_chunks",
    "fft_aggregated", "fft_coefficient", "fourier_entropy", "friedrich_coefficients",
    "index_mass_quantile", "large_standard_deviation", "lempel_ziv_complexity", "linear_trend",
    "max_langevin_fixed_point", "mean_n_absolute_max", "number_crossing_m", "number_cwt_peaks",
    "number_peaks", "partial_autocorrelation", "permutation_entropy", "quantile",
    "query_similarity_count", "range_count", "ratio_beyond_r_sigma", "spkt_welch_density",
    "symmetry_looking", "time_reversal_asymmetry_statistic", "value_count",
])


# Memory-footprint tests measure the process's resident size, which a
# sanitizer build inflates with its shadow memory and quarantine.
SANITIZED = bool(os.environ.get("VARLIND_SANITIZE"))
