#include "numeric/stats/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/checked.hpp"
#include "base/constants.hpp"
#include "numeric/stats/scan.hpp"

namespace varlind::stats {
namespace {

// Ascending IEEE total order on non-NaN values: -0.0 before +0.0. Two values
// equal under it have the same bits, so an unstable sort is as good as a
// stable one here.
bool total_less(double a, double b) noexcept {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

bool has_nan(std::span<const double> x) noexcept {
    return std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
}

// Position of the first NaN, else of the first value equal to the extreme,
// which is where a left-to-right scan that replaces its best only by a
// strictly better value ends.
std::optional<size_t> extreme_pos(std::span<const double> x, const scan::Extreme& e) noexcept {
    if (x.empty()) return std::nullopt;
    return e.has_nan ? scan::first_nan(x) : scan::first_equal(x, e.value);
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

namespace {

// One step of the one-sided compensated deviation sum.
inline void deviation_add(double& s, double& c, double v, double m) noexcept {
    const double d = (v - m) * (v - m);
    const double t = s + d;
    c += (s - t) + d;
    s = t;
}

}  // namespace

double sum(std::span<const double> x) {
    CompensatedSum s;
    for (double v : x) s.add(v);
    if (s.finite()) return s.total();
    // Overflow or NaN: plain addition so infinities and NaN propagate as usual.
    double p = 0.0;
    for (double v : x) p += v;
    return p;
}

std::pair<double, double> sum2(std::span<const double> a, std::span<const double> b) {
    CompensatedSum sa, sb;
    for (size_t i = 0; i < a.size(); ++i) {
        sa.add(a[i]);
        sb.add(b[i]);
    }
    return {sa.finite() ? sa.total() : sum(a), sb.finite() ? sb.total() : sum(b)};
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
    for (double v : x) deviation_add(s, c, v, m);
    return s + c;
}

std::pair<double, double> deviation_sum2(std::span<const double> a, double ma,
                                         std::span<const double> b, double mb) {
    double sa = 0.0, ca = 0.0, sb = 0.0, cb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        deviation_add(sa, ca, a[i], ma);
        deviation_add(sb, cb, b[i], mb);
    }
    return {sa + ca, sb + cb};
}

double var(std::span<const double> x) {
    if (x.empty()) return kNaN;
    return deviation_sum(x, mean(x)) / static_cast<double>(x.size());
}

double std(std::span<const double> x) { return std::sqrt(var(x)); }

std::optional<size_t> argmax(std::span<const double> x) { return extreme_pos(x, scan::max(x)); }

std::optional<size_t> argmin(std::span<const double> x) { return extreme_pos(x, scan::min(x)); }

double max(std::span<const double> x) {
    auto i = argmax(x);
    return i ? x[*i] : kNaN;
}

double min(std::span<const double> x) {
    auto i = argmin(x);
    return i ? x[*i] : kNaN;
}

double quantile_sorted(std::span<const double> s, double q) {
    if (s.empty() || std::isnan(s.back())) return kNaN;
    const Level l = level_of(s.size(), q);
    return interpolate(l, s[l.lo], s[l.hi]);
}

namespace {

// Tuning constant: below this length the copy is sorted by insertion
// instead of radix passes, whose fixed cost (the byte histograms) then
// dominates.
constexpr size_t kRadixCutover = 64;

double from_total_key(uint64_t k) noexcept {
    return std::bit_cast<double>((k >> 63) ? (k & ~(uint64_t{1} << 63)) : ~k);
}

// LSD radix passes over bytes Lo..7 of the keys ks[0, n), one byte per pass,
// skipping bytes that every key shares; kd is n words of scratch. When `is`
// is given, the positions it holds travel with their keys (id is their
// scratch). The passes are stable. On return ks (and is) point at the
// result.
template <int Lo>
void radix_passes(uint64_t*& ks, uint64_t*& kd, uint32_t*& is, uint32_t*& id, size_t n) {
    std::array<std::array<uint32_t, 256>, 8 - Lo> counts{};
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = ks[i];
        for (int b = Lo; b < 8; ++b) ++counts[b - Lo][(k >> (8 * b)) & 0xff];
    }
    for (int b = Lo; b < 8; ++b) {
        auto& c = counts[b - Lo];
        if (c[(ks[0] >> (8 * b)) & 0xff] == n) continue;  // one bucket holds all
        uint32_t run = 0;
        for (uint32_t& v : c) {
            const uint32_t here = v;
            v = run;
            run += here;
        }
        if (is) {
            for (size_t i = 0; i < n; ++i) {
                const uint32_t d = c[(ks[i] >> (8 * b)) & 0xff]++;
                kd[d] = ks[i];
                id[d] = is[i];
            }
            std::swap(is, id);
        } else {
            for (size_t i = 0; i < n; ++i) {
                const uint64_t k = ks[i];
                kd[c[(k >> (8 * b)) & 0xff]++] = k;
            }
        }
        std::swap(ks, kd);
    }
}

template <int Lo>
uint64_t* radix_sort(uint64_t* src, uint64_t* dst, size_t n) {
    uint32_t* none = nullptr;
    uint32_t* none_scratch = nullptr;
    radix_passes<Lo>(src, dst, none, none_scratch, n);
    return src;
}

// Insertion sort of keys that are nearly in order; gives up (false, keys
// left as a permutation of the input) once it has moved more than `budget`
// keys.
bool finish_nearly_sorted(uint64_t* a, size_t n, size_t budget) {
    size_t moved = 0;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t v = a[i];
        size_t j = i;
        for (; j > 0 && v < a[j - 1]; --j) a[j] = a[j - 1];
        a[j] = v;
        moved += i - j;
        if (moved > budget) return false;
    }
    return true;
}

// finish_nearly_sorted moving the positions ix along with their keys.
bool finish_nearly_sorted(uint64_t* a, uint32_t* ix, size_t n, size_t budget) {
    size_t moved = 0;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t v = a[i];
        const uint32_t p = ix[i];
        size_t j = i;
        for (; j > 0 && v < a[j - 1]; --j) {
            a[j] = a[j - 1];
            ix[j] = ix[j - 1];
        }
        a[j] = v;
        ix[j] = p;
        moved += i - j;
        if (moved > budget) return false;
    }
    return true;
}

// Keys sorted in place (src) with n words of scratch (dst); returns the
// buffer holding the result. Real data rarely has two values that agree in
// their top 32 bits, so those four bytes are sorted first and an insertion
// pass fixes what the lower bytes decide; where that would be costly (many
// values agreeing that far), the remaining bytes are radix-sorted too.
uint64_t* sort_keys(uint64_t* src, uint64_t* dst, size_t n) {
    uint64_t* out = radix_sort<5>(src, dst, n);
    if (finish_nearly_sorted(out, n, 4 * n)) return out;
    return radix_sort<0>(out, out == src ? dst : src, n);
}

}  // namespace

void sorted_copy_into(std::span<const double> x, std::vector<double>& out,
                      std::vector<uint64_t>& keys) {
    const size_t n = x.size();
    out.resize(n);
    // Numbers first, NaNs after them in their original order.
    size_t m = 0;
    for (double v : x) m += !std::isnan(v);
    if (m < n) {
        size_t a = 0, b = m;
        for (double v : x) (std::isnan(v) ? out[b++] : out[a++]) = v;
    }
    if (m < kRadixCutover || m > UINT32_MAX) {
        if (m == n) std::copy(x.begin(), x.end(), out.begin());
        if (m < kRadixCutover) {
            for (size_t i = 1; i < m; ++i) {
                const double v = out[i];
                size_t j = i;
                for (; j > 0 && total_less(v, out[j - 1]); --j) out[j] = out[j - 1];
                out[j] = v;
            }
        } else {
            std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m), total_less);
        }
        return;
    }
    keys.resize(2 * m);
    uint64_t* k = keys.data();
    if (m == n) {
        for (size_t i = 0; i < n; ++i) k[i] = total_key(x[i]);
    } else {
        for (size_t i = 0; i < m; ++i) k[i] = total_key(out[i]);
    }
    const uint64_t* sorted = sort_keys(k, k + m, m);
    for (size_t i = 0; i < m; ++i) out[i] = from_total_key(sorted[i]);
}

namespace {

// The positions 0 .. n-1 ordered by the keys k[0, n) (keys has room for 2n),
// equal keys keeping their order.
void order_by_keys(uint64_t* k, size_t n, std::vector<uint32_t>& order,
                   std::vector<uint32_t>& tmp) {
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    if (n < kRadixCutover) {
        for (size_t i = 1; i < n; ++i) {
            const uint64_t key = k[i];
            const uint32_t pos = order[i];
            size_t j = i;
            for (; j > 0 && k[j - 1] > key; --j) {
                k[j] = k[j - 1];
                order[j] = order[j - 1];
            }
            k[j] = key;
            order[j] = pos;
        }
        return;
    }
    tmp.resize(n);
    uint64_t *ks = k, *kd = k + n;
    uint32_t *is = order.data(), *id = tmp.data();
    // As in sort_keys: the top four bytes by radix passes, then an insertion
    // pass for what the lower bytes decide, or radix passes over them all
    // where many keys agree that far. Every step is stable, so equal keys
    // keep their original order throughout.
    radix_passes<4>(ks, kd, is, id, n);
    if (!finish_nearly_sorted(ks, is, n, 4 * n)) radix_passes<0>(ks, kd, is, id, n);
    if (is != order.data()) std::copy(is, is + n, order.data());
}

}  // namespace

void total_order(std::span<const double> x, std::vector<uint32_t>& order,
                 std::vector<uint32_t>& tmp, std::vector<uint64_t>& keys) {
    const size_t n = x.size();
    keys.resize(2 * n);
    for (size_t i = 0; i < n; ++i) keys[i] = total_key(x[i]);
    order_by_keys(keys.data(), n, order, tmp);
}

void sort_order(std::span<const double> x, std::vector<uint32_t>& order,
                std::vector<uint32_t>& tmp, std::vector<uint64_t>& keys) {
    const size_t n = x.size();
    keys.resize(2 * n);
    // Every NaN gets the largest key, above +inf's, so the stable order
    // keeps the NaNs after the numbers in their original order.
    auto key = [&](size_t i) { return std::isnan(x[i]) ? UINT64_MAX : total_key(x[i]); };
    if (n >= kRadixCutover) {
        // The top half of each key with its position below it, one word per
        // value: radix passes over the top four bytes move single words, and
        // an insertion pass orders the runs whose top halves agree by their
        // full keys. Both steps are stable, and so is the order of equal keys.
        constexpr uint64_t kTop = ~uint64_t{0} << 32;
        uint64_t* w = keys.data();
        for (size_t i = 0; i < n; ++i) w[i] = (key(i) & kTop) | i;
        uint64_t* s = radix_sort<4>(w, w + n, n);
        const size_t budget = 4 * n;
        size_t moved = 0;
        for (size_t i = 1; i < n && moved <= budget; ++i) {
            const uint64_t v = s[i];
            if ((s[i - 1] ^ v) & kTop) continue;
            const uint64_t k = key(static_cast<uint32_t>(v));
            auto later = [&](uint64_t u) {
                return !((u ^ v) & kTop) && key(static_cast<uint32_t>(u)) > k;
            };
            size_t j = i;
            for (; j > 0 && later(s[j - 1]); --j) s[j] = s[j - 1];
            s[j] = v;
            moved += i - j;
        }
        if (moved <= budget) {
            order.resize(n);
            for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(s[i]);
            return;
        }
        // Many values agree in their top halves: radix passes over all bytes.
    }
    for (size_t i = 0; i < n; ++i) keys[i] = key(i);
    order_by_keys(keys.data(), n, order, tmp);
}

QuantileRanks quantile_ranks(size_t n, double q) {
    const Level l = level_of(n, q);
    return {l.p, l.lo, l.hi};
}

double quantile_between(const QuantileRanks& r, double a, double b) {
    return interpolate(Level{r.p, r.lo, r.hi}, a, b);
}

double quantile(std::span<const double> x, double q, std::vector<uint64_t>& keys) {
    if (x.empty() || has_nan(x)) return kNaN;
    const Level l = level_of(x.size(), q);
    const size_t need = l.hi + 1;
    if (need <= 16) {
        // Low levels of long windows: keep the `need` smallest keys in order;
        // most values are rejected by one comparison with the largest kept.
        std::array<uint64_t, 16> best;
        size_t kept = 0;
        for (double v : x) {
            const uint64_t k = total_key(v);
            if (kept == need) {
                if (k >= best[need - 1]) continue;
                --kept;
            }
            size_t j = kept++;
            for (; j > 0 && best[j - 1] > k; --j) best[j] = best[j - 1];
            best[j] = k;
        }
        return interpolate(l, from_total_key(best[l.lo]), from_total_key(best[l.hi]));
    }
    keys.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) keys[i] = total_key(x[i]);
    const auto lo = keys.begin() + static_cast<std::ptrdiff_t>(l.lo);
    std::nth_element(keys.begin(), lo, keys.end());
    const double a = from_total_key(*lo);
    const double b = l.hi == l.lo ? a : from_total_key(*std::min_element(lo + 1, keys.end()));
    return interpolate(l, a, b);
}

double corrcoef(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size() || x.empty()) return kNaN;
    const double n = static_cast<double>(x.size());
    const double mx = sum(x) / n;
    const double my = sum(y) / n;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double dx = x[i] - mx;
        const double dy = y[i] - my;
        sxy += dy * dx;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx <= 0.0 || syy <= 0.0) return kNaN;
    double r = sxy / std::sqrt(syy * sxx);
    if (r < -1.0) r = -1.0;
    if (r > 1.0) r = 1.0;
    return r;
}

}  // namespace varlind::stats
