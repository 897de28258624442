#include "numeric/counting/ordinal_patterns.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/constants.hpp"
#include "numeric/counting/flat_table.hpp"
#include "numeric/counting/template_matches.hpp"

namespace varlind::ordinal {
namespace {

using Series = std::span<const double>;

// "a is not after b" in the pattern order of a window when a comes first:
// numbers ascending, NaN below every number and equal to another NaN,
// equal values in position order. Without NaN in the series it is a <= b.
template <bool kMayHoldNaN = true>
inline bool not_after(double a, double b) {
    if constexpr (kMayHoldNaN) return std::isnan(a) || (!std::isnan(b) && a <= b);
    return a <= b;
}

// Pattern counts indexed by the key itself, for keys below a small bound,
// in a vector that holds zeros outside a call: the slots the call counted
// in (`first_seen`, reserved for every window beforehand so that recording
// a slot cannot fail) are zeroed again when the table goes, so a call pays
// for the patterns it saw, not for every possible one.
class DirectTable {
public:
    using Key = std::array<uint64_t, 1>;
    DirectTable(std::vector<uint32_t>& values, size_t keys, std::vector<uint32_t>& first_seen)
        : values_(values), first_seen_(first_seen) {
        if (values_.size() < keys) values_.resize(keys, 0);
    }
    ~DirectTable() {
        for (uint32_t slot : first_seen_) values_[slot] = 0;
    }
    DirectTable(const DirectTable&) = delete;
    DirectTable& operator=(const DirectTable&) = delete;
    size_t slot(const Key& key) const { return key[0]; }
    bool occupied(size_t i) const { return values_[i] != 0; }
    uint32_t& value(size_t i) { return values_[i]; }
    uint32_t value(size_t i) const { return values_[i]; }
    void insert(size_t i, const Key&, uint32_t v) { values_[i] = v; }

private:
    std::vector<uint32_t>& values_;
    const std::vector<uint32_t>& first_seen_;
};

// -Σ p ln p over the codes in the order of their first window, p = count /
// windows; p ln p is taken once per distinct count.
template <class Table>
double pattern_entropy(const Table& table, std::span<const uint32_t> first_seen,
                       uint64_t windows, std::vector<double>& memo) {
    memo.assign(windows + 1, kNaN);
    const double w = static_cast<double>(windows);
    double acc = 0.0;
    for (uint32_t slot : first_seen) {
        const uint32_t count = table.value(slot);
        double& t = memo[count];
        if (std::isnan(t)) {
            const double p = static_cast<double>(count) / w;
            t = p * std::log(p);
        }
        acc += t;
    }
    return -acc;
}

// Counts per pattern key in the order of first appearance; slot numbers
// and counts are 32-bit.
template <class Table>
[[gnu::always_inline]] inline void count_key(Table& table, std::vector<uint32_t>& first_seen,
                                             const typename Table::Key& key) {
    const size_t i = table.slot(key);
    if (table.occupied(i)) {
        ++table.value(i);
    } else {
        table.insert(i, key, 1);
        first_seen.push_back(static_cast<uint32_t>(i));
    }
}

// "a comes before b" in the pattern order when a is the later value.
template <bool kMayHoldNaN>
inline bool before(double a, double b) {
    return !not_after<kMayHoldNaN>(b, a);
}

// Any one-to-one key of the stable-rank pattern counts the windows into the
// same classes as the rank code c = c * D + rho_j (which is one-to-one up
// to D = 26), and the entropy only sees the class sizes, in order of first
// appearance. Small dimensions use the pattern's Lehmer code, a dense index
// below D!; up to kMaxBitmaskDimension the D(D-1)/2 pairwise comparisons,
// one bit each; beyond, the rank code itself. Both cheap keys slide with
// the window: moving it by one only adds the comparisons with the new value.
constexpr uint64_t kMaxLehmerDimension = 7;
constexpr uint64_t kMaxBitmaskDimension = 11;

// Lehmer code of the window at s: digit i counts the later values of the
// window that come before value i, weighted by (D-1-i)!. The dimension is a
// template argument so that the digits live in registers.
template <uint64_t D, bool kMayHoldNaN>
double lehmer_patterns(Series x, uint64_t tau, uint64_t windows, PatternMemory& mem) {
    std::array<uint32_t, D> digit{};
    uint64_t patterns = 1;
    for (uint64_t d = 2; d <= D; ++d) patterns *= d;
    auto full = [&](size_t s) {
        for (uint64_t i = 0; i < D; ++i) {
            uint32_t c = 0;
            for (uint64_t j = i + 1; j < D; ++j) c += before<kMayHoldNaN>(x[s + j], x[s + i]);
            digit[i] = c;
        }
    };
    auto& first_seen = mem.first_seen;
    first_seen.clear();
    first_seen.reserve(std::min(windows, patterns));
    DirectTable table(mem.code_counts, patterns, first_seen);
    full(0);
    for (uint64_t g = 0; g < windows; ++g) {
        const size_t s = g * tau;
        if (g > 0) {
            if (tau == 1) {
                // Each value keeps its later values and gains the new one.
                const double last = x[s + D - 1];
#pragma GCC unroll 8
                for (uint64_t i = 0; i + 1 < D; ++i)
                    digit[i] = digit[i + 1] + before<kMayHoldNaN>(last, x[s + i]);
                digit[D - 1] = 0;
            } else {
                full(s);
            }
        }
        // sum of digit[i] * (D-1-i)!, in Horner form
        uint64_t code = digit[0];
#pragma GCC unroll 8
        for (uint64_t i = 1; i < D; ++i) code = code * (D - i) + digit[i];
        count_key(table, first_seen, {code});
    }
    return pattern_entropy(table, first_seen, windows, mem.plogp);
}

template <bool kMayHoldNaN>
double lehmer_patterns(Series x, uint64_t D, uint64_t tau, uint64_t windows, PatternMemory& mem) {
    static_assert(kMaxLehmerDimension == 7);
    switch (D) {
        case 2: return lehmer_patterns<2, kMayHoldNaN>(x, tau, windows, mem);
        case 3: return lehmer_patterns<3, kMayHoldNaN>(x, tau, windows, mem);
        case 4: return lehmer_patterns<4, kMayHoldNaN>(x, tau, windows, mem);
        case 5: return lehmer_patterns<5, kMayHoldNaN>(x, tau, windows, mem);
        case 6: return lehmer_patterns<6, kMayHoldNaN>(x, tau, windows, mem);
        default: return lehmer_patterns<7, kMayHoldNaN>(x, tau, windows, mem);
    }
}

// Pairwise-comparison key of the window at s: bit off[d] + i holds
// not_after(x[s+i], x[s+i+d]) for lag d = 1 .. D-1.
template <bool kMayHoldNaN>
double bitmask_patterns(Series x, uint64_t D, uint64_t tau, uint64_t windows, PatternMemory& mem) {
    std::array<uint32_t, kMaxBitmaskDimension> off{};
    uint64_t tops = 0;  // the highest bit of every lag's group
    for (uint64_t d = 1, o = 0; d < D; o += D - d, ++d) {
        off[d] = static_cast<uint32_t>(o);
        tops |= uint64_t{1} << (o + D - 1 - d);
    }
    auto full = [&](size_t s) {
        uint64_t code = 0;
        for (uint64_t d = 1; d < D; ++d)
            for (uint64_t i = 0; i + d < D; ++i)
                code |= uint64_t{not_after<kMayHoldNaN>(x[s + i], x[s + i + d])} << (off[d] + i);
        return code;
    };
    uint64_t patterns = 1;  // D!
    for (uint64_t d = 2; d <= D; ++d) patterns *= d;
    FlatTable<1> table(mem.table_keys, mem.table_counts,
                       std::min(windows, patterns));
    auto& first_seen = mem.first_seen;
    first_seen.clear();
    uint64_t code = full(0);
    for (uint64_t g = 0; g < windows; ++g) {
        if (g > 0) {
            const size_t s = g * tau;
            if (tau == 1) {
                // Each lag's bits move down by one; the window's new last
                // value brings the top bit of every lag.
                code = (code >> 1) & ~tops;
                const double last = x[s + D - 1];
                for (uint64_t d = 1; d < D; ++d)
                    code |= uint64_t{not_after<kMayHoldNaN>(x[s + D - 1 - d], last)}
                            << (off[d] + D - 1 - d);
            } else {
                code = full(s);
            }
        }
        count_key(table, first_seen, {code});
    }
    return pattern_entropy(table, first_seen, windows, mem.plogp);
}

// The rank code: stable ranks ρ of the window's values,
// c = c * D + ρ_j over j in unsigned 128-bit arithmetic (wrapping beyond
// D = 26, where distinct patterns may share a code and are counted as one).
double ranked_patterns(Series x, uint64_t D, uint64_t tau, uint64_t windows, PatternMemory& mem) {
    auto& perm = mem.perm;
    auto& rho = mem.rho;
    perm.resize(D);
    rho.resize(D);
    FlatTable<2> table(mem.table_keys, mem.table_counts, windows);
    auto& first_seen = mem.first_seen;
    first_seen.clear();
    for (uint64_t g = 0; g < windows; ++g) {
        const double* w = x.data() + g * tau;
        for (uint64_t i = 0; i < D; ++i) perm[i] = static_cast<uint32_t>(i);
        auto by_value = [w](uint32_t a, uint32_t b) { return before<true>(w[a], w[b]); };
        if (D <= 20) {
            for (uint64_t i = 1; i < D; ++i) {
                const uint32_t v = perm[i];
                uint64_t j = i;
                for (; j > 0 && by_value(v, perm[j - 1]); --j) perm[j] = perm[j - 1];
                perm[j] = v;
            }
        } else {
            // The stable order is the order by value, then position: a total
            // order, so an in-place sort gives it without a buffer.
            std::sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
                return by_value(a, b) || (!by_value(b, a) && a < b);
            });
        }
        for (uint64_t i = 0; i < D; ++i) rho[perm[i]] = static_cast<uint32_t>(i);
        unsigned __int128 c = 0;
        for (uint64_t j = 0; j < D; ++j) c = c * D + rho[j];
        const FlatTable<2>::Key key{static_cast<uint64_t>(c >> 64), static_cast<uint64_t>(c)};
        count_key(table, first_seen, key);
    }
    return pattern_entropy(table, first_seen, windows, mem.plogp);
}

}  // namespace

double permutation_entropy(Series x, bool nan, int64_t tau, int64_t dimension,
                           PatternMemory& mem) {
    const uint64_t n = x.size();
    if (tau <= 0 || dimension < 2 || n < static_cast<uint64_t>(dimension)) return kNaN;
    templates::check_series_size(n);  // counts and slots are 32-bit
    const uint64_t D = static_cast<uint64_t>(dimension), step = static_cast<uint64_t>(tau);
    const uint64_t windows = (n - D) / step + 1;
    if (D <= kMaxLehmerDimension)
        return nan ? lehmer_patterns<true>(x, D, step, windows, mem)
                   : lehmer_patterns<false>(x, D, step, windows, mem);
    if (D <= kMaxBitmaskDimension)
        return nan ? bitmask_patterns<true>(x, D, step, windows, mem)
                   : bitmask_patterns<false>(x, D, step, windows, mem);
    return ranked_patterns(x, D, step, windows, mem);
}

}  // namespace varlind::ordinal
