// Query similarity: the number of windows of the series within a distance
// threshold of a query pattern, compared by shape (z-normalised) or by
// plain Euclidean distance.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "calculators/calculators.hpp"
#include "stats.hpp"

namespace varlind::calc {
namespace {

// Windows are evaluated kLanes at a time, one window per lane: at step k the
// lanes hold x[j + k] of kLanes consecutive windows j, one contiguous load.
// Every lane performs exactly the scalar operations of its own window, in
// the same order, so each result is bit for bit that of the one-window code,
// which serves the windows left over.
constexpr size_t kLanes = 4;
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
using Mask = int64_t __attribute__((vector_size(kLanes * sizeof(double))));

// The helpers take and give vectors by reference: passing a 32-byte vector
// by value would depend on whether AVX is enabled.
[[gnu::always_inline]] inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

template <class V, class T>
[[gnu::always_inline]] inline void splat(V& r, T v) {
    for (size_t i = 0; i < kLanes; ++i) r[i] = v;
}

[[gnu::always_inline]] inline void abs_lanes(Lanes& r, const Lanes& v) {
    Mask magnitude;
    splat(magnitude, INT64_MAX);
    // A cast between vector types of one size reinterprets the bits.
    r = (Lanes)((Mask)v & magnitude);
}

// What the z-normalised distance needs of the query.
struct Query {
    std::span<const double> q;
    double m;        // its length
    double var;      // population variance
    double mean_m;   // (S_q / m) * m
    double scale;    // sqrt(var) * m
    double sqrt_m;   // the distance of a constant sequence to a varying one
};

Query query_stats(std::span<const double> q) {
    const double m = static_cast<double>(q.size());
    const double sum = stats::sum(q);
    const double var = stats::var(q);
    return {q, m, var, (sum / m) * m, std::sqrt(var) * m, std::sqrt(m)};
}

// Distance from the window's mean, variance and dot product with the query,
// by the correlation form. A NaN anywhere makes d^2 NaN, which the clamp to
// 0 turns into a perfect match: a convention of this distance that callers
// rely on.
double znorm_distance(const Query& qs, double mean, double var, double dot) {
    if (qs.var == 0.0) return var != 0.0 ? qs.sqrt_m : 0.0;  // NaN != 0
    if (var == 0.0) return qs.sqrt_m;
    const double rho = (dot - mean * qs.mean_m) / (std::sqrt(var) * qs.scale);
    const double d2 = (1.0 - rho) * (qs.m + qs.m);
    return std::sqrt(d2 > 0.0 ? d2 : 0.0);
}

double znorm_distance_one(const Query& qs, const double* w) {
    const std::span<const double> win(w, qs.q.size());
    const double mean = stats::sum(win) / qs.m;
    const double var = stats::deviation_sum(win, mean) / qs.m;
    double dot = -0.0;
    for (size_t k = 0; k < qs.q.size(); ++k) dot += qs.q[k] * w[k];
    return znorm_distance(qs, mean, var, dot);
}

double plain_distance_one(std::span<const double> q, const double* w) {
    double acc = -0.0;
    for (size_t k = 0; k < q.size(); ++k) {
        const double d = q[k] - w[k];
        acc += d * d;
    }
    return std::sqrt(acc);
}

// Windows j0 ... j0 + kLanes - 1, z-normalised; returns how many are within
// the threshold.
size_t znorm_block(const Query& qs, const double* x, double threshold) {
    const size_t m = qs.q.size();
    // Compensated sum, as stats::sum, with the branch on the larger
    // magnitude as a lane select.
    Lanes s, c, dot, v, abs_s, abs_v;
    splat(s, 0.0);
    splat(c, 0.0);
    splat(dot, -0.0);
    for (size_t k = 0; k < m; ++k) {
        load(v, x + k);
        const Lanes t = s + v;
        abs_lanes(abs_s, s);
        abs_lanes(abs_v, v);
        const Mask s_larger = abs_s >= abs_v;
        const Lanes big = s_larger ? s : v;
        const Lanes small = s_larger ? v : s;
        c = c + ((big - t) + small);
        s = t;
        dot = dot + qs.q[k] * v;
    }
    Lanes mean;
    for (size_t l = 0; l < kLanes; ++l) {
        double sum = s[l] + c[l];
        if (!(std::isfinite(s[l]) && std::isfinite(c[l]))) {
            sum = 0.0;  // the plain fallback of stats::sum
            for (size_t k = 0; k < m; ++k) sum += x[l + k];
        }
        mean[l] = sum / qs.m;
    }
    Lanes ds, dc;
    splat(ds, 0.0);
    splat(dc, 0.0);
    for (size_t k = 0; k < m; ++k) {
        load(v, x + k);
        const Lanes d = (v - mean) * (v - mean);
        const Lanes t = ds + d;
        dc = dc + ((ds - t) + d);
        ds = t;
    }
    const Lanes var = (ds + dc) / qs.m;
    size_t hits = 0;
    for (size_t l = 0; l < kLanes; ++l)
        hits += threshold >= znorm_distance(qs, mean[l], var[l], dot[l]) ? 1 : 0;
    return hits;
}

size_t plain_block(std::span<const double> q, const double* x, double threshold) {
    Lanes acc, v;
    splat(acc, -0.0);
    for (size_t k = 0; k < q.size(); ++k) {
        load(v, x + k);
        const Lanes d = q[k] - v;
        acc = acc + d * d;
    }
    size_t hits = 0;
    for (size_t l = 0; l < kLanes; ++l) hits += threshold >= std::sqrt(acc[l]) ? 1 : 0;
    return hits;
}

// Windows within the threshold of the query, m = len(q) <= len(x).
size_t similar_windows(Series x, std::span<const double> q, bool normalize, double threshold) {
    const size_t windows = x.size() - q.size() + 1;
    const size_t blocked = windows - windows % kLanes;
    size_t hits = 0;
    if (normalize) {
        const Query qs = query_stats(q);
        for (size_t j = 0; j < blocked; j += kLanes) hits += znorm_block(qs, x.data() + j, threshold);
        for (size_t j = blocked; j < windows; ++j)
            hits += threshold >= znorm_distance_one(qs, x.data() + j) ? 1 : 0;
    } else {
        for (size_t j = 0; j < blocked; j += kLanes) hits += plain_block(q, x.data() + j, threshold);
        for (size_t j = blocked; j < windows; ++j)
            hits += threshold >= plain_distance_one(q, x.data() + j) ? 1 : 0;
    }
    return hits;
}

void query_similarity_count(Series x, Sets params, Context& ctx, Out& out) {
    auto& buf = ctx.scratch<double>(0);
    map_sets(params, out, [&](const Params& p) {
        const std::span<const double> q = floats_view(p, "query", buf);
        if (q.size() <= 2) return kNaN;
        // Only a boolean is a flag here; an integer 0 still normalises.
        bool normalize = true;
        if (const PVal* v = p.get("normalize"))
            if (const bool* b = std::get_if<bool>(v)) normalize = *b;
        const double threshold = p.get("threshold") ? float_param(p, "threshold", kNaN) : 0.0;
        if (q.size() > x.size()) return 0.0;
        return static_cast<double>(similar_windows(x, q, normalize, threshold));
    });
}

constexpr CalcEntry kTable[] = {
    {"query_similarity_count", &query_similarity_count},
};

}  // namespace

std::span<const CalcEntry> similarity_calculators() { return kTable; }

}  // namespace varlind::calc
