// Langevin drift features: `friedrich_coefficients` (one coefficient of the
// fitted drift polynomial) and `max_langevin_fixed_point` (the largest real
// part among the roots of the drift), sharing one fit per distinct (m, r)
// of a series.
#include <cstdint>
#include <deque>
#include <vector>

#include "calculators/calculators.hpp"
#include "base/checked.hpp"
#include "numeric/fits/drift_polynomial.hpp"

namespace varlind::calc {
namespace {

using langevin::Drift;

// The fits made for the context's current series, by (m, r): a plan usually
// asks both calculators for the same fit of a series, and one call may ask
// for several. The working memory stays with the context; the fits are
// forgotten when the context moves to another series.
struct LangevinMemory {
    langevin::Workspace ws;
    uint64_t series = 0;         // the context's series_id the fits belong to
    std::vector<uint64_t> keys;  // (m, r) of fit i at 2i, 2i + 1
    std::deque<Drift> drifts;    // stable addresses; kept for their capacity
    std::vector<double> fixed_points;  // of fit i, where known
    std::vector<uint8_t> known;        // whether fit i's fixed point is computed
    size_t fits = 0;
};

// The index of estimate_drift(x, m, r) among the context's fits, made once
// per series of the context.
size_t fit(Series x, uint64_t m, uint64_t r, Context& ctx) {
    LangevinMemory& mem = ctx.workspace<LangevinMemory>();
    if (mem.series != ctx.series_id()) {
        mem.series = ctx.series_id();
        mem.keys.clear();
        mem.fits = 0;
    }
    for (size_t i = 0; i < mem.fits; ++i)
        if (mem.keys[2 * i] == m && mem.keys[2 * i + 1] == r) return i;
    if (mem.drifts.size() <= mem.fits) mem.drifts.emplace_back();
    Drift& d = mem.drifts[mem.fits];
    langevin::estimate_drift(x, ctx.sorted(), m, r, mem.ws, d);
    mem.keys.insert(mem.keys.end(), {m, r});
    mem.known.resize(mem.fits + 1);
    mem.fixed_points.resize(mem.fits + 1);
    mem.known[mem.fits] = 0;
    return mem.fits++;
}

// What a parameter set asks for: the degree m, the bin count r and (for
// friedrich_coefficients) the coefficient.
struct DriftSet {
    uint64_t m, r, coeff;
};

DriftSet read_drift_set(const Params& p) {
    return DriftSet{clamp_nonneg(int_param(p, "m", 0)), clamp_nonneg(int_param(p, "r", 0)),
                    clamp_nonneg(int_param(p, "coeff", 0))};
}

void friedrich_coefficients(Series x, Sets params, Context& ctx, Out& out) {
    map_read_sets(ctx, params, out, [](const Params& p) { return read_drift_set(p); },
                  [&](const DriftSet& s) {
        LangevinMemory& mem = ctx.workspace<LangevinMemory>();
        const Drift& drift = mem.drifts[fit(x, s.m, s.r, ctx)];
        return s.coeff > s.m ? kNaN : drift.coefficient(s.m, s.coeff);
    });
}

void max_langevin_fixed_point(Series x, Sets params, Context& ctx, Out& out) {
    map_read_sets(ctx, params, out, [](const Params& p) { return read_drift_set(p); },
                  [&](const DriftSet& s) {
        // The root search costs far more than the fit: once per fit too.
        const size_t i = fit(x, s.m, s.r, ctx);
        LangevinMemory& mem = ctx.workspace<LangevinMemory>();
        if (!mem.known[i]) {
            mem.fixed_points[i] = langevin::max_fixed_point(mem.drifts[i], mem.ws);
            mem.known[i] = 1;
        }
        return mem.fixed_points[i];
    });
}

constexpr CalcEntry kLangevin[] = {
    {"friedrich_coefficients", &friedrich_coefficients},
    {"max_langevin_fixed_point", &max_langevin_fixed_point},
};

}  // namespace

std::span<const CalcEntry> langevin_calculators() { return kLangevin; }

}  // namespace varlind::calc
