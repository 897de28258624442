// Serial dependence: the autocorrelation at one lag, an aggregate over the
// autocorrelations of the first lags, and the partial autocorrelation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/stats/aggregate.hpp"
#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "numeric/transforms/signal.hpp"

namespace varlind::calc {
namespace {

// Below this variance a series counts as constant for `autocorrelation`.
constexpr double kAutocorrelationFloor = 1e-8;
// ... and for `agg_autocorrelation`, which then reports zeros.
constexpr double kAggAutocorrelationFloor = 1e-10;

// s_j = d[0] d[L_j] + d[1] d[1 + L_j] + ... + d[n-1-L_j] d[n-1], added left
// to right from the first term, for four lags L_j < n at once: the four
// running sums advance together but each in its own order, so each equals
// the sum taken alone, while the processor overlaps their additions.
void lag_sums4(const double* d, size_t n, const size_t* lag, double* s) {
    const size_t l0 = lag[0], l1 = lag[1], l2 = lag[2], l3 = lag[3];
    const size_t common = n - std::max({l0, l1, l2, l3});
    double s0 = d[0] * d[l0], s1 = d[0] * d[l1], s2 = d[0] * d[l2], s3 = d[0] * d[l3];
    for (size_t i = 1; i < common; ++i) {
        s0 += d[i] * d[i + l0];
        s1 += d[i] * d[i + l1];
        s2 += d[i] * d[i + l2];
        s3 += d[i] * d[i + l3];
    }
    double* acc[4] = {&s0, &s1, &s2, &s3};
    for (size_t j = 0; j < 4; ++j)
        for (size_t i = common; i < n - lag[j]; ++i)  // common >= 1, as every lag < n
            *acc[j] += d[i] * d[i + lag[j]];
    s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
}

// The value of one "lag" given the deviations d = x - mean, the population
// variance and, for lags 0 <= L < n, the lag sum.
double autocorrelation_value(std::span<const double> d, int64_t lag, double var, double lag_sum) {
    const int64_t n = static_cast<int64_t>(d.size());
    if (n < lag) return kNaN;
    if (std::fabs(var) <= kAutocorrelationFloor) return kNaN;  // NaN passes
    if (lag >= 0) {
        const int64_t m = n - lag;
        if (m == 0) return kNaN;
        return lag_sum / (static_cast<double>(m) * var);
    }
    // Negative lags pair the whole series with its last |L| values as in
    // array broadcasting, which only has a meaning for |L| = 1 and |L| = n.
    // Nothing pairs with the last value of an empty series.
    if (lag == -1) {
        if (n == 0) return kNaN;
        const double last = d[d.size() - 1];
        double s = d[0] * last;
        for (size_t i = 1; i < d.size(); ++i) s += d[i] * last;
        return s / (static_cast<double>(n + 1) * var);
    }
    if (lag == -n) {
        double s = d[0] * d[0];
        for (size_t i = 1; i < d.size(); ++i) s += d[i] * d[i];
        return s / (static_cast<double>(2 * n) * var);
    }
    return kNaN;
}

// Working memory of the autocorrelation family.
struct AutocorrelationWork {
    std::vector<double> deviations;    // x_i - mean
    std::vector<size_t> lags;          // distinct lags to sum, padded to fours
    std::vector<double> lag_sums;      // one per entry of lags
    std::vector<double> acf;           // autocorrelations, lag 0 first
    std::vector<double> nans;          // stand-in list of NaN
    std::vector<double> pacf, pacf_phi, pacf_prev;  // partial autocorrelations and their recursion
    AggWork agg;
};

void autocorrelation(Series x, Sets params, Context& ctx, Out& out) {
    const size_t n = x.size();
    out.resize(params.size());
    if (params.empty()) return;
    AutocorrelationWork& work = ctx.workspace<AutocorrelationWork>();
    const auto set_lag =
        read_sets(ctx, params, [](const Params& p) { return int_param(p, "lag", 0); });
    const double mean = ctx.mean(), var = ctx.var();
    auto& d = work.deviations;
    d.resize(n);
    for (size_t i = 0; i < n; ++i) d[i] = x[i] - mean;
    // The distinct lags 0 <= L < n whose sums are needed, summed four at a
    // time (the last group padded with a repeat).
    auto& lags = work.lags;
    lags.clear();
    if (!(std::fabs(var) <= kAutocorrelationFloor)) {
        for (int64_t lag : set_lag)
            if (lag >= 0 && static_cast<uint64_t>(lag) < n)
                lags.push_back(static_cast<size_t>(lag));
    }
    std::sort(lags.begin(), lags.end());
    lags.erase(std::unique(lags.begin(), lags.end()), lags.end());
    const auto distinct = static_cast<std::ptrdiff_t>(lags.size());
    while (lags.size() % 4 != 0) lags.push_back(lags.back());
    auto& sums = work.lag_sums;
    sums.resize(lags.size());
    for (size_t g = 0; g < lags.size(); g += 4) lag_sums4(d.data(), n, &lags[g], &sums[g]);
    const auto known = lags.begin() + distinct;
    for (size_t j = 0; j < params.size(); ++j) {
        const int64_t lag = set_lag[j];
        double lag_sum = kNaN;
        if (lag >= 0) {
            auto it = std::lower_bound(lags.begin(), known, static_cast<uint64_t>(lag));
            if (it != known && *it == static_cast<uint64_t>(lag))
                lag_sum = sums[static_cast<size_t>(it - lags.begin())];
        }
        out[j] = autocorrelation_value(d, lag, var, lag_sum);
    }
}

void agg_autocorrelation(Series x, Sets params, Context& ctx, Out& out) {
    const size_t n = x.size();
    struct LagsAgg {
        uint64_t maxlag;
        Agg agg;
    };
    const auto sets = read_sets(ctx, params, [](const Params& p) {
        return LagsAgg{clamp_nonneg(int_param(p, "maxlag", 0)),
                       Agg::parse(str_param(p, "f_agg").value_or(std::string_view{}))};
    });
    uint64_t K = 0;
    for (const LagsAgg& s : sets) K = std::max(K, s.maxlag);
    const double var = ctx.var();
    AutocorrelationWork& work = ctx.workspace<AutocorrelationWork>();
    auto& acf = work.acf;
    // R: the autocorrelations of lags 1 .. min(K, n - 1), or n zeros for a
    // (nearly) constant series, or K NaN values when the lag-0
    // autocovariance vanishes or is not finite. That list is never built:
    // every aggregation of a list of NaN depends only on whether the list is
    // empty, so a set's first M values are stood in for by min(M, 1) NaN.
    std::span<const double> R;
    bool all_nan = false;
    if (n == 1 || kAggAutocorrelationFloor > std::fabs(var)) {
        acf.assign(n, 0.0);
        R = acf;
    } else if (signal::acf_adjusted(ctx.autocovariance(K), K, acf)) {
        R = std::span<const double>(acf).subspan(1);
    } else {
        all_nan = true;
    }
    auto& nans = work.nans;
    out.resize(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        const auto [M, agg] = sets[i];
        if (all_nan) {
            nans.assign(std::min<uint64_t>(M, 1), kNaN);
            out[i] = Agg::apply_with_ddof(agg, nans, 0.0, work.agg);
        } else {
            out[i] = Agg::apply_with_ddof(agg, R.first(std::min<uint64_t>(M, R.size())), 0.0,
                                          work.agg);
        }
    }
}

void partial_autocorrelation(Series x, Sets params, Context& ctx, Out& out) {
    const size_t n = x.size();
    const auto lags = read_sets(ctx, params, [](const Params& p) {
        return clamp_nonneg(int_param(p, "lag", 0));
    });
    uint64_t D = 0;
    for (uint64_t lag : lags) D = std::max(D, lag);
    // The recursion would run to N, below half the series, and lags beyond N
    // are NaN, so the list of D + 1 values is never built. A call whose
    // largest lag is 0 gives NaN even for lag 0.
    size_t N = 0;
    if (n >= 2) N = D < n / 2 ? static_cast<size_t>(D) : n / 2 - 1;
    // Step i of the recursion yields lag i from lags 0 .. i alone, so it
    // stops at the largest lag asked for within N: a huge "lag" next to
    // small ones adds no step on a long series.
    size_t last = 0;
    for (uint64_t lag : lags)
        if (lag <= N) last = std::max(last, static_cast<size_t>(lag));
    AutocorrelationWork& work = ctx.workspace<AutocorrelationWork>();
    auto& q = work.pacf;
    q.clear();
    if (N > 0) signal::pacf_ld(ctx.autocovariance(last), last, q, work.pacf_phi, work.pacf_prev);
    out.resize(lags.size());
    for (size_t i = 0; i < lags.size(); ++i) out[i] = lags[i] < q.size() ? q[lags[i]] : kNaN;
}

constexpr CalcEntry kAutocorrelation[] = {
    {"agg_autocorrelation", &agg_autocorrelation},
    {"autocorrelation", &autocorrelation},
    {"partial_autocorrelation", &partial_autocorrelation},
};

}  // namespace

std::span<const CalcEntry> autocorrelation_calculators() { return kAutocorrelation; }

}  // namespace varlind::calc
