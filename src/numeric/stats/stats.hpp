// Numeric kernels shared by the calculators: sums, moments, extremes and
// their positions, differences and quantiles. Pure functions over a
// read-only series; none fails on any content (empty, constant, NaN).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <vector>

namespace varlind::stats {

// A compensated (Neumaier) sum in progress, its two parts kept apart: each
// step adds the exact rounding error of s + v to c.
struct CompensatedSum {
    double s = 0.0, c = 0.0;

    void add(double v) noexcept {
        const double t = s + v;
        if (std::fabs(s) >= std::fabs(v)) c += (s - t) + v;
        else c += (v - t) + s;
        s = t;
    }
    // s + c; not finite when the sum overflowed or met an infinity or NaN.
    double total() const noexcept { return s + c; }
    bool finite() const noexcept { return std::isfinite(s) && std::isfinite(c); }
};

// Compensated (Neumaier) sum with a plain left-to-right fallback when the
// compensated result is not finite. Empty -> +0.0.
double sum(std::span<const double> x);
// `sum` of two vectors of equal length in one pass (their dependency chains
// overlap), each result identical to `sum` of that vector.
std::pair<double, double> sum2(std::span<const double> a, std::span<const double> b);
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
// Linearly interpolated quantile (level clamped to [0, 1]; a NaN level
// gives the smallest value) of x in the sort order of `sorted_copy_into`;
// NaN for empty or NaN-bearing input. Only the two order statistics needed
// are selected, among order keys held in `keys` (working memory).
double quantile(std::span<const double> x, double q, std::vector<uint64_t>& keys);
// As `quantile` on a series already in the sort order of `sorted_copy_into`.
double quantile_sorted(std::span<const double> s, double q);

// Unsigned key whose ascending order is the IEEE total order of the double:
// negatives have all bits flipped, non-negatives only the sign bit. Equal
// keys mean equal bits, so the order of equal keys cannot be observed.
inline uint64_t total_key(double v) noexcept {
    const uint64_t u = std::bit_cast<uint64_t>(v);
    return (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
}
// The one sort order of every sorted copy: ascending IEEE total order
// (-0.0 before +0.0), every NaN after all numbers in their original order.
// The sorted copy of x goes into `out`, without allocating once the buffers
// have the capacity; `keys` is working memory.
void sorted_copy_into(std::span<const double> x, std::vector<double>& out,
                      std::vector<uint64_t>& keys);

// Where the level-q quantile of n > 0 values falls, as `quantile` finds it:
// between the order statistics of ranks lo <= hi, at position p; and the
// value it interpolates from those two order statistics a and b.
struct QuantileRanks {
    double p;
    size_t lo, hi;
};
QuantileRanks quantile_ranks(size_t n, double q);
double quantile_between(const QuantileRanks& r, double a, double b);

// The positions 0 .. n-1 of x ordered by the IEEE total order of their
// values (NaNs by their sign bit), equal values keeping their order; for
// n < 2^32. tmp and keys are working memory.
void total_order(std::span<const double> x, std::vector<uint32_t>& order,
                 std::vector<uint32_t>& tmp, std::vector<uint64_t>& keys);

// The positions 0 .. n-1 of x in the sort order of `sorted_copy_into`
// (numbers ascending in the IEEE total order, then every NaN in its original
// order): x[order[i]] is the i-th value of the sorted copy, bit for bit. For
// n < 2^32; tmp and keys are working memory.
void sort_order(std::span<const double> x, std::vector<uint32_t>& order,
                std::vector<uint32_t>& tmp, std::vector<uint64_t>& keys);

// Pearson correlation; NaN for unequal or zero lengths or zero spread.
double corrcoef(std::span<const double> x, std::span<const double> y);

}  // namespace varlind::stats
