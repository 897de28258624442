// The thin singular value decomposition by one-sided Jacobi (Hestenes)
// rotations and the least-squares solutions built on it: the minimum-norm
// solution over the singular values above a relative cut, and the
// truncated solution with the diagonal of the pseudo-inverse's Gram matrix
// that ordinary least squares falls back on for a rank-deficient design.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "numeric/linalg/matrix.hpp"

namespace varlind::regression {

// Working memory of the rotations: the rotated columns, the accumulated
// rotations and the singular values. `reset` shapes it for m rows and p
// columns (keeping capacity).
struct SvdWorkspace {
    std::vector<double> columns;    // p columns of m values, column j at j * m
    std::vector<double> rotations;  // p x p, column j at j * p
    std::vector<double> sigma;      // p

    void reset(size_t m, size_t p) {
        columns.resize(m * p);
        rotations.resize(p * p);
        sigma.resize(p);
    }
};

// A = U diag(s) V^T for an m x p matrix A: U is m x p with orthonormal
// columns (all zeros where the singular value is 0), s holds the p singular
// values in column order (not sorted), V is p x p.
struct ThinSvd {
    DenseMatrix u;
    std::vector<double> s;
    DenseMatrix v;
};

// Thin SVD by one-sided Jacobi (Hestenes) rotations: at most 60 sweeps,
// stopping when every rotated pair of columns is orthogonal to 1e-15.
// Requires a.rows > 0 and a.cols > 0. `work` is scratch memory.
void jacobi_svd(MatrixRef a, ThinSvd& out, SvdWorkspace& work);
ThinSvd jacobi_svd(MatrixRef a);

// Minimum-norm least-squares solution of a x = b over the singular values
// above rcond times the largest; p zeros when the largest singular value is
// 0 or infinite. Writes x (a.cols entries) and returns true; returns false
// without touching x when b does not have a.rows entries or the matrix is
// empty. `work` is scratch memory.
bool svd_lstsq(MatrixRef a, std::span<const double> b, double rcond, std::span<double> x,
               SvdWorkspace& work);
std::optional<std::vector<double>> svd_lstsq(MatrixRef a, std::span<const double> b,
                                             double rcond);

// The truncated-SVD route of ordinary least squares on a scaled design z
// (m x p, column-major: column j at z + j * m): the solution r over the
// singular values above max(rows, p) eps times the largest, the diagonal w
// of the pseudo-inverse's Gram matrix and the number of values kept. False
// when the largest singular value is 0 or not finite. `rows` is m, or the
// row count of the design whose triangular factor z is. `work` is scratch
// memory.
bool svd_solve_columns(const double* z, std::span<const double> y, size_t m, size_t p,
                       size_t rows, double* r, double* w, size_t& rank,
                       SvdWorkspace& work);

}  // namespace varlind::regression
