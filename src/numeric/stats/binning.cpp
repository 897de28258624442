/*
 * Returns the edges unchanged unless they coincide or either is NaN.
 */
#include "numeric/stats/binning.hpp"

#include <cmath>

namespace varlind {

std::optional<std::pair<double, double>> corridor_between(double lo, double hi) {
    if (lo == hi || std::isnan(lo) || std::isnan(hi)) return std::nullopt;
    return std::pair{lo, hi};
}

}  // namespace varlind
