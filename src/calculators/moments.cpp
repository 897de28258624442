// Moment and summary calculators: location, spread, extremes, higher
// moments, energy, quantiles, dispersion tests and Benford's law.
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "calculators/calculators.hpp"
#include "numeric/stats/scan.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::calc {
namespace {

double len(Series x) { return static_cast<double>(x.size()); }

void mean(Series, Sets, Context& ctx, Out& out) { one(out, ctx.mean()); }
void median(Series, Sets, Context& ctx, Out& out) {
    one(out, stats::quantile_sorted(ctx.sorted(), 0.5));
}
void length(Series x, Sets, Context&, Out& out) { one(out, len(x)); }
void sum_values(Series, Sets, Context& ctx, Out& out) { one(out, ctx.sum()); }
void variance(Series, Sets, Context& ctx, Out& out) { one(out, ctx.var()); }
void standard_deviation(Series, Sets, Context& ctx, Out& out) { one(out, ctx.std()); }
void skewness_(Series x, Sets, Context& ctx, Out& out) { one(out, skewness(x, ctx.mean())); }
void kurtosis_(Series x, Sets, Context& ctx, Out& out) { one(out, kurtosis(x, ctx.mean())); }
void maximum(Series, Sets, Context& ctx, Out& out) { one(out, ctx.max()); }
void minimum(Series, Sets, Context& ctx, Out& out) { one(out, ctx.min()); }

// max of the absolute values: NaN as soon as any value is NaN. All the
// absolute values have a clear sign bit, so which of equal maxima wins
// does not matter and no copy is needed.
void absolute_maximum(Series x, Sets, Context&, Out& out) { one(out, scan::abs_max(x)); }

// Working memory of the moment family.
struct MomentWork {
    std::vector<double> squares;   // x_i * x_i
    std::vector<double> top_abs;   // largest absolute values, largest first
    std::vector<double> top_tail;  // the m largest in ascending order
};

void root_mean_square(Series x, Sets, Context& ctx, Out& out) {
    if (x.empty()) return one(out, kNaN);
    auto& sq = ctx.workspace<MomentWork>().squares;
    sq.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) sq[i] = x[i] * x[i];
    one(out, std::sqrt(stats::sum(sq) / len(x)));
}

void abs_energy(Series x, Sets, Context&, Out& out) { one(out, stats::plain_sum_of_squares(x)); }

void variation_coefficient(Series, Sets, Context& ctx, Out& out) {
    const double m = ctx.mean();
    if (m == 0.0) return one(out, kNaN);
    one(out, ctx.std() / m);
}

void variance_larger_than_standard_deviation(Series, Sets, Context& ctx, Out& out) {
    const double v = ctx.var();
    one(out, std::sqrt(v) < v ? 1.0 : 0.0);
}

// Leading decimal digit of v as its shortest round-trip text shows it;
// 0 for NaN and zeros, infinities read as the largest finite double.
int leading_digit_by_text(double v) {
    if (std::isnan(v) || v == 0.0) return 0;
    if (std::isinf(v)) v = DBL_MAX;
    char buf[32];
    std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    return buf[0] - '0';
}

// Powers of ten 1e-300 .. 1e300, each the double nearest to it.
const std::array<double, 601>& powers_of_ten() {
    static const auto table = [] {
        std::array<double, 601> t{};
        for (int k = -300; k <= 300; ++k) {
            char buf[8];
            auto end = std::to_chars(buf, buf + sizeof buf, k).ptr;
            std::string text = "1e" + std::string(buf, end);
            std::from_chars(text.data(), text.data() + text.size(), t[k + 300]);
        }
        return t;
    }();
    return table;
}

// The same digit without formatting: scale |v| into [1, 10) by the nearest
// power of ten. The scaled value carries a few rounding errors, and the
// shortest text can round up across a digit (9.9999999999999999e22 prints as
// 1e+23), so within a guard band around a digit boundary, and outside the
// table's range, the text decides.
int leading_digit(double v) {
    const double a = std::fabs(v);
    if (!(a > 1e-290 && a < 1e290)) return leading_digit_by_text(v);
    const auto& pow10 = powers_of_ten();
    // 2^b <= a < 2^(b+1), so floor(b log10 2) is the decimal exponent or
    // one less.
    const int b = std::ilogb(a);
    int e = static_cast<int>(std::floor(b * 0.30102999566398120));
    double m = a / pow10[e + 300];
    if (m >= 10.0) m = a / pow10[++e + 300];
    const double d = std::floor(m);
    if (!(d >= 1.0 && d <= 9.0) || m - d < 1e-9 || (d + 1.0) - m < 1e-9)
        return leading_digit_by_text(v);
    return static_cast<int>(d);
}

void benford_correlation(Series x, Sets, Context&, Out& out) {
    std::array<double, 9> counts{};
    for (double v : x)
        if (int d = leading_digit(v); d > 0) counts[d - 1] += 1.0;
    std::array<double, 9> benford, observed;
    for (int k = 1; k <= 9; ++k) {
        benford[k - 1] = std::log10(1.0 / k + 1.0);
        observed[k - 1] = counts[k - 1] / len(x);
    }
    one(out, stats::corrcoef(benford, observed));
}

void quantile(Series, Sets params, Context& ctx, Out& out) {
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "q", kNaN); },
                  [&](double q) { return stats::quantile_sorted(ctx.sorted(), q); });
}

void large_standard_deviation(Series, Sets params, Context& ctx, Out& out) {
    const double s = ctx.std();
    const double range = ctx.max() - ctx.min();
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "r", kNaN); },
                  [&](double r) { return r * range < s ? 1.0 : 0.0; });
}

void ratio_beyond_r_sigma(Series x, Sets params, Context& ctx, Out& out) {
    const double m = ctx.mean();
    const double s = ctx.std();
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "r", kNaN); },
                  [&](double r) {
                      return static_cast<double>(scan::count_far(x, m, r * s)) / len(x);
                  });
}

void symmetry_looking(Series, Sets params, Context& ctx, Out& out) {
    const double gap = std::fabs(ctx.mean() - stats::quantile_sorted(ctx.sorted(), 0.5));
    const double range = ctx.max() - ctx.min();
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "r", kNaN); },
                  [&](double r) { return gap < r * range ? 1.0 : 0.0; });
}

// Mean of the m largest absolute values. The absolute values in total order
// follow from the sorted series: the non-negative numbers ascending, the
// negative ones descending, merged; NaNs last. Only the top m are needed, so
// the merge runs from the large end.
void fill_top_abs(std::span<const double> sorted, size_t want, std::vector<double>& top) {
    top.clear();
    size_t k = sorted.size();
    while (top.size() < want && k > 0 && std::isnan(sorted[k - 1]))
        top.push_back(std::fabs(sorted[--k]));
    size_t lo = 0, hi = k;  // negatives from lo up, non-negatives from hi down
    while (top.size() < want && lo < hi) {
        const double a = std::fabs(sorted[lo]), b = sorted[hi - 1];
        if (std::signbit(sorted[lo]) && a > b) {
            top.push_back(a);
            ++lo;
        } else {
            top.push_back(std::fabs(b));
            --hi;
        }
    }
}

void mean_n_absolute_max(Series x, Sets params, Context& ctx, Out& out) {
    MomentWork& work = ctx.workspace<MomentWork>();
    auto& top = work.top_abs;
    top.clear();
    const auto read = [](const Params& p) { return int_param(p, "number_of_maxima", 0); };
    map_read_sets(ctx, params, out, read, [&](int64_t m) {
        if (m <= 0 || static_cast<uint64_t>(m) >= x.size()) return kNaN;
        const auto want = static_cast<size_t>(m);
        if (top.size() < want) fill_top_abs(ctx.sorted(), want, top);
        // Ascending order of the m largest, as a sorted copy's tail holds them.
        auto& tail = work.top_tail;
        tail.assign(top.rend() - static_cast<std::ptrdiff_t>(want), top.rend());
        return stats::sum(tail) / static_cast<double>(m);
    });
}

constexpr CalcEntry kMoments[] = {
    {"mean", &mean},
    {"median", &median},
    {"length", &length},
    {"sum_values", &sum_values},
    {"variance", &variance},
    {"standard_deviation", &standard_deviation},
    {"skewness", &skewness_},
    {"kurtosis", &kurtosis_},
    {"maximum", &maximum},
    {"minimum", &minimum},
    {"absolute_maximum", &absolute_maximum},
    {"root_mean_square", &root_mean_square},
    {"abs_energy", &abs_energy},
    {"variation_coefficient", &variation_coefficient},
    {"variance_larger_than_standard_deviation", &variance_larger_than_standard_deviation},
    {"benford_correlation", &benford_correlation},
    {"quantile", &quantile},
    {"large_standard_deviation", &large_standard_deviation},
    {"ratio_beyond_r_sigma", &ratio_beyond_r_sigma},
    {"symmetry_looking", &symmetry_looking},
    {"mean_n_absolute_max", &mean_n_absolute_max},
};

}  // namespace

double skewness(Series x, double m) {
    if (x.size() < 3) return kNaN;
    const double n = len(x);
    double s2 = 0.0, s3 = 0.0;
    for (double v : x) {
        const double d = v - m;
        s2 += d * d;
        s3 += d * (d * d);
    }
    if (s2 == 0.0) return 0.0;
    return (s3 / std::pow(s2, 1.5)) * ((std::sqrt(n - 1.0) * n) / (n - 2.0));
}

double kurtosis(Series x, double m) {
    if (x.size() < 4) return kNaN;
    const double n = len(x);
    double s2 = 0.0, s4 = 0.0;
    for (double v : x) {
        const double d2 = (v - m) * (v - m);
        s2 += d2;
        s4 += d2 * d2;
    }
    const double den = ((n - 3.0) * (n - 2.0)) * s2 * s2;
    if (den == 0.0) return 0.0;
    return (s4 * (((n + 1.0) * n) * (n - 1.0))) / den -
           ((n - 1.0) * (3.0 * (n - 1.0))) / ((n - 3.0) * (n - 2.0));
}

std::span<const CalcEntry> moment_calculators() { return kMoments; }

}  // namespace varlind::calc
