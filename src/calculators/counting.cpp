// Counting calculators: values above or below a threshold or the mean, in a
// half-open range or equal to a value; duplicates of the series, its maximum
// and its minimum; and the share and sum of reoccurring values. Equal values
// are grouped by `unique_counts`, where all NaN values form one group.
#include <cmath>
#include <limits>
#include <vector>

#include "calculators/calculators.hpp"
#include "helpers.hpp"
#include "stats.hpp"

namespace varlind::calc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class Pred>
size_t count_if_values(Series x, Pred pred) {
    size_t c = 0;
    for (double v : x) c += pred(v) ? 1 : 0;
    return c;
}

// Values strictly above (Above) or below the mean; a NaN mean counts nothing.
template <bool Above>
std::vector<double> count_vs_mean(Series x, Sets) {
    if (x.empty()) return one(0.0);
    const double m = stats::mean(x);
    return one(static_cast<double>(
        count_if_values(x, [m](double v) { return Above ? v > m : v < m; })));
}

std::vector<double> has_duplicate(Series x, Sets) {
    return one(unique_counts(x).values.size() != x.size() ? 1.0 : 0.0);
}

// The extreme occurs at least twice; a NaN extreme compares equal to nothing.
template <double (*Extreme)(std::span<const double>)>
std::vector<double> has_duplicate_extreme(Series x, Sets) {
    if (x.empty()) return one(0.0);
    const double e = Extreme(x);
    return one(count_if_values(x, [e](double v) { return v == e; }) >= 2 ? 1.0 : 0.0);
}

std::vector<double> ratio_value_number_to_time_series_length(Series x, Sets) {
    if (x.empty()) return one(kNaN);
    return one(static_cast<double>(unique_counts(x).values.size()) /
               static_cast<double>(x.size()));
}

std::vector<double> percentage_of_reoccurring_values_to_all_values(Series x, Sets) {
    if (x.empty()) return one(kNaN);
    const auto u = unique_counts(x);
    size_t reoccurring = 0;
    for (size_t c : u.counts) reoccurring += c >= 2 ? 1 : 0;
    return one(static_cast<double>(reoccurring) / static_cast<double>(u.counts.size()));
}

// Non-NaN values whose value occurs more than once, over the full length.
std::vector<double> percentage_of_reoccurring_datapoints_to_all_datapoints(Series x, Sets) {
    if (x.empty()) return one(kNaN);
    std::vector<double> numbers;
    numbers.reserve(x.size());
    for (double v : x)
        if (!std::isnan(v)) numbers.push_back(v);
    size_t total = 0;
    for (size_t c : unique_counts(numbers).counts) total += c >= 2 ? c : 0;
    return one(static_cast<double>(total) / static_cast<double>(x.size()));
}

// Plain sum over the groups of w * value, with w = 0 for single values, so a
// NaN (or infinite) value poisons the sum even when it occurs once.
template <bool ByCount>
std::vector<double> sum_of_reoccurring(Series x, Sets) {
    const auto u = unique_counts(x);
    double s = -0.0;
    for (size_t i = 0; i < u.values.size(); ++i) {
        const size_t c = u.counts[i];
        const double w = c >= 2 ? (ByCount ? static_cast<double>(c) : 1.0) : 0.0;
        s += w * u.values[i];
    }
    return one(s);
}

// Share of values >= t (Above) or <= t; 0 / 0 = NaN for the empty series.
template <bool Above>
std::vector<double> count_vs_threshold(Series x, Sets params) {
    const double n = static_cast<double>(x.size());
    return map_sets(params, [&](const Params& p) {
        const double t = float_param(p, "t", kNaN);
        return static_cast<double>(
                   count_if_values(x, [t](double v) { return Above ? v >= t : v <= t; })) /
               n;
    });
}

std::vector<double> range_count(Series x, Sets params) {
    return map_sets(params, [&](const Params& p) {
        const double lo = float_param(p, "min", kNaN);
        const double hi = float_param(p, "max", kNaN);
        return static_cast<double>(
            count_if_values(x, [lo, hi](double v) { return lo <= v && v < hi; }));
    });
}

// Values equal to "value"; a NaN (or absent) value counts the NaN values.
std::vector<double> value_count(Series x, Sets params) {
    return map_sets(params, [&](const Params& p) {
        const double target = float_param(p, "value", kNaN);
        const size_t c =
            std::isnan(target) ? count_if_values(x, [](double v) { return std::isnan(v); })
                               : count_if_values(x, [target](double v) { return v == target; });
        return static_cast<double>(c);
    });
}

constexpr CalcEntry kTable[] = {
    {"count_above_mean", &count_vs_mean<true>},
    {"count_below_mean", &count_vs_mean<false>},
    {"has_duplicate", &has_duplicate},
    {"has_duplicate_max", &has_duplicate_extreme<stats::max>},
    {"has_duplicate_min", &has_duplicate_extreme<stats::min>},
    {"ratio_value_number_to_time_series_length", &ratio_value_number_to_time_series_length},
    {"percentage_of_reoccurring_values_to_all_values",
     &percentage_of_reoccurring_values_to_all_values},
    {"percentage_of_reoccurring_datapoints_to_all_datapoints",
     &percentage_of_reoccurring_datapoints_to_all_datapoints},
    {"sum_of_reoccurring_values", &sum_of_reoccurring<false>},
    {"sum_of_reoccurring_data_points", &sum_of_reoccurring<true>},
    {"count_above", &count_vs_threshold<true>},
    {"count_below", &count_vs_threshold<false>},
    {"range_count", &range_count},
    {"value_count", &value_count},
};

}  // namespace

std::span<const CalcEntry> counting_calculators() { return kTable; }

}  // namespace varlind::calc
