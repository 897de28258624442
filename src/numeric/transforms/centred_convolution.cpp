#include "numeric/transforms/centred_convolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/simd.hpp"
#include "numeric/transforms/cwt.hpp"

// The lane types are passed between inlined helpers only; their calling
// convention never crosses this file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace varlind::cwt {
namespace {

// Outputs are formed in blocks of kVectors vectors of W lanes held in
// registers while the terms of every contributing x[i] arrive in turn, so
// each term costs a load of the kernel and no load or store of the output.
constexpr size_t kVectors = 4;
// Kernels shorter than this take the full convolution, whose outputs beyond
// the centred part are then few.
constexpr size_t kBlockedFrom = 64;
// Room around the kernel in `padded`: the lanes of a block that a term
// does not reach read these zeros, and then keep their sum (a masked add).
constexpr size_t kPad = 64;

// Vectors of W doubles and their comparison masks (spelt out per width: a
// vector attribute does not survive a dependent alias).
template <size_t W>
struct LaneTypes;
template <>
struct LaneTypes<4> {
    using Vec = double __attribute__((vector_size(32)));
    using Bits = int64_t __attribute__((vector_size(32)));
};
template <>
struct LaneTypes<8> {
    using Vec = double __attribute__((vector_size(64)));
    using Bits = int64_t __attribute__((vector_size(64)));
};
template <size_t W>
using Vec = typename LaneTypes<W>::Vec;
template <size_t W>
using Bits = typename LaneTypes<W>::Bits;

template <size_t W>
[[gnu::always_inline]] inline Vec<W> load(const double* p) {
    Vec<W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One output q, term by term.
[[gnu::always_inline]] inline double one_output(const double* x, size_t len, const double* kernel,
                                                size_t n, size_t q) {
    double acc = 0.0;
    const size_t first = q + 1 > n ? q + 1 - n : 0;
    const size_t last = std::min(len - 1, q);
    for (size_t i = first; i <= last; ++i) {
        if (x[i] == 0.0) continue;  // NaN is not skipped
        acc = kernel[q - i] * x[i] + acc;
    }
    return acc;
}

// Outputs q0 .. q0 + B - 1 (B = kVectors * W) from the padded kernel
// (kernel[j] at pk[j]; zeros within kPad of either end).
template <size_t W>
[[gnu::always_inline]] inline void block(const double* x, size_t len, const double* pk, size_t n,
                                         size_t q0, double* out) {
    constexpr size_t B = kVectors * W;
    static_assert(sizeof(Vec<W>) == W * sizeof(double));
    Vec<W> acc[kVectors];
    Vec<W> lane;
    for (size_t l = 0; l < W; ++l) lane[l] = static_cast<double>(l);
    for (size_t v = 0; v < kVectors; ++v) acc[v] = Vec<W>{};  // +0 in every lane
    // Terms reach lane q when q - n < i <= q: every lane for i in
    // [q0 + B - n, q0], some lanes before and after.
    const size_t first = q0 + B > n ? q0 + B - n : 0;  // first i every lane takes
    const size_t lo = q0 + 1 > n ? q0 + 1 - n : 0;     // first i any lane takes
    const size_t hi = std::min(len - 1, q0 + B - 1);   // last i any lane takes
    const size_t all_end = std::min(hi, q0) + 1;       // past the last i every lane takes
    auto masked = [&](size_t i) {
        const double xi = x[i];
        if (xi == 0.0) return;
        // Lane q takes the term when i <= q and q - i < n.
        for (size_t v = 0; v < kVectors; ++v) {
            const size_t q = q0 + v * W;
            const Vec<W> k = load<W>(pk + (static_cast<std::ptrdiff_t>(q) - static_cast<std::ptrdiff_t>(i)));
            Vec<W> qs = lane + static_cast<double>(q);
            const Bits<W> take = (qs >= static_cast<double>(i)) &
                                 (qs < static_cast<double>(i) + static_cast<double>(n));
            const Vec<W> sum = k * xi + acc[v];
            acc[v] = take ? sum : acc[v];
        }
    };
    // The padded kernel's zeros give the lanes a term does not reach a
    // product of zero, and a sum that started at +0 is never -0, so adding
    // that zero changes nothing, bit for bit, unless x[i] is infinite or NaN
    // (its product with zero is NaN): only those terms need the mask.
    auto add = [&](size_t i, double xi) {
        const double* k = pk + (static_cast<std::ptrdiff_t>(q0) - static_cast<std::ptrdiff_t>(i));
#pragma GCC unroll 8
        for (size_t v = 0; v < kVectors; ++v) acc[v] = load<W>(k + v * W) * xi + acc[v];
    };
    auto edge = [&](size_t i) {
        const double xi = x[i];
        if (xi == 0.0) return;
        if (std::isfinite(xi)) add(i, xi);
        else masked(i);
    };
    size_t i = lo;
    for (; i < std::min(first, hi + 1); ++i) edge(i);
    for (; i < all_end; ++i) {
        const double xi = x[i];
        if (xi == 0.0) continue;  // NaN is not skipped
        add(i, xi);
    }
    for (; i <= hi; ++i) edge(i);
    std::memcpy(out, acc, sizeof acc);
}

template <size_t W>
[[gnu::always_inline]] inline void centred(const double* x, size_t len, const double* pk, size_t n,
                                           size_t start, double* out, size_t count) {
    constexpr size_t B = kVectors * W;
    size_t t = 0;
    for (; t + B <= count; t += B) block<W>(x, len, pk, n, start + t, out + t);
    for (; t < count; ++t) out[t] = one_output(x, len, pk, n, start + t);
}

VARLIND_CPU_CLONES
void centred4(const double* x, size_t len, const double* pk, size_t n, size_t start, double* out,
              size_t count) {
    centred<4>(x, len, pk, n, start, out, count);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VARLIND_HAVE_WIDE 1
[[gnu::target("avx512f")]]
void centred8(const double* x, size_t len, const double* pk, size_t n, size_t start, double* out,
              size_t count) {
    centred<8>(x, len, pk, n, start, out, count);
}
#endif

bool wide_lanes() {
#ifdef VARLIND_HAVE_WIDE
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
#else
    return false;
#endif
}

}  // namespace

void centred_convolution(std::span<const double> x, std::span<const double> kernel, size_t start,
                         std::span<double> out, std::vector<double>& padded, Lanes lanes) {
    const size_t len = x.size(), n = kernel.size();
    if (out.empty()) return;
    if (len == 0 || n == 0) return std::fill(out.begin(), out.end(), 0.0);
    if (n < kBlockedFrom) {
        convolve_full(x, kernel, padded);
        std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(start), out.size(), out.begin());
        return;
    }
    padded.assign(n + 2 * kPad, 0.0);
    std::copy(kernel.begin(), kernel.end(), padded.begin() + kPad);
    const double* pk = padded.data() + kPad;
#ifdef VARLIND_HAVE_WIDE
    if (lanes == Lanes::Widest && wide_lanes())
        return centred8(x.data(), len, pk, n, start, out.data(), out.size());
#endif
    centred4(x.data(), len, pk, n, start, out.data(), out.size());
}

}  // namespace varlind::cwt
