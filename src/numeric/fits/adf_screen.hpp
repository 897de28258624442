// The lag screen of the unit-root test: the lag a search would choose,
// decided from the normal equations of the search table where their error
// bounds leave no doubt, so that no candidate has to be fitted.
//
// The search table's columns (constant, lagged level, lagged differences
// 1 .. k), unit-scaled, have the Gram matrix G = R^T R (R from Cholesky);
// with b = R^-T Z^T y, the candidate with the leading q columns has
// ssr = y^T y - sum_{i<q} b_i^2, its last t value is
// b_{q-1} / sqrt(ssr / (m - q)), and the smallest singular value of its
// design is at least 1 / |R_q^-1|_F. All of these come from one O(n k)
// Gram matrix (lag products by sliding sums) and O(k^3) factor work.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "numeric/fits/information_criteria.hpp"

namespace varlind::adf {

// Working memory of the screen.
struct ScreenWorkspace {
    std::vector<double> gram;           // p x p row-major: G's upper triangle, then R
    std::vector<double> rhs;            // Z^T y
    std::vector<double> b;              // R^-T Z^T y
    std::vector<double> inverse_norm2;  // |R_q^-1|_F^2 for q = 1 .. p at q - 1
    std::vector<double> column;         // column norms, then one column of R^-1
    std::vector<double> ssr;            // ssr of the leading q columns at q, q = 0 .. p
    std::vector<double> first;          // products of the response with lags 0 .. k
    std::vector<double> criterion, uncertainty;  // per candidate lag
    double yy = 0.0;                    // the response's sum of squares
};

// The search table of the test with k lags over the series x (n values)
// and its differences d (n - 1 values): m = n - 1 - k rows, row i holding
// the level x[k + i] and the differences d[k + i - 1] .. d[i], with the
// response d[k + i].
struct SearchTable {
    std::span<const double> x, d;
    size_t k = 0;
    // Sums of more than this many products are formed in blocks of it,
    // each block's plain sum added with compensation, so that their error
    // grows with the block and not with the series (0: plain sums).
    size_t block = 0;
};

// The unscaled Gram matrix of the table's columns (0 constant, 1 level,
// 1 + j lag j; upper triangle of p x p, p = k + 2, row-major) into G, their
// products with the response into g (p values) and the products of the
// response with lags 0 .. k into first (k + 1 values); returns y^T y.
double form_table_gram(const SearchTable& table, double* G, double* g, double* first);

// What the screen asks of a choice.
enum class Rule { Aic, Bic, TStat };

// An accurate fit of candidate `lag` (its ssr and last t value), for the
// candidates the screen's bounds leave undecided; false where it has none.
using Refine = std::function<bool(size_t lag, double& ssr, double& last_t)>;

// Factors the table's normal equations from its sums (gram, rhs and yy as
// form_table_gram gives them) for every rule of one search; false where
// they are not clearly positive definite, or their sums too close to the
// subnormal range for the screen's bounds to hold.
bool prepare_screen(const SearchTable& table, const double* gram, const double* rhs, double yy,
                    ScreenWorkspace& ws);

// The lag `rule` chooses (after a successful prepare_screen on the same
// table), when every candidate is clearly of full rank and the choice is
// decided by more than the criteria's uncertainty, or by the fits `refine`
// gives for the candidates within that uncertainty; false where that
// cannot be shown.
bool screen_lag(const SearchTable& table, Rule rule, size_t& used, ScreenWorkspace& ws,
                const Refine* refine = nullptr);

}  // namespace varlind::adf
