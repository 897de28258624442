/*
 * Turns an aggregation name into an Agg kind and applies it to a series, and provides series
 * helpers built on the stats routines: counts of distinct values, lengths of runs in a byte mask,
 * equal-frequency bin labels, corridor flags between two quantiles, and a Pearson correlation.
 * Undefined results come back as NaN or as an empty optional rather than as an error. The
 * nan-prefixed aggregations drop NaNs first and then reuse the plain aggregation, so both share
 * one implementation.
 */
#include "helpers.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "stats.hpp"

namespace varlind {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AggName {
    std::string_view text;
    Agg::Kind kind;
};

// Several spellings map to one kind, for example "amax" and "maximum" both to Max. The array size
// must equal the number of entries.
constexpr std::array<AggName, 27> kAggNames = {{
    {"mean", Agg::Mean},       {"average", Agg::Mean},      {"median", Agg::Median},
    {"var", Agg::Var},         {"std", Agg::Std},           {"max", Agg::Max},
    {"amax", Agg::Max},        {"maximum", Agg::Max},       {"min", Agg::Min},
    {"amin", Agg::Min},        {"minimum", Agg::Min},       {"sum", Agg::Sum},
    {"prod", Agg::Prod},       {"product", Agg::Prod},      {"ptp", Agg::Ptp},
    {"any", Agg::Any},         {"all", Agg::All},           {"argmax", Agg::Argmax},
    {"argmin", Agg::Argmin},   {"nanmean", Agg::NanMean},   {"nanmedian", Agg::NanMedian},
    {"nanvar", Agg::NanVar},   {"nanstd", Agg::NanStd},     {"nanmax", Agg::NanMax},
    {"nanmin", Agg::NanMin},   {"nansum", Agg::NanSum},     {"nanprod", Agg::NanProd},
}};

// Deviation sum over (n - ddof); NaN when n - ddof <= 0 (n = 0 included).
double var_ddof(std::span<const double> x, double ddof) {
    // For example, 5 values with ddof 1 divide by 4, and ddof 5 gives NaN. A negative ddof
    // enlarges the divisor.
    const double dof = static_cast<double>(x.size()) - ddof;
    if (x.empty() || dof <= 0.0) return kNaN;
    return stats::deviation_sum(x, stats::mean(x)) / dof;
}

// An empty optional from argmax or argmin becomes NaN.
double position(std::optional<size_t> i) { return i ? static_cast<double>(*i) : kNaN; }

// The member a nan-skipping member applies to the NaN-free values.
Agg::Kind without_nan(Agg::Kind k) {
    switch (k) {
        case Agg::NanMean: return Agg::Mean;
        case Agg::NanMedian: return Agg::Median;
        case Agg::NanVar: return Agg::Var;
        case Agg::NanStd: return Agg::Std;
        case Agg::NanMax: return Agg::Max;
        case Agg::NanMin: return Agg::Min;
        case Agg::NanSum: return Agg::Sum;
        case Agg::NanProd: return Agg::Prod;
        default: return k;
    }
}

}  // namespace

// A linear scan with exact, case-sensitive matching. Unknown text returns a default-constructed
// Agg.
Agg Agg::parse(std::string_view text) noexcept {
    for (const AggName& a : kAggNames)
        if (a.text == text) return Agg{a.kind};  // length first, then bytes
    return Agg{};
}

double Agg::apply_with_ddof(Agg agg, std::span<const double> x, double ddof) {
    // The base kind is never a nan kind, so the recursion below goes only one level deep. ddof
    // passes through unchanged, so nanvar honours it too.
    const Kind base = without_nan(agg.kind);
    if (base != agg.kind) {
        std::vector<double> kept;
        kept.reserve(x.size());
        for (double v : x)
            if (!std::isnan(v)) kept.push_back(v);
        return apply_with_ddof(Agg{base}, kept, ddof);
    }
    switch (agg.kind) {
        case Mean: return stats::mean(x);
        case Median: return stats::quantile(x, 0.5);
        case Var: return var_ddof(x, ddof);
        case Std: return std::sqrt(var_ddof(x, ddof));
        case Max: return stats::max(x);
        case Min: return stats::min(x);
        case Sum: return stats::sum(x);
        // An empty series gives 1.0.
        case Prod: {
            double p = 1.0;
            for (double v : x) p *= v;
            return p;
        }
        case Ptp: return stats::max(x) - stats::min(x);
        // An empty series gives 0.0 for Any and 1.0 for All. NaN counts as nonzero in both.
        case Any:
            for (double v : x)
                if (v != 0.0) return 1.0;  // NaN != 0 too
            return 0.0;
        case All:
            for (double v : x)
                if (v == 0.0) return 0.0;
            return 1.0;
        case Argmax: return position(stats::argmax(x));
        case Argmin: return position(stats::argmin(x));
        // Any kind not listed above yields NaN.
        default: return kNaN;
    }
}

// For example, [2, NaN, 1, 2] gives values [1, 2, NaN] and counts [1, 2, 1]. All NaNs are gathered
// into one trailing entry.
UniqueCounts unique_counts(std::span<const double> values) {
    UniqueCounts out;
    const std::vector<double> s = stats::sorted_copy(values);
    size_t m = s.size();
    while (m > 0 && std::isnan(s[m - 1])) --m;  // NaNs sort last
    for (size_t e = 0; e < m;) {
        size_t f = e + 1;
        while (f < m && s[f] == s[e]) ++f;
        out.values.push_back(s[e]);
        out.counts.push_back(f - e);
        e = f;
    }
    if (m < s.size()) {
        out.values.push_back(kNaN);
        out.counts.push_back(s.size() - m);
    }
    return out;
}

// Lengths of the maximal runs of nonzero bytes, in order. For example, [1, 1, 0, 1] gives [2, 1].
// A mask with no set byte, empty included, gives [0].
std::vector<size_t> length_sequences_where(std::span<const uint8_t> mask) {
    std::vector<size_t> runs;
    size_t run = 0;
    for (uint8_t b : mask) {
        if (b) {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    if (run > 0) runs.push_back(run);
    if (runs.empty()) runs.push_back(0);
    return runs;
}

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
    // Any non-finite edge, or two consecutive equal edges, rejects the whole binning. A decrease
    // is tolerated but switches below to a linear count.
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
            // There are k + 1 edges, indices 0 through k.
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

    // A value equal to the lowest edge has no edge strictly below it. Forcing u to 1 puts it in
    // bin 0 together with the values just above it.
    const double e0 = edge(0);
    std::vector<size_t> labels(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // With edges e0 < e1 < e2 and k = 2, a value v with e1 < v <= e2 has two edges below it
        // and gets label 1. Values above the top edge are clamped to label k - 1.
        const size_t u = v == e0 ? 1 : below(v);
        labels[i] = u > 0 ? std::min(u, k) - 1 : 0;
    }
    return labels;
}

// Expects already sorted input. Rejects equal or NaN quantiles, so the corridor has two distinct
// bounds.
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
    // Both bounds are inclusive. A NaN value fails both comparisons and is flagged 0.
    for (size_t i = 0; i < values.size(); ++i) flags[i] = lo <= values[i] && values[i] <= hi;
    return flags;
}

double corrcoef(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size() || x.empty()) return kNaN;
    const double n = static_cast<double>(x.size());
    const double mx = stats::sum(x) / n;
    const double my = stats::sum(y) / n;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double dx = x[i] - mx;
        const double dy = y[i] - my;
        sxy += dy * dx;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // A constant series has a zero deviation sum and gives NaN. NaN sums fail this test, so they
    // pass through and r ends up NaN, which the clamps leave unchanged.
    if (sxx <= 0.0 || syy <= 0.0) return kNaN;
    double r = sxy / std::sqrt(syy * sxx);
    // Rounding can push the quotient slightly past ±1, so it is clamped back into range.
    if (r < -1.0) r = -1.0;
    if (r > 1.0) r = 1.0;
    return r;
}

}  // namespace varlind
