// C entry points into the regression kernels for the Python tests (loaded
// with ctypes), so the solvers can be checked against NumPy and statsmodels
// on designs that no calculator builds. Matrices are row-major.
#include <cstddef>
#include <span>
#include <vector>

#include "numeric/linalg/ar_normal_equations.hpp"
#include "numeric/linalg/jacobi_svd.hpp"
#include "numeric/linalg/least_squares.hpp"
#include "numeric/probability/student_t.hpp"

using namespace varlind::regression;
using varlind::student_t::betacf;
using varlind::student_t::ln_gamma;
using varlind::student_t::t_two_sided_pvalue;

#define HOOK extern "C" __attribute__((visibility("default")))

HOOK double vt_ln_gamma(double x) { return ln_gamma(x); }
HOOK double vt_betacf(double a, double b, double x) { return betacf(a, b, x); }
HOOK double vt_t_two_sided_pvalue(double t, double df) { return t_two_sided_pvalue(t, df); }

// 1 and x (p values) on success, 0 when svd_lstsq gives no result.
HOOK int vt_svd_lstsq(const double* a, size_t m, size_t p, const double* b, size_t nb,
                      double rcond, double* x) {
    auto r = svd_lstsq(MatrixRef{a, m, p}, std::span<const double>(b, nb), rcond);
    if (!r) return 0;
    for (size_t j = 0; j < p; ++j) x[j] = (*r)[j];
    return 1;
}

// 1 with coefficients, tvalues (p each), ssr and rank; 0 for no fit.
HOOK int vt_ols(const double* a, size_t m, size_t p, const double* y, size_t ny, double* coef,
                double* tvalues, double* ssr, size_t* rank) {
    auto f = ols(MatrixRef{a, m, p}, std::span<const double>(y, ny));
    if (!f) return 0;
    for (size_t j = 0; j < p; ++j) {
        coef[j] = f->coefficients[j];
        tvalues[j] = f->tvalues[j];
    }
    *ssr = f->ssr;
    *rank = f->rank;
    return 1;
}

// The same fit through the reusable form, twice on one workspace, so a
// stale buffer would show as a difference between the two.
HOOK int vt_ols_reused(const double* a, size_t m, size_t p, const double* y, double* coef) {
    OlsFit fit;
    OlsWorkspace work;
    std::vector<double> big(2 * m * p + 7, -3.0);
    for (size_t i = 0; i < big.size(); i += 3) big[i] = 1e300;
    if (!ols(MatrixRef{big.data(), m, p}, std::span<const double>(big.data(), m), fit, work))
        fit.coefficients.assign(p, 0.0);
    if (!ols(MatrixRef{a, m, p}, std::span<const double>(y, m), fit, work)) return 0;
    for (size_t j = 0; j < p; ++j) coef[j] = fit.coefficients[j];
    return 1;
}

// U (m x p), s (p), V (p x p).
HOOK void vt_jacobi_svd(const double* a, size_t m, size_t p, double* u, double* s, double* v) {
    ThinSvd d = jacobi_svd(MatrixRef{a, m, p});
    for (size_t k = 0; k < m * p; ++k) u[k] = d.u.data[k];
    for (size_t k = 0; k < p; ++k) s[k] = d.s[k];
    for (size_t k = 0; k < p * p; ++k) v[k] = d.v.data[k];
}

// autoregression_lstsq: 1 with the k + 1 coefficients, 0 when it declines.
HOOK int vt_autoregression_lstsq(const double* x, size_t n, size_t k, double* coef) {
    AutoregressionWorkspace work;
    return autoregression_lstsq(std::span<const double>(x, n), k, std::span<double>(coef, k + 1),
                                work)
               ? 1
               : 0;
}

// ---------------------------------------------------------------- unit-root test and drift

#include "numeric/fits/adf_search.hpp"
#include "numeric/fits/drift_polynomial.hpp"
#include "numeric/probability/erfc.hpp"
#include "numeric/probability/mackinnon.hpp"

HOOK double vt_mackinnon_pvalue(double t) { return varlind::special::mackinnon_pvalue(t); }
HOOK double vt_erfc_chebyshev(double z) { return varlind::special::erfc_chebyshev(z); }

// Largest real part among the roots of the polynomial with coefficients
// low[k] of v^k, k < count.
HOOK double vt_max_fixed_point(const double* low, size_t count) {
    varlind::langevin::Drift drift;
    drift.failed = false;
    drift.low.assign(low, low + count);
    varlind::langevin::Workspace ws;
    return varlind::langevin::max_fixed_point(drift, ws);
}

// The test on a finite, non-constant series of n >= 4 values with method
// 0 AIC, 1 BIC, 2 t-stat, 3 none; `screened` 0 skips the screen; route 0 by
// length, 1 exact, 2 streamed, 3 fast. Writes teststat, pvalue, usedlag.
HOOK void vt_adf_route(const double* x, size_t n, int method, int screened, int route,
                       double* out) {
    std::vector<double> d(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) d[i] = x[i + 1] - x[i];
    varlind::adf::Workspace ws;
    varlind::adf::Search search(std::span<const double>(x, n), d, ws, screened != 0,
                                static_cast<varlind::adf::Search::Route>(route));
    const auto r = search.run(static_cast<varlind::adf::Method>(method));
    out[0] = r.teststat;
    out[1] = r.pvalue;
    out[2] = r.usedlag;
}
