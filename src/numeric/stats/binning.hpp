// The corridor between two quantiles of a series. (Equal-frequency bin
// labels, `qcut_labels`, live with their one user, the Langevin drift.)
#pragma once

#include <optional>
#include <utility>

namespace varlind {

// The corridor edges (lo, hi) between two quantiles of a series (of the sort
// order of `stats::sorted_copy_into`), `lo` at the lower level and `hi` at the
// upper: nothing when they coincide or either is NaN.
std::optional<std::pair<double, double>> corridor_between(double lo, double hi);

}  // namespace varlind
