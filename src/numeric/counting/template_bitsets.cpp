#include "numeric/counting/template_bitsets.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's intrinsic headers build undefined vectors by self-assignment,
// which the uninitialised-use warnings report in every caller.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#define VARLIND_WIDE_BITSETS 1
#endif

#include "base/simd.hpp"

namespace varlind::templates {
namespace {

// Coordinate j of template k in family j: with p the place of x_{k+j}, row
// hi(p) + 1 minus row lo(p), as the two row pointers.
struct Rows {
    const uint64_t* top;
    const uint64_t* bot;
};

[[gnu::always_inline]] inline Rows family_window(const BitsetCount& c, size_t words, size_t k,
                                                 size_t j) {
    const uint32_t p = c.rank[k + j];
    const uint64_t* fam = c.families + (j - 1) * (c.n + 1) * words;
    return {fam + (static_cast<size_t>(c.hi[p]) + 1) * words, fam + static_cast<size_t>(c.lo[p]) * words};
}

// ---------------------------------------------------------------- portable

// Template k against every template at once, 64 candidates per word: the
// bits of the first coordinate's window, ANDed with each later
// coordinate's window; with kNext, the count of length L + 1 as well.
template <int kL, bool kNext>
[[gnu::always_inline]] inline void portable_one(const BitsetCount& c, size_t words, size_t k) {
    constexpr int kUsed = kNext ? kL : kL - 1;
    Rows rows[kL];
    for (int j = 0; j < kUsed; ++j) rows[j] = family_window(c, words, k, static_cast<size_t>(j) + 1);
    const uint32_t p0 = c.rank[k];
    const size_t first = c.lo[p0], last = c.hi[p0];
    const size_t w0 = first >> 6, w1 = last >> 6;
    int64_t cl = 0, cl1 = 0;
    auto word = [&](size_t w, uint64_t m) {
        for (int j = 0; j < kL - 1; ++j) m &= rows[j].top[w] & ~rows[j].bot[w];
        cl += __builtin_popcountll(m);
        if constexpr (kNext) cl1 += __builtin_popcountll(m & rows[kL - 1].top[w] & ~rows[kL - 1].bot[w]);
    };
    const uint64_t m0 = ~uint64_t{0} << (first & 63);
    const uint64_t m1 = ~uint64_t{0} >> (63 - (last & 63));
    if (w0 == w1) {
        word(w0, m0 & m1);
    } else {
        word(w0, m0);
        for (size_t w = w0 + 1; w < w1; ++w) word(w, ~uint64_t{0});
        word(w1, m1);
    }
    c.out_l[k] = cl;
    if constexpr (kNext) c.out_l1[k] = cl1;
}

// Compiled twice, with and without the processor's population count, and
// chosen at load time.
template <int kL>
__attribute__((target_clones("popcnt", "default"))) void portable_pair(const BitsetCount& c) {
    const size_t words = bitset_row_words(c.n), N = c.n - kL + 1;
    for (size_t k = 0; k + 1 < N; ++k) portable_one<kL, true>(c, words, k);
    portable_one<kL, false>(c, words, N - 1);
}

// ---------------------------------------------------------------- wide

#if VARLIND_WIDE_BITSETS

// The same counts, 512 candidates per step (AVX-512 with its 64-bit
// population count). A step's lanes are words 8s .. 8s + 7 of a row; the
// first coordinate's window [first, last] becomes a lane mask by shifts:
// lane bits from `first` on are ~0 << (first - base), those up to `last`
// are ~0 >> (base + 63 - last), each count clamped at 0 below and giving
// an empty lane from 64 up. Both lengths' counts ride in one vector, the
// length L + 1 count in the upper 32 bits of each lane (a count is below
// n < 2^30), so one reduction per template gives both.
template <int kL, bool kNext>
__attribute__((target("avx512f,avx512vpopcntdq"), always_inline)) inline void wide_one(
    const BitsetCount& c, size_t words, size_t k) {
    constexpr int kUsed = kNext ? kL : kL - 1;
    Rows rows[kL];
    for (int j = 0; j < kUsed; ++j) rows[j] = family_window(c, words, k, static_cast<size_t>(j) + 1);
    const uint32_t p0 = c.rank[k];
    const int64_t first = c.lo[p0], last = c.hi[p0];
    const __m512i ones = _mm512_set1_epi64(-1);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lane_base = _mm512_set_epi64(448, 384, 320, 256, 192, 128, 64, 0);
    const __m512i vfirst = _mm512_set1_epi64(first);
    const __m512i vlast = _mm512_set1_epi64(last - 63);
    __m512i acc = zero;
    for (size_t s = static_cast<size_t>(first) >> 9, e = static_cast<size_t>(last) >> 9; s <= e; ++s) {
        const __m512i base = _mm512_add_epi64(lane_base, _mm512_set1_epi64(static_cast<int64_t>(s) << 9));
        const __m512i from = _mm512_max_epi64(_mm512_sub_epi64(vfirst, base), zero);
        const __m512i to = _mm512_max_epi64(_mm512_sub_epi64(base, vlast), zero);
        __m512i m = _mm512_and_si512(_mm512_sllv_epi64(ones, from), _mm512_srlv_epi64(ones, to));
        const size_t w = s * 8;
        // m & top & ~bot: truth table 0xF0 & 0xCC & ~0xAA.
        for (int j = 0; j < kL - 1; ++j)
            m = _mm512_ternarylogic_epi64(m, _mm512_loadu_si512(rows[j].top + w),
                                          _mm512_loadu_si512(rows[j].bot + w), 0x40);
        acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(m));
        if constexpr (kNext) {
            const __m512i m1 = _mm512_ternarylogic_epi64(m, _mm512_loadu_si512(rows[kL - 1].top + w),
                                                         _mm512_loadu_si512(rows[kL - 1].bot + w), 0x40);
            acc = _mm512_add_epi64(acc, _mm512_slli_epi64(_mm512_popcnt_epi64(m1), 32));
        }
    }
    const uint64_t both = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc));
    c.out_l[k] = static_cast<int64_t>(both & 0xffffffffu);
    if constexpr (kNext) c.out_l1[k] = static_cast<int64_t>(both >> 32);
}

template <int kL>
__attribute__((target("avx512f,avx512vpopcntdq"))) void wide_pair(const BitsetCount& c) {
    const size_t words = bitset_row_words(c.n), N = c.n - kL + 1;
    for (size_t k = 0; k + 1 < N; ++k) wide_one<kL, true>(c, words, k);
    wide_one<kL, false>(c, words, N - 1);
}

// Family rows, one 512-bit block column at a time: the block of row q + 1
// is that of row q plus the bit of place q's template when it falls in the
// block, so the column is built in a register and only stored.
__attribute__((target("avx512f"))) void wide_rows(const uint32_t* order, const uint32_t* rank,
                                                  size_t n, size_t j, uint64_t* rows) {
    const size_t words = bitset_row_words(n);
    for (size_t b = 0; b < words / 8; ++b) {
        __m512i column = _mm512_setzero_si512();
        uint64_t* at = rows + 8 * b;
        _mm512_storeu_si512(at, column);
        for (size_t q = 0; q < n; ++q) {
            at += words;
            const size_t pos = order[q];
            // No template for the first j positions: a bit no block holds.
            const size_t bit = pos >= j ? rank[pos - j] : ~size_t{0};
            const __mmask8 lane = static_cast<__mmask8>(((bit >> 9) == b) << ((bit >> 6) & 7));
            column = _mm512_mask_or_epi64(column, lane, column,
                                          _mm512_set1_epi64(static_cast<int64_t>(uint64_t{1} << (bit & 63))));
            _mm512_storeu_si512(at, column);
        }
    }
}

bool wide_available() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
    }();
    return yes;
}

#else

template <int kL>
void wide_pair(const BitsetCount& c) {
    portable_pair<kL>(c);
}

void wide_rows(const uint32_t*, const uint32_t*, size_t, size_t, uint64_t*) {}

bool wide_available() { return false; }

#endif

template <int... kL>
void pair_for(const BitsetCount& c, bool wide, std::integer_sequence<int, kL...>) {
    ((c.L == static_cast<size_t>(kL + 1) ? (wide ? wide_pair<kL + 1>(c) : portable_pair<kL + 1>(c))
                                         : void()),
     ...);
}

// A row is the one before it plus one bit: copied in 512-bit blocks (the
// row width is a whole number of them).
VARLIND_CPU_CLONES void build_rows(const uint32_t* order, const uint32_t* rank, size_t n, size_t j,
                                   uint64_t* rows) {
    const size_t words = bitset_row_words(n);
    std::fill(rows, rows + words, uint64_t{0});
    for (size_t q = 0; q < n; ++q, rows += words) {
        for (size_t w = 0; w < words; w += 8) std::memcpy(rows + words + w, rows + w, 64);
        const size_t pos = order[q];
        if (pos >= j) {
            const size_t bit = rank[pos - j];
            rows[words + (bit >> 6)] |= uint64_t{1} << (bit & 63);
        }
    }
}

}  // namespace

void build_bitset_family(std::span<const uint32_t> order, std::span<const uint32_t> rank, size_t j,
                         uint64_t* rows, BitsetKernel kernel) {
    if (kernel == BitsetKernel::widest && wide_available())
        wide_rows(order.data(), rank.data(), order.size(), j, rows);
    else
        build_rows(order.data(), rank.data(), order.size(), j, rows);
}

bool bitset_kernel_is_wide() { return wide_available(); }

void count_bitset_pair(const BitsetCount& c, BitsetKernel kernel) {
    const bool wide = kernel == BitsetKernel::widest && wide_available();
    pair_for(c, wide, std::make_integer_sequence<int, static_cast<int>(kMaxBitsetLength)>{});
}

}  // namespace varlind::templates
