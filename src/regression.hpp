// Dense least squares for the regression-based calculators: a thin singular
// value decomposition by one-sided Jacobi rotations, the minimum-norm
// solution by truncated SVD, and ordinary least squares with t statistics
// (Householder QR on column-scaled data, the SVD when the design is
// rank-deficient).
//
// The designs are small (a few tens of columns) and the callers fit many of
// them per series, so every solver has a form that writes into storage the
// caller keeps (an output span or struct and one working vector) and
// allocates nothing once that storage has grown to the largest fit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace varlind::regression {

// Machine epsilon of double, the unit of the rank tolerances.
inline constexpr double kEpsilon = 2.220446049250313e-16;

// Read-only view of a row-major matrix: element (i, j) at data[i * cols + j].
struct MatrixRef {
    const double* data = nullptr;
    size_t rows = 0, cols = 0;

    double operator()(size_t i, size_t j) const noexcept { return data[i * cols + j]; }
};

// Row-major matrix owning its elements. `reset` keeps the capacity, so one
// matrix can be refilled for every fit of a series.
struct DenseMatrix {
    size_t rows = 0, cols = 0;
    std::vector<double> data;

    DenseMatrix() = default;
    DenseMatrix(size_t m, size_t p) { reset(m, p); }

    // m x p zeros.
    void reset(size_t m, size_t p) {
        rows = m;
        cols = p;
        data.assign(m * p, 0.0);
    }
    double& operator()(size_t i, size_t j) noexcept { return data[i * cols + j]; }
    double operator()(size_t i, size_t j) const noexcept { return data[i * cols + j]; }
    double* row(size_t i) noexcept { return data.data() + i * cols; }
    operator MatrixRef() const noexcept { return {data.data(), rows, cols}; }
};

// A = U diag(s) V^T for an m x p matrix A: U is m x p with orthonormal
// columns (all zeros where the singular value is 0), s holds the p singular
// values in column order (not sorted), V is p x p.
struct ThinSvd {
    DenseMatrix u;
    std::vector<double> s;
    DenseMatrix v;
};

// Result of `ols`: coefficients and t values in the column order of the
// design (a t value is NaN where its standard error is 0 or undefined), the
// residual sum of squares against the unscaled design, the number of
// observations and the numerical rank used.
struct OlsFit {
    std::vector<double> coefficients;
    std::vector<double> tvalues;
    double ssr = 0.0;
    size_t nobs = 0;
    size_t rank = 0;
};

// Thin SVD by one-sided Jacobi (Hestenes) rotations: at most 60 sweeps,
// stopping when every rotated pair of columns is orthogonal to 1e-15.
// Requires a.rows > 0 and a.cols > 0.
void jacobi_svd(MatrixRef a, ThinSvd& out);
ThinSvd jacobi_svd(MatrixRef a);

// Minimum-norm least-squares solution of a x = b over the singular values
// above rcond times the largest; p zeros when the largest singular value is
// 0 or infinite. Writes x (a.cols entries) and returns true; returns false
// without touching x when b does not have a.rows entries or the matrix is
// empty. `work` is scratch memory.
bool svd_lstsq(MatrixRef a, std::span<const double> b, double rcond, std::span<double> x,
               std::vector<double>& work);
std::optional<std::vector<double>> svd_lstsq(MatrixRef a, std::span<const double> b,
                                             double rcond);

// Ordinary least squares of y on the columns of x. Returns false when y does
// not have x.rows entries, the design is empty, or its largest singular
// value is 0 or infinite (no fit); `fit` is then unspecified. `work` is
// scratch memory.
bool ols(MatrixRef x, std::span<const double> y, OlsFit& fit, std::vector<double>& work);
std::optional<OlsFit> ols(MatrixRef x, std::span<const double> y);

}  // namespace varlind::regression
