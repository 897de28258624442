// The binding layer: argument binding for the fast-call functions, array
// acceptance, parameter-set and plan conversion, offsets and window
// validation, and the mapping of C++ failures to Python exceptions.
// Everything here runs with the interpreter lock held.
#pragma once

#include "python/numpy_api.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/calculator.hpp"

namespace varlind::py {

// The module's exception class for internal failures (BaseException).
extern PyObject* InternalFailure;

// Binds fast-call arguments to the parameters `names` (the first
// `required` of them without default; those from `positional` on are
// keyword-only, the others positional-or-keyword). Unfilled optional slots
// are left nullptr. Raises CPython-style TypeErrors naming `fname`.
bool bind_args(const char* fname, std::span<const char* const> names, size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
               size_t positional = SIZE_MAX);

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

// Keeps the memory of an array in place while the interpreter lock is
// released and other threads run: NumPy will not resize (reallocate) an
// array that has a weak reference, so one is taken on the array and on every
// array whose memory it views. Destroy it with the interpreter lock held.
//
// Hold the array first and read its data pointer and length afterwards:
// making a weak reference may run the garbage collector, and with it
// finalisers, which are Python code that could resize the array.
class PinnedArray {
public:
    PinnedArray() = default;
    PinnedArray(const PinnedArray&) = delete;
    PinnedArray& operator=(const PinnedArray&) = delete;
    ~PinnedArray();

    // Takes the weak references. False with the Python error when one cannot
    // be had, except that, with `copy_allowed`, an array that cannot be
    // referenced weakly (not a MemoryError) is noted and left to `keep`.
    bool hold(PyObject* array, bool copy_allowed);

    // What the engine may read until the pin is destroyed: `data` itself,
    // read after `hold`, or a copy of it when the array could not be held.
    // Throws std::bad_alloc when the copy cannot be made.
    std::span<const double> keep(std::span<const double> data);

private:
    std::vector<PyObject*> weakrefs_;
    std::vector<double> copy_;
    bool held_ = false;
};

// A result matrix the caller hands in: a two-dimensional, C-contiguous,
// aligned, writable, native-endian float64 array, written in place.
struct OutMatrix {
    std::span<double> cells;
    npy_intp rows = 0, cols = 0;
};

// Accepts such an array; otherwise a TypeError (kind, dtype, layout) or a
// ValueError (read-only) prefixed "argument 'NAME': ".
bool to_out_matrix(PyObject* obj, const char* argname, OutMatrix& out);

// ValueError naming both shapes unless the matrix is n_rows x n_cols.
bool check_out_shape(const OutMatrix& out, const char* argname, size_t n_rows, size_t n_cols);

// ValueError unless the matrix and the input array `input` (contiguous, as
// accepted) occupy disjoint bytes. Compares the byte ranges themselves, so
// two views of one buffer are told apart exactly when they overlap.
bool check_disjoint(const OutMatrix& out, const char* argname, PyObject* input,
                    const char* input_name);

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

// Python plan list -> plan items. With `keys`, also the keys of every
// parameter set, in dict order, one entry per set of the whole plan.
bool plan_from_list(PyObject* list, std::vector<PlanItem>& out,
                    std::vector<std::vector<std::string>>* keys = nullptr);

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
