/*
 * Resolves an aggregation by name and applies it to a span of values. parse looks up the text
 * among the spellings in kAggNames and returns a default Agg when none matches. apply_with_ddof
 * maps each nan-skipping kind to its plain kind, copies the non-NaN values into work.kept and
 * recurses once on them, then dispatches to the stats routines. work.keys serves the median's
 * quantile, so repeated calls reuse both buffers.
 */
#include "numeric/stats/aggregate.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "base/constants.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind {
namespace {

struct AggName {
    std::string_view text;
    Agg::Kind kind;
};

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
    const double dof = static_cast<double>(x.size()) - ddof;
    // Example: one value with ddof = 1 gives dof = 0 and NaN.
    if (x.empty() || dof <= 0.0) return kNaN;
    return stats::deviation_sum(x, stats::mean(x)) / dof;
}

// A position that argmax or argmin does not give becomes NaN.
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

Agg Agg::parse(std::string_view text) noexcept {
    for (const AggName& a : kAggNames)
        if (a.text == text) return Agg{a.kind};  // length first, then bytes
    return Agg{};
}

double Agg::apply_with_ddof(Agg agg, std::span<const double> x, double ddof, AggWork& work) {
    const Kind base = without_nan(agg.kind);
    if (base != agg.kind) {
        work.kept.clear();
        for (double v : x)
            if (!std::isnan(v)) work.kept.push_back(v);
        // The recursion ends after one level, since without_nan returns a plain kind unchanged. x
        // then refers to work.kept, which the plain kinds neither clear nor append to.
        return apply_with_ddof(Agg{base}, work.kept, ddof, work);
    }
    switch (agg.kind) {
        case Mean: return stats::mean(x);
        case Median: return stats::quantile(x, 0.5, work.keys);
        case Var: return var_ddof(x, ddof);
        case Std: return std::sqrt(var_ddof(x, ddof));
        case Max: return stats::max(x);
        case Min: return stats::min(x);
        case Sum: return stats::sum(x);
        case Prod: {
            double p = 1.0;
            // An empty span gives 1.
            for (double v : x) p *= v;
            return p;
        }
        case Ptp: return stats::max(x) - stats::min(x);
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
        // Any kind not listed above gives NaN.
        default: return kNaN;
    }
}

}  // namespace varlind
