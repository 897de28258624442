// Ordinary least squares with t statistics: Householder QR on column-scaled
// data, the truncated SVD where the design is rank-deficient.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "numeric/linalg/householder_qr.hpp"
#include "numeric/linalg/jacobi_svd.hpp"
#include "numeric/linalg/matrix.hpp"

namespace varlind::regression {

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

// Working memory of `ols`, kept by a caller that fits many designs.
struct OlsWorkspace {
    HouseholderQr qr;
    std::vector<double> scale, z;  // column scales and the scaled design, column-major
    std::vector<double> r, w;      // scaled solution and diag of (Z^T Z)^-1 (or its pseudo-inverse)
    SvdWorkspace svd;
};

// Ordinary least squares of y on the columns of x. Returns false when y does
// not have x.rows entries, the design is empty, or its largest singular
// value is 0 or infinite (no fit); `fit` is then unspecified.
bool ols(MatrixRef x, std::span<const double> y, OlsFit& fit, OlsWorkspace& ws);
std::optional<OlsFit> ols(MatrixRef x, std::span<const double> y);

}  // namespace varlind::regression
