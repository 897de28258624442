// The Cholesky factorisation of a Gram matrix, the one the normal-equation
// fits (the autoregression solver, the unit-root lag screen) share.
#pragma once

#include <cstddef>

namespace varlind::regression {

// G = R^T R for a symmetric p x p matrix G stored row-major with row
// stride `stride`, of which only the upper triangle is read; R (upper)
// overwrites it. False at the first pivot that is not positive and finite
// (G is then not numerically positive definite; the rows above it are
// factored, the rest unspecified).
bool cholesky_upper(double* g, size_t p, size_t stride);

}  // namespace varlind::regression
