#include "stats/binning.hpp"

#include <cmath>

#include "stats/stats.hpp"

namespace varlind {

std::optional<std::pair<double, double>> corridor_edges(std::span<const double> sorted, double ql,
                                                        double qh) {
    const double lo = stats::quantile_sorted(sorted, ql);
    const double hi = stats::quantile_sorted(sorted, qh);
    if (lo == hi || std::isnan(lo) || std::isnan(hi)) return std::nullopt;
    return std::pair{lo, hi};
}

}  // namespace varlind
