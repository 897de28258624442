#include "base/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>

#include "base/checked.hpp"

namespace varlind {
namespace {

std::atomic<uint64_t> g_reserved{0};

// The most all reservations together may hold: physical memory, and no
// more than one array can span.
uint64_t reservation_limit() {
    static const uint64_t limit = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGE_SIZE);
        const uint64_t physical =
            pages > 0 && page > 0
                ? mul_sat(static_cast<uint64_t>(pages), static_cast<uint64_t>(page))
                : std::numeric_limits<uint64_t>::max();
        return std::min<uint64_t>(physical, PTRDIFF_MAX);
    }();
    return limit;
}

// Requests from this size on are also compared with the memory available
// now; reading it costs a small file read, nothing beside such an
// allocation.
constexpr uint64_t kCheckAvailableFrom = uint64_t{1} << 28;  // 256 MiB

// MemAvailable of /proc/meminfo: what can still be allocated without
// swapping, reclaimable caches included. Nothing where it cannot be read.
std::optional<uint64_t> available_memory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return std::nullopt;
    std::optional<uint64_t> bytes;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            bytes = mul_sat(kib, 1024);
            break;
        }
    }
    std::fclose(f);
    return bytes;
}

}  // namespace

MemoryReservation::MemoryReservation(uint64_t bytes) : bytes_(bytes) {
    const uint64_t limit = reservation_limit();
    // The total never passes the limit, not even for a moment, so a refused
    // request cannot make another one fail.
    uint64_t held = g_reserved.load(std::memory_order_relaxed);
    do {
        if (bytes > limit - held) throw std::bad_alloc();
    } while (!g_reserved.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    // Memory that other processes hold is not on the account. The available
    // figure already excludes what earlier reservations have touched, so
    // the request alone is compared with it.
    if (bytes >= kCheckAvailableFrom) {
        const std::optional<uint64_t> available = available_memory();
        if (available && bytes > *available) {
            g_reserved.fetch_sub(bytes, std::memory_order_relaxed);
            throw std::bad_alloc();
        }
    }
}

MemoryReservation::~MemoryReservation() { g_reserved.fetch_sub(bytes_, std::memory_order_relaxed); }

}  // namespace varlind
