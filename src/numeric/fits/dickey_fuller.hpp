// The augmented Dickey-Fuller test with a constant: lag selection by AIC,
// BIC or the t statistic of the farthest lag, the final regression and
// MacKinnon's approximate p-value.
//
// Every lag candidate of the search is fitted on the same rows with nested
// columns (constant, lagged level, then the first L lagged differences).
//
// First a screen: the Gram matrix of the widest design (lag products by
// sliding sums, O(n p)) and its Cholesky factor give every candidate's
// residual sum of squares, last t value and a bound on its smallest
// singular value, each with an error bound. Where every candidate is
// clearly of full rank and the choice wins by more than the criteria's
// uncertainty, it is the choice of the fit-by-fit search and no candidate
// is fitted.
//
// Otherwise one Householder factorisation of the widest design holds each
// candidate's factorisation as its leading block: the same scaled columns,
// the same reflectors, the same triangle, bit for bit. Each candidate's
// solution, rank decision, t values and residual sum of squares follow from
// that block with the arithmetic of `regression::ols`; a candidate whose
// block fails the rank test is fitted by `ols` itself (its SVD route). The
// final regression takes the same route on its own design. So the search
// chooses the lag a fit-by-fit search chooses, and the statistic is the
// one `ols` gives, to the last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "constants.hpp"
#include "linalg/regression.hpp"

namespace varlind::adf {

struct AdfResult {
    double teststat, pvalue, usedlag;
};

inline constexpr AdfResult kNoResult{kNaN, kNaN, kNaN};

enum class Method : uint8_t { Aic, Bic, TStat, None };

// min(floor(n / 2) - 2, ceil(12 (n / 100)^(1/4))) for n >= 4.
size_t max_lag(size_t n);

// erfc by its 28-term Chebyshev expansion.
double erfc_chebyshev(double z);

// MacKinnon's approximate p-value of the Dickey-Fuller t statistic for one
// variable with a constant (the normal distribution function of a
// polynomial in the statistic).
double mackinnon_pvalue(double teststat);

// What one lag candidate's fit contributes to the search; `fitted` is false
// when `ols` gives no fit.
struct CandidateFit {
    bool fitted = false;
    double ssr = 0.0;
    size_t nobs = 0, rank = 0;
    double last_t = kNaN;  // t value of the last column
};

// Working memory of the tests, kept by the caller from series to series so
// that a warm workspace allocates nothing.
struct Workspace {
    std::vector<double> search, final_fit, ols_work, screen;
    std::vector<CandidateFit> fits;
    std::vector<uint8_t> known;
    regression::OlsFit fit;

};

// The tests of one series. The search's factorisation and candidate fits
// are made once, on first need, and shared by the selection methods; final
// regressions are kept by lag. The series must be finite, non-constant and
// hold at least 4 values; `diffs` are its n - 1 first differences.
class Search {
public:
    // `screened` false skips the screen (every search takes the exact
    // route), for tests of that route.
    Search(std::span<const double> x, std::span<const double> diffs, Workspace& ws,
           bool screened = true);

    AdfResult run(Method method);

private:
    // The fit of candidate lag L <= max_lag on the search's table: what
    // `regression::ols` gives for the (L + 2)-column design.
    const CandidateFit& candidate(size_t lag);

    // The lag `method` chooses, found from the normal equations of the
    // search table where their error bounds leave no doubt: every candidate
    // clearly of full rank and the choice decided by more than the
    // criteria's uncertainty. False where that cannot be shown.
    bool screen(Method method, size_t& used);
    void factor_search();
    CandidateFit fit_by_ols(size_t lag);
    // The t value of the lagged level in the final regression with `lag`
    // lags; false when that regression has no fit.
    bool final_teststat(size_t lag, double& teststat);

    std::span<const double> x_, d_;
    Workspace& ws_;
    size_t n_, maxlag_;
    bool screened_ = true;
    bool factored_ = false;
    static constexpr size_t kKeptFinals = 4;
    size_t finals_ = 0;
    size_t final_lag_[kKeptFinals] = {};
    double final_stat_[kKeptFinals] = {};
    bool final_ok_[kKeptFinals] = {};
};

}  // namespace varlind::adf
