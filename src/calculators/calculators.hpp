// Shared plumbing of the calculator bodies: the result shapes (one value for
// a single-valued calculator, one per set through the map routine) and the
// per-family name tables the dispatcher merges.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "calculators/dispatch.hpp"
#include "base/constants.hpp"
#include "engine/context.hpp"
#include "engine/params.hpp"

namespace varlind::calc {

using Series = std::span<const double>;
using Sets = std::span<const Params>;
using Out = std::vector<double>;

struct CalcEntry {
    std::string_view name;
    Calculator fn;
};

// The one-element result of a single-valued calculator.
inline void one(Out& out, double v) { out.assign(1, v); }

// One value per parameter set, in order, from body(set).
template <class F>
void map_sets(Sets params, Out& out, F&& body) {
    out.resize(params.size());
    for (size_t i = 0; i < params.size(); ++i) out[i] = body(params[i]);
}

// A call's parameter sets read into values of T once: the batch engine
// hands a calculator the same sets for every series, so a family that keeps
// one of these in its workspace looks its keys up once per batch, not once
// per series. The sets are known by their address, which is stable for as
// long as the context lives (see Context::workspace).
template <class T>
class ParsedSets {
    static_assert(!std::is_same_v<T, bool>, "vector<bool> has no span: read a flag as uint8_t");

public:
    template <class Parse>
    std::span<const T> get(Sets params, Parse&& parse) {
        if (params.data() != sets_ || params.size() != count_) {
            values_.clear();
            for (const Params& p : params) values_.push_back(parse(p));
            sets_ = params.data();
            count_ = params.size();
        }
        return values_;
    }

private:
    const Params* sets_ = nullptr;
    size_t count_ = 0;
    std::vector<T> values_;
};

// What `parse` reads from each set of a call, kept in the context: every
// call site (every parse function) has its own. The parse must read nothing
// but the set.
template <class T, class Parse>
struct SetsReadBy {
    ParsedSets<T> sets;
};

template <class Parse>
auto read_sets(Context& ctx, Sets params, Parse parse) {
    static_assert(std::is_empty_v<Parse>, "a parse reads only the parameter set");
    using T = std::invoke_result_t<Parse, const Params&>;
    return ctx.workspace<SetsReadBy<T, Parse>>().sets.get(params, parse);
}

// One value per parameter set, in order, from body(what parse read of it).
template <class Parse, class Body>
void map_read_sets(Context& ctx, Sets params, Out& out, Parse parse, Body&& body) {
    const auto sets = read_sets(ctx, params, parse);
    out.resize(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) out[i] = body(sets[i]);
}

// The bodies of each family, by calculator name. Every name must be a
// candidate name and belong to one family only; the dispatcher checks both
// when it builds its table.
std::span<const CalcEntry> moment_calculators();    // moments and summaries
std::span<const CalcEntry> location_calculators();  // locations, strikes, peaks
std::span<const CalcEntry> counting_calculators();  // counts, duplicates, reoccurrence
std::span<const CalcEntry> change_calculators();    // changes and chunks
std::span<const CalcEntry> wavelet_calculators();    // wavelet coefficients and peaks
std::span<const CalcEntry> similarity_calculators(); // query similarity
std::span<const CalcEntry> trend_calculators();     // straight-line trends
std::span<const CalcEntry> autoregression_calculators();  // autoregressive fit
std::span<const CalcEntry> adf_calculators();             // unit-root test
std::span<const CalcEntry> langevin_calculators();        // Langevin drift

// The trend of x against the caller's time axis `hours`, one value per
// parameter set: the body of compute_linear_trend_timewise, which the
// dispatcher does not reach.
std::vector<double> linear_trend_timewise(Series hours, Series x, Sets params);
std::span<const CalcEntry> entropy_calculators();   // entropies and complexity
std::span<const CalcEntry> autocorrelation_calculators();  // serial dependence
std::span<const CalcEntry> fourier_calculators();          // FFT and Welch spectra

// Bias-corrected higher moments (used by the moment family).
double skewness(Series x, double mean);
double kurtosis(Series x, double mean);

}  // namespace varlind::calc
