// Features of the spectrum: one bin of the real FFT, the magnitude spectrum
// summarised as a distribution over bin indices, one value of the Welch
// density, and the entropy of that density. The spectra come from the
// context, so a plan's items transform each series once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "numeric/counting/histogram.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::calc {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// What fft_coefficient reads from a set: the bin and the field of it.
struct BinField {
    enum Field : uint8_t { Real, Imag, Abs, Angle, None };
    uint64_t coeff;
    Field field;
};

BinField read_bin_field(const Params& p) {
    const uint64_t c = clamp_nonneg(int_param(p, "coeff", 0));
    const auto attr = str_param(p, "attr");
    BinField::Field f = BinField::None;
    if (attr == "real") f = BinField::Real;
    else if (attr == "imag") f = BinField::Imag;
    else if (attr == "abs") f = BinField::Abs;
    else if (attr == "angle") f = BinField::Angle;
    return {c, f};
}

void fft_coefficient(Series, Sets params, Context& ctx, Out& out) {
    const auto spectrum = ctx.spectrum();
    map_read_sets(ctx, params, out, [](const Params& p) { return read_bin_field(p); },
                  [&](const BinField& s) {
        if (s.coeff >= spectrum.size()) return kNaN;
        const double re = spectrum[s.coeff].real(), im = spectrum[s.coeff].imag();
        switch (s.field) {
            case BinField::Real: return re;
            case BinField::Imag: return im;
            case BinField::Abs: return std::hypot(re, im);
            case BinField::Angle: return std::atan2(im, re) * kDegreesPerRadian;
            case BinField::None: break;
        }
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
    enum AggType : uint8_t { Centroid, Variance, Skew, Kurtosis, None };
    const auto read = [](const Params& p) {
        const auto aggtype = str_param(p, "aggtype");
        if (aggtype == "centroid") return Centroid;
        if (aggtype == "variance") return Variance;
        if (aggtype == "skew") return Skew;
        if (aggtype == "kurtosis") return Kurtosis;
        return None;
    };
    map_read_sets(ctx, params, out, read, [&](AggType aggtype) {
        if (aggtype == Centroid) return m1;
        if (aggtype == Variance) return v;
        if (aggtype == Skew) {
            if (0.5 > v) return kNaN;  // a NaN variance goes on, to NaN
            need_high();
            return ((-3.0 * m1) * v + m3 - m1 * m1 * m1) / std::pow(v, 1.5);
        }
        if (aggtype == Kurtosis) {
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
    const auto coeff = read_sets(ctx, params, [](const Params& p) {
        return clamp_nonneg(int_param(p, "coeff", 0));
    });
    uint64_t cmax = 0;
    for (uint64_t c : coeff) cmax = std::max(cmax, c);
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
    const auto read = [](const Params& p) { return clamp_nonneg(int_param(p, "bins", 0)); };
    map_read_sets(ctx, params, out, read, [&](uint64_t bins) {
        if (!defined) return kNaN;
        return binned_entropy(normalised, lo, hi, bins, counts, edges);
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
