// Lempel-Ziv (1978) phrase count of a series binned into equal-width bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varlind::lempel_ziv {

// The dictionary's working memory, kept by the caller from series to series.
struct TrieMemory {
    std::vector<uint32_t> children;   // dense trie: child slot per (node, symbol), 0 between calls
    std::vector<uint64_t> table_keys; // sparse trie: hash table (node, symbol) -> child
    std::vector<uint32_t> table_nodes;
};

// Phrases of the parse of the symbols of x, divided by n; NaN for an empty
// series or bins <= 0. The symbol of v is the number of the edges
// e_1 .. e_B below it, e_k = k (hi - lo) / B + lo and e_B = hi, with lo and
// hi the series' minimum and maximum (NaN when it holds a NaN, making every
// symbol 0). A parse ending inside a known phrase does not count it. Throws
// std::bad_alloc for series of templates::kMaxSeries values or more.
double phrase_ratio(std::span<const double> x, double lo, double hi, int64_t bins,
                    TrieMemory& memory);

}  // namespace varlind::lempel_ziv
