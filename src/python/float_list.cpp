// The Python list of a result vector or matrix.
#include "python/binding.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace varlind::py {
namespace {

// The float objects put into one list, by bit pattern: a direct-mapped table
// whose slot is chosen by a multiplicative hash of the bits and holds the
// last float made for a pattern of that slot. A repeat of a recent value
// costs an increment instead of an allocation (and later a deallocation).
// The slots borrow their objects from the list, which keeps them alive for
// as long as the table lives. Keying on the bits, not on the value, keeps
// -0.0 apart from 0.0 and every NaN payload apart from the others, so each
// cell reads back exactly what was computed.
class RecentFloats {
public:
    // Sized to the cells, up to 4096 slots: enough to keep a matrix row's
    // worth of values and the NaN, 0 and 1 that every row repeats, small
    // enough to stay in the near caches.
    explicit RecentFloats(size_t cells)
        : shift_(64 - std::clamp<int>(std::bit_width(cells), 6, 12)),
          slots_(size_t{1} << (64 - shift_)) {}

    // A new reference to a float of exactly v's bits, which the caller hands
    // to the list; nullptr with MemoryError set when none can be made.
    PyObject* get(double v) {
        const auto bits = std::bit_cast<uint64_t>(v);
        Slot& s = slots_[(bits * 0x9e3779b97f4a7c15u) >> shift_];
        if (s.object && s.bits == bits) return Py_NewRef(s.object);
        PyObject* f = PyFloat_FromDouble(v);
        if (f) s = Slot{bits, f};
        return f;
    }

private:
    struct Slot {
        uint64_t bits = 0;
        PyObject* object = nullptr;  // borrowed from the list
    };
    int shift_;
    std::vector<Slot> slots_;
};

// Below this many cells (the values of one call of one calculator) the
// table would cost more than the allocations it saves.
constexpr size_t kShareFrom = 64;

}  // namespace

PyObject* float_list(std::span<const double> v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    std::optional<RecentFloats> recent;
    // The table is an optimisation: without memory for it, share nothing
    // (no C++ exception may leave this function for the interpreter).
    if (v.size() >= kShareFrom) {
        try {
            recent.emplace(v.size());
        } catch (const std::bad_alloc&) {
        }
    }
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* f = recent ? recent->get(v[i]) : PyFloat_FromDouble(v[i]);
        if (!f) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
    }
    return list;
}

}  // namespace varlind::py
