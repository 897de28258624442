#include "fits/adf_final.hpp"

#include <algorithm>
#include <cmath>

#include "constants.hpp"
#include "fits/adf_screen.hpp"
#include "linalg/cholesky.hpp"
#include "linalg/triangular.hpp"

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

// The 2-norm of an upper triangle T (row-major, row stride p) by power
// iteration on T^T T: a lower bound that comes within a few per cent after
// these many steps on the well-conditioned triangles that pass the bound;
// the refinement's own convergence test catches the rest.
double triangle_norm(const double* t, size_t p, double* v, double* u) {
    for (size_t j = 0; j < p; ++j) v[j] = 1.0 / std::sqrt(static_cast<double>(p));
    double norm2 = 0.0;
    for (int it = 0; it < 30; ++it) {
        for (size_t i = 0; i < p; ++i) {  // u = T v
            double s = 0.0;
            for (size_t j = i; j < p; ++j) s += t[i * p + j] * v[j];
            u[i] = s;
        }
        for (size_t j = 0; j < p; ++j) {  // v = T^T u
            double s = 0.0;
            for (size_t i = 0; i <= j; ++i) s += t[i * p + j] * u[i];
            v[j] = s;
        }
        double len = 0.0;
        for (size_t j = 0; j < p; ++j) len += v[j] * v[j];
        len = std::sqrt(len);
        if (!(len > 0.0) || !std::isfinite(len)) return len;
        norm2 = len;
        for (size_t j = 0; j < p; ++j) v[j] /= len;
    }
    return std::sqrt(norm2);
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

// Refinement of both fits (y on every column, z on all but the last), from
// the first solutions in ws.coef and ws.level_fit: residuals row by row,
// their products with the columns, and the corrections through the factor.
// The residual sums of squares of the last pass; whether it settled.
bool refine(std::span<const double> x, std::span<const double> d, size_t k, size_t m,
            std::span<const size_t> cols, FinalWorkspace& ws, double& ssr, double& last_ssr) {
    const size_t p = cols.size(), last = p - 1;
    const double* rinv = ws.rinv.data();
    double* z = ws.coef.data();
    double* beta = ws.level_fit.data();
    const double* sc = ws.scale.data();
    double* row = ws.row.data();
    double* hy = ws.hy.data();
    double* hl = ws.hl.data();
    auto value = [&](size_t c, size_t i) {
        return c == 0 ? 1.0 : c == 1 ? x[k + i] : d[k + i - (c - 1)];
    };
    bool settled = false;
    for (int pass = 0; pass < kMaxRefinements && !settled; ++pass) {
        std::fill(hy, hy + p, 0.0);
        std::fill(hl, hl + p, 0.0);
        ssr = last_ssr = 0.0;
        for (size_t i = 0; i < m; ++i) {
            for (size_t j = 0; j < p; ++j) row[j] = value(cols[j], i) / sc[j];
            double fy = 0.0, fl = 0.0;
            for (size_t j = 0; j < last; ++j) {
                fy += row[j] * z[j];
                fl += row[j] * beta[j];
            }
            const double ry = d[k + i] - (fy + row[last] * z[last]);
            const double rl = row[last] - fl;
            for (size_t j = 0; j < p; ++j) hy[j] += row[j] * ry;
            for (size_t j = 0; j < last; ++j) hl[j] += row[j] * rl;
            ssr += ry * ry;
            last_ssr += rl * rl;
        }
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
    ws.tmp.resize(p);
    // The column of interest goes last, so that the leading block of the
    // factor is that of the other columns.
    std::vector<double>& G = ws.gram;
    for (size_t i = 0; i < p; ++i)
        for (size_t j = i; j < p; ++j) {
            const size_t a = cols[i], b = cols[j];
            G[i * p + j] = table[std::min(a, b) * tp + std::max(a, b)];
        }
    for (size_t j = 0; j < p; ++j) {
        const double q = G[j * p + j];
        if (!(q > 0.0) || !std::isfinite(q)) return false;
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
    // |Z|_2 = |R|_2 and |Z^+|_2 = |R^-1|_2, with some margin on the estimates.
    const double condition = triangle_norm(G.data(), p, ws.hy.data(), ws.hl.data()) *
                             triangle_norm(rinv, p, ws.hy.data(), ws.hl.data());
    if (!(1.5 * condition <= kFinalMaxCondition)) return false;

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

bool final_teststat_by_normal_equations(std::span<const double> x, std::span<const double> d,
                                        size_t k, size_t block, double& teststat,
                                        FinalWorkspace& ws) {
    const size_t p = k + 2;
    ws.table.resize(p * p);
    ws.table_rhs.resize(p);
    ws.first.resize(k + 1);
    (void)form_table_gram(SearchTable{x, d, k, block}, ws.table.data(), ws.table_rhs.data(),
                          ws.first.data());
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

}  // namespace varlind::adf
