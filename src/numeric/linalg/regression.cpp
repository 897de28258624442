#include "linalg/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "constants.hpp"
#include "errors.hpp"
#include "simd.hpp"
#include "stats/stats.hpp"
#include "special/student_t.hpp"

namespace varlind::regression {
namespace {

// ---------------------------------------------------------------- straight lines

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

// ---------------------------------------------------------------- least squares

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

void jacobi_svd(MatrixRef a, ThinSvd& out, std::vector<double>& work) {
    const size_t m = a.rows, p = a.cols;
    if (m == 0 || p == 0) throw InternalError("jacobi_svd of an empty matrix");
    work.resize(m * p + p * p);
    double* w = work.data();
    double* v = w + m * p;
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
    std::vector<double> work;
    jacobi_svd(a, out, work);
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

namespace varlind::regression {
namespace {

// The autoregressive fit spends its time in two lag loops over the series,
// whose summation order is free; they are written with two-lane vectors and
// several independent partial sums, which the compiler does not do on its
// own without reassociating every other loop of the module.

// out[j] = sum_r v[r] * x[k - j + r] over r < m, for j = 0 .. k: the products
// of v with every lag column. Four lags at a time (the last group repeats
// lag k where it runs short), two partial sums each.
void lag_products(const double* x, size_t k, size_t m, const double* v, double* out) {
    for (size_t jb = 0; jb <= k; jb += 4) {
        const double* l0 = x + k - jb;
        const double* l1 = x + k - std::min(jb + 1, k);
        const double* l2 = x + k - std::min(jb + 2, k);
        const double* l3 = x + k - std::min(jb + 3, k);
        simd::Pair a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        size_t r = 0;
        for (; r + 4 <= m; r += 4) {
            const simd::Pair v0 = simd::load_pair(v + r), v1 = simd::load_pair(v + r + 2);
            a0 += v0 * simd::load_pair(l0 + r);
            b0 += v1 * simd::load_pair(l0 + r + 2);
            a1 += v0 * simd::load_pair(l1 + r);
            b1 += v1 * simd::load_pair(l1 + r + 2);
            a2 += v0 * simd::load_pair(l2 + r);
            b2 += v1 * simd::load_pair(l2 + r + 2);
            a3 += v0 * simd::load_pair(l3 + r);
            b3 += v1 * simd::load_pair(l3 + r + 2);
        }
        const simd::Pair sums[4] = {a0 + b0, a1 + b1, a2 + b2, a3 + b3};
        const double* lags[4] = {l0, l1, l2, l3};
        for (size_t t = 0; t < 4 && jb + t <= k; ++t) {
            double s = sums[t][0] + sums[t][1];
            for (size_t i = r; i < m; ++i) s += v[i] * lags[t][i];
            out[jb + t] = s;
        }
    }
}

// res[r] = x[k + r] - coef[0] - sum_j coef[j] x[k - j + r]: the residual of
// the design, eight rows at a time.
void lag_residual(const double* x, size_t k, size_t m, const double* coef, double* res) {
    size_t r = 0;
    for (; r + 8 <= m; r += 8) {
        const simd::Pair c0 = {coef[0], coef[0]};
        simd::Pair a0 = simd::load_pair(x + k + r) - c0, a1 = simd::load_pair(x + k + r + 2) - c0;
        simd::Pair a2 = simd::load_pair(x + k + r + 4) - c0, a3 = simd::load_pair(x + k + r + 6) - c0;
        for (size_t j = 1; j <= k; ++j) {
            const simd::Pair cj = {coef[j], coef[j]};
            const double* l = x + k - j + r;
            a0 -= cj * simd::load_pair(l);
            a1 -= cj * simd::load_pair(l + 2);
            a2 -= cj * simd::load_pair(l + 4);
            a3 -= cj * simd::load_pair(l + 6);
        }
        simd::store_pair(res + r, a0);
        simd::store_pair(res + r + 2, a1);
        simd::store_pair(res + r + 4, a2);
        simd::store_pair(res + r + 6, a3);
    }
    for (; r < m; ++r) {
        double a = x[k + r] - coef[0];
        for (size_t j = 1; j <= k; ++j) a -= coef[j] * x[k - j + r];
        res[r] = a;
    }
}

double sum4(const double* a, size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i];
        s1 += a[i + 1];
        s2 += a[i + 2];
        s3 += a[i + 3];
    }
    for (; i < n; ++i) s0 += a[i];
    return (s0 + s1) + (s2 + s3);
}

// Frobenius norms of the trailing (p-1) x (p-1) blocks of R and R^-1 (both
// upper triangular, row-major): their product bounds the condition number
// of the lag columns once the intercept is projected out.
double trailing_condition_bound(const double* r, const double* rinv, size_t p) {
    double a = 0.0, b = 0.0;
    for (size_t i = 1; i < p; ++i)
        for (size_t j = i; j < p; ++j) {
            a += r[i * p + j] * r[i * p + j];
            b += rinv[i * p + j] * rinv[i * p + j];
        }
    return std::sqrt(a) * std::sqrt(b);
}

// Bounds on the condition number of the unshifted design A = A' M, as
// given and with its columns scaled to unit norm (norm2[j] holds the
// squared norm of column j), from |A^+|_F = |M^-1 R^-1|_F (M^-1 subtracts c
// times the lag rows from the intercept row) and |A|_F, which is sqrt(p)
// once scaled.
struct ConditionBounds {
    double unscaled, scaled;
};

ConditionBounds unshifted_condition_bounds(const double* norm2, const double* rinv, size_t p,
                                           double c) {
    double frob2 = 0.0, inv2 = 0.0, scaled_inv2 = 0.0;
    for (size_t i = 0; i < p; ++i) frob2 += norm2[i];
    for (size_t j = 0; j < p; ++j) {
        double top = rinv[j];
        for (size_t i = 1; i < p; ++i) top -= c * rinv[i * p + j];
        inv2 += top * top;
        scaled_inv2 += norm2[0] * top * top;
        for (size_t i = 1; i < p; ++i) {
            const double e = rinv[i * p + j] * rinv[i * p + j];
            inv2 += e;
            scaled_inv2 += norm2[i] * e;
        }
    }
    return {std::sqrt(frob2) * std::sqrt(inv2),
            std::sqrt(static_cast<double>(p)) * std::sqrt(scaled_inv2)};
}

// y <- R^-1 R^-T y for the upper triangle R^-1 (p x p, row-major).
void gram_inverse_times(const double* rinv, size_t p, double* y, double* tmp) {
    for (size_t i = 0; i < p; ++i) {  // tmp = R^-T y
        double s = 0.0;
        for (size_t l = 0; l <= i; ++l) s += rinv[l * p + i] * y[l];
        tmp[i] = s;
    }
    for (size_t i = 0; i < p; ++i) {  // y = R^-1 tmp
        double s = 0.0;
        for (size_t l = i; l < p; ++l) s += rinv[i * p + l] * tmp[l];
        y[i] = s;
    }
}

}  // namespace

// The normal equations are formed for the series shifted by its mean c,
// which leaves the lag coefficients unchanged and keeps the lag products
// free of the cancellation a large level would cause; their Cholesky factor
// is then accurate to the conditioning of the lags themselves. It serves as
// the preconditioner of refinement steps on the residual of the unshifted
// design, so rounding in the shifted copy never reaches the solution.
//
// Coordinates: with A the unshifted design and A' the shifted one,
// A = A' M where M adds c times each lag coefficient to the intercept, so
// the solution x of A and x' of A' are related by x0 = x0' - c sum(x1..xk),
// and A'^T r = (g0, g1 - c g0, ..., gk - c g0) for g = A^T r.
bool autoregression_lstsq(std::span<const double> xs, size_t k, std::span<double> coef,
                          std::vector<double>& work) {
    const size_t n = xs.size();
    if (k == 0 || k >= n || n - k <= k || coef.size() != k + 1)
        throw InternalError("autoregression_lstsq: order outside 1 .. (n - 1) / 2");
    double c = 0.0;
    for (double v : xs) {
        if (!std::isfinite(v)) return false;
        c += v;
    }
    c /= static_cast<double>(n);
    const size_t m = n - k, p = k + 1;
    const double* x = xs.data();

    // shifted series (n) | gram (p x p) | rinv (p x p) | first row (p) | g (p)
    // | tmp (p) | residual (m)
    work.resize(n + 2 * p * p + 3 * p + m);
    double* xc = work.data();
    double* gram = xc + n;
    double* rinv = gram + p * p;
    double* first = rinv + p * p;
    double* g = first + p;
    double* tmp = g + p;
    double* res = tmp + p;
    for (size_t i = 0; i < n; ++i) xc[i] = x[i] - c;

    // Lag column i is xc[k-i .. k-i+m-1] (lag 0 is the response). Products of
    // lags i+1 and j+1 follow from those of i and j by moving the window one
    // step back: add the pair entering at the front, drop the pair leaving at
    // the back. Sums of the lags likewise.
    lag_products(xc, k, m, xc + k, first);
    double lag_sum = sum4(xc + k, m);  // of lag 0
    coef[0] = lag_sum;
    for (size_t j = 1; j <= k; ++j) coef[j] = first[j];
    gram[0] = static_cast<double>(m);
    for (size_t j = 1; j <= k; ++j) {
        lag_sum = lag_sum + xc[k - j] - xc[n - j];
        gram[j] = gram[j * p] = lag_sum;
    }
    for (size_t d = 0; d <= k; ++d) {  // diagonal d of the lag products
        double prod = first[d];
        for (size_t i = 0; i + d < k; ++i) {
            // lags (i, i + d) -> (i + 1, i + d + 1)
            prod = prod + xc[k - i - 1] * xc[k - i - d - 1] - xc[n - 1 - i] * xc[n - 1 - i - d];
            gram[(i + 1) * p + (i + d + 1)] = gram[(i + d + 1) * p + (i + 1)] = prod;
        }
    }

    // Squared column norms of the unshifted design, from the shifted lag
    // sums and products: |lag + c|^2 = |lag|^2 + 2 c sum(lag) + m c^2.
    double* norm2 = g;
    norm2[0] = static_cast<double>(m);
    for (size_t j = 1; j <= k; ++j)
        norm2[j] = gram[j * p + j] + 2.0 * c * gram[j] + static_cast<double>(m) * c * c;

    // Cholesky gram = R^T R, R upper, overwriting the upper triangle.
    for (size_t i = 0; i < p; ++i) {
        double dsum = gram[i * p + i];
        for (size_t l = 0; l < i; ++l) dsum -= gram[l * p + i] * gram[l * p + i];
        if (!(dsum > 0.0) || !std::isfinite(dsum)) return false;
        const double rii = std::sqrt(dsum);
        gram[i * p + i] = rii;
        for (size_t j = i + 1; j < p; ++j) {
            double s = gram[i * p + j];
            for (size_t l = 0; l < i; ++l) s -= gram[l * p + i] * gram[l * p + j];
            gram[i * p + j] = s / rii;
        }
    }
    for (size_t col = 0; col < p; ++col) {
        rinv[col * p + col] = 1.0 / gram[col * p + col];
        for (size_t u = col; u-- > 0;) {
            double s = 0.0;
            for (size_t l = u + 1; l <= col; ++l) s += gram[u * p + l] * rinv[l * p + col];
            rinv[u * p + col] = -s / gram[u * p + u];
        }
        for (size_t u = col + 1; u < p; ++u) rinv[u * p + col] = 0.0;
    }
    if (!(trailing_condition_bound(gram, rinv, p) <= kAutoregressionMaxCondition)) return false;
    const ConditionBounds bounds = unshifted_condition_bounds(norm2, rinv, p, c);
    if (!(bounds.scaled <= kAutoregressionMaxScaledCondition) ||
        !(bounds.unscaled <= kAutoregressionMaxUnscaledCondition))
        return false;

    // First solution, for the shifted response; back to unshifted
    // coordinates (the shift of the response moves the intercept by c).
    gram_inverse_times(rinv, p, coef.data(), tmp);
    double lag_total = 0.0;
    for (size_t j = 1; j <= k; ++j) lag_total += coef[j];
    coef[0] = (coef[0] + c) - c * lag_total;

    double scale = 0.0;
    for (int step = 0; step < kAutoregressionRefinements; ++step) {
        lag_residual(x, k, m, coef.data(), res);
        lag_products(x, k, m, res, g);
        g[0] = sum4(res, m);
        for (size_t j = 1; j <= k; ++j) g[j] -= c * g[0];
        gram_inverse_times(rinv, p, g, tmp);
        double moved = 0.0;
        for (size_t j = 1; j <= k; ++j) moved += g[j];
        g[0] -= c * moved;
        scale = 0.0;
        double change = 0.0;
        for (size_t j = 0; j < p; ++j) {
            coef[j] += g[j];
            change = std::max(change, std::fabs(g[j]));
            scale = std::max(scale, std::fabs(coef[j]));
        }
        if (!(change <= kAutoregressionSettled * scale)) {
            if (step + 1 == kAutoregressionRefinements) return false;
            continue;
        }
        break;
    }
    for (size_t j = 0; j < p; ++j)
        if (!std::isfinite(coef[j])) return false;
    return true;
}

}  // namespace varlind::regression
