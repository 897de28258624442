#include "binning.hpp"

#include <cmath>

#include "stats.hpp"

namespace varlind {

std::optional<std::vector<size_t>> qcut_labels(std::span<const double> values, size_t k) {
    if (k == 0) return std::nullopt;
    // Levels i / k for i up to k; beyond 2^53 bins two neighbouring levels
    // necessarily round to the same double, so two edges coincide.
    if (k > (size_t{1} << 53)) return std::nullopt;
    const std::vector<double> s = stats::sorted_copy(values);
    const double kd = static_cast<double>(k);
    // Edge i is evaluated on demand, so the memory used does not grow with k.
    auto edge = [&](size_t i) { return stats::quantile_sorted(s, static_cast<double>(i) / kd); };

    bool increasing = true;
    double prev = edge(0);
    if (!std::isfinite(prev)) return std::nullopt;
    for (size_t i = 1; i <= k; ++i) {
        const double e = edge(i);
        if (e == prev || !std::isfinite(e)) return std::nullopt;
        if (e < prev) increasing = false;
        prev = e;
    }

    // Number of edges strictly below v: binary search over increasing edges,
    // a plain count otherwise (only reachable through rounding at a segment
    // boundary of the interpolation).
    auto below = [&](double v) {
        size_t count = 0;
        if (increasing) {
            size_t lo = 0, hi = k + 1;
            while (lo < hi) {
                const size_t mid = lo + (hi - lo) / 2;
                if (edge(mid) < v) lo = mid + 1;
                else hi = mid;
            }
            count = lo;
        } else {
            for (size_t i = 0; i <= k; ++i) count += edge(i) < v;
        }
        return count;
    };

    const double e0 = edge(0);
    std::vector<size_t> labels(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        const size_t u = v == e0 ? 1 : below(v);
        labels[i] = u > 0 ? std::min(u, k) - 1 : 0;
    }
    return labels;
}

std::optional<std::pair<double, double>> corridor_edges(std::span<const double> sorted, double ql,
                                                        double qh) {
    const double lo = stats::quantile_sorted(sorted, ql);
    const double hi = stats::quantile_sorted(sorted, qh);
    if (lo == hi || std::isnan(lo) || std::isnan(hi)) return std::nullopt;
    return std::pair{lo, hi};
}

std::optional<std::vector<uint8_t>> qcut_two_edges(std::span<const double> values, double ql,
                                                   double qh) {
    const auto edges = corridor_edges(stats::sorted_copy(values), ql, qh);
    if (!edges) return std::nullopt;
    const auto [lo, hi] = *edges;
    std::vector<uint8_t> flags(values.size());
    for (size_t i = 0; i < values.size(); ++i) flags[i] = lo <= values[i] && values[i] <= hi;
    return flags;
}

}  // namespace varlind
