// Where things happen in a series: relative positions of the first and last
// extremes, the longest runs above or below the mean, the position by which
// a share of the absolute mass has accumulated, strict local peaks and level
// crossings. Positions are fractions of the length n.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "numeric/counting/grouping.hpp"
#include "numeric/stats/scan.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::calc {
namespace {

using ArgFn = std::optional<size_t> (*)(std::span<const double>);

// First extreme (or first NaN) as i / n.
template <ArgFn Arg>
void first_location(Series x, Sets, Context&, Out& out) {
    auto i = Arg(x);
    if (!i) return one(out, kNaN);
    one(out, static_cast<double>(*i) / static_cast<double>(x.size()));
}

// Last extreme (or last NaN) as 1 - i / n, i counted from the end: the
// first one of the reversed series, that is the last NaN, else the last
// value equal to the extreme.
template <bool Max>
void last_location(Series x, Sets, Context&, Out& out) {
    const size_t n = x.size();
    if (n == 0) return one(out, kNaN);
    const scan::Extreme e = Max ? scan::max(x) : scan::min(x);
    const size_t j = e.has_nan ? scan::last_nan(x) : scan::last_equal(x, e.value);
    one(out, 1.0 - static_cast<double>(n - 1 - j) / static_cast<double>(n));
}

// Longest run of values strictly above (Above) or below the mean; a NaN mean
// flags nothing.
template <bool Above>
void longest_strike(Series x, Sets, Context& ctx, Out& out) {
    if (x.empty()) return one(out, 0.0);
    const double m = ctx.mean();
    one(out, static_cast<double>(
                 longest_run(x.size(), [&](size_t i) { return Above ? x[i] > m : x[i] < m; })));
}

// Working memory of index_mass_quantile.
struct MassWork {
    std::vector<double> shares;  // |x|, then the cumulative share of the mass
};

void index_mass_quantile(Series x, Sets params, Context& ctx, Out& out) {
    auto& c = ctx.workspace<MassWork>().shares;
    c.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) c[i] = std::fabs(x[i]);
    const double total = stats::sum(c);
    if (total == 0.0) return out.assign(params.size(), kNaN);
    // Cumulative share of the mass: plain running total over the total.
    double run = 0.0;
    for (double& v : c) {
        run += v;
        v = run / total;
    }
    const double n = static_cast<double>(x.size());
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "q", kNaN); },
                  [&](double q) {
        // The first position reaching q; none (q too high, or NaN) counts as 0.
        size_t i = 0;
        while (i < c.size() && !(c[i] >= q)) ++i;
        if (i == c.size()) i = 0;
        return static_cast<double>(i + 1) / n;
    });
}

// Values greater than each of their k neighbours on both sides.
double count_peaks(Series x, uint64_t k) {
    const uint64_t n = x.size();
    // k == 0, or 2k >= n (written so that 2k cannot overflow).
    if (k == 0 || k >= n || n - k <= k) return 0.0;
    size_t count = 0;
    for (size_t i = k; i < n - k; ++i) {
        const double v = x[i];
        bool peak = true;
        for (size_t d = 1; d <= k && peak; ++d) peak = v > x[i - d] && v > x[i + d];
        count += peak;
    }
    return static_cast<double>(count);
}

void number_peaks(Series x, Sets params, Context& ctx, Out& out) {
    const auto read = [](const Params& p) { return clamp_nonneg(int_param(p, "n", 0)); };
    map_read_sets(ctx, params, out, read, [&](uint64_t k) { return count_peaks(x, k); });
}

// Changes of the flag x_i > m between neighbours; NaN values and a NaN m
// give false.
void number_crossing_m(Series x, Sets params, Context& ctx, Out& out) {
    map_read_sets(ctx, params, out, [](const Params& p) { return float_param(p, "m", kNaN); },
                  [&](double m) {
        size_t count = 0;
        for (size_t i = 1; i < x.size(); ++i) count += (x[i] > m) != (x[i - 1] > m);
        return static_cast<double>(count);
    });
}

constexpr CalcEntry kTable[] = {
    {"first_location_of_maximum", &first_location<stats::argmax>},
    {"first_location_of_minimum", &first_location<stats::argmin>},
    {"last_location_of_maximum", &last_location<true>},
    {"last_location_of_minimum", &last_location<false>},
    {"longest_strike_above_mean", &longest_strike<true>},
    {"longest_strike_below_mean", &longest_strike<false>},
    {"index_mass_quantile", &index_mass_quantile},
    {"number_peaks", &number_peaks},
    {"number_crossing_m", &number_crossing_m},
};

}  // namespace

std::span<const CalcEntry> location_calculators() { return kTable; }

}  // namespace varlind::calc
