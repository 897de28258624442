/*
 * Implements counts, extremes and searches by running a comparison over whole blocks of kLanes
 * values and then running a scalar form of the same test over the tail. count_blocks adds up mask
 * hits. find_first and find_last skip blocks with no hit before scanning single values. extreme
 * and abs_max keep a best value and a NaN mask per lane, then fold them into scalar state before
 * the tail. Each exported function pairs a vector lambda with its scalar twin.
 */
#include "numeric/stats/scan.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/constants.hpp"
#include "base/simd.hpp"

// Lane vectors pass by value only between helpers that are always inlined,
// so no call crosses an AVX / non-AVX boundary with one.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace varlind::scan {
namespace {

using simd::kLanes;
using V = simd::Lanes;
using M = simd::Mask;


// Example: hits 3, 0, 2, 1 per lane leave acc = -3, 0, -2, -1, and the result is 6.
[[gnu::always_inline]] inline size_t lanes_sum(M acc) noexcept {
    // Masks are -1 per hit, so the negated sum counts the hits.
    return static_cast<size_t>(-(acc[0] + acc[1] + acc[2] + acc[3]));
}

// Hits of cmp(block) summed over full blocks, then of scalar(v) over the tail.
template <class Cmp, class Scalar>
[[gnu::always_inline]] inline size_t count_blocks(std::span<const double> x, Cmp cmp, Scalar scalar) noexcept {
    const double* p = x.data();
    const size_t n = x.size();
    M acc = {0, 0, 0, 0};
    size_t i = 0;
    // Adding a mask subtracts one in each lane whose comparison holds.
    for (; i + kLanes <= n; i += kLanes) acc += cmp(simd::loaded(p + i));
    size_t c = lanes_sum(acc);
    // The scalar test must agree with cmp on every value, NaN included, or counts would depend on
    // where the block boundaries fall.
    for (; i < n; ++i) c += scalar(p[i]) ? 1 : 0;
    return c;
}

[[gnu::always_inline]] inline bool any(M m) noexcept { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// First position at which hit(v) holds, block by block, then within the
// block that has one; the caller guarantees that some position does.
template <class Cmp, class Scalar>
[[gnu::always_inline]] inline size_t find_first(std::span<const double> x, Cmp cmp, Scalar scalar) noexcept {
    // Blocks without a hit are skipped. The scalar loop then starts at the first block that has
    // one, or at the tail, and needs no bound because a hit lies at or after i.
    const double* p = x.data();
    size_t i = 0;
    while (i + kLanes <= x.size() && !any(cmp(simd::loaded(p + i)))) i += kLanes;
    while (!scalar(p[i])) ++i;
    return i;
}

// Last position at which hit(v) holds, blocks taken from the end.
template <class Cmp, class Scalar>
[[gnu::always_inline]] inline size_t find_last(std::span<const double> x, Cmp cmp, Scalar scalar) noexcept {
    const double* p = x.data();
    size_t end = x.size();  // positions >= end hold no hit
    while (end >= kLanes && !any(cmp(simd::loaded(p + end - kLanes)))) end -= kLanes;
    // E.g. with four lanes and n = 10, blocks [6, 10) and [2, 6) are tested; if neither hits, the
    // scalar loop walks down from position 1.
    size_t j = end - 1;
    while (!scalar(p[j])) --j;
    return j;
}

template <bool Max>
[[gnu::always_inline]] inline Extreme extreme(std::span<const double> x) noexcept {
    const size_t n = x.size();
    if (n == 0) return {kNaN, false};
    const double* p = x.data();
    // Strict comparison: a NaN never replaces the best, and a NaN p[0] is never replaced; stats
    // uses first_nan whenever has_nan is set.
    auto better = [](auto a, auto b) { return Max ? a > b : a < b; };
    double best = p[0];
    bool nan = false;
    size_t i = 0;
    if (n >= kLanes) {
        V m = simd::broadcast(p[0]);
        M bad = {0, 0, 0, 0};
        for (; i + kLanes <= n; i += kLanes) {
            const V v = simd::loaded(p + i);
            m = better(v, m) ? v : m;
            // NaNs are recorded here because the comparison above cannot see them.
            bad |= v != v;
        }
        // Only the value is wanted: a zero's sign may differ from that of its first occurrence,
        // and stats reads the value back at the position first_equal finds.
        for (size_t k = 0; k < kLanes; ++k) {
            if (better(m[k], best)) best = m[k];
            nan |= bad[k] != 0;
        }
    }
    // The tail, or the whole series when it is shorter than a block, continues from the folded
    // best.
    for (; i < n; ++i) {
        if (better(p[i], best)) best = p[i];
        nan |= std::isnan(p[i]);
    }
    return {best, nan};
}

}  // namespace

// A NaN on either side makes every comparison false, so NaN values are never counted, in blocks or
// in the tail.
VARLIND_CPU_CLONES size_t count_ge(std::span<const double> x, double t) {
    const V tv = simd::broadcast(t);
    return count_blocks(x, [&](V v) { return v >= tv; }, [&](double v) { return v >= t; });
}

VARLIND_CPU_CLONES size_t count_gt(std::span<const double> x, double t) {
    const V tv = simd::broadcast(t);
    return count_blocks(x, [&](V v) { return v > tv; }, [&](double v) { return v > t; });
}

VARLIND_CPU_CLONES size_t count_le(std::span<const double> x, double t) {
    const V tv = simd::broadcast(t);
    return count_blocks(x, [&](V v) { return v <= tv; }, [&](double v) { return v <= t; });
}

VARLIND_CPU_CLONES size_t count_lt(std::span<const double> x, double t) {
    const V tv = simd::broadcast(t);
    return count_blocks(x, [&](V v) { return v < tv; }, [&](double v) { return v < t; });
}

VARLIND_CPU_CLONES size_t count_eq(std::span<const double> x, double t) {
    const V tv = simd::broadcast(t);
    // == treats -0.0 and +0.0 as equal, so either zero counts both.
    return count_blocks(x, [&](V v) { return v == tv; }, [&](double v) { return v == t; });
}

VARLIND_CPU_CLONES size_t count_in(std::span<const double> x, double lo, double hi) {
    const V lv = simd::broadcast(lo), hv = simd::broadcast(hi);
    // Both masks are all-ones where they hold, so & keeps exactly the values in [lo, hi).
    return count_blocks(x, [&](V v) { return (lv <= v) & (v < hv); },
                        [&](double v) { return lo <= v && v < hi; });
}

VARLIND_CPU_CLONES size_t count_nan(std::span<const double> x) {
    return count_blocks(x, [](V v) { return v != v; }, [](double v) { return std::isnan(v); });
}

VARLIND_CPU_CLONES size_t count_far(std::span<const double> x, double m, double t) {
    const V mv = simd::broadcast(m), tv = simd::broadcast(t);
    // -0.0 has only the sign bit set, so clearing its bits from d yields |d|.
    const V sign = simd::broadcast(-0.0);
    return count_blocks(
        x,
        [&](V v) {
            const V d = v - mv;
            // |d| by clearing the sign bit, as fabs does.
            const V a = reinterpret_cast<V>(reinterpret_cast<M>(d) & ~reinterpret_cast<M>(sign));
            // A NaN difference fails > just as fabs(NaN) > t does, so NaN values are not counted.
            return a > tv;
        },
        [&](double v) { return std::fabs(v - m) > t; });
}

VARLIND_CPU_CLONES Extreme max(std::span<const double> x) { return extreme<true>(x); }

VARLIND_CPU_CLONES Extreme min(std::span<const double> x) { return extreme<false>(x); }

VARLIND_CPU_CLONES size_t first_equal(std::span<const double> x, double t) {
    const V tv = simd::broadcast(t);
    // A NaN t never matches anything; first_nan finds NaNs instead.
    return find_first(x, [&](V v) { return v == tv; }, [&](double v) { return v == t; });
}

VARLIND_CPU_CLONES size_t last_equal(std::span<const double> x, double t) {
    const V tv = simd::broadcast(t);
    return find_last(x, [&](V v) { return v == tv; }, [&](double v) { return v == t; });
}

VARLIND_CPU_CLONES size_t first_nan(std::span<const double> x) {
    return find_first(x, [](V v) { return v != v; }, [](double v) { return std::isnan(v); });
}

VARLIND_CPU_CLONES size_t last_nan(std::span<const double> x) {
    return find_last(x, [](V v) { return v != v; }, [](double v) { return std::isnan(v); });
}

VARLIND_CPU_CLONES double abs_max(std::span<const double> x) {
    if (x.empty()) return kNaN;
    const double* p = x.data();
    const size_t n = x.size();
    const V sign = simd::broadcast(-0.0);
    // 0.0 is a floor that every |v| meets, so neither the lanes nor best need a value from the
    // series.
    double best = 0.0;
    bool nan = false;
    size_t i = 0;
    if (n >= kLanes) {
        V m = simd::broadcast(0.0);
        M bad = {0, 0, 0, 0};
        for (; i + kLanes <= n; i += kLanes) {
            const V v = simd::loaded(p + i);
            const V a = reinterpret_cast<V>(reinterpret_cast<M>(v) & ~reinterpret_cast<M>(sign));
            // NaN lanes fail the comparison and are caught by the mask instead.
            m = a > m ? a : m;
            bad |= v != v;
        }
        for (size_t k = 0; k < kLanes; ++k) {
            best = m[k] > best ? m[k] : best;
            nan |= bad[k] != 0;
        }
    }
    for (; i < n; ++i) {
        best = std::fabs(p[i]) > best ? std::fabs(p[i]) : best;
        nan |= std::isnan(p[i]);
    }
    // Any NaN makes the result NaN, whatever the largest magnitude was.
    return nan ? kNaN : best;
}

}  // namespace varlind::scan
