// The batch engine: evaluates a plan over many windows of one packed array
// into a NaN-prefilled row-major matrix, on a cached worker pool or, timed,
// on the calling thread. Touches no Python object; runs with the
// interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/calculator.hpp"

namespace varlind {

struct BatchInput {
    // The caller's array. It may be written by other threads while the
    // engine runs, so each window is copied once before it is read and no
    // index is ever derived from it.
    std::span<const double> values;
    // Row i is values[starts[i], stops[i]). Both are private copies,
    // validated: 0 <= starts[i] <= stops[i] <= values.size(), n_rows each.
    // Packed series are the windows of one offsets array: starts is the
    // array without its last element and stops the array without its first.
    std::span<const int64_t> starts;
    std::span<const int64_t> stops;
    std::span<const PlanItem> plan;
    size_t n_rows = 0;
    size_t total_width = 0;
};

// Asked on the calling thread between rows, at most every few tens of
// milliseconds: true stops the batch (the caller was interrupted). Never
// asked from another thread.
using StopRequest = std::function<bool()>;

// Thrown by a batch that a StopRequest ended, once every row that had
// started is done; rows not started were skipped.
struct BatchStopped : std::runtime_error {
    BatchStopped() : std::runtime_error("the batch was stopped") {}
};

// Evaluates every row into `out`, the caller's n_rows x total_width cells in
// row-major order, each of which is written once: its value, or NaN where
// the plan item gives none. n_threads = 0 or at least the default pool's
// size runs on the default pool; a smaller count on a cached pool of exactly
// that many threads; a single row, or n_threads = 1, runs on the calling
// thread alone, as one task of a pool would, without waking a pool. The
// results do not depend on where a row runs. `out` may be written
// by other threads meanwhile, but must stay allocated, and must not share
// memory with `values`. Rethrows a worker's failure on the calling thread.
void run_batch_into(const BatchInput& in, uint64_t n_threads, std::span<double> out,
                    const StopRequest& stop = {});

// The same matrix in a vector of its own. Throws std::bad_alloc when it
// cannot be allocated.
std::vector<double> run_batch(const BatchInput& in, uint64_t n_threads,
                              const StopRequest& stop = {});

struct TimedBatch {
    std::vector<double> matrix;
    std::vector<uint64_t> nanos;  // per plan item, summed over all rows
};

// The same matrix computed on the calling thread, with the time spent in
// each plan item's calculator.
TimedBatch run_batch_timed(const BatchInput& in, const StopRequest& stop = {});

// Number of threads of the default pool.
size_t default_pool_size();

}  // namespace varlind
