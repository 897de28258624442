// Least squares of autoregressive designs from their normal equations:
// O(n k) for order k instead of the O(sweeps n k^2) of a Jacobi SVD of the
// design, where the two agree to rounding.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace varlind::regression {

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
// Working memory of the solver, kept by a caller that fits many orders.
struct AutoregressionWorkspace {
    std::vector<double> shifted;   // the series minus its mean
    std::vector<double> gram;      // normal equations, then their Cholesky factor R
    std::vector<double> rinv;      // R^-1, row-major
    std::vector<double> first;     // products of the response with every lag
    std::vector<double> g, tmp;    // right-hand sides of the refinement steps
    std::vector<double> residual;  // of the unshifted design
};

inline constexpr double kAutoregressionMaxCondition = 1e4;
inline constexpr double kAutoregressionMaxScaledCondition = 1e8;
inline constexpr double kAutoregressionMaxUnscaledCondition = 1e12;
inline constexpr int kAutoregressionRefinements = 3;
inline constexpr double kAutoregressionSettled = 1e-10;
bool autoregression_lstsq(std::span<const double> x, size_t k, std::span<double> coef,
                          AutoregressionWorkspace& ws);

}  // namespace varlind::regression
