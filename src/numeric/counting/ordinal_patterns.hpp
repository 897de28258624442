// Entropy of the ordinal patterns of a series' windows: every window of D
// values is classed by the stable order of its values, and the entropy is
// taken over the share of windows in each class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varlind::ordinal {

// Working memory of the pattern counts, kept by the caller from series to
// series so that counting allocates nothing once it has grown.
struct PatternMemory {
    std::vector<uint64_t> table_keys;    // hash-table keys of the pattern codes
    std::vector<uint32_t> table_counts;  // windows per table slot (0: empty)
    // Windows per Lehmer code, all zero between calls: a call clears only
    // the codes its windows showed, not the D! slots.
    std::vector<uint32_t> code_counts;
    std::vector<uint32_t> first_seen;    // slots in order of their first window
    std::vector<uint32_t> perm, rho;     // sorting permutation and ranks of one window
    std::vector<double> plogp;           // p ln p per distinct count
};

// -sum of p ln p over the patterns of the windows x[g tau] .. x[g tau + D - 1],
// g = 0 .. floor((n - D) / tau), with p the share of windows showing the
// pattern; NaN when tau <= 0, D < 2 or n < D. A window's pattern is the
// stable order of its values, a NaN counting as below every number and
// equal to another NaN; patterns are told apart by their rank code
// c = c * D + rank_j in unsigned 128-bit arithmetic, which wraps beyond
// D = 26 (distinct patterns may then share a code and are counted as one).
// `may_hold_nan` is false only when x holds no NaN. Throws std::bad_alloc
// for series of templates::kMaxSeries values or more.
double permutation_entropy(std::span<const double> x, bool may_hold_nan, int64_t tau,
                           int64_t dimension, PatternMemory& memory);

}  // namespace varlind::ordinal
