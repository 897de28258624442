// Regularity and complexity: approximate and sample entropy (template
// matching at a tolerance of r standard deviations), permutation entropy
// (ordinal patterns of windows) and the Lempel-Ziv phrase count of the
// binned series. Natural logarithms throughout.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "calculators.hpp"
#include "checked.hpp"
#include "counting/flat_table.hpp"
#include "counting/histogram.hpp"
#include "stats/scan.hpp"
#include "counting/template_matches.hpp"

namespace varlind::calc {
namespace {

// ------------------------------------------------- template-matching entropies

// ln(c / N) for match counts c in 0 .. N, each logarithm taken once per call
// (the parameter sets of one call share the template counts N).
class LogRatios {
public:
    explicit LogRatios(std::vector<double>& table) : table_(table) {}

    double operator()(int64_t c, size_t N) {
        if (N != n_) {
            table_.assign(N + 1, kNaN);
            n_ = N;
        }
        double& v = table_[static_cast<size_t>(c)];
        if (std::isnan(v)) v = std::log(static_cast<double>(c) / static_cast<double>(N));
        return v;
    }

private:
    std::vector<double>& table_;
    size_t n_ = 0;
};

// (sum over k of ln(C_k / N)) / N, summed in order of k.
double phi(std::span<const int64_t> counts, LogRatios& logs) {
    const size_t N = counts.size();
    double s = 0.0;
    for (int64_t c : counts) s += logs(c, N);
    return s / static_cast<double>(N);
}

void approximate_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const size_t n = x.size();
    const bool nan = scan::count_nan(x) != 0;
    std::optional<templates::Matcher> matcher;  // the ranking is done once per call
    LogRatios logs_m(ctx.scratch<double>(1)), logs_m1(ctx.scratch<double>(2));
    map_sets(params, out, [&](const Params& p) {
        if (nan) return kNaN;
        const uint64_t m = clamp_nonneg(int_param(p, "m", 0));
        if (n == 0 || m >= n - 1) return 0.0;  // n <= m + 1
        const double tol = float_param(p, "r", kNaN) * ctx.std();
        if (tol < 0.0) return kNaN;
        // A NaN tolerance (no "r", or an infinite value making σ NaN) lets
        // no template of length >= 1 match, not even itself: every
        // logarithm is -inf, so φ(m) = -inf for m >= 1 and φ(0) = 0.
        if (std::isnan(tol)) return m == 0 ? kInf : kNaN;
        if (!matcher) matcher.emplace(x, ctx.workspace<templates::MatcherMemory>());
        matcher->set_tolerance(tol);
        matcher->count_pair(m);
        return std::fabs(phi(matcher->first(), logs_m) - phi(matcher->second(), logs_m1));
    });
}

void sample_entropy(Series x, Sets, Context& ctx, Out& out) {
    const size_t n = x.size();
    if (n < 4 || scan::count_nan(x) != 0) return one(out, kNaN);
    const double tol = ctx.std() * 0.2;
    // With a NaN tolerance (an infinite value, or a spread too wide for the
    // variance) no template matches even itself, and removing the
    // self-matches would leave negative counts: no value to report.
    if (std::isnan(tol)) return one(out, kNaN);
    templates::Matcher matcher(x, ctx.workspace<templates::MatcherMemory>());
    matcher.set_tolerance(tol);
    matcher.count_pair(2);
    // Every count includes the template itself, so no term is negative;
    // the totals stay below n^2 < 2^60 (the matcher takes n < 2^30).
    uint64_t b = 0, a = 0;
    for (int64_t c : matcher.first()) b += static_cast<uint64_t>(c - 1);
    for (int64_t c : matcher.second()) a += static_cast<uint64_t>(c - 1);
    one(out, -std::log(static_cast<double>(a) / static_cast<double>(b)));
}

// ------------------------------------------------------- permutation entropy

// Pattern counts, table slots and trie nodes are 32-bit numbers, with tables
// of up to four slots per window or value: the limit of templates.hpp.
void check_32bit_counts(uint64_t n) {
    if (n >= templates::kMaxSeries) throw std::bad_alloc();
}

// "a is not after b" in the pattern order of a window when a comes first:
// numbers ascending, NaN below every number and equal to another NaN,
// equal values in position order. Without NaN in the series it is a <= b.
template <bool kMayHoldNaN = true>
inline bool not_after(double a, double b) {
    if constexpr (kMayHoldNaN) return std::isnan(a) || (!std::isnan(b) && a <= b);
    return a <= b;
}

// Pattern counts indexed by the key itself, for keys below a small bound.
class DirectTable {
public:
    using Key = std::array<uint64_t, 1>;
    DirectTable(std::vector<uint32_t>& values, size_t keys) : values_(values) {
        values_.assign(keys, 0);
    }
    size_t slot(const Key& key) const { return key[0]; }
    bool occupied(size_t i) const { return values_[i] != 0; }
    uint32_t& value(size_t i) { return values_[i]; }
    uint32_t value(size_t i) const { return values_[i]; }
    void insert(size_t i, const Key&, uint32_t v) { values_[i] = v; }

private:
    std::vector<uint32_t>& values_;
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
double lehmer_patterns(Series x, uint64_t tau, uint64_t windows, Context& ctx) {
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
    DirectTable table(ctx.scratch<uint32_t>(0), patterns);
    auto& first_seen = ctx.scratch<uint32_t>(1);
    first_seen.clear();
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
    return pattern_entropy(table, first_seen, windows, ctx.scratch<double>(0));
}

template <bool kMayHoldNaN>
double lehmer_patterns(Series x, uint64_t D, uint64_t tau, uint64_t windows, Context& ctx) {
    static_assert(kMaxLehmerDimension == 7);
    switch (D) {
        case 2: return lehmer_patterns<2, kMayHoldNaN>(x, tau, windows, ctx);
        case 3: return lehmer_patterns<3, kMayHoldNaN>(x, tau, windows, ctx);
        case 4: return lehmer_patterns<4, kMayHoldNaN>(x, tau, windows, ctx);
        case 5: return lehmer_patterns<5, kMayHoldNaN>(x, tau, windows, ctx);
        case 6: return lehmer_patterns<6, kMayHoldNaN>(x, tau, windows, ctx);
        default: return lehmer_patterns<7, kMayHoldNaN>(x, tau, windows, ctx);
    }
}

// Pairwise-comparison key of the window at s: bit off[d] + i holds
// not_after(x[s+i], x[s+i+d]) for lag d = 1 .. D-1.
template <bool kMayHoldNaN>
double bitmask_patterns(Series x, uint64_t D, uint64_t tau, uint64_t windows, Context& ctx) {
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
    FlatTable<1> table(ctx.scratch<size_t>(0), ctx.scratch<uint32_t>(0),
                       std::min(windows, patterns));
    auto& first_seen = ctx.scratch<uint32_t>(1);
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
    return pattern_entropy(table, first_seen, windows, ctx.scratch<double>(0));
}

// The rank code: stable ranks ρ of the window's values,
// c = c * D + ρ_j over j in unsigned 128-bit arithmetic (wrapping beyond
// D = 26, where distinct patterns may share a code and are counted as one).
double ranked_patterns(Series x, uint64_t D, uint64_t tau, uint64_t windows, Context& ctx) {
    auto& perm = ctx.scratch<uint32_t>(2);
    auto& rho = ctx.scratch<uint32_t>(3);
    perm.resize(D);
    rho.resize(D);
    FlatTable<2> table(ctx.scratch<size_t>(0), ctx.scratch<uint32_t>(0), windows);
    auto& first_seen = ctx.scratch<uint32_t>(1);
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
    return pattern_entropy(table, first_seen, windows, ctx.scratch<double>(0));
}

double permutation_entropy_one(Series x, bool nan, int64_t tau, int64_t dimension,
                               Context& ctx) {
    const uint64_t n = x.size();
    if (tau <= 0 || dimension < 2 || n < static_cast<uint64_t>(dimension)) return kNaN;
    check_32bit_counts(n);
    const uint64_t D = static_cast<uint64_t>(dimension), step = static_cast<uint64_t>(tau);
    const uint64_t windows = (n - D) / step + 1;
    if (D <= kMaxLehmerDimension)
        return nan ? lehmer_patterns<true>(x, D, step, windows, ctx)
                   : lehmer_patterns<false>(x, D, step, windows, ctx);
    if (D <= kMaxBitmaskDimension)
        return nan ? bitmask_patterns<true>(x, D, step, windows, ctx)
                   : bitmask_patterns<false>(x, D, step, windows, ctx);
    return ranked_patterns(x, D, step, windows, ctx);
}

void permutation_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const bool nan = scan::count_nan(x) != 0;
    map_sets(params, out, [&](const Params& p) {
        return permutation_entropy_one(x, nan, int_param(p, "tau", 0),
                                       int_param(p, "dimension", 0), ctx);
    });
}

// ----------------------------------------------------- Lempel-Ziv complexity

// "bins" counts only as an integer or a float (truncated toward zero).
std::optional<int64_t> bins_param(const Params& p) {
    const PVal* v = p.get("bins");
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<int64_t>(v)) return *i;
    if (auto* f = std::get_if<double>(v)) return trunc_to_i64(*f);
    return std::nullopt;
}

// Symbol of v: how many of the edges e_1 .. e_B lie strictly below it, with
// e_k = k * w + lo and e_B = hi. No value exceeds hi, so e_B never counts,
// and e_1 .. e_{B-1} never decrease (or are all NaN), so the edges below v
// are a prefix: a guess from the bin width is checked against its two
// neighbouring edges and bisection settles the rare miss, without ever
// materialising the B + 1 edges.
struct Binning {
    double lo, w, inv_w;
    uint64_t last;  // B - 1

    uint64_t symbol(double v) const {
        auto below = [&](uint64_t k) { return static_cast<double>(k) * w + lo < v; };
        const uint64_t g = std::min<uint64_t>(trunc_to_index((v - lo) * inv_w), last);
        if ((g == 0 || below(g)) && (g == last || !below(g + 1))) return g;
        uint64_t a = 0, b = last;  // the answer lies in [a, b]
        while (a < b) {
            const uint64_t mid = a + (b - a + 1) / 2;
            if (below(mid))
                a = mid;
            else
                b = mid - 1;
        }
        return a;
    }
};

// Up to this many bins the trie keeps a child slot per symbol in every node.
constexpr uint64_t kMaxDenseBins = 16;

// Phrases of the Lempel-Ziv (1978) parse of the symbols, divided by n. The
// dictionary is a trie: with few bins an array of child slots per node,
// otherwise a hash table from (node, symbol) to child, so that it never
// holds more than the at most n phrases, whatever the number of bins.
double lempel_ziv_one(Series x, int64_t bins, Context& ctx) {
    const size_t n = x.size();
    if (n == 0 || bins <= 0) return kNaN;
    check_32bit_counts(n);
    const uint64_t B = static_cast<uint64_t>(bins);
    const double lo = ctx.min(), hi = ctx.max();
    const double w = (hi - lo) / static_cast<double>(B);
    const Binning bin{lo, w, 1.0 / w, B - 1};
    uint32_t node = 0, nodes = 1;  // node 0 is the empty phrase, never a child
    uint64_t phrases = 0;
    if (B <= kMaxDenseBins) {
        auto& child = ctx.scratch<uint32_t>(0);
        child.assign(B, 0);
        for (double v : x) {
            uint32_t& c = child[node * B + bin.symbol(v)];
            if (c != 0) {
                node = c;
            } else {
                c = nodes++;
                child.resize(nodes * B, 0);
                ++phrases;
                node = 0;
            }
        }
    } else {
        FlatTable<2> trie(ctx.scratch<size_t>(0), ctx.scratch<uint32_t>(0), n);
        for (double v : x) {
            const FlatTable<2>::Key key{node, bin.symbol(v)};
            const size_t i = trie.slot(key);
            if (trie.occupied(i)) {
                node = trie.value(i);
            } else {
                trie.insert(i, key, nodes++);
                ++phrases;
                node = 0;
            }
        }
    }
    // A parse ending inside a known phrase does not count that phrase.
    return static_cast<double>(phrases) / static_cast<double>(n);
}

void lempel_ziv_complexity(Series x, Sets params, Context& ctx, Out& out) {
    map_sets(params, out, [&](const Params& p) {
        const auto bins = bins_param(p);
        return bins ? lempel_ziv_one(x, *bins, ctx) : kNaN;
    });
}

// The Shannon entropy of the series' equal-width histogram; the extremes
// are the series' own, so every bin count shares them.
void binned_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const double lo = ctx.min(), hi = ctx.max();
    auto& counts = ctx.scratch<size_t>(0);
    auto& edges = ctx.scratch<double>(0);
    map_sets(params, out, [&](const Params& p) {
        return varlind::binned_entropy(x, lo, hi, clamp_nonneg(int_param(p, "max_bins", 0)),
                                       counts, edges);
    });
}

constexpr CalcEntry kEntropy[] = {
    {"approximate_entropy", &approximate_entropy},
    {"binned_entropy", &binned_entropy},
    {"lempel_ziv_complexity", &lempel_ziv_complexity},
    {"permutation_entropy", &permutation_entropy},
    {"sample_entropy", &sample_entropy},
};

}  // namespace

std::span<const CalcEntry> entropy_calculators() { return kEntropy; }

}  // namespace varlind::calc
