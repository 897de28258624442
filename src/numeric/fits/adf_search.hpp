// The augmented Dickey-Fuller test with a constant: lag selection by AIC,
// BIC or the t statistic of the farthest lag, the final regression and
// MacKinnon's approximate p-value.
//
// Every lag candidate of the search is fitted on the same rows with nested
// columns (constant, lagged level, then the first L lagged differences).
// First the screen (fits/adf_screen.hpp) tries to settle the choice from
// the normal equations alone. Otherwise one Householder factorisation of
// the widest design holds each candidate's factorisation as its leading
// block (linalg/householder_qr.hpp); each candidate's solution, rank
// decision, t values and residual sum of squares follow from that block
// with the arithmetic of `regression::ols`, and a candidate whose block
// fails the rank test is fitted by `ols` itself (its SVD route). The final
// regression takes the same route on its own design. So the search chooses
// the lag a fit-by-fit search chooses, and the statistic is the one `ols`
// gives, to the last bit.
//
// From kFastRouteMinLength values on, final regressions are fitted from
// their normal equations instead (O(n k) instead of O(n k^2)): the search
// table's sums, with the products of the few extra rows of a narrower
// table added, a Cholesky factor as the preconditioner and iterative
// refinement against the design's own residuals (fits/adf_final.hpp),
// wherever a bound on the condition number of the design shows that they
// settle the statistic; elsewhere the exact route's factorisation runs,
// with its bits. The statistic then agrees with the exact route's to
// rounding (far within 1e-9 relative), and the lag is still the exact
// route's: the screen decides from rigorous bounds, and hands what they
// leave open to the exact route's candidate fits. One set of table sums
// and one factor of them serve the screen of every method and every final
// regression of a series.
//
// Those factorisations hold the whole design, O(n k) memory, and the exact
// route fits rank-deficient candidates by an SVD of their design. Long
// series take a route of O(k^2) memory instead: the screen with blocked,
// compensated sums (its error bounds then grow with the block, not with the
// series, and settle nearly every search), and otherwise one streamed
// Householder QR of the widest design (linalg/streamed_qr.hpp), whose
// leading blocks give each candidate's fit, an SVD of the small triangle
// standing in for that of a rank-deficient design; the final regression is
// streamed the same way. Its results agree with the exact route's to
// rounding, not to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/constants.hpp"
#include "numeric/fits/adf_final.hpp"
#include "numeric/fits/adf_screen.hpp"
#include "numeric/linalg/householder_qr.hpp"
#include "numeric/linalg/least_squares.hpp"
#include "numeric/linalg/streamed_qr.hpp"

namespace varlind::adf {

struct AdfResult {
    double teststat, pvalue, usedlag;
};

inline constexpr AdfResult kNoResult{kNaN, kNaN, kNaN};

enum class Method : uint8_t { Aic, Bic, TStat, None };

// min(floor(n / 2) - 2, ceil(12 (n / 100)^(1/4))) for n >= 4.
size_t max_lag(size_t n);

// Series longer than this take the streamed route.
inline constexpr size_t kExactRouteMaxLength = 3000;
// Series of at least this many values (and at most kExactRouteMaxLength)
// fit their final regressions from the normal equations where a bound
// allows.
inline constexpr size_t kFastRouteMinLength = 50;
// Final regressions of at least this many columns on the long route try
// their normal equations first (O(n k) instead of O(n k^2)).
inline constexpr size_t kFinalNormalFromColumns = 8;
// Block length of the long route's screen sums.
inline constexpr size_t kScreenBlock = 64;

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
    regression::HouseholderQr search;   // the widest design and its factorisation
    regression::HouseholderQr final_qr;  // the final regression's
    std::vector<double> solutions;      // scaled solution of candidate L at L * stride
    std::vector<double> w_last;         // diag (R^T R)^-1 of each candidate's last column
    std::vector<double> lane_coef;      // unscaled coefficients of four fits side by side
    std::vector<double> r, w;           // one leading block's solution and diag (R^T R)^-1
    std::vector<double> dense;          // a leading block as a dense design for `ols`
    regression::OlsWorkspace ols;
    regression::StreamedQr streamed;        // the long route's search table, factored
    regression::StreamedQr final_streamed;  // and its final regression's
    std::vector<double> scale, row;       // its column scales and one scaled row
    std::vector<double> inverse;          // its solver's working memory
    regression::SvdWorkspace svd;
    FinalWorkspace final_normal;          // the final regression from its normal equations
    FinalWorkspace candidate_normal;      // candidates likewise, on the search table's sums
    std::vector<double> table_gram, table_rhs, table_first;  // the search table's sums
    double table_yy = 0.0;
    std::vector<size_t> cols;
    regression::OlsFit fit;
    std::vector<CandidateFit> fits;
    std::vector<uint8_t> known;
    ScreenWorkspace screen;
};

// The tests of one series. The search's factorisation and candidate fits
// are made once, on first need, and shared by the selection methods; final
// regressions are kept by lag. The series must be finite, non-constant and
// hold at least 4 values; `diffs` are its n - 1 first differences.
class Search {
public:
    // `screened` false skips the screen (every search takes the exact
    // route, or the streamed one on a long series), for tests of that route;
    // `route` chooses the route (by default by length): Fast is the exact
    // route with final regressions from the normal equations.
    enum class Route : uint8_t { ByLength, Exact, Streamed, Fast };
    Search(std::span<const double> x, std::span<const double> diffs, Workspace& ws,
           bool screened = true, Route route = Route::ByLength);

    AdfResult run(Method method);

private:
    // The fit of candidate lag L <= max_lag on the search's table: what
    // `regression::ols` gives for the (L + 2)-column design.
    AdfResult test(Method method);
    const CandidateFit& candidate(size_t lag);
    size_t choose_by_criterion(fits::Criterion which);
    size_t choose_by_tstat();
    void factor_search();
    void fit_leading_blocks(const size_t* lags, size_t count);
    CandidateFit fit_by_ols(size_t lag);
    // Candidate `lag` on the long route, from its normal equations where they
    // decide it, else from the streamed factorisation.
    bool refined_candidate(size_t lag, double& ssr, double& last_t);
    void stream_table(size_t k, bool constant_first, regression::StreamedQr& f);
    // The fit of the leading q columns of a streamed table.
    CandidateFit streamed_fit(const regression::StreamedQr& f, size_t q, double& first_t);
    // The t value of the lagged level in the final regression with `lag`
    // lags; false when that regression has no fit.
    bool final_teststat(size_t lag, double& teststat);
    // Remembers a final fit's statistic for the sets that ask again, and
    // hands it out.
    bool keep_final(size_t lag, double t, bool ok, double& teststat);
    // The search table's sums (formed once), and the screen's factor of them.
    SearchTable table() const;
    void sum_table();
    bool screen_ready();

    std::span<const double> x_, d_;
    Workspace& ws_;
    size_t n_, maxlag_;
    bool screened_ = true;
    bool streamed_ = false;
    bool factored_ = false;
    bool fast_ = false;
    bool table_summed_ = false;
    bool screen_prepared_ = false, screen_ok_ = false;
    // Results by method, once run.
    bool ran_[4] = {};
    AdfResult result_[4] = {};
    static constexpr size_t kKeptFinals = 4;
    size_t finals_ = 0;
    size_t final_lag_[kKeptFinals] = {};
    double final_stat_[kKeptFinals] = {};
    bool final_ok_[kKeptFinals] = {};
};

}  // namespace varlind::adf
