// Data-parallel scans over a series: counts of values meeting a comparison
// and the extremes. Counts and comparisons are exact, so evaluating them
// several lanes at a time gives the same results as a left-to-right loop;
// the file is compiled for vector units (with an AVX2 variant chosen at run
// time where the processor has it).
#pragma once

#include <cstddef>
#include <span>

namespace varlind::scan {

// Number of values v with v >= t, v > t, v <= t, v < t, v == t; NaN values
// (and a NaN t) meet none of these.
size_t count_ge(std::span<const double> x, double t);
size_t count_gt(std::span<const double> x, double t);
size_t count_le(std::span<const double> x, double t);
size_t count_lt(std::span<const double> x, double t);
size_t count_eq(std::span<const double> x, double t);
// Number of values with lo <= v < hi.
size_t count_in(std::span<const double> x, double lo, double hi);
// Number of NaN values.
size_t count_nan(std::span<const double> x);
// Number of values with |v - m| > t.
size_t count_far(std::span<const double> x, double m, double t);

// The largest (smallest) value under > (<) and whether any value is NaN. For
// a non-empty series without NaN, the first position holding a value equal
// to it is where a left-to-right strict scan ends. Empty: NaN, no NaN seen.
struct Extreme {
    double value;
    bool has_nan;
};
Extreme max(std::span<const double> x);
Extreme min(std::span<const double> x);
// Position of the first (last) value equal to t, or of the first (last)
// NaN; the series must hold one.
size_t first_equal(std::span<const double> x, double t);
size_t last_equal(std::span<const double> x, double t);
size_t first_nan(std::span<const double> x);
size_t last_nan(std::span<const double> x);

// The largest |v|; NaN when any value is NaN or the series is empty.
double abs_max(std::span<const double> x);

}  // namespace varlind::scan
