// A process-wide account of the working memory that calculators size by a
// caller's parameter (a transform matrix of "n" rows, a design of order
// "k"). The kernel overcommits: an allocation larger than the memory that
// can back it succeeds, and the process is killed once its pages are
// touched. Such a calculator therefore reserves its bytes first, and the
// reservations of every thread add up in one counter, so two workers that
// each ask for 60 % of the machine cannot both pass.
#pragma once

#include <cstdint>

namespace varlind {

// Holds `bytes` of the account from construction to destruction. Throws
// std::bad_alloc (a MemoryError for the caller) before anything is
// allocated when the reservations held would then exceed this machine's
// physical memory (or the size of one array), or when a large request
// exceeds the memory available at this moment.
class MemoryReservation {
public:
    explicit MemoryReservation(uint64_t bytes);
    ~MemoryReservation();
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

private:
    uint64_t bytes_;
};

}  // namespace varlind
