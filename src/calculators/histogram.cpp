// The Shannon entropy of the series' equal-width histogram.
#include "calculators/calculators.hpp"
#include "checked.hpp"
#include "histogram.hpp"

namespace varlind::calc {
namespace {

void binned_entropy_calc(Series x, Sets params, Context& ctx, Out& out) {
    // Slots 0 and 1 of the context's scratch hold the bin counts and edges, and every parameter
    // set reuses them.
    auto& counts = ctx.scratch<size_t>(0);
    auto& edges = ctx.scratch<double>(1);
    map_sets(params, out, [&](const Params& p) {
        // max_bins defaults to 0 when the set lacks it and passes through clamp_nonneg before
        // reaching binned_entropy.
        return binned_entropy(x, clamp_nonneg(int_param(p, "max_bins", 0)), counts, edges);
    });
}

constexpr CalcEntry kHistogram[] = {
    {"binned_entropy", &binned_entropy_calc},
};

}  // namespace

std::span<const CalcEntry> histogram_calculators() { return kHistogram; }

}  // namespace varlind::calc
