// The calculators by name: the table behind `find_calculator` and the
// single-series entry through which every feature value is produced.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/calculator.hpp"
#include "engine/params.hpp"

namespace varlind {

// The body of calculator `name`, resolved once for callers that evaluate the
// same name over many series; nullptr when `name` is not a calculator of
// this module.
Calculator find_calculator(std::string_view name);

// Values of calculator `name` on series x, one per parameter set (or one in
// all for a single-valued calculator); nothing when `name` is not a
// calculator of this module. Uses a fresh context.
std::optional<std::vector<double>> compute(std::string_view name, std::span<const double> x,
                                           std::span<const Params> params);

// Builds the name table from the family tables; throws InternalError when a
// family registers a name that is not a candidate, is never accepted, or is
// registered already. Called once at import.
void check_registry();

// The 76 candidate calculator names, in ascending byte order.
std::span<const std::string_view> candidate_names();

}  // namespace varlind
