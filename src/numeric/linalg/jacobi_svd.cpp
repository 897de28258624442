#include "numeric/linalg/jacobi_svd.hpp"

#include <algorithm>
#include <cmath>

#include "base/constants.hpp"
#include "base/errors.hpp"

namespace varlind::regression {
namespace {

// The solvers work on column-major copies (column j of an m-row buffer
// starts at j * m) so that every column sum and rotation runs over
// contiguous memory; the arithmetic and its order are the same as on the
// row-major matrix, element for element.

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

// (a, b) <- (c a - s b, s a + c b), element by element from the old values.
void rotate(double* a, double* b, size_t n, double c, double s) {
    for (size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        a[i] = c * x - s * y;
        b[i] = s * x + c * y;
    }
}

// The three sums of a pair of columns: alpha = |a|^2, beta = |b|^2,
// gamma = a . b, each over the rows in order.
struct PairSums {
    double alpha = 0.0, beta = 0.0, gamma = 0.0;

    void add(double a, double b) {
        alpha += a * a;
        beta += b * b;
        gamma += a * b;
    }
};

PairSums pair_sums(const double* a, const double* b, size_t m) {
    PairSums s;
    for (size_t i = 0; i < m; ++i) s.add(a[i], b[i]);
    return s;
}

// One-sided Jacobi: rotates pairs of columns of w (m x p) until all pairs
// are orthogonal, accumulating the rotations into v (p x p, the identity on
// entry). The pairs (j, k) of a sweep share column j, so the rotation of
// one pair also forms the sums of the next, (j, k + 1), from the rotated
// column: the same sums in the same order, one pass over the rows instead
// of two.
void orthogonalize_columns(double* w, size_t m, size_t p, double* v) {
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        double off = 0.0;
        for (size_t j = 0; j + 1 < p; ++j) {
            double* wj = w + j * m;
            PairSums sums = pair_sums(wj, w + (j + 1) * m, m);
            for (size_t k = j + 1; k < p; ++k) {
                double* wk = w + k * m;
                double* next = k + 1 < p ? w + (k + 1) * m : nullptr;
                const double alpha = sums.alpha, beta = sums.beta, gamma = sums.gamma;
                bool rotated = false;
                if (gamma != 0.0 && alpha * beta != 0.0) {
                    const double g = std::sqrt(alpha * beta);
                    if (!(1e-17 * g >= std::fabs(gamma))) {
                        const double ratio = std::fabs(gamma) / g;
                        if (ratio > off) off = ratio;  // a NaN ratio leaves off as it is
                        const double zeta = (beta - alpha) / (gamma + gamma);
                        // The sign bit decides, so a zeta of -0 rotates the other way.
                        const double sg =
                            std::isnan(zeta) ? kNaN : (std::signbit(zeta) ? -1.0 : 1.0);
                        const double t = sg / (std::sqrt(zeta * zeta + 1.0) + std::fabs(zeta));
                        const double c = 1.0 / std::sqrt(t * t + 1.0);
                        const double s = t * c;
                        sums = PairSums{};
                        for (size_t i = 0; i < m; ++i) {
                            const double a = wj[i], b = wk[i];
                            wj[i] = c * a - s * b;
                            wk[i] = s * a + c * b;
                            if (next) sums.add(wj[i], next[i]);
                        }
                        rotate(v + j * p, v + k * p, p, c, s);
                        rotated = true;
                    }
                }
                if (!rotated && next) sums = pair_sums(wj, next, m);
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
}  // namespace

void jacobi_svd(MatrixRef a, ThinSvd& out, SvdWorkspace& work) {
    const size_t m = a.rows, p = a.cols;
    if (m == 0 || p == 0) throw InternalError("jacobi_svd of an empty matrix");
    work.reset(m, p);
    double* w = work.columns.data();
    double* v = work.rotations.data();
    load_columns(a, w);
    load_identity(v, p);
    orthogonalize_columns(w, m, p, v);
    out.s.resize(p);
    column_norms(w, m, p, out.s.data());
    out.u.reset(m, p);
    out.v.reset(p, p);
    for (size_t j = 0; j < p; ++j) {
        const double* wj = w + j * m;
        // sqrt of a positive sum is positive, so this is the test q > 0.
        if (out.s[j] > 0.0)
            for (size_t i = 0; i < m; ++i) out.u(i, j) = wj[i] / out.s[j];
        for (size_t i = 0; i < p; ++i) out.v(i, j) = v[j * p + i];
    }
}

ThinSvd jacobi_svd(MatrixRef a) {
    ThinSvd out;
    SvdWorkspace work;
    jacobi_svd(a, out, work);
    return out;
}

namespace {

// The wide case through the SVD of A^T = U' S V'^T (its m columns rotated,
// m x m rotations): A = V' S U'^T, so the minimum-norm solution over the
// kept singular values is sum_i u'_i (v'_i . b) / s_i.
void wide_lstsq(MatrixRef a, std::span<const double> b, double rcond, std::span<double> x,
                SvdWorkspace& work) {
    const size_t m = a.rows, p = a.cols;
    work.reset(p, m);  // m columns (the rows of A) of p values
    double* w = work.columns.data();
    double* v = work.rotations.data();
    double* sigma = work.sigma.data();
    std::copy(a.data, a.data + m * p, w);
    // A column whose sum of squares is 0 (its entries too small to square)
    // never rotates in the column route and so takes no part in the
    // solution: here it is left out of the rows, for the same coefficient 0.
    for (size_t j = 0; j < p; ++j) {
        double q = 0.0;
        for (size_t i = 0; i < m; ++i) q += w[i * p + j] * w[i * p + j];
        if (q == 0.0)
            for (size_t i = 0; i < m; ++i) w[i * p + j] = 0.0;
    }
    load_identity(v, m);
    orthogonalize_columns(w, p, m, v);
    column_norms(w, p, m, sigma);
    std::fill(x.begin(), x.end(), 0.0);
    const double smax = largest(sigma, m);
    if (!(smax > 0.0) || std::isinf(smax)) return;
    for (size_t i = 0; i < m; ++i) {
        if (rcond * smax >= sigma[i]) continue;
        const double* vi = v + i * m;
        double c = 0.0;
        for (size_t k = 0; k < m; ++k) c += vi[k] * b[k];
        const double f = c / sigma[i] / sigma[i];
        const double* wi = w + i * p;
        for (size_t j = 0; j < p; ++j) x[j] = wi[j] * f + x[j];
    }
}

// Designs this much wider than tall are solved through their transpose: the
// rotations then pair the m rows instead of the p columns, O(m^2 p) a sweep
// instead of O(m p^2). Narrower ones keep the column rotations.
bool solve_wide(size_t m, size_t p) { return p > m && p > 32; }

}  // namespace

bool svd_lstsq(MatrixRef a, std::span<const double> b, double rcond, std::span<double> x,
               SvdWorkspace& work) {
    const size_t m = a.rows, p = a.cols;
    if (b.size() != m || m == 0 || p == 0) return false;
    if (x.size() != p) throw InternalError("svd_lstsq: solution span of the wrong size");
    if (solve_wide(m, p)) {
        wide_lstsq(a, b, rcond, x, work);
        return true;
    }
    work.reset(m, p);
    double* w = work.columns.data();
    double* v = work.rotations.data();
    double* sigma = work.sigma.data();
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
    std::vector<double> x(a.cols);
    SvdWorkspace work;
    if (!svd_lstsq(a, b, rcond, x, work)) return std::nullopt;
    return x;
}

bool svd_solve_columns(const double* z, std::span<const double> y, size_t m, size_t p,
                       size_t rows, double* r, double* w, size_t& rank,
                       SvdWorkspace& work) {
    work.reset(m, p);
    double* wm = work.columns.data();
    double* v = work.rotations.data();
    double* sigma = work.sigma.data();
    std::copy(z, z + m * p, wm);
    load_identity(v, p);
    orthogonalize_columns(wm, m, p, v);
    column_norms(wm, m, p, sigma);
    const double smax = largest(sigma, p);
    if (!(smax > 0.0) || std::isinf(smax)) return false;
    const double tol = (static_cast<double>(std::max(rows, p)) * kEpsilon) * smax;
    std::fill(r, r + p, 0.0);
    std::fill(w, w + p, 0.0);
    rank = 0;
    for (size_t i = 0; i < p; ++i) {
        const double s = sigma[i];
        if (!(s > tol)) continue;
        const double f = u_dot(wm + i * m, s, y.data(), m) / s;
        const double* vi = v + i * p;
        for (size_t j = 0; j < p; ++j) {
            r[j] = f * vi[j] + r[j];
            const double t = vi[j] / s;
            w[j] = t * t + w[j];
        }
        ++rank;
    }
    return true;
}

}  // namespace varlind::regression
