#include "numeric/counting/template_matches.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "base/checked.hpp"
#include "numeric/counting/template_bitsets.hpp"
#include "base/errors.hpp"
#include "base/memory.hpp"
#include "base/simd.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::templates {
namespace {

static_assert(std::is_same_v<size_t, uint64_t>, "scratch words are 64-bit");

// The prefix bitsets cost (L) * (n + 1) * n / 64 words: used while they stay
// within 8 MiB, which covers series of a few thousand values.
constexpr size_t kMaxBitsetWords = size_t{1} << 20;

// Divide and conquer ranges up to this many points are counted with bitsets
// of the range's own points.
constexpr size_t kBlockPoints = 2048;
constexpr size_t kBlockRowWords = 2 * (kBlockPoints + 1) * (kBlockPoints / 64);

// Tuning constants: the cost of checking one candidate pair of the first
// coordinate's window, in units of the sweep's n log2 n (L = 2) or
// n log2^2 n (L = 3). The scan is taken where this estimate makes it the
// cheaper.
constexpr double kScanPairCost2 = 1.0;
constexpr double kScanPairCost3 = 3.5;
constexpr double kScanPairCost4 = 20.0;

// Series of this many values or more release the ranking's sort keys.
constexpr size_t kKeepKeysBelow = size_t{1} << 16;

// Leaves of the L = 4 divide and conquer compare their points directly.
constexpr size_t kLeafPoints4 = 128;

// ---------------------------------------------------------------- Fenwick

// A set of distinct places 0 .. n-1 that counts its members in a range: one
// bit per place and a Fenwick tree over the 64-place words, so an update
// walks a tree of n / 64 nodes and a range count adds the two end words'
// bits to a tree difference. Tree counts are 32-bit words whose increments
// and decrements wrap, but every difference read back is a true count.
struct PlaceSet {
    uint64_t* bits;
    uint32_t* tree;  // tree[1 .. words]
    size_t words;

    [[gnu::always_inline]] void insert(size_t p) const {
        bits[p >> 6] |= uint64_t{1} << (p & 63);
        bump(p >> 6, 1);
    }
    [[gnu::always_inline]] void erase(size_t p) const {
        bits[p >> 6] &= ~(uint64_t{1} << (p & 63));
        bump(p >> 6, ~uint32_t{0});
    }
    [[gnu::always_inline]] int64_t in(size_t first, size_t last) const {
        const size_t w1 = first >> 6, w2 = last >> 6;
        const uint64_t m1 = ~uint64_t{0} << (first & 63);
        const uint64_t m2 = ~uint64_t{0} >> (63 - (last & 63));
        if (w1 == w2) return __builtin_popcountll(bits[w1] & m1 & m2);
        int64_t c = __builtin_popcountll(bits[w1] & m1) + __builtin_popcountll(bits[w2] & m2);
        if (w2 > w1 + 1) c += static_cast<uint32_t>(words_below(w2) - words_below(w1 + 1));
        return c;
    }

private:
    [[gnu::always_inline]] void bump(size_t w, uint32_t d) const {
        for (size_t i = w + 1; i <= words; i += i & (~i + 1)) tree[i] += d;
    }
    // Members in the words below word w.
    [[gnu::always_inline]] uint32_t words_below(size_t w) const {
        uint32_t s = 0;
        for (size_t i = w; i > 0; i &= i - 1) s += tree[i];
        return s;
    }
};

// Series from this length on find their windows' first ends by four
// interleaved merges.
constexpr size_t kInterleavedMerges = 256;
// Below this length every window's first end is counted outright.
constexpr size_t kCountedWindows = 64;

// The first place a <= p with v_p - v_a <= tol (the difference falls as a
// rises, and a = p qualifies).
size_t first_matching(const double* v, size_t p, double tol) {
    size_t a = 0, b = p;
    while (a < b) {
        const size_t mid = a + (b - a) / 2;
        if (v[p] - v[mid] <= tol)
            b = mid;
        else
            a = mid + 1;
    }
    return a;
}

// Very short series: lo(p) is the number of places a < p too far below p
// (fl(v_p - v_a) > tol), counted for every p; sums independent of one
// another instead of one chain of dependent steps, four lanes at a time
// (each lane's subtraction and comparison are the scalar ones).
VARLIND_CPU_CLONES void count_far_below(const double* v, size_t n, double tol, uint32_t* lo) {
    simd::Lanes t;
    simd::splat(t, tol);
    for (size_t p = 0; p < n; ++p) {
        simd::Lanes vp;
        simd::splat(vp, v[p]);
        simd::Mask far = {};
        size_t a = 0;
        for (; a + simd::kLanes <= p; a += simd::kLanes) {
            simd::Lanes w;
            simd::load(w, v + a);
            far -= (vp - w) > t;  // -1 in a lane where true
        }
        int64_t below = far[0] + far[1] + far[2] + far[3];
        for (; a < p; ++a) below += v[p] - v[a] > tol;
        lo[p] = static_cast<uint32_t>(below);
    }
}

double log2_of(size_t n) { return std::log2(static_cast<double>(std::max<size_t>(n, 2))); }

}  // namespace

Matcher::Matcher(std::span<const double> x, MatcherMemory& memory)
    : n_(x.size()),
      order_(memory.order),
      rank_(memory.rank),
      sorted_(memory.sorted),
      lo_(memory.lo),
      hi_(memory.hi),
      fenwick_(memory.fenwick),
      bounds_(memory.bounds),
      families_(memory.families),
      points_(memory.points),
      places_(memory.places),
      next_(memory.next),
      windows_(memory.windows),
      acc_(memory.acc),
      points4_(memory.points4),
      queries4_(memory.queries4),
      first_(memory.first),
      second_(memory.second) {
    if (n_ >= kMaxSeries) throw std::bad_alloc();
    // Order, rank, window ends (16 bytes a value), the sorted values (8) and
    // the sort's keys and buffer (12).
    const MemoryReservation reserved(mul_sat(n_, 36));
    for (double v : x)
        if (!std::isfinite(v)) throw InternalError("template matching: value not finite");
    stats::total_order(x, order_, fenwick_, points_);
    // The sort keys take 8 bytes a value and nothing later needs that many
    // words: a long series gives them back rather than keep them beside the
    // divide and conquer's buffers. (Short ones keep them: a warm matcher
    // allocates nothing.)
    if (n_ >= kKeepKeysBelow) std::vector<size_t>().swap(points_);
    rank_.resize(n_);
    sorted_.resize(n_);
    for (size_t p = 0; p < n_; ++p) {
        rank_[order_[p]] = static_cast<uint32_t>(p);
        sorted_[p] = x[order_[p]];
    }
    lo_.resize(n_);
    hi_.resize(n_);
}

// The places matching place p form one window [lo(p), hi(p)] around p, and
// both ends move right as p does. Rounding is monotone, so the computed
// difference fl(v_p - v_q) never increases as q moves right and never
// decreases as p does; with v sorted, "fl(v_p - v_q) <= tol" holds on a
// suffix of q and "fl(v_p - v_q) >= -tol" on a prefix. Round-to-nearest is
// symmetric, fl(a - b) = -fl(b - a), so testing |v_p - v_q| <= tol here is
// the very comparison of the all-pairs definition, boundary included.
//
// lo comes from merging the places with themselves, one step per
// comparison and no branch on its outcome (a data-dependent exit from an
// inner loop would mispredict twice per place). Each step waits for the
// one before it (its loads need the indices), so the places are cut into
// independent stretches whose merges run interleaved. For q <= p the
// difference v_p - v_q rounds to a value >= 0, so the absolute value is the
// difference itself.
//
// hi needs no comparison of its own: place b > p matches p exactly when
// lo(b) <= p (the same comparison, fl(v_b - v_p) <= tol), and every b <= p
// has lo(b) <= b <= p, so hi(p) = max{b : lo(b) <= p}, a running maximum
// over the last b seen at each value of lo.
void Matcher::set_tolerance(double tol) {
    if (!(tol >= 0.0)) throw InternalError("template matching: tolerance below zero or NaN");
    const double* v = sorted_.data();
    uint32_t* lo = lo_.data();
    uint32_t* hi = hi_.data();
    const size_t n = n_;
    // Long series: four stretches of places, each merged from the first
    // place matching its start (found by bisection), their steps taken in
    // turn. Shorter ones are merged in one piece, the bisections and the
    // stretch ends costing more than they save; the shortest count lo
    // outright (count_far_below).
    struct Merge {
        size_t p, a, end;
        [[gnu::always_inline]] bool step(const double* v, double tol, uint32_t* lo) {
            if (p == end) return false;
            const bool inside = v[p] - v[a] <= tol;
            lo[p] = static_cast<uint32_t>(a);
            p += inside;
            a += !inside;
            return true;
        }
    };
    if (n < kCountedWindows) {
        count_far_below(v, n, tol, lo);
    } else if (n < kInterleavedMerges) {
        Merge m{0, 0, n};
        while (m.step(v, tol, lo)) {
        }
    } else {
        auto stretch = [&](size_t s) {
            const size_t from = n * s / 4;
            return Merge{from, first_matching(v, from, tol), n * (s + 1) / 4};
        };
        Merge m0 = stretch(0), m1 = stretch(1), m2 = stretch(2), m3 = stretch(3);
        for (bool busy = true; busy;) {
            busy = m0.step(v, tol, lo);
            busy |= m1.step(v, tol, lo);
            busy |= m2.step(v, tol, lo);
            busy |= m3.step(v, tol, lo);
        }
    }
    std::fill(hi, hi + n, 0u);
    for (size_t b = 0; b < n; ++b) hi[lo[b]] = static_cast<uint32_t>(b);
    uint64_t pairs = 0;
    uint32_t run = 0;
    for (size_t q = 0; q < n; ++q) {
        run = std::max(run, hi[q]);
        hi[q] = run;
        pairs += run - q;
    }
    window_pairs_ = pairs;
}

void Matcher::count_pair(size_t L) {
    if (L + 1 >= n_) throw InternalError("template matching: template longer than the series");
    len_ = L;
    first_.resize(n_ - L + 1);
    second_.resize(n_ - L);
    if (L == 0) {
        std::fill(first_.begin(), first_.end(), static_cast<int64_t>(n_ + 1));
        count_windows(second_.data());
        return;
    }
    if (bitsets_fit(L)) {
        count_bitset_pair(L, first_.data(), second_.data());
        return;
    }
    count_length(L, first_.data());
    count_length(L + 1, second_.data());
}

// Bitset families 1 .. L serve the lengths L and L + 1 together.
bool Matcher::bitsets_fit(size_t families) const {
    return families <= kMaxBitsetLength && families * (n_ + 1) * bitset_row_words(n_) <= kMaxBitsetWords;
}

bool Matcher::sweep_is_cheaper(size_t L) const {
    if (tuning_.force != 0) return tuning_.force == 1 && L <= 4;
    const double lg = log2_of(n_), n = static_cast<double>(n_);
    const double pairs = static_cast<double>(window_pairs_);
    if (L == 2) return pairs * kScanPairCost2 > n * lg;
    if (L == 3) return pairs * kScanPairCost3 > n * lg * lg;
    if (L == 4) return pairs * kScanPairCost4 > n * lg * lg * lg;
    return false;
}

void Matcher::count_windows(int64_t* out) const {
    for (size_t k = 0; k < n_; ++k) {
        const uint32_t p = rank_[k];
        out[k] = static_cast<int64_t>(hi_[p]) - lo_[p] + 1;
    }
}

void Matcher::count_length(size_t L, int64_t* out) {
    if (L == 1) return count_windows(out);
    if (sweep_is_cheaper(L)) {
        if (L == 2) return count_fenwick(out);
        if (L == 3) return count_cdq(out);
        if (L == 4) return count_cdq4(out);
    }
    count_scan(L, out);
}

void Matcher::build_families(size_t count) {
    if (count <= families_built_) return;
    const size_t stride = (n_ + 1) * bitset_row_words(n_);
    families_.resize(count * stride);
    for (size_t j = families_built_ + 1; j <= count; ++j)
        build_bitset_family(order_, rank_, j, families_.data() + (j - 1) * stride);
    families_built_ = count;
}

void Matcher::count_bitset_pair(size_t L, int64_t* out_l, int64_t* out_l1) {
    build_families(L);
    templates::count_bitset_pair(
        BitsetCount{rank_.data(), lo_.data(), hi_.data(), families_.data(), n_, L, out_l, out_l1});
}

namespace {

// An empty set over places 0 .. n-1: its bits in `words` from `from` on,
// its tree in `tree`.
PlaceSet empty_place_set(size_t n, std::vector<uint64_t>& words, size_t from,
                         std::vector<uint32_t>& tree) {
    const size_t w = (n + 63) / 64;
    if (words.size() < from + w) words.resize(from + w);
    std::fill(words.data() + from, words.data() + from + w, uint64_t{0});
    tree.assign(w + 1, 0);
    return PlaceSet{words.data() + from, tree.data(), w};
}

struct SweepArgs {
    const uint32_t* order;
    const uint32_t* rank;
    const uint32_t* lo;
    const uint32_t* hi;
    size_t n;
};

__attribute__((target_clones("popcnt", "default"))) void sweep_pairs(const SweepArgs& a,
                                                                       const PlaceSet& set,
                                                                       int64_t* out) {
    const size_t N = a.n - 1;
    size_t ins = 0, rem = 0;
    for (size_t p = 0; p < a.n; ++p) {
        const size_t k = a.order[p];
        if (k >= N) continue;
        for (; ins <= a.hi[p]; ++ins)
            if (const size_t l = a.order[ins]; l < N) set.insert(a.rank[l + 1]);
        for (; rem < a.lo[p]; ++rem)
            if (const size_t l = a.order[rem]; l < N) set.erase(a.rank[l + 1]);
        const uint32_t b = a.rank[k + 1];
        out[k] = set.in(a.lo[b], a.hi[b]);
    }
}

}  // namespace

// L = 2: templates in order of their first value; the first coordinate's
// window slides right, so the set of second-value places holds exactly the
// templates inside it.
void Matcher::count_fenwick(int64_t* out) {
    const PlaceSet set = empty_place_set(n_, points_, 0, fenwick_);
    sweep_pairs(SweepArgs{order_.data(), rank_.data(), lo_.data(), hi_.data(), n_}, set, out);
}

namespace {

// The divide and conquer below counts template points in boxes of two
// coordinates, the sweep coordinate and the tree coordinate, over a prefix
// of the points' order. A point is its sweep place alone: places are
// distinct, and the tree place of the template whose sweep value has place
// s is next[s], the place of the value after it. A query is
// (s << 1) | subtract, s the sweep place of its template, whose windows and
// prefixes are found in windows[s]; its count goes to acc[s]. Everything
// indexed by s is visited in ascending order within a range.
constexpr uint32_t kNoPlace = ~uint32_t{0};

// The places of one block's points, as bits over all places, with the
// number of marked places before each word: row numbers of window ends.
struct Marks {
    uint64_t* bits;    // all zero outside `block`
    uint32_t* before;  // [words + 1]
    size_t words;

    [[gnu::always_inline]] size_t below(size_t p) const {
        const uint64_t m = (uint64_t{1} << (p & 63)) - 1;
        return before[p >> 6] + static_cast<size_t>(__builtin_popcountll(bits[p >> 6] & m));
    }
    [[gnu::always_inline]] size_t up_to(size_t p) const {
        const uint64_t m = ~uint64_t{0} >> (63 - (p & 63));
        return before[p >> 6] + static_cast<size_t>(__builtin_popcountll(bits[p >> 6] & m));
    }
    [[gnu::always_inline]] void clear(size_t p) const { bits[p >> 6] = 0; }
};

// Counts of points in three-sided boxes: a prefix of the points' order, a
// window of sweep places and a window of tree places, by divide and conquer
// over the points' order with a sweep over the sweep places and a set of
// tree places at every split.
struct Cdq {
    uint32_t* pts;  // sweep places
    uint32_t* pts_tmp;
    uint32_t* qs;  // each range in order of sweep place
    uint32_t* qs_tmp;
    const uint32_t* next;  // tree place by sweep place
    const QueryWindow* windows;
    PlaceSet f;
    const uint32_t* lo;
    const uint32_t* hi;
    int32_t* acc;  // by sweep place; differences of counts below 2^30
    uint64_t* block_rows;  // kBlockRowWords
    Marks marks_b, marks_c;
    uint32_t* point_at;   // by place, for the points being marked
    size_t block_points;  // kBlockPoints at most
    size_t local_points;  // splits with at most this many left points: cross_local

    [[gnu::always_inline]] static uint32_t slot(uint32_t q) { return q >> 1; }
    [[gnu::always_inline]] size_t end(uint32_t q) const {
        const QueryWindow& w = windows[q >> 1];
        return (q & 1) ? w.t_minus : w.t_plus;
    }
    [[gnu::always_inline]] void add(uint32_t q, int64_t c) const {
        const int32_t v = static_cast<int32_t>(c);
        acc[q >> 1] += (q & 1) ? -v : v;
    }

    // A range of at most block_points points, with bitsets over its own
    // points: row r of a family holds the points of the r smallest sweep
    // (or tree) places, so a window of places is the difference of two
    // rows, and a query ANDs its two windows with its prefix [pl, t). The
    // rows come from walking the marked places in ascending order, and a
    // window end's row number is a count of marks below it, so nothing is
    // sorted or searched. Leaves the range sorted by sweep place, as
    // `solve` does.
    __attribute__((target_clones("popcnt", "default"))) void block(size_t pl, size_t pr,
                                                                    size_t ql, size_t qr) const {
        const size_t s = pr - pl, W = (s + 63) / 64;
        uint64_t* fb = block_rows;  // rows 0 .. s of W words
        uint64_t* fc = fb + (s + 1) * W;
        rows_of(pl, s, W, true, fb);
        rows_of(pl, s, W, false, fc);
        for (size_t j = ql; j < qr; ++j) {
            const uint32_t q = qs[j];
            const QueryWindow& win = windows[slot(q)];
            const uint64_t* bt = fb + marks_b.up_to(hi[slot(q)]) * W;
            const uint64_t* bb = fb + marks_b.below(lo[slot(q)]) * W;
            const uint64_t* ct = fc + marks_c.up_to(win.f_hi) * W;
            const uint64_t* cb = fc + marks_c.below(win.f_lo) * W;
            const size_t t = end(q) - pl;  // 1 .. s
            int64_t c = 0;
            size_t w = 0;
            for (; w < t / 64; ++w) c += __builtin_popcountll(bt[w] & ~bb[w] & ct[w] & ~cb[w]);
            if (t % 64 != 0) {
                const uint64_t prefix = (uint64_t{1} << (t % 64)) - 1;
                c += __builtin_popcountll(bt[w] & ~bb[w] & ct[w] & ~cb[w] & prefix);
            }
            add(q, c);
        }
        for (size_t i = pl; i < pr; ++i) {
            marks_b.clear(pts[i]);
            marks_c.clear(next[pts[i]]);
        }
        std::copy(pts_tmp + pl, pts_tmp + pr, pts + pl);
    }

    // Marks the sweep (or tree) places of points [pl, pl + s) and builds
    // the family's rows; the walk by sweep place also lays the points out
    // in that order in pts_tmp.
    [[gnu::always_inline]] void rows_of(size_t pl, size_t s, size_t W, bool sweep,
                                        uint64_t* fam) const {
        const Marks& m = sweep ? marks_b : marks_c;
        size_t w_first = m.words, w_last = 0;
        for (size_t i = 0; i < s; ++i) {
            const size_t p = sweep ? pts[pl + i] : next[pts[pl + i]];
            m.bits[p >> 6] |= uint64_t{1} << (p & 63);
            point_at[p] = static_cast<uint32_t>(i);
            w_first = std::min(w_first, p >> 6);
            w_last = std::max(w_last, p >> 6);
        }
        std::fill(fam, fam + W, uint64_t{0});
        // Words outside the marked span hold no mark: their counts are the
        // span's ends, so only the span is walked.
        std::fill(m.before, m.before + w_first + 1, uint32_t{0});
        uint32_t run = 0;
        size_t r = 0;
        for (size_t w = w_first; w <= w_last; ++w) {
            m.before[w] = run;
            uint64_t bits = m.bits[w];
            run += static_cast<uint32_t>(__builtin_popcountll(bits));
            for (; bits != 0; bits &= bits - 1, fam += W, ++r) {
                const size_t i = point_at[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))];
                std::copy(fam, fam + W, fam + W);
                fam[W + (i >> 6)] |= uint64_t{1} << (i & 63);
                if (sweep) pts_tmp[pl + r] = pts[pl + i];
            }
        }
        std::fill(m.before + w_last + 1, m.before + m.words + 1, run);
    }

    // The left half [pl, mid), sorted by sweep place, against the
    // right-going queries [ql, qr): the points inside a query's sweep
    // window are a sliding range, kept in a set of their tree places.
    [[gnu::always_inline]] void cross(size_t pl, size_t mid, size_t ql, size_t qr) const {
        size_t ins = pl, rem = pl;
        for (size_t j = ql; j < qr; ++j) {
            const uint32_t q = qs[j];
            // A template's two queries stay next to each other; when both
            // see this whole left half their counts of it cancel.
            if (j + 1 < qr && slot(qs[j + 1]) == slot(q)) {
                ++j;
                continue;
            }
            const uint32_t b1 = lo[slot(q)], b2 = hi[slot(q)];
            for (; ins < mid && pts[ins] <= b2; ++ins) f.insert(next[pts[ins]]);
            for (; rem < ins && pts[rem] < b1; ++rem) f.erase(next[pts[rem]]);
            const QueryWindow& win = windows[slot(q)];
            add(q, f.in(win.f_lo, win.f_hi));
        }
        for (; rem < ins; ++rem) f.erase(next[pts[rem]]);
    }

    // As `cross`, for a small left half: its tree places are renumbered
    // 0 .. h-1 in ascending order (a place's number is the count of marked
    // places below it), so the set spans h places instead of n and stays
    // in the nearest cache, its tree a few levels deep. The block rows and
    // the block's point numbers are free between blocks and hold it.
    [[gnu::always_inline]] void cross_local(size_t pl, size_t mid, size_t ql, size_t qr) const {
        const size_t h = mid - pl;
        const Marks& m = marks_c;
        size_t w_first = m.words, w_last = 0;
        for (size_t i = pl; i < mid; ++i) {
            const size_t p = next[pts[i]];
            m.bits[p >> 6] |= uint64_t{1} << (p & 63);
            w_first = std::min(w_first, p >> 6);
            w_last = std::max(w_last, p >> 6);
        }
        uint32_t run = 0;
        for (size_t w = w_first; w <= w_last; ++w) {
            m.before[w] = run;
            run += static_cast<uint32_t>(__builtin_popcountll(m.bits[w]));
        }
        // Marked places below p, for any place p.
        const auto below = [&](size_t p) -> size_t {
            const size_t w = p >> 6;
            if (w < w_first) return 0;
            if (w > w_last) return h;
            return m.below(p);
        };
        const size_t W = (h + 63) / 64;
        std::fill(block_rows, block_rows + W, uint64_t{0});
        std::fill(point_at, point_at + W + 1, uint32_t{0});
        const PlaceSet local{block_rows, point_at, W};
        size_t ins = pl, rem = pl;
        for (size_t j = ql; j < qr; ++j) {
            const uint32_t q = qs[j];
            if (j + 1 < qr && slot(qs[j + 1]) == slot(q)) {
                ++j;
                continue;
            }
            const uint32_t b1 = lo[slot(q)], b2 = hi[slot(q)];
            for (; ins < mid && pts[ins] <= b2; ++ins) local.insert(m.below(next[pts[ins]]));
            for (; rem < ins && pts[rem] < b1; ++rem) local.erase(m.below(next[pts[rem]]));
            const QueryWindow& win = windows[slot(q)];
            const size_t first = below(win.f_lo), after = below(static_cast<size_t>(win.f_hi) + 1);
            if (first < after) add(q, local.in(first, after - 1));
        }
        for (size_t i = pl; i < mid; ++i) m.clear(next[pts[i]]);
    }

    // Points [pl, pr) arrive in their prefix order and leave sorted by
    // sweep place; the queries qs[ql, qr) have t in (pl, pr] and are sorted
    // by sweep place, whose window ends therefore never move left from one
    // query to the next.
    __attribute__((target_clones("popcnt", "default"))) void solve(size_t pl, size_t pr,
                                                                    size_t ql, size_t qr) const {
        if (ql == qr) return std::sort(pts + pl, pts + pr);
        if (pr - pl <= block_points) return block(pl, pr, ql, qr);
        const size_t mid = pl + (pr - pl) / 2;
        // Stable split: queries that end inside the left half, then those
        // that see all of it and go on into the right half.
        size_t nl = ql, nr = 0;
        for (size_t j = ql; j < qr; ++j) {
            const uint32_t q = qs[j];
            if (end(q) <= mid)
                qs[nl++] = q;
            else
                qs_tmp[nr++] = q;
        }
        std::copy(qs_tmp, qs_tmp + nr, qs + nl);
        solve(pl, mid, ql, nl);
        if (mid - pl <= local_points)
            cross_local(pl, mid, nl, qr);
        else
            cross(pl, mid, nl, qr);
        solve(mid, pr, nl, qr);
        // Merge the halves by sweep place.
        size_t i = pl, j = mid, k = pl;
        while (i < mid && j < pr) {
            const bool right = pts[j] < pts[i];
            pts_tmp[k++] = right ? pts[j] : pts[i];
            j += right;
            i += !right;
        }
        while (i < mid) pts_tmp[k++] = pts[i++];
        while (j < pr) pts_tmp[k++] = pts[j++];
        std::copy(pts_tmp + pl, pts_tmp + pr, pts + pl);
    }
};

}  // namespace

// The working memory of the divide and conquer over N templates, its
// points taken in order of the first place and its queries in order of the
// sweep place. `next` and `windows` are left to the caller to fill.
CdqBuffers Matcher::cdq_buffers(size_t N, size_t query_room) {
    const size_t words = (n_ + 63) / 64;
    // One buffer serves the points' merges and the queries' splits: a split
    // copies its right-going queries back before anything recurses, and a
    // merge (or a block's reordering) ends before the next split.
    places_.resize(N + query_room + std::max(N, query_room));
    next_.resize(n_);
    windows_.resize(n_);
    acc_.assign(n_, 0);
    points_.resize(3 * words + kBlockRowWords);
    std::fill(points_.data() + words, points_.data() + 3 * words, uint64_t{0});
    bounds_.resize(n_ + 2 * (words + 1));
    uint32_t* tmp = places_.data() + N + query_room;
    return CdqBuffers{places_.data(), tmp, places_.data() + N, tmp};
}

namespace {

Cdq make_cdq(const CdqBuffers& b, size_t n, uint32_t* next, QueryWindow* windows,
             std::vector<uint64_t>& words_buf, std::vector<uint32_t>& tree,
             std::vector<uint32_t>& bounds, const uint32_t* lo, const uint32_t* hi,
             int32_t* acc, const Matcher::Tuning& tuning) {
    const size_t words = (n + 63) / 64;
    const PlaceSet set = empty_place_set(n, words_buf, 0, tree);
    uint64_t* marks = words_buf.data() + words;
    uint64_t* rows = marks + 2 * words;
    uint32_t* before = bounds.data() + n;
    return Cdq{b.pts,
               b.pts_tmp,
               b.qs,
               b.qs_tmp,
               next,
               windows,
               set,
               lo,
               hi,
               acc,
               rows,
               Marks{marks, before, words},
               Marks{marks + words, before + words + 1, words},
               bounds.data(),
               std::clamp<size_t>(tuning.block_points, 1, kBlockPoints),
               std::min(tuning.local_points, kBlockRowWords * 64)};
}

}  // namespace

// Ranks of the places below each place among the templates of length L:
// below[p] = templates whose first value has a place below p.
void Matcher::count_below(size_t N) {
    auto& below = fenwick_;
    below.resize(n_ + 1);
    below[0] = 0;
    for (size_t p = 0; p < n_; ++p) below[p + 1] = below[p] + (order_[p] < N);
}

// L = 3: a template's count is (points with first place <= hi) minus
// (points with first place < lo) inside its box of the other two
// coordinates. Both are prefix queries over the points in order of first
// place, answered by divide and conquer over that order with a Fenwick
// sweep over the other two coordinates at every split. Every window end is
// monotone in its place, so the points (by first place) and the queries (by
// second place) are laid out in order without sorting.
void Matcher::count_cdq(int64_t* out) {
    const size_t N = n_ - 2;
    const size_t words = (n_ + 63) / 64;
    // Points and queries with their buffer (20 bytes a template), the
    // tree place, windows and count of each sweep place (24), the set's
    // bits, block rows and marks.
    const MemoryReservation reserved(
        add_sat(mul_sat(n_, 52), add_sat(mul_sat(words, 32), kBlockRowWords * 8)));
    count_below(N);
    const CdqBuffers b = cdq_buffers(N, 2 * N);
    size_t np = 0;
    for (size_t p = 0; p < n_; ++p)
        if (const size_t l = order_[p]; l < N) b.pts[np++] = rank_[l + 1];
    size_t nq = 0;
    for (size_t pb = 0; pb < n_; ++pb) {
        const size_t k1 = order_[pb];  // template k = k1 - 1 has second place pb
        next_[pb] = k1 + 1 < n_ ? rank_[k1 + 1] : kNoPlace;
        if (k1 == 0 || k1 > N) continue;
        const uint32_t pa = rank_[k1 - 1], pc = rank_[k1 + 1];
        const uint32_t plus = fenwick_[static_cast<size_t>(hi_[pa]) + 1], minus = fenwick_[lo_[pa]];
        windows_[pb] = QueryWindow{lo_[pc], hi_[pc], plus, minus};
        const auto q = static_cast<uint32_t>(pb << 1);
        b.qs[nq++] = q;
        if (minus > 0) b.qs[nq++] = q | 1;
    }
    const Cdq cdq = make_cdq(b, n_, next_.data(), windows_.data(), points_, fenwick_, bounds_,
                             lo_.data(), hi_.data(), acc_.data(), tuning_);
    cdq.solve(0, N, 0, nq);
    for (size_t pb = 0; pb < n_; ++pb)
        if (const size_t k1 = order_[pb]; k1 != 0 && k1 <= N) out[k1 - 1] = acc_[pb];
}

namespace {

// The L = 4 count's outer divide and conquer over the points in order of
// first place. Its leaves compare their points with each query directly;
// at every split the left half (then sorted by second place) against the
// right half's queries is a count of points in boxes of the last three
// coordinates with no prefix of their own, which is the L = 3 problem once
// the second-place window of a query is turned into a prefix difference
// of the left half in that order.
struct Cdq4 {
    Point3* pts;
    Point3* pts_tmp;
    BoxQuery4* qs;  // each range in order of third place
    BoxQuery4* qs_tmp;
    const Cdq& inner;  // its points, queries and windows are scratch for one split
    QueryWindow* windows;
    const uint32_t* lo;
    const uint32_t* hi;
    int32_t* acc;  // by third place

    static bool by_b(const Point3& u, const Point3& v) { return u.b < v.b; }

    void add(const BoxQuery4& q, int64_t c) const {
        const int32_t v = static_cast<int32_t>(c);
        acc[q.s] += (q.t2 & 1) ? -v : v;
    }

    void leaf(size_t pl, size_t pr, size_t ql, size_t qr) const {
        for (size_t j = ql; j < qr; ++j) {
            const BoxQuery4& q = qs[j];
            const uint32_t c_lo = lo[q.s], c_hi = hi[q.s];
            int64_t c = 0;
            for (size_t i = pl, t = q.t2 >> 1; i < t; ++i) {
                const Point3& p = pts[i];
                c += (p.b >= q.b_lo) & (p.b <= q.b_hi) & (p.c >= c_lo) & (p.c <= c_hi) &
                     (p.d >= q.d_lo) & (p.d <= q.d_hi);
            }
            add(q, c);
        }
        std::sort(pts + pl, pts + pr, by_b);
    }

    // Points [pl, pr) arrive in order of first place and leave in order of
    // second place (ties cannot occur: places are distinct).
    void solve(size_t pl, size_t pr, size_t ql, size_t qr) const {
        if (ql == qr) return std::sort(pts + pl, pts + pr, by_b);
        if (pr - pl <= kLeafPoints4) return leaf(pl, pr, ql, qr);
        const size_t mid = pl + (pr - pl) / 2;
        size_t nl = ql, nr = 0;
        for (size_t j = ql; j < qr; ++j) {
            const BoxQuery4 q = qs[j];
            if ((q.t2 >> 1) <= mid)
                qs[nl++] = q;
            else
                qs_tmp[nr++] = q;
        }
        std::copy(qs_tmp, qs_tmp + nr, qs + nl);
        solve(pl, mid, ql, nl);
        cross(pl, mid, nl, qr);
        solve(mid, pr, nl, qr);
        std::merge(pts + pl, pts + mid, pts + mid, pts + pr, pts_tmp + pl, by_b);
        std::copy(pts_tmp + pl, pts_tmp + pr, pts + pl);
    }

    // The left half [pl, mid), sorted by second place, against queries
    // [ql, qr): the points of a query's second-place window are the range
    // [first, after) of that order, so its count is the L = 3 count of
    // prefix `after` less that of prefix `first`, over (third place, fourth
    // place) points. A subtracted query swaps the two prefixes.
    void cross(size_t pl, size_t mid, size_t ql, size_t qr) const {
        const size_t h = mid - pl;
        for (size_t i = 0; i < h; ++i) inner.pts[i] = pts[pl + i].c;
        size_t m = 0;
        for (size_t j = ql; j < qr; ++j) {
            const BoxQuery4& q = qs[j];
            // A template's two queries: both see all of the left half.
            if (j + 1 < qr && qs[j + 1].s == q.s) {
                ++j;
                continue;
            }
            const auto b_at = [](const Point3& p, uint32_t v) { return p.b < v; };
            const auto first = static_cast<uint32_t>(
                std::lower_bound(pts + pl, pts + mid, q.b_lo, b_at) - (pts + pl));
            const auto after = static_cast<uint32_t>(
                std::lower_bound(pts + pl, pts + mid, q.b_hi + 1, b_at) - (pts + pl));
            if (first == after) continue;
            const bool subtract = q.t2 & 1;
            const uint32_t plus = subtract ? first : after, minus = subtract ? after : first;
            windows[q.s] = QueryWindow{q.d_lo, q.d_hi, plus, minus};
            if (plus > 0) inner.qs[m++] = q.s << 1;
            if (minus > 0) inner.qs[m++] = (q.s << 1) | 1;
        }
        if (m > 0) inner.solve(0, h, 0, m);
    }
};

}  // namespace

// L = 4: as L = 3 with one more level of divide and conquer, over the first
// coordinate; the queries of a template are laid out in order of its third
// place, the sweep coordinate of the inner count.
void Matcher::count_cdq4(int64_t* out) {
    const size_t N = n_ - 3;
    const size_t words = (n_ + 63) / 64;
    // Outer points and queries with their buffers (24 + 96 bytes a
    // template), the inner points and queries with their buffer (36), the
    // tree places, windows and counts (24), the set's bits, block rows and
    // marks.
    const MemoryReservation reserved(
        add_sat(mul_sat(n_, 180), add_sat(mul_sat(words, 32), kBlockRowWords * 8)));
    count_below(N);
    points4_.resize(2 * N);
    size_t np = 0;
    for (size_t p = 0; p < n_; ++p)
        if (const size_t l = order_[p]; l < N)
            points4_[np++] = Point3{rank_[l + 1], rank_[l + 2], rank_[l + 3]};
    queries4_.resize(2 * 2 * N);
    BoxQuery4* qs = queries4_.data();
    size_t nq = 0;
    for (size_t pc = 0; pc < n_; ++pc) {
        const size_t k2 = order_[pc];  // template k = k2 - 2 has third place pc
        if (k2 < 2 || k2 - 2 >= N) continue;
        const size_t k = k2 - 2;
        const uint32_t pa = rank_[k], pb = rank_[k + 1], pd = rank_[k + 3];
        const uint32_t plus = fenwick_[static_cast<size_t>(hi_[pa]) + 1], minus = fenwick_[lo_[pa]];
        const auto s = static_cast<uint32_t>(pc);
        qs[nq++] = BoxQuery4{lo_[pb], hi_[pb], s, lo_[pd], hi_[pd], plus << 1};
        if (minus > 0) qs[nq++] = BoxQuery4{lo_[pb], hi_[pb], s, lo_[pd], hi_[pd], (minus << 1) | 1};
    }
    // The inner count: points of one left half and two queries per outer
    // query, each with a buffer.
    const CdqBuffers b = cdq_buffers(N, 2 * nq);
    for (size_t pc = 0; pc < n_; ++pc) {
        const size_t k2 = order_[pc];
        next_[pc] = k2 + 1 < n_ ? rank_[k2 + 1] : kNoPlace;
    }
    const Cdq inner = make_cdq(b, n_, next_.data(), windows_.data(), points_, fenwick_, bounds_,
                               lo_.data(), hi_.data(), acc_.data(), tuning_);
    const Cdq4 outer{points4_.data(), points4_.data() + N, qs, qs + 2 * N, inner,
                     windows_.data(), lo_.data(),          hi_.data(), acc_.data()};
    outer.solve(0, N, 0, nq);
    for (size_t pc = 0; pc < n_; ++pc)
        if (const size_t k2 = order_[pc]; k2 >= 2 && k2 - 2 < N) out[k2 - 2] = acc_[pc];
}

// The candidates of the first coordinate's window, checked coordinate by
// coordinate through their places; each unordered pair once.
void Matcher::count_scan(size_t L, int64_t* out) {
    const size_t N = n_ - L + 1;
    std::fill(out, out + N, int64_t{0});
    bounds_.resize(2 * (L - 1));
    uint32_t* bd = bounds_.data();
    for (size_t p = 0; p < n_; ++p) {
        const size_t k = order_[p];
        if (k >= N) continue;
        for (size_t j = 1; j < L; ++j) {
            const uint32_t q = rank_[k + j];
            bd[2 * (j - 1)] = lo_[q];
            bd[2 * (j - 1) + 1] = hi_[q];
        }
        int64_t c = 1;  // itself
        for (size_t q = p + 1; q <= hi_[p]; ++q) {
            const size_t l = order_[q];
            if (l >= N) continue;
            size_t j = 1;
            for (; j < L; ++j) {
                const uint32_t r = rank_[l + j];
                if (r < bd[2 * (j - 1)] || r > bd[2 * (j - 1) + 1]) break;
            }
            if (j == L) {
                ++c;
                ++out[l];
            }
        }
        out[k] += c;
    }
}

}  // namespace varlind::templates
