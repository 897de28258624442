// Forward, unnormalised discrete Fourier transform of any length:
//
//     X[k] = sum over t < n of x[t] * exp(-2 pi i k t / n),  natural order.
//
// Lengths whose prime factors are small run as a sequence of self-sorting
// (Stockham) passes of radix 4, 2, 3, 5 and other small odd primes; lengths
// with a large prime factor run as Bluestein's convolution through a smooth
// length. A plan (factorisation, twiddles, Bluestein chirp and filter) is
// built by a process-wide planner and never changes afterwards, so any number
// of threads transform at once, each on its own buffer with its own scratch.
// The planner's lock covers only finding or inserting a plan; plans are built
// outside it. A transform is a fixed sequence of operations for its length,
// so results are bit-identical whatever the thread count or the order in
// which lengths are first used.
//
// There is no inverse: a caller conjugates, transforms forward and scales.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <memory>

namespace varlind::fft {

using Complex = std::complex<double>;

// An immutable plan; only the planner creates one. A caller keeps the
// reference while it transforms.
struct Plan;
using PlanRef = std::shared_ptr<const Plan>;

// A caller's few most recently used plans of the real transforms below (of
// even length n >= 2, and the Hermitian one, or of odd length n >= 3).
// Looking up a length it holds takes neither the planner's lock nor a
// change of a shared reference count, so threads that keep transforming the
// same lengths do not contend. A returned plan stays valid until a later
// lookup misses.
class PlanCache {
public:
    const Plan& real(size_t n);

private:
    struct Slot {
        size_t n = 0;
        PlanRef plan;
    };
    std::array<Slot, 4> slots_;
    size_t next_ = 0;  // the slot a miss replaces, in turn
};

// Complex values of working memory a transform with this plan needs: the
// `scratch` of the transforms below, whose contents they ignore and
// overwrite.
size_t scratch_size(const Plan& plan) noexcept;

// Real plan of length n = 2h: the transform of a real sequence x given
// packed as z[t] = (x[2t], x[2t + 1]) for t < h. On return z[0 .. h] holds
// bins 0 .. h (z has room for h + 1 values). Half the work of a complex
// transform of length n.
void forward_real(const Plan& plan, Complex* z, Complex* scratch) noexcept;

// Real plan of odd length n: the transform of the n real values x, bins
// 0 .. (n - 1) / 2 into `out` (apart from x). The bins of j and n - j being
// conjugates, about half the work of a complex transform of length n, but
// for a prime n.
void forward_real_odd(const Plan& plan, const double* x, Complex* out, Complex* scratch) noexcept;

// Real plan of length n = 2h: the transform of a Hermitian sequence y
// (y[n - k] is the conjugate of y[k]; y[0] and y[h] real) given by its bins
// 0 .. h in y[0 .. h]. The result r is real; on return y[s] = (r[2s],
// r[2s + 1]) for s < h. Half the work of a complex transform of length n.
void forward_hermitian(const Plan& plan, Complex* y, Complex* scratch) noexcept;

}  // namespace varlind::fft
