// Module initialisation, the function table with its documentation, and the
// Python-facing bodies of the seven functions.
#define VARLIND_IMPORT_NUMPY
#include "python/numpy_api.hpp"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "engine/batch.hpp"
#include "python/binding.hpp"
#include "python/plan.hpp"
#include "calculators/calculators.hpp"
#include "calculators/dispatch.hpp"

namespace varlind::py {
namespace {

// The package version, handed over by the build (CMakeLists.txt).
constexpr const char* kVersion = VARLIND_VERSION;

PyObject* tuple_steal(std::initializer_list<PyObject*> items) {
    for (PyObject* o : items) {
        if (!o) {
            for (PyObject* p : items) Py_XDECREF(p);
            return nullptr;
        }
    }
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) {
        for (PyObject* p : items) Py_DECREF(p);
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, o);
    return t;
}

bool text_arg(PyObject* obj, const char* argname, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %.200s", argname,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!s) return false;
    out = std::string_view(s, static_cast<size_t>(len));
    return true;
}

PyObject* compute_feature(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "x", "params"};
    PyObject* a[3];
    if (!bind_args("compute_feature", names, 3, args, nargs, kwnames, a)) return nullptr;
    std::string_view name;
    ArrayArg<double> x;
    if (!text_arg(a[0], "name", name) || !to_f64_array(a[1], "x", x) ||
        !require_list(a[2], "params") || !require_contiguous(x))
        return nullptr;
    try {
        std::vector<Params> params;
        if (!params_from_list(a[2], params)) return nullptr;
        // The conversion may have run Python code that changed the array:
        // read it again, with the same checks.
        if (!to_f64_array(a[1], "x", x) || !require_contiguous(x)) return nullptr;
        auto r = compute(name, x.data, params);
        if (!r) Py_RETURN_NONE;
        return float_list(*r);
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

PyObject* compute_linear_trend_timewise(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const char* const names[] = {"hours", "x", "params"};
    PyObject* a[3];
    if (!bind_args("compute_linear_trend_timewise", names, 3, args, nargs, kwnames, a))
        return nullptr;
    ArrayArg<double> hours, x;
    if (!to_f64_array(a[0], "hours", hours) || !to_f64_array(a[1], "x", x) ||
        !require_list(a[2], "params"))
        return nullptr;
    try {
        std::vector<Params> params;
        if (!params_from_list(a[2], params)) return nullptr;
        // Read the arrays after the conversion, which may have run Python code.
        if (!to_f64_array(a[0], "hours", hours) || !to_f64_array(a[1], "x", x) ||
            !require_contiguous(hours) || !require_contiguous(x))
            return nullptr;
        return float_list(calc::linear_trend_timewise(hours.data, x.data, params));
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

PyObject* implemented_calculators(PyObject*, PyObject*) {
    try {
        std::vector<double> probe(64);
        for (size_t i = 0; i < probe.size(); ++i) probe[i] = std::sin(0.7 * static_cast<double>(i));
        const std::vector<Params> one_empty_set(1);
        PyObject* out = PyList_New(0);
        if (!out) return nullptr;
        for (std::string_view name : candidate_names()) {
            if (!compute(name, probe, one_empty_set)) continue;
            PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
            if (!s || PyList_Append(out, s) < 0) {
                Py_XDECREF(s);
                Py_DECREF(out);
                return nullptr;
            }
            Py_DECREF(s);
        }
        return out;
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

// The plan of a batch call: a Plan, used as it is, or a list, converted for
// this call only.
class PlanArg {
public:
    explicit PlanArg(PyObject* obj) : obj_(obj) {}

    // The type check of binding: a list or, where `prepared_ok`, a Plan;
    // otherwise the prefixed TypeError.
    bool bind(bool prepared_ok) {
        if (prepared_ok && is_plan(obj_)) {
            items_ = plan_items(obj_);
            width_ = plan_width(obj_);
            converted_ = true;
            return true;
        }
        if (!prepared_ok) return require_list(obj_, "plan");
        if (PyList_Check(obj_)) return true;
        PyErr_Format(PyExc_TypeError, "argument 'plan': expected a list or a Plan, got %.200s",
                     Py_TYPE(obj_)->tp_name);
        return false;
    }

    // Whether reading the plan may still run Python code.
    bool pending() const { return !converted_; }

    // A list into plan items (conversion methods may run Python code); a
    // Plan is ready already.
    bool convert() {
        if (converted_) return true;
        if (!plan_from_list(obj_, owned_)) return false;
        items_ = owned_;
        for (const PlanItem& item : owned_) width_ += item.width;
        converted_ = true;
        return true;
    }

    // Frees a converted list once the engine is done with it, before the
    // Python result is built. (A Plan's items are the Plan's.)
    void release() {
        items_ = {};
        std::vector<PlanItem>().swap(owned_);
    }

    std::span<const PlanItem> items() const { return items_; }
    size_t width() const { return width_; }

private:
    PyObject* obj_;  // borrowed: the caller's arguments outlive the call
    std::vector<PlanItem> owned_;
    std::span<const PlanItem> items_;
    size_t width_ = 0;
    bool converted_ = false;
};

// Accepted batch arguments. The engine reads rows from `bounds`, its own
// copy of the caller's row delimiters, validated; n_rows = 0 is the empty
// result.
struct BatchArgs {
    ArrayArg<double> values;
    std::vector<int64_t> bounds;
    std::span<const int64_t> starts, stops;  // views of `bounds`, n_rows each
    size_t n_rows = 0;
    PinnedArray pinned_values, pinned_out;
    std::span<const double> kept_values;  // what the engine reads of `values`
    OutMatrix out;

    BatchInput input(const PlanArg& plan) const {
        return BatchInput{kept_values, starts, stops, plan.items(), n_rows, plan.width()};
    }
};

// The rows of extract_batch: n_offsets - 1 adjacent windows, row i from
// offsets[i] to offsets[i + 1].
struct OffsetRows {
    PyObject* offsets_obj;
    ArrayArg<int64_t> offsets;

    bool read() { return to_i64_array(offsets_obj, "offsets", offsets); }

    // Contiguity of both arrays, then (with at least two offsets) the
    // offsets, checked on the copy the engine will read.
    bool take(BatchArgs& b) const {
        if (!require_contiguous(b.values) || !require_contiguous(offsets)) return false;
        b.bounds.assign(offsets.data.begin(), offsets.data.end());
        b.n_rows = b.bounds.size() < 2 ? 0 : b.bounds.size() - 1;
        b.starts = std::span<const int64_t>(b.bounds.data(), b.n_rows);
        b.stops = b.n_rows ? std::span<const int64_t>(b.bounds.data() + 1, b.n_rows) : b.starts;
        return b.n_rows == 0 || check_offsets(b.values.data.size(), b.bounds);
    }

    bool disjoint(const OutMatrix& out) const {
        return check_disjoint(out, "out", offsets_obj, "offsets");
    }
};

// The rows of extract_windows: row i from starts[i] to stops[i].
struct WindowRows {
    PyObject* starts_obj;
    PyObject* stops_obj;
    ArrayArg<int64_t> starts, stops;

    bool read() {
        return to_i64_array(starts_obj, "starts", starts) && to_i64_array(stops_obj, "stops", stops);
    }

    // Contiguity of the three arrays, equal lengths, then the windows,
    // checked on the copy the engine will read.
    bool take(BatchArgs& b) const {
        if (!require_contiguous(b.values) || !require_contiguous(starts) ||
            !require_contiguous(stops) || !check_window_counts(starts.data.size(), stops.data.size()))
            return false;
        b.n_rows = starts.data.size();
        b.bounds.resize(2 * b.n_rows);
        std::copy(starts.data.begin(), starts.data.end(), b.bounds.begin());
        std::copy(stops.data.begin(), stops.data.end(), b.bounds.begin() + static_cast<std::ptrdiff_t>(b.n_rows));
        b.starts = std::span<const int64_t>(b.bounds.data(), b.n_rows);
        b.stops = std::span<const int64_t>(b.bounds.data() + b.n_rows, b.n_rows);
        return check_windows(b.values.data.size(), b.starts, b.stops);
    }

    bool disjoint(const OutMatrix& out) const {
        return check_disjoint(out, "out", starts_obj, "starts") &&
               check_disjoint(out, "out", stops_obj, "stops");
    }
};

// Every check, then the whole plan, before anything is evaluated. Binding
// has checked the arguments' types and run n_threads' integer conversion,
// which may be Python code that changes the arrays, so the arrays are read
// here, afresh. Converting a plan list may run Python code too; once it is
// done the arrays are read and checked again, with the same messages, and
// the row delimiters copied again. Nothing runs Python code after that last
// reading. The values (and `out`) stay pinned for the time the lock is
// released. With no rows the result is empty and, unless `out` needs the
// plan's width for its shape, the plan is not looked at.
template <class Rows>
bool accept_batch(PyObject* values, Rows& rows, PlanArg& plan, PyObject* out, BatchArgs& b) {
    auto read = [&] {
        return to_f64_array(values, "values", b.values) && rows.read() && rows.take(b);
    };
    if (plan.pending()) {
        if (!read()) return false;
        if (b.n_rows == 0 && !out) return true;
        if (!plan.convert()) return false;
    }
    // Pin, then read: taking the pins may run the collector, and with it
    // finalisers, which are Python code.
    if (!b.pinned_values.hold(values, true) || (out && !b.pinned_out.hold(out, false)) || !read())
        return false;
    if (out && (!to_out_matrix(out, "out", b.out) ||
                !check_out_shape(b.out, "out", b.n_rows, plan.width()) ||
                !check_disjoint(b.out, "out", values, "values") || !rows.disjoint(b.out)))
        return false;
    b.kept_values = b.pinned_values.keep(b.values.data);
    return true;
}

// `n_threads` through its integer conversion, as an unsigned 64-bit count.
bool thread_count(PyObject* obj, uint64_t& out) {
    PyObject* idx = PyNumber_Index(obj);
    if (!idx) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "argument 'n_threads': '%.200s' object cannot be interpreted as an integer",
                         Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    out = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    return !(out == static_cast<uint64_t>(-1) && PyErr_Occurred());
}

// Runs `work(stop)` with the interpreter lock released. The engine asks
// `stop` on the calling thread between rows; it takes the lock back for a
// moment to run the signal handlers due, and a handler that raises (Ctrl-C's
// KeyboardInterrupt) ends the batch with that exception. A C++ failure is
// raised as a Python exception once the lock is back.
template <class F>
bool without_gil(F&& work) {
    std::exception_ptr failure;
    PyThreadState* saved = PyEval_SaveThread();
    const StopRequest stop = [&saved] {
        PyEval_RestoreThread(saved);
        const bool raised = PyErr_CheckSignals() != 0;
        saved = PyEval_SaveThread();
        return raised;
    };
    try {
        work(stop);
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const BatchStopped&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);  // the handler's, normally
    } catch (...) {
        raise_current_exception();
    }
    return false;
}

// The evaluation of an accepted batch on the worker pools, as the Python
// result (flat list, n_rows, total_width).
PyObject* evaluate(BatchArgs& b, PlanArg& plan, uint64_t n_threads) {
    if (b.n_rows == 0) return Py_BuildValue("([]ii)", 0, 0);
    BatchInput in = b.input(plan);
    if (in.total_width == 0) return Py_BuildValue("([]ni)", static_cast<Py_ssize_t>(in.n_rows), 0);
    std::vector<double> matrix;
    if (!without_gil([&](const StopRequest& stop) { matrix = run_batch(in, n_threads, stop); }))
        return nullptr;
    plan.release();
    return tuple_steal({float_list(matrix), PyLong_FromSize_t(in.n_rows),
                        PyLong_FromSize_t(in.total_width)});
}

// The evaluation of an accepted batch into the caller's matrix, which is
// the result. An empty batch or plan leaves it untouched.
PyObject* evaluate_into(BatchArgs& b, const PlanArg& plan, uint64_t n_threads, PyObject* out) {
    const BatchInput in = b.input(plan);
    if (in.n_rows != 0 && in.total_width != 0 &&
        !without_gil([&](const StopRequest& stop) { run_batch_into(in, n_threads, b.out.cells, stop); }))
        return nullptr;
    return Py_NewRef(out);
}

PyObject* extract_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"values", "offsets", "plan", "n_threads"};
    PyObject* a[4];
    if (!bind_args("extract_batch", names, 3, args, nargs, kwnames, a)) return nullptr;
    try {
        BatchArgs b;
        OffsetRows rows{a[1], {}};
        PlanArg plan{a[2]};
        uint64_t n_threads = 0;
        if (!to_f64_array(a[0], "values", b.values) || !rows.read() || !plan.bind(false))
            return nullptr;
        if (a[3] && !thread_count(a[3], n_threads)) return nullptr;
        if (!accept_batch(a[0], rows, plan, nullptr, b)) return nullptr;
        return evaluate(b, plan, n_threads);
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

PyObject* extract_batch_into(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    static const char* const names[] = {"values", "offsets", "plan", "out", "n_threads"};
    PyObject* a[5];
    if (!bind_args("extract_batch_into", names, 4, args, nargs, kwnames, a)) return nullptr;
    try {
        BatchArgs b;
        OffsetRows rows{a[1], {}};
        PlanArg plan{a[2]};
        uint64_t n_threads = 0;
        if (!to_f64_array(a[0], "values", b.values) || !rows.read() || !plan.bind(true) ||
            !to_out_matrix(a[3], "out", b.out))
            return nullptr;
        if (a[4] && !thread_count(a[4], n_threads)) return nullptr;
        if (!accept_batch(a[0], rows, plan, a[3], b)) return nullptr;
        return evaluate_into(b, plan, n_threads, a[3]);
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

PyObject* extract_windows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"values", "starts", "stops", "plan", "n_threads", "out"};
    PyObject* a[6];
    if (!bind_args("extract_windows", names, 4, args, nargs, kwnames, a, 5)) return nullptr;
    try {
        BatchArgs b;
        WindowRows rows{a[1], a[2], {}, {}};
        PlanArg plan{a[3]};
        PyObject* out = a[5] == Py_None ? nullptr : a[5];
        uint64_t n_threads = 0;
        if (!to_f64_array(a[0], "values", b.values) || !rows.read() || !plan.bind(true) ||
            (out && !to_out_matrix(out, "out", b.out)))
            return nullptr;
        if (a[4] && !thread_count(a[4], n_threads)) return nullptr;
        if (!accept_batch(a[0], rows, plan, out, b)) return nullptr;
        return out ? evaluate_into(b, plan, n_threads, out) : evaluate(b, plan, n_threads);
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

PyObject* extract_batch_timed(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static const char* const names[] = {"values", "offsets", "plan"};
    PyObject* a[3];
    if (!bind_args("extract_batch_timed", names, 3, args, nargs, kwnames, a)) return nullptr;
    try {
        BatchArgs b;
        OffsetRows rows{a[1], {}};
        PlanArg plan{a[2]};
        if (!to_f64_array(a[0], "values", b.values) || !rows.read() || !plan.bind(false) ||
            !accept_batch(a[0], rows, plan, nullptr, b))
            return nullptr;
        if (b.n_rows == 0) return Py_BuildValue("([]ii[])", 0, 0);
        BatchInput in = b.input(plan);
        TimedBatch res;
        if (in.total_width == 0) {
            res.nanos.assign(in.plan.size(), 0);
        } else if (!without_gil([&](const StopRequest& stop) { res = run_batch_timed(in, stop); })) {
            return nullptr;
        }
        PyObject* nanos = PyList_New(static_cast<Py_ssize_t>(res.nanos.size()));
        if (!nanos) return nullptr;
        for (size_t k = 0; k < res.nanos.size(); ++k) {
            PyObject* v = PyLong_FromUnsignedLongLong(res.nanos[k]);
            if (!v) {
                Py_DECREF(nanos);
                return nullptr;
            }
            PyList_SET_ITEM(nanos, static_cast<Py_ssize_t>(k), v);
        }
        return tuple_steal({float_list(res.matrix), PyLong_FromSize_t(in.n_rows),
                            PyLong_FromSize_t(in.total_width), nanos});
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

#define FASTCALL_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef kMethods[] = {
    {"compute_feature", FASTCALL_KW(compute_feature), METH_FASTCALL | METH_KEYWORDS,
     "compute_feature(name, x, params)\n--\n\n"
     "Evaluate one calculator over one signal.\n"
     "\n"
     "Returns `None` when the calculator is not implemented here, which is how\n"
     "the Python layer knows to fall back to the reference rather than guess."},
    {"compute_linear_trend_timewise", FASTCALL_KW(compute_linear_trend_timewise),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_linear_trend_timewise(hours, x, params)\n--\n\n"
     "`linear_trend_timewise`, which needs the time axis rather than the index."},
    {"implemented_calculators", implemented_calculators, METH_NOARGS,
     "implemented_calculators()\n--\n\n"
     "List the calculator names this module implements, so that the Python layer\n"
     "can check its coverage against the names of its reference feature-calculator\n"
     "module instead of assuming it."},
    {"extract_batch", FASTCALL_KW(extract_batch), METH_FASTCALL | METH_KEYWORDS,
     "extract_batch(values, offsets, plan, n_threads=0)\n--\n\n"
     "Evaluate a whole plan over many series, in parallel.\n"
     "\n"
     "`values` is the concatenation of every series' samples and `offsets` marks\n"
     "the boundaries, so the caller hands over one flat array rather than a list\n"
     "of arrays - there is no per-series Python object to unwrap on this side.\n"
     "\n"
     "Returns a flat row-major matrix of `n_series x total_width`."},
    {"extract_batch_timed", FASTCALL_KW(extract_batch_timed), METH_FASTCALL | METH_KEYWORDS,
     "extract_batch_timed(values, offsets, plan)\n--\n\n"
     "As [`extract_batch`], but also reporting how long each plan item took.\n"
     "\n"
     "Runs single-threaded on purpose. The question this answers is \"what does\n"
     "each feature cost\", and attributing wall time per feature across a thread\n"
     "pool would measure contention rather than work. The totals are therefore\n"
     "comparable to each other, not to a threaded extraction's wall clock."},
    {"extract_windows", FASTCALL_KW(extract_windows), METH_FASTCALL | METH_KEYWORDS,
     "extract_windows(values, starts, stops, plan, n_threads=0, *, out=None)\n--\n\n"
     "Evaluate a whole plan over many windows of one array, in parallel.\n"
     "\n"
     "Window i is `values[starts[i]:stops[i]]`. Windows may overlap, nest, repeat\n"
     "or be empty, and none is copied out into a packed array first, so rolling\n"
     "features over a long series cost no more memory than the series itself.\n"
     "`plan` is a plan list or a [`Plan`].\n"
     "\n"
     "Returns a flat row-major matrix of `n_windows x total_width`, as\n"
     "[`extract_batch`] does for its series. Given `out`, a C-contiguous,\n"
     "writable float64 array of that shape, fills it in place instead and\n"
     "returns it, as [`extract_batch_into`] does."},
    {"extract_batch_into", FASTCALL_KW(extract_batch_into), METH_FASTCALL | METH_KEYWORDS,
     "extract_batch_into(values, offsets, plan, out, n_threads=0)\n--\n\n"
     "As [`extract_batch`], but writing the matrix into `out` and returning it.\n"
     "\n"
     "`plan` is a plan list or a [`Plan`], whose width gives the columns.\n"
     "`out` is a C-contiguous, aligned, writable float64 array of shape\n"
     "`(n_series, total_width)` (n_series is 0 for fewer than two offsets)\n"
     "that shares no memory with the inputs. Every cell is written, NaN where\n"
     "the list form has NaN, bit for bit as [`extract_batch`] gives it; an\n"
     "empty batch or plan leaves `out` untouched. No Python object is made\n"
     "per cell, and no matrix beside `out`."},
    {nullptr, nullptr, 0, nullptr},
};

// Functions are added by hand after `__version__`, so the module's
// attributes come in a fixed order. A non-negative size makes every
// interpreter that imports the module run the init function, which is
// where a second interpreter is turned away.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_varlind_rs",
                       "Native time-series feature calculators.", 0, nullptr};

PyObject* the_module = nullptr;
int64_t first_interpreter = -1;

}  // namespace
}  // namespace varlind::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__varlind_rs() {
    using namespace varlind::py;
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    if (first_interpreter != -1 && first_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_varlind_rs does not support sub-interpreters: it can be imported in "
                        "one interpreter per process");
        return nullptr;
    }
    if (the_module) return Py_NewRef(the_module);
    try {
        varlind::check_registry();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }

    import_array1(nullptr);
    PyObject* m = PyModule_Create(&kModule);
    if (!m) return nullptr;
    if (PyModule_AddStringConstant(m, "__version__", kVersion) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // The functions are added in table order after the version.
    for (PyMethodDef* def = kMethods; def->ml_name; ++def) {
        PyObject* modname = PyModule_GetNameObject(m);
        PyObject* f = modname ? PyCFunction_NewEx(def, m, modname) : nullptr;
        Py_XDECREF(modname);
        if (!f || PyModule_AddObject(m, def->ml_name, f) < 0) {
            Py_XDECREF(f);
            Py_DECREF(m);
            return nullptr;
        }
    }
    if (!InternalFailure) {
        InternalFailure = PyErr_NewExceptionWithDoc(
            "_varlind_rs.InternalFailure",
            "A broken invariant inside the module (never a data problem).",
            PyExc_BaseException, nullptr);
        if (!InternalFailure) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    if (PyModule_AddObject(m, "InternalFailure", Py_NewRef(InternalFailure)) < 0) {
        Py_DECREF(InternalFailure);
        Py_DECREF(m);
        return nullptr;
    }
    if (!plan_type_ready() || PyModule_AddObject(m, "Plan", Py_NewRef(plan_type())) < 0) {
        Py_DECREF(plan_type());
        Py_DECREF(m);
        return nullptr;
    }
    first_interpreter = id;
    the_module = Py_NewRef(m);
    return m;
}
