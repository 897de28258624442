// The final regression of the unit-root test (and, on long series, its lag
// candidates) from the normal equations, O(n k) time and O(k^2) memory
// besides the series, where a condition bound shows that they decide the
// statistic: Cholesky of the Gram matrix with unit columns as the
// preconditioner of iterative refinement against residuals of the design
// itself (formed block by block of rows from the series, never stored
// whole), and the variance of the level's coefficient from the residual of
// the level on the other columns (its Frisch-Waugh form), refined likewise.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace varlind::adf {

struct FinalWorkspace {
    std::vector<double> table, table_rhs;  // the table's sums, in its column order
    std::vector<double> gram;       // p x p: the Gram matrix with unit columns, then R
    std::vector<double> rhs;        // Z^T y
    std::vector<double> first;      // products of the response with lags 0 .. k
    std::vector<double> rinv;       // R^-1, row-major
    std::vector<double> scale;      // column norms
    std::vector<double> coef;       // of y on all columns (scaled)
    std::vector<double> level_fit;  // of the level on the others (scaled)
    std::vector<double> hy, hl, row, bu, tmp;
    std::vector<double> ry, rl;     // one block of rows' residuals of both fits
    std::vector<const double*> columns;
    std::vector<size_t> cols;
};

// Above this bound on the condition number of the unit-column design, per
// column (its Frobenius estimate times 1 / p), the refinement may not settle
// to the statistic's last digits: the caller factors the design instead.
inline constexpr double kFinalMaxCondition = 1e3;

// A fit of the response on some columns of a table with k lags: its
// residual sum of squares and the t value of its last column.
struct NormalFit {
    double ssr = 0.0, last_t = 0.0;
};

// The fit of the table's response d[k + i] on its columns `cols` (0 the
// constant, 1 the level, 1 + j lag j), from the table's unscaled Gram
// matrix `gram` ((k + 2)^2, upper triangle, as form_table_gram gives it)
// and products with the response `rhs`; false where the bound above
// fails, the refinement does not settle, or a value is not finite.
bool fit_by_normal_equations(std::span<const double> x, std::span<const double> d, size_t k,
                             const double* gram, const double* rhs,
                             std::span<const size_t> cols, NormalFit& fit, FinalWorkspace& ws);

// The t value of the lagged level in the final regression with k lags
// (rows i = 0 .. n - 2 - k: the level x[k + i], the differences d[k + i - 1]
// .. d[i] and a constant, response d[k + i]), from the sums of the search
// table with K >= k lags (as form_table_gram gives them): the table with k
// lags has the wider table's leading k + 2 columns and K - k rows before
// its first one, whose products are added; O((K - k) k^2) instead of a
// pass over the series.
bool final_teststat_from_table(std::span<const double> x, std::span<const double> d, size_t K,
                               const double* gram, const double* rhs, size_t k,
                               double& teststat, FinalWorkspace& ws);

}  // namespace varlind::adf
