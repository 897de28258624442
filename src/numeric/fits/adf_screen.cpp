#include "numeric/fits/adf_screen.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/constants.hpp"
#include "numeric/linalg/cholesky.hpp"
#include "numeric/linalg/lag_gram.hpp"
#include "numeric/linalg/matrix.hpp"
#include "numeric/linalg/triangular.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::adf {
namespace {

constexpr double kTStatThreshold = 1.6448536269514722;

// Sum of a[i] * b[i] in four interleaved partial sums (the screen only needs
// the value to within its error bound).
double dot4(const double* a, const double* b, size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// The table's sums of products: dot4 over the whole length, or, with a
// block length, dot4 per block and the blocks added with compensation.
struct Sums {
    size_t block;

    double dot(const double* a, const double* b, size_t n) const {
        if (block == 0 || n <= block) return dot4(a, b, n);
        stats::CompensatedSum total;
        for (size_t s = 0; s < n; s += block) total.add(dot4(a + s, b + s, std::min(block, n - s)));
        return total.total();
    }
    double sum(const double* a, size_t n) const {
        if (block == 0) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += a[i];
            return s;
        }
        stats::CompensatedSum total;
        for (size_t i = 0; i < n; ++i) total.add(a[i]);
        return total.total();
    }
    double sum_of_squares(const double* a, size_t n) const {
        if (block == 0) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += a[i] * a[i];
            return s;
        }
        return dot(a, a, n);
    }
};

// Lag products D(a, b) = sum_i d[k+i-a] d[k+i-b] by sliding windows from
// the first row.
}  // namespace

double form_table_gram(const SearchTable& t, double* G, double* g, double* lag0) {
    const size_t k = t.k, m = t.d.size() - k, p = k + 2;
    const Sums sums{t.block};
    const double* x = t.x.data() + k;  // level of row i: x[i]
    const double* d = t.d.data();      // difference at row i, lag j: d[k + i - j]
    const double* y = d + k;
    for (size_t l = 0; l <= k; ++l) lag0[l] = sums.dot(y, d + k - l, m);
    G[0] = static_cast<double>(m);
    if (t.block == 0) {
        double level_sum = 0.0, level_sq = 0.0;
        for (size_t i = 0; i < m; ++i) {
            level_sum += x[i];
            level_sq += x[i] * x[i];
        }
        G[1] = level_sum;
        G[p + 1] = level_sq;
    } else {
        G[1] = sums.sum(x, m);
        G[p + 1] = sums.sum_of_squares(x, m);
    }
    g[0] = sums.sum(y, m);
    g[1] = sums.dot(x, y, m);
    for (size_t j = 1; j <= k; ++j) {
        G[p + 1 + j] = sums.dot(x, d + k - j, m);
        g[1 + j] = lag0[j];
    }
    regression::slide_lag_sums(d, k, m, g[0], [&](size_t j, double s) { G[1 + j] = s; });
    regression::slide_lag_products(d, k, m, lag0, [&](size_t a, size_t b, double v) {
        G[(1 + a) * p + (1 + b)] = v;
    });
    return lag0[0];
}

namespace {

// Unit columns, Cholesky, b, each leading block's ssr and the growing
// |R^-1|_F^2; false where the normal equations are not clearly positive
// definite or their sums not clearly above the subnormal range.
bool factor(size_t p, double yy, double tiny, ScreenWorkspace& ws) {
    double* G = ws.gram.data();
    double* g = ws.rhs.data();
    double* b = ws.b.data();
    double* col = ws.column.data();
    double* ssr = ws.ssr.data();
    double* frob = ws.inverse_norm2.data();
    for (size_t j = 0; j < p; ++j) {
        const double gjj = G[j * p + j];
        if (!(gjj >= tiny) || !std::isfinite(gjj)) return false;
        col[j] = std::sqrt(gjj);
    }
    for (size_t i = 0; i < p; ++i) {
        for (size_t j = i; j < p; ++j) G[i * p + j] = G[i * p + j] / (col[i] * col[j]);
        g[i] = g[i] / col[i];
    }
    if (!regression::cholesky_upper(G, p, p)) return false;
    double bsum = 0.0, fro = 0.0;
    ssr[0] = yy;
    for (size_t i = 0; i < p; ++i) {
        double v = g[i];
        for (size_t l = 0; l < i; ++l) v -= G[l * p + i] * b[l];
        b[i] = v / G[i * p + i];
        bsum += b[i] * b[i];
        ssr[i + 1] = yy - bsum;
        // Column i of R^-1 (rows 0 .. i), its squares added from the diagonal up.
        regression::upper_inverse_column([&](size_t r, size_t c) { return G[r * p + c]; }, i,
                                         [&](size_t r) -> double& { return col[r]; });
        for (size_t u = i + 1; u-- > 0;) fro += col[u] * col[u];
        frob[i] = fro;
    }
    return true;
}

// Error bound of ssr[q] (q >= 1 leading columns), or a negative value where
// the candidate is not clearly of full rank or its ssr not clearly
// positive.
//
// The Gram matrix and the factorisation are exact for a perturbation of G
// of size about p (rows + p) eps in the unit-scaled columns, where `rows`
// is the length over which a plain sum of products runs (m, or the block
// length plus the sliding steps), which moves an ssr by at most that times
// (|y| + |coef|)^2, with |coef| <= |R_q^-1|_F |b|; the bound carries a
// factor 16 on top and also covers the rounding of the fit-by-fit ssr
// itself. A candidate's QR route is taken by `ols` when every diagonal
// element of its triangle exceeds 100 m eps (the columns have unit norm,
// so the largest is 1); they all exceed the smallest singular value, so a
// bound 1000 times the tolerance settles it.
struct Bounds {
    const ScreenWorkspace& ws;
    double yy, unit, rank_floor;

    double operator()(size_t q) const {
        const double f = ws.inverse_norm2[q - 1];
        if (!std::isfinite(f) || !(1.0 / std::sqrt(f) > rank_floor)) return -1.0;
        const double nb = std::sqrt(std::max(0.0, yy - ws.ssr[q]));
        const double t = std::sqrt(yy) + std::sqrt(f) * nb;
        const double e = unit * t * t;
        return e < 0.1 * ws.ssr[q] ? e : -1.0;
    }
};

// The t-stat rule: from the widest candidate down, the first whose last t
// value is clearly beyond the threshold; false as soon as one is too close
// to tell.
bool choose_by_tstat(size_t k, size_t m, const Bounds& bound, const ScreenWorkspace& ws,
                     const Refine* refine, size_t& used) {
    const double nobs = static_cast<double>(m);
    const double thr2 = kTStatThreshold * kTStatThreshold;
    for (size_t lag = k + 1; lag-- > 0;) {
        const size_t q = lag + 2;
        const double e = bound(q), e_prev = bound(q - 1);
        const double df = nobs - static_cast<double>(q);
        if (e >= 0.0 && e_prev >= 0.0 && df > 0.0) {
            const double b2 = ws.b[q - 1] * ws.b[q - 1], eb = e + e_prev;
            const double lo = std::max(0.0, b2 - eb) * df / (ws.ssr[q] + e);
            const double hi = (b2 + eb) * df / (ws.ssr[q] - e);
            if (lo >= thr2 * (1.0 + 1e-9)) {
                used = lag;
                return true;
            }
            if (hi < thr2 * (1.0 - 1e-9)) continue;
        }
        double ssr, t;
        if (!refine || !(*refine)(lag, ssr, t)) return false;
        if (std::fabs(t) >= kTStatThreshold) {
            used = lag;
            return true;
        }
    }
    used = 0;
    return true;
}

// AIC or BIC: the smallest criterion, when every other one is larger
// beyond both uncertainties (so the fit-by-fit criteria order the same way).
bool choose_by_criterion(fits::Criterion which, size_t k, size_t m, const Bounds& bound,
                         ScreenWorkspace& ws, const Refine* refine, size_t& used) {
    const double nobs = static_cast<double>(m);
    double* crit = ws.criterion.data();
    double* uncertain = ws.uncertainty.data();
    double best = kInf;
    size_t chosen = 0;
    bool bounded = true;
    for (size_t lag = 0; lag <= k; ++lag) {
        const size_t q = lag + 2;
        const double e = bound(q);
        if (e < 0.0) {
            // Not bounded: a candidate any accurate fit must settle.
            if (!refine) return false;
            bounded = false;
            crit[lag] = -kInf;
            uncertain[lag] = kInf;
            continue;
        }
        crit[lag] = fits::information_criterion(which, ws.ssr[q], nobs, static_cast<double>(q));
        // nobs ln(ssr) moves by at most nobs e / (ssr - e); the rest is rounding.
        uncertain[lag] = nobs * e / (ws.ssr[q] - e) * (1.0 + 1e-9) + 1e-12 * std::fabs(crit[lag]);
        if (best > crit[lag]) chosen = lag;
        if (crit[lag] < best) best = crit[lag];
    }
    bool decided = bounded;
    for (size_t lag = 0; lag <= k && decided; ++lag)
        if (lag != chosen && !(crit[lag] - crit[chosen] > uncertain[lag] + uncertain[chosen]))
            decided = false;
    if (decided) {
        used = chosen;
        return true;
    }
    if (!refine) return false;
    // The candidates that may still be the best, fitted accurately; the
    // others are beaten beyond doubt by the screen's choice.
    const double reach = best < kInf ? crit[chosen] + uncertain[chosen] : kInf;
    best = kInf;
    for (size_t lag = 0; lag <= k; ++lag) {
        if (!(crit[lag] - uncertain[lag] <= reach)) continue;
        double ssr, t;
        if (!(*refine)(lag, ssr, t)) return false;
        const double c =
            fits::information_criterion(which, ssr, nobs, static_cast<double>(lag + 2));
        if (best > c) used = lag;
        if (c < best) best = c;
    }
    return best < kInf;
}

}  // namespace

bool prepare_screen(const SearchTable& table, const double* gram, const double* rhs, double yy,
                    ScreenWorkspace& ws) {
    const size_t k = table.k, m = table.d.size() - k, p = k + 2;
    ws.gram.assign(gram, gram + p * p);
    ws.rhs.assign(rhs, rhs + p);
    ws.b.resize(p);
    ws.inverse_norm2.resize(p);
    ws.column.resize(p);
    ws.ssr.resize(p + 1);
    ws.criterion.resize(k + 1);
    ws.uncertainty.resize(k + 1);
    ws.yy = yy;
    // The error bounds take every product as rounded relative to its size.
    // A product below the normal range is rounded in absolute terms (to
    // 2^-1074); where the sums it enters are not far above that range, the
    // bounds do not hold, and the exact route decides. Each sum gathers at
    // most m + 2k + 1 products, each off by at most DBL_MIN / 2 there, so
    // sums of at least 1024 times that keep those errors below eps / 1000
    // of their size (and of the off-diagonal sums, which Cauchy-Schwarz
    // bounds by the diagonal ones).
    const double tiny = 1024.0 * static_cast<double>(m + 2 * k + 1) * DBL_MIN;
    if (!std::isfinite(yy) || !(yy >= tiny)) return false;
    return factor(p, yy, tiny, ws);
}

bool screen_lag(const SearchTable& table, Rule rule, size_t& used, ScreenWorkspace& ws,
                const Refine* refine) {
    const size_t k = table.k, m = table.d.size() - k, p = k + 2;
    const double yy = ws.yy;
    const double eps = regression::kEpsilon;
    // Blocked sums: a block's plain sum, its compensated addition, and the
    // sliding steps (each within a few eps of the diagonal sums).
    const size_t rows = table.block == 0 ? m : std::min(m, table.block + 3 * k + 4);
    const Bounds bound{ws, yy, 16.0 * static_cast<double>(p) * static_cast<double>(rows + p) * eps,
                       1000.0 * (100.0 * static_cast<double>(m) * eps * 1.001)};
    switch (rule) {
        case Rule::TStat: return choose_by_tstat(k, m, bound, ws, refine, used);
        case Rule::Aic:
            return choose_by_criterion(fits::Criterion::Aic, k, m, bound, ws, refine, used);
        case Rule::Bic:
            return choose_by_criterion(fits::Criterion::Bic, k, m, bound, ws, refine, used);
    }
    return false;
}

}  // namespace varlind::adf
