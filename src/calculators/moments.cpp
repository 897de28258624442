// Moment and summary calculators: location, spread, extremes, higher
// moments, energy, quantiles, dispersion tests and Benford's law.
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include "calculators/calculators.hpp"
#include "helpers.hpp"
#include "stats.hpp"

namespace varlind::calc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double len(Series x) { return static_cast<double>(x.size()); }

std::vector<double> mean(Series x, Sets) { return one(stats::mean(x)); }
std::vector<double> median(Series x, Sets) { return one(stats::quantile(x, 0.5)); }
std::vector<double> length(Series x, Sets) { return one(len(x)); }
std::vector<double> sum_values(Series x, Sets) { return one(stats::sum(x)); }
std::vector<double> variance(Series x, Sets) { return one(stats::var(x)); }
std::vector<double> standard_deviation(Series x, Sets) { return one(stats::std(x)); }
std::vector<double> skewness_(Series x, Sets) { return one(skewness(x)); }
std::vector<double> kurtosis_(Series x, Sets) { return one(kurtosis(x)); }
std::vector<double> maximum(Series x, Sets) { return one(stats::max(x)); }
std::vector<double> minimum(Series x, Sets) { return one(stats::min(x)); }

// max of the absolute values: NaN as soon as any value is NaN. All the
// absolute values have a clear sign bit, so which of equal maxima wins
// does not matter and no copy is needed.
std::vector<double> absolute_maximum(Series x, Sets) {
    if (x.empty()) return one(kNaN);
    double best = std::fabs(x[0]);
    for (double v : x) {
        if (std::isnan(v)) return one(kNaN);
        best = std::fmax(best, std::fabs(v));
    }
    return one(best);
}

std::vector<double> root_mean_square(Series x, Sets) {
    if (x.empty()) return one(kNaN);
    std::vector<double> sq(x.size());
    for (size_t i = 0; i < x.size(); ++i) sq[i] = x[i] * x[i];
    return one(std::sqrt(stats::sum(sq) / len(x)));
}

std::vector<double> abs_energy(Series x, Sets) { return one(stats::plain_sum_of_squares(x)); }

std::vector<double> variation_coefficient(Series x, Sets) {
    const double m = stats::mean(x);
    if (m == 0.0) return one(kNaN);
    return one(stats::std(x) / m);
}

std::vector<double> variance_larger_than_standard_deviation(Series x, Sets) {
    const double v = stats::var(x);
    return one(std::sqrt(v) < v ? 1.0 : 0.0);
}

// Leading decimal digit of v as its shortest round-trip text shows it;
// 0 for NaN and zeros, infinities read as the largest finite double.
int leading_digit(double v) {
    if (std::isnan(v) || v == 0.0) return 0;
    if (std::isinf(v)) v = DBL_MAX;
    char buf[32];
    std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    return buf[0] - '0';
}

std::vector<double> benford_correlation(Series x, Sets) {
    std::array<double, 9> counts{};
    for (double v : x)
        if (int d = leading_digit(v); d > 0) counts[d - 1] += 1.0;
    std::array<double, 9> benford, observed;
    for (int k = 1; k <= 9; ++k) {
        benford[k - 1] = std::log10(1.0 / k + 1.0);
        observed[k - 1] = counts[k - 1] / len(x);
    }
    return one(corrcoef(benford, observed));
}

std::vector<double> quantile(Series x, Sets params) {
    const std::vector<double> s = stats::sorted_copy(x);
    return map_sets(params, [&](const Params& p) {
        return stats::quantile_sorted(s, float_param(p, "q", kNaN));
    });
}

std::vector<double> large_standard_deviation(Series x, Sets params) {
    const double s = stats::std(x);
    const double range = stats::max(x) - stats::min(x);
    return map_sets(params, [&](const Params& p) {
        return float_param(p, "r", kNaN) * range < s ? 1.0 : 0.0;
    });
}

std::vector<double> ratio_beyond_r_sigma(Series x, Sets params) {
    const double m = stats::mean(x);
    const double s = stats::std(x);
    return map_sets(params, [&](const Params& p) {
        const double t = float_param(p, "r", kNaN) * s;
        size_t count = 0;
        for (double v : x) count += std::fabs(v - m) > t;
        return static_cast<double>(count) / len(x);
    });
}

std::vector<double> symmetry_looking(Series x, Sets params) {
    const double gap = std::fabs(stats::mean(x) - stats::quantile(x, 0.5));
    const double range = stats::max(x) - stats::min(x);
    return map_sets(params, [&](const Params& p) {
        return gap < float_param(p, "r", kNaN) * range ? 1.0 : 0.0;
    });
}

std::vector<double> mean_n_absolute_max(Series x, Sets params) {
    std::vector<double> abs_sorted;  // built on the first set that needs it
    return map_sets(params, [&](const Params& p) {
        const int64_t m = int_param(p, "number_of_maxima", 0);
        if (m <= 0 || static_cast<uint64_t>(m) >= x.size()) return kNaN;
        if (abs_sorted.empty()) {
            abs_sorted.resize(x.size());
            for (size_t i = 0; i < x.size(); ++i) abs_sorted[i] = std::fabs(x[i]);
            stats::sort_total(abs_sorted);
        }
        const auto top = std::span<const double>(abs_sorted).last(static_cast<size_t>(m));
        return stats::sum(top) / static_cast<double>(m);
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

double skewness(Series x) {
    if (x.size() < 3) return kNaN;
    const double n = len(x);
    const double m = stats::mean(x);
    double s2 = 0.0, s3 = 0.0;
    for (double v : x) {
        const double d = v - m;
        s2 += d * d;
        s3 += d * (d * d);
    }
    if (s2 == 0.0) return 0.0;
    return (s3 / std::pow(s2, 1.5)) * ((std::sqrt(n - 1.0) * n) / (n - 2.0));
}

double kurtosis(Series x) {
    if (x.size() < 4) return kNaN;
    const double n = len(x);
    const double m = stats::mean(x);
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
