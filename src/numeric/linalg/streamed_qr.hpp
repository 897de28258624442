// Householder QR of a tall design whose rows arrive one at a time, folded
// into the triangle in blocks (a row-blocked, "tall and skinny" QR): memory
// O(p^2 + block p) however many rows, time O(rows p^2), and no copy of the
// design. What stays is R, the leading p values of Q^T y and the squared
// norm of the rest of Q^T y, from which the fit of every leading block of
// columns follows (its residual sum of squares included).
#pragma once

#include <cstddef>
#include <vector>

#include "numeric/linalg/jacobi_svd.hpp"

namespace varlind::regression {

class StreamedQr {
public:
    static constexpr size_t kBlock = 128;

    // An empty factorisation of p columns.
    void reset(size_t p);
    // The factorisation of the leading q columns of `base` (the same rows),
    // to which further rows may be added: R's leading block, the first q
    // values of Q^T y, and the rest of Q^T y's squared norm.
    void reset_from(const StreamedQr& base, size_t q);
    // Adds the row (p values) with response y.
    void add_row(const double* row, double y);
    // Folds in the rows still held; call before reading.
    void finish();

    size_t cols() const noexcept { return p_; }
    size_t rows() const noexcept { return rows_; }
    // R (upper triangle, row-major) and the leading p values of Q^T y.
    double r(size_t i, size_t j) const noexcept { return r_[i * p_ + j]; }
    double qty(size_t i) const noexcept { return c_[i]; }
    // The residual sum of squares of the fit on the leading q columns:
    // the squared norm of Q^T y beyond its first q values.
    double tail_ssr(size_t q) const noexcept;

private:
    void fold(size_t count);

    size_t p_ = 0, rows_ = 0, held_ = 0;
    std::vector<double> r_, c_;
    std::vector<double> block_;  // held rows, column j at j * kBlock
    std::vector<double> yb_;     // their responses
    double beyond_ = 0.0;        // squared norm of Q^T y beyond the first p values
};

// Back substitution R x = Q^T y over the q columns; false when a diagonal
// element is 0 or a value not finite.
bool solve_streamed(const StreamedQr& f, double* x);

// An estimate of the condition number of R with its columns scaled to unit
// norm (that of the design with unit columns), by power iteration on the
// triangle and on its inverse through triangular solves: a lower bound
// that is within a small factor after these steps. `work` holds 3 p values.
double scaled_condition_estimate(const StreamedQr& f, double* work);

// The least-squares fit of the leading q columns of a streamed design of m
// rows, by the rule of `ols`'s QR route: false when a diagonal element of
// R is at most 100 m eps times the largest (or NaN) or a result is not
// finite. Otherwise the solution r, the diagonal w of (R^T R)^-1 (q values
// each; `inverse` holds q x q values of working memory) and the residual
// sum of squares.
bool solve_streamed_leading(const StreamedQr& f, size_t q, size_t m, double* r, double* w,
                            double& ssr, std::vector<double>& inverse);

// The truncated-SVD fit of the same block, as `ols`'s SVD route makes it
// (the singular values of R_q are those of the design's leading block, and
// its left singular vectors meet y only through Q^T y): solution r, diag w
// of the pseudo-inverse's Gram matrix, the number of singular values kept
// and the residual sum of squares. False when the largest singular value
// is 0 or not finite. `work` is working memory.
bool svd_streamed_leading(const StreamedQr& f, size_t q, size_t m, double* r, double* w,
                          size_t& rank, double& ssr, SvdWorkspace& work);

}  // namespace varlind::regression
