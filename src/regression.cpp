#include "regression.hpp"

#include <algorithm>
#include <cmath>

#include "constants.hpp"
#include "errors.hpp"

namespace varlind::regression {
namespace {

// The solvers work on column-major copies (column j of an m-row buffer
// starts at j * m) so that every column sum and rotation runs over
// contiguous memory; the arithmetic and its order are those of the row-major
// description, element for element.

constexpr int kMaxSweeps = 60;

void load_columns(MatrixRef a, double* w) {
    const size_t m = a.rows, p = a.cols;
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < p; ++j) w[j * m + i] = a(i, j);
}

void load_identity(double* v, size_t p) {
    std::fill(v, v + p * p, 0.0);
    for (size_t j = 0; j < p; ++j) v[j * p + j] = 1.0;
}

double sum_of_squares(const double* a, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += a[i] * a[i];
    return s;
}

double dot(const double* a, const double* b, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// (a, b) <- (c a - s b, s a + c b), element by element from the old values.
void rotate(double* a, double* b, size_t n, double c, double s) {
    for (size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        a[i] = c * x - s * y;
        b[i] = s * x + c * y;
    }
}

// One-sided Jacobi: rotates pairs of columns of w (m x p) until all pairs
// are orthogonal, accumulating the rotations into v (p x p, the identity on
// entry).
void orthogonalize_columns(double* w, size_t m, size_t p, double* v) {
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        double off = 0.0;
        for (size_t j = 0; j + 1 < p; ++j) {
            for (size_t k = j + 1; k < p; ++k) {
                double* wj = w + j * m;
                double* wk = w + k * m;
                double alpha = 0.0, beta = 0.0, gamma = 0.0;
                for (size_t i = 0; i < m; ++i) {
                    alpha += wj[i] * wj[i];
                    beta += wk[i] * wk[i];
                    gamma += wj[i] * wk[i];
                }
                if (gamma == 0.0 || alpha * beta == 0.0) continue;
                const double g = std::sqrt(alpha * beta);
                if (1e-17 * g >= std::fabs(gamma)) continue;
                const double ratio = std::fabs(gamma) / g;
                if (ratio > off) off = ratio;  // a NaN ratio leaves off as it is
                const double zeta = (beta - alpha) / (gamma + gamma);
                // The sign bit decides, so a zeta of -0 rotates the other way.
                const double sg = std::isnan(zeta) ? kNaN : (std::signbit(zeta) ? -1.0 : 1.0);
                const double t = sg / (std::sqrt(zeta * zeta + 1.0) + std::fabs(zeta));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                rotate(wj, wk, m, c, s);
                rotate(v + j * p, v + k * p, p, c, s);
            }
        }
        if (off < 1e-15) break;
    }
}

void column_norms(const double* w, size_t m, size_t p, double* sigma) {
    for (size_t j = 0; j < p; ++j) sigma[j] = std::sqrt(sum_of_squares(w + j * m, m));
}

// Largest singular value, NaN values ignored, 0 when there is none.
double largest(const double* sigma, size_t p) {
    double smax = 0.0;
    for (size_t j = 0; j < p; ++j)
        if (sigma[j] > smax) smax = sigma[j];
    return smax;
}

// sum_k U[k][i] * b[k], with column i of U formed from the rotated column
// i of w and its norm (all zeros when the norm is not positive).
double u_dot(const double* wi, double sigma, const double* b, size_t m) {
    double c = 0.0;
    if (sigma > 0.0) {
        for (size_t k = 0; k < m; ++k) c += (wi[k] / sigma) * b[k];
    } else {
        for (size_t k = 0; k < m; ++k) c += 0.0 * b[k];
    }
    return c;
}

// Householder QR of the scaled design z (m x p, p <= m) applied to y, then
// the solution r and the diagonal w of (R^T R)^-1. False when a column
// vanishes, a diagonal element of R is negligible against the largest, or a
// result is not finite: the design is then solved through the SVD.
struct QrBuffers {
    double* r_mat;  // m x p
    double* c;      // m
    double* h;      // m, the Householder vector
    double* rinv;   // p x p
};

bool qr_solve(const double* z, std::span<const double> y, size_t m, size_t p, QrBuffers buf,
              double* r, double* w) {
    double* R = buf.r_mat;
    double* c = buf.c;
    double* h = buf.h;
    std::copy(z, z + m * p, R);
    std::copy(y.begin(), y.end(), c);
    for (size_t l = 0; l < p; ++l) {
        double* rl = R + l * m;
        const double q = sum_of_squares(rl + l, m - l);
        const double root = std::sqrt(q);
        if (q == 0.0 || !std::isfinite(root)) return false;
        std::copy(rl + l, rl + m, h + l);
        h[l] = rl[l] > 0.0 ? rl[l] + root : rl[l] - root;
        const double len = sum_of_squares(h + l, m - l);
        if (len > 0.0) {
            for (size_t col = l; col < p; ++col) {
                double* rc = R + col * m;
                const double nn = dot(h + l, rc + l, m - l);
                const double f = (nn + nn) / len;
                for (size_t i = l; i < m; ++i) rc[i] = rc[i] - f * h[i];
            }
            const double qc = dot(h + l, c + l, m - l);
            const double sc = qc * 2.0 / len;
            for (size_t i = l; i < m; ++i) c[i] = c[i] - h[i] * sc;
        }
    }
    auto at = [&](size_t i, size_t k) { return R[k * m + i]; };

    double biggest = 0.0;
    for (size_t i = 0; i < p; ++i)
        if (std::fabs(at(i, i)) > biggest) biggest = std::fabs(at(i, i));
    if (std::isinf(biggest)) return false;
    const double tol = ((static_cast<double>(m) * biggest) * kEpsilon) * 100.0;
    for (size_t i = 0; i < p; ++i) {
        const double d = std::fabs(at(i, i));
        if (d <= tol || std::isnan(d)) return false;
    }

    for (size_t i = p; i-- > 0;) {
        double s = 0.0;
        for (size_t k = i + 1; k < p; ++k) s += at(i, k) * r[k];
        r[i] = (c[i] - s) / at(i, i);
    }
    // Inverse of the triangle, column by column (rinv is column-major; its
    // lower part is never read).
    double* rinv = buf.rinv;
    for (size_t col = 0; col < p; ++col) {
        double* ri = rinv + col * p;
        ri[col] = 1.0 / at(col, col);
        for (size_t u = col; u-- > 0;) {
            double s = 0.0;
            for (size_t k = u + 1; k <= col; ++k) s += at(u, k) * ri[k];
            ri[u] = -s / at(u, u);
        }
    }
    for (size_t i = 0; i < p; ++i) {
        double s = 0.0;
        for (size_t k = i; k < p; ++k) s += rinv[k * p + i] * rinv[k * p + i];
        w[i] = s;
    }
    for (size_t i = 0; i < p; ++i)
        if (!std::isfinite(r[i]) || !std::isfinite(w[i])) return false;
    return true;
}

// Truncated-SVD solution of the scaled design z with the diagonal w of the
// pseudo-inverse's Gram matrix; false when the largest singular value is 0
// or not finite.
struct SvdBuffers {
    double* w_mat;  // m x p
    double* v;      // p x p
    double* sigma;  // p
};

bool svd_solve(const double* z, std::span<const double> y, size_t m, size_t p, SvdBuffers buf,
               double* r, double* w, size_t& rank) {
    std::copy(z, z + m * p, buf.w_mat);
    load_identity(buf.v, p);
    orthogonalize_columns(buf.w_mat, m, p, buf.v);
    column_norms(buf.w_mat, m, p, buf.sigma);
    const double smax = largest(buf.sigma, p);
    if (!(smax > 0.0) || std::isinf(smax)) return false;
    const double tol = (static_cast<double>(std::max(m, p)) * kEpsilon) * smax;
    std::fill(r, r + p, 0.0);
    std::fill(w, w + p, 0.0);
    rank = 0;
    for (size_t i = 0; i < p; ++i) {
        const double sigma = buf.sigma[i];
        if (!(sigma > tol)) continue;
        const double f = u_dot(buf.w_mat + i * m, sigma, y.data(), m) / sigma;
        const double* vi = buf.v + i * p;
        for (size_t j = 0; j < p; ++j) {
            r[j] = f * vi[j] + r[j];
            const double t = vi[j] / sigma;
            w[j] = t * t + w[j];
        }
        ++rank;
    }
    return true;
}

}  // namespace

ThinSvd jacobi_svd(MatrixRef a) {
    const size_t m = a.rows, p = a.cols;
    if (m == 0 || p == 0) throw InternalError("jacobi_svd of an empty matrix");
    std::vector<double> w(m * p), v(p * p);
    load_columns(a, w.data());
    load_identity(v.data(), p);
    orthogonalize_columns(w.data(), m, p, v.data());
    ThinSvd out;
    out.s.resize(p);
    column_norms(w.data(), m, p, out.s.data());
    out.u.reset(m, p);
    out.v.reset(p, p);
    for (size_t j = 0; j < p; ++j) {
        const double* wj = w.data() + j * m;
        // sqrt of a positive sum is positive, so this is the test q > 0.
        if (out.s[j] > 0.0)
            for (size_t i = 0; i < m; ++i) out.u(i, j) = wj[i] / out.s[j];
        for (size_t i = 0; i < p; ++i) out.v(i, j) = v[j * p + i];
    }
    return out;
}

bool svd_lstsq(MatrixRef a, std::span<const double> b, double rcond, std::span<double> x,
               std::vector<double>& work) {
    const size_t m = a.rows, p = a.cols;
    if (b.size() != m || m == 0 || p == 0) return false;
    if (x.size() != p) throw InternalError("svd_lstsq: solution span of the wrong size");
    work.resize(m * p + p * p + p);
    double* w = work.data();
    double* v = w + m * p;
    double* sigma = v + p * p;
    load_columns(a, w);
    load_identity(v, p);
    orthogonalize_columns(w, m, p, v);
    column_norms(w, m, p, sigma);
    std::fill(x.begin(), x.end(), 0.0);
    const double smax = largest(sigma, p);
    if (!(smax > 0.0) || std::isinf(smax)) return true;
    for (size_t i = 0; i < p; ++i) {
        if (rcond * smax >= sigma[i]) continue;
        const double f = u_dot(w + i * m, sigma[i], b.data(), m) / sigma[i];
        const double* vi = v + i * p;
        for (size_t j = 0; j < p; ++j) x[j] = vi[j] * f + x[j];
    }
    return true;
}

std::optional<std::vector<double>> svd_lstsq(MatrixRef a, std::span<const double> b,
                                             double rcond) {
    std::vector<double> x(a.cols), work;
    if (!svd_lstsq(a, b, rcond, x, work)) return std::nullopt;
    return x;
}

bool ols(MatrixRef x, std::span<const double> y, OlsFit& fit, std::vector<double>& work) {
    const size_t m = x.rows, p = x.cols;
    if (y.size() != m || m == 0 || p == 0) return false;

    // scale | z | working m x p | c | h | r | w | p x p (R^-1 or V) | sigma
    work.resize(2 * m * p + 2 * m + p * p + 4 * p);
    double* scale = work.data();
    double* z = scale + p;
    double* mat = z + m * p;
    double* c = mat + m * p;
    double* h = c + m;
    double* r = h + m;
    double* w = r + p;
    double* pp = w + p;
    double* sigma = pp + p * p;

    for (size_t j = 0; j < p; ++j) {
        double q = 0.0;
        for (size_t i = 0; i < m; ++i) q += x(i, j) * x(i, j);
        const double root = std::sqrt(q);
        scale[j] = (q == 0.0 || !std::isfinite(root)) ? 1.0 : root;
        for (size_t i = 0; i < m; ++i) z[j * m + i] = x(i, j) / scale[j];
    }

    size_t rank = p;
    const bool by_qr = p <= m && qr_solve(z, y, m, p, QrBuffers{mat, c, h, pp}, r, w);
    if (!by_qr && !svd_solve(z, y, m, p, SvdBuffers{mat, pp, sigma}, r, w, rank))
        return false;

    fit.coefficients.resize(p);
    for (size_t j = 0; j < p; ++j) fit.coefficients[j] = r[j] / scale[j];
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
    std::vector<double> work;
    if (!ols(x, y, fit, work)) return std::nullopt;
    return fit;
}

}  // namespace varlind::regression
