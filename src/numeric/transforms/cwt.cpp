#include "numeric/transforms/cwt.hpp"
#include "numeric/transforms/centred_convolution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/checked.hpp"
#include "base/constants.hpp"
#include "base/simd.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::cwt {
namespace {

// 16 / 4095: kGridPoints points from -8 to 8 inclusive.
constexpr double kGridStep = 0.003907203907203907;
// 2 / (sqrt(3) * pi^(1/4)): amplitude of the unit-scale Mexican hat.
constexpr double kMexicanHatAmplitude = 0.8673250705840776;
// pi^(1/4), in the amplitude of the Ricker wavelet of width w.
constexpr double kPiQuarter = 1.3313353638003897;

IntPsiTable build_table() {
    IntPsiTable table{};
    double total = 0.0;
    for (size_t i = 0; i < kGridPoints; ++i) {
        const double x = static_cast<double>(i) * kGridStep + (-8.0);
        const double psi = ((1.0 - x * x) * kMexicanHatAmplitude) * std::exp(x * x * (-0.5));
        total = total + psi;
        table[i] = total * kGridStep;
    }
    return table;
}

// The longest kernel with a row. Kernels are sampled where read, so their
// length costs no memory; the bound keeps the positions of the convolution,
// up to n + J - 1 for a series of n values (n < 2^60: a series of doubles
// cannot be longer), below 2^63, so that cwt_row_span and convolution_at never
// overflow.
constexpr uint64_t kMaxKernel = uint64_t{1} << 62;

}  // namespace

const IntPsiTable& int_psi_table() {
    // A function-local static is initialised exactly once, concurrent first
    // callers waiting for it; the build cannot fail, and a failed attempt
    // would be retried by the next caller.
    static const IntPsiTable table = build_table();
    return table;
}

VARLIND_CPU_CLONES
void convolve_full(std::span<const double> a, std::span<const double> b, std::vector<double>& out) {
    if (a.empty()) {
        out.clear();
        return;
    }
    out.assign(a.size() + b.size() - 1, 0.0);
    // Four outputs per step: each position still receives its terms one at
    // a time, in increasing i, as b[j] * a[i] + out[i + j].
    const size_t nb = b.size();
    const size_t quads = nb - nb % simd::kLanes;
    for (size_t i = 0; i < a.size(); ++i) {
        const double ai = a[i];
        if (ai == 0.0) continue;  // NaN is not skipped
        double* o = out.data() + i;
        for (size_t j = 0; j < quads; j += simd::kLanes) {
            simd::Lanes bj, oj;
            simd::load(bj, b.data() + j);
            simd::load(oj, o + j);
            oj = bj * ai + oj;
            simd::store(o + j, oj);
        }
        for (size_t j = quads; j < nb; ++j) o[j] = b[j] * ai + o[j];
    }
}

double IntPsiKernel::sample(uint64_t u) const {
    const size_t idx = trunc_to_index(static_cast<double>(len - 1 - u) / spacing);
    return int_psi_table()[idx];
}

IntPsiKernel int_psi_kernel(double width) {
    IntPsiKernel k;
    // A NaN or non-positive width has no kernel. +inf would ask for 2^64 - 1
    // samples, every one at grid point 0 (j / inf = 0), so the sampling
    // would never reach the end of the table: its row is NaN as well.
    if (!(width > 0.0) || std::isinf(width)) return k;
    const double spacing = kGridStep * width;
    const uint64_t m = trunc_to_index(std::ceil(width * 16.0 + 1.0));
    // Samples j = 0, 1, ... are taken while trunc(j / spacing) stays inside
    // the table, at most m of them. j / spacing never decreases as j grows,
    // so the samples taken are a prefix of 0 ... m - 1, whose length is found
    // by bisection: walking to it one step at a time would take ~16 w steps.
    auto inside = [spacing](uint64_t j) {
        return trunc_to_index(static_cast<double>(j) / spacing) < kGridPoints;
    };
    uint64_t lo = 0, hi = m;  // j < lo: inside; j >= hi: outside or beyond m
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (inside(mid)) lo = mid + 1;
        else hi = mid;
    }
    if (lo > kMaxKernel) return k;
    k.len = lo;
    k.spacing = spacing;
    k.neg_sqrt_width = -std::sqrt(width);
    return k;
}

VARLIND_CPU_CLONES
void convolution_window(std::span<const double> x, std::span<const double> kernel, uint64_t q0,
                        std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    if (out.empty()) return;
    const uint64_t reach = kernel.size() - 1;
    const uint64_t q1 = q0 + (out.size() - 1);
    const uint64_t first = q0 >= reach ? q0 - reach : 0;
    const uint64_t last = std::min<uint64_t>(q1, x.size() - 1);
    for (uint64_t i = first; i <= last; ++i) {
        const double xi = x[i];
        if (xi == 0.0) continue;  // as convolution_at: NaN is not skipped
        // The positions that term i reaches: i ... i + reach, within the window.
        const uint64_t lo = std::max(q0, i);
        const uint64_t hi = std::min(q1, i + reach);
        double* sums = out.data() + (lo - q0);
        const double* k = kernel.data() + (lo - i);
        const uint64_t count = hi - lo + 1;
        simd::Lanes xv, kv, sv;
        simd::splat(xv, xi);
        uint64_t j = 0;
        for (; j + simd::kLanes <= count; j += simd::kLanes) {
            simd::load(kv, k + j);
            simd::load(sv, sums + j);
            sv = kv * xv + sv;
            simd::store(sums + j, sv);
        }
        for (; j < count; ++j) sums[j] = k[j] * xi + sums[j];
    }
}

RowSpan cwt_row_span(uint64_t n, uint64_t kernel_len) {
    if (n == 0 || kernel_len == 0) return {};
    const uint64_t conv_len = n + kernel_len - 1;
    const uint64_t coef_len = conv_len >= 2 ? conv_len - 1 : 0;
    // The excess of the differentiated convolution over n, halved, is cut
    // from both ends (the floor at the front, the ceiling at the back), which
    // leaves the n middle values; with no excess (kernels of one or two
    // samples) the row is kept whole. In integers: an excess beyond 2^53
    // would round as a double and shift the row.
    if (coef_len <= n) return {0, coef_len};
    return {(coef_len - n) / 2, n};
}

size_t ricker_points(size_t len, double width) {
    return std::min<size_t>(len, trunc_to_index(std::floor(10.0 * width)));
}

void ricker_wavelet(double width, std::span<double> out) {
    const size_t points = out.size();
    const double amp = 2.0 / (std::sqrt(3.0 * width) * kPiQuarter);
    const double centre = (static_cast<double>(points) - 1.0) * 0.5;
    const double wsq = width * width;
    for (size_t i = 0; i < points; ++i) {
        const double v = static_cast<double>(i) - centre;
        const double vsq = v * v;
        out[points - 1 - i] = std::exp(-vsq / (2.0 * width * width)) * ((1.0 - vsq / wsq) * amp);
    }
}

void ricker_row(std::span<const double> x, std::span<const double> wavelet,
                std::vector<double>& full, std::span<double> row) {
    const size_t len = x.size();
    const size_t points = wavelet.size();
    const size_t start = points > 0 ? (points - 1) / 2 : 0;
    centred_convolution(x, wavelet, start, row.first(len), full);
}

namespace {

// Calls f(i) for each strict local maximum i of row, in ascending order. The
// end points compare with themselves and are never maxima; NaN is neither a
// maximum nor beats a neighbour.
template <class F>
void for_each_maximum(const double* row, size_t len, F&& f) {
    for (size_t i = 1; i + 1 < len; ++i)
        if (row[i - 1] < row[i] && row[i + 1] < row[i]) f(i);
}

bool has_maximum(const double* row, size_t len) {
    for (size_t i = 1; i + 1 < len; ++i)
        if (row[i - 1] < row[i] && row[i + 1] < row[i]) return true;
    return false;
}

// The noise window around position k of a row of len values: a window of
// ceil(len / 20) values, clipped at the ends of the row.
struct NoiseWindow {
    size_t size, half, odd;

    explicit NoiseWindow(size_t len)
        : size(trunc_to_index(std::ceil(static_cast<double>(len) / 20.0))),
          half(size / 2),
          odd(size % 2) {}
    size_t first(size_t k) const { return k >= half ? k - half : 0; }
    size_t end(size_t k, size_t len) const { return std::min(len, k + half + odd); }
};

constexpr size_t kQuad = simd::kLanes;
// Low quantiles of windows up to this many order statistics are selected
// four windows at a time; beyond, one window at a time.
constexpr size_t kMaxSelected = 16;

// The `count` smallest values of four windows of `size` values each,
// padded[start[l] ...], into smallest[j][l] in ascending order, lane l for
// window l; nan[l] is set when window l holds a NaN. Each value enters the
// kept list by a min/max merge: no branch, and the kept slots are
// independent. IEEE min and max may keep -0.0 where the total order would
// keep +0.0, which changes a quantile at most in the sign of a zero.
VARLIND_CPU_CLONES
void smallest_of_windows(const double* padded, const size_t* start, size_t size, size_t count,
                         simd::Lanes* smallest, simd::Mask& nan) {
    for (size_t j = 0; j < count; ++j) simd::splat(smallest[j], kInf);
    simd::splat(nan, int64_t{0});
    const double* w0 = padded + start[0];
    const double* w1 = padded + start[1];
    const double* w2 = padded + start[2];
    const double* w3 = padded + start[3];
    for (size_t t = 0; t < size; ++t) {
        const simd::Lanes v = {w0[t], w1[t], w2[t], w3[t]};
        nan |= v != v;
        for (size_t j = count - 1; j > 0; --j) {
            const simd::Lanes above = smallest[j - 1] > v ? smallest[j - 1] : v;
            smallest[j] = smallest[j] < above ? smallest[j] : above;
        }
        smallest[0] = smallest[0] < v ? smallest[0] : v;
    }
}

// The 10 % quantile of the noise window of every position in w.columns
// (ascending), for windows of any length: both ends of the window only move
// right, so its values are kept in a Fenwick tree over their places in the
// total order of row 0, and the two order statistics of a quantile are
// found by descending the tree. Each value enters and leaves once: O(len
// log len) in all, however long the windows. The order statistics are
// those of a sorted copy of the window, so the quantile is the same, bit
// for bit, as `stats::quantile` of the window.
void noise_by_ranks(std::span<const double> row0, PeakWork& w) {
    const size_t len = row0.size();
    const NoiseWindow win(len);
    if (len > UINT32_MAX) throw std::bad_alloc();  // places are 32-bit
    stats::total_order(row0, w.order, w.order_tmp, w.keys);
    w.place.resize(len);
    for (size_t p = 0; p < len; ++p) w.place[w.order[p]] = static_cast<uint32_t>(p);
    w.tree.assign(len + 1, 0);
    auto bump = [&](size_t pos, uint32_t d) {
        for (size_t i = static_cast<size_t>(w.place[pos]) + 1; i <= len; i += i & (~i + 1))
            w.tree[i] += d;  // wraps back on removal
    };
    // The place of the k-th smallest value held (k from 0).
    size_t top = 1;
    while (top * 2 <= len) top *= 2;
    auto kth = [&](size_t k) {
        size_t pos = 0;
        uint32_t rest = static_cast<uint32_t>(k) + 1;
        for (size_t step = top; step > 0; step /= 2) {
            if (pos + step <= len && w.tree[pos + step] < rest) {
                pos += step;
                rest -= w.tree[pos];
            }
        }
        return row0[w.order[pos]];
    };
    size_t first = 0, end = 0, nans = 0;
    for (size_t k : w.columns) {
        const size_t f = win.first(k), e = win.end(k, len);
        for (; end < e; ++end) {
            if (std::isnan(row0[end])) ++nans;
            else bump(end, 1);
        }
        for (; first < f; ++first) {
            if (std::isnan(row0[first])) --nans;
            else bump(first, ~uint32_t{0});
        }
        double v = kNaN;  // a window holding a NaN has no quantile
        if (nans == 0) {
            const auto r = stats::quantile_ranks(e - f, 0.1);
            v = stats::quantile_between(r, kth(r.lo), kth(r.hi));
        }
        w.noise[k] = v;
    }
}

// The 10 % quantile of row 0 in the noise window of each position where a
// tested line has its first point. Ridge lines read the noise at their few
// first points only, so it is computed for those, once per transform: four
// windows at a time while the quantile is low enough (the positions left
// over one at a time), otherwise by sliding the window over row 0.
void compute_noise(std::span<const double> row0, PeakWork& w) {
    const size_t len = row0.size();
    const NoiseWindow win(len);
    const size_t count = stats::quantile_ranks(win.size, 0.1).hi + 1;
    if (count > kMaxSelected) {
        w.columns.clear();
        for (size_t i = 1; i < w.tested.size(); i += 2) {
            const size_t k = w.tested[i];
            if (w.noise_known[k]) continue;
            w.noise_known[k] = 1;
            w.columns.push_back(k);
        }
        if (w.columns.empty()) return;  // known from an earlier parameter set
        std::sort(w.columns.begin(), w.columns.end());
        return noise_by_ranks(row0, w);
    }
    auto one_window = [&](size_t k) {
        const size_t first = win.first(k);
        w.noise[k] = stats::quantile(row0.subspan(first, win.end(k, len) - first), 0.1, w.keys);
    };
    std::array<size_t, kQuad> start;
    size_t queued = 0;
    bool padded = false;
    std::array<simd::Lanes, kMaxSelected> smallest;
    simd::Mask nan;
    for (size_t i = 1; i < w.tested.size(); i += 2) {
        const size_t k = w.tested[i];
        if (w.noise_known[k]) continue;
        w.noise_known[k] = 1;
        start[queued++] = k;
        if (queued < kQuad) continue;
        queued = 0;
        if (!padded) {
            // Row 0 between infinities, so that every window has the full
            // size: the infinities rank after the window's own values, and
            // only ranks below its own length are read.
            w.padded.assign(win.half, kInf);
            w.padded.insert(w.padded.end(), row0.begin(), row0.end());
            w.padded.resize(len + win.size, kInf);
            padded = true;
        }
        smallest_of_windows(w.padded.data(), start.data(), win.size, count, smallest.data(), nan);
        for (size_t l = 0; l < kQuad; ++l) {
            const size_t q = start[l];
            double v = kNaN;
            if (!nan[l]) {
                const auto r = stats::quantile_ranks(win.end(q, len) - win.first(q), 0.1);
                v = stats::quantile_between(r, smallest[r.lo][l], smallest[r.hi][l]);
            }
            w.noise[q] = v;
        }
    }
    for (size_t l = 0; l < queued; ++l) one_window(start[l]);
}

// The ridge lines of the rows, from the highest row with a maximum down to
// row 0; on_line(points, row, col) receives each finished line with its
// number of points and its first point after a stable sort by row. A line
// visited at row r was last extended at its smallest row, so it has been
// passed over for (smallest row - r) rows; the line lists need no gap count.
template <class OnLine>
void identify_ridge_lines(std::span<const double> rows, size_t len, size_t n_rows,
                          double gap_thresh, PeakWork& w, OnLine&& on_line) {
    size_t start = n_rows;
    for (size_t r = n_rows; r-- > 0;) {
        if (has_maximum(rows.data() + r * len, len)) {
            start = r;
            break;
        }
    }
    w.last_col.clear();
    w.first_row.clear();
    w.first_col.clear();
    w.points.clear();
    if (start == n_rows) return;

    auto add_line = [&](size_t row, size_t c) {
        w.last_col.push_back(c);
        w.first_row.push_back(row);
        w.first_col.push_back(c);
        w.points.push_back(1);
    };
    for_each_maximum(rows.data() + start * len, len, [&](size_t c) { add_line(start, c); });

    w.owner.assign(len, -1);
    for (size_t row = start; row-- > 0;) {
        const size_t active = w.last_col.size();
        w.prev.resize(active);
        for (size_t j = 0; j < active; ++j) {
            const size_t c = w.last_col[j];
            w.prev[j] = static_cast<int64_t>(c);
            if (w.owner[c] < 0) w.owner[c] = static_cast<int64_t>(j);
        }
        // The widths are row + 1, and lines may join maxima up to a quarter
        // of the width apart.
        const double max_distance = static_cast<double>(row + 1) * 0.25;
        // Searching outwards from c through the position index costs the
        // distance searched; scanning the lines costs their number. Both find
        // the earliest line at the smallest distance.
        const double reach = std::min(max_distance, static_cast<double>(len));
        const bool by_position = reach < static_cast<double>(active);

        for_each_maximum(rows.data() + row * len, len, [&](size_t c) {
            int64_t best = -1;
            if (active > 0 && by_position) {
                for (size_t d = 0; static_cast<double>(d) <= max_distance && d < len; ++d) {
                    const int64_t left = c >= d ? w.owner[c - d] : -1;
                    const int64_t right = c + d < len ? w.owner[c + d] : -1;
                    if (left >= 0 && (right < 0 || left < right)) best = left;
                    else if (right >= 0) best = right;
                    if (best >= 0) break;
                }
            } else if (active > 0) {
                size_t nearest = 0;
                uint64_t dist = std::numeric_limits<uint64_t>::max();
                for (size_t j = 0; j < active; ++j) {
                    const size_t p = static_cast<size_t>(w.prev[j]);
                    const uint64_t dj = c >= p ? c - p : p - c;
                    if (dj < dist) {
                        dist = dj;
                        nearest = j;
                    }
                }
                if (max_distance >= static_cast<double>(dist)) best = static_cast<int64_t>(nearest);
            }
            if (best < 0) return add_line(row, c);
            const size_t j = static_cast<size_t>(best);
            w.last_col[j] = c;
            w.points[j] += 1;
            if (row < w.first_row[j]) {
                w.first_row[j] = row;
                w.first_col[j] = c;
            }
        });
        for (size_t j = 0; j < active; ++j) w.owner[static_cast<size_t>(w.prev[j])] = -1;

        // Lines passed over for more than gap_thresh rows are finished; the
        // others keep their order.
        size_t kept = 0;
        for (size_t j = 0; j < w.last_col.size(); ++j) {
            if (static_cast<double>(w.first_row[j] - row) > gap_thresh) {
                on_line(w.points[j], w.first_row[j], w.first_col[j]);
                continue;
            }
            w.last_col[kept] = w.last_col[j];
            w.first_row[kept] = w.first_row[j];
            w.first_col[kept] = w.first_col[j];
            w.points[kept] = w.points[j];
            ++kept;
        }
        w.last_col.resize(kept);
        w.first_row.resize(kept);
        w.first_col.resize(kept);
        w.points.resize(kept);
    }
    for (size_t j = 0; j < w.last_col.size(); ++j)
        on_line(w.points[j], w.first_row[j], w.first_col[j]);
}

}  // namespace

size_t count_ridge_peaks(std::span<const double> rows, size_t row_len, size_t n_rows,
                         PeakWork& work) {
    if (row_len < 3 || n_rows == 0) return 0;  // no strict maximum anywhere
    const double min_length = std::ceil(static_cast<double>(n_rows) * 0.25);
    // The gap threshold is the ceiling of the smallest width, 1.
    const double gap_thresh = 1.0;
    work.tested.clear();
    identify_ridge_lines(rows, row_len, n_rows, gap_thresh, work,
                         [&](size_t points, size_t row, size_t col) {
                             if (static_cast<double>(points) < min_length) return;
                             work.tested.push_back(row);
                             work.tested.push_back(col);
                         });
    compute_noise(rows.first(row_len), work);
    size_t count = 0;
    for (size_t i = 0; i < work.tested.size(); i += 2) {
        const size_t row = work.tested[i], col = work.tested[i + 1];
        const double ratio = rows[row * row_len + col] / work.noise[col];
        if (std::fabs(ratio) >= 1.0) ++count;  // NaN fails
    }
    return count;
}

}  // namespace varlind::cwt
