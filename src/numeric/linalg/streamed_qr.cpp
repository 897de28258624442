/*
 * Keeps a Householder QR of a design whose rows arrive one at a time. add_row copies each row into
 * a column-strided block of kBlock rows. fold runs when the block fills, or from finish for a
 * partial block. It reflects the held rows into the triangle r_, and the responses into c_ and
 * beyond_. reset starts empty; reset_from keeps the leading q columns of an existing factorisation
 * and moves the dropped part of Q^T y into beyond_. The free functions then read R and Q^T y for
 * back substitution, a scaled condition estimate, and fits of a leading block by QR or by SVD of
 * that block.
 */
#include "numeric/linalg/streamed_qr.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/constants.hpp"
#include "numeric/linalg/jacobi_svd.hpp"
#include "numeric/linalg/matrix.hpp"
#include "numeric/linalg/triangular.hpp"
#include "base/simd.hpp"

// The four-lane types are passed between inlined helpers only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace varlind::regression {
namespace {

using V = simd::Lanes;
using simd::kLanes;


// The fold's sums run over at most one block of rows, so their order is
// free: two four-lane partial sums.
[[gnu::always_inline]] inline double dot(const double* a, const double* b, size_t n) {
    // Two independent accumulators each take kLanes products per step; the tail of fewer than 2 *
    // kLanes elements is added one at a time after the lane sums are combined.
    V s0 = {}, s1 = {};
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        s0 += simd::loaded(a + i) * simd::loaded(b + i);
        s1 += simd::loaded(a + i + kLanes) * simd::loaded(b + i + kLanes);
    }
    const V s = s0 + s1;
    double t = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) t += a[i] * b[i];
    return t;
}

[[gnu::always_inline]] inline void subtract_multiple(double* a, const double* v, double f,
                                                     size_t n) {
    const V fv = {f, f, f, f};
    size_t i = 0;
    // Whole lanes first, then the remaining elements one by one, so any n, 0 included, is handled.
    for (; i + kLanes <= n; i += kLanes) simd::store(a + i, simd::loaded(a + i) - fv * simd::loaded(v + i));
    for (; i < n; ++i) a[i] -= f * v[i];
}

}  // namespace

void StreamedQr::reset(size_t p) {
    p_ = p;
    rows_ = held_ = 0;
    // R and c start at zero, so the first fold sees x0 = 0 in every column and its reflector makes
    // the diagonal the column's norm.
    r_.assign(p * p, 0.0);
    c_.assign(p, 0.0);
    // Resized, not cleared: fold reads only the first `count` entries of each column, and add_row
    // has written all of them.
    block_.resize(p * kBlock);
    yb_.resize(kBlock);
    beyond_ = 0.0;
}

void StreamedQr::reset_from(const StreamedQr& base, size_t q) {
    p_ = q;
    rows_ = base.rows_;
    held_ = 0;
    // Only the leading q x q block of base's R is copied; because R is upper triangular, that
    // block is the triangle of the first q columns alone.
    r_.resize(q * q);
    for (size_t i = 0; i < q; ++i)
        for (size_t j = 0; j < q; ++j) r_[i * q + j] = base.r(i, j);
    c_.assign(base.c_.begin(), base.c_.begin() + static_cast<std::ptrdiff_t>(q));
    block_.resize(q * kBlock);
    yb_.resize(kBlock);
    // Example: base with p = 3 and q = 2 gives beyond_ = base.beyond_ + c[2]^2. Rows base still
    // holds are not carried over, because held_ starts at 0 here.
    beyond_ = base.tail_ssr(q);
}

void StreamedQr::add_row(const double* row, double y) {
    // Row j of the row goes to column j of the block at position held_, so fold's dot products run
    // over contiguous memory per column.
    for (size_t j = 0; j < p_; ++j) block_[j * kBlock + held_] = row[j];
    yb_[held_] = y;
    // rows_ counts every row added, whether held or already folded.
    ++rows_;
    if (++held_ == kBlock) fold(held_);
}

void StreamedQr::finish() {
    if (held_ > 0) fold(held_);
}

// One reflector per column annihilates the held rows below the diagonal
// element of R: v = (R[l][l] + sign * root, held column l), the stacked
// column's norm `root`, applied to the rest of R's row l with the held
// columns to its right, and to (c[l], held responses).
VARLIND_CPU_CLONES void StreamedQr::fold(size_t count) {
    const size_t p = p_;
    for (size_t l = 0; l < p; ++l) {
        double* al = block_.data() + l * kBlock;
        // Squared norm of the held entries of column l, the part the reflector must annihilate.
        const double below = dot(al, al, count);
        // Nothing lies below the diagonal in this column, so R's row l and c[l] stay as they are.
        if (below == 0.0) continue;
        const double x0 = r_[l * p + l];
        const double root = std::sqrt(x0 * x0 + below);
        // v0 = x0 + sign(x0) root avoids cancellation; x0 = 0 takes the second branch, v0 = -root.
        const double v0 = x0 > 0.0 ? x0 + root : x0 - root;
        // len is |v|^2 for v = (v0, held column l), so the reflector is H = I - 2 v v^T / len.
        const double len = v0 * v0 + below;
        for (size_t j = l + 1; j < p; ++j) {
            double* aj = block_.data() + j * kBlock;
            // v^T applied to the stacked column j (R[l][j] over the held column j); f is 2 (v . x)
            // / len.
            const double nn = v0 * r_[l * p + j] + dot(al, aj, count);
            const double f = (nn + nn) / len;
            r_[l * p + j] -= f * v0;
            subtract_multiple(aj, al, f, count);
        }
        const double nn = v0 * c_[l] + dot(al, yb_.data(), count);
        const double f = (nn + nn) / len;
        c_[l] -= f * v0;
        subtract_multiple(yb_.data(), al, f, count);
        // The new diagonal is -sign(x0) root. Example: x0 = 3 and below = 16 give root = 5, v0 =
        // 8, len = 80 and f = 1, so 3 - 8 = -5.
        r_[l * p + l] = x0 > 0.0 ? -root : root;
        std::fill(al, al + count, 0.0);
    }
    // After every column is reflected, the held responses lie outside R's span for this block;
    // their squared norm joins the residual part of Q^T y.
    beyond_ += dot(yb_.data(), yb_.data(), count);
    // add_row refills from position 0.
    held_ = 0;
}

double StreamedQr::tail_ssr(size_t q) const noexcept {
    double s = beyond_;
    // Adds c[i]^2 for i = p-1 down to q to beyond_; for q = p only beyond_ remains.
    for (size_t i = p_; i-- > q;) s += c_[i] * c_[i];
    return s;
}

bool solve_streamed(const StreamedQr& f, double* x) {
    const size_t q = f.cols();
    // Back substitution from the last row up; a zero diagonal makes x[i] infinite or NaN, and the
    // loop stops there with x[0..i-1] left unwritten.
    for (size_t i = q; i-- > 0;) {
        double sum = 0.0;
        for (size_t k = i + 1; k < q; ++k) sum += f.r(i, k) * x[k];
        x[i] = (f.qty(i) - sum) / f.r(i, i);
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

double scaled_condition_estimate(const StreamedQr& f, double* work) {
    const size_t p = f.cols();
    // work is split into three p-value pieces: d, then v, then u.
    double* d = work;  // column norms of R
    double* v = d + p;
    double* u = v + p;
    for (size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (size_t i = 0; i <= j; ++i) s += f.r(i, j) * f.r(i, j);
        d[j] = std::sqrt(s);
        // A zero, NaN or infinite column norm cannot be scaled away, so the condition is reported
        // as infinite.
        if (!(d[j] > 0.0) || !std::isfinite(d[j])) return kInf;
    }
    // A = R D^-1: A v = R (v / d); A^T u = (R^T u) / d. A^-1 v = D R^-1 v;
    // A^-T u = R^-T (D u).
    auto power = [&](auto apply, auto apply_t) {
        // Starts from the unit vector with equal entries.
        for (size_t j = 0; j < p; ++j) v[j] = 1.0 / std::sqrt(static_cast<double>(p));
        double norm = 0.0;
        // Twelve steps of v <- B^T B v, normalised; len tends to the largest squared singular
        // value of B, so norm is its square root.
        for (int it = 0; it < 12; ++it) {
            apply(v, u);
            apply_t(u, v);
            double len = 0.0;
            for (size_t j = 0; j < p; ++j) len += v[j] * v[j];
            len = std::sqrt(len);
            if (!(len > 0.0) || !std::isfinite(len)) return kInf;
            norm = std::sqrt(len);
            for (size_t j = 0; j < p; ++j) v[j] /= len;
        }
        return norm;
    };
    // big approximates the largest singular value of A = R D^-1.
    const double big = power(
        [&](const double* a, double* b) {
            for (size_t i = 0; i < p; ++i) {
                double s = 0.0;
                for (size_t j = i; j < p; ++j) s += f.r(i, j) * (a[j] / d[j]);
                b[i] = s;
            }
        },
        [&](const double* a, double* b) {
            for (size_t j = 0; j < p; ++j) {
                double s = 0.0;
                for (size_t i = 0; i <= j; ++i) s += f.r(i, j) * a[i];
                b[j] = s / d[j];
            }
        });
    // small approximates the largest singular value of A^-1, the reciprocal of A's smallest, so
    // big * small estimates A's condition number.
    const double small = power(
        [&](const double* a, double* b) {  // b = D R^-1 a
            for (size_t i = p; i-- > 0;) {
                double s = a[i];
                for (size_t j = i + 1; j < p; ++j) s -= f.r(i, j) * b[j];
                b[i] = s / f.r(i, i);
            }
            for (size_t i = 0; i < p; ++i) b[i] *= d[i];
        },
        [&](const double* a, double* b) {  // b = R^-T D a
            for (size_t j = 0; j < p; ++j) {
                double s = a[j] * d[j];
                for (size_t i = 0; i < j; ++i) s -= f.r(i, j) * b[i];
                b[j] = s / f.r(j, j);
            }
        });
    return big * small;
}

bool solve_streamed_leading(const StreamedQr& f, size_t q, size_t m, double* r, double* w,
                            double& ssr, std::vector<double>& inverse) {
    double biggest = 0.0;
    for (size_t i = 0; i < q; ++i) biggest = std::max(biggest, std::fabs(f.r(i, i)));
    if (std::isinf(biggest)) return false;
    // Example: m = 1000 and a largest diagonal of 2 give tol = 100 * 1000 * 2 * eps, about
    // 4.4e-11.
    const double tol = ((static_cast<double>(m) * biggest) * kEpsilon) * 100.0;
    for (size_t i = 0; i < q; ++i) {
        const double d = std::fabs(f.r(i, i));
        if (d <= tol || std::isnan(d)) return false;
    }
    for (size_t i = q; i-- > 0;) {
        double sum = 0.0;
        for (size_t k = i + 1; k < q; ++k) sum += f.r(i, k) * r[k];
        r[i] = (f.qty(i) - sum) / f.r(i, i);
    }
    inverse.resize(q * q);
    // Column col of R^-1 is stored at col * q, so inverse[k * q + i] is (R^-1)[i][k].
    for (size_t col = 0; col < q; ++col) {
        double* ri = inverse.data() + col * q;
        upper_inverse_column([&](size_t i, size_t k) { return f.r(i, k); }, col,
                             [&](size_t i) -> double& { return ri[i]; });
    }
    for (size_t i = 0; i < q; ++i) {
        double sum = 0.0;
        // Row i of R^-1 is zero left of the diagonal, so summing its squares from k = i gives
        // diag(R^-1 R^-T) = diag((R^T R)^-1).
        for (size_t k = i; k < q; ++k) sum += inverse[k * q + i] * inverse[k * q + i];
        w[i] = sum;
    }
    ssr = f.tail_ssr(q);
    for (size_t i = 0; i < q; ++i)
        if (!std::isfinite(r[i]) || !std::isfinite(w[i])) return false;
    return std::isfinite(ssr);
}

bool svd_streamed_leading(const StreamedQr& f, size_t q, size_t m, double* r, double* w,
                          size_t& rank, double& ssr, SvdWorkspace& work) {
    // R_q column-major and Q^T y's first q values, after the SVD's own memory.
    std::vector<double> block(q * q + q, 0.0);
    double* rq = block.data();
    double* cq = rq + q * q;
    // R_q is written column by column; the entries below its diagonal stay at the zeros the block
    // started with.
    for (size_t j = 0; j < q; ++j)
        for (size_t i = 0; i <= j; ++i) rq[j * q + i] = f.r(i, j);
    for (size_t i = 0; i < q; ++i) cq[i] = f.qty(i);
    if (!svd_solve_columns(rq, std::span<const double>(cq, q), q, q, m, r, w, rank, work))
        return false;
    ssr = f.tail_ssr(q);
    // With rank < q, R_q r need not reproduce the first q values of Q^T y, so their mismatch is
    // added to the tail's residual.
    for (size_t i = 0; i < q; ++i) {
        double fitted = 0.0;
        for (size_t j = i; j < q; ++j) fitted += f.r(i, j) * r[j];
        const double d = cq[i] - fitted;
        ssr += d * d;
    }
    return true;
}

}  // namespace varlind::regression
