// `augmented_dickey_fuller`: the unit-root test with a constant, its lag
// chosen by the parameter set's "autolag" method; each set picks the test
// statistic, its p-value or the lag used by "attr". The test runs once per
// distinct method of a call (None, "none" and "NONE" are one method), and
// the methods of one call share the lag search's factorisation.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "numeric/fits/adf_search.hpp"
#include "calculators/calculators.hpp"

namespace varlind::calc {
namespace {

using adf::AdfResult;
using adf::Method;

// The cache key of a set: the "autolag" text as given, "None" for Python
// None, "AIC" when absent or of any other kind.
std::string_view autolag_key(const Params& p) {
    const PVal* v = p.get("autolag");
    if (!v) return "AIC";
    if (kind_of(*v) == PKind::Str) return std::get<std::string>(*v);
    if (kind_of(*v) == PKind::Null) return "None";
    return "AIC";
}

// The method a key names, ignoring ASCII letter case; the empty text means
// no selection; nothing for any other text.
std::optional<Method> method_of(std::string_view key) {
    if (key.empty()) return Method::None;
    char low[8];
    if (key.size() > sizeof low) return std::nullopt;
    for (size_t i = 0; i < key.size(); ++i) {
        const char ch = key[i];
        low[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    const std::string_view k(low, key.size());
    if (k == "aic") return Method::Aic;
    if (k == "bic") return Method::Bic;
    if (k == "t-stat") return Method::TStat;
    if (k == "none") return Method::None;
    return std::nullopt;
}

double field(const AdfResult& r, const Params& p) {
    const auto a = str_param(p, "attr");
    if (!a) return kNaN;
    if (*a == "teststat") return r.teststat;
    if (*a == "pvalue") return r.pvalue;
    if (*a == "usedlag") return r.usedlag;
    return kNaN;
}

// The tests' working memory, and the results of one call by method.
struct AdfMemory {
    adf::Workspace tests;
    std::vector<std::optional<Method>> methods;  // nothing: a text that names none
    std::vector<AdfResult> results;              // by method, in order of first use
};

void augmented_dickey_fuller(Series x, Sets params, Context& ctx, Out& out) {
    AdfMemory& mem = ctx.workspace<AdfMemory>();
    mem.methods.clear();
    mem.results.clear();
    auto find = [&](std::optional<Method> method) -> const AdfResult* {
        for (size_t i = 0; i < mem.methods.size(); ++i)
            if (mem.methods[i] == method) return &mem.results[i];
        return nullptr;
    };

    const bool testable = x.size() >= 4 && [&] {
        const double lo = ctx.min(), hi = ctx.max();
        return lo != hi && std::isfinite(lo) && std::isfinite(hi);
    }();
    std::optional<adf::Search> search;

    for (const Params& p : params) {
        const auto method = method_of(autolag_key(p));
        if (find(method)) continue;
        AdfResult r = adf::kNoResult;
        if (method && testable) {
            if (!search) search.emplace(x, ctx.diffs(), mem.tests);
            r = search->run(*method);
        }
        mem.methods.push_back(method);
        mem.results.push_back(r);
    }

    map_sets(params, out, [&](const Params& p) {
        return field(*find(method_of(autolag_key(p))), p);
    });
}

constexpr CalcEntry kAdf[] = {
    {"augmented_dickey_fuller", &augmented_dickey_fuller},
};

}  // namespace

std::span<const CalcEntry> adf_calculators() { return kAdf; }

}  // namespace varlind::calc
