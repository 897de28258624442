"""What each feature measures, in a few sentences: `describe`.

Every calculator has a hand-written entry here (what it measures, the range
of its values, when it is NaN); its parameters, their meaning, kinds,
defaults and domains come from the table of `varlind.schema`, so the two
cannot drift apart. ``varlind.describe("quantile")`` returns the text of one
calculator, ``varlind.describe()`` one line per calculator with the first
sentence of each; the command ``varlind describe [NAME]`` prints the same.
"""

from __future__ import annotations

import textwrap
from typing import Dict, NamedTuple, Optional

from .schema import SCHEMA, Key


class Entry(NamedTuple):
    what: str   # what the feature measures; the first sentence is the summary
    range: str  # the values it takes
    nan: str    # when it is NaN (empty: never)


_E = Entry
ENTRIES: Dict[str, Entry] = {
    "abs_energy": _E("The sum of the squared values: the energy of the series.",
                     "0 or more (-0.0 for an empty series)", ""),
    "absolute_maximum": _E("The largest absolute value.", "0 or more",
                           "for an empty series or one holding NaN"),
    "absolute_sum_of_changes": _E("The sum of the absolute differences between neighbouring values: "
                                  "how far the series travels.", "0 or more (0 for fewer than two values)",
                                  "when a value is NaN"),
    "agg_autocorrelation": _E("An aggregate (mean, median, variance, ...) of the autocorrelations at "
                              "lags 1 to maxlag. A constant series or a single value gives 0 for every "
                              "lag rather than NaN.", "depends on the aggregation; autocorrelations lie "
                              "roughly in [-1, 1]", "for an empty series, a NaN value, or an aggregation "
                              "of no lags"),
    "agg_linear_trend": _E("A straight line fitted to chunk aggregates: the series is cut into chunks "
                           "of chunk_len values, each chunk is reduced by f_agg, and attr picks one "
                           "number of the line fitted to those aggregates against the chunk index.",
                           "slope and intercept any real; rvalue in [-1, 1]; pvalue in [0, 1]; stderr "
                           "0 or more", "when chunk_len is not below the length, or the aggregates "
                           "hold NaN, or the fit is undefined (two chunks give no p-value or error)"),
    "approximate_entropy": _E("Approximate entropy: how much less likely templates of m + 1 values "
                              "repeat than templates of m values, with a match tolerance of r standard "
                              "deviations. Low for regular series, high for irregular ones.",
                              "0 or more (0 when the series has at most m + 1 values)",
                              "when a value is NaN"),
    "ar_coefficient": _E("One coefficient of an autoregressive model of order k, fitted by least "
                         "squares with an intercept: coeff 0 is the intercept, coeff j the weight of "
                         "the value j steps back.", "any real", "when the series has at most 2k "
                         "values (too short for the fit), or holds NaN"),
    "augmented_dickey_fuller": _E("The augmented Dickey-Fuller test for a unit root, with a constant "
                                  "and the number of lagged differences chosen by autolag: the test "
                                  "statistic, its approximate p-value, or the lags used. A small "
                                  "p-value speaks for a stationary series.",
                                  "teststat any real; pvalue in [0, 1]; usedlag 0 or more",
                                  "for fewer than 4 values, a constant series, a NaN or infinite "
                                  "value, or a regression that cannot be fitted"),
    "autocorrelation": _E("The autocorrelation at one lag: the covariance of the series with itself "
                          "shifted by lag, over the variance.", "roughly [-1, 1] (1 at lag 0)",
                          "for a constant series, a lag not below the length, or a NaN value"),
    "benford_correlation": _E("The correlation of the frequencies of the leading digits 1 to 9 with "
                              "Benford's law. Near 1 for data spread over many orders of magnitude.",
                              "[-1, 1]", "for an empty series or when every digit is equally frequent"),
    "binned_entropy": _E("The entropy of a histogram of the values with max_bins equal-width bins: "
                         "how evenly the values spread over their range.", "0 to ln(max_bins)",
                         "for an empty series or one holding NaN"),
    "c3": _E("The mean of x[i] * x[i + lag] * x[i + 2 lag]: a measure of non-linearity.", "any real "
             "(0 when the series has at most 2 lag values)", "when a value is NaN"),
    "change_quantiles": _E("An aggregate of the changes between neighbouring values that both lie in "
                           "the corridor between the ql and qh quantiles of the series (absolute "
                           "changes with isabs).", "depends on the aggregation (0 when no change "
                           "lies in the corridor, or the corridor is empty)",
                           "when the aggregate of the changes found is NaN, as infinite values "
                           "can make it"),
    "cid_ce": _E("A complexity estimate: the square root of the sum of squared differences between "
                 "neighbouring values, of the z-scores when normalize is true.", "0 or more",
                 "when a value is NaN"),
    "count_above": _E("The share of the values at or above the threshold t.", "[0, 1]",
                      "for an empty series"),
    "count_above_mean": _E("The number of values strictly above the mean.", "0 to the length", ""),
    "count_below": _E("The share of the values at or below the threshold t.", "[0, 1]",
                      "for an empty series"),
    "count_below_mean": _E("The number of values strictly below the mean.", "0 to the length", ""),
    "cwt_coefficients": _E("One coefficient of the continuous wavelet transform with the Mexican-hat "
                           "(Ricker) wavelet: the value at position coeff of the transform at width w.",
                           "any real", "for an empty series, a position beyond the series, or a NaN "
                           "value that reaches the coefficient"),
    "energy_ratio_by_chunks": _E("The share of the energy (sum of squares) that falls in one of "
                                 "num_segments nearly equal chunks of the series.", "[0, 1]",
                                 "when the energy is 0 or NaN"),
    "fft_aggregated": _E("A moment of the magnitude spectrum taken as a distribution over the "
                         "frequency index: its centroid, variance, skewness or kurtosis (the "
                         "kurtosis is this library's own variant, not the textbook one).",
                         "centroid and variance 0 or more; skew and kurtosis any real",
                         "for an all-zero series, a NaN value, or skew and kurtosis when the "
                         "spectral variance is below 0.5"),
    "fft_coefficient": _E("One coefficient of the discrete Fourier transform of the real series: its "
                          "real part, imaginary part, magnitude, or angle in degrees.",
                          "any real; abs 0 or more; angle in [-180, 180]",
                          "when coeff is beyond the n/2 + 1 coefficients, or a value is NaN"),
    "first_location_of_maximum": _E("Where the maximum first occurs, as a fraction of the length.",
                                    "[0, 1)", "for an empty series"),
    "first_location_of_minimum": _E("Where the minimum first occurs, as a fraction of the length.",
                                    "[0, 1)", "for an empty series"),
    "fourier_entropy": _E("The binned entropy of the Welch power spectral density scaled to a maximum "
                          "of 1: low when the power sits in a few frequencies.", "0 to ln(bins)",
                          "for an empty or constant series, or one holding NaN"),
    "friedrich_coefficients": _E("One coefficient of the polynomial drift of a Langevin model fitted "
                                 "to the series: the values are cut into r quantile bins, and a "
                                 "polynomial of degree m is fitted to the mean change against the "
                                 "mean value per bin. coeff 0 is the highest power.", "any real",
                                 "when the bins cannot be formed (ties at a bin edge, a constant "
                                 "series, NaN) or the fit fails"),
    "has_duplicate": _E("1 when some value occurs more than once, else 0.", "0 or 1", ""),
    "has_duplicate_max": _E("1 when the maximum occurs more than once, else 0.", "0 or 1", ""),
    "has_duplicate_min": _E("1 when the minimum occurs more than once, else 0.", "0 or 1", ""),
    "index_mass_quantile": _E("Where the cumulative sum of the absolute values first reaches the "
                              "share q of their total, as a fraction of the length.", "(0, 1]",
                              "when all values are 0, or for an empty series"),
    "kurtosis": _E("The excess kurtosis of the values, bias-corrected (the G2 estimate): how heavy "
                   "the tails are.", "any real (0 for a constant series)",
                   "for fewer than 4 values or a NaN value"),
    "large_standard_deviation": _E("1 when the standard deviation exceeds r times the range of the "
                                   "values, else 0.", "0 or 1", ""),
    "last_location_of_maximum": _E("Where the maximum last occurs, as a fraction of the length "
                                   "counted so that the last position gives 1.", "(0, 1]",
                                   "for an empty series"),
    "last_location_of_minimum": _E("Where the minimum last occurs, as a fraction of the length "
                                   "counted so that the last position gives 1.", "(0, 1]",
                                   "for an empty series"),
    "lempel_ziv_complexity": _E("The Lempel-Ziv complexity of the series cut into bins equal-width "
                                "symbols: the number of distinct phrases of the parse, over the length.",
                                "(0, 1]", "for an empty series"),
    "length": _E("The number of values, NaN included.", "0 or more", ""),
    "linear_trend": _E("One number of the least-squares line through the values against their "
                       "positions 0, 1, 2, ...: slope, intercept, correlation, p-value of the slope, "
                       "or the slope's standard error.", "slope and intercept any real; rvalue in "
                       "[-1, 1]; pvalue in [0, 1]; stderr 0 or more",
                       "for fewer than 2 values, a NaN value, or fields a fit cannot give"),
    "longest_strike_above_mean": _E("The length of the longest run of values strictly above the mean.",
                                    "0 to the length", ""),
    "longest_strike_below_mean": _E("The length of the longest run of values strictly below the mean.",
                                    "0 to the length", ""),
    "max_langevin_fixed_point": _E("The largest fixed point of the polynomial drift of a Langevin "
                                   "model fitted as for friedrich_coefficients: the largest real part "
                                   "of the roots of the drift polynomial.", "any real",
                                   "when the drift cannot be fitted, or it has no root"),
    "maximum": _E("The largest value.", "any real", "for an empty series or one holding NaN"),
    "mean": _E("The arithmetic mean of the values.", "any real", "for an empty series or one holding NaN"),
    "mean_abs_change": _E("The mean absolute difference between neighbouring values.", "0 or more",
                          "for fewer than 2 values or a NaN value"),
    "mean_change": _E("The mean difference between neighbouring values: (last - first) / (length - 1).",
                      "any real", "for fewer than 2 values, or a NaN first or last value"),
    "mean_n_absolute_max": _E("The mean of the number_of_maxima largest absolute values.", "0 or more",
                              "unless the series is longer than number_of_maxima, or when a value is NaN"),
    "mean_second_derivative_central": _E("The mean of the central second differences, "
                                         "(x[i+1] - 2 x[i] + x[i-1]) / 2, over the series.", "any real",
                                         "for fewer than 3 values, or NaN at either end"),
    "median": _E("The median of the values.", "any real", "for an empty series or one holding NaN"),
    "minimum": _E("The smallest value.", "any real", "for an empty series or one holding NaN"),
    "number_crossing_m": _E("How often the series crosses the level m: the number of neighbouring "
                            "pairs of which exactly one value lies above m.", "0 to length - 1", ""),
    "number_cwt_peaks": _E("The number of peaks that persist across Ricker-wavelet widths 1 to n: "
                           "ridge lines of local maxima of the wavelet transform that are long enough "
                           "and stand out from the noise.", "0 or more", ""),
    "number_peaks": _E("The number of peaks of support n: values greater than their n neighbours on "
                       "each side.", "0 or more", ""),
    "partial_autocorrelation": _E("The partial autocorrelation at one lag: the correlation with the "
                                  "value lag steps back once the steps in between are accounted for "
                                  "(Durbin-Levinson).", "[-1, 1]", "when the lag is too large for the "
                                  "series (above about half its length), or a value is NaN"),
    "percentage_of_reoccurring_datapoints_to_all_datapoints": _E(
        "The share of the values whose value occurs more than once.", "[0, 1]", "for an empty series"),
    "percentage_of_reoccurring_values_to_all_values": _E(
        "The share of the distinct values that occur more than once.", "[0, 1]", "for an empty series"),
    "permutation_entropy": _E("The entropy of the ordinal patterns of dimension consecutive values, "
                              "windows starting every tau values: low for predictable ordering.",
                              "0 to ln(dimension!)", "when the series is shorter than dimension"),
    "quantile": _E("The q quantile of the values, interpolating linearly between order statistics.",
                   "any real, between the minimum and the maximum",
                   "for an empty series or one holding NaN"),
    "query_similarity_count": _E("The number of windows of the series that lie within threshold of "
                                 "the query pattern, by z-normalised Euclidean distance (plain "
                                 "Euclidean distance when normalize is false).",
                                 "0 or more (0 when the query is longer than the series)", ""),
    "range_count": _E("The number of values in the range [min, max).", "0 to the length", ""),
    "ratio_beyond_r_sigma": _E("The share of the values farther than r standard deviations from the "
                               "mean.", "[0, 1]", "for an empty series"),
    "ratio_value_number_to_time_series_length": _E("The number of distinct values over the length.",
                                                   "(0, 1]", "for an empty series"),
    "root_mean_square": _E("The square root of the mean of the squared values.", "0 or more",
                           "for an empty series or one holding NaN"),
    "sample_entropy": _E("Sample entropy with templates of 2 values and a tolerance of 0.2 standard "
                         "deviations: minus the log of the chance that templates matching over 2 "
                         "values also match over 3.", "0 or more; infinite when no template of 3 "
                         "matches", "for fewer than 4 values, a NaN value, or no matching template at all"),
    "skewness": _E("The skewness of the values, bias-corrected (the adjusted Fisher-Pearson G1): "
                   "the asymmetry of their distribution.", "any real (0 for a constant series)",
                   "for fewer than 3 values or a NaN value"),
    "spkt_welch_density": _E("One value of the power spectral density estimated by Welch's method "
                             "(Hann windows of up to 256 values, half overlapping). When a set asks "
                             "for a coefficient beyond the density, the values of the sets that fit "
                             "move to the front and NaN fills the end.", "0 or more",
                             "for an empty series, a NaN value, or a coefficient beyond the density"),
    "standard_deviation": _E("The population standard deviation of the values.", "0 or more",
                             "for an empty series or one holding NaN"),
    "sum_of_reoccurring_data_points": _E("The sum of every value that occurs more than once, counted "
                                         "as often as it occurs.", "any real",
                                         "when the series holds NaN"),
    "sum_of_reoccurring_values": _E("The sum of the distinct values that occur more than once, each "
                                    "counted once.", "any real", "when the series holds NaN"),
    "sum_values": _E("The sum of the values.", "any real", "when a value is NaN"),
    "symmetry_looking": _E("1 when the mean and the median differ by less than r times the range of "
                           "the values, else 0.", "0 or 1", ""),
    "time_reversal_asymmetry_statistic": _E("The mean of x[i + 2 lag]^2 * x[i + lag] - x[i + lag] * "
                                            "x[i]^2: how differently the series runs backwards.",
                                            "any real (0 when the series has at most 2 lag values)",
                                            "when a value is NaN"),
    "value_count": _E("The number of values equal to value (with NaN: the number of NaN values).",
                      "0 to the length", ""),
    "variance": _E("The population variance of the values.", "0 or more",
                   "for an empty series or one holding NaN"),
    "variance_larger_than_standard_deviation": _E("1 when the variance exceeds the standard deviation "
                                                  "(that is, exceeds 1), else 0.", "0 or 1", ""),
    "variation_coefficient": _E("The standard deviation over the mean.", "any real",
                                "when the mean is 0, or for an empty series or one holding NaN"),
}


def _kind_text(key: Key) -> str:
    if key.kind == "text":
        listed = ", ".join(f'"{c}"' for c in key.choices if c)
        extra = " (any letter case; \"\" or None: no search)" if key.any_case else ""
        return f"one of {listed}{extra}"
    noun = {"int": "integer", "float": "number", "bool": "true or false",
            "numbers": f"list of at least {key.min_items} numbers" if key.min_items > 1 else "list of numbers"}[key.kind]
    if key.kind == "float" and key.bool_ok:
        noun = "number (true and false count as 1 and 0)"
    if key.low is not None and key.high is not None:
        bound = f" from {key.low:g} to {key.high:g}"
    elif key.low is not None:
        bound = f" above {key.low:g}" if key.open_low else f" of {key.low:g} or more"
    else:
        bound = ""
    if key.kind == "numbers" and bound:
        bound = " each" + bound
    nan = ", NaN allowed" if key.nan_ok else ""
    return f"{noun}{bound}{nan}"


def _default_text(key: Key) -> str:
    if key.required:
        return "required"
    if isinstance(key.default, bool):
        return f"default {str(key.default).lower()}"
    if isinstance(key.default, str):
        return f'default "{key.default}"'
    return f"default {key.default!r}"


def _first_sentence(text: str) -> str:
    end = text.find(". ")
    return text if end < 0 else text[: end + 1]


def _check_name(name: str) -> None:
    if name not in ENTRIES:
        from difflib import get_close_matches

        near = get_close_matches(name, list(ENTRIES), n=3)
        hint = f"; did you mean {', '.join(near)}?" if near else "; varlind.describe() lists them all"
        raise ValueError(f"no calculator {name!r}{hint}")


def describe(name: Optional[str] = None) -> str:
    """The description of calculator `name`: what it measures, its
    parameters (meaning, kind, default or required, domain), its range and
    when it is NaN. Without `name`, one line per calculator with the first
    sentence of its description. ValueError for a name that is not a
    calculator."""
    if name is None:
        width = max(len(n) for n in ENTRIES)
        lines = [f"{n:<{width}}  {_first_sentence(ENTRIES[n].what)}" for n in sorted(ENTRIES)]
        return "\n".join(lines) + "\n"
    _check_name(name)
    entry, calculator = ENTRIES[name], SCHEMA[name]
    body = entry.what + f" Range: {entry.range}."
    body += f" NaN {entry.nan}." if entry.nan else " Never NaN."
    if calculator.single:
        body += " Takes no parameters: one column."
    else:
        body += " One column per parameter set."
    lines = [name, textwrap.fill(body, width=88)]
    if calculator.keys:
        lines.append("Parameters:")
        for key in calculator.keys:
            lines.append(textwrap.fill(f"{key.name}: {key.meaning}; {_kind_text(key)}, {_default_text(key)}.",
                                       width=88, initial_indent="  ", subsequent_indent="    "))
    for rule in calculator.rules:
        lines.append(f"  Also: {rule.message}.")
    return "\n".join(lines) + "\n"
