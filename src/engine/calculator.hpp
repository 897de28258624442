// What the batch engine runs for every plan item: a calculator body,
// resolved by name in the layer above (the calculators own the name table);
// the engine only knows this signature and runs what it is handed.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/context.hpp"
#include "engine/params.hpp"

namespace varlind {

// A calculator body: writes its values for the context's series into `out`,
// which the caller has emptied (one value per parameter set, or one in all
// for a single-valued calculator). `x` is the context's series.
using Calculator = void (*)(std::span<const double> x, std::span<const Params> params,
                            Context& ctx, std::vector<double>& out);

// One entry of a batch plan: a calculator name, the body it was resolved to
// (nullptr for a name that is not a calculator: its columns stay NaN) and
// its parameter sets.
struct PlanItem {
    std::string name;
    Calculator calculator = nullptr;
    std::vector<Params> params;
    size_t width = 0;  // number of result columns = number of parameter sets
};

// Runs a resolved calculator on the series the context holds.
inline void run_calculator(Calculator fn, std::span<const Params> params, Context& ctx,
                           std::vector<double>& out) {
    out.clear();
    fn(ctx.series(), params, ctx, out);
}

}  // namespace varlind
