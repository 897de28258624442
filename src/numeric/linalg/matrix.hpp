// The dense matrices the least-squares solvers take: a read-only row-major
// view and a row-major matrix owning its elements, and the machine epsilon
// in which their rank tolerances are stated.
#pragma once

#include <cstddef>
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

    // m x p zeros.
    void reset(size_t m, size_t p) {
        rows = m;
        cols = p;
        data.assign(m * p, 0.0);
    }
    double& operator()(size_t i, size_t j) noexcept { return data[i * cols + j]; }
    double operator()(size_t i, size_t j) const noexcept { return data[i * cols + j]; }
};

}  // namespace varlind::regression
