// Query similarity: the number of windows of the series within a distance
// threshold of a query pattern, compared by shape (z-normalised) or by
// plain Euclidean distance.
#include <cmath>
#include <cstdint>
#include <vector>

#include "calculators/calculators.hpp"
#include "base/constants.hpp"
#include "base/simd.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::calc {
namespace {

using simd::kLanes;
using simd::Lanes;
using simd::Mask;
using simd::load;
using simd::splat;
using simd::all_lanes;
using simd::sqrt_lanes;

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

// The threshold t, and the largest y with sqrt(y) <= t: since sqrt is
// correctly rounded and never decreases, t >= sqrt(y) exactly when y is at
// most that bound, so the blocks compare squared distances and take no
// square roots. A NaN or negative t admits nothing.
struct Threshold {
    double t;
    double squared;

    explicit Threshold(double t) : t(t), squared(-kInf) {
        if (!(t >= 0.0)) return;
        if (t == kInf) {
            squared = kInf;
            return;
        }
        double y = t * t;
        while (std::sqrt(y) > t) y = std::nextafter(y, 0.0);
        while (std::sqrt(std::nextafter(y, kInf)) <= t) y = std::nextafter(y, kInf);
        squared = y;
    }
};

// Squared distance of a window from its mean, variance and dot product with
// the query, by the correlation form, clamped at 0. A NaN anywhere makes it
// NaN before the clamp, which turns it into a perfect match: a convention of
// this distance that callers rely on.
double znorm_squared(const Query& qs, double mean, double var, double dot) {
    const double rho = (dot - mean * qs.mean_m) / (std::sqrt(var) * qs.scale);
    const double d2 = (1.0 - rho) * (qs.m + qs.m);
    return d2 > 0.0 ? d2 : 0.0;
}

double znorm_distance(const Query& qs, double mean, double var, double dot) {
    if (qs.var == 0.0) return var != 0.0 ? qs.sqrt_m : 0.0;  // NaN != 0
    if (var == 0.0) return qs.sqrt_m;
    return std::sqrt(znorm_squared(qs, mean, var, dot));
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

// Windows x[l ...], l < kLanes, z-normalised against a query that is not
// constant; lanes set in the result are within the threshold.
[[gnu::always_inline]] inline void znorm_block(const Query& qs, const double* x, const Threshold& th,
                                               Mask& hit) {
    const size_t m = qs.q.size();
    // The window sums as stats::sum: a lane whose compensated sum is not
    // finite takes that function's plain fallback, by calling it.
    simd::Compensated<Lanes> acc;
    Lanes dot, v;
    splat(dot, -0.0);
    for (size_t k = 0; k < m; ++k) {
        load(v, x + k);
        acc.add(v);
        dot = dot + qs.q[k] * v;
    }
    Lanes sum;
    acc.total(sum);
    const Mask finite = ((acc.s - acc.s) == 0.0) & ((acc.c - acc.c) == 0.0);  // inf - inf and NaN are NaN
    if (!all_lanes(finite))
        for (size_t l = 0; l < kLanes; ++l)
            if (!finite[l]) sum[l] = stats::sum({x + l, m});
    const Lanes mean = sum / qs.m;
    simd::Deviation<Lanes> dev;
    for (size_t k = 0; k < m; ++k) {
        load(v, x + k);
        dev.add(v, mean);
    }
    Lanes var;
    dev.total(var);
    var = var / qs.m;
    Lanes sd, zero;
    sqrt_lanes(sd, var);
    splat(zero, 0.0);
    const Lanes rho = (dot - mean * qs.mean_m) / (sd * qs.scale);
    const Lanes d2 = (1.0 - rho) * (qs.m + qs.m);
    const Lanes clamped = d2 > 0.0 ? d2 : zero;
    hit = clamped <= th.squared;
    // A constant window (variance exactly 0, not NaN) is sqrt(m) away.
    const Mask flat = var == 0.0;
    Mask flat_hit;
    splat(flat_hit, th.t >= qs.sqrt_m ? int64_t{-1} : int64_t{0});
    hit = flat ? flat_hit : hit;
}

[[gnu::always_inline]] inline void plain_block(std::span<const double> q, const double* x,
                                               const Threshold& th, Mask& hit) {
    Lanes acc, v;
    splat(acc, -0.0);
    for (size_t k = 0; k < q.size(); ++k) {
        load(v, x + k);
        const Lanes d = q[k] - v;
        acc = acc + d * d;
    }
    hit = acc <= th.squared;
}

// Windows within the threshold of the query, m = len(q) <= len(x).
VARLIND_CPU_CLONES
size_t similar_windows(Series x, std::span<const double> q, bool normalize, double threshold) {
    const Threshold th(threshold);
    const size_t windows = x.size() - q.size() + 1;
    size_t j = 0, hits = 0;
    Mask hit, lane_hits;  // a hit lane is -1
    splat(lane_hits, int64_t{0});
    if (normalize) {
        const Query qs = query_stats(q);
        // A constant query is compared by the windows' variances alone, one
        // window at a time: a rare case.
        if (qs.var != 0.0) {
            for (; j + kLanes <= windows; j += kLanes) {
                znorm_block(qs, x.data() + j, th, hit);
                lane_hits += hit;
            }
        }
        for (; j < windows; ++j) hits += th.t >= znorm_distance_one(qs, x.data() + j) ? 1 : 0;
    } else {
        for (; j + kLanes <= windows; j += kLanes) {
            plain_block(q, x.data() + j, th, hit);
            lane_hits += hit;
        }
        for (; j < windows; ++j) hits += th.t >= plain_distance_one(q, x.data() + j) ? 1 : 0;
    }
    for (size_t l = 0; l < kLanes; ++l) hits += static_cast<size_t>(-lane_hits[l]);
    return hits;
}

// What query_similarity_count reads from a set.
struct QuerySet {
    std::vector<double> query;  // an integer query converted to doubles
    bool normalize;
    double threshold;
};

QuerySet read_query(const Params& p) {
    std::vector<double> buf;
    const std::span<const double> q = p.floats("query", buf);
    // Only a boolean is a flag here; an integer 0 still normalises.
    bool normalize = true;
    if (const PVal* v = p.get("normalize"))
        if (const bool* b = std::get_if<bool>(v)) normalize = *b;
    const double threshold = p.get("threshold") ? float_param(p, "threshold", kNaN) : 0.0;
    return {std::vector<double>(q.begin(), q.end()), normalize, threshold};
}

void query_similarity_count(Series x, Sets params, Context& ctx, Out& out) {
    map_read_sets(ctx, params, out, [](const Params& p) { return read_query(p); },
                  [&](const QuerySet& s) {
        if (s.query.size() <= 2) return kNaN;
        if (s.query.size() > x.size()) return 0.0;
        return static_cast<double>(similar_windows(x, s.query, s.normalize, s.threshold));
    });
}

constexpr CalcEntry kTable[] = {
    {"query_similarity_count", &query_similarity_count},
};

}  // namespace

std::span<const CalcEntry> similarity_calculators() { return kTable; }

}  // namespace varlind::calc
