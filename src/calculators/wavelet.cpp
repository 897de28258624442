// Wavelet calculators: single coefficients of the continuous wavelet
// transform with the integrated Mexican-hat wavelet, and the number of
// peaks that persist across Ricker-wavelet scales 1 ... n.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "calculators.hpp"
#include "checked.hpp"
#include "spectral/cwt.hpp"
#include "memory.hpp"

namespace varlind::calc {
namespace {

// The kernels of the widths read in one call, keyed by the bit pattern of
// the width (so the integer width 2 and the float 2.0 share one). A value is
// a difference of two positions of the convolution, so a call computes just
// the positions its parameter sets read, never whole rows: the cost does not
// grow with the width beyond the kernel, and a width whose full convolution
// would not fit in memory still gives its values. Kernels of up to
// kMaxSamples samples are sampled once into `samples`; longer ones are
// sampled where read.
class KernelCache {
public:
    struct Entry {
        cwt::IntPsiKernel kernel;
        cwt::RowSpan row;
        size_t first_sample;  // into samples, or kLazy
    };
    static constexpr size_t kLazy = SIZE_MAX;

    KernelCache(std::vector<size_t>& index, std::vector<double>& samples, size_t n)
        : index_(index), samples_(samples), n_(n) {
        index_.clear();
        samples_.clear();
    }

    Entry get(double width) {
        const size_t key = std::bit_cast<uint64_t>(width);
        for (size_t e = 0; e < index_.size(); e += kStride)
            if (index_[e] == key) return decode(e);
        const cwt::IntPsiKernel k = cwt::int_psi_kernel(width);
        const cwt::RowSpan row = cwt::cwt_row_span(n_, k.len);
        size_t first = kLazy;
        // The budget bounds the cache of a plan with many long kernels.
        if (k.len <= std::max(kMaxSamples, mul_sat(4, n_)) &&
            samples_.size() + k.len <= kSampleBudget) {
            first = samples_.size();
            samples_.resize(first + k.len);
            for (uint64_t u = 0; u < k.len; ++u) samples_[first + u] = k.sample(u);
        }
        index_.insert(index_.end(), {key, k.len, std::bit_cast<uint64_t>(k.spacing),
                                     std::bit_cast<uint64_t>(k.neg_sqrt_width), row.offset,
                                     row.len, first});
        return {k, row, first};
    }

    const double* samples(const Entry& e) const { return samples_.data() + e.first_sample; }

private:
    // Per entry: key, then the kernel, its row and where its samples start.
    static constexpr size_t kStride = 7;
    static constexpr uint64_t kMaxSamples = uint64_t{1} << 16;
    static constexpr size_t kSampleBudget = size_t{1} << 22;

    Entry decode(size_t e) const {
        cwt::IntPsiKernel k;
        k.len = index_[e + 1];
        k.spacing = std::bit_cast<double>(index_[e + 2]);
        k.neg_sqrt_width = std::bit_cast<double>(index_[e + 3]);
        return {k, {index_[e + 4], index_[e + 5]}, index_[e + 6]};
    }

    std::vector<size_t>& index_;
    std::vector<double>& samples_;
    size_t n_;
};

struct CoefficientMemory {
    std::vector<size_t> kernel_index;
    std::vector<double> kernel_samples;
    std::vector<double> widths;
};

void cwt_coefficients(Series x, Sets params, Context& ctx, Out& out) {
    if (x.empty()) return out.assign(params.size(), kNaN);
    auto& memory = ctx.workspace<CoefficientMemory>();
    KernelCache cache(memory.kernel_index, memory.kernel_samples, x.size());
    auto& list_buf = memory.widths;
    map_sets(params, out, [&](const Params& p) {
        const std::span<const double> widths = p.floats("widths", list_buf);
        const double w = float_param(p, "w", kNaN);
        const uint64_t c = clamp_nonneg(int_param(p, "coeff", 0));
        const auto at = std::find(widths.begin(), widths.end(), w);  // NaN never matches
        if (at == widths.end()) return kNaN;
        const KernelCache::Entry e = cache.get(*at);
        if (e.kernel.len == 0 || c >= e.row.len) return kNaN;
        if (e.first_sample == KernelCache::kLazy)
            return cwt::cwt_coefficient(x, e.kernel, [&](uint64_t u) { return e.kernel.sample(u); },
                                        e.row, c);
        const double* s = cache.samples(e);
        return cwt::cwt_coefficient(x, e.kernel, [s](uint64_t u) { return s[u]; }, e.row, c);
    });
}

// The transform matrix (when small enough to keep), and one row's wavelet
// and full convolution.
struct RickerMemory {
    std::vector<double> rows, wavelet, full;
};

// Rows of at most this many values stay in the workspace between
// series; a larger matrix is freed when the call ends.
constexpr uint64_t kKeptMatrix = uint64_t{1} << 20;

void number_cwt_peaks(Series x, Sets params, Context& ctx, Out& out) {
    const size_t len = x.size();
    // Rows are the same whatever "n" asks for, so the call transforms once up
    // to the largest "n" and each set reads its first rows.
    uint64_t most = 0;
    for (const Params& p : params) most = std::max(most, clamp_nonneg(int_param(p, "n", 0)));
    // Fewer than three values hold no strict maximum: no ridge line at any
    // "n", and no matrix is needed to know it.
    if (len < 3 || most == 0) return out.assign(params.size(), 0.0);

    // No bound on "n" gives the same count for every larger "n": each width
    // adds a row whose maxima extend or start ridge lines, and the length a
    // line needs, a quarter of "n", grows with "n", so the count depends on
    // every row. The matrix of "n" rows is therefore reserved before
    // anything is allocated: one that the machine cannot hold, beside what
    // other calls hold at the same time, is a MemoryError at once, not a
    // process killed while filling it.
    const uint64_t cells = mul_sat(most, len);
    const MemoryReservation reserved(mul_sat(cells, sizeof(double)));
    // Every cell is written by its row's transform: a large matrix is
    // allocated without being zeroed first.
    auto& memory = ctx.workspace<RickerMemory>();
    std::unique_ptr<double[]> large;
    std::span<double> rows;
    if (cells <= kKeptMatrix) {
        if (memory.rows.size() < cells) memory.rows.resize(cells);
        rows = {memory.rows.data(), cells};
    } else {
        large = std::make_unique_for_overwrite<double[]>(cells);
        rows = {large.get(), cells};
    }
    for (uint64_t r = 0; r < most; ++r)
        cwt::ricker_row(x, static_cast<double>(r + 1), memory.wavelet, memory.full,
                        rows.subspan(r * len, len));

    auto& work = ctx.workspace<cwt::PeakWork>();
    work.noise.resize(len);
    work.noise_known.assign(len, 0);
    map_sets(params, out, [&](const Params& p) {
        const uint64_t n = clamp_nonneg(int_param(p, "n", 0));
        if (n == 0) return 0.0;
        return static_cast<double>(cwt::count_ridge_peaks(rows, len, n, work));
    });
}

constexpr CalcEntry kTable[] = {
    {"cwt_coefficients", &cwt_coefficients},
    {"number_cwt_peaks", &number_cwt_peaks},
};

}  // namespace

std::span<const CalcEntry> wavelet_calculators() { return kTable; }

}  // namespace varlind::calc
