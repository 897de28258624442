// C entry point into the template matcher for the Python tests (loaded with
// ctypes): the exact match counts of two template lengths, with the
// matcher's paths chosen by the caller, so that the long-series methods can
// be checked against all-pairs counting on series short enough for it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "numeric/counting/template_matches.hpp"

#define HOOK extern "C" __attribute__((visibility("default")))

using varlind::templates::Matcher;
using varlind::templates::MatcherMemory;

// Counts of lengths L (n - L + 1 of them, into out_l) and L + 1 (n - L,
// into out_l1) at tolerance tol, with the matcher's Tuning (force: 0 by
// estimated cost, 1 the sweeps and divide and conquer, 2 the scan).
// Returns 1, or 0 when the matcher threw.
HOOK int vt_template_counts(const double* x, size_t n, size_t L, double tol, size_t block_points,
                            size_t local_points, int force, int64_t* out_l, int64_t* out_l1) {
    try {
        MatcherMemory memory;
        Matcher m(std::span<const double>(x, n), memory);
        m.tune(Matcher::Tuning{block_points, local_points, force});
        m.set_tolerance(tol);
        m.count_pair(L);
        const auto a = m.first(), b = m.second();
        for (size_t k = 0; k < a.size(); ++k) out_l[k] = a[k];
        for (size_t k = 0; k < b.size(); ++k) out_l1[k] = b[k];
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}
