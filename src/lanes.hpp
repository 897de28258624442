// Two-lane double vectors (the GCC/Clang vector extension) for kernels that
// run two independent sums side by side: each lane does exactly the scalar
// arithmetic, in the same order, so a lane's result is bit for bit the
// scalar kernel's.
#pragma once

#include <cstdint>
#include <cstring>

namespace varlind {

using Lanes = double __attribute__((vector_size(16)));
// Per-lane comparison results: all bits set where true.
using LaneMask = int64_t __attribute__((vector_size(16)));

inline Lanes lanes(double a, double b) { return Lanes{a, b}; }
inline Lanes splat(double a) { return Lanes{a, a}; }

inline Lanes load_lanes(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_lanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Neumaier's compensated sum, one step per lane. Neumaier adds the
// rounding error of t = s + v to c as (s - t) + v when |s| >= |v|, else as
// (v - t) + s; either way that is the exact error of the addition (Dekker's
// fast two-sum, exact when the larger operand comes first). Knuth's two-sum
// below computes the same exact error for any order of magnitudes, so the
// increments, and c, are bit for bit Neumaier's, without the comparison
// whose branch is a coin toss on short or zero-mean data. Where the
// addition overflows or meets an infinity or NaN, both forms make c NaN or
// infinite and the caller's result NaN, as the plain form does.
struct CompensatedLanes {
    Lanes s = {0.0, 0.0}, c = {0.0, 0.0};

    void add(Lanes v) {
        const Lanes t = s + v;
        const Lanes z = t - s;
        c += (s - (t - z)) + (v - z);
        s = t;
    }
    Lanes total() const { return s + c; }
};

}  // namespace varlind
