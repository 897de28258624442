// `ar_coefficient`: one coefficient of the least-squares autoregression of
// the series on an intercept and its k previous values, fitted once per
// distinct order in a call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "base/memory.hpp"
#include "numeric/linalg/ar_normal_equations.hpp"
#include "numeric/linalg/jacobi_svd.hpp"
#include "numeric/linalg/streamed_qr.hpp"

namespace varlind::calc {
namespace {

// What a call stored for one order k, and how a "coeff" index reads it.
enum class Stored : uint8_t {
    Nothing,    // k = 0 on the empty series: every index reads 0.0
    Mean,       // k = 0: the mean at index 0
    TooShort,   // n <= 2k: k NaN values, so index k reads 0.0
    NotFinite,  // a NaN or infinite value in the series: k + 1 NaN values
    Fitted,     // k + 1 coefficients: intercept, then lags 1 .. k
};

// Designs of at most this many values, with the solver's working memory,
// stay in the context's workspace between series; larger ones are freed
// when the fit ends.
constexpr uint64_t kKeptDesign = uint64_t{1} << 20;

// What a call stored for one order: its kind and where its values start in
// the pool.
struct Order {
    uint64_t k;
    Stored what;
    size_t at;
};

struct ArMemory {
    regression::AutoregressionWorkspace normal;  // the normal-equation solver's
    std::vector<double> design;                  // the SVD's design, when kept
    regression::SvdWorkspace svd_work;           // and its working memory
    std::vector<Order> orders;                   // of this call, in order of first use
    std::vector<double> pool;                    // their coefficients
};

// The rows (1, x[k+r-1], ..., x[r]) and right-hand side x[k+r] of the order-k
// autoregression, r = 0 .. n-k-1, solved by the truncated SVD.
void fit_by_svd(Series x, size_t k, std::span<double> coef, ArMemory& mem) {
    const size_t m = x.size() - k, p = k + 1;
    // An order near n / 2 on a long series asks for about n^2 / 4 values,
    // and the solver copies the design: both are reserved before either is
    // allocated.
    const uint64_t values = mul_sat(m, p);
    const uint64_t solver = add_sat(values, mul_sat(p, p + 1));
    const MemoryReservation reserved(mul_sat(add_sat(values, solver), sizeof(double)));
    std::vector<double> large_design;
    regression::SvdWorkspace large_work;
    const bool kept = values <= kKeptDesign;
    auto& design = kept ? mem.design : large_design;
    auto& work = kept ? mem.svd_work : large_work;
    design.resize(m * p);
    for (size_t r = 0; r < m; ++r) {
        double* row = design.data() + r * p;
        row[0] = 1.0;
        for (size_t j = 1; j <= k; ++j) row[j] = x[k + r - j];
    }
    regression::svd_lstsq(regression::MatrixRef{design.data(), m, p}, x.subspan(k, m), 1e-15,
                          coef, work);
}

// Orders up to this one are fitted from the normal equations of the lag
// products where they agree with the SVD to rounding (well-conditioned lags
// of the usual, small orders), by the SVD itself where only it decides
// (dependent lags, extreme levels or scales).
constexpr size_t kNormalEquationsMaxOrder = 64;

// Larger orders share one factorisation per call: the QR of the design of
// the call's largest order K (rows t = K .. n-1) holds, as its leading
// blocks, the factorisation of every smaller order's design restricted to
// those rows, and the order-k design only adds the rows t = k .. K-1,
// folded into a copy of its block: O(n K^2) once and O((K - k) k^2) per
// order, where the SVD costs O(sweeps n k^2) per order. Where the design
// with unit columns has a condition number below kSharedQrMaxCondition
// (and the design as given one far from the SVD's 1e-15 cut), the least-
// squares solution is unique and both routes give it to within about
// kSharedQrMaxCondition eps; elsewhere the SVD decides.
constexpr double kSharedQrMaxCondition = 1e4;
constexpr double kSharedQrMaxUnscaledCondition = 1e12;

struct SharedQr {
    regression::StreamedQr base, order;
    size_t base_order = 0;  // K; 0 until built
    std::vector<double> row, work;
};

void add_order_row(Series x, size_t t, size_t k, SharedQr& q) {
    q.row[0] = 1.0;
    for (size_t j = 1; j <= k; ++j) q.row[j] = x[t - j];
    q.order.add_row(q.row.data(), x[t]);
}

bool fit_by_shared_qr(Series x, size_t k, size_t largest, std::span<double> coef, SharedQr& q) {
    const size_t n = x.size(), K = largest;
    if (q.base_order != K) {
        q.base_order = K;
        q.row.resize(K + 1);
        q.base.reset(K + 1);
        for (size_t t = K; t < n; ++t) {
            q.row[0] = 1.0;
            for (size_t j = 1; j <= K; ++j) q.row[j] = x[t - j];
            q.base.add_row(q.row.data(), x[t]);
        }
        q.base.finish();
    }
    q.order.reset_from(q.base, k + 1);
    for (size_t t = k; t < K; ++t) add_order_row(x, t, k, q);
    q.order.finish();
    q.work.resize(3 * (k + 1));
    const double scaled = regression::scaled_condition_estimate(q.order, q.work.data());
    if (!(scaled <= kSharedQrMaxCondition)) return false;
    double dmin = kInf, dmax = 0.0;
    for (size_t j = 0; j <= k; ++j) {  // column norms of R, those of the design
        const double d = q.work[j];
        dmin = std::min(dmin, d);
        dmax = std::max(dmax, d);
    }
    if (!(scaled * (dmax / dmin) <= kSharedQrMaxUnscaledCondition)) return false;
    return regression::solve_streamed(q.order, coef.data());
}

void fit(Series x, size_t k, size_t largest, std::span<double> coef, ArMemory& mem,
         SharedQr& shared) {
    if (k <= kNormalEquationsMaxOrder) {
        if (!regression::autoregression_lstsq(x, k, coef, mem.normal)) fit_by_svd(x, k, coef, mem);
        return;
    }
    if (!fit_by_shared_qr(x, k, largest, coef, shared)) fit_by_svd(x, k, coef, mem);
}

bool all_finite(Series x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// What a parameter set asks for: the order and the coefficient index.
struct CoefficientSet {
    uint64_t k;
    int64_t coeff;
};

void ar_coefficient(Series x, Sets params, Context& ctx, Out& out) {
    const uint64_t n = x.size();
    const auto sets = read_sets(ctx, params, [](const Params& p) {
        return CoefficientSet{clamp_nonneg(int_param(p, "k", 0)), int_param(p, "coeff", 0)};
    });
    ArMemory& mem = ctx.workspace<ArMemory>();
    std::vector<Order>& orders = mem.orders;
    std::vector<double>& pool = mem.pool;
    orders.clear();
    pool.clear();
    auto find = [&](uint64_t k) -> const Order* {
        for (const Order& o : orders)
            if (o.k == k) return &o;
        return nullptr;
    };
    int finite = -1;  // unknown until an order needs a fit
    // The largest order of the call that the shared factorisation serves,
    // and its memory: two triangles of that order, reserved first.
    uint64_t largest = 0;
    for (const CoefficientSet& s : sets) {
        const uint64_t k = s.k;
        if (k > kNormalEquationsMaxOrder && k < n && n - k > k) largest = std::max(largest, k);
    }
    std::optional<MemoryReservation> reserved;
    if (largest > 0)
        reserved.emplace(mul_sat(mul_sat(add_sat(largest, 1 + regression::StreamedQr::kBlock),
                                         add_sat(largest, 1)),
                                 2 * sizeof(double)));
    SharedQr shared;

    for (const CoefficientSet& s : sets) {
        const uint64_t k = s.k;
        if (find(k)) continue;
        Stored what;
        const size_t at = pool.size();
        if (k == 0) {
            what = n == 0 ? Stored::Nothing : Stored::Mean;
            if (n != 0) pool.push_back(ctx.mean());
        } else if (k >= n || n - k <= k) {
            what = Stored::TooShort;  // its k NaN values are implied, never stored
        } else {
            if (finite < 0) finite = all_finite(x) ? 1 : 0;
            if (finite == 0) {
                // A degenerate SVD of such a design would report zeros as
                // if a fit had succeeded.
                what = Stored::NotFinite;
            } else {
                what = Stored::Fitted;
                pool.resize(at + k + 1);
                fit(x, k, static_cast<size_t>(largest), std::span<double>(pool).subspan(at, k + 1), mem,
                    shared);
            }
        }
        orders.push_back({k, what, at});
    }

    out.resize(sets.size());
    std::transform(sets.begin(), sets.end(), out.begin(), [&](const CoefficientSet& s) {
        const uint64_t k = s.k;
        const int64_t c = s.coeff;
        if (c > 0 && static_cast<uint64_t>(c) > k) return kNaN;
        const uint64_t i = clamp_nonneg(c);
        const Order* e = find(k);
        switch (e->what) {
            case Stored::Nothing: return 0.0;
            case Stored::Mean: return pool[e->at];
            case Stored::TooShort: return i < k ? kNaN : 0.0;
            case Stored::NotFinite: return kNaN;
            case Stored::Fitted: return pool[e->at + i];
        }
        return kNaN;
    });
}

constexpr CalcEntry kAutoregression[] = {
    {"ar_coefficient", &ar_coefficient},
};

}  // namespace

std::span<const CalcEntry> autoregression_calculators() { return kAutoregression; }

}  // namespace varlind::calc
