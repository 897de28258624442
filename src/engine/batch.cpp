#include "engine/batch.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/calculator.hpp"
#include "base/checked.hpp"
#include "engine/context.hpp"
#include "base/errors.hpp"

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

// Room for the matrix; the rows are written by the engine, every cell once.
std::vector<double> matrix_storage(size_t n_rows, size_t total_width) {
    uint64_t cells = mul_sat(n_rows, total_width);
    if (cells > std::vector<double>().max_size()) throw std::bad_alloc();
    return std::vector<double>(cells);
}

std::span<const double> window_of(const BatchInput& in, size_t i) {
    auto lo = static_cast<size_t>(in.starts[i]);
    auto hi = static_cast<size_t>(in.stops[i]);
    return in.values.subspan(lo, hi - lo);
}

// What one thread needs to evaluate rows: the per-series context and the
// buffer calculators write their values into. Both keep their capacity from
// row to row.
struct Worker {
    Context ctx;
    std::vector<double> values;
};

// Copies the first min(width, len) values of a result into its item's
// columns and NaN into the rest, so a row is complete once every item is
// placed, whatever the cells held before.
void place(const std::vector<double>& r, size_t width, double* cells) {
    const size_t n = std::min(width, r.size());
    std::copy_n(r.data(), n, cells);
    std::fill(cells + n, cells + width, std::numeric_limits<double>::quiet_NaN());
}

// Row i into its total_width cells: every plan item in plan order, on the
// thread that calls. `around(k, call)` runs item k's calculator by calling
// call(), which lets the timed batch read a clock on both sides of it and
// nothing else. Width-0 items are evaluated too and their values dropped.
template <class Around>
void eval_row(const BatchInput& in, Worker& w, size_t i,
              double* cells, Around&& around) {
    w.ctx.reset(window_of(in, i));
    for (size_t k = 0; k < in.plan.size(); ++k) {
        const PlanItem& item = in.plan[k];
        w.values.clear();
        around(k, [&] {
            if (item.calculator) run_calculator(item.calculator, item.params, w.ctx, w.values);
        });
        place(w.values, item.width, cells);
        cells += item.width;
        if (w.ctx.size() >= Context::kLongSeries) w.ctx.release_workspaces();
    }
}

// The StopRequest of one batch. Only the calling thread asks it, between two
// of its rows and no more often than every kPollInterval (asking takes the
// interpreter lock); once it has said stop, every thread skips the rows it
// has not started.
class Interruption {
public:
    explicit Interruption(const StopRequest& request)
        : request_(request), caller_(std::this_thread::get_id()),
          next_poll_(Clock::now() + kPollInterval) {}

    bool stopped() {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (!request_ || std::this_thread::get_id() != caller_) return false;
        const Clock::time_point now = Clock::now();
        if (now < next_poll_) return false;
        next_poll_ = now + kPollInterval;  // read and written by the calling thread only
        if (!request_()) return false;
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }

    void throw_if_stopped() const {
        if (stopped_.load(std::memory_order_relaxed)) throw BatchStopped();
    }

private:
    using Clock = std::chrono::steady_clock;
    // Short enough that Ctrl-C feels immediate, long enough that taking the
    // interpreter lock costs nothing measurable.
    static constexpr Clock::duration kPollInterval = std::chrono::milliseconds(50);

    const StopRequest& request_;
    const std::thread::id caller_;
    Clock::time_point next_poll_;
    std::atomic<bool> stopped_{false};
};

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

void run_batch_into(const BatchInput& in, uint64_t n_threads, std::span<double> out,
                    const StopRequest& stop) {
    if (out.size() != mul_sat(in.n_rows, in.total_width))
        throw InternalError("the result matrix does not have n_rows x total_width cells");
    Interruption interruption(stop);
    auto untimed = [](size_t, auto&& call) { call(); };
    auto run_rows = [&](Worker& w, size_t begin, size_t end) {
        for (size_t i = begin; i != end; ++i) {
            if (interruption.stopped()) return;
            eval_row(in, w, i, out.data() + i * in.total_width, untimed);
        }
    };
    // One row, or one thread asked for: the rows run on the calling thread
    // in order, as one task of a pool would run them, without the pool's
    // dispatch, which costs as much as a small row.
    if (in.n_rows == 1 || n_threads == 1) {
        Worker w;
        run_rows(w, 0, in.n_rows);
        interruption.throw_if_stopped();
        return;
    }
    tbb::enumerable_thread_specific<Worker> workers;
    // The calling thread takes part in the loop (it runs the root of the
    // range in the default pool, and holds the reserved slot of a dedicated
    // one), so it is between two of its own rows often enough to answer
    // an interrupt.
    auto rows = [&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, in.n_rows),
                          [&](const tbb::blocked_range<size_t>& r) {
                              run_rows(workers.local(), r.begin(), r.end());
                          });
    };
    std::shared_ptr<tbb::task_arena> pool;
    if (n_threads != 0 && n_threads < default_pool_size()) pool = pool_for(n_threads);
    if (pool)
        pool->execute(rows);
    else
        rows();
    interruption.throw_if_stopped();
}

std::vector<double> run_batch(const BatchInput& in, uint64_t n_threads, const StopRequest& stop) {
    std::vector<double> out = matrix_storage(in.n_rows, in.total_width);
    run_batch_into(in, n_threads, out, stop);
    return out;
}

TimedBatch run_batch_timed(const BatchInput& in, const StopRequest& stop) {
    TimedBatch res{matrix_storage(in.n_rows, in.total_width), std::vector<uint64_t>(in.plan.size(), 0)};
    Interruption interruption(stop);
    // Only the calculator call is timed, not the copy into the row.
    auto timed = [&](size_t k, auto&& call) {
        uint64_t t0 = monotonic_ns();
        call();
        uint64_t t1 = monotonic_ns();
        if (t1 > t0) res.nanos[k] += t1 - t0;  // wraps modulo 2^64
    };
    Worker w;
    for (size_t i = 0; i < in.n_rows && !interruption.stopped(); ++i)
        eval_row(in, w, i, res.matrix.data() + i * in.total_width, timed);
    interruption.throw_if_stopped();
    return res;
}

}  // namespace varlind
