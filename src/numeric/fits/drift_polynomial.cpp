#include "numeric/fits/drift_polynomial.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/constants.hpp"
#include "numeric/linalg/jacobi_svd.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::langevin {
namespace {

constexpr double kUnitRoundoff = 1.1102230246251565e-16;  // 2^-53

// ---------------------------------------------------------------- binning

// Edge i of k (i = 0 .. k) over the sorted values: their quantile at level
// i / k, both converted to double. Its position between order statistics is
// (n - 1) * level, whose integer part names the segment holding the edge.
struct EdgeLevels {
    std::span<const double> s;
    double kd, last;

    EdgeLevels(std::span<const double> sorted, uint64_t k)
        : s(sorted), kd(static_cast<double>(k)), last(static_cast<double>(sorted.size() - 1)) {}
    double level(uint64_t i) const { return static_cast<double>(i) / kd; }
    double position(uint64_t i) const { return last * level(i); }
    double operator()(uint64_t i) const { return stats::quantile_sorted(s, level(i)); }
};

// Doubles ordered as integers (-0 and +0 both 0), so that the number of
// doubles between two values is a difference.
__int128 ordinal(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v) & ~(uint64_t{1} << 63);
    return std::signbit(v) ? -static_cast<__int128>(bits) : static_cast<__int128>(bits);
}

// Segments at most this long are checked edge by edge.
constexpr uint64_t kShortSegment = 64;
// Edges evaluated one by one, in all, where neither bound below decides.
constexpr uint64_t kEdgeBudget = uint64_t{1} << 22;

// Whether the edges first .. last, all in segment j (between order
// statistics j and j + 1), are pairwise distinct neighbours. The edges of a
// segment are a non-decreasing function of their index, so two neighbours
// are equal exactly when the function is not injective there. Two bounds
// decide without visiting every edge: the exact edges advance by
// delta (n - 1) / k per index, and each computed edge is within a bounded
// rounding error of the exact one, so a step beyond twice that error keeps
// neighbours apart; more edges than there are doubles between the first
// and the last force two equal. Otherwise the edges are compared one by one
// (this needs a step within a rounding error of the spacing of the doubles,
// a knife edge); past the budget the segment counts as holding equal edges.
bool distinct_in_segment(const EdgeLevels& e, uint64_t first, uint64_t last, size_t j,
                         uint64_t& budget) {
    const uint64_t count = last - first + 1;
    auto one_by_one = [&]() {
        double prev = e(first);
        for (uint64_t i = first + 1; i <= last; ++i) {
            const double v = e(i);
            if (v == prev) return false;
            prev = v;
        }
        return true;
    };
    if (count <= kShortSegment) return one_by_one();
    if (j + 1 >= e.s.size()) return false;  // every edge is the largest value
    const double lo = e.s[j], hi = e.s[j + 1];
    const double delta = hi - lo;
    if (!(delta > 0.0)) return false;
    const double n1 = e.last;
    const double big = std::max(std::fabs(lo), std::fabs(hi));
    const double step = delta * n1 / e.kd;
    const double error = delta * (3.0 * n1 + 6.0) * kUnitRoundoff + big * 2.0 * kUnitRoundoff +
                         std::numeric_limits<double>::denorm_min();
    if (step > 2.0 * error * (1.0 + 1e-9)) return true;
    const __int128 doubles = ordinal(e(last)) - ordinal(e(first)) + 1;
    if (static_cast<__int128>(count) > doubles) return false;
    if (count > budget) return false;
    budget -= count;
    return one_by_one();
}

// The bin label of each value from u, the number of edges strictly below it
// (a value equal to the lowest edge goes to bin 0): `below` counts over
// edges that increase, `below_any` over edges that rounding at a segment
// boundary may have stepped back.
template <class Below, class BelowAny>
void assign_labels(std::span<const double> values, double e0, uint64_t k, bool increasing,
                   Below below, BelowAny below_any, std::vector<uint64_t>& labels) {
    labels.resize(values.size());
    for (size_t t = 0; t < values.size(); ++t) {
        const double v = values[t];
        const uint64_t u = v == e0 ? 1 : increasing ? below(v) : below_any(v);
        labels[t] = u > 0 ? std::min(u, k) - 1 : 0;
    }
}

// Edges of few bins: listed, checked and searched directly.
bool bins_from_list(std::span<const double> values, const EdgeLevels& e, uint64_t k,
                    std::vector<double>& edges, std::vector<uint64_t>& labels) {
    edges.resize(k + 1);
    bool increasing = true;
    for (uint64_t i = 0; i <= k; ++i) {
        edges[i] = e(i);
        if (!std::isfinite(edges[i])) return false;
        if (i > 0) {
            if (edges[i] == edges[i - 1]) return false;
            if (edges[i] < edges[i - 1]) increasing = false;
        }
    }
    // Edges below v by a bisection without branches on the data, or by a
    // plain count.
    auto bisect = [&](double v) {
        const double* base = edges.data();
        size_t len = edges.size();
        while (len > 1) {
            const size_t half = len / 2;
            base += half & (size_t{0} - static_cast<size_t>(base[half - 1] < v));
            len -= half;
        }
        return static_cast<uint64_t>(base - edges.data()) + (*base < v ? 1 : 0);
    };
    auto count = [&](double v) {
        uint64_t u = 0;
        for (double edge : edges) u += edge < v;
        return u;
    };
    assign_labels(values, edges[0], k, increasing, bisect, count, labels);
    return true;
}

// Edges of many bins (k beyond a few times the number of values): each
// segment between neighbouring order statistics holds a contiguous range of
// edge indices, found by bisection on the position; the ranges are checked
// for equal neighbours by `distinct_in_segment` and at their joins, and a
// value's label is a bisection over the edge indices.
bool bins_by_segments(std::span<const double> values, const EdgeLevels& e, uint64_t k,
                      std::vector<uint64_t>& starts, std::vector<uint64_t>& labels) {
    const size_t n = e.s.size();
    // Beyond 2^53 + 1 bins, more than 2^52 levels fall in [0.5, 1), which
    // holds 2^52 doubles: two levels, hence two neighbouring edges, are equal.
    if (k > (uint64_t{1} << 53) + 1) return false;
    // starts[j] = first edge index whose position is at least j; starts[n] = k + 1.
    starts.resize(n + 1);
    starts[0] = 0;
    for (size_t j = 1; j < n; ++j) {
        uint64_t lo = starts[j - 1], hi = k + 1;
        const double target = static_cast<double>(j);
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (e.position(mid) >= target) hi = mid;
            else lo = mid + 1;
        }
        starts[j] = lo;
    }
    starts[n] = k + 1;

    uint64_t budget = kEdgeBudget;
    bool increasing = true, have_prev = false;
    double prev = 0.0;
    for (size_t j = 0; j < n; ++j) {
        const uint64_t first = starts[j], end = starts[j + 1];
        if (first >= end) continue;
        const double a = e(first), b = e(end - 1);
        if (!std::isfinite(a) || !std::isfinite(b)) return false;
        if (have_prev) {
            if (a == prev) return false;
            if (a < prev) increasing = false;
        }
        if (end - first >= 2) {
            if (!std::isfinite(e(first + 1))) return false;
            if (!distinct_in_segment(e, first, end - 1, j, budget)) return false;
        }
        prev = b;
        have_prev = true;
    }

    // Number of edges below v within indices [lo, hi) of a non-decreasing run.
    auto below = [&](double v, uint64_t lo, uint64_t hi) {
        const uint64_t from = lo;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (e(mid) < v) lo = mid + 1;
            else hi = mid;
        }
        return lo - from;
    };
    auto count = [&](double v) {
        uint64_t u = 0;
        for (size_t j = 0; j < n; ++j) u += below(v, starts[j], starts[j + 1]);
        return u;
    };
    assign_labels(
        values, e(0), k, increasing, [&](double v) { return below(v, 0, k + 1); }, count, labels);
    return true;
}

// More bins than this multiple of the number of values take the segment route.
constexpr uint64_t kListedBinsPerValue = 4;

bool listed(uint64_t k, size_t n) { return k <= kListedBinsPerValue * n + 64; }

// Labels 0 .. k-1 of equal-frequency binning of `values` into k bins,
// computed from `sorted` (the same values in the total sort order) into
// ws.labels; false when two neighbouring edges are equal or an edge is not
// finite. Time O(n log k) for any k: beyond a few bins per value no edge
// list is built.
bool qcut_labels(std::span<const double> values, std::span<const double> sorted, uint64_t k,
                 Workspace& ws) {
    if (k == 0 || sorted.empty() || std::isnan(sorted.back())) return false;
    const EdgeLevels e(sorted, k);
    if (listed(k, sorted.size())) return bins_from_list(values, e, k, ws.edges, ws.labels);
    return bins_by_segments(values, e, k, ws.starts, ws.labels);
}

}  // namespace

// ---------------------------------------------------------------- the fit

double Drift::coefficient(uint64_t m, uint64_t c) const {
    if (failed) return kNaN;
    const uint64_t power = m - c;
    return power < low.size() ? low[power] : 0.0;
}

namespace {

// Powers of the bin means examined at most; a degree whose powers are not
// settled by then (means within a hair of +-1) gives a failed estimate.
constexpr size_t kMaxPowers = 2048;

// The least-squares polynomial of degree m through (xs, ys), as the
// Vandermonde design with unit columns solved by the truncated SVD. Powers
// are formed from the right, each the previous times x. A column whose sum
// of squares is 0 (every power underflowed) never rotates and takes no
// part in the solution: its coefficient is 0, and with all |x| <= 1 so are
// those of all higher powers. A column with a NaN entry after scaling (a
// power overflowed) turns every column NaN in the first sweep, which leaves
// no singular value and so all coefficients 0.
void fit_polynomial(std::span<const double> xs, std::span<const double> ys, uint64_t m,
                    Workspace& ws, Drift& out) {
    const size_t K = xs.size();
    double largest = 0.0;
    for (double v : xs) largest = std::max(largest, std::fabs(v));
    std::vector<double>& cols = ws.powers;  // column of power k at k * K
    std::vector<double>& scales = ws.scales;
    cols.clear();
    scales.clear();
    std::vector<double>& p = ws.solution;  // the current power of each mean
    p.assign(K, 1.0);
    out.failed = false;
    out.low.clear();
    for (uint64_t k = 0;; ++k) {
        double q = 0.0;
        for (double v : p) q += v * v;
        const double scale = q == 0.0 ? 1.0 : std::sqrt(q);
        bool nan = false;
        for (double v : p) nan |= std::isnan(v / scale);
        if (nan) return;  // all coefficients 0
        if (q == 0.0 && largest <= 1.0) break;  // this power and all above are inert
        cols.insert(cols.end(), p.begin(), p.end());
        scales.push_back(scale);
        if (k == m) break;
        if (scales.size() >= kMaxPowers) {
            out.failed = true;
            return;
        }
        for (size_t i = 0; i < K; ++i) p[i] = p[i] * xs[i];
    }
    const size_t c = scales.size();  // powers 0 .. c-1, highest first in the design
    if (c == 0) return;
    ws.design.resize(K * c);
    for (size_t i = 0; i < K; ++i)
        for (size_t j = 0; j < c; ++j) {
            const size_t power = c - 1 - j;
            ws.design[i * c + j] = cols[power * K + i] / scales[power];
        }
    std::vector<double>& sol = ws.solution;
    sol.resize(c);
    regression::svd_lstsq(regression::MatrixRef{ws.design.data(), K, c}, ys,
                          static_cast<double>(K) * regression::kEpsilon, sol, ws.svd_work);
    out.low.resize(c);
    for (size_t power = 0; power < c; ++power) out.low[power] = sol[c - 1 - power] / scales[power];
}

}  // namespace

void estimate_drift(std::span<const double> x, std::span<const double> sorted, uint64_t m,
                    uint64_t r, Workspace& ws, Drift& out) {
    out.failed = true;
    out.low.clear();
    const size_t n = x.size();
    if (m == 0 || n <= 1 || r == 0) return;
    const size_t N = n - 1;
    const std::span<const double> signal = x.first(N);
    for (double v : signal)
        if (std::isnan(v)) return;  // every edge NaN

    // The signal sorted: the whole series sorted without one copy of its
    // last value (NaN values, if any, are that value and sit at the end).
    ws.sorted.resize(N);
    const double tail = x[n - 1];
    if (std::isnan(tail)) {
        std::copy(sorted.begin(), sorted.begin() + N, ws.sorted.begin());
    } else {
        const auto at = std::lower_bound(sorted.begin(), sorted.begin() + n - 1, tail,
                                         [](double a, double b) { return a < b; });
        const size_t cut = (at != sorted.begin() + n - 1 && *at == tail)
                               ? static_cast<size_t>(at - sorted.begin())
                               : n - 1;
        std::copy(sorted.begin(), sorted.begin() + cut, ws.sorted.begin());
        std::copy(sorted.begin() + cut + 1, sorted.begin() + n, ws.sorted.begin() + cut);
    }
    if (!qcut_labels(signal, ws.sorted, r, ws)) return;

    // Each value's bin as an index among the occupied bins, in bin order:
    // the label itself when there are few bins, else its rank among the
    // distinct labels.
    std::vector<uint64_t>& bins = ws.bins;
    size_t B;
    if (listed(r, N)) {
        B = static_cast<size_t>(r);
    } else {
        bins.assign(ws.labels.begin(), ws.labels.end());
        std::sort(bins.begin(), bins.end());
        bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
        B = bins.size();
        for (uint64_t& label : ws.labels)
            label = static_cast<uint64_t>(std::lower_bound(bins.begin(), bins.end(), label) -
                                          bins.begin());
    }
    ws.sums.assign(3 * B, 0.0);  // sum of s, sum of d, count
    for (size_t j = 0; j < N; ++j) {
        const size_t b = static_cast<size_t>(ws.labels[j]);
        ws.sums[b] += signal[j];
        ws.sums[B + b] += x[j + 1] - x[j];
        ws.sums[2 * B + b] += 1.0;
    }
    // The points (X, Y) of the occupied bins: means X first, then Y.
    ws.points.clear();
    for (size_t b = 0; b < B; ++b)
        if (ws.sums[2 * B + b] > 0.0) ws.points.push_back(ws.sums[b] / ws.sums[2 * B + b]);
    const size_t K = ws.points.size();
    if (K == 0) return;
    for (size_t b = 0; b < B; ++b)
        if (ws.sums[2 * B + b] > 0.0) ws.points.push_back(ws.sums[B + b] / ws.sums[2 * B + b]);
    // A bin whose mean or mean change overflowed is a point at infinity: no
    // polynomial passes through it (the fit's arithmetic gives NaN for every
    // power it multiplies), so the estimate has no coefficients.
    for (double v : ws.points)
        if (!std::isfinite(v)) return;
    fit_polynomial(std::span<const double>(ws.points).first(K),
                   std::span<const double>(ws.points).subspan(K, K), m, ws, out);
}

// ---------------------------------------------------------------- roots

namespace {

// Complex arithmetic written out: products and quotients by the textbook
// formulas (a quotient over the squared modulus of the divisor).
struct Cx {
    double re, im;
};
inline Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline double norm2(Cx a) { return a.re * a.re + a.im * a.im; }
inline Cx divide(Cx a, Cx b, double n) {
    return {(a.re * b.re + a.im * b.im) / n, (a.im * b.re - a.re * b.im) / n};
}

constexpr int kMaxPasses = 500;
// Longest cycle of root estimates looked for.
constexpr int kCycles = 4;

}  // namespace

double max_fixed_point(const Drift& drift, Workspace& ws) {
    if (drift.failed) return kNaN;
    // Coefficients from the highest nonzero power down; the implicit zero
    // powers above are leading zeros.
    const std::vector<double>& low = drift.low;
    for (double v : low)
        if (!std::isfinite(v)) return kNaN;
    size_t top = low.size();
    while (top > 0 && low[top - 1] == 0.0) --top;
    if (top == 0) return kNaN;
    size_t zeros = 0;  // roots at 0: trailing zero coefficients
    while (zeros + 1 < top && low[zeros] == 0.0) ++zeros;
    const size_t d = top - 1 - zeros;
    if (d == 0) return zeros > 0 ? 0.0 : kNaN;

    // a_i = c_i / c_0 for the coefficients c_0 (highest) .. c_d.
    std::vector<double>& a = ws.monic;
    a.resize(d + 1);
    const double lead = low[top - 1];
    for (size_t i = 0; i <= d; ++i) a[i] = low[top - 1 - i] / lead;
    std::vector<double>& b = ws.derivative;
    b.resize(d);
    for (size_t i = 0; i < d; ++i) b[i] = static_cast<double>(d - i) * a[i];
    double biggest = 0.0;
    for (size_t i = 1; i <= d; ++i)
        if (std::fabs(a[i]) > biggest) biggest = std::fabs(a[i]);
    const double rho = (1.0 + biggest) * 0.5;

    std::vector<double>& zs = ws.roots;  // re, im interleaved
    zs.resize(2 * d);
    const double dd = static_cast<double>(d);
    for (size_t k = 0; k < d; ++k) {
        const double theta = (static_cast<double>(k) * 6.283185307179586) / dd + 0.4;
        zs[2 * k] = rho * std::cos(theta);
        zs[2 * k + 1] = rho * std::sin(theta);
    }
    auto z = [&](size_t k) { return Cx{zs[2 * k], zs[2 * k + 1]}; };
    // The estimates after the last few passes. The iteration is a fixed
    // map of its state, so once a state recurs after P passes the rest runs
    // round that cycle (none of its passes stopped it, so none ever will)
    // and the state after the last pass is one of those kept: taking it
    // gives the very roots that running on would.
    const size_t width = 2 * d;
    std::vector<double>& kept = ws.history;
    kept.resize(kCycles * width);
    auto slot = [&](int t) { return kept.data() + static_cast<size_t>(t % kCycles) * width; };
    auto same_state = [&](const double* a) {
        for (size_t i = 0; i < width; ++i)
            if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(zs[i])) return false;
        return true;
    };
    std::copy(zs.begin(), zs.end(), slot(0));
    for (int pass = 1; pass <= kMaxPasses; ++pass) {
        double step = 0.0;
        for (size_t k = 0; k < d; ++k) {
            const Cx zk = z(k);
            Cx P{a[0], 0.0}, Q{b[0], 0.0};
            for (size_t i = 1; i <= d; ++i) P = P * zk + Cx{a[i], 0.0};
            for (size_t i = 1; i < d; ++i) Q = Q * zk + Cx{b[i], 0.0};
            const double nq = norm2(Q);
            const Cx w = nq == 0.0 ? Cx{0.0, 0.0} : divide(P, Q, nq);
            Cx S{0.0, 0.0};
            for (size_t j = 0; j < d; ++j) {
                if (j == k) continue;
                const Cx diff = zk - z(j);
                const double nd = norm2(diff);
                if (nd != 0.0) S = S + divide(Cx{1.0, 0.0}, diff, nd);
            }
            const Cx den = Cx{1.0, 0.0} - w * S;
            const double nden = norm2(den);
            const Cx delta = nden == 0.0 ? Cx{0.0, 0.0} : divide(w, den, nden);
            zs[2 * k] = zk.re - delta.re;
            zs[2 * k + 1] = zk.im - delta.im;
            const double size = std::hypot(delta.re, delta.im);
            if (size > step) step = size;  // a NaN size leaves step as it is
        }
        if (step < 1e-15) break;
        bool cycled = false;
        for (int period = 1; period <= kCycles && period <= pass; ++period) {
            if (!same_state(slot(pass - period))) continue;
            const int last = pass - period + (kMaxPasses - pass) % period;
            if (last != pass) std::copy(slot(last), slot(last) + width, zs.begin());
            cycled = true;
            break;
        }
        if (cycled) break;
        std::copy(zs.begin(), zs.end(), slot(pass));
    }
    double best = zeros > 0 ? 0.0 : -kInf;
    bool any = zeros > 0;
    for (size_t k = 0; k < d; ++k) {
        const double re = zs[2 * k];
        if (std::isnan(re)) continue;
        any = true;
        if (re > best) best = re;
    }
    // No real part at all is no fixed point.
    return any ? best : kNaN;
}

}  // namespace varlind::langevin
