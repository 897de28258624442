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

#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "numeric/transforms/cwt.hpp"
#include "base/memory.hpp"

namespace varlind::calc {
namespace {

// The kernels of the widths read so far, keyed by the bit pattern of the
// width (so the integer width 2 and the float 2.0 share one). A kernel
// depends on its width alone, so the cache lives in the context's workspace
// from series to series: a plan's widths are sampled once per worker, not
// once per series. A value is a difference of two positions of the
// convolution, so a call computes just the positions its parameter sets
// read, never whole rows: the cost does not grow with the width beyond the
// kernel, and a width whose full convolution would not fit in memory still
// gives its values. Kernels of up to max(kMaxSamples, 4 n) samples are
// sampled once into `samples` while the budget lasts; longer ones are
// sampled where read.
struct KernelCache {
    struct Entry {
        uint64_t key;
        cwt::IntPsiKernel kernel;
        size_t first_sample;  // into samples, or kLazy
    };
    static constexpr size_t kLazy = SIZE_MAX;
    static constexpr uint64_t kMaxSamples = uint64_t{1} << 16;
    // Bounds the samples kept for a plan with many long kernels.
    static constexpr size_t kSampleBudget = size_t{1} << 22;

    std::vector<Entry> entries;
    std::vector<double> samples;

    // What the current call asks of each entry: the coefficients from
    // `low` to `high`, `count` sets in all. When they lie close together and
    // the kernel is sampled, the convolution positions low ... high + 1 are
    // computed side by side into `positions` from `first` on (kLazy: one
    // position at a time, as a set reads it).
    struct Request {
        cwt::RowSpan row;
        uint64_t low = UINT64_MAX, high = 0;
        size_t count = 0;
        size_t first = kLazy;
        // The later position of the coefficient last read, and its value: a
        // plan reads the coefficients of a width in order, and the next one
        // starts there.
        uint64_t last_at = UINT64_MAX;
        double last_value = 0.0;
    };
    std::vector<Request> requests;
    std::vector<double> positions;
    std::vector<size_t> entry_of;  // of each set of the call: its entry, or kLazy for none

    size_t index(const Entry& e) const { return static_cast<size_t>(&e - entries.data()); }

    // The kernel of `width`, sampled when a series of n values makes it
    // worth keeping.
    const Entry& get(double width, size_t n) {
        const uint64_t key = std::bit_cast<uint64_t>(width);
        Entry* e = nullptr;
        for (Entry& c : entries)
            if (c.key == key) e = &c;
        if (!e) e = &entries.emplace_back(Entry{key, cwt::int_psi_kernel(width), kLazy});
        const uint64_t len = e->kernel.len;
        if (e->first_sample == kLazy && len <= std::max(kMaxSamples, mul_sat(4, n)) &&
            samples.size() + len <= kSampleBudget) {
            e->first_sample = samples.size();
            samples.resize(samples.size() + len);
            for (uint64_t u = 0; u < len; ++u) samples[e->first_sample + u] = e->kernel.sample(u);
        }
        return *e;
    }
};

// What a parameter set of cwt_coefficients asks for: the width among its
// "widths" equal to "w" (kept as listed, so that 2 and 2.0 share a kernel),
// or none, and the coefficient.
struct CoefficientSet {
    double width;
    uint8_t listed;  // "w" is one of the widths
    uint64_t coeff;
};

void cwt_coefficients(Series x, Sets params, Context& ctx, Out& out) {
    if (x.empty()) return out.assign(params.size(), kNaN);
    const auto sets = read_sets(ctx, params, [](const Params& p) {
        std::vector<double> buf;
        const std::span<const double> widths = p.floats("widths", buf);
        const double w = float_param(p, "w", kNaN);
        const uint64_t c = clamp_nonneg(int_param(p, "coeff", 0));
        const auto at = std::find(widths.begin(), widths.end(), w);  // NaN never matches
        if (at == widths.end()) return CoefficientSet{kNaN, 0, c};
        return CoefficientSet{*at, 1, c};
    });
    auto& cache = ctx.workspace<KernelCache>();
    // Which coefficients each width is asked for, so that a run of
    // neighbouring ones is computed in one pass over the series.
    cache.requests.assign(cache.entries.size(), {});
    cache.entry_of.assign(sets.size(), KernelCache::kLazy);
    for (size_t i = 0; i < sets.size(); ++i) {
        const CoefficientSet& s = sets[i];
        if (!s.listed) continue;
        const size_t k = cache.index(cache.get(s.width, x.size()));
        cache.requests.resize(cache.entries.size());  // for an entry made just now
        KernelCache::Request& r = cache.requests[k];
        const uint64_t kernel_len = cache.entries[k].kernel.len;
        if (r.count == 0) r.row = cwt::cwt_row_span(x.size(), kernel_len);
        if (kernel_len == 0 || s.coeff >= r.row.len) continue;
        cache.entry_of[i] = k;
        r.low = std::min(r.low, s.coeff);
        r.high = std::max(r.high, s.coeff);
        ++r.count;
    }
    cache.positions.clear();
    for (size_t k = 0; k < cache.requests.size(); ++k) {
        KernelCache::Request& r = cache.requests[k];
        const KernelCache::Entry& e = cache.entries[k];
        // Dense enough that computing the positions between the sets' costs
        // less than the separate passes of their sets.
        if (r.count == 0 || e.first_sample == KernelCache::kLazy || r.high - r.low > 2 * r.count + 8)
            continue;
        r.first = cache.positions.size();
        cache.positions.resize(r.first + (r.high - r.low) + 2);
        cwt::convolution_window(x, std::span(cache.samples).subspan(e.first_sample, e.kernel.len),
                                r.row.offset + r.low, std::span(cache.positions).subspan(r.first));
    }
    out.resize(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        const size_t k = cache.entry_of[i];
        if (k == KernelCache::kLazy) {
            out[i] = kNaN;
            continue;
        }
        const uint64_t c = sets[i].coeff;
        const KernelCache::Entry& e = cache.entries[k];
        KernelCache::Request& r = cache.requests[k];
        if (r.first != KernelCache::kLazy) {
            const double* q = cache.positions.data() + r.first + (c - r.low);
            out[i] = (q[1] - q[0]) * e.kernel.neg_sqrt_width;
            continue;
        }
        const auto position = [&](uint64_t p) {
            if (e.first_sample == KernelCache::kLazy)
                return cwt::convolution_at(
                    x, e.kernel.len, [&](uint64_t u) { return e.kernel.sample(u); }, p);
            const double* samples = cache.samples.data() + e.first_sample;
            return cwt::convolution_at(x, e.kernel.len,
                                       [samples](uint64_t u) { return samples[u]; }, p);
        };
        const uint64_t p = r.row.offset + c;
        const double lo = r.last_at == p ? r.last_value : position(p);
        const double hi = position(p + 1);
        r.last_at = p + 1;
        r.last_value = hi;
        out[i] = (hi - lo) * e.kernel.neg_sqrt_width;
    }
}

// The transform matrix (when small enough to keep), and one row's wavelet
// and full convolution.
struct RickerMemory {
    std::vector<double> rows, wavelet, full;
};

// Sampled Ricker wavelets of the first widths, kept from series to series:
// a wavelet depends on its width and number of points alone, and series of
// one batch share few lengths, so most rows of a transform find theirs here
// instead of taking its exponentials again.
struct RickerWavelets {
    struct Entry {
        size_t points;
        size_t first;  // into samples
    };
    // Widths 1 ... kRows, wavelets of up to kMaxPoints points, kBudget
    // samples in all: a long series' wavelets are sampled per row.
    static constexpr uint64_t kRows = 64;
    static constexpr size_t kMaxPoints = 4096;
    static constexpr size_t kBudget = size_t{1} << 18;

    std::vector<std::vector<Entry>> by_row;  // row r: width r + 1
    std::vector<double> samples;

    // The wavelet of row r for a series of len values; `spare` holds it
    // when it is not kept.
    std::span<const double> get(uint64_t r, size_t len, std::vector<double>& spare) {
        const double width = static_cast<double>(r + 1);
        const size_t points = cwt::ricker_points(len, width);
        if (r < kRows && points <= kMaxPoints) {
            if (by_row.size() <= r) by_row.resize(r + 1);
            for (const Entry& e : by_row[r])
                if (e.points == points) return {samples.data() + e.first, points};
            if (samples.size() + points <= kBudget) {
                const size_t first = samples.size();
                samples.resize(first + points);
                cwt::ricker_wavelet(width, std::span(samples).subspan(first, points));
                by_row[r].push_back({points, first});
                return {samples.data() + first, points};
            }
        }
        spare.resize(points);
        cwt::ricker_wavelet(width, spare);
        return spare;
    }
};

// Rows of at most this many values stay in the workspace between
// series; a larger matrix is freed when the call ends.
constexpr uint64_t kKeptMatrix = uint64_t{1} << 20;

void number_cwt_peaks(Series x, Sets params, Context& ctx, Out& out) {
    const size_t len = x.size();
    // Rows are the same whatever "n" asks for, so the call transforms once up
    // to the largest "n" and each set reads its first rows.
    const auto sets = read_sets(ctx, params, [](const Params& p) {
        return clamp_nonneg(int_param(p, "n", 0));
    });
    uint64_t most = 0;
    for (uint64_t n : sets) most = std::max(most, n);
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
    auto& wavelets = ctx.workspace<RickerWavelets>();
    for (uint64_t r = 0; r < most; ++r)
        cwt::ricker_row(x, wavelets.get(r, len, memory.wavelet), memory.full,
                        rows.subspan(r * len, len));

    auto& work = ctx.workspace<cwt::PeakWork>();
    work.noise.resize(len);
    work.noise_known.assign(len, 0);
    out.resize(sets.size());
    for (size_t i = 0; i < sets.size(); ++i)
        out[i] = sets[i] == 0 ? 0.0
                              : static_cast<double>(cwt::count_ridge_peaks(rows, len, sets[i], work));
}

constexpr CalcEntry kTable[] = {
    {"cwt_coefficients", &cwt_coefficients},
    {"number_cwt_peaks", &number_cwt_peaks},
};

}  // namespace

std::span<const CalcEntry> wavelet_calculators() { return kTable; }

}  // namespace varlind::calc
