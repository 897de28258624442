// The Langevin drift of a series: a polynomial of degree m in the current
// value fitted through the mean one-step changes of r equal-frequency bins
// of the values, and the largest real part among its roots (Aberth-Ehrlich
// iteration).
//
// m and r may be as large as the callers' integers allow. Neither costs
// memory or time in proportion: a bin label is found by a search over the
// edge levels and only occupied bins are kept; a power of the bin means
// that overflows or underflows to nothing settles every higher power, so
// only the powers that can carry a coefficient are fitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "numeric/linalg/jacobi_svd.hpp"

namespace varlind::langevin {

// The coefficients of a degree-m drift polynomial, element c multiplying
// v^(m - c). Held by power from 0 up: powers at or beyond low.size() are
// exactly 0.
struct Drift {
    bool failed = true;       // every coefficient NaN
    std::vector<double> low;  // coefficients of v^0, v^1, ... (the rest 0)

    // Element c of the m + 1 coefficients (c <= m).
    double coefficient(uint64_t m, uint64_t c) const;
};

// Working memory kept between fits.
struct Workspace {
    std::vector<double> sorted, edges, sums, points, powers, scales, design, solution;
    regression::SvdWorkspace svd_work;
    std::vector<double> monic, derivative, roots, history;
    std::vector<uint64_t> labels, bins, starts;
};

// `estimate_friedrich_coefficients`(x, m, r) into `out`; `sorted` is x in the
// total sort order (NaNs last).
void estimate_drift(std::span<const double> x, std::span<const double> sorted, uint64_t m,
                    uint64_t r, Workspace& ws, Drift& out);

// Largest real part among the roots of the drift polynomial; NaN for a
// failed estimate, a non-finite coefficient, the zero polynomial, a
// non-zero constant, or when no root estimate has a real part.
double max_fixed_point(const Drift& drift, Workspace& ws);

}  // namespace varlind::langevin
