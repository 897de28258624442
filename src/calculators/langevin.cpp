// Langevin drift features: `friedrich_coefficients` (one coefficient of the
// fitted drift polynomial, one fit per distinct (m, r) in a call) and
// `max_langevin_fixed_point` (the largest real part among the roots of the
// drift, one fit per parameter set).
#include <algorithm>
#include <bit>
#include <cstdint>

#include "calculators/calculators.hpp"
#include "checked.hpp"
#include "langevin.hpp"

namespace varlind::calc {
namespace {

using langevin::Drift;

// Working memory of the fits, kept per thread so that a warm worker
// allocates nothing per series.
struct LangevinMemory {
    langevin::Workspace ws;
    std::vector<Drift> drifts;  // the fits of one call, by first use
    std::vector<uint64_t> keys;  // (m, r) of each fit
    // The last estimate made on this thread, with its series and (m, r): a
    // plan usually asks both calculators for the same fit of a series.
    std::vector<double> last_series;
    uint64_t last_m = 0, last_r = 0;
    bool have_last = false;
    Drift last;
};

LangevinMemory& memory() {
    thread_local LangevinMemory mem;
    return mem;
}

// estimate_drift(x, m, r) into out, reusing the thread's last estimate when
// it was made for the same values and (m, r).
void estimate(Series x, uint64_t m, uint64_t r, Context& ctx, LangevinMemory& mem, Drift& out) {
    const bool same = mem.have_last && mem.last_m == m && mem.last_r == r &&
                      mem.last_series.size() == x.size() &&
                      std::equal(x.begin(), x.end(), mem.last_series.begin(),
                                 [](double a, double b) {
                                     return std::bit_cast<uint64_t>(a) ==
                                            std::bit_cast<uint64_t>(b);
                                 });
    if (same) {
        out.failed = mem.last.failed;
        out.low.assign(mem.last.low.begin(), mem.last.low.end());
        return;
    }
    langevin::estimate_drift(x, ctx.sorted(), m, r, mem.ws, out);
    mem.have_last = false;
    mem.last_series.assign(x.begin(), x.end());
    mem.last_m = m;
    mem.last_r = r;
    mem.last.failed = out.failed;
    mem.last.low.assign(out.low.begin(), out.low.end());
    mem.have_last = true;
}

uint64_t degree(const Params& p) { return clamp_nonneg(int_param(p, "m", 0)); }
uint64_t bin_count(const Params& p) { return clamp_nonneg(int_param(p, "r", 0)); }

void friedrich_coefficients(Series x, Sets params, Context& ctx, Out& out) {
    LangevinMemory& mem = memory();
    mem.keys.clear();
    size_t fits = 0;
    auto find = [&](uint64_t m, uint64_t r) -> const Drift* {
        for (size_t i = 0; i < fits; ++i)
            if (mem.keys[2 * i] == m && mem.keys[2 * i + 1] == r) return &mem.drifts[i];
        return nullptr;
    };
    for (const Params& p : params) {
        const uint64_t m = degree(p), r = bin_count(p);
        if (find(m, r)) continue;
        if (mem.drifts.size() <= fits) mem.drifts.emplace_back();
        estimate(x, m, r, ctx, mem, mem.drifts[fits]);
        mem.keys.insert(mem.keys.end(), {m, r});
        ++fits;
    }
    map_sets(params, out, [&](const Params& p) {
        const uint64_t m = degree(p);
        const uint64_t c = clamp_nonneg(int_param(p, "coeff", 0));
        if (c > m) return kNaN;
        return find(m, bin_count(p))->coefficient(m, c);
    });
}

void max_langevin_fixed_point(Series x, Sets params, Context& ctx, Out& out) {
    LangevinMemory& mem = memory();
    if (mem.drifts.empty()) mem.drifts.emplace_back();
    Drift& drift = mem.drifts[0];
    map_sets(params, out, [&](const Params& p) {
        estimate(x, degree(p), bin_count(p), ctx, mem, drift);
        return langevin::max_fixed_point(drift, mem.ws);
    });
}

constexpr CalcEntry kLangevin[] = {
    {"friedrich_coefficients", &friedrich_coefficients},
    {"max_langevin_fixed_point", &max_langevin_fixed_point},
};

}  // namespace

std::span<const CalcEntry> langevin_calculators() { return kLangevin; }

}  // namespace varlind::calc
