// The per-series context: work that depends only on the series, computed on
// first request and kept until the next series, plus reusable working memory
// for the calculators. The batch engine keeps one context per worker thread
// and resets it per series, so after warm-up evaluating a series allocates
// nothing: every buffer keeps its capacity.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "numeric/transforms/signal.hpp"

namespace varlind {

class Context {
public:
    // Series at least this long give back their working memory after every
    // plan item (`release_workspaces`): their memory is then that of the
    // hungriest calculator, not the sum of all, and making it again costs
    // nothing beside such a series.
    static constexpr size_t kLongSeries = size_t{1} << 16;

    // Starts a new series: copies x into the context's own buffer (so a
    // caller's array that changes during the evaluation can only change
    // numbers, never lengths) and forgets everything computed before.
    void reset(std::span<const double> x);

    // The private copy of the series.
    std::span<const double> series() const noexcept { return {x_.data(), x_.size()}; }
    size_t size() const noexcept { return x_.size(); }

    // Each of these equals the stats kernel of the same name on the series,
    // bit for bit.
    double sum();   // compensated sum
    double mean();  // sum / n
    double var();   // population variance
    double std();   // sqrt(var)
    double min();
    double max();
    std::span<const double> sorted();  // ascending total order, NaNs last, stable
    std::span<const double> diffs();   // n - 1 first differences
    // The positions of the series in the order of sorted(): series()[order()[i]]
    // is sorted()[i], bit for bit, so an order statistic of any subset of the
    // positions is found by walking this order instead of sorting the subset.
    // Empty for a series of 2^32 values or more.
    std::span<const uint32_t> order();

    // The spectral members, equal to the `signal` kernels of the same
    // name on the series; each transforms the series once per series.
    // Real spectrum: rfft bins 0 .. n/2 (none for n = 0).
    std::span<const std::complex<double>> spectrum();
    // Adjusted autocovariance for lags 0 .. min(max_lag, n - 1) (none for
    // n = 0). One transform per series gives the lag products of every lag;
    // they are divided out up to the largest lag asked for so far, so the
    // span lasts until the next call with a larger lag.
    std::span<const double> autocovariance(size_t max_lag);
    // Welch power spectral density (none for n = 0).
    std::span<const double> welch_density();

    // Which series the context holds: a number that changes with every
    // reset, so a family can tell work it did for the series at hand from
    // work left over from an earlier one.
    uint64_t series_id() const noexcept { return series_id_; }

    // The working memory of type W that a calculator family keeps from
    // series to series in this context, made on first use. Nothing in it
    // outlives the context (a batch, or one compute_feature call). The
    // parameter sets handed to calculators with this context outlive it and
    // do not move, so a workspace may remember what it read from them by
    // their address.
    // Frees every workspace, the sort's keys, and the spectral members'
    // working memory with its transform plans (the series' cached results
    // stay). Their memory grows with the series, and a long series would
    // otherwise hold the largest buffers of every calculator of the plan at
    // once; the next request makes them afresh.
    void release_workspaces() noexcept {
        workspaces_.clear();
        std::vector<uint64_t>().swap(sort_keys_);
        signal_work_ = signal::Workspace{};
    }

    template <class W>
    W& workspace() {
        static const size_t id = next_workspace_id();
        if (workspaces_.size() <= id) workspaces_.resize(id + 1);
        std::shared_ptr<void>& slot = workspaces_[id];
        if (!slot) slot = std::make_shared<W>();
        return *static_cast<W*>(slot.get());
    }

private:
    enum Member : uint32_t {
        kSum = 1u << 0,
        kVar = 1u << 1,
        kMin = 1u << 2,
        kMax = 1u << 3,
        kSorted = 1u << 4,
        kDiffs = 1u << 5,
        kOrder = 1u << 6,
        kSpectrum = 1u << 16,
        kAutocovariance = 1u << 17,
        kWelch = 1u << 18,
    };
    bool have(Member m) const noexcept { return (have_ & m) != 0; }
    static size_t next_workspace_id();

    std::vector<double> x_;
    uint64_t series_id_ = 0;
    uint32_t have_ = 0;
    double sum_ = 0.0, var_ = 0.0, min_ = 0.0, max_ = 0.0;
    std::vector<double> sorted_, diffs_;
    std::vector<uint64_t> sort_keys_;
    std::vector<uint32_t> order_, order_tmp_;
    std::vector<std::complex<double>> spectrum_;
    std::vector<double> lag_products_, acov_, welch_;
    // Working memory of the spectral members, apart from the calculators'
    // workspaces, which a calculator may be holding while it asks for them;
    // it keeps transform plans and the Welch window across series.
    signal::Workspace signal_work_;
    std::vector<std::shared_ptr<void>> workspaces_;  // by workspace type
};

}  // namespace varlind
