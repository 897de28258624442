// Regularity and complexity: approximate and sample entropy (template
// matching at a tolerance of r standard deviations), permutation entropy
// (ordinal patterns of windows) and the Lempel-Ziv phrase count of the
// binned series. Natural logarithms throughout.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "numeric/counting/histogram.hpp"
#include "numeric/counting/lempel_ziv.hpp"
#include "numeric/counting/ordinal_patterns.hpp"
#include "numeric/counting/template_matches.hpp"
#include "numeric/stats/scan.hpp"

namespace varlind::calc {
namespace {

// ------------------------------------------------- template-matching entropies

// What approximate and sample entropy need of the template-match counts of
// one length at one tolerance: φ = (sum over k of ln(C_k / N)) / N, summed in
// order of k, and the matches between distinct templates, sum of (C_k - 1).
struct LengthSummary {
    size_t length;
    uint64_t tol_bits;
    bool has_phi;    // sample entropy alone needs no logarithms
    double phi;
    uint64_t pairs;  // below n^2 < 2^60 (the matcher takes n < 2^30)
};

// The template matcher of the series at hand and the summaries it has
// given, shared by every parameter set and both calculators: the series is
// ranked once, and a (length, tolerance) pair is counted once, whichever
// calculator asks first (sample entropy's lengths 2 and 3 at 0.2 σ are
// approximate entropy's at m = 2, r = 0.2, or at m = 1 and m = 3).
struct TemplateWork {
    templates::MatcherMemory memory;
    std::optional<templates::Matcher> matcher;  // ranks `series`
    uint64_t series = 0;                        // context series id; 0: none yet
    bool have_tol = false;
    uint64_t tol_bits = 0;                      // the matcher's tolerance
    std::vector<LengthSummary> done;
    // ln(c / N) for c in 0 .. N, for the few template counts N asked for
    // last. A value depends on c and N alone, so the tables outlive the
    // series: series of one length (the usual batch) take each logarithm
    // once between them.
    std::vector<std::pair<size_t, std::vector<double>>> log_tables;

    // Forgets the series' counts when the context has moved on to another
    // series.
    void start(Series x, Context& ctx) {
        if (matcher && series == ctx.series_id()) return;
        matcher.reset();
        matcher.emplace(x, memory);
        series = ctx.series_id();
        have_tol = false;
        done.clear();
    }

    LengthSummary* find(size_t length, uint64_t bits, bool need_phi) {
        for (LengthSummary& d : done) {
            if (d.length != length || d.tol_bits != bits) continue;
            return need_phi && !d.has_phi ? nullptr : &d;
        }
        return nullptr;
    }

    // At most kLogTables tables of about n values are kept: sets with many
    // different m take turns in them instead of holding n values each.
    static constexpr size_t kLogTables = 4;
    size_t next_table = 0;

    // The table for N, made in a slot other than `keep`'s when it is new.
    std::vector<double>& log_table(size_t N, const std::vector<double>* keep = nullptr) {
        log_tables.reserve(kLogTables);  // tables handed out stay where they are
        for (auto& t : log_tables)
            if (t.first == N) return t.second;
        std::pair<size_t, std::vector<double>>* t = nullptr;
        if (log_tables.size() < kLogTables) t = &log_tables.emplace_back();
        while (!t || &t->second == keep) t = &log_tables[next_table++ % kLogTables];
        t->first = N;
        t->second.assign(N + 1, kNaN);
        return t->second;
    }

    // ln(c / N), taken once per table.
    static double log_of(std::vector<double>& logs, int64_t c, size_t N) {
        double& v = logs[static_cast<size_t>(c)];
        if (std::isnan(v)) v = std::log(static_cast<double>(c) / static_cast<double>(N));
        return v;
    }

    // Lengths L and L + 1 (N and N - 1 templates) together: each sum is
    // still taken in order of k, and the two chains of additions overlap
    // instead of one waiting for the other.
    std::pair<LengthSummary, LengthSummary> summarise(size_t L, uint64_t bits,
                                                      std::span<const int64_t> a,
                                                      std::span<const int64_t> b, bool with_phi) {
        uint64_t pa = 0, pb = 0;  // C_k >= 1
        for (int64_t c : a) pa += static_cast<uint64_t>(c - 1);
        for (int64_t c : b) pb += static_cast<uint64_t>(c - 1);
        if (!with_phi) return {{L, bits, false, kNaN, pa}, {L + 1, bits, false, kNaN, pb}};
        const size_t N = a.size();
        std::vector<double>& la = log_table(N);
        std::vector<double>& lb = log_table(N - 1, &la);
        double sa = 0.0, sb = 0.0;
        for (size_t k = 0; k + 1 < N; ++k) {
            sa += log_of(la, a[k], N);
            sb += log_of(lb, b[k], N - 1);
        }
        sa += log_of(la, a[N - 1], N);
        return {{L, bits, true, sa / static_cast<double>(N), pa},
                {L + 1, bits, true, sb / static_cast<double>(N - 1), pb}};
    }

    // The summaries of lengths L and L + 1 (L + 1 < n) at tolerance tol
    // (not NaN, not below zero), with φ when asked for, counting them if
    // not yet done.
    std::pair<LengthSummary, LengthSummary> pair(size_t L, double tol, bool need_phi) {
        const uint64_t bits = std::bit_cast<uint64_t>(tol);
        LengthSummary* a = find(L, bits, need_phi);
        LengthSummary* b = find(L + 1, bits, need_phi);
        if (a && b) return {*a, *b};
        if (!have_tol || tol_bits != bits) {
            matcher->set_tolerance(tol);
            have_tol = true;
            tol_bits = bits;
        }
        matcher->count_pair(L);
        const auto [first, second] = summarise(L, bits, matcher->first(), matcher->second(), need_phi);
        record(first);
        record(second);
        return {first, second};
    }

    // Keeps s, replacing a summary of its length and tolerance without φ.
    void record(const LengthSummary& s) {
        for (LengthSummary& d : done) {
            if (d.length == s.length && d.tol_bits == s.tol_bits) {
                if (s.has_phi) d = s;
                return;
            }
        }
        done.push_back(s);
    }
};

void approximate_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const size_t n = x.size();
    const bool nan = scan::count_nan(x) != 0;
    TemplateWork* work = nullptr;  // the series is ranked at the first set that counts
    const auto read = [](const Params& p) {
        return std::pair{clamp_nonneg(int_param(p, "m", 0)), float_param(p, "r", kNaN)};
    };
    map_read_sets(ctx, params, out, read, [&](std::pair<uint64_t, double> set) {
        if (nan) return kNaN;
        const uint64_t m = set.first;
        if (n == 0 || m >= n - 1) return 0.0;  // n <= m + 1
        const double tol = set.second * ctx.std();
        if (tol < 0.0) return kNaN;
        // A NaN tolerance (no "r", or an infinite value making σ NaN) lets
        // no template of length >= 1 match, not even itself: every
        // logarithm is -inf, so φ(m) = -inf for m >= 1 and φ(0) = 0.
        if (std::isnan(tol)) return m == 0 ? kInf : kNaN;
        if (!work) {
            work = &ctx.workspace<TemplateWork>();
            work->start(x, ctx);
        }
        const auto [a, b] = work->pair(m, tol, true);
        return std::fabs(a.phi - b.phi);
    });
}

void sample_entropy(Series x, Sets, Context& ctx, Out& out) {
    const size_t n = x.size();
    if (n < 4 || scan::count_nan(x) != 0) return one(out, kNaN);
    const double tol = ctx.std() * 0.2;
    // With a NaN tolerance (an infinite value, or a spread too wide for the
    // variance) no template matches even itself, and removing the
    // self-matches would leave negative counts: no value to report.
    if (std::isnan(tol)) return one(out, kNaN);
    TemplateWork& work = ctx.workspace<TemplateWork>();
    work.start(x, ctx);
    const auto [b, a] = work.pair(2, tol, false);
    one(out, -std::log(static_cast<double>(a.pairs) / static_cast<double>(b.pairs)));
}

// ------------------------------------------------------- permutation entropy

void permutation_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const bool nan = scan::count_nan(x) != 0;
    auto& memory = ctx.workspace<ordinal::PatternMemory>();
    const auto read = [](const Params& p) {
        return std::pair{int_param(p, "tau", 0), int_param(p, "dimension", 0)};
    };
    map_read_sets(ctx, params, out, read, [&](std::pair<int64_t, int64_t> set) {
        return ordinal::permutation_entropy(x, nan, set.first, set.second, memory);
    });
}

// ----------------------------------------------------- Lempel-Ziv complexity

// "bins" counts only as an integer or a float (truncated toward zero).
std::optional<int64_t> bins_param(const Params& p) {
    const PVal* v = p.get("bins");
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<int64_t>(v)) return *i;
    if (auto* f = std::get_if<double>(v)) return trunc_to_i64(*f);
    return std::nullopt;
}

void lempel_ziv_complexity(Series x, Sets params, Context& ctx, Out& out) {
    const double lo = ctx.min(), hi = ctx.max();
    auto& memory = ctx.workspace<lempel_ziv::TrieMemory>();
    map_read_sets(ctx, params, out, [](const Params& p) { return bins_param(p); },
                  [&](std::optional<int64_t> bins) {
                      return bins ? lempel_ziv::phrase_ratio(x, lo, hi, *bins, memory) : kNaN;
                  });
}

// The Shannon entropy of the series' equal-width histogram; the extremes
// are the series' own, so every bin count shares them.
struct HistogramMemory {
    std::vector<size_t> counts;
    std::vector<double> edges;
};

void binned_entropy(Series x, Sets params, Context& ctx, Out& out) {
    const double lo = ctx.min(), hi = ctx.max();
    auto& memory = ctx.workspace<HistogramMemory>();
    const auto read = [](const Params& p) { return clamp_nonneg(int_param(p, "max_bins", 0)); };
    map_read_sets(ctx, params, out, read, [&](uint64_t bins) {
        return varlind::binned_entropy(x, lo, hi, bins, memory.counts, memory.edges);
    });
}

constexpr CalcEntry kEntropy[] = {
    {"approximate_entropy", &approximate_entropy},
    {"binned_entropy", &binned_entropy},
    {"lempel_ziv_complexity", &lempel_ziv_complexity},
    {"permutation_entropy", &permutation_entropy},
    {"sample_entropy", &sample_entropy},
};

}  // namespace

std::span<const CalcEntry> entropy_calculators() { return kEntropy; }

}  // namespace varlind::calc
