// The single entry through which every feature value is produced.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "params.hpp"

namespace varlind {

// A calculator body: writes its values for the context's series into `out`,
// which the caller has emptied (one value per parameter set, or one in all
// for a single-valued calculator). `x` is the context's series.
using Calculator = void (*)(std::span<const double> x, std::span<const Params> params,
                            Context& ctx, std::vector<double>& out);

// The body of calculator `name`, resolved once for callers that evaluate the
// same name over many series; nullptr when `name` is not a calculator of
// this module.
Calculator find_calculator(std::string_view name);

// Runs a resolved calculator on the series the context holds.
inline void run_calculator(Calculator fn, std::span<const Params> params, Context& ctx,
                           std::vector<double>& out) {
    out.clear();
    fn(ctx.series(), params, ctx, out);
}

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
