// What the batch engine runs for every plan item: a calculator body,
// resolved once by name. The bodies and the name table live with the
// calculators; the engine only knows this signature.
#pragma once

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

}  // namespace varlind
