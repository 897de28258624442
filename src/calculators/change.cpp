// Order-dependent calculators: successive differences (their mean, absolute
// mean and sum, the central second difference), the complexity estimate of
// the differences, two lag-product statistics, aggregated changes inside a
// quantile corridor, and the energy share of one chunk of the series.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "calculators/calculators.hpp"
#include "checked.hpp"
#include "helpers.hpp"
#include "stats.hpp"

namespace varlind::calc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> abs_diff(Series x) {
    auto d = stats::diff(x);
    for (double& v : d) v = std::fabs(v);
    return d;
}

std::vector<double> mean_change(Series x, Sets) {
    const size_t n = x.size();
    if (n <= 1) return one(kNaN);
    return one((x[n - 1] - x[0]) / static_cast<double>(n - 1));
}

std::vector<double> mean_abs_change(Series x, Sets) { return one(stats::mean(abs_diff(x))); }

std::vector<double> absolute_sum_of_changes(Series x, Sets) {
    return one(stats::sum(abs_diff(x)));
}

std::vector<double> mean_second_derivative_central(Series x, Sets) {
    const size_t n = x.size();
    if (n <= 2) return one(kNaN);
    const double a = x[n - 1] - x[n - 2];
    const double b = a - x[1];
    const double c = b + x[0];
    const double m = static_cast<double>(n - 2);
    return one(c / (m + m));
}

// Square root of the plain sum of squared first differences, of the z-scores
// when normalised (a constant series then gives +0.0).
double cid_ce_one(Series x, bool normalize) {
    const size_t n = x.size();
    if (n == 0) return -0.0;
    std::vector<double> z;
    if (normalize) {
        const double v = stats::var(x);
        if (v == 0.0) return 0.0;
        const double m = stats::mean(x);
        const double s = std::sqrt(v);
        z.resize(n);
        for (size_t i = 0; i < n; ++i) z[i] = (x[i] - m) / s;
        x = z;
    }
    if (n == 1) return -0.0;
    double acc = -0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const double d = x[i + 1] - x[i];
        acc += d * d;
    }
    return std::sqrt(acc);
}

std::vector<double> cid_ce(Series x, Sets params) {
    return map_sets(params, [&](const Params& p) {
        return cid_ce_one(x, bool_param(p, "normalize", false));
    });
}

// Mean over j of term(x[j], x[j + L], x[j + 2L]) with a plain sum; 0.0 when
// n <= 2L. The lag comes from the caller, so 2L is never formed.
template <class Term>
std::vector<double> lag_mean(Series x, Sets params, Term term) {
    return map_sets(params, [&](const Params& p) {
        const uint64_t lag = clamp_nonneg(int_param(p, "lag", 0));
        const uint64_t n = x.size();
        if (lag >= n || n - lag <= lag) return 0.0;
        const size_t m = n - lag - lag;
        double acc = -0.0;
        for (size_t j = 0; j < m; ++j) acc += term(x[j], x[j + lag], x[j + lag + lag]);
        return acc / static_cast<double>(m);
    });
}

std::vector<double> c3(Series x, Sets params) {
    return lag_mean(x, params, [](double a, double b, double c) { return (c * b) * a; });
}

std::vector<double> time_reversal_asymmetry_statistic(Series x, Sets params) {
    return lag_mean(x, params,
                    [](double a, double b, double c) { return ((c * c) * b) - ((b * a) * a); });
}

// Aggregate of the changes between neighbours that both lie in the corridor
// [lo, hi] between the ql and qh quantiles. The sorted copy is shared by all
// parameter sets.
std::vector<double> change_quantiles(Series x, Sets params) {
    std::vector<double> sorted;
    std::vector<double> changes;
    return map_sets(params, [&](const Params& p) {
        const double ql = float_param(p, "ql", kNaN);
        const double qh = float_param(p, "qh", kNaN);
        const bool isabs = bool_param(p, "isabs", false);
        const Agg agg = Agg::parse(str_param(p, "f_agg").value_or(std::string_view{}));
        if (ql >= qh || x.size() < 2) return 0.0;
        if (sorted.empty()) sorted = stats::sorted_copy(x);
        const auto edges = corridor_edges(sorted, ql, qh);
        if (!edges) return 0.0;
        const auto [lo, hi] = *edges;
        auto inside = [lo, hi](double v) { return lo <= v && v <= hi; };
        changes.clear();
        for (size_t j = 1; j < x.size(); ++j) {
            if (!inside(x[j]) || !inside(x[j - 1])) continue;
            const double c = x[j] - x[j - 1];
            changes.push_back(isabs ? std::fabs(c) : c);
        }
        if (changes.empty()) return 0.0;
        return Agg::apply_with_ddof(agg, changes, 0.0);
    });
}

// Energy of chunk f of k near-equal chunks (the first n mod k hold one extra
// value) over the energy of the series. Chunk f's bounds are computed
// directly: f * q + min(f, r) <= n, so nothing overflows for any k.
std::vector<double> energy_ratio_by_chunks(Series x, Sets params) {
    const double energy = stats::plain_sum_of_squares(x);
    return map_sets(params, [&](const Params& p) {
        const int64_t k = int_param(p, "num_segments", 0);
        const uint64_t f = clamp_nonneg(int_param(p, "segment_focus", 0));
        if (static_cast<int64_t>(f) >= k || energy == 0.0) return kNaN;
        const uint64_t n = x.size();
        const uint64_t q = n / static_cast<uint64_t>(k);
        const uint64_t r = n % static_cast<uint64_t>(k);
        const uint64_t start = f * q + std::min(f, r);
        const uint64_t len = q + (f < r ? 1 : 0);
        return stats::plain_sum_of_squares(x.subspan(start, len)) / energy;
    });
}

constexpr CalcEntry kTable[] = {
    {"mean_change", &mean_change},
    {"mean_abs_change", &mean_abs_change},
    {"absolute_sum_of_changes", &absolute_sum_of_changes},
    {"mean_second_derivative_central", &mean_second_derivative_central},
    {"cid_ce", &cid_ce},
    {"c3", &c3},
    {"time_reversal_asymmetry_statistic", &time_reversal_asymmetry_statistic},
    {"change_quantiles", &change_quantiles},
    {"energy_ratio_by_chunks", &energy_ratio_by_chunks},
};

}  // namespace

std::span<const CalcEntry> change_calculators() { return kTable; }

}  // namespace varlind::calc
