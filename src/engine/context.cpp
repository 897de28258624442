/*
 * Computes the context's series-dependent members on demand: each accessor checks its bit in
 * have_, fills its own buffer once and sets the bit. reset clears every bit, so the next series
 * recomputes members only when asked, into buffers that keep their capacity. mean, var, spectrum
 * and autocovariance reuse the cached sum.
 */
#include "engine/context.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "numeric/stats/stats.hpp"

namespace varlind {

void Context::reset(std::span<const double> x) {
    x_.assign(x.begin(), x.end());
    ++series_id_;
    have_ = 0;
}

size_t Context::next_workspace_id() {
    // One counter for the whole process, atomic because contexts on different threads may make
    // their first workspace of a type at the same time; each type takes its id once, through the
    // template's static.
    static std::atomic<size_t> next{0};
    return next++;
}

double Context::sum() {
    if (!have(kSum)) {
        sum_ = stats::sum(series());
        have_ |= kSum;
    }
    return sum_;
}

double Context::mean() {
    // An empty series takes stats::mean's own result instead of dividing the sum by zero.
    if (x_.empty()) return stats::mean(series());
    return sum() / static_cast<double>(x_.size());
}

double Context::var() {
    if (!have(kVar)) {
        var_ = x_.empty() ? stats::var(series())
                          : stats::deviation_sum(series(), mean()) / static_cast<double>(x_.size());
        have_ |= kVar;
    }
    return var_;
}

double Context::std() { return std::sqrt(var()); }

double Context::min() {
    if (!have(kMin)) {
        min_ = stats::min(series());
        have_ |= kMin;
    }
    return min_;
}

double Context::max() {
    if (!have(kMax)) {
        max_ = stats::max(series());
        have_ |= kMax;
    }
    return max_;
}

std::span<const double> Context::sorted() {
    if (!have(kSorted)) {
        stats::sorted_copy_into(series(), sorted_, sort_keys_);
        have_ |= kSorted;
    }
    return {sorted_.data(), sorted_.size()};
}

std::span<const double> Context::diffs() {
    if (!have(kDiffs)) {
        const size_t n = x_.size();
        diffs_.resize(n < 2 ? 0 : n - 1);
        for (size_t i = 0; i + 1 < n; ++i) diffs_[i] = x_[i + 1] - x_[i];
        have_ |= kDiffs;
    }
    return {diffs_.data(), diffs_.size()};
}

std::span<const uint32_t> Context::order() {
    if (!have(kOrder)) {
        // Positions are 32-bit, so a longer series leaves the order empty, still marked as known.
        if (x_.size() <= UINT32_MAX) stats::sort_order(series(), order_, order_tmp_, sort_keys_);
        else order_.clear();
        have_ |= kOrder;
    }
    return {order_.data(), order_.size()};
}

std::span<const std::complex<double>> Context::spectrum() {
    if (!have(kSpectrum)) {
        signal::rfft(series(), sum(), spectrum_, signal_work_);
        have_ |= kSpectrum;
    }
    return {spectrum_.data(), spectrum_.size()};
}

std::span<const double> Context::autocovariance(size_t max_lag) {
    if (!have(kAutocovariance)) {
        signal::lag_products(series(), sum(), lag_products_, signal_work_);
        acov_.clear();
        have_ |= kAutocovariance;
    }
    // Runs on every call, extending the division up to max_lag over lag products kept from the
    // first call; for example n = 5 and max_lag = 10 give lags 0 .. 4, five values.
    signal::acovf_adjusted(lag_products_, max_lag, acov_);
    const size_t lags = x_.empty() ? 0 : std::min(max_lag, x_.size() - 1) + 1;
    return {acov_.data(), lags};
}

std::span<const double> Context::welch_density() {
    if (!have(kWelch)) {
        signal::welch_psd(series(), welch_, signal_work_);
        have_ |= kWelch;
    }
    return {welch_.data(), welch_.size()};
}

}  // namespace varlind
