// Exact template-match counts for the regularity statistics: for every
// template t_k = (x_k, ..., x_{k+L-1}) the number of templates t_l with
// |x_{l+j} - x_{k+j}| <= tol for every j < L (itself included).
//
// The counts are integers, so any method that counts the same pairs gives
// the same results as comparing all pairs. A match is a point of the
// L-dimensional box around t_k; in the ranks of the sorted values every side
// of that box is a window of consecutive places (see `set_tolerance`), so
// counting turns into orthogonal range counting over integer ranks:
//   - L = 1: the window length;
//   - short series: prefix bitsets of the later coordinates, ANDed over the
//     window of the first one (a word holds 64 candidate templates);
//   - L = 2: a sweep over the first coordinate with a Fenwick tree over the
//     second, O(n log n);
//   - L = 3: divide and conquer over the first coordinate with a Fenwick
//     sweep over the other two, O(n log^2 n);
//   - L = 4: divide and conquer over the first coordinate whose every split
//     counts the left half's points in the right half's boxes of the other
//     three coordinates with the L = 3 method, O(n log^3 n);
//   - longer templates, or windows so narrow that it is cheaper: the
//     candidates of the first coordinate's window checked one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>


namespace varlind::templates {

// Series of this many values or more are a MemoryError for the counting
// calculators (template matching, ordinal patterns, Lempel-Ziv phrases):
// their places, template numbers, counts, table slots and trie nodes are
// 32-bit words, with room for a sign bit beside a template number and for
// tables of up to four slots per value.
inline constexpr size_t kMaxSeries = size_t{1} << 30;

// Throws std::bad_alloc for a series of kMaxSeries values or more.
inline void check_series_size(uint64_t n) {
    if (n >= kMaxSeries) throw std::bad_alloc();
}

// The query data of one template in the divide and conquer over template
// points: the window of its tree places and the prefixes of the points'
// order whose counts are added (t_plus) and subtracted (t_minus).
struct QueryWindow {
    uint32_t f_lo, f_hi;
    uint32_t t_plus, t_minus;
};

// A point and a box query of the L = 4 count's outer divide and conquer: the
// places of a template's later three values; the windows of its second and
// fourth values' places, its third value's place s (whose window is looked
// up), and t2 = (t << 1) | subtract for the points [0, t) in order of first
// place.
struct Point3 {
    uint32_t b, c, d;
};
struct BoxQuery4 {
    uint32_t b_lo, b_hi, s, d_lo, d_hi, t2;
};

// Points and queries of the divide and conquer, and their buffer (shared:
// points are merged and queries split at different times).
struct CdqBuffers {
    uint32_t *pts, *pts_tmp, *qs, *qs_tmp;
};

// The matcher's working memory, kept by the caller from series to series so
// that a warm matcher allocates nothing.
struct MatcherMemory {
    std::vector<uint32_t> order, rank, lo, hi, fenwick, bounds;
    std::vector<double> sorted;
    std::vector<size_t> families, points;
    std::vector<uint32_t> places, next;
    std::vector<QueryWindow> windows;
    std::vector<int32_t> acc;
    std::vector<Point3> points4;
    std::vector<BoxQuery4> queries4;
    std::vector<int64_t> first, second;
};

class Matcher {
public:
    // Ranks the series. Every value must be finite (a NaN or an infinite
    // value leaves no usable tolerance, so callers never get here with one).
    // `memory` belongs to the matcher for as long as it is used.
    Matcher(std::span<const double> x, MatcherMemory& memory);

    // Match windows for a tolerance that is not NaN and not below zero.
    void set_tolerance(double tol);

    // Counts for template lengths L and L + 1 (L + 1 < n) at the current
    // tolerance: first(k) for k < n - L + 1, second(k) for k < n - L. L = 0
    // means every one of the n + 1 empty templates matches.
    void count_pair(size_t L);
    std::span<const int64_t> first() const noexcept { return {first_.data(), n_ - len_ + 1}; }
    std::span<const int64_t> second() const noexcept { return {second_.data(), n_ - len_}; }

    // Divide and conquer leaves of at most `block_points` points (1 ..
    // 2048); splits of at most `local_points` left points sweep over their
    // own tree places (small sets stay in the nearest cache). A test seam
    // besides: the sweeps (force = 1) or the scan (force = 2) whatever their
    // estimated costs.
    struct Tuning {
        size_t block_points = 2048;
        size_t local_points = size_t{1} << 16;
        int force = 0;
    };
    void tune(Tuning t) { tuning_ = t; }

private:
    bool bitsets_fit(size_t families) const;
    bool sweep_is_cheaper(size_t L) const;

    void count_windows(int64_t* out) const;  // L = 1
    void count_length(size_t L, int64_t* out);
    void count_bitset_pair(size_t L, int64_t* out_l, int64_t* out_l1);
    void count_fenwick(int64_t* out);  // L = 2
    void count_cdq(int64_t* out);      // L = 3
    void count_cdq4(int64_t* out);     // L = 4
    void count_below(size_t N);
    CdqBuffers cdq_buffers(size_t N, size_t query_room);
    void count_scan(size_t L, int64_t* out);
    void build_families(size_t count);

    size_t n_;
    size_t len_ = 0;
    std::vector<uint32_t>& order_;  // positions by ascending value
    std::vector<uint32_t>& rank_;   // place of each position in order_
    std::vector<double>& sorted_;   // x[order_[p]]
    std::vector<uint32_t>& lo_;     // first place matching place p
    std::vector<uint32_t>& hi_;     // last place matching place p
    std::vector<uint32_t>& fenwick_;  // tree of a set of places; sort buffer
    std::vector<uint32_t>& bounds_;   // windows of one template (scan)
    std::vector<size_t>& families_;   // prefix bitsets, see build_families
    std::vector<size_t>& points_;     // sort keys; set bits, block rows and marks
    std::vector<uint32_t>& places_;   // points and queries of the L = 3 count
    std::vector<uint32_t>& next_;     // place of the value after place p's
    std::vector<QueryWindow>& windows_;  // query data by sweep place
    std::vector<int32_t>& acc_;          // query counts by sweep place
    std::vector<Point3>& points4_;
    std::vector<BoxQuery4>& queries4_;
    std::vector<int64_t>& first_;
    std::vector<int64_t>& second_;
    size_t families_built_ = 0;
    uint64_t window_pairs_ = 0;  // pairs of places p < q in one window
    Tuning tuning_;
};

}  // namespace varlind::templates
