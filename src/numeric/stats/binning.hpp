// The corridor between two quantiles of a series. (Equal-frequency bin
// labels, `qcut_labels`, live with their one user, the Langevin drift.)
#pragma once

#include <optional>
#include <span>
#include <utility>

namespace varlind {

// The corridor edges (lo, hi): the ql and qh quantiles of a series already in
// the sort order of `stats::sorted_copy_into`; nothing when they coincide or either
// is NaN.
std::optional<std::pair<double, double>> corridor_edges(std::span<const double> sorted, double ql,
                                                        double qh);

}  // namespace varlind
