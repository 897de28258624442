// Householder QR of a column-scaled design, the QR route of ordinary least
// squares, four columns at a time: each of four lanes does the scalar
// arithmetic of one column, so the factorisation is the column-by-column
// one, bit for bit, only faster.
//
// Nested designs share it. The fit of the leading q columns of a design
// has, as its factorisation, the leading q x q block of the factorisation
// of the whole design (the same scaled columns, the same reflectors, the
// same triangle), so one factorisation serves every leading block: the
// lag candidates of the unit-root search, and `ols` itself for the one
// block that is the whole design.
#pragma once

#include <cstddef>
#include <vector>

#include "numeric/linalg/matrix.hpp"
#include "base/simd.hpp"

namespace varlind::regression {

// Coefficients of the lane-wise sums: column j of four fits at j * kQrLanes.
inline constexpr size_t kQrLanes = simd::kLanes;

// p rounded up to whole lane blocks.
inline size_t lane_stride(size_t p) { return (p + kQrLanes - 1) / kQrLanes * kQrLanes; }

// A design of m rows and p <= m columns with its response, and its
// factorisation. The caller sizes it with `reset`, writes the design into
// x (row i at i * stride, the padding columns zero) and then factors it.
struct HouseholderQr {
    size_t m = 0, p = 0, stride = 0;
    const double* y = nullptr;  // response, m values, the caller's
    std::vector<double> x;      // unscaled design
    std::vector<double> r;      // the scaled design, then R in its upper triangle
    std::vector<double> c;      // Q^T y, m values
    std::vector<double> scale;  // column scales, stride values
    std::vector<double> rinv;   // R^-1, p x p, column j at j * p (rows 0 .. j)
    std::vector<double> work;   // column sums, then the reflector's products
    size_t done = 0;            // columns factored; p unless a column vanished

    // Shapes the buffers for an m x p design (keeping their capacity).
    void reset(size_t rows, size_t cols, const double* response) {
        m = rows;
        p = cols;
        stride = lane_stride(cols);
        y = response;
        x.resize(m * stride);
        r.resize(m * stride);
        c.resize(m);
        scale.resize(stride);
        rinv.resize(p * p);
        work.resize(2 * stride);
        done = 0;
    }
    double* row(size_t i) noexcept { return x.data() + i * stride; }
    double at(size_t i, size_t k) const noexcept { return r[i * stride + k]; }
};

// Column scaling and Householder QR exactly as `ols` does them: scale_j =
// the root of the column's sum of squares (1 when that is 0 or not
// finite), then one reflector per column, applied to the columns right of
// it and to y. Stops (done < p) at a column whose remaining sum of squares
// is 0 or whose root is not finite, where `ols` abandons its QR route.
void qr_factor(HouseholderQr& f);

// The inverse of the leading `cols` <= done columns of R into rinv.
void qr_inverse(HouseholderQr& f, size_t cols);

// The QR route of `ols` for the leading q columns (q <= done, their
// inverse formed): the rank test on the diagonal, the scaled solution r
// (q values) and the diagonal w of (R^T R)^-1; false where `ols` would
// abandon the route.
bool solve_leading(const HouseholderQr& f, size_t q, double* r, double* w);

// Residual sums of squares of up to four fits of leading column blocks,
// one per lane: coef holds, per column j < cols, the four fits' unscaled
// coefficients at j * kQrLanes (0 beyond a fit's own columns, which leaves
// its sums unchanged for a finite design). Each lane is `ols`'s sum: per
// row the fitted value summed over the columns in order, then the squared
// residuals summed over the rows in order. out receives kQrLanes values.
void ssr_lanes(const HouseholderQr& f, size_t cols, const double* coef, double* out);

// The t value of `ols` for a column of a QR-route fit of rank p on m rows,
// from its scaled coefficient rj and its element wj of diag (R^T R)^-1.
double qr_t_value(double rj, double wj, double ssr, size_t m, size_t p);

}  // namespace varlind::regression
