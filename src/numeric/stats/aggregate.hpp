// Aggregations selected by an "f_agg" text: the members NumPy users know by
// name (mean, median, var, ..., the nan-skipping variants), applied to a
// vector of values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace varlind {

// Working memory of `Agg::apply_with_ddof`: a caller that aggregates often
// keeps one, so the nan-skipping members (their NaN-free copy) and the
// median (its selection) allocate nothing once it has grown.
struct AggWork {
    std::vector<double> kept;
    std::vector<uint64_t> keys;
};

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
    static double apply_with_ddof(Agg agg, std::span<const double> values, double ddof,
                                  AggWork& work);

    bool supported() const noexcept { return kind != Unsupported; }
    // Whether the result depends on ddof: var, std, nanvar and nanstd.
    bool uses_ddof() const noexcept {
        return kind == Var || kind == Std || kind == NanVar || kind == NanStd;
    }
};

}  // namespace varlind
