// Equal-frequency binning: quantile bin labels and the two-edge corridor
// between two quantiles of a series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace varlind {

// Equal-frequency bin labels 0 .. k-1 (k >= 1), or nothing when two edges
// coincide or an edge is not finite.
std::optional<std::vector<size_t>> qcut_labels(std::span<const double> values, size_t k);

// The corridor edges (lo, hi): the ql and qh quantiles of a series already in
// the sort order of `stats::sort_total`; nothing when they coincide or either
// is NaN.
std::optional<std::pair<double, double>> corridor_edges(std::span<const double> sorted, double ql,
                                                        double qh);

// Per value: lo <= x <= hi for the corridor edges of the series at levels
// ql, qh; nothing when there is no corridor.
std::optional<std::vector<uint8_t>> qcut_two_edges(std::span<const double> values, double ql,
                                                   double qh);

}  // namespace varlind
