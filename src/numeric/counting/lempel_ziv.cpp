#include "numeric/counting/lempel_ziv.hpp"

#include <algorithm>

#include "base/checked.hpp"
#include "base/constants.hpp"
#include "numeric/counting/flat_table.hpp"
#include "numeric/counting/template_matches.hpp"

namespace varlind::lempel_ziv {
namespace {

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

}  // namespace

// The dictionary is a trie: with few bins an array of child slots per node,
// otherwise a hash table from (node, symbol) to child, so that it never
// holds more than the at most n phrases, whatever the number of bins.
double phrase_ratio(std::span<const double> x, double lo, double hi, int64_t bins,
                    TrieMemory& memory) {
    const size_t n = x.size();
    if (n == 0 || bins <= 0) return kNaN;
    templates::check_series_size(n);  // node numbers are 32-bit
    const uint64_t B = static_cast<uint64_t>(bins);
    const double w = (hi - lo) / static_cast<double>(B);
    const Binning bin{lo, w, 1.0 / w, B - 1};
    uint32_t node = 0, nodes = 1;  // node 0 is the empty phrase, never a child
    uint64_t phrases = 0;
    if (B <= kMaxDenseBins) {
        // The slots hold zeros outside a call, and grow by doubling up to
        // the n + 1 nodes a parse can make: a parse pays for the nodes it
        // made, clearing them as it ends (however it ends), not for a
        // resize per node.
        auto& child = memory.children;
        struct Used {
            std::vector<uint32_t>& slots;
            const uint32_t& nodes;
            uint64_t B;
            ~Used() {
                std::fill_n(slots.begin(), std::min<size_t>(slots.size(), nodes * B), 0);
            }
        } used{child, nodes, B};
        const size_t most = (n + 1) * B;  // n < 2^32, B <= 16
        if (child.size() < B) child.resize(B, 0);
        for (double v : x) {
            uint32_t& c = child[node * B + bin.symbol(v)];
            if (c != 0) {
                node = c;
            } else {
                c = nodes++;
                ++phrases;
                node = 0;
                const size_t need = nodes * B;
                if (child.size() < need)
                    child.resize(std::max(need, std::min(most, child.size() * 2)), 0);
            }
        }
    } else {
        FlatTable<2> trie(memory.table_keys, memory.table_nodes, n);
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

}  // namespace varlind::lempel_ziv
