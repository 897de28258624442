// Regularity and complexity: approximate and sample entropy (template
// matching at a tolerance of r standard deviations), permutation entropy
// (ordinal patterns of windows) and the Lempel-Ziv phrase count of the
// binned series. Natural logarithms throughout.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "calculators.hpp"
#include "checked.hpp"
#include "counting/histogram.hpp"
#include "counting/lempel_ziv.hpp"
#include "counting/ordinal_patterns.hpp"
#include "counting/template_matches.hpp"
#include "stats/scan.hpp"

namespace varlind::calc {
namespace {

// ------------------------------------------------- template-matching entropies

// ln(c / N) for match counts c in 0 .. N, each logarithm taken once per call
// (the parameter sets of one call share the template counts N).
class LogRatios {
public:
    explicit LogRatios(std::vector<double>& table) : table_(table) {}

    double operator()(int64_t c, size_t N) {
        if (N != n_) {
            table_.assign(N + 1, kNaN);
            n_ = N;
        }
        double& v = table_[static_cast<size_t>(c)];
        if (std::isnan(v)) v = std::log(static_cast<double>(c) / static_cast<double>(N));
        return v;
    }

private:
    std::vector<double>& table_;
    size_t n_ = 0;
};

// The tables of ln(c / N) for the template lengths m and m + 1.
struct LogRatioMemory {
    std::vector<double> m, m1;
};

// (sum over k of ln(C_k / N)) / N, summed in order of k.
double phi(std::span<const int64_t> counts, LogRatios& logs) {
    const size_t N = counts.size();
    double s = 0.0;
    for (int64_t c : counts) s += logs(c, N);
    return s / static_cast<double>(N);
}

void approximate_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const size_t n = x.size();
    const bool nan = scan::count_nan(x) != 0;
    std::optional<templates::Matcher> matcher;  // the ranking is done once per call
    auto& memory = ctx.workspace<LogRatioMemory>();
    LogRatios logs_m(memory.m), logs_m1(memory.m1);
    map_sets(params, out, [&](const Params& p) {
        if (nan) return kNaN;
        const uint64_t m = clamp_nonneg(int_param(p, "m", 0));
        if (n == 0 || m >= n - 1) return 0.0;  // n <= m + 1
        const double tol = float_param(p, "r", kNaN) * ctx.std();
        if (tol < 0.0) return kNaN;
        // A NaN tolerance (no "r", or an infinite value making σ NaN) lets
        // no template of length >= 1 match, not even itself: every
        // logarithm is -inf, so φ(m) = -inf for m >= 1 and φ(0) = 0.
        if (std::isnan(tol)) return m == 0 ? kInf : kNaN;
        if (!matcher) matcher.emplace(x, ctx.workspace<templates::MatcherMemory>());
        matcher->set_tolerance(tol);
        matcher->count_pair(m);
        return std::fabs(phi(matcher->first(), logs_m) - phi(matcher->second(), logs_m1));
    });
}

void sample_entropy(Series x, Sets, Context& ctx, Out& out) {
    const size_t n = x.size();
    if (n < 4 || scan::count_nan(x) != 0) return one(out, kNaN);
    const double tol = ctx.std() * 0.2;
    // With a NaN tolerance (an infinite value, or a spread too wide for the
    // variance) no template matches even itself, and removing the
    // self-matches would leave negative counts: no value to report.
    if (std::isnan(tol)) return one(out, kNaN);
    templates::Matcher matcher(x, ctx.workspace<templates::MatcherMemory>());
    matcher.set_tolerance(tol);
    matcher.count_pair(2);
    // Every count includes the template itself, so no term is negative;
    // the totals stay below n^2 < 2^60 (the matcher takes n < 2^30).
    uint64_t b = 0, a = 0;
    for (int64_t c : matcher.first()) b += static_cast<uint64_t>(c - 1);
    for (int64_t c : matcher.second()) a += static_cast<uint64_t>(c - 1);
    one(out, -std::log(static_cast<double>(a) / static_cast<double>(b)));
}

// ------------------------------------------------------- permutation entropy

void permutation_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const bool nan = scan::count_nan(x) != 0;
    auto& memory = ctx.workspace<ordinal::PatternMemory>();
    map_sets(params, out, [&](const Params& p) {
        return ordinal::permutation_entropy(x, nan, int_param(p, "tau", 0),
                                            int_param(p, "dimension", 0), memory);
    });
}

// ----------------------------------------------------- Lempel-Ziv complexity

// "bins" counts only as an integer or a float (truncated toward zero).
std::optional<int64_t> bins_param(const Params& p) {
    const PVal* v = p.get("bins");
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<int64_t>(v)) return *i;
    if (auto* f = std::get_if<double>(v)) return trunc_to_i64(*f);
    return std::nullopt;
}

void lempel_ziv_complexity(Series x, Sets params, Context& ctx, Out& out) {
    const double lo = ctx.min(), hi = ctx.max();
    auto& memory = ctx.workspace<lempel_ziv::TrieMemory>();
    map_sets(params, out, [&](const Params& p) {
        const auto bins = bins_param(p);
        return bins ? lempel_ziv::phrase_ratio(x, lo, hi, *bins, memory) : kNaN;
    });
}

// The Shannon entropy of the series' equal-width histogram; the extremes
// are the series' own, so every bin count shares them.
struct HistogramMemory {
    std::vector<size_t> counts;
    std::vector<double> edges;
};

void binned_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const double lo = ctx.min(), hi = ctx.max();
    auto& memory = ctx.workspace<HistogramMemory>();
    map_sets(params, out, [&](const Params& p) {
        return varlind::binned_entropy(x, lo, hi, clamp_nonneg(int_param(p, "max_bins", 0)),
                                       memory.counts, memory.edges);
    });
}

constexpr CalcEntry kEntropy[] = {
    {"approximate_entropy", &approximate_entropy},
    {"binned_entropy", &binned_entropy},
    {"lempel_ziv_complexity", &lempel_ziv_complexity},
    {"permutation_entropy", &permutation_entropy},
    {"sample_entropy", &sample_entropy},
};

}  // namespace

std::span<const CalcEntry> entropy_calculators() { return kEntropy; }

}  // namespace varlind::calc
