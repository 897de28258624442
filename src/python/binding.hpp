// The binding layer: argument binding for the fast-call functions, array
// acceptance, parameter-set and plan conversion, offsets and window
// validation, and the mapping of C++ failures to Python exceptions.
// Everything here runs with the interpreter lock held.
#pragma once

#include "python/numpy_api.hpp"

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/calculator.hpp"

namespace varlind::py {

// The module's exception class for internal failures (BaseException).
extern PyObject* InternalFailure;

// Binds fast-call arguments to the positional-or-keyword parameters
// `names` (the first `required` of them without default). Unfilled
// optional slots are left nullptr. Raises CPython-style TypeErrors naming
// `fname`.
bool bind_args(const char* fname, std::span<const char* const> names, size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// A one-dimensional array read in place.
template <class T>
struct ArrayArg {
    std::span<const T> data;
    bool contiguous = false;
};

// Accepts a one-dimensional, aligned, native-endian float64 (int64) array;
// otherwise a TypeError prefixed "argument 'NAME': ".
bool to_f64_array(PyObject* obj, const char* argname, ArrayArg<double>& out);
bool to_i64_array(PyObject* obj, const char* argname, ArrayArg<int64_t>& out);

// Sets TypeError "The given array is not contiguous" and returns false
// unless the array is contiguous.
template <class T>
bool require_contiguous(const ArrayArg<T>& a) {
    if (a.contiguous) return true;
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
    return false;
}

// Keeps the memory of a float64 array in place while the interpreter lock is
// released and other threads run: NumPy will not resize (reallocate) an
// array that has a weak reference, so one is taken on the array and on every
// array whose memory it views. An array that cannot be referenced weakly is
// copied instead. `data` is what the engine may read until the pin is
// destroyed, which must happen with the interpreter lock held.
class PinnedArray {
public:
    PinnedArray() = default;
    PinnedArray(const PinnedArray&) = delete;
    PinnedArray& operator=(const PinnedArray&) = delete;
    ~PinnedArray();

    // False with MemoryError set when neither a weak reference nor a copy
    // can be had.
    bool pin(PyObject* array, std::span<const double> data);
    std::span<const double> data() const noexcept { return data_; }

private:
    std::vector<PyObject*> weakrefs_;
    std::vector<double> copy_;
    std::span<const double> data_;
};

// `obj` must be a list (or subclass); otherwise the prefixed TypeError.
bool require_list(PyObject* obj, const char* argname);

// Converted list values of one call, by object: a list referenced by many
// parameter sets is converted once and its native copy shared. Holds a
// reference to each object; destroy it with the interpreter lock held.
class ListCache {
public:
    ListCache() = default;
    ListCache(const ListCache&) = delete;
    ListCache& operator=(const ListCache&) = delete;
    ~ListCache();
    const PVal* find(PyObject* obj) const;
    void remember(PyObject* obj, const PVal& value);

private:
    std::unordered_map<PyObject*, PVal> seen_;
};

// Python list of dicts -> parameter sets.
bool params_from_list(PyObject* list, std::vector<Params>& out);
bool params_from_list(PyObject* list, ListCache& cache, std::vector<Params>& out);

// Python plan list -> plan items.
bool plan_from_list(PyObject* list, std::vector<PlanItem>& out);

// ValueError unless the offsets delimit series inside n_values values.
bool check_offsets(size_t n_values, std::span<const int64_t> offsets);

// ValueError unless there are as many window starts as stops.
bool check_window_counts(size_t n_starts, size_t n_stops);

// ValueError naming the first window, by index, that is not a range
// 0 <= start <= stop <= n_values.
bool check_windows(size_t n_values, std::span<const int64_t> starts,
                   std::span<const int64_t> stops);

// New Python list of floats (nullptr with MemoryError set on failure).
// Cells of the same bit pattern may share one float object (floats are
// immutable, and NaN payloads and the sign of zero are kept): feature
// matrices repeat NaN, 0 and 1 and small counts over and over.
PyObject* float_list(std::span<const double> v);

// Translates the C++ exception in flight into the Python exception:
// std::bad_alloc / std::length_error -> MemoryError, anything else ->
// InternalFailure with its text. Call from a catch block, lock held.
void raise_current_exception();

}  // namespace varlind::py
