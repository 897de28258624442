// Template-match counts of short series by prefix bitsets: one bit per
// candidate template, indexed by the place (rank) of the template's first
// value, so that a window of places of the first coordinate is a range of
// bits, and the window of a later coordinate j is the difference of two rows
// of family j. A template's count is then the population count of the first
// window ANDed with the later coordinates' windows.
//
// The families depend on the ranks alone, so a series builds them once for
// every tolerance it is counted at; a tolerance only moves the windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varlind::templates {

// 64-bit words per row of a family over n places: whole 512-bit vectors, so
// that the wide kernel reads rows in full vectors without running off the
// end of the last one.
inline constexpr size_t bitset_row_words(size_t n) { return (n + 511) / 512 * 8; }

// Template lengths counted here (families 1 .. L for lengths L and L + 1).
inline constexpr size_t kMaxBitsetLength = 8;

// Which code builds and counts: the widest one the processor runs, or the
// portable one (64-bit words), which the tests compare with the other.
enum class BitsetKernel { widest, portable };

// Family j (j >= 1) over the places of a ranked series: row q (q = 0 .. n)
// holds bit rank(l) for every template l with rank(l + j) < q. `rows` has
// (n + 1) * bitset_row_words(n) words.
void build_bitset_family(std::span<const uint32_t> order, std::span<const uint32_t> rank, size_t j,
                         uint64_t* rows, BitsetKernel kernel = BitsetKernel::widest);

struct BitsetCount {
    const uint32_t* rank;      // place of each position
    const uint32_t* lo;        // first place matching place p
    const uint32_t* hi;        // last place matching place p
    const uint64_t* families;  // families 1 .. L, one after another
    size_t n;                  // values in the series
    size_t L;                  // template length, 1 .. kMaxBitsetLength
    int64_t* out_l;            // n - L + 1 counts of length L
    int64_t* out_l1;           // n - L counts of length L + 1
};

// True when the widest kernel is the 512-bit one on this processor.
bool bitset_kernel_is_wide();

// Counts of lengths L and L + 1 (L + 1 < n) at the windows lo/hi.
void count_bitset_pair(const BitsetCount& c, BitsetKernel kernel = BitsetKernel::widest);

}  // namespace varlind::templates
