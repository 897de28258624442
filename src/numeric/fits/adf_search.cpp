/*
 * Chooses the lag of the unit-root test and computes the test statistic with that lag. A Search
 * holds the series and its differences, picks one of three routes from the requested Route and the
 * length n, and memoises candidate fits in ws_.fits, with ws_.known flags. The exact route factors
 * the search table by Householder QR. The streamed route accumulates rows into a StreamedQr. The
 * fast route works from the table's sums. When screening is on and prepare_screen succeeds,
 * screen_lag decides the lag; otherwise the plain criterion or t-stat rule fits every candidate.
 * run caches one result per Method, and final_teststat caches up to kKeptFinals statistics.
 */
#include "numeric/fits/adf_search.hpp"

#include <algorithm>
#include <cmath>

#include "base/checked.hpp"
#include "base/errors.hpp"
#include "numeric/probability/mackinnon.hpp"

namespace varlind::adf {

using regression::HouseholderQr;
using regression::kQrLanes;

size_t max_lag(size_t n) {
    // Callers must guarantee n >= 4 so this does not wrap. For example, n = 20 gives half = 8 and
    // rule = ceil(12 * 0.2^0.25) = 9, so the result is 8; n = 100 gives min(48, 12) = 12.
    const size_t half = n / 2 - 2;
    const double rule = std::ceil(12.0 * std::pow(static_cast<double>(n) / 100.0, 0.25));
    return std::min<uint64_t>(half, clamp_nonneg(trunc_to_i64(rule)));
}

namespace {

// A lag is kept by the t-stat rule when the absolute t value of its last lag is at least this
// value.
constexpr double kTStatThreshold = 1.6448536269514722;

// Search table (k = max lag, constant first) and final tables (k = lag,
// constant last): row i holds the lagged level x[k+i], the lagged
// differences d[k+i-1] .. d[i] and the constant 1, padded with zeros.
void fill_table(std::span<const double> x, std::span<const double> d, size_t k,
                bool constant_first, HouseholderQr& f) {
    // With the constant first the layout is [1, level, lags 1..k]. With it last the layout is
    // [level, lags 1..k, 1], so the level is always column 0 of a final table; for example, k = 2
    // gives [x[2+i], d[1+i], d[i], 1].
    const size_t first = constant_first ? 1 : 0;
    const size_t one = constant_first ? 0 : k + 1;
    for (size_t i = 0; i < f.m; ++i) {
        double* row = f.row(i);
        // Zeroing the whole stride keeps the padding columns at zero, so they add nothing to any
        // product.
        std::fill(row, row + f.stride, 0.0);
        row[one] = 1.0;
        row[first] = x[k + i];
        for (size_t j = 1; j <= k; ++j) row[first + j] = d[k + i - j];
    }
}

// The leading `cols` columns of a padded design as a dense row-major copy.
void copy_leading(const HouseholderQr& f, size_t cols, std::vector<double>& out) {
    // This drops the stride padding, because ols takes a dense m x cols matrix.
    out.resize(f.m * cols);
    for (size_t i = 0; i < f.m; ++i) {
        const double* row = f.x.data() + i * f.stride;
        std::copy(row, row + cols, out.data() + i * cols);
    }
}

}  // namespace

Search::Search(std::span<const double> x, std::span<const double> diffs, Workspace& ws,
               bool screened, Route route)
    : x_(x), d_(diffs), ws_(ws), n_(x.size()), screened_(screened) {
    // With ByLength, the streamed route applies only above kExactRouteMaxLength and the fast route
    // only at or below it, so the two never both come from ByLength.
    streamed_ = route == Route::Streamed || (route == Route::ByLength && n_ > kExactRouteMaxLength);
    fast_ = route == Route::Fast ||
            (route == Route::ByLength && n_ >= kFastRouteMinLength && n_ <= kExactRouteMaxLength);
    // This check comes before max_lag, whose n / 2 - 2 needs n >= 4.
    if (n_ < 4 || d_.size() + 1 != n_) throw InternalError("adf: needs at least 4 values");
    maxlag_ = adf::max_lag(n_);
    // Every candidate starts unfitted and unknown; candidate() fills one in on first use.
    ws_.fits.assign(maxlag_ + 1, CandidateFit{});
    ws_.known.assign(maxlag_ + 1, 0);
}

void Search::factor_search() {
    factored_ = true;
    const size_t m = n_ - 1 - maxlag_, p = maxlag_ + 2;
    const size_t cands = maxlag_ + 1;
    HouseholderQr& f = ws_.search;
    // The response is d[maxlag_ + i], matching the table rows fill_table writes.
    f.reset(m, p, d_.data() + maxlag_);
    const size_t s = f.stride;
    ws_.solutions.resize(cands * s);
    ws_.w_last.resize(cands);
    ws_.lane_coef.resize(kQrLanes * s);
    ws_.w.resize(s);
    fill_table(x_, d_, maxlag_, true, f);
    regression::qr_factor(f);
    regression::qr_inverse(f, f.done);

    // Candidates whose leading block passes the rank test, fitted four at
    // a time (their residual sums share one pass over the rows).
    size_t group[kQrLanes];
    size_t count = 0;
    for (size_t lag = 0; lag < cands; ++lag) {
        const size_t q = lag + 2;
        // Candidates wider than the rank QR accepted (f.done), or whose solve fails, stay unknown
        // here, so candidate() later fits them by dense ols.
        if (q > f.done ||
            !regression::solve_leading(f, q, ws_.solutions.data() + lag * s, ws_.w.data()))
            continue;
        ws_.w_last[lag] = ws_.w[q - 1];
        group[count++] = lag;
        if (count == kQrLanes) {
            // Lags arrive in ascending order, so the last one in a group is the widest;
            // fit_leading_blocks relies on this.
            fit_leading_blocks(group, count);
            count = 0;
        }
    }
    if (count > 0) fit_leading_blocks(group, count);
}

void Search::fit_leading_blocks(const size_t* lags, size_t count) {
    const HouseholderQr& f = ws_.search;
    const size_t s = f.stride, m = f.m;
    double* coef = ws_.lane_coef.data();
    const double* sol = ws_.solutions.data();
    // One residual pass covers the widest candidate's columns; narrower lanes get zero
    // coefficients beyond their own q.
    const size_t cols = lags[count - 1] + 2;
    // Coefficients are interleaved by lane (column j, lane t at j * kQrLanes + t) and divided by
    // the column scale to act on the unscaled rows. Unused lanes are all zero. For example, lags
    // {0, 1} give cols = 3, and lane 0 has a zero at j = 2.
    for (size_t j = 0; j < cols; ++j)
        for (size_t t = 0; t < kQrLanes; ++t)
            coef[j * kQrLanes + t] =
                t < count && j < lags[t] + 2 ? sol[lags[t] * s + j] / f.scale[j] : 0.0;
    double ssr[kQrLanes];
    regression::ssr_lanes(f, cols, coef, ssr);
    for (size_t t = 0; t < count; ++t) {
        const size_t lag = lags[t], q = lag + 2;
        CandidateFit& c = ws_.fits[lag];
        c.fitted = true;
        c.ssr = ssr[t];
        c.nobs = m;
        c.rank = q;
        // The last t value belongs to column q - 1, the widest lag of this candidate.
        c.last_t = regression::qr_t_value(sol[lag * s + q - 1], ws_.w_last[lag], c.ssr, m, q);
        ws_.known[lag] = 1;
    }
}

CandidateFit Search::fit_by_ols(size_t lag) {
    const HouseholderQr& f = ws_.search;
    const size_t m = f.m, q = lag + 2;
    copy_leading(f, q, ws_.dense);
    CandidateFit c;
    // On failure the default CandidateFit is returned, with fitted false, and the criterion rules
    // skip it.
    if (!regression::ols(regression::MatrixRef{ws_.dense.data(), m, q},
                         std::span<const double>(f.y, m), ws_.fit, ws_.ols))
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
    if (streamed_) {
        // On the streamed route, factored_ marks the one pass that streams the search table,
        // constant first.
        if (!factored_) {
            factored_ = true;
            stream_table(maxlag_, true, ws_.streamed);
        }
        if (!ws_.known[lag]) {
            double first_t;
            ws_.fits[lag] = streamed_fit(ws_.streamed, lag + 2, first_t);
            ws_.known[lag] = 1;
        }
        return ws_.fits[lag];
    }
    if (!factored_) factor_search();
    if (!ws_.known[lag]) {
        ws_.fits[lag] = fit_by_ols(lag);
        ws_.known[lag] = 1;
    }
    return ws_.fits[lag];
}

bool Search::final_teststat(size_t lag, double& teststat) {
    // A linear scan of the kept finals, so a repeated lag returns its earlier statistic and
    // success flag without refitting.
    for (size_t i = 0; i < finals_; ++i) {
        if (final_lag_[i] == lag) {
            teststat = final_stat_[i];
            return final_ok_[i];
        }
    }
    // The normal-equation route is tried on the fast route, and on the streamed route for tables
    // of at least kFinalNormalFromColumns columns. If it fails, control falls through to the
    // streamed or QR fit.
    if (fast_ || (streamed_ && lag + 2 >= kFinalNormalFromColumns)) {
        sum_table();
        double t = kNaN;
        if (final_teststat_from_table(x_, d_, maxlag_, ws_.table_gram.data(),
                                      ws_.table_rhs.data(), lag, t, ws_.final_normal))
            return keep_final(lag, t, true, teststat);
    }
    if (streamed_) {
        // The final table's own rows, constant last.
        double t = kNaN;
        stream_table(lag, false, ws_.final_streamed);
        // The third argument receives the t value of column 0, which is the level in a table with
        // the constant last.
        const bool ok = streamed_fit(ws_.final_streamed, lag + 2, t).fitted;
        return keep_final(lag, t, ok, teststat);
    }
    const size_t m = n_ - 1 - lag, p = lag + 2;
    HouseholderQr& f = ws_.final_qr;
    f.reset(m, p, d_.data() + lag);
    const size_t s = f.stride;
    ws_.r.resize(s);
    ws_.w.resize(s);
    ws_.lane_coef.resize(kQrLanes * s);
    fill_table(x_, d_, lag, false, f);
    regression::qr_factor(f);
    bool ok = false;
    double t = kNaN;
    // Only a full-rank factorisation takes the QR path; a rank-deficient one, or a failed solve,
    // falls back to dense ols below.
    if (f.done == p) {
        regression::qr_inverse(f, p);
        double* r = ws_.r.data();
        if (regression::solve_leading(f, p, r, ws_.w.data())) {
            double* coef = ws_.lane_coef.data();
            for (size_t j = 0; j < p; ++j) {
                coef[j * kQrLanes] = r[j] / f.scale[j];
                // Only lane 0 carries this fit; the other lanes are zeroed so ssr_lanes gives
                // ssr_lane[0] alone.
                for (size_t k = 1; k < kQrLanes; ++k) coef[j * kQrLanes + k] = 0.0;
            }
            double ssr_lane[kQrLanes];
            regression::ssr_lanes(f, p, coef, ssr_lane);
            // Index 0 is the level's coefficient, so this is the statistic of the lagged level.
            t = regression::qr_t_value(r[0], ws_.w[0], ssr_lane[0], m, p);
            ok = true;
        }
    }
    if (!ok) {
        copy_leading(f, p, ws_.dense);
        ok = regression::ols(regression::MatrixRef{ws_.dense.data(), m, p},
                             std::span<const double>(f.y, m), ws_.fit, ws_.ols);
        if (ok) t = ws_.fit.tvalues[0];
    }
    return keep_final(lag, t, ok, teststat);
}

bool Search::keep_final(size_t lag, double t, bool ok, double& teststat) {
    // Beyond kKeptFinals entries a result is still returned but not cached. Failures are cached
    // with their flag, as successes are.
    if (finals_ < kKeptFinals) {
        final_lag_[finals_] = lag;
        final_stat_[finals_] = t;
        final_ok_[finals_] = ok;
        ++finals_;
    }
    teststat = t;
    return ok;
}

size_t Search::choose_by_criterion(fits::Criterion which) {
    double best = kInf;
    size_t used = 0;
    for (size_t lag = 0; lag <= maxlag_; ++lag) {
        const CandidateFit& c = candidate(lag);
        // Unfitted candidates are skipped. If none is fitted, or every criterion is NaN, the
        // result stays lag 0.
        if (!c.fitted) continue;
        // The rank reported by the fit is counted, which may be below lag + 2 after an SVD
        // fallback.
        const double crit = fits::information_criterion(which, c.ssr, static_cast<double>(c.nobs),
                                                         static_cast<double>(c.rank));
        // The strict comparison keeps the smaller lag on a tie.
        if (best > crit) used = lag;
        if (crit < best) best = crit;  // a NaN criterion leaves best as it is
    }
    return used;
}

size_t Search::choose_by_tstat() {
    // Widest lag first: the first fitted lag whose last t clears the threshold wins, and lag 0 is
    // the default.
    for (size_t lag = maxlag_ + 1; lag-- > 0;) {
        const CandidateFit& c = candidate(lag);
        if (c.fitted && std::fabs(c.last_t) >= kTStatThreshold) return lag;
    }
    return 0;
}

void Search::stream_table(size_t k, bool constant_first, regression::StreamedQr& f) {
    const size_t m = n_ - 1 - k, p = k + 2;
    const size_t first = constant_first ? 1 : 0;
    const size_t one = constant_first ? 0 : k + 1;
    ws_.scale.resize(p);
    ws_.row.resize(p);
    // A zero or non-finite norm scales by 1, so no column is divided by zero or by infinity.
    auto scale_of = [](double q) {
        const double root = std::sqrt(q);
        return (q == 0.0 || !std::isfinite(root)) ? 1.0 : root;
    };
    ws_.scale[one] = scale_of(static_cast<double>(m));
    double q = 0.0;
    for (size_t i = 0; i < m; ++i) q += x_[k + i] * x_[k + i];
    ws_.scale[first] = scale_of(q);
    for (size_t j = 1; j <= k; ++j) {
        q = 0.0;
        for (size_t i = 0; i < m; ++i) q += d_[k + i - j] * d_[k + i - j];
        ws_.scale[first + j] = scale_of(q);
    }
    // Every row must be added between reset and finish; the columns are divided by their norms so
    // the streamed factor sees unit-scale columns.
    f.reset(p);
    double* row = ws_.row.data();
    const double* sc = ws_.scale.data();
    for (size_t i = 0; i < m; ++i) {
        row[one] = 1.0 / sc[one];
        row[first] = x_[k + i] / sc[first];
        for (size_t j = 1; j <= k; ++j) row[first + j] = d_[k + i - j] / sc[first + j];
        f.add_row(row, d_[k + i]);
    }
    f.finish();
}

CandidateFit Search::streamed_fit(const regression::StreamedQr& f, size_t q, double& first_t) {
    const size_t m = f.rows();
    ws_.r.resize(q);
    ws_.w.resize(q);
    double* r = ws_.r.data();
    double* w = ws_.w.data();
    CandidateFit c;
    size_t rank = q;
    double ssr = 0.0;
    // The SVD fallback may report a rank below q, which then sets the residual degrees of freedom.
    if (!regression::solve_streamed_leading(f, q, m, r, w, ssr, ws_.inverse) &&
        !regression::svd_streamed_leading(f, q, m, r, w, rank, ssr, ws_.svd))
        return c;
    c.fitted = true;
    c.ssr = ssr;
    c.nobs = m;
    c.rank = rank;
    auto t_of = [&](size_t j) {
        const double df = static_cast<double>(m) - static_cast<double>(rank);
        if (!(df > 0.0)) return kNaN;
        // w[j] scales the residual variance ssr / df into the coefficient's variance. The t value
        // is NaN when df <= 0 or when that variance is not positive.
        const double var = w[j] * (ssr / df);
        return var > 0.0 ? r[j] / std::sqrt(var) : kNaN;
    };
    c.last_t = t_of(q - 1);
    first_t = t_of(0);
    return c;
}

AdfResult Search::run(Method method) {
    const size_t which = static_cast<size_t>(method);
    // ran_ is set before test runs; each Method value indexes its own cached result.
    if (ran_[which]) return result_[which];
    ran_[which] = true;
    result_[which] = test(method);
    return result_[which];
}

SearchTable Search::table() const {
    // Blocked, compensated sums are used only on the streamed route, where series are longest.
    return SearchTable{x_, d_, maxlag_, streamed_ ? kScreenBlock : 0};
}

void Search::sum_table() {
    // The sums are formed once and shared by the screen, refined candidates and the final
    // normal-equation fit.
    if (table_summed_) return;
    table_summed_ = true;
    const size_t p = maxlag_ + 2;
    ws_.table_gram.resize(p * p);
    ws_.table_rhs.resize(p);
    ws_.table_first.resize(maxlag_ + 1);
    ws_.table_yy = form_table_gram(table(), ws_.table_gram.data(), ws_.table_rhs.data(),
                                   ws_.table_first.data());
}

bool Search::screen_ready() {
    if (!screen_prepared_) {
        // The outcome is remembered even on failure, so an unusable screen is not prepared twice.
        screen_prepared_ = true;
        sum_table();
        screen_ok_ = prepare_screen(table(), ws_.table_gram.data(), ws_.table_rhs.data(),
                                    ws_.table_yy, ws_.screen);
    }
    return screen_ok_;
}

bool Search::refined_candidate(size_t lag, double& ssr, double& last_t) {
    sum_table();
    ws_.cols.resize(lag + 2);
    // A candidate with lag L uses the search table's leading L + 2 columns: the constant, the
    // level and lags 1..L.
    for (size_t j = 0; j < lag + 2; ++j) ws_.cols[j] = j;
    NormalFit fit;
    if (fit_by_normal_equations(x_, d_, maxlag_, ws_.table_gram.data(), ws_.table_rhs.data(),
                                ws_.cols, fit, ws_.candidate_normal)) {
        ssr = fit.ssr;
        last_t = fit.last_t;
        return true;
    }
    // If the normal equations cannot settle the fit, the candidate's streamed fit is used instead.
    const CandidateFit& c = candidate(lag);
    ssr = c.ssr;
    last_t = c.last_t;
    return c.fitted;
}

AdfResult Search::test(Method method) {
    size_t used = 0;
    const SearchTable table = this->table();
    // Candidates the screen leaves open: on the long route the accurate
    // fits of the normal equations; elsewhere the exact route's own fits,
    // so that its choice stands (a candidate it fits with a lower rank goes
    // back to the whole exact search, whose criteria count that rank).
    const Refine refine = [this](size_t lag, double& ssr, double& t) {
        if (streamed_) return refined_candidate(lag, ssr, t);
        const CandidateFit& c = candidate(lag);
        ssr = c.ssr;
        t = c.last_t;
        // A fit of lower rank is refused, so the screen gives up and the full exact search, which
        // counts that rank, decides.
        return c.fitted && c.rank == lag + 2;
    };
    const bool screen = screened_ && screen_ready();
    switch (method) {
        case Method::None:
            // Without a selection method the widest lag is used.
            used = maxlag_;
            break;
        case Method::Aic:
            if (!(screen && screen_lag(table, Rule::Aic, used, ws_.screen, &refine)))
                used = choose_by_criterion(fits::Criterion::Aic);
            break;
        case Method::Bic:
            if (!(screen && screen_lag(table, Rule::Bic, used, ws_.screen, &refine)))
                used = choose_by_criterion(fits::Criterion::Bic);
            break;
        case Method::TStat:
            if (!(screen && screen_lag(table, Rule::TStat, used, ws_.screen, &refine)))
                used = choose_by_tstat();
            break;
    }
    double t;
    // A failed final fit gives kNoResult; otherwise the result holds the statistic, its p-value
    // and the lag used.
    if (!final_teststat(used, t)) return kNoResult;
    return {t, special::mackinnon_pvalue(t), static_cast<double>(used)};
}

}  // namespace varlind::adf
