// Numeric kernels shared by the calculators: sums, moments, extremes and
// their positions, differences and quantiles. Pure functions over a
// read-only series; none fails on any content (empty, constant, NaN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <vector>

namespace varlind::stats {

// Compensated (Neumaier) sum with a plain left-to-right fallback when the
// compensated result is not finite. Empty -> +0.0.
double sum(std::span<const double> x);
// `sum` of two vectors of equal length in one pass (their dependency chains
// overlap), each result identical to `sum` of that vector.
std::pair<double, double> sum2(std::span<const double> a, std::span<const double> b);
// Plain sum: left to right from -0.0. Empty -> -0.0.
double plain_sum(std::span<const double> x);
// Plain sum of the squares x_i * x_i, left to right from -0.0.
double plain_sum_of_squares(std::span<const double> x);
// sum / n; empty -> NaN.
double mean(std::span<const double> x);
// Population variance (divisor n) from the one-sided compensated deviation
// sum; empty -> NaN.
double var(std::span<const double> x);
// Deviation sum S + C of the squared deviations from m (the numerator of
// `var`), shared with the aggregations that take a ddof.
double deviation_sum(std::span<const double> x, double m);
// `deviation_sum` of two vectors of equal length in one pass.
std::pair<double, double> deviation_sum2(std::span<const double> a, double ma,
                                         std::span<const double> b, double mb);
// Square root of `var`.
double std(std::span<const double> x);
// Largest / smallest value, NaN if any value is NaN or the series is empty;
// of equal extremes the first one.
double max(std::span<const double> x);
double min(std::span<const double> x);
// Position of the first largest / smallest value, or of the first NaN;
// nothing for the empty series.
std::optional<size_t> argmax(std::span<const double> x);
std::optional<size_t> argmin(std::span<const double> x);
// n - 1 first differences; empty for n < 2.
std::vector<double> diff(std::span<const double> x);
// Linearly interpolated quantile of a sorted copy (level clamped to [0, 1];
// a NaN level gives the smallest value); NaN for empty or NaN-bearing input.
double quantile(std::span<const double> x, double q);
// As `quantile` on a series already in the sort order of `sort_total`.
double quantile_sorted(std::span<const double> s, double q);

// The one sort order of every sorted copy: ascending IEEE total order
// (-0.0 before +0.0), every NaN after all numbers, stable.
void sort_total(std::vector<double>& v);
// Sorted copy in that order.
std::vector<double> sorted_copy(std::span<const double> x);
// Sorted copy of x in that order into `out`, without allocating once the
// buffers have the capacity; `keys` is working memory.
void sorted_copy_into(std::span<const double> x, std::vector<double>& out,
                      std::vector<uint64_t>& keys);

// Pearson correlation; NaN for unequal or zero lengths or zero spread.
double corrcoef(std::span<const double> x, std::span<const double> y);

}  // namespace varlind::stats
