// The single entry through which every feature value is produced.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "params.hpp"

namespace varlind {

// Values of calculator `name` on series x, one per parameter set (or one in
// all for a single-valued calculator); nothing when `name` is not a
// calculator of this module.
std::optional<std::vector<double>> compute(std::string_view name, std::span<const double> x,
                                           std::span<const Params> params);

// A calculator body resolved once by name, for callers that evaluate the same
// name over many series: call it as fn(x, params). nullptr when `name` is
// not a calculator of this module (compute would give nothing).
using Calculator = std::vector<double> (*)(std::span<const double> x,
                                           std::span<const Params> params);
Calculator find_calculator(std::string_view name);

// The 76 candidate calculator names, in ascending byte order.
std::span<const std::string_view> candidate_names();

}  // namespace varlind
