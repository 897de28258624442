// The Shannon entropy of an equal-width histogram, with the bin edges and
// the edge rules of NumPy's histogram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varlind {

// -sum of p_k ln p_k over `bins` equal-width bins spanning lo .. hi
// (widened by 0.5 each way when lo = hi), p_k = count_k / n, the terms added
// in bin order from zero and negated at the end. `lo` and `hi` are the
// minimum and maximum of x as `stats::min` and `stats::max` give them (NaN
// for an empty or NaN-bearing series), which a caller computes once for all
// its bin counts. NaN for an empty or NaN-bearing series; -0.0 for 0 bins or
// an infinite extreme (nothing is counted). `counts` and `edges` are working
// memory; a bin count far above n costs O(n log n) time and n values of
// memory, never one slot per bin.
double binned_entropy(std::span<const double> x, double lo, double hi, uint64_t bins,
                      std::vector<size_t>& counts, std::vector<double>& edges);

}  // namespace varlind
