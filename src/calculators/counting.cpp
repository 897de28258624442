// Counting calculators: values above or below a threshold or the mean, in a
// half-open range or equal to a value; duplicates of the series, its maximum
// and its minimum; and the share and sum of reoccurring values. Equal values
// are grouped over the sorted copy, where all NaN values form one group.
#include <cmath>
#include <vector>

#include "calculators/calculators.hpp"
#include "numeric/counting/grouping.hpp"
#include "numeric/stats/scan.hpp"

namespace varlind::calc {
namespace {

// Values strictly above (Above) or below the mean; a NaN mean counts nothing.
template <bool Above>
void count_vs_mean(Series x, Sets, Context& ctx, Out& out) {
    if (x.empty()) return one(out, 0.0);
    const double m = ctx.mean();
    one(out, static_cast<double>(Above ? scan::count_gt(x, m) : scan::count_lt(x, m)));
}

size_t group_count(Context& ctx) {
    size_t groups = 0;
    for_each_group(ctx.sorted(), [&](double, size_t) { ++groups; });
    return groups;
}

void has_duplicate(Series x, Sets, Context& ctx, Out& out) {
    one(out, group_count(ctx) != x.size() ? 1.0 : 0.0);
}

// The extreme occurs at least twice; a NaN extreme compares equal to nothing.
template <bool Max>
void has_duplicate_extreme(Series x, Sets, Context& ctx, Out& out) {
    if (x.empty()) return one(out, 0.0);
    const double e = Max ? ctx.max() : ctx.min();
    one(out, scan::count_eq(x, e) >= 2 ? 1.0 : 0.0);
}

void ratio_value_number_to_time_series_length(Series x, Sets, Context& ctx, Out& out) {
    if (x.empty()) return one(out, kNaN);
    one(out, static_cast<double>(group_count(ctx)) / static_cast<double>(x.size()));
}

void percentage_of_reoccurring_values_to_all_values(Series x, Sets, Context& ctx, Out& out) {
    if (x.empty()) return one(out, kNaN);
    size_t groups = 0, reoccurring = 0;
    for_each_group(ctx.sorted(), [&](double, size_t c) {
        ++groups;
        reoccurring += c >= 2 ? 1 : 0;
    });
    one(out, static_cast<double>(reoccurring) / static_cast<double>(groups));
}

// Non-NaN values whose value occurs more than once, over the full length.
void percentage_of_reoccurring_datapoints_to_all_datapoints(Series x, Sets, Context& ctx,
                                                             Out& out) {
    if (x.empty()) return one(out, kNaN);
    size_t total = 0;
    for_each_group(ctx.sorted(), [&](double v, size_t c) {
        if (!std::isnan(v)) total += c >= 2 ? c : 0;
    });
    one(out, static_cast<double>(total) / static_cast<double>(x.size()));
}

// Plain sum over the groups of w * value, with w = 0 for single values, so a
// NaN (or infinite) value poisons the sum even when it occurs once.
template <bool ByCount>
void sum_of_reoccurring(Series, Sets, Context& ctx, Out& out) {
    double s = -0.0;
    for_each_group(ctx.sorted(), [&](double v, size_t c) {
        const double w = c >= 2 ? (ByCount ? static_cast<double>(c) : 1.0) : 0.0;
        s += w * v;
    });
    one(out, s);
}

// Share of values >= t (Above) or <= t; 0 / 0 = NaN for the empty series.
template <bool Above>
void count_vs_threshold(Series x, Sets params, Context& ctx, Out& out) {
    const double n = static_cast<double>(x.size());
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "t", kNaN); },
                  [&](double t) {
        return static_cast<double>(Above ? scan::count_ge(x, t) : scan::count_le(x, t)) / n;
    });
}

void range_count(Series x, Sets params, Context& ctx, Out& out) {
    const auto read = [](const Params& p) {
        return std::pair{float_param(p, "min", kNaN), float_param(p, "max", kNaN)};
    };
    map_read_sets(ctx, params, out, read, [&](std::pair<double, double> r) {
        return static_cast<double>(scan::count_in(x, r.first, r.second));
    });
}

// Values equal to "value"; a NaN (or absent) value counts the NaN values.
void value_count(Series x, Sets params, Context& ctx, Out& out) {
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "value", kNaN); },
                  [&](double target) {
        return static_cast<double>(std::isnan(target) ? scan::count_nan(x)
                                                      : scan::count_eq(x, target));
    });
}

constexpr CalcEntry kTable[] = {
    {"count_above_mean", &count_vs_mean<true>},
    {"count_below_mean", &count_vs_mean<false>},
    {"has_duplicate", &has_duplicate},
    {"has_duplicate_max", &has_duplicate_extreme<true>},
    {"has_duplicate_min", &has_duplicate_extreme<false>},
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
