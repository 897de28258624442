// The batch engine: evaluates a plan over many packed series into a
// NaN-prefilled row-major matrix, on a cached worker pool or, timed, on the
// calling thread. Touches no Python object; runs with the interpreter lock
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "params.hpp"

namespace varlind {

struct BatchInput {
    // The caller's array. It may be written by other threads while the
    // engine runs, so each series is copied once before it is read and no
    // index is ever derived from it.
    std::span<const double> values;
    // A private copy, validated: non-negative, non-decreasing, within values.
    std::span<const int64_t> offsets;
    std::span<const PlanItem> plan;
    size_t n_series = 0;
    size_t total_width = 0;
};

// The n_series x total_width matrix. n_threads = 0 or at least the default
// pool's size runs on the default pool; a smaller count on a cached pool of
// exactly that many threads. Throws std::bad_alloc when the matrix cannot be
// allocated and rethrows a worker's failure on the calling thread.
std::vector<double> run_batch(const BatchInput& in, uint64_t n_threads);

struct TimedBatch {
    std::vector<double> matrix;
    std::vector<uint64_t> nanos;  // per plan item, summed over all series
};

// The same matrix computed on the calling thread, with the time spent in
// each plan item's calculator.
TimedBatch run_batch_timed(const BatchInput& in);

// Number of threads of the default pool.
size_t default_pool_size();

}  // namespace varlind
