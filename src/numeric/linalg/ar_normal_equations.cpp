#include "numeric/linalg/ar_normal_equations.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "numeric/linalg/cholesky.hpp"
#include "numeric/linalg/lag_gram.hpp"
#include "numeric/linalg/triangular.hpp"
#include "base/simd.hpp"

namespace varlind::regression {
namespace {

// The autoregressive fit spends its time in two lag loops over the series,
// whose summation order is free; they are written with two-lane vectors and
// several independent partial sums, which the compiler does not do on its
// own without reassociating every other loop of the module.

// out[j] = sum_r v[r] * x[k - j + r] over r < m, for j = 0 .. k: the products
// of v with every lag column. Four lags at a time (the last group repeats
// lag k where it runs short), two partial sums each.
void lag_products(const double* x, size_t k, size_t m, const double* v, double* out) {
    for (size_t jb = 0; jb <= k; jb += 4) {
        const double* l0 = x + k - jb;
        const double* l1 = x + k - std::min(jb + 1, k);
        const double* l2 = x + k - std::min(jb + 2, k);
        const double* l3 = x + k - std::min(jb + 3, k);
        simd::Pair a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        size_t r = 0;
        for (; r + 4 <= m; r += 4) {
            const simd::Pair v0 = simd::load_pair(v + r), v1 = simd::load_pair(v + r + 2);
            a0 += v0 * simd::load_pair(l0 + r);
            b0 += v1 * simd::load_pair(l0 + r + 2);
            a1 += v0 * simd::load_pair(l1 + r);
            b1 += v1 * simd::load_pair(l1 + r + 2);
            a2 += v0 * simd::load_pair(l2 + r);
            b2 += v1 * simd::load_pair(l2 + r + 2);
            a3 += v0 * simd::load_pair(l3 + r);
            b3 += v1 * simd::load_pair(l3 + r + 2);
        }
        const simd::Pair sums[4] = {a0 + b0, a1 + b1, a2 + b2, a3 + b3};
        const double* lags[4] = {l0, l1, l2, l3};
        for (size_t t = 0; t < 4 && jb + t <= k; ++t) {
            double s = sums[t][0] + sums[t][1];
            for (size_t i = r; i < m; ++i) s += v[i] * lags[t][i];
            out[jb + t] = s;
        }
    }
}

// res[r] = x[k + r] - coef[0] - sum_j coef[j] x[k - j + r]: the residual of
// the design, eight rows at a time.
void lag_residual(const double* x, size_t k, size_t m, const double* coef, double* res) {
    size_t r = 0;
    for (; r + 8 <= m; r += 8) {
        const simd::Pair c0 = {coef[0], coef[0]};
        simd::Pair a0 = simd::load_pair(x + k + r) - c0, a1 = simd::load_pair(x + k + r + 2) - c0;
        simd::Pair a2 = simd::load_pair(x + k + r + 4) - c0, a3 = simd::load_pair(x + k + r + 6) - c0;
        for (size_t j = 1; j <= k; ++j) {
            const simd::Pair cj = {coef[j], coef[j]};
            const double* l = x + k - j + r;
            a0 -= cj * simd::load_pair(l);
            a1 -= cj * simd::load_pair(l + 2);
            a2 -= cj * simd::load_pair(l + 4);
            a3 -= cj * simd::load_pair(l + 6);
        }
        simd::store_pair(res + r, a0);
        simd::store_pair(res + r + 2, a1);
        simd::store_pair(res + r + 4, a2);
        simd::store_pair(res + r + 6, a3);
    }
    for (; r < m; ++r) {
        double a = x[k + r] - coef[0];
        for (size_t j = 1; j <= k; ++j) a -= coef[j] * x[k - j + r];
        res[r] = a;
    }
}

double sum4(const double* a, size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i];
        s1 += a[i + 1];
        s2 += a[i + 2];
        s3 += a[i + 3];
    }
    for (; i < n; ++i) s0 += a[i];
    return (s0 + s1) + (s2 + s3);
}

// Frobenius norms of the trailing (p-1) x (p-1) blocks of R and R^-1 (both
// upper triangular, row-major): their product bounds the condition number
// of the lag columns once the intercept is projected out.
double trailing_condition_bound(const double* r, const double* rinv, size_t p) {
    double a = 0.0, b = 0.0;
    for (size_t i = 1; i < p; ++i)
        for (size_t j = i; j < p; ++j) {
            a += r[i * p + j] * r[i * p + j];
            b += rinv[i * p + j] * rinv[i * p + j];
        }
    return std::sqrt(a) * std::sqrt(b);
}

// Bounds on the condition number of the unshifted design A = A' M, as
// given and with its columns scaled to unit norm (norm2[j] holds the
// squared norm of column j), from |A^+|_F = |M^-1 R^-1|_F (M^-1 subtracts c
// times the lag rows from the intercept row) and |A|_F, which is sqrt(p)
// once scaled.
struct ConditionBounds {
    double unscaled, scaled;
};

ConditionBounds unshifted_condition_bounds(const double* norm2, const double* rinv, size_t p,
                                           double c) {
    double frob2 = 0.0, inv2 = 0.0, scaled_inv2 = 0.0;
    for (size_t i = 0; i < p; ++i) frob2 += norm2[i];
    for (size_t j = 0; j < p; ++j) {
        double top = rinv[j];
        for (size_t i = 1; i < p; ++i) top -= c * rinv[i * p + j];
        inv2 += top * top;
        scaled_inv2 += norm2[0] * top * top;
        for (size_t i = 1; i < p; ++i) {
            const double e = rinv[i * p + j] * rinv[i * p + j];
            inv2 += e;
            scaled_inv2 += norm2[i] * e;
        }
    }
    return {std::sqrt(frob2) * std::sqrt(inv2),
            std::sqrt(static_cast<double>(p)) * std::sqrt(scaled_inv2)};
}

// y <- R^-1 R^-T y for the upper triangle R^-1 (p x p, row-major).
void gram_inverse_times(const double* rinv, size_t p, double* y, double* tmp) {
    for (size_t i = 0; i < p; ++i) {  // tmp = R^-T y
        double s = 0.0;
        for (size_t l = 0; l <= i; ++l) s += rinv[l * p + i] * y[l];
        tmp[i] = s;
    }
    for (size_t i = 0; i < p; ++i) {  // y = R^-1 tmp
        double s = 0.0;
        for (size_t l = i; l < p; ++l) s += rinv[i * p + l] * tmp[l];
        y[i] = s;
    }
}

}  // namespace

// The normal equations are formed for the series shifted by its mean c,
// which leaves the lag coefficients unchanged and keeps the lag products
// free of the cancellation a large level would cause; their Cholesky factor
// is then accurate to the conditioning of the lags themselves. It serves as
// the preconditioner of refinement steps on the residual of the unshifted
// design, so rounding in the shifted copy never reaches the solution.
//
// Coordinates: with A the unshifted design and A' the shifted one,
// A = A' M where M adds c times each lag coefficient to the intercept, so
// the solution x of A and x' of A' are related by x0 = x0' - c sum(x1..xk),
// and A'^T r = (g0, g1 - c g0, ..., gk - c g0) for g = A^T r.
bool autoregression_lstsq(std::span<const double> xs, size_t k, std::span<double> coef,
                          AutoregressionWorkspace& ws) {
    const size_t n = xs.size();
    if (k == 0 || k >= n || n - k <= k || coef.size() != k + 1)
        throw InternalError("autoregression_lstsq: order outside 1 .. (n - 1) / 2");
    double c = 0.0;
    for (double v : xs) {
        if (!std::isfinite(v)) return false;
        c += v;
    }
    c /= static_cast<double>(n);
    const size_t m = n - k, p = k + 1;
    const double* x = xs.data();

    ws.shifted.resize(n);
    ws.gram.resize(p * p);
    ws.rinv.resize(p * p);
    ws.first.resize(p);
    ws.g.resize(p);
    ws.tmp.resize(p);
    ws.residual.resize(m);
    double* xc = ws.shifted.data();
    double* gram = ws.gram.data();
    double* rinv = ws.rinv.data();
    double* first = ws.first.data();
    double* g = ws.g.data();
    double* tmp = ws.tmp.data();
    double* res = ws.residual.data();
    for (size_t i = 0; i < n; ++i) xc[i] = x[i] - c;

    // Lag column i is xc[k-i .. k-i+m-1] (lag 0 is the response).
    lag_products(xc, k, m, xc + k, first);
    const double lag0_sum = sum4(xc + k, m);
    coef[0] = lag0_sum;
    for (size_t j = 1; j <= k; ++j) coef[j] = first[j];
    gram[0] = static_cast<double>(m);
    slide_lag_sums(xc, k, m, lag0_sum, [&](size_t j, double s) { gram[j] = gram[j * p] = s; });
    slide_lag_products(xc, k, m, first, [&](size_t a, size_t b, double v) {
        gram[a * p + b] = gram[b * p + a] = v;
    });

    // Squared column norms of the unshifted design, from the shifted lag
    // sums and products: |lag + c|^2 = |lag|^2 + 2 c sum(lag) + m c^2.
    double* norm2 = g;
    norm2[0] = static_cast<double>(m);
    for (size_t j = 1; j <= k; ++j)
        norm2[j] = gram[j * p + j] + 2.0 * c * gram[j] + static_cast<double>(m) * c * c;

    if (!cholesky_upper(gram, p, p)) return false;
    for (size_t col = 0; col < p; ++col) {
        upper_inverse_column([&](size_t i, size_t j) { return gram[i * p + j]; }, col,
                             [&](size_t i) -> double& { return rinv[i * p + col]; });
        for (size_t u = col + 1; u < p; ++u) rinv[u * p + col] = 0.0;
    }
    if (!(trailing_condition_bound(gram, rinv, p) <= kAutoregressionMaxCondition)) return false;
    const ConditionBounds bounds = unshifted_condition_bounds(norm2, rinv, p, c);
    if (!(bounds.scaled <= kAutoregressionMaxScaledCondition) ||
        !(bounds.unscaled <= kAutoregressionMaxUnscaledCondition))
        return false;

    // First solution, for the shifted response; back to unshifted
    // coordinates (the shift of the response moves the intercept by c).
    gram_inverse_times(rinv, p, coef.data(), tmp);
    double lag_total = 0.0;
    for (size_t j = 1; j <= k; ++j) lag_total += coef[j];
    coef[0] = (coef[0] + c) - c * lag_total;

    double scale = 0.0;
    for (int step = 0; step < kAutoregressionRefinements; ++step) {
        lag_residual(x, k, m, coef.data(), res);
        lag_products(x, k, m, res, g);
        g[0] = sum4(res, m);
        for (size_t j = 1; j <= k; ++j) g[j] -= c * g[0];
        gram_inverse_times(rinv, p, g, tmp);
        double moved = 0.0;
        for (size_t j = 1; j <= k; ++j) moved += g[j];
        g[0] -= c * moved;
        scale = 0.0;
        double change = 0.0;
        for (size_t j = 0; j < p; ++j) {
            coef[j] += g[j];
            change = std::max(change, std::fabs(g[j]));
            scale = std::max(scale, std::fabs(coef[j]));
        }
        if (!(change <= kAutoregressionSettled * scale)) {
            if (step + 1 == kAutoregressionRefinements) return false;
            continue;
        }
        break;
    }
    for (size_t j = 0; j < p; ++j)
        if (!std::isfinite(coef[j])) return false;
    return true;
}

}  // namespace varlind::regression
