// Order-dependent calculators: successive differences (their mean, absolute
// mean and sum, the central second difference), the complexity estimate of
// the differences, two lag-product statistics, aggregated changes inside a
// quantile corridor, and the energy share of one chunk of the series.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stats/aggregate.hpp"
#include "stats/binning.hpp"
#include "calculators.hpp"
#include "checked.hpp"
#include "stats/stats.hpp"

namespace varlind::calc {
namespace {

// |x[i+1] - x[i]| in scratch slot 0.
std::span<const double> abs_diff(Context& ctx) {
    auto d = ctx.diffs();
    auto& a = ctx.scratch<double>(0);
    a.resize(d.size());
    for (size_t i = 0; i < d.size(); ++i) a[i] = std::fabs(d[i]);
    return a;
}

void mean_change(Series x, Sets, Context&, Out& out) {
    const size_t n = x.size();
    if (n <= 1) return one(out, kNaN);
    one(out, (x[n - 1] - x[0]) / static_cast<double>(n - 1));
}

void mean_abs_change(Series, Sets, Context& ctx, Out& out) {
    one(out, stats::mean(abs_diff(ctx)));
}

void absolute_sum_of_changes(Series, Sets, Context& ctx, Out& out) {
    one(out, stats::sum(abs_diff(ctx)));
}

void mean_second_derivative_central(Series x, Sets, Context&, Out& out) {
    const size_t n = x.size();
    if (n <= 2) return one(out, kNaN);
    const double a = x[n - 1] - x[n - 2];
    const double b = a - x[1];
    const double c = b + x[0];
    const double m = static_cast<double>(n - 2);
    one(out, c / (m + m));
}

// Square root of the plain sum of squared first differences, of the z-scores
// when normalised (a constant series then gives +0.0).
double cid_ce_one(Series x, bool normalize, Context& ctx) {
    const size_t n = x.size();
    if (n == 0) return -0.0;
    if (normalize) {
        const double v = ctx.var();
        if (v == 0.0) return 0.0;
        const double m = ctx.mean();
        const double s = std::sqrt(v);
        auto& z = ctx.scratch<double>(0);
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

void cid_ce(Series x, Sets params, Context& ctx, Out& out) {
    map_sets(params, out, [&](const Params& p) {
        return cid_ce_one(x, bool_param(p, "normalize", false), ctx);
    });
}

// Mean over j of term(x[j], x[j + L], x[j + 2L]) with a plain sum; 0.0 when
// n <= 2L. The lag comes from the caller, so 2L is never formed.
template <class Term>
void lag_mean(Series x, Sets params, Out& out, Term term) {
    map_sets(params, out, [&](const Params& p) {
        const uint64_t lag = clamp_nonneg(int_param(p, "lag", 0));
        const uint64_t n = x.size();
        if (lag >= n || n - lag <= lag) return 0.0;
        const size_t m = n - lag - lag;
        double acc = -0.0;
        for (size_t j = 0; j < m; ++j) acc += term(x[j], x[j + lag], x[j + lag + lag]);
        return acc / static_cast<double>(m);
    });
}

void c3(Series x, Sets params, Context&, Out& out) {
    lag_mean(x, params, out, [](double a, double b, double c) { return (c * b) * a; });
}

void time_reversal_asymmetry_statistic(Series x, Sets params, Context&, Out& out) {
    lag_mean(x, params, out,
             [](double a, double b, double c) { return ((c * c) * b) - ((b * a) * a); });
}

// The changes between neighbours that both lie in one corridor [lo, hi],
// signed and absolute, with the aggregates asked of them so far: parameter
// sets that share a corridor share one pass over the series, and sets that
// also share "isabs" and "f_agg" share the value. Mean, var and std (the
// aggregations plans ask for) of both lists come from two fused passes, the
// mean of a list serving its variance; they equal `Agg::apply_with_ddof` with
// ddof 0 bit for bit.
class Corridor {
public:
    explicit Corridor(Context& ctx) : ctx_(ctx) {}

    double value(Series x, double lo, double hi, bool isabs, Agg agg) {
        if (!built_ || lo != lo_ || hi != hi_ || std::signbit(lo) != std::signbit(lo_) ||
            std::signbit(hi) != std::signbit(hi_))
            build(x, lo, hi);
        if (count_ == 0) return 0.0;
        switch (agg.kind) {
            case Agg::Mean: return means()[isabs];
            case Agg::Var: return variances()[isabs];
            case Agg::Std: return std::sqrt(variances()[isabs]);
            default: break;
        }
        auto& memo = memo_[isabs][agg.kind];
        if (!memo.known) memo = {Agg::apply_with_ddof(agg, list(isabs), 0.0, ctx_.agg_work()), true};
        return memo.value;
    }

private:
    void build(Series x, double lo, double hi) {
        lo_ = lo;
        hi_ = hi;
        built_ = true;
        have_means_ = have_variances_ = false;
        memo_ = {};
        // The lists have room for every change; count_ says how much of them
        // is this corridor's.
        changes_ = {ctx_.buffer<double>(0, x.size()), ctx_.buffer<double>(1, x.size())};
        const std::span<double> sgn = changes_[0], abs = changes_[1];
        // Branch-free compaction: every change is written, and the write
        // position advances only past changes between two inside values.
        size_t m = 0;
        bool prev_inside = lo <= x[0] && x[0] <= hi;
        for (size_t j = 1; j < x.size(); ++j) {
            const bool inside = lo <= x[j] && x[j] <= hi;
            const double c = x[j] - x[j - 1];
            sgn[m] = c;
            abs[m] = std::fabs(c);
            m += inside && prev_inside;
            prev_inside = inside;
        }
        count_ = m;
    }

    std::span<const double> list(bool isabs) const { return changes_[isabs].first(count_); }

    const std::array<double, 2>& means() {
        if (!have_means_) {
            const auto [s, a] = stats::sum2(list(false), list(true));
            const double n = static_cast<double>(count_);
            means_ = {s / n, a / n};
            have_means_ = true;
        }
        return means_;
    }

    const std::array<double, 2>& variances() {
        if (!have_variances_) {
            const auto& m = means();
            const auto [s, a] = stats::deviation_sum2(list(false), m[0], list(true), m[1]);
            const double n = static_cast<double>(count_);
            variances_ = {s / n, a / n};
            have_variances_ = true;
        }
        return variances_;
    }

    struct Memo {
        double value = 0.0;
        bool known = false;
    };
    Context& ctx_;
    std::array<std::span<double>, 2> changes_;
    size_t count_ = 0;
    double lo_ = 0.0, hi_ = 0.0;
    bool built_ = false, have_means_ = false, have_variances_ = false;
    std::array<double, 2> means_{}, variances_{};
    std::array<std::array<Memo, Agg::Unsupported + 1>, 2> memo_{};
};

// Aggregate of the changes between neighbours that both lie in the corridor
// [lo, hi] between the ql and qh quantiles.
void change_quantiles(Series x, Sets params, Context& ctx, Out& out) {
    Corridor corridor(ctx);
    map_sets(params, out, [&](const Params& p) {
        const double ql = float_param(p, "ql", kNaN);
        const double qh = float_param(p, "qh", kNaN);
        const bool isabs = bool_param(p, "isabs", false);
        const Agg agg = Agg::parse(str_param(p, "f_agg").value_or(std::string_view{}));
        if (ql >= qh || x.size() < 2) return 0.0;
        const auto edges = corridor_edges(ctx.sorted(), ql, qh);
        if (!edges) return 0.0;
        return corridor.value(x, edges->first, edges->second, isabs, agg);
    });
}

// Energy of chunk f of k near-equal chunks (the first n mod k hold one extra
// value) over the energy of the series. Chunk f's bounds are computed
// directly: f * q + min(f, r) <= n, so nothing overflows for any k.
void energy_ratio_by_chunks(Series x, Sets params, Context&, Out& out) {
    const double energy = stats::plain_sum_of_squares(x);
    map_sets(params, out, [&](const Params& p) {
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
