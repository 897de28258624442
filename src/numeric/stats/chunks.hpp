// Aggregates of the consecutive chunks of one length of a series (the last
// chunk holds the remainder), for all chunks at once: the arithmetic of the
// stats kernels and of `Agg::apply_with_ddof`, value for value, arranged so
// that chunks share passes over the series.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "numeric/stats/aggregate.hpp"

namespace varlind::chunks {

// Working memory of the chunk aggregates, kept by the caller from series to
// series so that nothing is allocated once it has grown.
struct ChunkMemory {
    std::vector<double> means;     // chunk means of the length at hand
    std::vector<double> extremes;  // maxima and minima of every length done
    std::vector<double> upper;     // per chunk: the upper order statistic
    std::vector<uint32_t> seen;    // per chunk: its values met so far
    AggWork agg;                   // members without a chunk kernel
};

// out[j] = stats::sum of chunk j, for the k chunks of length len of x.
void chunk_sums(const double* x, size_t n, size_t len, size_t k, double* out);
// out[j] = stats::deviation_sum of chunk j from means[j].
void chunk_deviation_sums(const double* x, size_t n, size_t len, size_t k, const double* means,
                          double* out);
// mx[j] and mn[j] = stats::max and stats::min of chunk j (its first NaN
// when it holds one).
void chunk_max_min(const double* x, size_t n, size_t len, size_t k, double* mx, double* mn);
// out[j] = the level-q quantile of chunk j as stats::quantile finds it,
// from one walk over `order`, the positions of x in the sort order of
// stats::sort_order: each chunk meets its own values in ascending order, so
// no chunk is sorted. seen and upper are working memory.
void chunk_quantiles(std::span<const double> x, size_t len, size_t k, double q,
                     std::span<const uint32_t> order, std::vector<uint32_t>& seen,
                     std::vector<double>& upper, double* out);

// Maxima and minima of the chunks of every chunk length of one call. A
// length that is a multiple of one already done combines that length's
// extremes (its chunks are unions of the shorter, aligned ones) instead of
// reading the series again.
class ChunkExtremes {
public:
    explicit ChunkExtremes(std::vector<double>& pool) : pool_(pool) { pool_.clear(); }

    // Maxima, then minima, of the k chunks of length len: pointers into
    // the pool, valid until the next call.
    std::pair<const double*, const double*> get(std::span<const double> x, uint64_t len, size_t k);

private:
    struct Entry {
        uint64_t len;
        size_t k;
        size_t at;  // maxima at pool[at .. at+k), minima after them
    };
    std::pair<const double*, const double*> at(const Entry& e) const {
        return {pool_.data() + e.at, pool_.data() + e.at + e.k};
    }

    std::vector<double>& pool_;
    std::array<Entry, 8> entries_;
    size_t used_ = 0;
};

// Aggregates of the chunks of length len of x. Mean, var and std of one
// chunk length share the chunk means; the median comes from the series'
// sorted order when the caller has it (`order`, else empty); members
// without a kernel here go through Agg itself.
class ChunkAggregates {
public:
    ChunkAggregates(std::span<const double> x, uint64_t len, std::span<const uint32_t> order,
                    ChunkExtremes& extremes, ChunkMemory& memory);

    size_t count() const { return k_; }

    // The aggregate of every chunk, into out[0 .. count()).
    void compute(Agg agg, double ddof, double* out);

private:
    size_t size(size_t j) const;
    void load_means();

    std::span<const double> x_;
    uint64_t len_;
    size_t k_;
    std::span<const uint32_t> order_;
    ChunkExtremes& extremes_;
    ChunkMemory& memory_;
    bool have_means_ = false;
};

}  // namespace varlind::chunks
