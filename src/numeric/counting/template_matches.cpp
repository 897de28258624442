#include "counting/template_matches.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "counting/template_bitsets.hpp"
#include "errors.hpp"
#include "simd.hpp"
#include "stats/stats.hpp"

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
      queries_(memory.queries),
      first_(memory.first),
      second_(memory.second),
      words_((x.size() + 63) / 64) {
    if (n_ >= kMaxSeries) throw std::bad_alloc();
    for (double v : x)
        if (!std::isfinite(v)) throw InternalError("template matching: value not finite");
    stats::total_order(x, order_, fenwick_, points_);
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
    const double lg = log2_of(n_), n = static_cast<double>(n_);
    const double pairs = static_cast<double>(window_pairs_);
    if (L == 2) return pairs * kScanPairCost2 > n * lg;
    if (L == 3) return pairs * kScanPairCost3 > n * lg * lg;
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

// Points of the L = 3 count: (second place << 32) | third place, so that
// sorting the words sorts by the second coordinate.
inline uint64_t point(uint64_t b_place, uint64_t c_place) { return (b_place << 32) | c_place; }
inline uint32_t high(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
inline uint32_t low(uint64_t w) { return static_cast<uint32_t>(w); }

// One query, three words: the window of second places and of third places
// ((first place << 32) | last place), then (t << 32) | (k << 1) | subtract:
// count the points [0, t) (in order of first place) inside that box, added
// to or subtracted from template k.
constexpr size_t kQueryWords = 3;

inline void copy_query(const uint64_t* from, uint64_t* to) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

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

struct Cdq {
    uint64_t* pts;
    uint64_t* pts_tmp;
    uint64_t* qs;  // each range in order of second place
    uint64_t* qs_tmp;
    PlaceSet f;
    int64_t* out;
    uint64_t* block_rows;  // kBlockRowWords
    Marks marks_b, marks_c;
    uint32_t* point_at;  // by place, for the points being marked

    void add(const uint64_t* q, int64_t c) const {
        const uint32_t m = low(q[2]);
        out[m >> 1] += (m & 1) ? -c : c;
    }

    // A range of at most kBlockPoints points, with bitsets over its own
    // points: row r of a family holds the points of the r smallest second
    // (or third) places, so a window of places is the difference of two
    // rows, and a query ANDs its two windows with its prefix [pl, t). The
    // rows come from walking the marked places in ascending order, and a
    // window end's row number is a count of marks below it, so nothing is
    // sorted or searched. Leaves the range sorted by second place, as
    // `solve` does.
    __attribute__((target_clones("popcnt", "default"))) void block(size_t pl, size_t pr,
                                                                    size_t ql, size_t qr) const {
        const size_t s = pr - pl, W = (s + 63) / 64;
        uint64_t* fb = block_rows;  // rows 0 .. s of W words
        uint64_t* fc = fb + (s + 1) * W;
        rows_of(pl, s, W, true, fb);
        rows_of(pl, s, W, false, fc);
        for (size_t j = ql; j < qr; ++j) {
            const uint64_t* q = qs + kQueryWords * j;
            const uint64_t *bt = fb + marks_b.up_to(low(q[0])) * W;
            const uint64_t *bb = fb + marks_b.below(high(q[0])) * W;
            const uint64_t *ct = fc + marks_c.up_to(low(q[1])) * W;
            const uint64_t *cb = fc + marks_c.below(high(q[1])) * W;
            const size_t t = high(q[2]) - pl;  // 1 .. s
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
            marks_b.clear(high(pts[i]));
            marks_c.clear(low(pts[i]));
        }
        std::copy(pts_tmp + pl, pts_tmp + pr, pts + pl);
    }

    // Marks the second (or third) places of points [pl, pl + s) and builds
    // the family's rows; the walk by second place also lays the points out
    // in that order in pts_tmp.
    [[gnu::always_inline]] void rows_of(size_t pl, size_t s, size_t W, bool second,
                                        uint64_t* fam) const {
        const Marks& m = second ? marks_b : marks_c;
        for (size_t i = 0; i < s; ++i) {
            const size_t p = second ? high(pts[pl + i]) : low(pts[pl + i]);
            m.bits[p >> 6] |= uint64_t{1} << (p & 63);
            point_at[p] = static_cast<uint32_t>(i);
        }
        std::fill(fam, fam + W, uint64_t{0});
        uint32_t run = 0;
        size_t r = 0;
        for (size_t w = 0; w < m.words; ++w) {
            m.before[w] = run;
            uint64_t bits = m.bits[w];
            run += static_cast<uint32_t>(__builtin_popcountll(bits));
            for (; bits != 0; bits &= bits - 1, fam += W, ++r) {
                const size_t i = point_at[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))];
                std::copy(fam, fam + W, fam + W);
                fam[W + (i >> 6)] |= uint64_t{1} << (i & 63);
                if (second) pts_tmp[pl + r] = pts[pl + i];
            }
        }
    }

    // Points [pl, pr) arrive in order of first place and leave sorted by
    // second place; the queries qs[ql, qr) have t in (pl, pr] and are
    // sorted by their second place, whose window ends therefore never move
    // left from one query to the next.
    __attribute__((target_clones("popcnt", "default"))) void solve(size_t pl, size_t pr,
                                                                    size_t ql, size_t qr) const {
        if (ql == qr) return std::sort(pts + pl, pts + pr);
        if (pr - pl <= kBlockPoints) return block(pl, pr, ql, qr);
        const size_t mid = pl + (pr - pl) / 2;
        // Stable split: queries that end inside the left half, then those
        // that see all of it and go on into the right half.
        size_t nl = ql, nr = 0;
        for (size_t j = ql; j < qr; ++j) {
            const uint64_t* q = qs + kQueryWords * j;
            if (high(q[2]) <= mid)
                copy_query(q, qs + kQueryWords * nl++);
            else
                copy_query(q, qs_tmp + kQueryWords * nr++);
        }
        std::copy(qs_tmp, qs_tmp + kQueryWords * nr, qs + kQueryWords * nl);
        solve(pl, mid, ql, nl);
        // The left half, now sorted by second place, against the right-going
        // queries: the points inside a query's second-place window are a
        // sliding range, kept in a set of their third places.
        size_t ins = pl, rem = pl;
        for (size_t j = nl; j < qr; ++j) {
            const uint64_t* q = qs + kQueryWords * j;
            // A template's two queries stay next to each other; when both
            // see this whole left half their counts of it cancel.
            if (j + 1 < qr && (low(q[2]) | 1) == low(q[kQueryWords + 2])) {
                ++j;
                continue;
            }
            const uint32_t b1 = high(q[0]), b2 = low(q[0]);
            for (; ins < mid && high(pts[ins]) <= b2; ++ins) f.insert(low(pts[ins]));
            for (; rem < ins && high(pts[rem]) < b1; ++rem) f.erase(low(pts[rem]));
            add(q, f.in(high(q[1]), low(q[1])));
        }
        for (; rem < ins; ++rem) f.erase(low(pts[rem]));
        solve(mid, pr, nl, qr);
        // Merge the halves by second place.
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

// L = 3: a template's count is (points with first place <= hi) minus
// (points with first place < lo) inside its box of the other two
// coordinates. Both are prefix queries over the points in order of first
// place, answered by divide and conquer over that order with a Fenwick
// sweep over the other two coordinates at every split. Every window end is
// monotone in its place, so the points (by first place) and the queries (by
// second place) are laid out in order without sorting.
void Matcher::count_cdq(int64_t* out) {
    const size_t N = n_ - 2;
    std::fill(out, out + N, int64_t{0});
    // below[p]: templates whose first value has a place below p.
    auto& below = fenwick_;
    below.resize(n_ + 1);
    below[0] = 0;
    for (size_t p = 0; p < n_; ++p) below[p + 1] = below[p] + (order_[p] < N);
    points_.resize(2 * N);
    size_t np = 0;
    for (size_t p = 0; p < n_; ++p)
        if (const size_t l = order_[p]; l < N) points_[np++] = point(rank_[l + 1], rank_[l + 2]);
    // Two queries per template at most, and as many again for the splits.
    queries_.resize(2 * kQueryWords * 2 * N);
    uint64_t* qs = queries_.data();
    size_t nq = 0;
    for (size_t pb = 0; pb < n_; ++pb) {
        const size_t k1 = order_[pb];  // template k = k1 - 1 has second place pb
        if (k1 == 0 || k1 > N) continue;
        const size_t k = k1 - 1;
        const uint32_t pa = rank_[k], pc = rank_[k + 2];
        const uint64_t bw = point(lo_[pb], hi_[pb]), cw = point(lo_[pc], hi_[pc]);
        const uint64_t plus = below[static_cast<size_t>(hi_[pa]) + 1], minus = below[lo_[pa]];
        uint64_t* q = qs + kQueryWords * nq++;
        q[0] = bw, q[1] = cw, q[2] = (plus << 32) | (k << 1);
        if (minus > 0) {
            q = qs + kQueryWords * nq++;
            q[0] = bw, q[1] = cw, q[2] = (minus << 32) | (k << 1) | 1;
        }
    }
    // Points and their merge buffer, the set's bits, the block rows and
    // the two block mark bitsets; by place, the block's point numbers and
    // the mark counts.
    const size_t words = (n_ + 63) / 64;
    points_.resize(2 * N + 3 * words + kBlockRowWords);
    const PlaceSet set = empty_place_set(n_, points_, 2 * N, fenwick_);
    uint64_t* pts = points_.data();
    uint64_t* rows = pts + 2 * N + words;
    uint64_t* marks = rows + kBlockRowWords;
    std::fill(marks, marks + 2 * words, uint64_t{0});
    bounds_.resize(n_ + 2 * (words + 1));
    uint32_t* before = bounds_.data() + n_;
    const Cdq cdq{pts,
                  pts + N,
                  qs,
                  qs + kQueryWords * 2 * N,
                  set,
                  out,
                  rows,
                  Marks{marks, before, words},
                  Marks{marks + words, before + words + 1, words},
                  bounds_.data()};
    cdq.solve(0, N, 0, nq);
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
