#include "numeric/fits/adf_final.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/constants.hpp"
#include "numeric/fits/adf_screen.hpp"
#include "numeric/linalg/cholesky.hpp"
#include "numeric/linalg/triangular.hpp"
#include "base/simd.hpp"

// The four-lane types are passed between inlined helpers only; their
// calling convention never crosses this file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace varlind::adf {
namespace {

constexpr int kMaxRefinements = 8;
// A correction below this fraction of the solution ends the refinement: the
// residual's products with the columns are plain sums over the series, whose
// rounding leaves corrections of about n eps of the solution's size on a
// long series, and the statistic needs far less.
constexpr double kSettled = 1e-11;

// y <- R^-1 R^-T y over the leading q rows of the upper triangle R^-1
// (row-major, row stride p).
void gram_inverse_times(const double* rinv, size_t p, size_t q, double* y, double* tmp) {
    for (size_t i = 0; i < q; ++i) {
        double s = 0.0;
        for (size_t l = 0; l <= i; ++l) s += rinv[l * p + i] * y[l];
        tmp[i] = s;
    }
    for (size_t i = 0; i < q; ++i) {
        double s = 0.0;
        for (size_t l = i; l < q; ++l) s += rinv[i * p + l] * tmp[l];
        y[i] = s;
    }
}

// Adds delta to v; whether the step was below kSettled of v's size.
bool step(double* v, const double* delta, size_t q) {
    double change = 0.0, size = 0.0;
    for (size_t j = 0; j < q; ++j) {
        v[j] += delta[j];
        change = std::max(change, std::fabs(delta[j]));
        size = std::max(size, std::fabs(v[j]));
    }
    return change <= kSettled * size;
}

using V = simd::Lanes;
using simd::kLanes;

[[gnu::always_inline]] [[gnu::always_inline]] inline double lane_total(const V& a, const V& b) noexcept {
    const V s = a + b;
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Rows per block of the residual passes: the two residual vectors of a
// block stay in the first-level cache while every column meets them.
constexpr size_t kResidualBlock = 256;

// One pass of the refinement over rows s .. s + len - 1: the residuals of
// both fits, ry = y - Z zu and rl = z_last / sc_last - Z_others bu (zu, bu
// the unscaled coefficients), column by column, then their products with
// the columns (unscaled) added to hy, hl and their squares to ssr, lssr.
// Column j starts at col[j] (nullptr: the constant). The sums need not be
// any particular order's: they only steer the refinement, which stops once
// its corrections vanish against the solution.
VARLIND_CPU_CLONES void residual_block(const double* const* col, size_t p, size_t s, size_t len,
                                       const double* y, const double* zu, const double* bu,
                                       double inv_last, double* ry, double* rl, double* hy,
                                       double* hl, double& ssr, double& lssr) {
    const size_t last = p - 1;
    const double* lc = col[last] + s;
    for (size_t i = 0; i < len; ++i) {
        ry[i] = y[s + i] - lc[i] * zu[last];
        rl[i] = lc[i] * inv_last;
    }
    for (size_t j = 0; j < last; ++j) {
        const double a = zu[j], b = bu[j];
        if (col[j] == nullptr) {
            for (size_t i = 0; i < len; ++i) {
                ry[i] -= a;
                rl[i] -= b;
            }
            continue;
        }
        const double* c = col[j] + s;
        for (size_t i = 0; i < len; ++i) {
            ry[i] -= c[i] * a;
            rl[i] -= c[i] * b;
        }
    }
    const size_t whole = len / (2 * kLanes) * (2 * kLanes);
    for (size_t j = 0; j < p; ++j) {
        const double* c = col[j] == nullptr ? nullptr : col[j] + s;
        const bool both = j < last;
        V y0 = simd::broadcast(0.0), y1 = y0, l0 = y0, l1 = y0;
        for (size_t i = 0; i < whole; i += 2 * kLanes) {
            const V c0 = c ? simd::loaded(c + i) : simd::broadcast(1.0);
            const V c1 = c ? simd::loaded(c + i + kLanes) : simd::broadcast(1.0);
            y0 += c0 * simd::loaded(ry + i);
            y1 += c1 * simd::loaded(ry + i + kLanes);
            if (both) {
                l0 += c0 * simd::loaded(rl + i);
                l1 += c1 * simd::loaded(rl + i + kLanes);
            }
        }
        double ty = lane_total(y0, y1), tl = lane_total(l0, l1);
        for (size_t i = whole; i < len; ++i) {
            const double ci = c ? c[i] : 1.0;
            ty += ci * ry[i];
            tl += ci * rl[i];
        }
        hy[j] += ty;
        if (both) hl[j] += tl;
    }
    V q0 = simd::broadcast(0.0), q1 = q0, w0 = q0, w1 = q0;
    for (size_t i = 0; i < whole; i += 2 * kLanes) {
        const V a0 = simd::loaded(ry + i), a1 = simd::loaded(ry + i + kLanes);
        const V b0 = simd::loaded(rl + i), b1 = simd::loaded(rl + i + kLanes);
        q0 += a0 * a0;
        q1 += a1 * a1;
        w0 += b0 * b0;
        w1 += b1 * b1;
    }
    double tq = lane_total(q0, q1), tw = lane_total(w0, w1);
    for (size_t i = whole; i < len; ++i) {
        tq += ry[i] * ry[i];
        tw += rl[i] * rl[i];
    }
    ssr += tq;
    lssr += tw;
}

// Refinement of both fits (y on every column, z on all but the last), from
// the first solutions in ws.coef and ws.level_fit: residuals block by
// block, their products with the columns, and the corrections through the
// factor. The residual sums of squares of the last pass; whether it settled.
bool refine(std::span<const double> x, std::span<const double> d, size_t k, size_t m,
            std::span<const size_t> cols, FinalWorkspace& ws, double& ssr, double& last_ssr) {
    const size_t p = cols.size(), last = p - 1;
    const double* rinv = ws.rinv.data();
    double* z = ws.coef.data();
    double* beta = ws.level_fit.data();
    const double* sc = ws.scale.data();
    double* hy = ws.hy.data();
    double* hl = ws.hl.data();
    double* zu = ws.row.data();
    double* bu = ws.bu.data();
    const double** colp = ws.columns.data();
    for (size_t j = 0; j < p; ++j) {
        const size_t c = cols[j];
        colp[j] = c == 0 ? nullptr : c == 1 ? x.data() + k : d.data() + k - (c - 1);
    }
    const double* y = d.data() + k;
    const double inv_last = 1.0 / sc[last];
    double* ry = ws.ry.data();
    double* rl = ws.rl.data();
    bool settled = false;
    for (int pass = 0; pass < kMaxRefinements && !settled; ++pass) {
        std::fill(hy, hy + p, 0.0);
        std::fill(hl, hl + p, 0.0);
        for (size_t j = 0; j < p; ++j) zu[j] = z[j] / sc[j];
        for (size_t j = 0; j < last; ++j) bu[j] = beta[j] / sc[j];
        ssr = last_ssr = 0.0;
        for (size_t s = 0; s < m; s += kResidualBlock)
            residual_block(colp, p, s, std::min(kResidualBlock, m - s), y, zu, bu, inv_last, ry,
                           rl, hy, hl, ssr, last_ssr);
        for (size_t j = 0; j < p; ++j) hy[j] /= sc[j];
        for (size_t j = 0; j < last; ++j) hl[j] /= sc[j];
        gram_inverse_times(rinv, p, p, hy, ws.tmp.data());
        gram_inverse_times(rinv, p, last, hl, ws.tmp.data());
        const bool a = step(z, hy, p);
        const bool b = step(beta, hl, last);
        settled = a && b;
    }
    return settled;
}

}  // namespace

bool fit_by_normal_equations(std::span<const double> x, std::span<const double> d, size_t k,
                             const double* table, const double* table_rhs,
                             std::span<const size_t> cols, NormalFit& fit, FinalWorkspace& ws) {
    const size_t m = d.size() - k, tp = k + 2, p = cols.size(), last = p - 1;
    ws.gram.resize(p * p);
    ws.rhs.resize(p);
    ws.rinv.assign(p * p, 0.0);
    ws.scale.resize(p);
    ws.coef.resize(p);
    ws.level_fit.resize(p);
    ws.hy.resize(p);
    ws.hl.resize(p);
    ws.row.resize(p);
    ws.bu.resize(p);
    ws.columns.resize(p);
    ws.ry.resize(std::min(m, kResidualBlock));
    ws.rl.resize(std::min(m, kResidualBlock));
    ws.tmp.resize(p);
    // The column of interest goes last, so that the leading block of the
    // factor is that of the other columns.
    std::vector<double>& G = ws.gram;
    for (size_t i = 0; i < p; ++i)
        for (size_t j = i; j < p; ++j) {
            const size_t a = cols[i], b = cols[j];
            G[i * p + j] = table[std::min(a, b) * tp + std::max(a, b)];
        }
    // Products below the normal range are rounded in absolute terms, not
    // relative to their size; the refinement's sums tolerate that only far
    // above it. So every column's sum of squares, and below every column's
    // product of norms with each residual, must clear this floor (as in
    // the lag screen).
    const double floor = 1024.0 * static_cast<double>(m + 2 * k + 1) * DBL_MIN;
    double smallest = kInf;
    for (size_t j = 0; j < p; ++j) {
        const double q = G[j * p + j];
        if (!(q >= floor) || !std::isfinite(q)) return false;
        smallest = std::min(smallest, q);
        ws.scale[j] = std::sqrt(q);
        ws.rhs[j] = table_rhs[cols[j]] / ws.scale[j];
    }
    for (size_t i = 0; i < p; ++i)
        for (size_t j = i; j < p; ++j) G[i * p + j] /= ws.scale[i] * ws.scale[j];
    if (!regression::cholesky_upper(G.data(), p, p)) return false;
    double* rinv = ws.rinv.data();
    for (size_t col = 0; col < p; ++col)
        regression::upper_inverse_column([&](size_t i, size_t j) { return G[i * p + j]; }, col,
                                         [&](size_t i) -> double& { return rinv[i * p + col]; });
    // |Z|_2 = |R|_2 <= |R|_F and |Z^+|_2 = |R^-1|_2 <= |R^-1|_F: an upper
    // bound on the condition number of the unit-column design. Each
    // Frobenius norm exceeds its 2-norm by up to sqrt(p), so the product is
    // at least p even for orthonormal columns: the bound is taken per
    // column, or wide, well-conditioned designs (a hundred lags of a long
    // series) would all go to the factorisation.
    double fr = 0.0, fi = 0.0;
    for (size_t i = 0; i < p; ++i)
        for (size_t j = i; j < p; ++j) {
            fr += G[i * p + j] * G[i * p + j];
            fi += rinv[i * p + j] * rinv[i * p + j];
        }
    if (!(std::sqrt(fr) * std::sqrt(fi) <= kFinalMaxCondition * static_cast<double>(p)))
        return false;

    // First solutions: y on every column; the last column on the others,
    // whose normal equations' right-hand side is that column of the Gram
    // matrix, R_11^T R_12.
    double* z = ws.coef.data();
    double* beta = ws.level_fit.data();
    std::copy(ws.rhs.begin(), ws.rhs.end(), z);
    gram_inverse_times(rinv, p, p, z, ws.tmp.data());
    for (size_t i = 0; i < last; ++i) {
        double s = 0.0;
        for (size_t l = 0; l <= i; ++l) s += G[l * p + i] * G[l * p + last];
        beta[i] = s;
    }
    gram_inverse_times(rinv, p, last, beta, ws.tmp.data());

    double ssr = 0.0, last_ssr = 0.0;
    const bool settled = refine(x, d, k, m, cols, ws, ssr, last_ssr);
    if (!settled || !std::isfinite(ssr) || !std::isfinite(last_ssr) || !(last_ssr > 0.0) ||
        !std::isfinite(z[last]))
        return false;
    // The level's residual is in unit-column terms, the response's in its own.
    const double root = std::sqrt(smallest);
    if (!(root * std::sqrt(ssr) >= floor) || !(root * std::sqrt(last_ssr) >= floor)) return false;
    // At the optimum the residual is orthogonal to the columns, so the last
    // corrections (below kSettled) move the sums of squares only to second
    // order. The variance of the last coefficient is s^2 times
    // [(Z^T Z)^-1]_last = 1 / |last column's residual on the others|^2.
    fit.ssr = ssr;
    fit.last_t = kNaN;
    const double df = static_cast<double>(m) - static_cast<double>(p);
    if (df > 0.0) {
        const double var = (1.0 / last_ssr) * (ssr / df);
        if (var > 0.0) fit.last_t = z[last] / std::sqrt(var);
    }
    return true;
}

namespace {

// The final regression from the table sums in ws.table, ws.table_rhs.
bool teststat_of_table(std::span<const double> x, std::span<const double> d, size_t k,
                       double& teststat, FinalWorkspace& ws) {
    const size_t p = k + 2;
    // Constant, lags, then the level.
    ws.cols.resize(p);
    ws.cols[0] = 0;
    for (size_t j = 1; j <= k; ++j) ws.cols[j] = 1 + j;
    ws.cols[p - 1] = 1;
    NormalFit fit;
    if (!fit_by_normal_equations(x, d, k, ws.table.data(), ws.table_rhs.data(), ws.cols, fit, ws))
        return false;
    teststat = fit.last_t;
    return true;
}

}  // namespace

bool final_teststat_from_table(std::span<const double> x, std::span<const double> d, size_t K,
                               const double* gram, const double* rhs, size_t k,
                               double& teststat, FinalWorkspace& ws) {
    const size_t pk = K + 2, p = k + 2;
    ws.table.resize(p * p);
    ws.table_rhs.resize(p);
    ws.tmp.resize(p);
    double* G = ws.table.data();
    double* g = ws.table_rhs.data();
    for (size_t a = 0; a < p; ++a) {
        for (size_t b = a; b < p; ++b) G[a * p + b] = gram[a * pk + b];
        g[a] = rhs[a];
    }
    // Rows t = k .. K - 1 of the narrower table: 1, x[t], d[t - 1] .. d[t - k]; response d[t].
    double* v = ws.tmp.data();
    for (size_t t = k; t < K; ++t) {
        v[0] = 1.0;
        v[1] = x[t];
        for (size_t j = 1; j <= k; ++j) v[1 + j] = d[t - j];
        for (size_t a = 0; a < p; ++a) {
            for (size_t b = a; b < p; ++b) G[a * p + b] += v[a] * v[b];
            g[a] += v[a] * d[t];
        }
    }
    return teststat_of_table(x, d, k, teststat, ws);
}

}  // namespace varlind::adf
