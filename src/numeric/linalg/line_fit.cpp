#include "numeric/linalg/line_fit.hpp"

#include <algorithm>
#include <cmath>

#include "base/constants.hpp"
#include "base/errors.hpp"
#include "base/simd.hpp"
#include "numeric/probability/student_t.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::regression {
namespace {


// The fits use the compensated sum without its plain fallback: an infinite
// term makes the compensation NaN, which is what turns a fit with an
// infinite sample into NaN. They run their sums two at a time in
// simd::CompensatedPair, whose lanes do exactly stats::CompensatedSum's
// arithmetic.
using Compensated = stats::CompensatedSum;

Compensated lane(const simd::CompensatedPair& sums, int i) { return {sums.s[i], sums.c[i]}; }

// The compensated sum of the positions 0 .. n-1: while every partial sum is
// an integer below 2^53 each addition is exact and the compensation stays
// +0, so the sum has a closed form.
Compensated index_sum(size_t n) {
    Compensated sum;
    if (n < (size_t{1} << 26)) {
        sum.s = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;  // exact
    } else {
        for (size_t i = 0; i < n; ++i) sum.add(static_cast<double>(i));
    }
    return sum;
}

// A mean as an unevaluated pair hi + lo: hi = s / n, and lo carries the
// compensation plus the exact remainder of that division (one rounding,
// hence the fused multiply-add), so long series with a large mean keep
// their deviations exact to the last bit.
struct TwoPartMean {
    double hi = 0.0, lo = 0.0;

    TwoPartMean() = default;
    TwoPartMean(const Compensated& sum, double n)
        : hi(sum.s / n), lo((sum.c + std::fma(-n, sum.s / n, sum.s)) / n) {}
    double deviation(double v) const noexcept { return (v - hi) - lo; }
};

constexpr LinregressResult kNoLine{kNaN, kNaN, kNaN, kNaN, kNaN};

// The fields that follow from the three sums of squares and products; the
// p-value only when asked for (it costs a continued fraction), else NaN.
LinregressResult line_from_sums(double Sxx, double Syy, double Sxy, double x_hi, double y_hi,
                                size_t n, bool with_pvalue) {
    if (Sxx == 0.0) return kNoLine;
    LinregressResult r;
    r.slope = Sxy / Sxx;
    r.intercept = y_hi - r.slope * x_hi;
    if (Syy == 0.0) {
        r.rvalue = Sxy == 0.0 ? kNaN : 0.0;
    } else {
        r.rvalue = Sxy / std::sqrt(Sxx * Syy);
        if (r.rvalue < -1.0) r.rvalue = -1.0;
        else if (r.rvalue > 1.0) r.rvalue = 1.0;
    }
    const double df = static_cast<double>(n) - 2.0;
    r.std_err = std::sqrt(((Syy * (1.0 - r.rvalue * r.rvalue)) / Sxx) / df);
    r.pvalue = with_pvalue ? slope_pvalue(r.rvalue, n) : kNaN;
    return r;
}

// The fit of y on an explicit abscissa: the two sums, then the three sums of
// squares and products, each a compensated sum over i in order.
LinregressResult fit_line(std::span<const double> x, std::span<const double> y) {
    const size_t n = y.size();
    const double nd = static_cast<double>(n);
    simd::CompensatedPair sums;  // (x, y)
    for (size_t i = 0; i < n; ++i) sums.add(simd::pair(x[i], y[i]));
    const TwoPartMean mx(lane(sums, 0), nd), my(lane(sums, 1), nd);
    simd::CompensatedPair squares, products;  // (xx, yy), (xy, unused)
    for (size_t i = 0; i < n; ++i) {
        const double dx = mx.deviation(x[i]);
        const double dy = my.deviation(y[i]);
        squares.add(simd::pair(dx * dx, dy * dy));
        products.add(simd::pair(dx * dy, 0.0));
    }
    const simd::Pair sq = squares.total();
    return line_from_sums(sq[0], sq[1], products.total()[0], mx.hi, my.hi, n, true);
}

}  // namespace

double slope_pvalue(double rvalue, size_t n) {
    const double df = static_cast<double>(n) - 2.0;
    if (df <= 0.0) return kNaN;
    // The 1e-20 terms keep t finite for a perfect fit (|r| = 1).
    const double t =
        rvalue * std::sqrt(df / (((1.0 - rvalue) + 1e-20) * ((rvalue + 1.0) + 1e-20)));
    return student_t::t_two_sided_pvalue(t, df);
}

LinregressResult linregress(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size() || y.size() < 2) return kNoLine;
    return fit_line(x, y);
}

IndexAbscissa index_abscissa(size_t n) {
    IndexAbscissa ax;
    ax.n = n;
    if (n < 2) return ax;
    const TwoPartMean mx(index_sum(n), static_cast<double>(n));
    ax.hi = mx.hi;
    ax.lo = mx.lo;
    if (n < (size_t{1} << 17)) {
        // hi = (n - 1) / 2 exactly and lo = 0, so every deviation is a
        // multiple of 1/2, every square and partial sum a multiple of 1/4
        // below 2^51: all exact, the compensation stays 0, and the sum is
        // (n - 1) n (n + 1) / 12, itself exact.
        const double nd = static_cast<double>(n);
        ax.sxx = (nd - 1.0) * nd * (nd + 1.0) / 12.0;
    } else {
        Compensated sxx;
        for (size_t i = 0; i < n; ++i) {
            const double dx = mx.deviation(static_cast<double>(i));
            sxx.add(dx * dx);
        }
        ax.sxx = sxx.total();
    }
    return ax;
}

namespace {

// The lines of 2 * P ordinates y[0 .. 2P-1], one per lane of P lane pairs,
// so that 2P chains of dependent additions overlap.
template <size_t P>
void index_lines(const IndexAbscissa& ax, const double* const* y, LinregressResult* out,
                 size_t count) {
    const size_t n = ax.n;
    const double nd = static_cast<double>(n);
    simd::CompensatedPair sums[P];
    for (size_t i = 0; i < n; ++i)
        for (size_t q = 0; q < P; ++q) sums[q].add(simd::pair(y[2 * q][i], y[2 * q + 1][i]));
    TwoPartMean m[2 * P];
    simd::Pair hi[P], lo[P];
    for (size_t q = 0; q < 2 * P; ++q) m[q] = TwoPartMean(lane(sums[q / 2], q % 2), nd);
    for (size_t q = 0; q < P; ++q) {
        hi[q] = simd::pair(m[2 * q].hi, m[2 * q + 1].hi);
        lo[q] = simd::pair(m[2 * q].lo, m[2 * q + 1].lo);
    }
    simd::CompensatedPair yy[P], xy[P];
    for (size_t i = 0; i < n; ++i) {
        const simd::Pair dx = simd::splat_pair((static_cast<double>(i) - ax.hi) - ax.lo);
        for (size_t q = 0; q < P; ++q) {
            const simd::Pair d = (simd::pair(y[2 * q][i], y[2 * q + 1][i]) - hi[q]) - lo[q];
            yy[q].add(d * d);
            xy[q].add(dx * d);
        }
    }
    for (size_t q = 0; q < count; ++q) {
        const double syy = yy[q / 2].total()[q % 2], sxy = xy[q / 2].total()[q % 2];
        out[q] = line_from_sums(ax.sxx, syy, sxy, ax.hi, m[q].hi, n, false);
    }
}

}  // namespace

LinregressResult linregress_index(std::span<const double> y) {
    // One ordinate is a group of one in the lanes of the shared fit.
    const double* ys[1] = {y.data()};
    LinregressResult r;
    linregress_index_lines(index_abscissa(y.size()), ys, std::span(&r, 1));
    if (y.size() >= 2) r.pvalue = slope_pvalue(r.rvalue, y.size());
    return r;
}

void linregress_index_lines(const IndexAbscissa& ax, std::span<const double* const> ys,
                            std::span<LinregressResult> out) {
    if (out.size() != ys.size()) throw InternalError("linregress_index_lines: sizes differ");
    if (ax.n < 2) {
        std::fill(out.begin(), out.end(), kNoLine);
        return;
    }
    // Four ordinates at a time while three or more remain, else two; a short
    // group repeats its last ordinate in the spare lanes.
    for (size_t f = 0; f < ys.size();) {
        const size_t left = ys.size() - f;
        const size_t take = left >= 3 ? std::min<size_t>(left, 4) : left;
        const double* y[4];
        for (size_t q = 0; q < 4; ++q) y[q] = ys[f + std::min(q, take - 1)];
        if (take >= 3) index_lines<2>(ax, y, out.data() + f, take);
        else index_lines<1>(ax, y, out.data() + f, take);
        f += take;
    }
}

}  // namespace varlind::regression
