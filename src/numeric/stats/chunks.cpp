/*
 * Computes one aggregate for every consecutive chunk of one length of a series, the last chunk
 * holding the remainder. The kernels take four full chunks at a time in two-lane pairs, then take
 * the leftover chunks one by one with the second lane padded, and return the same values as the
 * stats kernels. ChunkAggregates routes an Agg to these kernels and keeps chunk means in the
 * shared ChunkMemory, so mean, var and std of one length compute them once. ChunkExtremes keeps
 * maxima and minima per length in one pool and builds a length that is a multiple of one already
 * done from that length's results.
 */
#include "numeric/stats/chunks.hpp"

#include <algorithm>
#include <cmath>

#include "base/constants.hpp"
#include "base/simd.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::chunks {
namespace {

// A compensated sum is a chain of dependent additions, so four chunks'
// sums run side by side (two per lane pair).

// stats::sum's result from its running sum and compensation: s + c, or the
// plain sum from +0.0 when either is not finite.
double compensated_result(double s, double c, const double* a, size_t len) {
    // The compensated result is used only when both parts are finite; an infinity or NaN in the
    // chunk makes one of them non-finite, and the chunk is summed again.
    if (std::isfinite(s) && std::isfinite(c)) return s + c;
    // Plain addition from +0.0 lets infinities and NaN propagate as ordinary summation does, which
    // is stats::sum's own fallback.
    double p = 0.0;
    for (size_t i = 0; i < len; ++i) p += a[i];
    return p;
}

// The first largest (smallest) value of a chunk, or its first NaN.
template <class Better>
double chunk_extreme(const double* a, size_t len, Better better) {
    // Needs len >= 1. The loop starts at 0, so a[0] is also tested for NaN, and the strict
    // comparison keeps the earlier of equal values: the max of -0.0 then +0.0 stays -0.0.
    double best = a[0];
    for (size_t i = 0; i < len; ++i) {
        if (std::isnan(a[i])) return a[i];
        best = better(a[i], best) ? a[i] : best;
    }
    return best;
}

const auto greater = [](auto a, auto b) { return a > b; };
const auto less = [](auto a, auto b) { return a < b; };

// The extreme of two consecutive runs from theirs: the first NaN, else the
// later one only when strictly better, as chunk_extreme over both runs.
template <class Better>
double combine_extremes(double first, double second, Better better) {
    if (std::isnan(first)) return first;
    if (std::isnan(second)) return second;
    // Ties keep the first run's value, so combining runs gives the value one scan over both would
    // give, including the sign of a zero.
    return better(second, first) ? second : first;
}

}  // namespace

// Requires len > 0 and k = ceil(n / len). E.g. n = 10, len = 3: full = 3 and k = 4, so no group of
// four runs and all four chunks take the one-by-one path, the last with m = 1.
void chunk_sums(const double* x, size_t n, size_t len, size_t k, double* out) {
    const size_t full = n / len;
    size_t j = 0;
    for (; j + 4 <= full; j += 4) {
        const double* a = x + j * len;
        simd::Compensated<simd::Pair> lo, hi;  // chunks (j, j + 1), (j + 2, j + 3)
        for (size_t i = 0; i < len; ++i) {
            // Lane 0 accumulates one chunk and lane 1 the next, each with its own running sum and
            // compensation.
            lo.add(simd::pair(a[i], a[len + i]));
            hi.add(simd::pair(a[2 * len + i], a[3 * len + i]));
        }
        // Each chunk falls back to the plain sum of its own values when its own parts are not
        // finite.
        out[j] = compensated_result(lo.s[0], lo.c[0], a, len);
        out[j + 1] = compensated_result(lo.s[1], lo.c[1], a + len, len);
        out[j + 2] = compensated_result(hi.s[0], hi.c[0], a + 2 * len, len);
        out[j + 3] = compensated_result(hi.s[1], hi.c[1], a + 3 * len, len);
    }
    for (; j < k; ++j) {
        const double* a = x + j * len;
        // Only the last chunk can be shorter: m = n - j*len there, len elsewhere.
        const size_t m = std::min(len, n - j * len);
        simd::Compensated<simd::Pair> one;
        // The second lane only adds zeros, and its result is discarded.
        for (size_t i = 0; i < m; ++i) one.add(simd::pair(a[i], 0.0));
        out[j] = compensated_result(one.s[0], one.c[0], a, m);
    }
}

// Same grouping as chunk_sums; means[j] must already hold chunk j's mean, and total() gives the
// compensated sum of the squared deviations from it.
void chunk_deviation_sums(const double* x, size_t n, size_t len, size_t k, const double* means,
                          double* out) {
    const size_t full = n / len;
    size_t j = 0;
    for (; j + 4 <= full; j += 4) {
        const double* a = x + j * len;
        const simd::Pair m_lo = simd::pair(means[j], means[j + 1]);
        const simd::Pair m_hi = simd::pair(means[j + 2], means[j + 3]);
        simd::Deviation<simd::Pair> lo, hi;
        for (size_t i = 0; i < len; ++i) {
            lo.add(simd::pair(a[i], a[len + i]), m_lo);
            hi.add(simd::pair(a[2 * len + i], a[3 * len + i]), m_hi);
        }
        const simd::Pair r_lo = lo.total(), r_hi = hi.total();
        out[j] = r_lo[0];
        out[j + 1] = r_lo[1];
        out[j + 2] = r_hi[0];
        out[j + 3] = r_hi[1];
    }
    for (; j < k; ++j) {
        const double* a = x + j * len;
        const size_t m = std::min(len, n - j * len);
        simd::Deviation<simd::Pair> one;
        // The padding lane adds (0 - 0)^2 = 0, and its result is discarded.
        for (size_t i = 0; i < m; ++i) one.add(simd::pair(a[i], 0.0), simd::pair(means[j], 0.0));
        out[j] = one.total()[0];
    }
}

// Four chunks side by side; a chunk holding a NaN is redone by the scalar
// form, which returns its first NaN.
void chunk_max_min(const double* x, size_t n, size_t len, size_t k, double* mx, double* mn) {
    const size_t full = n / len;
    size_t j = 0;
    for (; j + 4 <= full; j += 4) {
        const double* a = x + j * len;
        // Each lane is seeded with its chunk's first value, so the strict comparisons keep the
        // earliest of equal values, as chunk_extreme does.
        simd::Pair max_lo = simd::pair(a[0], a[len]), max_hi = simd::pair(a[2 * len], a[3 * len]);
        simd::Pair min_lo = max_lo, min_hi = max_hi;
        simd::PairMask nan_lo = {0, 0}, nan_hi = {0, 0};
        for (size_t i = 0; i < len; ++i) {
            const simd::Pair v_lo = simd::pair(a[i], a[len + i]);
            const simd::Pair v_hi = simd::pair(a[2 * len + i], a[3 * len + i]);
            // A NaN compares false both ways, so it never enters a running extreme; the masks
            // below record it instead.
            max_lo = v_lo > max_lo ? v_lo : max_lo;
            max_hi = v_hi > max_hi ? v_hi : max_hi;
            min_lo = v_lo < min_lo ? v_lo : min_lo;
            min_hi = v_hi < min_hi ? v_hi : min_hi;
            nan_lo |= v_lo != v_lo;
            nan_hi |= v_hi != v_hi;
        }
        const double big[4] = {max_lo[0], max_lo[1], max_hi[0], max_hi[1]};
        const double small[4] = {min_lo[0], min_lo[1], min_hi[0], min_hi[1]};
        const bool nan[4] = {nan_lo[0] != 0, nan_lo[1] != 0, nan_hi[0] != 0, nan_hi[1] != 0};
        for (size_t q = 0; q < 4; ++q) {
            // Only the chunks holding a NaN are scanned again, to find their first NaN.
            mx[j + q] = nan[q] ? chunk_extreme(a + q * len, len, greater) : big[q];
            mn[j + q] = nan[q] ? chunk_extreme(a + q * len, len, less) : small[q];
        }
    }
    for (; j < k; ++j) {
        const size_t m = std::min(len, n - j * len);
        mx[j] = chunk_extreme(x + j * len, m, greater);
        mn[j] = chunk_extreme(x + j * len, m, less);
    }
}

void chunk_quantiles(std::span<const double> x, size_t len, size_t k, double q,
                     std::span<const uint32_t> order, std::vector<uint32_t>& seen,
                     std::vector<double>& upper, double* out) {
    const size_t n = x.size();
    // Every chunk but the last has len values, so two rank pairs serve all.
    const stats::QuantileRanks full = stats::quantile_ranks(len, q);
    // The last chunk holds n - (k - 1) len values: n = 10, len = 3, k = 4 gives 1, and a len that
    // divides n gives len.
    const stats::QuantileRanks last = stats::quantile_ranks(n - (k - 1) * len, q);
    // seen counts the numbers of each chunk met so far, so it restarts at zero on every call.
    seen.assign(k, 0);
    upper.resize(k);
    // Chunk indices and ranks fit in 32 bits: order holds n < 2^32 positions.
    const auto width = static_cast<uint32_t>(len);
    size_t i = 0;
    for (; i < order.size(); ++i) {
        const uint32_t pos = order[i];
        const double v = x[pos];
        if (std::isnan(v)) break;  // NaNs come last, after every number
        const uint32_t j = pos / width;
        const stats::QuantileRanks& r = j + 1 == k ? last : full;
        // Because order is ascending, a chunk's r-th number met is its r-th order statistic. For
        // len 4 and q = 0.5, ranks 1 and 2 are kept and weighted by p - lo = 0.5.
        const uint32_t rank = seen[j]++;
        if (rank == r.lo) out[j] = v;
        if (rank == r.hi) upper[j] = v;
    }
    // A chunk holding a NaN may never reach its ranks; the pass over the trailing NaN positions
    // that follows overwrites those chunks with NaN, so it must come after this loop.
    for (size_t j = 0; j < k; ++j)
        out[j] = stats::quantile_between(j + 1 == k ? last : full, out[j], upper[j]);
    // A chunk holding a NaN has a NaN quantile.
    for (; i < order.size(); ++i) out[order[i] / width] = kNaN;
}

// A length already cached returns its pointers with no work. Otherwise the longest cached length
// that divides len serves as the base.
std::pair<const double*, const double*> ChunkExtremes::get(std::span<const double> x, uint64_t len,
                                                           size_t k) {
    for (size_t e = 0; e < used_; ++e)
        if (entries_[e].len == len) return at(entries_[e]);
    const Entry* base = nullptr;
    for (size_t e = 0; e < used_; ++e)
        if (entries_[e].len < len && len % entries_[e].len == 0 &&
            (!base || entries_[e].len > base->len))
            base = &entries_[e];
    const Entry fresh{len, k, pool_.size()};
    const size_t base_at = base ? base->at : 0, base_k = base ? base->k : 0;
    const uint64_t ratio = base ? len / base->len : 0;
    // Growing the pool may move it, so pointers returned earlier last only until the next call,
    // and bmx is taken after the resize.
    pool_.resize(fresh.at + 2 * k);
    double* mx = pool_.data() + fresh.at;
    double* mn = mx + k;
    if (!base) {
        chunk_max_min(x.data(), x.size(), len, k, mx, mn);
    } else {
        const double* bmx = pool_.data() + base_at;
        const double* bmn = bmx + base_k;
        for (size_t j = 0; j < k; ++j) {
            // Chunk j covers base chunks j*ratio onward, cut at base_k: n = 10 with base length 2
            // (base_k = 5) and len 4 (k = 3, ratio 2) gives chunk 2 only base chunk 4.
            const size_t begin = j * ratio, end = std::min<size_t>(begin + ratio, base_k);
            mx[j] = bmx[begin];
            mn[j] = bmn[begin];
            for (size_t i = begin + 1; i < end; ++i) {
                mx[j] = combine_extremes(mx[j], bmx[i], greater);
                mn[j] = combine_extremes(mn[j], bmn[i], less);
            }
        }
    }
    // Eight lengths at most are remembered; further results are still returned, but a later call
    // for that length computes them again.
    if (used_ < entries_.size()) entries_[used_++] = fresh;
    return {mx, mn};
}

// k_ counts chunks rounding up, e.g. 10 values of length 3 give 3 + 1 = 4.
ChunkAggregates::ChunkAggregates(std::span<const double> x, uint64_t len,
                                 std::span<const uint32_t> order, ChunkExtremes& extremes,
                                 ChunkMemory& memory)
    : x_(x),
      len_(len),
      k_(x.size() / len + (x.size() % len != 0 ? 1 : 0)),
      order_(order),
      extremes_(extremes),
      memory_(memory) {}

size_t ChunkAggregates::size(size_t j) const {
    return std::min<size_t>(len_, x_.size() - j * len_);
}

// stats::mean of every chunk, computed once per chunk length.
void ChunkAggregates::load_means() {
    // have_means_ belongs to this object while memory_.means is shared, so a new ChunkAggregates
    // on the same memory recomputes the means.
    if (have_means_) return;
    std::vector<double>& means = memory_.means;
    means.resize(k_);
    chunk_sums(x_.data(), x_.size(), len_, k_, means.data());
    // Each sum is divided by its own chunk's size, so the remainder chunk gets its own mean.
    for (size_t j = 0; j < k_; ++j) means[j] /= static_cast<double>(size(j));
    have_means_ = true;
}

void ChunkAggregates::compute(Agg agg, double ddof, double* out) {
    switch (agg.kind) {
        case Agg::Mean:
            load_means();
            std::copy(memory_.means.begin(), memory_.means.end(), out);
            return;
        case Agg::Sum:
            chunk_sums(x_.data(), x_.size(), len_, k_, out);
            return;
        case Agg::Var:
        case Agg::Std:
            load_means();
            chunk_deviation_sums(x_.data(), x_.size(), len_, k_, memory_.means.data(), out);
            for (size_t j = 0; j < k_; ++j) {
                // A dof at or below zero yields NaN, e.g. a one-value remainder chunk with ddof =
                // 1.
                const double dof = static_cast<double>(size(j)) - ddof;
                const double v = dof <= 0.0 ? kNaN : out[j] / dof;
                out[j] = agg.kind == Agg::Std ? std::sqrt(v) : v;
            }
            return;
        case Agg::Max:
        case Agg::Min: {
            const auto [mx, mn] = extremes_.get(x_, len_, k_);
            const double* e = agg.kind == Agg::Max ? mx : mn;
            std::copy(e, e + k_, out);
            return;
        }
        case Agg::Median:
            // Without a sort order the median falls through to the per-chunk path.
            if (!order_.empty()) {
                chunk_quantiles(x_, len_, k_, 0.5, order_, memory_.seen, memory_.upper, out);
                return;
            }
            [[fallthrough]];
        default:
            for (size_t j = 0; j < k_; ++j) {
                const auto chunk = x_.subspan(j * len_, size(j));
                out[j] = Agg::apply_with_ddof(agg, chunk, ddof, memory_.agg);
            }
            return;
    }
}

}  // namespace varlind::chunks
