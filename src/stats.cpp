#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "checked.hpp"

namespace varlind::stats {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ascending IEEE total order on non-NaN values: -0.0 before +0.0. Two values
// equal under it have the same bits, so an unstable sort is as good as a
// stable one here.
bool total_less(double a, double b) noexcept {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

bool has_nan(std::span<const double> x) noexcept {
    return std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
}

// Position of the first NaN, else of the first value that no later value
// beats under `better` (strict, so ties keep the earliest).
template <class Better>
std::optional<size_t> extreme_pos(std::span<const double> x, Better better) noexcept {
    if (x.empty()) return std::nullopt;
    size_t best = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) return i;
        if (better(x[i], x[best])) best = i;
    }
    return best;
}

// Where level q falls among n order statistics: p = (n - 1) q with q clamped
// to [0, 1] (a NaN level stays NaN and lands on position 0).
struct Level {
    double p;
    size_t lo, hi;
};

Level level_of(size_t n, double q) noexcept {
    if (q < 0.0) q = 0.0;
    else if (q > 1.0) q = 1.0;
    const double p = static_cast<double>(n - 1) * q;
    return {p, std::min(trunc_to_index(std::floor(p)), n - 1),
            std::min(trunc_to_index(std::ceil(p)), n - 1)};
}

// Linear interpolation between the order statistics a = s[lo] and b = s[hi].
double interpolate(const Level& l, double a, double b) noexcept {
    if (l.lo == l.hi) return a;
    return ((b - a) * (l.p - static_cast<double>(l.lo))) + a;
}

}  // namespace

double sum(std::span<const double> x) {
    double s = 0.0, c = 0.0;
    for (double v : x) {
        const double t = s + v;
        if (std::fabs(s) >= std::fabs(v)) c += (s - t) + v;
        else c += (v - t) + s;
        s = t;
    }
    if (std::isfinite(s) && std::isfinite(c)) return s + c;
    // Overflow or NaN: plain addition so infinities and NaN propagate as usual.
    double p = 0.0;
    for (double v : x) p += v;
    return p;
}

double plain_sum(std::span<const double> x) {
    double s = -0.0;
    for (double v : x) s += v;
    return s;
}

double plain_sum_of_squares(std::span<const double> x) {
    double s = -0.0;
    for (double v : x) s += v * v;
    return s;
}

double mean(std::span<const double> x) {
    if (x.empty()) return kNaN;
    return sum(x) / static_cast<double>(x.size());
}

double deviation_sum(std::span<const double> x, double m) {
    double s = 0.0, c = 0.0;
    for (double v : x) {
        const double d = (v - m) * (v - m);
        const double t = s + d;
        c += (s - t) + d;
        s = t;
    }
    return s + c;
}

double var(std::span<const double> x) {
    if (x.empty()) return kNaN;
    return deviation_sum(x, mean(x)) / static_cast<double>(x.size());
}

double std(std::span<const double> x) { return std::sqrt(var(x)); }

std::optional<size_t> argmax(std::span<const double> x) {
    return extreme_pos(x, [](double a, double b) { return a > b; });
}

std::optional<size_t> argmin(std::span<const double> x) {
    return extreme_pos(x, [](double a, double b) { return a < b; });
}

double max(std::span<const double> x) {
    auto i = argmax(x);
    return i ? x[*i] : kNaN;
}

double min(std::span<const double> x) {
    auto i = argmin(x);
    return i ? x[*i] : kNaN;
}

std::vector<double> diff(std::span<const double> x) {
    if (x.size() < 2) return {};
    std::vector<double> d(x.size() - 1);
    for (size_t i = 0; i + 1 < x.size(); ++i) d[i] = x[i + 1] - x[i];
    return d;
}

double quantile_sorted(std::span<const double> s, double q) {
    if (s.empty() || std::isnan(s.back())) return kNaN;
    const Level l = level_of(s.size(), q);
    return interpolate(l, s[l.lo], s[l.hi]);
}

double quantile(std::span<const double> x, double q) {
    // Same value as quantile_sorted on the sorted copy, but only the two
    // order statistics needed are selected (no full sort).
    if (x.empty() || has_nan(x)) return kNaN;
    const Level l = level_of(x.size(), q);
    std::vector<double> c(x.begin(), x.end());
    std::nth_element(c.begin(), c.begin() + l.lo, c.end(), total_less);
    const double a = c[l.lo];
    const double b =
        l.hi == l.lo ? a : *std::min_element(c.begin() + l.lo + 1, c.end(), total_less);
    return interpolate(l, a, b);
}

void sort_total(std::vector<double>& v) {
    auto end = v.end();
    if (has_nan(v))
        end = std::stable_partition(v.begin(), v.end(), [](double a) { return !std::isnan(a); });
    std::sort(v.begin(), end, total_less);
}

std::vector<double> sorted_copy(std::span<const double> x) {
    std::vector<double> c(x.begin(), x.end());
    sort_total(c);
    return c;
}

}  // namespace varlind::stats
