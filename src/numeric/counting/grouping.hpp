// Grouping of equal values and runs of flagged positions, over data the
// caller already holds (no allocation).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "base/constants.hpp"

namespace varlind {

// Calls f(value, count) for each group of equal values of a series that is
// in the sort order of `stats::sorted_copy_into`, ascending; a group's value is its
// first member (so -0.0 and +0.0 form one group valued by the first). All
// NaNs form one last group whose value is the quiet NaN, whatever their bits.
template <class F>
void for_each_group(std::span<const double> sorted, F&& f) {
    size_t m = sorted.size();
    while (m > 0 && std::isnan(sorted[m - 1])) --m;  // NaNs sort last
    for (size_t e = 0; e < m;) {
        size_t g = e + 1;
        while (g < m && sorted[g] == sorted[e]) ++g;
        f(sorted[e], g - e);
        e = g;
    }
    if (m < sorted.size()) f(kNaN, sorted.size() - m);
}

// Length of the longest run of positions where flag(i) holds; 0 when none.
template <class Flag>
size_t longest_run(size_t n, Flag&& flag) {
    size_t best = 0, run = 0;
    for (size_t i = 0; i < n; ++i) {
        run = flag(i) ? run + 1 : 0;
        if (run > best) best = run;
    }
    return best;
}

}  // namespace varlind
