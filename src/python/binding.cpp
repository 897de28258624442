/*
 * Turns the arguments of the module's fast-call functions into native values and validates them,
 * always with the interpreter lock held; every check that fails sets a Python exception and
 * returns false or nullptr. bind_args places positional and keyword arguments into a slot array,
 * to_array and to_out_matrix check NumPy arrays and expose their memory as spans, and PinnedArray
 * holds weak references so that memory stays put, or copies it. Parameter dicts become Params
 * through convert_value, and a ListCache shared across one call lets a list object seen again
 * reuse its first conversion. The offset and window checks validate row delimiters before the
 * engine reads them, and raise_current_exception maps C++ exceptions to Python ones.
 */
#include "python/binding.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "calculators/dispatch.hpp"

namespace varlind::py {

// Null until module initialisation creates the class; convert_dict and raise_current_exception
// raise it with PyErr_SetString.
PyObject* InternalFailure = nullptr;

namespace {

// Owned reference, released on scope exit.
struct Ref {
    // The owned reference, possibly null: Py_XDECREF in the destructor skips null.
    PyObject* p;
    explicit Ref(PyObject* o = nullptr) : p(o) {}
    // Copying is deleted so that each reference is released exactly once.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
    explicit operator bool() const { return p != nullptr; }
};

// Only called once a required slot is empty, so the list is never empty. Names join in CPython's
// style: one gives 'a', two give 'a' and 'b', and three give 'a', 'b', and 'c' (for i = 2, ", "
// and then "and ").
void set_missing_error(const char* fname, std::span<const char* const> names, size_t required,
                       PyObject** out) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < required; ++i)
        if (!out[i]) missing.push_back(names[i]);
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += (missing.size() > 2 ? ", " : " ");
        if (i > 0 && i + 1 == missing.size()) list += "and ";
        list += "'";
        list += missing[i];
        list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname,
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
}

// Describes an object that is not the expected array, for the conversion
// message after the argument prefix.
std::string describe(PyObject* obj) {
    // A non-array is described by its type name alone, for example "list".
    if (!PyArray_Check(obj)) return std::string(Py_TYPE(obj)->tp_name);
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    std::string dtype = "?";
    if (Ref r{PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)))}) {
        if (const char* s = PyUnicode_AsUTF8(r.p)) dtype = s;
    }
    // A failed str() or UTF-8 step leaves an error set; clearing it leaves the dtype as "?" and
    // lets the caller's TypeError stand alone.
    PyErr_Clear();
    return std::to_string(PyArray_NDIM(arr)) + "-dimensional array of dtype " + dtype;
}

// Checks the kind, one dimension, an equivalent type number, an item size equal to sizeof(T) and
// native or not-applicable byte order, then alignment. A non-contiguous array still passes, with
// contiguous false and an empty span, which require_contiguous later reports.
template <class T>
bool to_array(PyObject* obj, const char* argname, int typenum, const char* what,
              ArrayArg<T>& out) {
    bool ok = PyArray_Check(obj);
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (ok) {
        PyArray_Descr* d = PyArray_DESCR(arr);
        ok = PyArray_NDIM(arr) == 1 && PyArray_EquivTypenums(d->type_num, typenum) &&
             PyArray_ITEMSIZE(arr) == static_cast<npy_intp>(sizeof(T)) &&
             (d->byteorder == '=' || d->byteorder == '|' || PyArray_ISNBO(d->byteorder));
    }
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a one-dimensional %s array, got %s",
                     argname, what, describe(obj).c_str());
        return false;
    }
    if (!PyArray_ISALIGNED(arr)) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': the array's data are not aligned for %s reads", argname, what);
        return false;
    }
    out.contiguous = PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr);
    auto n = static_cast<size_t>(PyArray_DIM(arr, 0));
    // Strided data are never exposed: the engine reads the span as packed items, so only a
    // contiguous array gets its data pointer.
    out.data = out.contiguous ? std::span<const T>(static_cast<const T*>(PyArray_DATA(arr)), n)
                              : std::span<const T>();
    return true;
}

// Outcome of one conversion attempt of a user object. A failed attempt is
// normally swallowed (the value just is not of that kind), but running out
// of memory, or an interrupt or exit request raised by user code, must not
// be mistaken for that.
enum class Attempt { Ok, Failed, Error };

// Takes the pending error. A MemoryError, or anything not derived from Exception
// (KeyboardInterrupt, SystemExit), is put back and ends the call. Any other error is dropped with
// its three references, and the value is just not of that kind.
Attempt failed_attempt() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const bool fatal = PyErr_GivenExceptionMatches(type, PyExc_MemoryError) ||
                       !PyErr_GivenExceptionMatches(type, PyExc_Exception);
    if (fatal) {
        PyErr_Restore(type, value, tb);
        return Attempt::Error;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return Attempt::Failed;
}

// Item -> int64 through its integer conversion (__index__).
Attempt try_int(PyObject* item, int64_t& out) {
    // PyNumber_Index goes through __index__, so a float fails here while an int-like object such
    // as a NumPy integer succeeds.
    Ref idx{PyNumber_Index(item)};
    if (!idx) return failed_attempt();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.p, &overflow);
    // An int beyond int64 sets no error here; it counts as a failed attempt, so a list with one
    // falls through to floats.
    if (overflow != 0) return Attempt::Failed;
    // A real value of -1 is valid, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) return failed_attempt();
    out = v;
    return Attempt::Ok;
}

// Item -> double through its float conversion.
Attempt try_float(PyObject* item, double& out) {
    // -1.0 is a valid result, so a failure shows only as a pending error.
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return failed_attempt();
    out = v;
    return Attempt::Ok;
}

// Every item of a snapshot tuple as an int64, or as a double.
template <class T, class Conv>
Attempt all_items(PyObject* tuple, Conv conv, std::vector<T>& out) {
    // The tuple is a snapshot, so borrowed items stay alive and the length stays fixed while conv
    // runs user code. The first non-Ok result is returned with out partly filled.
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        T v;
        if (Attempt a = conv(PyTuple_GET_ITEM(tuple, i), v); a != Attempt::Ok) return a;
        out.push_back(v);
    }
    return Attempt::Ok;
}

template <class T>
PVal shared_list(std::vector<T>&& v) {
    // Held as a shared_ptr to a const vector, so each copy of the PVal, such as one served from
    // ListCache, shares one native vector.
    return SharedList<T>(std::make_shared<const std::vector<T>>(std::move(v)));
}

// A list, tuple or other sequence: integers if every item converts to one,
// else doubles if every item converts to one, else an empty float list (a
// list or tuple) or Null (another sequence). False with a Python error only
// for the failures that end the whole call.
bool sequence_value(PyObject* seq, bool list_or_tuple, PVal& out) {
    // A sequence whose items convert neither way gives an empty float list for a list or tuple,
    // and None for any other sequence.
    const PVal fallback = list_or_tuple ? shared_list(std::vector<double>{}) : PVal(std::monostate{});
    Ref snap{PySequence_Tuple(seq)};  // a snapshot: conversions may run user code
    if (!snap) {
        // For example, a __len__ or __iter__ raising ValueError gives the fallback; a MemoryError
        // or KeyboardInterrupt aborts.
        if (failed_attempt() == Attempt::Error) return false;
        out = fallback;
        return true;
    }
    // Only lists and tuples try integers first; other sequences go straight to floats. [1, 2]
    // gives int64 {1, 2}. [1, 2.5] fails on 2.5 under __index__ and gives doubles {1.0, 2.5}. [1,
    // "a"] fails both ways and gives the empty float list.
    if (list_or_tuple) {
        std::vector<int64_t> ints;
        Attempt a = all_items(snap.p, try_int, ints);
        if (a == Attempt::Error) return false;
        if (a == Attempt::Ok) {  // the empty sequence included
            out = shared_list(std::move(ints));
            return true;
        }
    }
    std::vector<double> floats;
    Attempt a = all_items(snap.p, try_float, floats);
    if (a == Attempt::Error) return false;
    out = a == Attempt::Ok ? shared_list(std::move(floats)) : fallback;
    return true;
}

// One parameter value; false with a Python error for the few conversions
// that fail the whole call.
bool convert_value(PyObject* v, ListCache& cache, PVal& out) {
    // The order matters: bool is tested before int because bool subclasses int, and str before the
    // sequence tests because str is a sequence.
    if (v == Py_None) {
        out = std::monostate{};
    } else if (PyBool_Check(v)) {
        out = (v == Py_True);
    } else if (PyLong_Check(v)) {
        // Unlike try_int, an exact int out of int64 range is an OverflowError that fails the whole
        // call.
        long long i = PyLong_AsLongLong(v);
        if (i == -1 && PyErr_Occurred()) return false;
        out = static_cast<int64_t>(i);
    } else if (PyFloat_Check(v)) {
        out = PyFloat_AS_DOUBLE(v);
    } else if (PyUnicode_Check(v)) {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &len);
        if (!s) return false;
        out = std::string(s, static_cast<size_t>(len));
    } else if (const PVal* seen = cache.find(v)) {
        out = *seen;
    } else if (PyTuple_Check(v) || PyList_Check(v)) {
        if (!sequence_value(v, true, out)) return false;
        cache.remember(v, out);
    } else {
        // Any other object tries __index__, then float conversion, then sequence conversion; an
        // object matching none becomes None.
        int64_t i;
        double f;
        Attempt a = try_int(v, i);
        if (a == Attempt::Ok) {
            out = i;
            return true;
        }
        if (a == Attempt::Error) return false;
        a = try_float(v, f);
        if (a == Attempt::Ok) {
            out = f;
            return true;
        }
        if (a == Attempt::Error) return false;
        if (PySequence_Check(v) && !PyUnicode_Check(v)) {
            if (!sequence_value(v, false, out)) return false;
            cache.remember(v, out);
        } else {
            out = std::monostate{};
        }
    }
    return true;
}

// Every key must be a str. With keys, each name is appended in dict iteration order.
bool convert_dict(PyObject* dict, ListCache& cache, Params& out,
                  std::vector<std::string>* keys) {
    const Py_ssize_t size = PyDict_Size(dict);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        // New references keep the key and value alive if converting the value runs user code that
        // deletes this entry from the dict.
        Ref key{Py_NewRef(k)}, value{Py_NewRef(v)};
        if (!PyUnicode_Check(key.p)) {
            PyErr_Format(PyExc_TypeError, "parameter keys must be str, not %.200s",
                         Py_TYPE(key.p)->tp_name);
            return false;
        }
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(key.p, &len);
        if (!s) return false;
        std::string name(s, static_cast<size_t>(len));
        PVal val;
        if (!convert_value(value.p, cache, val)) return false;
        // PyDict_Next may not continue over a dict that a conversion resized, so a size change
        // ends the call with InternalFailure. Only the size is compared.
        if (PyDict_Size(dict) != size) {
            PyErr_SetString(InternalFailure, "a parameter dict changed size while it was converted");
            return false;
        }
        if (keys) keys->push_back(name);
        out.insert(std::move(name), std::move(val));
    }
    return true;
}

}  // namespace

// Mirrors CPython's argument binding for fast calls: args holds nargs positional values followed
// by one value per name in kwnames.
bool bind_args(const char* fname, std::span<const char* const> names, size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
               size_t positional) {
    const size_t total = names.size();
    // Clamping makes the default SIZE_MAX mean that every parameter is positional-or-keyword.
    positional = std::min(positional, total);
    for (size_t i = 0; i < total; ++i) out[i] = nullptr;
    // Two message forms. Required 3 and positional 3 with 4 given: "takes 3 positional arguments
    // but 4 were given". Required 4 and positional 5 (extract_windows) with 6 given: "takes from 4
    // to 5 positional arguments but 6 were given".
    if (static_cast<size_t>(nargs) > positional) {
        if (required == positional)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                         fname, positional, nargs);
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zu to %zu positional arguments but %zd were given", fname,
                         required, positional, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, j);
        size_t slot = total;
        for (size_t i = 0; i < total; ++i) {
            // A linear scan by exact name; a keyword matching no name is rejected, never ignored.
            if (PyUnicode_CompareWithASCIIString(kw, names[i]) == 0) {
                slot = i;
                break;
            }
        }
        if (slot == total) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kw);
            return false;
        }
        // A slot already filled, by position or by an earlier keyword, is a duplicate.
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                         names[slot]);
            return false;
        }
        out[slot] = args[nargs + j];
    }
    // Only the first required names are checked, so parameters without defaults must come first in
    // names.
    for (size_t i = 0; i < required; ++i) {
        if (!out[i]) {
            set_missing_error(fname, names, required, out);
            return false;
        }
    }
    return true;
}

bool to_f64_array(PyObject* obj, const char* argname, ArrayArg<double>& out) {
    return to_array(obj, argname, NPY_DOUBLE, "float64", out);
}

bool to_i64_array(PyObject* obj, const char* argname, ArrayArg<int64_t>& out) {
    return to_array(obj, argname, NPY_INT64, "int64", out);
}

// weakrefs_ owns one reference per weak reference, released here under the lock.
PinnedArray::~PinnedArray() {
    for (PyObject* w : weakrefs_) Py_DECREF(w);
}

// Walks the array and then each base that is itself an array, stopping at a non-array base or
// null, so the buffer actually owning the memory is pinned as well.
bool PinnedArray::hold(PyObject* array, bool copy_allowed) {
    // Set first; a later link that cannot be referenced weakly turns it back to false, and the
    // references already taken are kept until destruction.
    held_ = true;
    for (PyObject* a = array; a && PyArray_Check(a);
         a = PyArray_BASE(reinterpret_cast<PyArrayObject*>(a))) {
        PyObject* w = PyWeakref_NewRef(a, nullptr);
        if (!w) {
            // A MemoryError always fails. So does any failure without copy_allowed, since an
            // output matrix cannot be replaced by a copy.
            if (!copy_allowed || PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
            PyErr_Clear();
            held_ = false;
            return true;
        }
        try {
            weakrefs_.push_back(w);
        } catch (const std::bad_alloc&) {
            Py_DECREF(w);
            PyErr_NoMemory();
            return false;
        }
    }
    return true;
}

// The copy lives in copy_, so the returned span stays valid as long as the pin.
std::span<const double> PinnedArray::keep(std::span<const double> data) {
    if (held_) return data;
    copy_.assign(data.begin(), data.end());
    return copy_;
}

// The same dtype, size and byte-order checks as to_array, but two-dimensional, and here a
// non-C-contiguous or read-only array is rejected outright, since the engine writes rows straight
// into cells.
bool to_out_matrix(PyObject* obj, const char* argname, OutMatrix& out) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    bool ok = PyArray_Check(obj);
    if (ok) {
        PyArray_Descr* d = PyArray_DESCR(arr);
        ok = PyArray_NDIM(arr) == 2 && PyArray_EquivTypenums(d->type_num, NPY_DOUBLE) &&
             PyArray_ITEMSIZE(arr) == static_cast<npy_intp>(sizeof(double)) &&
             (d->byteorder == '=' || d->byteorder == '|' || PyArray_ISNBO(d->byteorder));
    }
    if (!ok) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': expected a two-dimensional float64 array, got %s", argname,
                     describe(obj).c_str());
        return false;
    }
    if (!PyArray_ISALIGNED(arr)) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': the array's data are not aligned for float64 writes", argname);
        return false;
    }
    if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': the array is not C-contiguous", argname);
        return false;
    }
    if (!PyArray_ISWRITEABLE(arr)) {
        PyErr_Format(PyExc_ValueError, "argument '%s': the array is read-only", argname);
        return false;
    }
    out.rows = PyArray_DIM(arr, 0);
    out.cols = PyArray_DIM(arr, 1);
    // cells spans rows * cols doubles in row-major order.
    out.cells = std::span<double>(static_cast<double*>(PyArray_DATA(arr)),
                                  static_cast<size_t>(PyArray_SIZE(arr)));
    return true;
}

// For example, rows 3 and cols 2 against an expected 3 x 5 raise "expected shape (3, 5), got (3,
// 2)".
bool check_out_shape(const OutMatrix& out, const char* argname, size_t n_rows, size_t n_cols) {
    if (static_cast<size_t>(out.rows) == n_rows && static_cast<size_t>(out.cols) == n_cols)
        return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': expected shape (%zu, %zu), got (%zd, %zd)",
                 argname, n_rows, n_cols, static_cast<Py_ssize_t>(out.rows),
                 static_cast<Py_ssize_t>(out.cols));
    return false;
}

bool check_disjoint(const OutMatrix& out, const char* argname, PyObject* input,
                    const char* input_name) {
    auto* arr = reinterpret_cast<PyArrayObject*>(input);
    // Both ranges are half-open byte ranges [lo, hi); the input is contiguous as accepted, so its
    // bytes form one range.
    const auto lo = reinterpret_cast<uintptr_t>(PyArray_BYTES(arr));
    const uintptr_t hi = lo + static_cast<uintptr_t>(PyArray_NBYTES(arr));
    const auto out_lo = reinterpret_cast<uintptr_t>(out.cells.data());
    const uintptr_t out_hi = out_lo + out.cells.size_bytes();
    // An empty range overlaps nothing. Input [1000, 1080) and out [1080, 1160) touch but are
    // disjoint, because hi <= out_lo.
    if (lo == hi || out_lo == out_hi || hi <= out_lo || out_hi <= lo) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': the array shares memory with '%s'", argname,
                 input_name);
    return false;
}

bool require_list(PyObject* obj, const char* argname) {
    // A list subclass passes too.
    if (PyList_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a list, got %.200s", argname,
                 Py_TYPE(obj)->tp_name);
    return false;
}

// Keys are object addresses; the references taken in remember keep the addresses from being reused
// while the cache lives.
const PVal* ListCache::find(PyObject* obj) const {
    auto it = seen_.find(obj);
    return it == seen_.end() ? nullptr : &it->second;
}

void ListCache::remember(PyObject* obj, const PVal& value) {
    // The reference keeps the object alive, so its address cannot be reused
    // by another object during the call.
    seen_.emplace(Py_NewRef(obj), value);
}

// Releases the reference remember took on each object.
ListCache::~ListCache() {
    for (auto& entry : seen_) Py_DECREF(entry.first);
}

namespace {

bool convert_sets(PyObject* list, ListCache& cache, std::vector<Params>& out,
                  std::vector<std::vector<std::string>>* keys) {
    out.clear();
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    // Re-read the size each step: a conversion method may shrink the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        // A new reference keeps the entry alive if a conversion removes it from the list.
        Ref item{Py_NewRef(PyList_GET_ITEM(list, i))};
        if (!PyDict_Check(item.p)) {
            PyErr_SetString(PyExc_ValueError, "each parameter entry must be a dict");
            return false;
        }
        Params p;
        // One key list per set, appended before conversion, so keys stays parallel to the sets of
        // the whole plan.
        if (keys) keys->emplace_back();
        if (!convert_dict(item.p, cache, p, keys ? &keys->back() : nullptr)) return false;
        out.push_back(std::move(p));
    }
    return true;
}

}  // namespace

// A fresh cache per call: identity sharing never outlives this conversion.
bool params_from_list(PyObject* list, std::vector<Params>& out) {
    ListCache cache;
    return convert_sets(list, cache, out, nullptr);
}

// One cache serves every plan item, so a list shared by the sets of several calculators is
// converted once. keys is cleared once here, and convert_sets appends to it for each item.
bool plan_from_list(PyObject* list, std::vector<PlanItem>& out,
                    std::vector<std::vector<std::string>>* keys) {
    out.clear();
    if (keys) keys->clear();
    ListCache cache;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref entry{Py_NewRef(PyList_GET_ITEM(list, i))};
        if (!PyTuple_Check(entry.p)) {
            PyErr_SetString(PyExc_ValueError, "plan entries must be (name, [params]) tuples");
            return false;
        }
        Py_ssize_t len = PyTuple_GET_SIZE(entry.p);
        // Missing elements raise the IndexError that tuple indexing would raise. The name is
        // checked before the second element, so ("x",) fails on the parameter list, while (1,)
        // fails on the name first.
        if (len < 1) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        PyObject* name = PyTuple_GET_ITEM(entry.p, 0);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "plan names must be str, not %.200s",
                         Py_TYPE(name)->tp_name);
            return false;
        }
        Py_ssize_t nlen = 0;
        const char* s = PyUnicode_AsUTF8AndSize(name, &nlen);
        if (!s) return false;
        PlanItem item;
        item.name.assign(s, static_cast<size_t>(nlen));
        item.calculator = find_calculator(item.name);
        if (len < 2) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        PyObject* plist = PyTuple_GET_ITEM(entry.p, 1);
        if (!PyList_Check(plist)) {
            PyErr_SetString(PyExc_ValueError, "plan parameters must be a list");
            return false;
        }
        if (!convert_sets(plist, cache, item.params, keys)) return false;
        // An item's width is its number of parameter sets; PlanArg::convert adds these widths up
        // for the plan.
        item.width = item.params.size();
        out.push_back(std::move(item));
    }
    return true;
}

// offsets must be non-empty, as offsets[0] and back() are read; OffsetRows::take calls this only
// with at least two. For 7 values, [0, 3, 3, 7] passes (row 1 is empty), [0, 5, 4] fails "found 4
// after 5", and [0, 8] fails because it ends at 8.
bool check_offsets(size_t n_values, std::span<const int64_t> offsets) {
    if (offsets[0] < 0) {
        PyErr_Format(PyExc_ValueError, "offsets must be non-negative, found %lld",
                     static_cast<long long>(offsets[0]));
        return false;
    }
    for (size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) {
            PyErr_Format(PyExc_ValueError, "offsets must be non-decreasing, found %lld after %lld",
                         static_cast<long long>(offsets[i]), static_cast<long long>(offsets[i - 1]));
            return false;
        }
    }
    int64_t last = offsets.back();
    // Here last >= offsets[0] >= 0, so the unsigned cast keeps its value.
    if (static_cast<uint64_t>(last) > n_values) {
        PyErr_Format(PyExc_ValueError, "offsets end at %lld but only %zu values were given",
                     static_cast<long long>(last), n_values);
        return false;
    }
    return true;
}

bool check_window_counts(size_t n_starts, size_t n_stops) {
    if (n_starts == n_stops) return true;
    PyErr_Format(PyExc_ValueError, "starts and stops must have the same length, found %zu and %zu",
                 n_starts, n_stops);
    return false;
}

// stops must be at least as long as starts, which check_window_counts makes sure of first. For 10
// values, start 2 with stop 12 fails "stops[0] = 12 exceeds len(values) = 10".
bool check_windows(size_t n_values, std::span<const int64_t> starts,
                   std::span<const int64_t> stops) {
    for (size_t i = 0; i < starts.size(); ++i) {
        const auto start = static_cast<long long>(starts[i]), stop = static_cast<long long>(stops[i]);
        if (start < 0) {
            PyErr_Format(PyExc_ValueError, "starts[%zu] = %lld is negative", i, start);
            return false;
        }
        if (start > stop) {
            PyErr_Format(PyExc_ValueError, "starts[%zu] = %lld > stops[%zu] = %lld", i, start, i,
                         stop);
            return false;
        }
        // stop >= start >= 0 here, so the comparison is between sizes.
        if (static_cast<uint64_t>(stop) > n_values) {
            PyErr_Format(PyExc_ValueError, "stops[%zu] = %lld exceeds len(values) = %zu", i, stop,
                         n_values);
            return false;
        }
    }
    return true;
}

// The bare throw rethrows the exception being handled, so this must run inside a catch block.
// bad_alloc and length_error come before std::exception, from which both derive, so that a vector
// grown past its maximum size is reported as running out of memory.
void raise_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(InternalFailure, e.what());
    } catch (...) {
        PyErr_SetString(InternalFailure, "unknown internal failure");
    }
}

}  // namespace varlind::py
