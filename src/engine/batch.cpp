#include "batch.hpp"

#include <time.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "calculator.hpp"
#include "checked.hpp"
#include "context.hpp"
#include "errors.hpp"

namespace varlind {
namespace {

// Thread count -> dedicated pool. Pools are created on first use and live
// until the process exits, so repeated calls reuse the same threads.
std::mutex POOLS_MUTEX;
std::map<uint64_t, std::shared_ptr<tbb::task_arena>>& pools() {
    static auto* p = new std::map<uint64_t, std::shared_ptr<tbb::task_arena>>();
    return *p;
}

std::shared_ptr<tbb::task_arena> pool_for(uint64_t n) {
    std::lock_guard lock(POOLS_MUTEX);
    auto& map = pools();
    if (auto it = map.find(n); it != map.end()) return it->second;
    try {
        auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(n));
        arena->initialize();
        map.emplace(n, arena);
        return arena;
    } catch (...) {
        return nullptr;  // no dedicated pool: the caller runs on the default one
    }
}

std::vector<double> nan_matrix(size_t n_series, size_t total_width) {
    uint64_t cells = mul_sat(n_series, total_width);
    if (cells > std::vector<double>().max_size()) throw std::bad_alloc();
    return std::vector<double>(cells, std::numeric_limits<double>::quiet_NaN());
}

std::span<const double> series_of(const BatchInput& in, size_t i) {
    auto lo = static_cast<size_t>(in.offsets[i]);
    auto hi = static_cast<size_t>(in.offsets[i + 1]);
    return in.values.subspan(lo, hi - lo);
}

// Each plan item's calculator, looked up once per batch rather than once per
// series; nullptr for a name the dispatcher does not know.
std::vector<Calculator> resolve(std::span<const PlanItem> plan) {
    std::vector<Calculator> fns;
    fns.reserve(plan.size());
    for (const PlanItem& item : plan) fns.push_back(find_calculator(item.name));
    return fns;
}

// What one thread needs to evaluate series: the per-series context and the
// buffer calculators write their values into. Both keep their capacity from
// series to series.
struct Worker {
    Context ctx;
    std::vector<double> values;
};

// Copies the first min(width, len) values of a result into its item's
// columns; cells beyond the result stay NaN.
void place(const std::vector<double>& r, size_t width, double* cells) {
    std::copy_n(r.data(), std::min(width, r.size()), cells);
}

uint64_t monotonic_ns() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) throw InternalError("the monotonic clock failed");
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

size_t default_pool_size() {
    static const size_t n = static_cast<size_t>(std::max(1, tbb::info::default_concurrency()));
    return n;
}

std::vector<double> run_batch(const BatchInput& in, uint64_t n_threads) {
    std::vector<double> out = nan_matrix(in.n_series, in.total_width);
    const std::vector<Calculator> fns = resolve(in.plan);
    tbb::enumerable_thread_specific<Worker> workers;
    // Row i: every plan item in plan order, on one thread.
    auto eval_row = [&](Worker& w, size_t i) {
        w.ctx.reset(series_of(in, i));
        double* cells = out.data() + i * in.total_width;
        for (size_t k = 0; k < in.plan.size(); ++k) {
            if (fns[k]) {
                run_calculator(fns[k], in.plan[k].params, w.ctx, w.values);
                place(w.values, in.plan[k].width, cells);
            }
            cells += in.plan[k].width;
        }
    };
    auto rows = [&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, in.n_series),
                          [&](const tbb::blocked_range<size_t>& r) {
                              Worker& w = workers.local();
                              for (size_t i = r.begin(); i != r.end(); ++i) eval_row(w, i);
                          });
    };
    std::shared_ptr<tbb::task_arena> pool;
    if (n_threads != 0 && n_threads < default_pool_size()) pool = pool_for(n_threads);
    if (pool)
        pool->execute(rows);
    else
        rows();
    return out;
}

TimedBatch run_batch_timed(const BatchInput& in) {
    TimedBatch res{nan_matrix(in.n_series, in.total_width), std::vector<uint64_t>(in.plan.size(), 0)};
    const std::vector<Calculator> fns = resolve(in.plan);
    Worker w;
    for (size_t i = 0; i < in.n_series; ++i) {
        w.ctx.reset(series_of(in, i));
        double* cells = res.matrix.data() + i * in.total_width;
        for (size_t k = 0; k < in.plan.size(); ++k) {
            const PlanItem& item = in.plan[k];
            // Only the calculator call is timed, not the copy into the row.
            w.values.clear();
            uint64_t t0 = monotonic_ns();
            if (fns[k]) run_calculator(fns[k], item.params, w.ctx, w.values);
            uint64_t t1 = monotonic_ns();
            if (t1 > t0) res.nanos[k] += t1 - t0;  // wraps modulo 2^64
            place(w.values, item.width, cells);
            cells += item.width;
        }
    }
    return res;
}

}  // namespace varlind
