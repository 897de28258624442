// Shared plumbing of the calculator bodies: the
// one-element result of single-valued calculators, the map routine over
// parameter sets, and the per-family name tables the dispatcher merges.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "calculators/dispatch.hpp"
#include "params.hpp"

namespace varlind::calc {

using Series = std::span<const double>;
using Sets = std::span<const Params>;

struct CalcEntry {
    std::string_view name;
    Calculator fn;
};

inline std::vector<double> one(double v) { return std::vector<double>(1, v); }

// One value per parameter set, in order, from body(set).
template <class F>
std::vector<double> map_sets(Sets params, F&& body) {
    std::vector<double> out(params.size());
    for (size_t i = 0; i < params.size(); ++i) out[i] = body(params[i]);
    return out;
}

// The bodies of each family, by calculator name.
std::span<const CalcEntry> moment_calculators();    // moments and summaries
std::span<const CalcEntry> location_calculators();  // locations, strikes, peaks
std::span<const CalcEntry> counting_calculators();  // counts, duplicates, reoccurrence
std::span<const CalcEntry> change_calculators();    // changes and chunks

// Bias-corrected higher moments (used by the moment family).
double skewness(Series x);
double kurtosis(Series x);

}  // namespace varlind::calc
