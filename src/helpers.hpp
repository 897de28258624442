// Aggregations selected by an "f_agg" text, and the small grouping and
// binning helpers the counting, strike, change and Langevin calculators use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace varlind {

// Aggregation selector parsed from text; Unsupported for text naming none.
struct Agg {
    enum Kind : uint8_t {
        Mean, Median, Var, Std, Max, Min, Sum, Prod, Ptp, Any, All, Argmax, Argmin,
        NanMean, NanMedian, NanVar, NanStd, NanMax, NanMin, NanSum, NanProd, Unsupported
    };
    Kind kind = Unsupported;

    // Exact, case-sensitive match over the whole text; never fails.
    static Agg parse(std::string_view text) noexcept;
    // One value for the vector; ddof is used by var, std, nanvar and nanstd.
    static double apply_with_ddof(Agg agg, std::span<const double> values, double ddof);

    bool supported() const noexcept { return kind != Unsupported; }
};

// Distinct values (ascending, one NaN group last) and how often each occurs.
struct UniqueCounts {
    std::vector<double> values;
    std::vector<size_t> counts;
};
UniqueCounts unique_counts(std::span<const double> values);

// Lengths of the runs of true entries; [0] when there is none.
std::vector<size_t> length_sequences_where(std::span<const uint8_t> mask);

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

// Pearson correlation; NaN for unequal or zero lengths or zero spread.
double corrcoef(std::span<const double> x, std::span<const double> y);

}  // namespace varlind
