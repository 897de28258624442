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

#include <vector>

#include "calculators/calculators.hpp"
#include "numeric/linalg/line_fit.hpp"
#include "numeric/stats/aggregate.hpp"
#include "numeric/stats/chunks.hpp"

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

void linear_trend(Series x, Sets params, Context& ctx, Out& out) {
    const LinregressResult r = regression::linregress_index(x);
    map_read_sets(ctx, params, out, [](const Params& p) { return attr_of(p); },
                  [&](Attr a) { return field(r, a); });
}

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

// What agg_linear_trend reads from a set.
struct ChunkTrendSet {
    Attr attr;
    int64_t len;
    Agg agg;
    double ddof;
};

ChunkTrendSet read_chunk_trend(const Params& p) {
    return {attr_of(p), int_param(p, "chunk_len", 0),
            Agg::parse(str_param(p, "f_agg").value_or(std::string_view{})), ddof_param(p)};
}

// Working memory of agg_linear_trend.
struct TrendWork {
    std::vector<uint32_t> fit_of_set;  // per set: its fit, or a marker
    std::vector<double> aggregates;    // per fit of a group: its k aggregates
    chunks::ChunkMemory chunks;
};

// The sorted order of the series when an aggregation needs it.
std::span<const uint32_t> order_for(Agg agg, Context& ctx) {
    return agg.kind == Agg::Median ? ctx.order() : std::span<const uint32_t>{};
}

// The fit of one set without the table.
LinregressResult chunk_trend(Series x, uint64_t len, Agg agg, double ddof, Context& ctx) {
    TrendWork& work = ctx.workspace<TrendWork>();
    chunks::ChunkExtremes extremes(work.chunks.extremes);
    chunks::ChunkAggregates chunks(x, len, order_for(agg, ctx), extremes, work.chunks);
    auto& a = work.aggregates;
    a.resize(chunks.count());
    chunks.compute(agg, ddof, a.data());
    return regression::linregress_index(a);
}

void agg_linear_trend(Series x, Sets params, Context& ctx, Out& out) {
    const uint64_t n = x.size();
    std::array<ChunkFit, kMaxChunkFits> fits;
    std::array<LinregressResult, kMaxChunkFits> lines;
    size_t used = 0;
    const auto sets = read_sets(ctx, params, [](const Params& p) { return read_chunk_trend(p); });
    TrendWork& work = ctx.workspace<TrendWork>();
    auto& slot = work.fit_of_set;
    slot.resize(sets.size());

    for (size_t s = 0; s < sets.size(); ++s) {
        const auto [attr, len, agg, ddof] = sets[s];
        slot[s] = kNaNSet;
        if (attr == Attr::None) continue;
        if (len <= 0 || static_cast<uint64_t>(len) >= n) continue;
        // Every aggregate of an unsupported member is NaN, and so is every
        // field of a fit through NaN values.
        if (!agg.supported()) continue;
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
    auto& aggregates = work.aggregates;
    chunks::ChunkExtremes extremes(work.chunks.extremes);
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
        std::span<const uint32_t> order;
        for (size_t g = 0; g < used; ++g) {
            if (!done[g] && fits[g].len == len) {
                group[members++] = g;
                if (order.empty()) order = order_for(fits[g].agg, ctx);
            }
        }
        chunks::ChunkAggregates chunks(x, len, order, extremes, work.chunks);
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

    out.resize(sets.size());
    for (size_t s = 0; s < sets.size(); ++s) {
        const ChunkTrendSet& set = sets[s];
        if (slot[s] == kNaNSet) {
            out[s] = kNaN;
        } else if (slot[s] == kOwnFit) {
            const auto len = static_cast<uint64_t>(set.len);
            out[s] = field(chunk_trend(x, len, set.agg, set.ddof, ctx), set.attr);
        } else {
            out[s] = field(lines[slot[s]], set.attr);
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
