/*
 * Maps a calculator name to its body. The first lookup builds a table from each family's entries.
 * It checks every name against a sorted candidate list and a short refusal list, then buckets the
 * entries by name length. Beside the family entries, a hidden probe for "f_agg" is registered.
 * find_calculator and compute both read that table, and compute also sets up a fresh Context on
 * the series and fills one output vector.
 */
#include "calculators/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "numeric/stats/aggregate.hpp"
#include "calculators/calculators.hpp"
#include "base/errors.hpp"

namespace varlind {
namespace {

using calc::CalcEntry;

// The array's declared size must match the initialiser; the static_assert below keeps the
// ascending order that candidate_names promises its callers.
constexpr std::array<std::string_view, 76> kCandidates = {
    "abs_energy",
    "absolute_maximum",
    "absolute_sum_of_changes",
    "agg_autocorrelation",
    "agg_linear_trend",
    "approximate_entropy",
    "ar_coefficient",
    "augmented_dickey_fuller",
    "autocorrelation",
    "benford_correlation",
    "binned_entropy",
    "c3",
    "change_quantiles",
    "cid_ce",
    "count_above",
    "count_above_mean",
    "count_below",
    "count_below_mean",
    "cwt_coefficients",
    "energy_ratio_by_chunks",
    "fft_aggregated",
    "fft_coefficient",
    "first_location_of_maximum",
    "first_location_of_minimum",
    "fourier_entropy",
    "friedrich_coefficients",
    "has_duplicate",
    "has_duplicate_max",
    "has_duplicate_min",
    "index_mass_quantile",
    "kurtosis",
    "large_standard_deviation",
    "last_location_of_maximum",
    "last_location_of_minimum",
    "lempel_ziv_complexity",
    "length",
    "linear_trend",
    "linear_trend_timewise",
    "longest_strike_above_mean",
    "longest_strike_below_mean",
    "matrix_profile",
    "max_langevin_fixed_point",
    "maximum",
    "mean",
    "mean_abs_change",
    "mean_change",
    "mean_n_absolute_max",
    "mean_second_derivative_central",
    "median",
    "minimum",
    "number_crossing_m",
    "number_cwt_peaks",
    "number_peaks",
    "partial_autocorrelation",
    "percentage_of_reoccurring_datapoints_to_all_datapoints",
    "percentage_of_reoccurring_values_to_all_values",
    "permutation_entropy",
    "quantile",
    "query_similarity_count",
    "range_count",
    "ratio_beyond_r_sigma",
    "ratio_value_number_to_time_series_length",
    "root_mean_square",
    "sample_entropy",
    "skewness",
    "spkt_welch_density",
    "standard_deviation",
    "sum_of_reoccurring_data_points",
    "sum_of_reoccurring_values",
    "sum_values",
    "symmetry_looking",
    "time_reversal_asymmetry_statistic",
    "value_count",
    "variance",
    "variance_larger_than_standard_deviation",
    "variation_coefficient",
};

static_assert(std::is_sorted(kCandidates.begin(), kCandidates.end()),
              "candidate names are listed in ascending byte order");

// Names the dispatcher never accepts, whatever the families provide.
constexpr std::array<std::string_view, 2> kNeverAccepted = {"linear_trend_timewise",
                                                            "matrix_profile"};

// Every calculator family's table; a new family is added here and nowhere
// else.
using FamilyTable = std::span<const CalcEntry> (*)();
// Each entry is a function returning a span, so the family arrays are read only when Table is
// built, on the first lookup.
constexpr FamilyTable kFamilies[] = {
    calc::moment_calculators,
    calc::location_calculators,
    calc::counting_calculators,
    calc::change_calculators,
    calc::wavelet_calculators,
    calc::similarity_calculators,
    calc::trend_calculators,
    calc::autoregression_calculators,
    calc::entropy_calculators,
    calc::autocorrelation_calculators,
    calc::fourier_calculators,
    calc::adf_calculators,
    calc::langevin_calculators,
};

// "f_agg" probe: 1.0 when the set's text names a supported aggregation.
void supports_f_agg(calc::Series, calc::Sets params, Context&, calc::Out& out) {
    // Yields one value per parameter set; a set without a string "f_agg" is parsed as an empty
    // view.
    calc::map_sets(params, out, [](const Params& p) {
        auto text = str_param(p, "f_agg").value_or(std::string_view{});
        return Agg::parse(text).supported() ? 1.0 : 0.0;
    });
}

// The longest candidate name is 54 bytes, so passing the candidate check keeps every push_back
// index inside by_len.
constexpr size_t kMaxNameLen = 64;

// Accepted names bucketed by byte length, so a lookup costs one index on
// the length and a few short comparisons. Built once from the family tables;
// a body whose name is not a candidate, is never accepted, or is already
// registered by another family is a broken registry, reported as an
// internal failure rather than silently dropped or shadowed.
struct Table {
    // Index i holds only entries whose names are exactly i bytes long.
    std::array<std::vector<CalcEntry>, kMaxNameLen + 1> by_len;

    Table() {
        auto fail = [](std::string_view name, const char* why) {
            throw InternalError("calculator registry: '" + std::string(name) + "' " + why);
        };
        for (FamilyTable family : kFamilies) {
            for (const CalcEntry& e : family()) {
                // This is a linear search over all 76 names, paid once per entry and only while
                // the table is built.
                if (std::find(kCandidates.begin(), kCandidates.end(), e.name) == kCandidates.end())
                    fail(e.name, "is not a candidate name");
                if (std::find(kNeverAccepted.begin(), kNeverAccepted.end(), e.name) !=
                    kNeverAccepted.end())
                    fail(e.name, "is never accepted");
                if (!e.fn) fail(e.name, "has no body");
                // Only entries pushed by earlier iterations are seen, so a repeated name fails on
                // its second appearance, whether across families or within one.
                if (find(e.name)) fail(e.name, "is registered twice");
                by_len[e.name.size()].push_back(e);
            }
        }
        // "__supports_f_agg" is 16 bytes, matching its bucket. It bypasses the candidate checks,
        // so find_calculator resolves it although candidate_names does not list it.
        by_len[16].push_back(CalcEntry{"__supports_f_agg", &supports_f_agg});
    }

    Calculator find(std::string_view name) const {
        // A longer name cannot be in any bucket, and rejecting it keeps the index below
        // kMaxNameLen + 1.
        if (name.size() > kMaxNameLen) return nullptr;
        // Every entry in a bucket has name's length, so memcmp over name.size() bytes is a full
        // equality test.
        for (const CalcEntry& e : by_len[name.size()])
            if (std::memcmp(e.name.data(), name.data(), name.size()) == 0) return e.fn;
        return nullptr;
    }
};

const Table& table() {
    // The table is built on the first call. If the constructor throws, the static stays
    // uninitialised and the next call tries again.
    static const Table t;
    return t;
}

}  // namespace

Calculator find_calculator(std::string_view name) { return table().find(name); }

// Forces construction so that a broken registry throws here rather than at a later lookup.
void check_registry() { table(); }

std::optional<std::vector<double>> compute(std::string_view name, std::span<const double> x,
                                           std::span<const Params> params) {
    Calculator fn = find_calculator(name);
    // An unknown name returns nullopt rather than an empty vector, so callers can tell it apart
    // from a result.
    if (!fn) return std::nullopt;
    Context ctx;
    // Each compute call resets its own Context on x, so nothing computed for one call carries into
    // another.
    ctx.reset(x);
    std::vector<double> out;
    run_calculator(fn, params, ctx, out);
    return out;
}

std::span<const std::string_view> candidate_names() { return kCandidates; }

}  // namespace varlind
