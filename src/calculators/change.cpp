// Order-dependent calculators: successive differences (their mean, absolute
// mean and sum, the central second difference), the complexity estimate of
// the differences, two lag-product statistics, aggregated changes inside a
// quantile corridor, and the energy share of one chunk of the series.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "numeric/stats/aggregate.hpp"
#include "numeric/stats/binning.hpp"
#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::calc {
namespace {

// What change_quantiles reads from a set.
struct CorridorSet {
    double ql, qh;
    bool isabs;
    Agg agg;
};

// Working memory of the change family.
struct ChangeWork {
    std::vector<double> abs_changes;  // |x[i+1] - x[i]|
    std::vector<double> z_scores;     // the normalised series of cid_ce
    // change_quantiles: the changes of the corridor at hand (signed, then
    // absolute), and per change of the series whether both its ends lie in
    // that corridor.
    std::array<std::vector<double>, 2> corridor_changes;
    std::vector<uint8_t> in_corridor;
    // The positions of the changes in sorted order (signed, then absolute)
    // for the series `ordered_series`; the NaN changes come last, after
    // `ordered_numbers` numbers.
    uint64_t ordered_series = 0;
    size_t ordered_numbers = 0;
    std::array<std::vector<uint32_t>, 2> change_order;
    std::vector<uint32_t> order_tmp;
    std::vector<uint64_t> order_keys;
    AggWork agg;
};

// |x[i+1] - x[i]|.
std::span<const double> abs_diff(Context& ctx) {
    auto d = ctx.diffs();
    auto& a = ctx.workspace<ChangeWork>().abs_changes;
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
        auto& z = ctx.workspace<ChangeWork>().z_scores;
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
    const auto read = [](const Params& p) {
        return static_cast<uint8_t>(bool_param(p, "normalize", false));
    };
    map_read_sets(ctx, params, out, read,
                  [&](uint8_t normalize) { return cid_ce_one(x, normalize != 0, ctx); });
}

// Mean over j of term(x[j], x[j + L], x[j + 2L]) with a plain sum; 0.0 when
// n <= 2L. The lag comes from the caller, so 2L is never formed.
template <class Term>
void lag_mean(Series x, Sets params, Context& ctx, Out& out, Term term) {
    const auto read = [](const Params& p) { return clamp_nonneg(int_param(p, "lag", 0)); };
    map_read_sets(ctx, params, out, read, [&](uint64_t lag) {
        const uint64_t n = x.size();
        if (lag >= n || n - lag <= lag) return 0.0;
        const size_t m = n - lag - lag;
        double acc = -0.0;
        for (size_t j = 0; j < m; ++j) acc += term(x[j], x[j + lag], x[j + lag + lag]);
        return acc / static_cast<double>(m);
    });
}

void c3(Series x, Sets params, Context& ctx, Out& out) {
    lag_mean(x, params, ctx, out, [](double a, double b, double c) { return (c * b) * a; });
}

void time_reversal_asymmetry_statistic(Series x, Sets params, Context& ctx, Out& out) {
    lag_mean(x, params, ctx, out,
             [](double a, double b, double c) { return ((c * c) * b) - ((b * a) * a); });
}

// The positions of the changes x[i+1] - x[i] in sorted order, signed and
// absolute, made once per series. The absolute order is merged from the
// signed one: the changes with the sign bit set, read backwards, ascend in
// absolute value, and so do the others. Equal absolute values may end up in
// any order, which no order statistic can observe.
void order_changes(Context& ctx, ChangeWork& work) {
    if (work.ordered_series == ctx.series_id()) return;
    const auto d = ctx.diffs();
    auto& signed_order = work.change_order[0];
    auto& abs_order = work.change_order[1];
    stats::sort_order(d, signed_order, work.order_tmp, work.order_keys);
    size_t numbers = 0;
    while (numbers < d.size() && !std::isnan(d[signed_order[numbers]])) ++numbers;
    size_t negative = 0;
    while (negative < numbers && std::signbit(d[signed_order[negative]])) ++negative;
    abs_order.resize(d.size());
    size_t a = negative, b = negative, o = 0;  // a counts down, b up
    while (a > 0 && b < numbers) {
        const uint32_t neg = signed_order[a - 1], pos = signed_order[b];
        if (-d[neg] < d[pos]) {
            abs_order[o++] = neg;
            --a;
        } else {
            abs_order[o++] = pos;
            ++b;
        }
    }
    while (a > 0) abs_order[o++] = signed_order[--a];
    while (b < d.size()) abs_order[o++] = signed_order[b++];  // the NaNs last
    work.ordered_numbers = numbers;
    work.ordered_series = ctx.series_id();
}

// The changes between neighbours that both lie in one corridor [lo, hi],
// signed and absolute, with the aggregates asked of them so far: parameter
// sets that share a corridor share one pass over the series, and sets that
// also share "isabs" and "f_agg" share the value. Mean, var and std (the
// aggregations plans ask for) of both lists come from two fused passes, the
// mean of a list serving its variance; the median is selected by walking the
// series' sorted changes and counting those in the corridor, so no list is
// sorted. All equal `Agg::apply_with_ddof` with ddof 0 bit for bit.
class Corridor {
public:
    Corridor(Context& ctx, ChangeWork& work) : ctx_(ctx), work_(work) {}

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
        const uint32_t bit = uint32_t{1} << agg.kind;
        double& memo = memo_[isabs][agg.kind];
        if (!(known_[isabs] & bit)) {
            memo = agg.kind == Agg::Median ? median(isabs)
                                           : Agg::apply_with_ddof(agg, list(isabs), 0.0, work_.agg);
            known_[isabs] |= bit;
        }
        return memo;
    }

private:
    void build(Series x, double lo, double hi) {
        lo_ = lo;
        hi_ = hi;
        built_ = true;
        have_means_ = have_variances_ = false;
        known_ = {};
        // The lists have room for every change; count_ says how much of them
        // is this corridor's.
        const size_t n = x.size();
        for (auto& v : work_.corridor_changes) v.resize(n);
        work_.in_corridor.resize(n);
        double* sgn = work_.corridor_changes[0].data();
        double* abs = work_.corridor_changes[1].data();
        uint8_t* both = work_.in_corridor.data();
        // Branch-free compaction: every change is written, and the write
        // position advances only past changes between two inside values.
        size_t m = 0;
        bool prev_inside = lo <= x[0] && x[0] <= hi;
        for (size_t j = 1; j < n; ++j) {
            const bool inside = lo <= x[j] && x[j] <= hi;
            const double c = x[j] - x[j - 1];
            const bool counted = inside && prev_inside;
            sgn[m] = c;
            abs[m] = std::fabs(c);
            both[j - 1] = counted;
            m += counted;
            prev_inside = inside;
        }
        count_ = m;
    }

    std::span<const double> list(bool isabs) const {
        return std::span<const double>(work_.corridor_changes[isabs]).first(count_);
    }

    // stats::quantile(list(isabs), 0.5): the two middle order statistics
    // are the ranks lo and hi among the corridor's changes met in the
    // series' sorted order of changes.
    double median(bool isabs) {
        order_changes(ctx_, work_);
        const std::vector<uint32_t>& order = work_.change_order[isabs];
        const uint8_t* both = work_.in_corridor.data();
        // A NaN change in the list makes its median NaN; NaNs sort last.
        for (size_t i = work_.ordered_numbers; i < order.size(); ++i)
            if (both[order[i]]) return kNaN;
        const auto d = ctx_.diffs();
        const stats::QuantileRanks r = stats::quantile_ranks(count_, 0.5);
        // Whether a change is in the corridor is a coin toss on noisy data,
        // so the walk only counts, without branching on it, and stops past
        // the rank it looks for: there `at` is the change of that rank.
        size_t i = 0, seen = 0;
        auto walk_to = [&](size_t rank) {
            for (;; ++i) {
                seen += both[order[i]];
                if (seen > rank) return d[order[i++]];
            }
        };
        const double a = walk_to(r.lo);
        const double b = r.hi == r.lo ? a : walk_to(r.hi);
        if (isabs) return stats::quantile_between(r, std::fabs(a), std::fabs(b));
        return stats::quantile_between(r, a, b);
    }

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

    Context& ctx_;
    ChangeWork& work_;
    size_t count_ = 0;
    double lo_ = 0.0, hi_ = 0.0;
    bool built_ = false, have_means_ = false, have_variances_ = false;
    std::array<double, 2> means_{}, variances_{};
    // Aggregates already computed: memo_[isabs][kind], valid where the
    // kind's bit is set in known_[isabs].
    std::array<std::array<double, Agg::Unsupported + 1>, 2> memo_;
    std::array<uint32_t, 2> known_{};
    static_assert(Agg::Unsupported < 32, "one bit per member");
};

// Aggregate of the changes between neighbours that both lie in the corridor
// [lo, hi] between the ql and qh quantiles.
void change_quantiles(Series x, Sets params, Context& ctx, Out& out) {
    ChangeWork& work = ctx.workspace<ChangeWork>();
    const auto sets = read_sets(ctx, params, [](const Params& p) {
        return CorridorSet{float_param(p, "ql", kNaN), float_param(p, "qh", kNaN),
                           bool_param(p, "isabs", false),
                           Agg::parse(str_param(p, "f_agg").value_or(std::string_view{}))};
    });
    Corridor corridor(ctx, work);
    // The corridors of a plan share few levels (the default plan's fifteen
    // corridors have six), so each level's quantile is taken once per call,
    // found again by the bits of the level.
    std::array<std::pair<uint64_t, double>, 8> levels;
    size_t n_levels = 0;
    auto quantile = [&](double q) {
        const auto key = std::bit_cast<uint64_t>(q);
        for (size_t j = 0; j < n_levels; ++j)
            if (levels[j].first == key) return levels[j].second;
        const double v = stats::quantile_sorted(ctx.sorted(), q);
        if (n_levels < levels.size()) levels[n_levels++] = {key, v};
        return v;
    };
    // Plans list the sets of one corridor together, so the edges of the
    // last levels are kept (levels compared by their bits).
    uint64_t edges_ql = 0, edges_qh = 0;
    bool have_edges = false, has_corridor = false;
    double lo = 0.0, hi = 0.0;
    out.resize(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        const CorridorSet& s = sets[i];
        double v = 0.0;
        if (!(s.ql >= s.qh) && x.size() >= 2) {
            const auto ql = std::bit_cast<uint64_t>(s.ql), qh = std::bit_cast<uint64_t>(s.qh);
            if (!have_edges || ql != edges_ql || qh != edges_qh) {
                const auto edges = corridor_between(quantile(s.ql), quantile(s.qh));
                has_corridor = edges.has_value();
                if (edges) std::tie(lo, hi) = *edges;
                edges_ql = ql;
                edges_qh = qh;
                have_edges = true;
            }
            if (has_corridor) v = corridor.value(x, lo, hi, s.isabs, s.agg);
        }
        out[i] = v;
    }
}

// Energy of chunk f of k near-equal chunks (the first n mod k hold one extra
// value) over the energy of the series. Chunk f's bounds are computed
// directly: f * q + min(f, r) <= n, so nothing overflows for any k.
void energy_ratio_by_chunks(Series x, Sets params, Context& ctx, Out& out) {
    const double energy = stats::plain_sum_of_squares(x);
    const auto read = [](const Params& p) {
        return std::pair{int_param(p, "num_segments", 0),
                         clamp_nonneg(int_param(p, "segment_focus", 0))};
    };
    map_read_sets(ctx, params, out, read, [&](std::pair<int64_t, uint64_t> set) {
        const auto [k, f] = set;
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
