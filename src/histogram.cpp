#include "histogram.hpp"

#include <algorithm>
#include <cmath>

#include "checked.hpp"
#include "constants.hpp"

namespace varlind {

double binned_entropy(std::span<const double> x, uint64_t bins, std::vector<size_t>& work) {
    const size_t n = x.size();
    if (n == 0) return kNaN;
    double lo = x[0], hi = x[0];
    for (double v : x) {
        if (std::isnan(v)) return kNaN;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (bins == 0 || std::isinf(lo) || std::isinf(hi)) return -0.0;
    if (lo == hi) {
        lo = lo - 0.5;
        hi = hi + 0.5;
    }
    const double B = static_cast<double>(bins);
    const double span = hi - lo, width = span / B;
    auto edge = [&](uint64_t k) { return k < bins ? static_cast<double>(k) * width + lo : hi; };
    // The bin from the scaled position, then moved by one where rounding put
    // it on the wrong side of an edge; the last bin is closed on the right.
    auto bin_of = [&](double v) -> uint64_t {
        const int64_t t = trunc_to_i64(((v - lo) / span) * B);
        uint64_t i = t < 0 ? 0 : static_cast<uint64_t>(t);
        if (i >= bins) i = bins - 1;
        if (i > 0 && edge(i) > v) --i;
        if (i + 1 < bins && v >= edge(i + 1)) ++i;
        return i;
    };
    const double nd = static_cast<double>(n);
    double h = 0.0;
    auto add = [&](size_t count) {
        const double p = static_cast<double>(count) / nd;
        h += p * std::log(p);
    };
    if (bins <= 4 * static_cast<uint64_t>(n) + 64) {
        work.assign(bins, 0);
        for (double v : x) ++work[bin_of(v)];
        for (size_t c : work)
            if (c != 0) add(c);
    } else {
        // Few values among many bins: the occupied bins in ascending order,
        // which keeps the terms in bin order.
        work.resize(n);
        for (size_t i = 0; i < n; ++i) work[i] = bin_of(x[i]);
        std::sort(work.begin(), work.end());
        for (size_t i = 0; i < n;) {
            size_t j = i;
            while (j < n && work[j] == work[i]) ++j;
            add(j - i);
            i = j;
        }
    }
    return -h;
}

}  // namespace varlind
