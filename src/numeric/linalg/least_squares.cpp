/*
 * Fits ordinary least squares through one of two routes. When p <= m it tries Householder QR; if
 * that fails it scales each column of x to unit norm and solves through the truncated SVD. Either
 * route leaves the scaled solution in ws.r and the Gram diagonal in ws.w. ols then unscales these
 * into coefficients, computes the residual sum of squares on the unscaled design, and forms t
 * values with s2 = ssr / (m - rank).
 */
#include "numeric/linalg/least_squares.hpp"

#include <algorithm>
#include <cmath>

#include "base/constants.hpp"
#include "numeric/linalg/jacobi_svd.hpp"

namespace varlind::regression {
namespace {

// The QR route: false when a column vanishes, a diagonal element of R is
// negligible against the largest, or a result is not finite; the design is
// then solved through the SVD.
bool qr_route(MatrixRef x, std::span<const double> y, OlsWorkspace& ws) {
    const size_t m = x.rows, p = x.cols;
    HouseholderQr& f = ws.qr;
    f.reset(m, p, y.data());
    for (size_t i = 0; i < m; ++i) {
        double* row = f.row(i);
        std::copy(x.data + i * p, x.data + (i + 1) * p, row);
        std::fill(row + p, row + f.stride, 0.0);
    }
    qr_factor(f);
    if (f.done < p) return false;
    qr_inverse(f, p);
    return solve_leading(f, p, ws.r.data(), ws.w.data());
}

}  // namespace

bool ols(MatrixRef x, std::span<const double> y, OlsFit& fit, OlsWorkspace& ws) {
    const size_t m = x.rows, p = x.cols;
    if (y.size() != m || m == 0 || p == 0) return false;
    ws.scale.resize(p);
    ws.r.resize(p);
    ws.w.resize(p);
    double* r = ws.r.data();
    double* w = ws.w.data();

    size_t rank = p;
    // Designs with more columns than rows skip QR and go straight to the SVD.
    if (p <= m && qr_route(x, y, ws)) {
        std::copy(ws.qr.scale.begin(), ws.qr.scale.begin() + p, ws.scale.begin());
    } else {
        // The scaled design, column-major, for the rotations of the SVD.
        ws.z.resize(m * p);
        for (size_t j = 0; j < p; ++j) {
            double q = 0.0;
            for (size_t i = 0; i < m; ++i) q += x(i, j) * x(i, j);
            const double root = std::sqrt(q);
            // A zero column, or one whose norm overflows, keeps scale 1 and so enters z unchanged.
            // For example, column (3, 4) gets scale 5 and z = (0.6, 0.8).
            ws.scale[j] = (q == 0.0 || !std::isfinite(root)) ? 1.0 : root;
            for (size_t i = 0; i < m; ++i) ws.z[j * m + i] = x(i, j) / ws.scale[j];
        }
        if (!svd_solve_columns(ws.z.data(), y, m, p, m, r, w, rank, ws.svd)) return false;
    }

    fit.coefficients.resize(p);
    // z = x / scale, so r = 10 with scale 5 gives coefficient 2.
    for (size_t j = 0; j < p; ++j) fit.coefficients[j] = r[j] / ws.scale[j];
    double ssr = 0.0;
    for (size_t i = 0; i < m; ++i) {
        double f = 0.0;
        for (size_t j = 0; j < p; ++j) f += x(i, j) * fit.coefficients[j];
        const double d = y[i] - f;
        ssr += d * d;
    }
    fit.ssr = ssr;
    fit.nobs = m;
    fit.rank = rank;
    fit.tvalues.assign(p, kNaN);
    const double df = static_cast<double>(m) - static_cast<double>(rank);
    // When the rank equals m there are no degrees of freedom left, and every t value stays NaN.
    if (df > 0.0) {
        const double s2 = ssr / df;
        for (size_t j = 0; j < p; ++j) {
            const double var = w[j] * s2;
            if (var > 0.0) fit.tvalues[j] = r[j] / std::sqrt(var);
        }
    }
    return true;
}

std::optional<OlsFit> ols(MatrixRef x, std::span<const double> y) {
    OlsFit fit;
    OlsWorkspace ws;
    if (!ols(x, y, fit, ws)) return std::nullopt;
    return fit;
}

}  // namespace varlind::regression
