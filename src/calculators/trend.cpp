// Trend calculators: the straight-line fit of the series against its
// positions (`linear_trend`), of per-chunk aggregates against the chunk
// positions (`agg_linear_trend`), and of the series against a caller's time
// axis (the body of compute_linear_trend_timewise). Each parameter set picks
// one field of the fit by its "attr".
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "stats/aggregate.hpp"
#include "calculators.hpp"
#include "simd.hpp"
#include "linalg/line_fit.hpp"

namespace varlind::calc {
namespace {

using regression::LinregressResult;

enum class Attr : uint8_t { Slope, Intercept, Rvalue, Pvalue, StdErr, None };

// "attr" matched byte for byte; anything else (absent, not text, another
// text) selects nothing.
Attr attr_of(const Params& p) {
    const auto a = str_param(p, "attr");
    if (!a) return Attr::None;
    if (*a == "slope") return Attr::Slope;
    if (*a == "intercept") return Attr::Intercept;
    if (*a == "rvalue") return Attr::Rvalue;
    if (*a == "pvalue") return Attr::Pvalue;
    if (*a == "stderr") return Attr::StdErr;
    return Attr::None;
}

double field(const LinregressResult& r, Attr a) {
    switch (a) {
        case Attr::Slope: return r.slope;
        case Attr::Intercept: return r.intercept;
        case Attr::Rvalue: return r.rvalue;
        case Attr::Pvalue: return r.pvalue;
        case Attr::StdErr: return r.std_err;
        case Attr::None: break;
    }
    return kNaN;
}

double select_linregress_attr(const LinregressResult& r, const Params& p) {
    return field(r, attr_of(p));
}

void linear_trend(Series x, Sets params, Context&, Out& out) {
    const LinregressResult r = regression::linregress_index(x);
    map_sets(params, out, [&](const Params& p) { return select_linregress_attr(r, p); });
}

// ---------------------------------------------------------------- chunk kernels
// The arithmetic of stats::sum, stats::deviation_sum, stats::max and
// stats::min, value for value, written out for all chunks of one length at
// once. A compensated sum is a chain of dependent additions, so four chunks'
// sums run side by side (two per lane pair).

// stats::sum's result from its running sum and compensation: s + c, or the
// plain sum from +0.0 when either is not finite.
double compensated_result(double s, double c, const double* a, size_t len) {
    if (std::isfinite(s) && std::isfinite(c)) return s + c;
    double p = 0.0;
    for (size_t i = 0; i < len; ++i) p += a[i];
    return p;
}

// out[j] = stats::sum of chunk j, for the k chunks of length len (the last
// one possibly shorter) of x.
void chunk_sums(const double* x, size_t n, size_t len, size_t k, double* out) {
    const size_t full = n / len;
    size_t j = 0;
    for (; j + 4 <= full; j += 4) {
        const double* a = x + j * len;
        simd::Compensated<simd::Pair> lo, hi;  // chunks (j, j + 1), (j + 2, j + 3)
        for (size_t i = 0; i < len; ++i) {
            lo.add(simd::pair(a[i], a[len + i]));
            hi.add(simd::pair(a[2 * len + i], a[3 * len + i]));
        }
        out[j] = compensated_result(lo.s[0], lo.c[0], a, len);
        out[j + 1] = compensated_result(lo.s[1], lo.c[1], a + len, len);
        out[j + 2] = compensated_result(hi.s[0], hi.c[0], a + 2 * len, len);
        out[j + 3] = compensated_result(hi.s[1], hi.c[1], a + 3 * len, len);
    }
    for (; j < k; ++j) {
        const double* a = x + j * len;
        const size_t m = std::min(len, n - j * len);
        simd::Compensated<simd::Pair> one;
        for (size_t i = 0; i < m; ++i) one.add(simd::pair(a[i], 0.0));
        out[j] = compensated_result(one.s[0], one.c[0], a, m);
    }
}

// out[j] = stats::deviation_sum of chunk j from means[j].
void chunk_deviation_sums(const double* x, size_t n, size_t len, size_t k, const double* means,
                          double* out) {
    const size_t full = n / len;
    size_t j = 0;
    for (; j + 4 <= full; j += 4) {
        const double* a = x + j * len;
        const simd::Pair m_lo = simd::pair(means[j], means[j + 1]), m_hi = simd::pair(means[j + 2], means[j + 3]);
        simd::Deviation<simd::Pair> lo, hi;
        for (size_t i = 0; i < len; ++i) {
            lo.add(simd::pair(a[i], a[len + i]), m_lo);
            hi.add(simd::pair(a[2 * len + i], a[3 * len + i]), m_hi);
        }
        const simd::Pair r_lo = lo.total(), r_hi = hi.total();
        out[j] = r_lo[0];
        out[j + 1] = r_lo[1];
        out[j + 2] = r_hi[0];
        out[j + 3] = r_hi[1];
    }
    for (; j < k; ++j) {
        const double* a = x + j * len;
        const size_t m = std::min(len, n - j * len);
        simd::Deviation<simd::Pair> one;
        for (size_t i = 0; i < m; ++i) one.add(simd::pair(a[i], 0.0), simd::pair(means[j], 0.0));
        out[j] = one.total()[0];
    }
}

// The first largest (smallest) value of a chunk, or its first NaN.
template <class Better>
double chunk_extreme(const double* a, size_t len, Better better) {
    double best = a[0];
    for (size_t i = 0; i < len; ++i) {
        if (std::isnan(a[i])) return a[i];
        best = better(a[i], best) ? a[i] : best;
    }
    return best;
}

const auto greater = [](auto a, auto b) { return a > b; };
const auto less = [](auto a, auto b) { return a < b; };

// mx[j] and mn[j] = chunk_extreme of chunk j for max and min, four chunks
// side by side. A chunk holding a NaN is redone by the scalar form, which
// returns its first NaN.
void chunk_max_min(const double* x, size_t n, size_t len, size_t k, double* mx, double* mn) {
    const size_t full = n / len;
    size_t j = 0;
    for (; j + 4 <= full; j += 4) {
        const double* a = x + j * len;
        simd::Pair max_lo = simd::pair(a[0], a[len]), max_hi = simd::pair(a[2 * len], a[3 * len]);
        simd::Pair min_lo = max_lo, min_hi = max_hi;
        simd::PairMask nan_lo = {0, 0}, nan_hi = {0, 0};
        for (size_t i = 0; i < len; ++i) {
            const simd::Pair v_lo = simd::pair(a[i], a[len + i]), v_hi = simd::pair(a[2 * len + i], a[3 * len + i]);
            max_lo = v_lo > max_lo ? v_lo : max_lo;
            max_hi = v_hi > max_hi ? v_hi : max_hi;
            min_lo = v_lo < min_lo ? v_lo : min_lo;
            min_hi = v_hi < min_hi ? v_hi : min_hi;
            nan_lo |= v_lo != v_lo;
            nan_hi |= v_hi != v_hi;
        }
        const double big[4] = {max_lo[0], max_lo[1], max_hi[0], max_hi[1]};
        const double small[4] = {min_lo[0], min_lo[1], min_hi[0], min_hi[1]};
        const bool nan[4] = {nan_lo[0] != 0, nan_lo[1] != 0, nan_hi[0] != 0, nan_hi[1] != 0};
        for (size_t q = 0; q < 4; ++q) {
            mx[j + q] = nan[q] ? chunk_extreme(a + q * len, len, greater) : big[q];
            mn[j + q] = nan[q] ? chunk_extreme(a + q * len, len, less) : small[q];
        }
    }
    for (; j < k; ++j) {
        const size_t m = std::min(len, n - j * len);
        mx[j] = chunk_extreme(x + j * len, m, greater);
        mn[j] = chunk_extreme(x + j * len, m, less);
    }
}

// The extreme of two consecutive runs from theirs: the first NaN, else the
// later one only when strictly better, as chunk_extreme over both runs.
template <class Better>
double combine_extremes(double first, double second, Better better) {
    if (std::isnan(first)) return first;
    if (std::isnan(second)) return second;
    return better(second, first) ? second : first;
}

// Maxima and minima of the chunks of every chunk length of one call. A
// length that is a multiple of one already done combines that length's
// extremes (its chunks are unions of the shorter, aligned ones) instead of
// reading the series again.
class ChunkExtremes {
public:
    explicit ChunkExtremes(std::vector<double>& pool) : pool_(pool) { pool_.clear(); }

    // Maxima, then minima, of the k chunks of length len: pointers into
    // the pool, valid until the next call.
    std::pair<const double*, const double*> get(Series x, uint64_t len, size_t k) {
        for (size_t e = 0; e < used_; ++e)
            if (entries_[e].len == len) return at(entries_[e]);
        const Entry* base = nullptr;
        for (size_t e = 0; e < used_; ++e)
            if (entries_[e].len < len && len % entries_[e].len == 0 &&
                (!base || entries_[e].len > base->len))
                base = &entries_[e];
        const Entry fresh{len, k, pool_.size()};
        const size_t base_at = base ? base->at : 0, base_k = base ? base->k : 0;
        const uint64_t ratio = base ? len / base->len : 0;
        pool_.resize(fresh.at + 2 * k);
        double* mx = pool_.data() + fresh.at;
        double* mn = mx + k;
        if (!base) {
            chunk_max_min(x.data(), x.size(), len, k, mx, mn);
        } else {
            const double* bmx = pool_.data() + base_at;
            const double* bmn = bmx + base_k;
            for (size_t j = 0; j < k; ++j) {
                const size_t begin = j * ratio, end = std::min<size_t>(begin + ratio, base_k);
                mx[j] = bmx[begin];
                mn[j] = bmn[begin];
                for (size_t i = begin + 1; i < end; ++i) {
                    mx[j] = combine_extremes(mx[j], bmx[i], greater);
                    mn[j] = combine_extremes(mn[j], bmn[i], less);
                }
            }
        }
        if (used_ < entries_.size()) entries_[used_++] = fresh;
        return {mx, mn};
    }

private:
    struct Entry {
        uint64_t len;
        size_t k;
        size_t at;  // maxima at pool[at .. at+k), minima after them
    };
    std::pair<const double*, const double*> at(const Entry& e) const {
        return {pool_.data() + e.at, pool_.data() + e.at + e.k};
    }

    std::vector<double>& pool_;
    std::array<Entry, 8> entries_;
    size_t used_ = 0;
};

// Aggregates of the consecutive chunks of length len of x (the last one
// holds the remainder). Mean, var and std of one chunk length share the
// chunk means; members without a kernel here go through Agg itself.
class ChunkAggregates {
public:
    ChunkAggregates(Series x, uint64_t len, std::vector<double>& means, ChunkExtremes& extremes,
                    AggWork& work)
        : x_(x),
          len_(len),
          k_(x.size() / len + (x.size() % len != 0 ? 1 : 0)),
          means_(means),
          extremes_(extremes),
          work_(work) {}

    size_t count() const { return k_; }

    void compute(Agg agg, double ddof, double* out) {
        switch (agg.kind) {
            case Agg::Mean:
                load_means();
                std::copy(means_.begin(), means_.end(), out);
                return;
            case Agg::Sum:
                chunk_sums(x_.data(), x_.size(), len_, k_, out);
                return;
            case Agg::Var:
            case Agg::Std:
                load_means();
                chunk_deviation_sums(x_.data(), x_.size(), len_, k_, means_.data(), out);
                for (size_t j = 0; j < k_; ++j) {
                    const double dof = static_cast<double>(size(j)) - ddof;
                    const double v = dof <= 0.0 ? kNaN : out[j] / dof;
                    out[j] = agg.kind == Agg::Std ? std::sqrt(v) : v;
                }
                return;
            case Agg::Max:
            case Agg::Min: {
                const auto [mx, mn] = extremes_.get(x_, len_, k_);
                const double* e = agg.kind == Agg::Max ? mx : mn;
                std::copy(e, e + k_, out);
                return;
            }
            default:
                for (size_t j = 0; j < k_; ++j)
                    out[j] = Agg::apply_with_ddof(agg, x_.subspan(j * len_, size(j)), ddof, work_);
                return;
        }
    }

private:
    size_t size(size_t j) const { return std::min<size_t>(len_, x_.size() - j * len_); }
    // stats::mean of every chunk, computed once per chunk length.
    void load_means() {
        if (have_means_) return;
        means_.resize(k_);
        chunk_sums(x_.data(), x_.size(), len_, k_, means_.data());
        for (size_t j = 0; j < k_; ++j) means_[j] /= static_cast<double>(size(j));
        have_means_ = true;
    }

    Series x_;
    uint64_t len_;
    size_t k_;
    std::vector<double>& means_;
    ChunkExtremes& extremes_;
    AggWork& work_;
    bool have_means_ = false;
};

// ---------------------------------------------------------------- agg_linear_trend

// "__ddof": 0 when absent; when present, its number (true 1, false 0), and
// NaN for a value of any other kind.
double ddof_param(const Params& p) {
    if (!p.get("__ddof")) return 0.0;
    return float_param(p, "__ddof", kNaN);
}

// The fits of one call, by what they depend on: chunk length, aggregation
// and, for the aggregations that use it, ddof (compared by its bits, so that
// a NaN ddof matches itself). The
// default plan asks several fields of each fit, and the p-value is computed
// only for fits some set asks it of. A fixed table, so a call allocates
// nothing for it; sets beyond its capacity are fitted on their own.
struct ChunkFit {
    uint64_t len;
    Agg agg;
    double ddof;
    bool want_pvalue;
};

constexpr size_t kMaxChunkFits = 32;
constexpr uint32_t kNaNSet = 0xffffffffu;  // the value is NaN, no fit needed
constexpr uint32_t kOwnFit = 0xfffffffeu;  // beyond the table: fitted alone

bool same_fit(const ChunkFit& f, uint64_t len, Agg agg, double ddof) {
    return f.len == len && f.agg.kind == agg.kind &&
           (!agg.uses_ddof() || std::bit_cast<uint64_t>(f.ddof) == std::bit_cast<uint64_t>(ddof));
}

// The fit of one set without the table.
LinregressResult chunk_trend(Series x, uint64_t len, Agg agg, double ddof, Context& ctx) {
    ChunkExtremes extremes(ctx.scratch<double>(2));
    ChunkAggregates chunks(x, len, ctx.scratch<double>(0), extremes, ctx.agg_work());
    auto& a = ctx.scratch<double>(1);
    a.resize(chunks.count());
    chunks.compute(agg, ddof, a.data());
    return regression::linregress_index(a);
}

void agg_linear_trend(Series x, Sets params, Context& ctx, Out& out) {
    const uint64_t n = x.size();
    std::array<ChunkFit, kMaxChunkFits> fits;
    std::array<LinregressResult, kMaxChunkFits> lines;
    size_t used = 0;
    auto& slot = ctx.scratch<uint32_t>(0);  // per set: its fit, or a marker
    auto& attrs = ctx.scratch<uint8_t>(0);
    slot.resize(params.size());
    attrs.resize(params.size());

    for (size_t s = 0; s < params.size(); ++s) {
        const Params& p = params[s];
        slot[s] = kNaNSet;
        const Attr attr = attr_of(p);
        attrs[s] = static_cast<uint8_t>(attr);
        if (attr == Attr::None) continue;
        const int64_t len = int_param(p, "chunk_len", 0);
        if (len <= 0 || static_cast<uint64_t>(len) >= n) continue;
        const Agg agg = Agg::parse(str_param(p, "f_agg").value_or(std::string_view{}));
        // Every aggregate of an unsupported member is NaN, and so is every
        // field of a fit through NaN values.
        if (!agg.supported()) continue;
        const double ddof = ddof_param(p);
        const uint64_t L = static_cast<uint64_t>(len);
        size_t f = 0;
        while (f < used && !same_fit(fits[f], L, agg, ddof)) ++f;
        if (f == used) {
            if (used == fits.size()) {
                slot[s] = kOwnFit;
                continue;
            }
            fits[used++] = ChunkFit{L, agg, ddof, false};
        }
        if (attr == Attr::Pvalue) fits[f].want_pvalue = true;
        slot[s] = static_cast<uint32_t>(f);
    }

    // Fits grouped by chunk length, shortest first: the chunk means and the
    // abscissa of the chunk positions are shared within a group, the chunk
    // extremes also with the longer multiples, and a group's lines are
    // fitted together.
    auto& aggregates = ctx.scratch<double>(1);
    ChunkExtremes extremes(ctx.scratch<double>(2));
    std::array<bool, kMaxChunkFits> done{};
    std::array<size_t, kMaxChunkFits> group;
    std::array<const double*, kMaxChunkFits> ys;
    std::array<LinregressResult, kMaxChunkFits> fitted;
    for (;;) {
        size_t first = used;
        for (size_t f = 0; f < used; ++f)
            if (!done[f] && (first == used || fits[f].len < fits[first].len)) first = f;
        if (first == used) break;
        const uint64_t len = fits[first].len;
        size_t members = 0;
        for (size_t g = 0; g < used; ++g)
            if (!done[g] && fits[g].len == len) group[members++] = g;
        ChunkAggregates chunks(x, len, ctx.scratch<double>(0), extremes, ctx.agg_work());
        const size_t k = chunks.count();
        aggregates.resize(members * k);
        for (size_t i = 0; i < members; ++i) {
            const ChunkFit& fit = fits[group[i]];
            chunks.compute(fit.agg, fit.ddof, aggregates.data() + i * k);
            ys[i] = aggregates.data() + i * k;
        }
        regression::linregress_index_lines(regression::index_abscissa(k),
                                           std::span(ys.data(), members),
                                           std::span(fitted.data(), members));
        for (size_t i = 0; i < members; ++i) {
            LinregressResult& r = fitted[i];
            if (fits[group[i]].want_pvalue) r.pvalue = regression::slope_pvalue(r.rvalue, k);
            lines[group[i]] = r;
            done[group[i]] = true;
        }
    }

    out.resize(params.size());
    for (size_t s = 0; s < params.size(); ++s) {
        const Attr attr = static_cast<Attr>(attrs[s]);
        if (slot[s] == kNaNSet) {
            out[s] = kNaN;
        } else if (slot[s] == kOwnFit) {
            const Params& p = params[s];
            const Agg agg = Agg::parse(str_param(p, "f_agg").value_or(std::string_view{}));
            const auto len = static_cast<uint64_t>(int_param(p, "chunk_len", 0));
            out[s] = field(chunk_trend(x, len, agg, ddof_param(p), ctx), attr);
        } else {
            out[s] = field(lines[slot[s]], attr);
        }
    }
}

constexpr CalcEntry kTrend[] = {
    {"agg_linear_trend", &agg_linear_trend},
    {"linear_trend", &linear_trend},
};

}  // namespace

std::span<const CalcEntry> trend_calculators() { return kTrend; }

std::vector<double> linear_trend_timewise(Series hours, Series x, Sets params) {
    const LinregressResult r = regression::linregress(hours, x);
    std::vector<double> out;
    map_sets(params, out, [&](const Params& p) { return select_linregress_attr(r, p); });
    return out;
}

}  // namespace varlind::calc
