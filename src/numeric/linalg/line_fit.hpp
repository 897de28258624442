// Straight-line fits: the least-squares line with its correlation, the
// two-sided p-value of its slope and the slope's standard error, against an
// explicit abscissa or the sample positions, with compensated sums so that
// long series with a large mean keep full precision.
#pragma once

#include <cstddef>
#include <span>

namespace varlind::regression {

// Least-squares line y = intercept + slope x. Every field is NaN when no line
// can be fitted (fewer than two points, unequal lengths, a constant
// abscissa, a NaN or infinite sample).
struct LinregressResult {
    double slope;
    double intercept;
    double rvalue;  // Pearson correlation, clamped to [-1, 1]
    double pvalue;  // two-sided, slope = 0, Student t with n - 2 degrees of freedom
    double std_err;  // standard error of the slope
};

// Fit of y on x; all NaN unless both have the same length n >= 2.
LinregressResult linregress(std::span<const double> x, std::span<const double> y);
// Fit of y on the positions 0, 1, ..., n - 1.
LinregressResult linregress_index(std::span<const double> y);

// The two-sided p-value of the slope of an n-point fit with correlation
// rvalue (NaN for n <= 2), as linregress reports it.
double slope_pvalue(double rvalue, size_t n);

// The positions 0 .. n-1 as the abscissa shared by many fits over n points:
// its two-part mean and its sum of squared deviations.
struct IndexAbscissa {
    size_t n = 0;
    double hi = 0.0, lo = 0.0, sxx = 0.0;
};
IndexAbscissa index_abscissa(size_t n);
// linregress_index of each ys[f] (ax.n values each) into out[f], the same
// numbers, except that the p-value is left NaN (slope_pvalue gives it): the
// sums of two ordinates run side by side.
void linregress_index_lines(const IndexAbscissa& ax, std::span<const double* const> ys,
                            std::span<LinregressResult> out);

}  // namespace varlind::regression
