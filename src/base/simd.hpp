// Four-lane vectors of doubles for loops that run the same scalar
// arithmetic on independent data (windows, output positions): each lane
// performs exactly the operations of the scalar code, in the same order, so
// results are bit for bit the scalar ones. Contraction into fused
// multiply-adds stays off (build flags), whatever instruction set a clone
// targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>

namespace varlind::simd {

inline constexpr size_t kLanes = 4;  // all_lanes and sqrt_lanes spell out four
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
using Mask = int64_t __attribute__((vector_size(kLanes * sizeof(double))));

// The helpers take and give vectors by reference: passing a 32-byte vector
// by value would depend on whether AVX is enabled.
[[gnu::always_inline]] inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }

template <class V, class T>
[[gnu::always_inline]] inline void splat(V& r, T v) {
    for (size_t i = 0; i < kLanes; ++i) r[i] = v;
}

// True when every lane of a comparison result is set.
[[gnu::always_inline]] inline bool all_lanes(const Mask& m) {
    return (m[0] & m[1] & m[2] & m[3]) != 0;
}

// Correctly rounded square roots, as std::sqrt, without leaving registers.
[[gnu::always_inline]] inline void sqrt_lanes(Lanes& r, const Lanes& v) {
#if defined(__SSE2__)
    using Pair = double __attribute__((vector_size(2 * sizeof(double))));
    const Pair lo = __builtin_ia32_sqrtpd(Pair{v[0], v[1]});
    const Pair hi = __builtin_ia32_sqrtpd(Pair{v[2], v[3]});
    r = Lanes{lo[0], lo[1], hi[0], hi[1]};
#else
    for (size_t i = 0; i < kLanes; ++i) r[i] = std::sqrt(v[i]);
#endif
}

// By-value forms, for kernels that pass lanes between always-inlined
// helpers of one file: they never cross a call, so whether AVX is enabled
// does not touch their calling convention.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::always_inline]] inline Lanes loaded(const double* p) {
    Lanes v;
    load(v, p);
    return v;
}
[[gnu::always_inline]] inline Lanes broadcast(double d) { return Lanes{d, d, d, d}; }
#pragma GCC diagnostic pop

// Two lanes, for kernels that run two independent sums side by side: each
// lane does exactly the scalar arithmetic, in the same order, so a lane's
// result is bit for bit the scalar kernel's.
using Pair = double __attribute__((vector_size(16)));
// Per-lane comparison results: all bits set where true.
using PairMask = int64_t __attribute__((vector_size(16)));

inline Pair pair(double a, double b) { return Pair{a, b}; }
inline Pair splat_pair(double a) { return Pair{a, a}; }

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// ---------------------------------------------------------------- lane-wise sums
// The compensated sums of stats.hpp, one per lane, for kernels that run
// several independent sums side by side. V is a lane type (Pair, Lanes).

// stats::CompensatedSum, one step per lane. Neumaier adds the rounding error
// of t = s + v to c as (s - t) + v when |s| >= |v|, else as (v - t) + s;
// either way that is the exact error of the addition (Dekker's fast
// two-sum, exact when the larger operand comes first). Knuth's two-sum
// below computes the same exact error for any order of magnitudes, so the
// increments, and c, are bit for bit Neumaier's, without the comparison
// whose branch is a coin toss on short or zero-mean data. The two forms
// can differ only once the addition overflows or meets an infinity or NaN;
// then both leave s or c not finite, the state in which stats::sum takes
// its plain fallback and a fit's result is NaN.
template <class V>
struct Compensated {
    V s = {}, c = {};

    [[gnu::always_inline]] void add(const V& v) {
        const V t = s + v;
        const V z = t - s;
        c += (s - (t - z)) + (v - z);
        s = t;
    }
    [[gnu::always_inline]] void total(V& r) const { r = s + c; }
    // By value for 16-byte lanes only, as the other helpers' rule has it.
    [[gnu::always_inline]] V total() const requires(sizeof(V) <= 16) { return s + c; }
};

// stats::deviation_sum, one step per lane: the same operations in the same
// order, d = (v - m)^2 with the one-sided compensation c += (s - t) + d.
template <class V>
struct Deviation {
    V s = {}, c = {};

    [[gnu::always_inline]] void add(const V& v, const V& m) {
        const V d = (v - m) * (v - m);
        const V t = s + d;
        c += (s - t) + d;
        s = t;
    }
    [[gnu::always_inline]] void total(V& r) const { r = s + c; }
    // By value for 16-byte lanes only, as the other helpers' rule has it.
    [[gnu::always_inline]] V total() const requires(sizeof(V) <= 16) { return s + c; }
};

using CompensatedPair = Compensated<Pair>;

}  // namespace varlind::simd

// A hot loop compiled twice on x86-64, for AVX2 and for the baseline, the
// copy chosen once at load time for the CPU at hand. AVX2 carries no fused
// multiply-add, so both copies compute the same numbers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VARLIND_CPU_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VARLIND_CPU_CLONES
#endif
