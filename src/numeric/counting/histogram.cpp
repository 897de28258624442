#include "numeric/counting/histogram.hpp"

#include <algorithm>
#include <cmath>

#include "base/checked.hpp"
#include "base/constants.hpp"

namespace varlind {

double binned_entropy(std::span<const double> x, double lo, double hi, uint64_t bins,
                      std::vector<size_t>& counts, std::vector<double>& edges) {
    const size_t n = x.size();
    if (n == 0 || std::isnan(lo) || std::isnan(hi)) return kNaN;
    if (bins == 0 || std::isinf(lo) || std::isinf(hi)) return -0.0;
    if (lo == hi) {
        lo = lo - 0.5;
        hi = hi + 0.5;
    }
    const double B = static_cast<double>(bins);
    const double span = hi - lo, width = span / B;
    // Bin edges e_k = k * width + lo for k < bins, and e_bins = hi exactly.
    auto edge = [&](uint64_t k) { return k < bins ? static_cast<double>(k) * width + lo : hi; };
    // The bin from the scaled position, then moved by one where rounding put
    // it on the wrong side of an edge; the last bin is closed on the right.
    auto bin_of = [&](double v, auto&& edge_at) -> uint64_t {
        const int64_t t = trunc_to_i64(((v - lo) / span) * B);
        uint64_t i = t < 0 ? 0 : static_cast<uint64_t>(t);
        if (i >= bins) i = bins - 1;
        if (i > 0 && edge_at(i) > v) --i;
        if (i + 1 < bins && v >= edge_at(i + 1)) ++i;
        return i;
    };
    const double nd = static_cast<double>(n);
    double h = 0.0;
    auto add = [&](size_t count) {
        const double p = static_cast<double>(count) / nd;
        h += p * std::log(p);
    };
    if (bins <= 4 * static_cast<uint64_t>(n) + 64) {
        // A count and an edge for every bin.
        counts.assign(bins, 0);
        edges.resize(bins + 1);
        for (uint64_t k = 0; k <= bins; ++k) edges[k] = edge(k);
        for (double v : x) ++counts[bin_of(v, [&](uint64_t k) { return edges[k]; })];
        for (size_t c : counts)
            if (c != 0) add(c);
    } else {
        // Few values among many bins: the occupied bins in ascending order,
        // which keeps the terms in bin order.
        auto& occupied = counts;
        occupied.resize(n);
        for (size_t i = 0; i < n; ++i) occupied[i] = bin_of(x[i], edge);
        std::sort(occupied.begin(), occupied.end());
        for (size_t i = 0; i < n;) {
            size_t j = i;
            while (j < n && occupied[j] == occupied[i]) ++j;
            add(j - i);
            i = j;
        }
    }
    return -h;
}

}  // namespace varlind
