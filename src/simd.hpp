// Four-lane vectors of doubles for loops that run the same scalar
// arithmetic on independent data (windows, output positions): each lane
// performs exactly the operations of the scalar code, in the same order, so
// results are bit for bit the scalar ones. Contraction into fused
// multiply-adds stays off (build flags), whatever instruction set a clone
// targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varlind::simd {

inline constexpr size_t kLanes = 4;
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

}  // namespace varlind::simd

// A hot loop compiled twice on x86-64, for AVX2 and for the baseline, the
// copy chosen once at load time for the CPU at hand. AVX2 carries no fused
// multiply-add, so both copies compute the same numbers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VARLIND_CPU_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VARLIND_CPU_CLONES
#endif
