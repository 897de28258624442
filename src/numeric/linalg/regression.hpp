// Straight-line fits with their correlation, slope p-value and standard
// error, and dense least squares for the regression-based calculators: a
// thin singular value decomposition by one-sided Jacobi rotations, the
// minimum-norm solution by truncated SVD, ordinary least squares with t
// statistics (Householder QR on column-scaled data, the SVD when the design
// is rank-deficient), and a fast solver for autoregressive designs.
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

// ---------------------------------------------------------------- straight lines

// Least-squares line y = intercept + slope x. Every field is NaN when no line
// can be fitted (fewer than two points, unequal lengths, a constant
// abscissa, a NaN or infinite sample).
struct LinregressResult {
    double slope;
    double intercept;
    double rvalue;  // Pearson correlation, clamped to [-1, 1]
    double pvalue;  // two-sided, slope = 0, Student t with n - 2 degrees of freedom
    double std_err;  // standard error of the slope
};

// Fit of y on x; all NaN unless both have the same length n >= 2.
LinregressResult linregress(std::span<const double> x, std::span<const double> y);
// Fit of y on the positions 0, 1, ..., n - 1.
LinregressResult linregress_index(std::span<const double> y);

// The two-sided p-value of the slope of an n-point fit with correlation
// rvalue (NaN for n <= 2), as linregress reports it.
double slope_pvalue(double rvalue, size_t n);

// The positions 0 .. n-1 as the abscissa shared by many fits over n points:
// its two-part mean and its sum of squared deviations.
struct IndexAbscissa {
    size_t n = 0;
    double hi = 0.0, lo = 0.0, sxx = 0.0;
};
IndexAbscissa index_abscissa(size_t n);
// linregress_index of each ys[f] (ax.n values each) into out[f], the same
// numbers, except that the p-value is left NaN (slope_pvalue gives it): the
// sums of two ordinates run side by side.
void linregress_index_lines(const IndexAbscissa& ax, std::span<const double* const> ys,
                            std::span<LinregressResult> out);

// ---------------------------------------------------------------- least squares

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

    // m x p zeros.
    void reset(size_t m, size_t p) {
        rows = m;
        cols = p;
        data.assign(m * p, 0.0);
    }
    double& operator()(size_t i, size_t j) noexcept { return data[i * cols + j]; }
    double operator()(size_t i, size_t j) const noexcept { return data[i * cols + j]; }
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
// Requires a.rows > 0 and a.cols > 0. `work` is scratch memory.
void jacobi_svd(MatrixRef a, ThinSvd& out, std::vector<double>& work);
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

// The autoregressive design of order k >= 1 over x (n > 2k values): rows
// (1, x[k+r-1], ..., x[r]) with right-hand side x[k+r], r = 0 .. n-k-1.
// Solves it from the (k+1) x (k+1) normal equations of the lag products,
// O(n k) instead of the O(sweeps n k^2) of a Jacobi SVD of the design, with
// refinement steps against the residual of the design itself.
//
// Only where the result agrees with `svd_lstsq` (rcond 1e-15) to rounding:
// it declines, returning false with coef unspecified, when a value is not
// finite, when a condition bound exceeds its limit, or when the refinement
// has not settled within kAutoregressionRefinements steps. The bounds are
// those of the lag columns with the intercept projected out (genuinely
// dependent lags: kAutoregressionMaxCondition), of the design with unit
// columns (a level far from 0 makes the columns nearly parallel:
// kAutoregressionMaxScaledCondition), and of the design as given (values
// far from 1 leave the intercept's singular value small:
// kAutoregressionMaxUnscaledCondition). Within them no singular value is
// anywhere near the 1e-15 cut, and both solutions are accurate to well
// below 1e-8 of the largest coefficient.
inline constexpr double kAutoregressionMaxCondition = 1e4;
inline constexpr double kAutoregressionMaxScaledCondition = 1e8;
inline constexpr double kAutoregressionMaxUnscaledCondition = 1e12;
inline constexpr int kAutoregressionRefinements = 3;
inline constexpr double kAutoregressionSettled = 1e-10;
bool autoregression_lstsq(std::span<const double> x, size_t k, std::span<double> coef,
                          std::vector<double>& work);

}  // namespace varlind::regression
