// C entry points into the prefix-bitset template counting for the Python
// tests (loaded with ctypes): the tests pass a ranking and match windows
// worked out in NumPy, and compare the counts of both kernels with
// all-pairs counts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "numeric/counting/template_bitsets.hpp"

using namespace varlind::templates;

#define HOOK extern "C" __attribute__((visibility("default")))

// Counts of lengths L and L + 1 over the n values ranked by `order`
// (positions by ascending value) and `rank` (its inverse), with the match
// window [lo[p], hi[p]] of every place p; the portable code (families and
// counts) when `portable` is set, else the widest the processor runs.
HOOK void vt_bitset_counts(const uint32_t* order, const uint32_t* rank, const uint32_t* lo,
                           const uint32_t* hi, size_t n, size_t L, int portable, int64_t* out_l,
                           int64_t* out_l1) {
    const BitsetKernel kernel = portable ? BitsetKernel::portable : BitsetKernel::widest;
    const size_t stride = (n + 1) * bitset_row_words(n);
    std::vector<uint64_t> families(L * stride);
    for (size_t j = 1; j <= L; ++j)
        build_bitset_family(std::span(order, n), std::span(rank, n), j,
                            families.data() + (j - 1) * stride, kernel);
    count_bitset_pair(BitsetCount{rank, lo, hi, families.data(), n, L, out_l, out_l1}, kernel);
}

// 1 when the widest kernel is the 512-bit one on this processor.
HOOK int vt_bitset_wide() { return bitset_kernel_is_wide() ? 1 : 0; }
