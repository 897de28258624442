/*
 * Factors a symmetric Gram matrix in place, row by row: each diagonal entry subtracts the squares
 * of the column above it, and each entry to its right subtracts earlier rows' products, then
 * divides by the pivot.
 */
#include "numeric/linalg/cholesky.hpp"

#include <cmath>

namespace varlind::regression {

bool cholesky_upper(double* g, size_t p, size_t stride) {
    auto at = [&](size_t i, size_t j) -> double& { return g[i * stride + j]; };
    for (size_t i = 0; i < p; ++i) {
        double dsum = at(i, i);
        for (size_t l = 0; l < i; ++l) dsum -= at(l, i) * at(l, i);
        // The negated comparison also rejects a NaN pivot; the finiteness test rejects an infinite
        // one.
        if (!(dsum > 0.0) || !std::isfinite(dsum)) return false;
        const double rii = std::sqrt(dsum);
        at(i, i) = rii;
        for (size_t j = i + 1; j < p; ++j) {
            double s = at(i, j);
            for (size_t l = 0; l < i; ++l) s -= at(l, i) * at(l, j);
            at(i, j) = s / rii;
        }
    }
    return true;
}

}  // namespace varlind::regression
