#include "fits/dickey_fuller.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "checked.hpp"
#include "errors.hpp"
#include "simd.hpp"

// The four-lane types are passed between inlined helpers only; their
// calling convention never crosses this file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace varlind::adf {

// ---------------------------------------------------------------- p-value

size_t max_lag(size_t n) {
    const size_t half = n / 2 - 2;
    const double rule = std::ceil(12.0 * std::pow(static_cast<double>(n) / 100.0, 0.25));
    return std::min<uint64_t>(half, clamp_nonneg(trunc_to_i64(rule)));
}

namespace {

constexpr double kErfcCoefficients[28] = {
    -1.3026537197817094,   0.6419697923564902,     0.019476473204185836,
    -0.00956151478680863,  -0.000946595344482036,  0.000366839497852761,
    4.2523324806907e-05,   -2.0278578112534e-05,   -1.624290004647e-06,
    1.30365583558e-06,     1.5626441722e-08,       -8.5238095915e-08,
    6.529054439e-09,       5.059343495e-09,        -9.91364156e-10,
    -2.27365122e-10,       9.6467911e-11,          2.394038e-12,
    -6.886027e-12,         8.94487e-13,            3.13092e-13,
    -1.12708e-13,          3.81e-16,               7.106e-15,
    -1.523e-15,            -9.4e-17,               1.21e-16,
    -2.8e-17,
};

}  // namespace

double erfc_chebyshev(double z) {
    const double u = 2.0 / (std::fabs(z) + 2.0);
    const double y = 4.0 * u - 2.0;
    double d = 0.0, dd = 0.0;
    for (int j = 27; j >= 1; --j) {
        const double t = d;
        d = (y * d - dd) + kErfcCoefficients[j];
        dd = t;
    }
    const double e = u * std::exp(((y * d + kErfcCoefficients[0]) * 0.5 - z * z) - dd);
    return z >= 0.0 ? e : 2.0 - e;
}

double mackinnon_pvalue(double teststat) {
    const double t = teststat;
    if (std::isnan(t)) return kNaN;
    if (t > 2.74) return 1.0;
    if (t < -18.83) return 0.0;
    const double p = t <= -1.61 ? (0.038269 * t + 1.4412) * t + 2.1659
                                : ((-0.010368 * t - 0.12745) * t + 0.93202) * t + 1.7339;
    return 0.5 * erfc_chebyshev(p / -1.4142135623730951);
}

// ---------------------------------------------------------------- factorisation

namespace {

// Four lanes of doubles; each lane does the scalar arithmetic of one
// column (or one candidate), so the results are those of the column-by-
// column loops of `regression::ols`, bit for bit.
using V = simd::Lanes;
using simd::kLanes;

[[gnu::always_inline]] inline V load(const double* p) noexcept {
    V v;
    simd::load(v, p);
    return v;
}
[[gnu::always_inline]] inline void store(double* p, V v) noexcept { simd::store(p, v); }
inline V splat(double d) noexcept { return V{d, d, d, d}; }

size_t round_up(size_t p) { return (p + kLanes - 1) / kLanes * kLanes; }

// A design of m rows and p columns (p <= m) in rows of `stride` doubles
// (p rounded up to whole lane blocks, the padding zero), its response, and
// the factorisation `ols` makes of it on its QR route.
struct Qr {
    size_t m = 0, p = 0, stride = 0;
    const double* x = nullptr;  // unscaled design
    const double* y = nullptr;  // response, m values
    double* r = nullptr;        // the scaled design, then R in its upper triangle
    double* c = nullptr;        // Q^T y, m values
    double* scale = nullptr;    // column scales, stride values
    double* rinv = nullptr;     // R^-1, p x p column-major (upper part)
    size_t done = 0;            // columns factored; p unless a column vanished
};

// Doubles needed after `x` for a Qr of this shape (see `attach`).
size_t qr_extent(size_t m, size_t p) {
    const size_t s = round_up(p);
    return 2 * m * s + m + s + p * p;
}

// Lays a Qr over memory at `mem` (qr_extent doubles): x, r, c, scale, rinv.
Qr attach(double* mem, size_t m, size_t p, const double* y) {
    Qr f;
    f.m = m;
    f.p = p;
    f.stride = round_up(p);
    f.x = mem;
    f.r = mem + m * f.stride;
    f.c = f.r + m * f.stride;
    f.scale = f.c + m;
    f.rinv = f.scale + f.stride;
    f.y = y;
    return f;
}


// Lane sums over rows l .. m-1 of column blocks b0 .. b0+NB-1:
// acc[b] = sum_i h_i * row_i[b], with h_l = hl and h_i = r[i][l] below, each
// lane a sequential sum in row order from 0. The first chunk (b0 = l's
// block) also sums h_i^2 and h_i c_i, the reflector's length and its
// product with y.
template <size_t NB>
[[gnu::always_inline]] inline void block_dots(const Qr& f, size_t l, double hl, size_t b0, double* out,
                               double& len, double& qc, bool first) {
    V acc[NB];
#pragma GCC unroll 8
    for (size_t b = 0; b < NB; ++b) acc[b] = splat(0.0);
    const size_t s = f.stride;
    double sl = 0.0, sq = 0.0;
    for (size_t i = l; i < f.m; ++i) {
        const double* row = f.r + i * s;
        const double h = i == l ? hl : row[l];
        const V hv = splat(h);
#pragma GCC unroll 8
        for (size_t b = 0; b < NB; ++b) acc[b] += hv * load(row + (b0 + b) * kLanes);
        if (first) {
            sl += h * h;
            sq += h * f.c[i];
        }
    }
#pragma GCC unroll 8
    for (size_t b = 0; b < NB; ++b) store(out + (b0 + b) * kLanes, acc[b]);
    if (first) {
        len = sl;
        qc = sq;
    }
}

// The products of the reflector with the blocks b0 .. nb-1 into out (by
// block), its length and its product with y.
[[gnu::always_inline]] inline void dots(const Qr& f, size_t l, double hl, size_t b0, size_t nb, double* out,
                         double& len, double& qc) {
    constexpr size_t kChunk = 6;
    bool first = true;
    while (b0 < nb) {
        const size_t k = std::min(nb - b0, kChunk);
        switch (k) {
            case 1: block_dots<1>(f, l, hl, b0, out, len, qc, first); break;
            case 2: block_dots<2>(f, l, hl, b0, out, len, qc, first); break;
            case 3: block_dots<3>(f, l, hl, b0, out, len, qc, first); break;
            case 4: block_dots<4>(f, l, hl, b0, out, len, qc, first); break;
            case 5: block_dots<5>(f, l, hl, b0, out, len, qc, first); break;
            default: block_dots<6>(f, l, hl, b0, out, len, qc, first); break;
        }
        first = false;
        b0 += k;
    }
}

// Column scaling and Householder QR exactly as `ols` does them: scale_j =
// the root of the column's sum of squares (1 when that is 0 or not
// finite), then one reflector per column, applied to the columns right of
// it and to y. Stops at a column whose remaining sum of squares is 0 or
// whose root is not finite, where `ols` abandons its QR route.
// `work` holds 2 * stride doubles.
VARLIND_CPU_CLONES void qr_factor(Qr& f, double* work) {
    const size_t m = f.m, p = f.p, s = f.stride, nb = s / kLanes;
    for (size_t b = 0; b < nb; ++b) store(work + b * kLanes, splat(0.0));
    for (size_t i = 0; i < m; ++i) {
        const double* row = f.x + i * s;
        for (size_t b = 0; b < nb; ++b) {
            const V v = load(row + b * kLanes);
            store(work + b * kLanes, load(work + b * kLanes) + v * v);
        }
    }
    for (size_t j = 0; j < s; ++j) {
        const double q = work[j];
        const double root = std::sqrt(q);
        f.scale[j] = (q == 0.0 || !std::isfinite(root)) ? 1.0 : root;
    }
    for (size_t b = 0; b < nb; ++b) {
        const V sc = load(f.scale + b * kLanes);
        for (size_t i = 0; i < m; ++i)
            store(f.r + i * s + b * kLanes, load(f.x + i * s + b * kLanes) / sc);
    }
    std::copy(f.y, f.y + m, f.c);

    double* fac = work + s;  // the blocks' products with the reflector, then factors
    double q = 0.0;
    for (size_t i = 0; i < m; ++i) q += f.r[i * s] * f.r[i * s];
    f.done = p;
    for (size_t l = 0; l < p; ++l) {
        const double root = std::sqrt(q);
        if (q == 0.0 || !std::isfinite(root)) {
            f.done = l;
            return;
        }
        double* rl = f.r + l * s;
        const double hl = rl[l] > 0.0 ? rl[l] + root : rl[l] - root;
        const size_t b0 = l / kLanes;
        double len = 0.0, qc = 0.0;
        dots(f, l, hl, b0, nb, fac, len, qc);
        const size_t next = l + 1;
        double q_next = 0.0;
        if (len > 0.0) {
            for (size_t b = b0; b < nb; ++b) {
                const V nn = load(fac + b * kLanes);
                store(fac + b * kLanes, (nn + nn) / splat(len));
            }
            const double sc = qc * 2.0 / len;
            for (size_t i = l; i < m; ++i) {
                double* row = f.r + i * s;
                const double h = i == l ? hl : row[l];
                const V hv = splat(h);
                for (size_t b = b0; b < nb; ++b)
                    store(row + b * kLanes,
                          load(row + b * kLanes) - load(fac + b * kLanes) * hv);
                f.c[i] = f.c[i] - h * sc;
                // The next column's remaining sum of squares, from its new
                // values, as a chain beside the update.
                if (i >= next && next < p) q_next += row[next] * row[next];
            }
        } else if (next < p) {
            for (size_t i = next; i < m; ++i) q_next += f.r[i * s + next] * f.r[i * s + next];
        }
        q = q_next;
    }
}

// The inverse of the leading `cols` columns of R, column by column, as
// `ols` forms it (a column depends only on the block left of it, so every
// leading block's inverse is the leading block of this one).
void qr_inverse(Qr& f, size_t cols) {
    const size_t s = f.stride, p = f.p;
    auto at = [&](size_t i, size_t k) { return f.r[i * s + k]; };
    for (size_t col = 0; col < cols; ++col) {
        double* ri = f.rinv + col * p;
        ri[col] = 1.0 / at(col, col);
        for (size_t u = col; u-- > 0;) {
            double sum = 0.0;
            for (size_t k = u + 1; k <= col; ++k) sum += at(u, k) * ri[k];
            ri[u] = -sum / at(u, u);
        }
    }
}

// The QR route of `ols` for the leading q <= done columns: the rank test on
// the diagonal, the solution r (q values) and the diagonal w of
// (R^T R)^-1; false where `ols` would abandon the route.
bool solve_leading(const Qr& f, size_t q, double* r, double* w) {
    const size_t s = f.stride, p = f.p;
    auto at = [&](size_t i, size_t k) { return f.r[i * s + k]; };
    double biggest = 0.0;
    for (size_t i = 0; i < q; ++i)
        if (std::fabs(at(i, i)) > biggest) biggest = std::fabs(at(i, i));
    if (std::isinf(biggest)) return false;
    const double tol = ((static_cast<double>(f.m) * biggest) * regression::kEpsilon) * 100.0;
    for (size_t i = 0; i < q; ++i) {
        const double d = std::fabs(at(i, i));
        if (d <= tol || std::isnan(d)) return false;
    }
    for (size_t i = q; i-- > 0;) {
        double sum = 0.0;
        for (size_t k = i + 1; k < q; ++k) sum += at(i, k) * r[k];
        r[i] = (f.c[i] - sum) / at(i, i);
    }
    for (size_t i = 0; i < q; ++i) {
        double sum = 0.0;
        for (size_t k = i; k < q; ++k) sum += f.rinv[k * p + i] * f.rinv[k * p + i];
        w[i] = sum;
    }
    for (size_t i = 0; i < q; ++i)
        if (!std::isfinite(r[i]) || !std::isfinite(w[i])) return false;
    return true;
}

// Residual sums of squares of up to four fits of leading column blocks,
// one per lane: coef holds, per column j < cols, the four fits'
// coefficients (0 beyond a fit's own columns, which leaves its sums
// unchanged for a finite design). Each lane is `ols`'s sum: per row the
// fitted value summed over the columns in order, then the squared residuals
// summed over the rows in order.
VARLIND_CPU_CLONES void ssr_lanes(const Qr& f, size_t cols, const double* coef, double* out) {
    const size_t s = f.stride, m = f.m;
    V ssr = splat(0.0);
    size_t i = 0;
    // Two rows at a time: their fitted values are independent chains.
    for (; i + 2 <= m; i += 2) {
        const double* a = f.x + i * s;
        const double* b = a + s;
        V fa = splat(0.0), fb = splat(0.0);
        for (size_t j = 0; j < cols; ++j) {
            const V cj = load(coef + j * kLanes);
            fa += splat(a[j]) * cj;
            fb += splat(b[j]) * cj;
        }
        const V da = splat(f.y[i]) - fa, db = splat(f.y[i + 1]) - fb;
        ssr += da * da;
        ssr += db * db;
    }
    for (; i < m; ++i) {
        const double* a = f.x + i * s;
        V fa = splat(0.0);
        for (size_t j = 0; j < cols; ++j) fa += splat(a[j]) * load(coef + j * kLanes);
        const V da = splat(f.y[i]) - fa;
        ssr += da * da;
    }
    store(out, ssr);
}

// The t value of `ols` for column j of a QR-route fit with rank p.
double t_value(double rj, double wj, double ssr, size_t m, size_t p) {
    const double df = static_cast<double>(m) - static_cast<double>(p);
    if (!(df > 0.0)) return kNaN;
    const double var = wj * (ssr / df);
    return var > 0.0 ? rj / std::sqrt(var) : kNaN;
}

}  // namespace

// ---------------------------------------------------------------- the tests

namespace {

// Search table (k = max lag, constant first) and final tables (k = lag,
// constant last): row i holds the lagged level x[k+i], the lagged
// differences d[k+i-1] .. d[i] and the constant 1, padded with zeros.
void fill_table(std::span<const double> x, std::span<const double> d, size_t k, size_t m,
                size_t stride, bool constant_first, double* out) {
    const size_t first = constant_first ? 1 : 0;
    const size_t one = constant_first ? 0 : k + 1;
    for (size_t i = 0; i < m; ++i) {
        double* row = out + i * stride;
        std::fill(row, row + stride, 0.0);
        row[one] = 1.0;
        row[first] = x[k + i];
        for (size_t j = 1; j <= k; ++j) row[first + j] = d[k + i - j];
    }
}

// The leading `cols` columns of a padded design as a dense row-major copy.
void copy_leading(const Qr& f, size_t cols, double* out) {
    for (size_t i = 0; i < f.m; ++i)
        std::copy(f.x + i * f.stride, f.x + i * f.stride + cols, out + i * cols);
}

constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kTStatThreshold = 1.6448536269514722;

}  // namespace

Search::Search(std::span<const double> x, std::span<const double> diffs, Workspace& ws,
               bool screened)
    : x_(x), d_(diffs), ws_(ws), n_(x.size()), screened_(screened) {
    if (n_ < 4 || d_.size() + 1 != n_) throw InternalError("adf: needs at least 4 values");
    maxlag_ = adf::max_lag(n_);
    ws_.fits.assign(maxlag_ + 1, CandidateFit{});
    ws_.known.assign(maxlag_ + 1, 0);
}

void Search::factor_search() {
    factored_ = true;
    const size_t m = n_ - 1 - maxlag_, p = maxlag_ + 2, s = round_up(p);
    const size_t cands = maxlag_ + 1;
    // Qr | work (2 s) | solutions (cands x s) | w of the last column (cands)
    // | coefficients side by side (4 s) | w (s)
    const size_t extent = qr_extent(m, p);
    ws_.search.resize(extent + 2 * s + cands * s + cands + kLanes * s + s);
    double* mem = ws_.search.data();
    Qr f = attach(mem, m, p, d_.data() + maxlag_);
    double* work = mem + extent;
    double* sol = work + 2 * s;
    double* w_last = sol + cands * s;
    double* coef = w_last + cands;
    double* w = coef + kLanes * s;
    fill_table(x_, d_, maxlag_, m, s, true, mem);
    qr_factor(f, work);
    qr_inverse(f, f.done);

    size_t group[kLanes];
    size_t count = 0;
    auto flush = [&]() {
        if (count == 0) return;
        const size_t cols = group[count - 1] + 2;
        for (size_t j = 0; j < cols; ++j)
            for (size_t t = 0; t < kLanes; ++t)
                coef[j * kLanes + t] = t < count && j < group[t] + 2
                                           ? sol[group[t] * s + j] / f.scale[j]
                                           : 0.0;
        double ssr[kLanes];
        ssr_lanes(f, cols, coef, ssr);
        for (size_t t = 0; t < count; ++t) {
            const size_t lag = group[t], q = lag + 2;
            CandidateFit& c = ws_.fits[lag];
            c.fitted = true;
            c.ssr = ssr[t];
            c.nobs = m;
            c.rank = q;
            c.last_t = t_value(sol[lag * s + q - 1], w_last[lag], c.ssr, m, q);
            ws_.known[lag] = 1;
        }
        count = 0;
    };
    for (size_t lag = 0; lag < cands; ++lag) {
        const size_t q = lag + 2;
        if (q > f.done || !solve_leading(f, q, sol + lag * s, w)) continue;
        w_last[lag] = w[q - 1];
        group[count++] = lag;
        if (count == kLanes) flush();
    }
    flush();
}

CandidateFit Search::fit_by_ols(size_t lag) {
    const size_t m = n_ - 1 - maxlag_, p = maxlag_ + 2, q = lag + 2;
    const Qr f = attach(ws_.search.data(), m, p, d_.data() + maxlag_);
    ws_.final_fit.resize(m * q);
    copy_leading(f, q, ws_.final_fit.data());
    CandidateFit c;
    if (!regression::ols(regression::MatrixRef{ws_.final_fit.data(), m, q},
                         std::span<const double>(f.y, m), ws_.fit, ws_.ols_work))
        return c;
    c.fitted = true;
    c.ssr = ws_.fit.ssr;
    c.nobs = ws_.fit.nobs;
    c.rank = ws_.fit.rank;
    c.last_t = ws_.fit.tvalues[q - 1];
    return c;
}

const CandidateFit& Search::candidate(size_t lag) {
    if (lag > maxlag_) throw InternalError("adf: candidate lag beyond the table");
    if (!factored_) factor_search();
    if (!ws_.known[lag]) {
        ws_.fits[lag] = fit_by_ols(lag);
        ws_.known[lag] = 1;
    }
    return ws_.fits[lag];
}

bool Search::final_teststat(size_t lag, double& teststat) {
    for (size_t i = 0; i < finals_; ++i) {
        if (final_lag_[i] == lag) {
            teststat = final_stat_[i];
            return final_ok_[i];
        }
    }
    const size_t m = n_ - 1 - lag, p = lag + 2, s = round_up(p);
    const size_t extent = qr_extent(m, p);
    // Qr | work (2 s) | r (s) | w (s) | coefficients (4 s) | dense copy (m p)
    ws_.final_fit.resize(extent + 2 * s + 2 * s + kLanes * s + m * p);
    double* mem = ws_.final_fit.data();
    Qr f = attach(mem, m, p, d_.data() + lag);
    double* work = mem + extent;
    double* r = work + 2 * s;
    double* w = r + s;
    double* coef = w + s;
    double* dense = coef + kLanes * s;
    fill_table(x_, d_, lag, m, s, false, mem);
    qr_factor(f, work);
    bool ok = false;
    double t = kNaN;
    if (f.done == p) {
        qr_inverse(f, p);
        if (solve_leading(f, p, r, w)) {
            for (size_t j = 0; j < p; ++j) {
                coef[j * kLanes] = r[j] / f.scale[j];
                for (size_t k = 1; k < kLanes; ++k) coef[j * kLanes + k] = 0.0;
            }
            double ssr_lane[kLanes];
            ssr_lanes(f, p, coef, ssr_lane);
            const double ssr = ssr_lane[0];
            t = t_value(r[0], w[0], ssr, m, p);
            ok = true;
        }
    }
    if (!ok) {
        copy_leading(f, p, dense);
        ok = regression::ols(regression::MatrixRef{dense, m, p},
                             std::span<const double>(f.y, m), ws_.fit, ws_.ols_work);
        if (ok) t = ws_.fit.tvalues[0];
    }
    if (finals_ < kKeptFinals) {
        final_lag_[finals_] = lag;
        final_stat_[finals_] = t;
        final_ok_[finals_] = ok;
        ++finals_;
    }
    teststat = t;
    return ok;
}

namespace {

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

}  // namespace

// The search table's columns, unit-scaled, have the Gram matrix G = R^T R
// (R from Cholesky); with b = R^-T Z^T y, the candidate with the leading q
// columns has ssr = y^T y - sum_{i<q} b_i^2, its last t value is
// b_{q-1} / sqrt(ssr / (m - q)), and the smallest singular value of its
// design is at least 1 / |R_q^-1|_F. All of these come from one O(n p)
// Gram matrix (lag products by sliding sums) and O(p^3) factor work.
//
// Error bounds: the Gram matrix and the factorisation are exact for a
// perturbation of G of size about p (m + p) eps in the unit-scaled
// columns, which moves an ssr by at most that times (|y| + |coef|)^2, with
// |coef| <= |R_q^-1|_F |b|; the bound below carries a factor 16 on top and
// also covers the rounding of the fit-by-fit ssr itself. A candidate's QR
// route is taken by `ols` when every diagonal element of its triangle
// exceeds 100 m eps (the columns have unit norm, so the largest is 1); they
// all exceed the smallest singular value, so a bound 1000 times the
// tolerance settles it.
bool Search::screen(Method method, size_t& used) {
    const size_t k = maxlag_, m = n_ - 1 - k, p = k + 2;
    const double* x = x_.data() + k;  // level of row i: x[i]
    const double* d = d_.data();      // difference at row i, lag j: d[k + i - j]
    ws_.screen.resize(p * p + 5 * p + k + 2);
    double* G = ws_.screen.data();  // row-major, upper triangle used
    double* g = G + p * p;
    double* b = g + p;
    double* frob = b + p;  // |R^-1|_F^2 of the leading j + 1 columns
    double* col = frob + p;
    double* ssr = col + p;  // ssr[q] for the leading q columns, q = 1 .. p
    double* lag0 = ssr + p + 1;  // D(0, l) = sum_i d[k+i] d[k+i-l], l = 0 .. k

    // Lag products D(a, b) = sum_i d[k+i-a] d[k+i-b] for 0 <= a <= b <= k
    // from the first row by moving the window: D(a+1, b+1) = D(a, b) +
    // d[k-1-a] d[k-1-b] - d[n-2-a] d[n-2-b].
    const double* y = d + k;
    for (size_t l = 0; l <= k; ++l) lag0[l] = dot4(y, d + k - l, m);
    const double yy = lag0[0];
    double level_sum = 0.0, level_sq = 0.0;
    for (size_t i = 0; i < m; ++i) {
        level_sum += x[i];
        level_sq += x[i] * x[i];
    }
    const size_t last = n_ - 2;
    // Columns: 0 constant, 1 level, 1 + j lag j.
    G[0] = static_cast<double>(m);
    G[1] = level_sum;
    G[p + 1] = level_sq;
    g[0] = 0.0;
    for (size_t i = 0; i < m; ++i) g[0] += y[i];
    g[1] = dot4(x, y, m);
    double lag_sum = g[0];  // sum of lag j, from lag 0
    for (size_t j = 1; j <= k; ++j) {
        lag_sum = lag_sum + d[k - j] - d[last + 1 - j];
        G[1 + j] = lag_sum;
        G[p + 1 + j] = dot4(x, d + k - j, m);
        g[1 + j] = lag0[j];
    }
    for (size_t gap = 0; gap <= k; ++gap) {
        double v = lag0[gap];  // D(0, gap)
        for (size_t a = 0; a + gap < k; ++a) {
            v = v + d[k - 1 - a] * d[k - 1 - a - gap] - d[last - a] * d[last - a - gap];
            G[(1 + a + 1) * p + (1 + a + 1 + gap)] = v;  // D(a+1, a+1+gap)
        }
    }
    // The error bounds below take every product as rounded relative to its
    // size. A product below the normal range is rounded in absolute terms
    // (to 2^-1074); where the sums it enters are not far above that range,
    // the bounds do not hold, and the exact route decides. Each sum gathers
    // at most m + 2k + 1 products, each off by at most DBL_MIN / 2 there, so
    // sums of at least 1024 times that keep those errors below eps / 1000
    // of their size (and of the off-diagonal sums, which Cauchy-Schwarz
    // bounds by the diagonal ones).
    const double tiny = 1024.0 * static_cast<double>(m + 2 * k + 1) * DBL_MIN;
    if (!std::isfinite(yy) || !(yy >= tiny)) return false;

    // Unit columns, Cholesky, b, and the growing |R^-1|_F^2.
    for (size_t j = 0; j < p; ++j) {
        const double gjj = G[j * p + j];
        if (!(gjj >= tiny) || !std::isfinite(gjj)) return false;
        col[j] = std::sqrt(gjj);
    }
    for (size_t i = 0; i < p; ++i) {
        for (size_t j = i; j < p; ++j) G[i * p + j] = G[i * p + j] / (col[i] * col[j]);
        g[i] = g[i] / col[i];
    }
    double bsum = 0.0;
    ssr[0] = yy;
    double fro = 0.0;
    for (size_t i = 0; i < p; ++i) {
        double dsum = G[i * p + i];
        for (size_t l = 0; l < i; ++l) dsum -= G[l * p + i] * G[l * p + i];
        if (!(dsum > 0.0) || !std::isfinite(dsum)) return false;
        const double rii = std::sqrt(dsum);
        G[i * p + i] = rii;
        for (size_t j = i + 1; j < p; ++j) {
            double v = G[i * p + j];
            for (size_t l = 0; l < i; ++l) v -= G[l * p + i] * G[l * p + j];
            G[i * p + j] = v / rii;
        }
        double v = g[i];
        for (size_t l = 0; l < i; ++l) v -= G[l * p + i] * b[l];
        b[i] = v / rii;
        bsum += b[i] * b[i];
        ssr[i + 1] = yy - bsum;
        // Column i of R^-1 (rows 0 .. i).
        col[i] = 1.0 / rii;
        fro += col[i] * col[i];
        for (size_t u = i; u-- > 0;) {
            double s = 0.0;
            for (size_t l = u + 1; l <= i; ++l) s += G[u * p + l] * col[l];
            col[u] = -s / G[u * p + u];
            fro += col[u] * col[u];
        }
        frob[i] = fro;
    }

    const double eps = regression::kEpsilon;
    const double unit = 16.0 * static_cast<double>(p) * static_cast<double>(m + p) * eps;
    const double rank_floor = 1000.0 * (100.0 * static_cast<double>(m) * eps * 1.001);
    const double ny = std::sqrt(yy);
    // Error bound of ssr[q] (q >= 1 leading columns), or a negative value
    // where the candidate is not clearly of full rank or its ssr not
    // clearly positive.
    auto bound = [&](size_t q) {
        const double f = frob[q - 1];
        if (!std::isfinite(f) || !(1.0 / std::sqrt(f) > rank_floor)) return -1.0;
        const double nb = std::sqrt(std::max(0.0, yy - ssr[q]));
        const double t = ny + std::sqrt(f) * nb;
        const double e = unit * t * t;
        return e < 0.1 * ssr[q] ? e : -1.0;
    };

    const double nobs = static_cast<double>(m);
    if (method == Method::TStat) {
        const double thr2 = kTStatThreshold * kTStatThreshold;
        for (size_t lag = k + 1; lag-- > 0;) {
            const size_t q = lag + 2;
            const double e = bound(q), e_prev = bound(q - 1);
            if (e < 0.0 || e_prev < 0.0) return false;
            const double df = nobs - static_cast<double>(q);
            if (!(df > 0.0)) return false;
            const double b2 = b[q - 1] * b[q - 1], eb = e + e_prev;
            const double lo = std::max(0.0, b2 - eb) * df / (ssr[q] + e);
            const double hi = (b2 + eb) * df / (ssr[q] - e);
            if (lo >= thr2 * (1.0 + 1e-9)) {
                used = lag;
                return true;
            }
            if (!(hi < thr2 * (1.0 - 1e-9))) return false;
        }
        used = 0;
        return true;
    }

    // AIC or BIC of each candidate with its uncertainty (b and the working
    // column are free by now).
    double* crit = col;
    double* uncertain = b;
    double best = kInf;
    size_t chosen = 0;
    for (size_t lag = 0; lag <= k; ++lag) {
        const size_t q = lag + 2;
        const double e = bound(q);
        if (e < 0.0) return false;
        double a = ((std::log(ssr[q] / nobs) + kLn2Pi) + 1.0) * (nobs * 0.5);
        a = a + a;
        const double rank = static_cast<double>(q);
        crit[lag] = method == Method::Aic ? (rank + rank) + a : rank * std::log(nobs) + a;
        // nobs ln(ssr) moves by at most nobs e / (ssr - e); the rest is rounding.
        uncertain[lag] = nobs * e / (ssr[q] - e) * (1.0 + 1e-9) + 1e-12 * std::fabs(crit[lag]);
        if (best > crit[lag]) chosen = lag;
        if (crit[lag] < best) best = crit[lag];
    }
    // The choice stands when every other criterion is larger beyond both
    // uncertainties (so the fit-by-fit criteria order the same way).
    for (size_t lag = 0; lag <= k; ++lag) {
        if (lag == chosen) continue;
        if (!(crit[lag] - crit[chosen] > uncertain[lag] + uncertain[chosen])) return false;
    }
    used = chosen;
    return true;
}

AdfResult Search::run(Method method) {
    size_t used = 0;
    switch (method) {
        case Method::None:
            used = maxlag_;
            break;
        case Method::Aic:
        case Method::Bic: {
            if (screened_ && screen(method, used)) break;
            double best = kInf;
            for (size_t lag = 0; lag <= maxlag_; ++lag) {
                const CandidateFit& c = candidate(lag);
                if (!c.fitted) continue;
                double crit;
                if (c.ssr <= 0.0) {
                    crit = -kInf;
                } else {
                    const double nobs = static_cast<double>(c.nobs);
                    double a = ((std::log(c.ssr / nobs) + kLn2Pi) + 1.0) * (nobs * 0.5);
                    a = a + a;
                    const double rank = static_cast<double>(c.rank);
                    crit = method == Method::Aic ? (rank + rank) + a : rank * std::log(nobs) + a;
                }
                if (best > crit) used = lag;
                if (crit < best) best = crit;  // a NaN criterion leaves best as it is
            }
            break;
        }
        case Method::TStat:
            if (screened_ && screen(method, used)) break;
            for (size_t lag = maxlag_ + 1; lag-- > 0;) {
                const CandidateFit& c = candidate(lag);
                if (c.fitted && std::fabs(c.last_t) >= kTStatThreshold) {
                    used = lag;
                    break;
                }
            }
            break;
    }
    double t;
    if (!final_teststat(used, t)) return kNoResult;
    return {t, mackinnon_pvalue(t), static_cast<double>(used)};
}

}  // namespace varlind::adf
