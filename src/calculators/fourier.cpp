// Features of the spectrum: one bin of the real FFT, the magnitude spectrum
// summarised as a distribution over bin indices, one value of the Welch
// density, and the entropy of that density. The spectra come from the
// context, so a plan's items transform each series once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "calculators.hpp"
#include "checked.hpp"
#include "counting/histogram.hpp"
#include "stats/stats.hpp"

namespace varlind::calc {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

void fft_coefficient(Series, Sets params, Context& ctx, Out& out) {
    const auto spectrum = ctx.spectrum();
    map_sets(params, out, [&](const Params& p) {
        const uint64_t c = clamp_nonneg(int_param(p, "coeff", 0));
        if (c >= spectrum.size()) return kNaN;
        const auto attr = str_param(p, "attr");
        if (!attr) return kNaN;
        const double re = spectrum[c].real(), im = spectrum[c].imag();
        if (*attr == "real") return re;
        if (*attr == "imag") return im;
        if (*attr == "abs") return std::hypot(re, im);
        if (*attr == "angle") return std::atan2(im, re) * kDegreesPerRadian;
        return kNaN;
    });
}

// Moments of the bin index k weighted by the magnitudes y[k]: sums from -0.0
// left to right, k converted to double, divided by the total weight.
struct IndexMoments {
    std::span<const double> y;
    double total = 0.0;

    double moment(int order) const {
        double s = -0.0;
        for (size_t i = 0; i < y.size(); ++i) {
            const double k = static_cast<double>(i);
            switch (order) {
                case 1: s += k * y[i]; break;
                case 2: s += k * k * y[i]; break;
                case 3: s += k * k * k * y[i]; break;
                default: s += (k * k) * (k * k) * y[i]; break;
            }
        }
        return s / total;
    }
};

// Working memory of the Fourier family.
struct FourierWork {
    std::vector<double> magnitudes;   // |spectrum bin k|
    std::vector<size_t> coefficients; // "coeff" of each set
    std::vector<double> normalised;   // density over its peak
    std::vector<size_t> bin_counts;
    std::vector<double> bin_edges;
};

void fft_aggregated(Series, Sets params, Context& ctx, Out& out) {
    const auto spectrum = ctx.spectrum();
    auto& y = ctx.workspace<FourierWork>().magnitudes;
    y.resize(spectrum.size());
    for (size_t k = 0; k < y.size(); ++k) y[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    const IndexMoments mom{y, stats::sum(y)};
    double m1 = kNaN, m2 = kNaN, v = kNaN;
    if (mom.total != 0.0) {
        m1 = mom.moment(1);
        m2 = mom.moment(2);
        v = m2 - m1 * m1;
    }
    // The third and fourth moments only when a set asks for them (NaN when
    // the total weight is 0, like the others).
    double m3 = kNaN, m4 = kNaN;
    bool high = false;
    auto need_high = [&] {
        if (!high && mom.total != 0.0) m3 = mom.moment(3), m4 = mom.moment(4);
        high = true;
    };
    map_sets(params, out, [&](const Params& p) {
        const auto aggtype = str_param(p, "aggtype");
        if (!aggtype) return kNaN;
        if (*aggtype == "centroid") return m1;
        if (*aggtype == "variance") return v;
        if (*aggtype == "skew") {
            if (0.5 > v) return kNaN;  // a NaN variance goes on, to NaN
            need_high();
            return ((-3.0 * m1) * v + m3 - m1 * m1 * m1) / std::pow(v, 1.5);
        }
        if (*aggtype == "kurtosis") {
            if (0.5 > v) return kNaN;
            need_high();
            // The last term is 3 m1, not 3 m1^4: callers compare against this
            // value, not the textbook kurtosis.
            return (m4 - 4.0 * m1 * m3 + 6.0 * m2 * m1 * m1 - 3.0 * m1) / (v * v);
        }
        return kNaN;
    });
}

void spkt_welch_density(Series, Sets params, Context& ctx, Out& out) {
    const auto P = ctx.welch_density();
    auto& coeff = ctx.workspace<FourierWork>().coefficients;
    coeff.resize(params.size());
    uint64_t cmax = 0;
    for (size_t j = 0; j < params.size(); ++j) {
        coeff[j] = clamp_nonneg(int_param(params[j], "coeff", 0));
        cmax = std::max<uint64_t>(cmax, coeff[j]);
    }
    out.assign(params.size(), kNaN);
    // When some coefficient lies beyond the density, the values in range are
    // compacted to the front in set order and NaN fills the rest; callers
    // rely on this layout.
    const bool all_in_range = cmax < P.size();
    size_t next = 0;
    for (size_t j = 0; j < params.size(); ++j) {
        if (all_in_range)
            out[j] = P[coeff[j]];
        else if (coeff[j] < P.size())
            out[next++] = P[coeff[j]];
    }
}

void fourier_entropy(Series, Sets params, Context& ctx, Out& out) {
    // The density is the same for every set, so it is computed once.
    const auto P = ctx.welch_density();
    FourierWork& work = ctx.workspace<FourierWork>();
    auto& normalised = work.normalised;
    normalised.clear();
    bool defined = false;
    double lo = kNaN, hi = kNaN;
    if (!P.empty()) {
        const double peak = P[*stats::argmax(P)];  // the first NaN, else the first maximum
        if (peak != 0.0 && std::isfinite(peak)) {
            defined = true;
            normalised.resize(P.size());
            for (size_t k = 0; k < P.size(); ++k) normalised[k] = P[k] / peak;
            lo = stats::min(normalised);
            hi = stats::max(normalised);
        }
    }
    auto& counts = work.bin_counts;
    auto& edges = work.bin_edges;
    map_sets(params, out, [&](const Params& p) {
        if (!defined) return kNaN;
        return binned_entropy(normalised, lo, hi, clamp_nonneg(int_param(p, "bins", 0)), counts,
                              edges);
    });
}

constexpr CalcEntry kFourier[] = {
    {"fft_aggregated", &fft_aggregated},
    {"fft_coefficient", &fft_coefficient},
    {"fourier_entropy", &fourier_entropy},
    {"spkt_welch_density", &spkt_welch_density},
};

}  // namespace

std::span<const CalcEntry> fourier_calculators() { return kFourier; }

}  // namespace varlind::calc
