#include "python/plan.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/binding.hpp"

namespace varlind::py {
namespace {

// What a Plan holds: the converted items, and the keys of every parameter
// set in the order of the dict they came from, so that the list form reads
// as it was written.
struct Prepared {
    std::vector<PlanItem> items;
    std::vector<std::vector<std::string>> keys;  // one entry per set, in plan order
    size_t width = 0;
};

struct PlanObject {
    PyObject_HEAD
    Prepared* prepared;
};

PyTypeObject PlanType = {PyVarObject_HEAD_INIT(nullptr, 0)};

const Prepared& prepared_of(PyObject* self) {
    return *reinterpret_cast<PlanObject*>(self)->prepared;
}

// Owned reference, released on scope exit unless handed on.
struct Ref {
    PyObject* p;
    explicit Ref(PyObject* o = nullptr) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
};

PyObject* text(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Python lists made for the list values of one list form, by the native
// list they show: a list that the plan shared among parameter sets (one
// Python object referenced by many sets) is shared in the list form too,
// which keeps a pickle of it as small as the plan it came from.
using SharedLists = std::unordered_map<const void*, PyObject*>;  // borrowed from the result

template <class T>
PyObject* list_object(const SharedList<T>& values, SharedLists& made) {
    if (auto it = made.find(values.get()); it != made.end()) return Py_NewRef(it->second);
    Ref list{PyList_New(static_cast<Py_ssize_t>(values->size()))};
    if (!list.p) return nullptr;
    for (size_t i = 0; i < values->size(); ++i) {
        PyObject* item;
        if constexpr (std::is_same_v<T, double>)
            item = PyFloat_FromDouble((*values)[i]);
        else
            item = PyLong_FromLongLong((*values)[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), item);
    }
    made.emplace(values.get(), list.p);
    return list.release();
}

// The plain Python value that converts back to `v`: Int -> int, Float ->
// float, Bool -> bool, Str -> str, the lists -> lists of int or float, Null
// -> None. (An empty float list comes back as an empty integer list, which
// every calculator reads alike: as no numbers.)
PyObject* value_object(const PVal& v, SharedLists& made) {
    switch (kind_of(v)) {
        case PKind::Int: return PyLong_FromLongLong(std::get<int64_t>(v));
        case PKind::Float: return PyFloat_FromDouble(std::get<double>(v));
        case PKind::Bool: return PyBool_FromLong(std::get<bool>(v));
        case PKind::Str: return text(std::get<std::string>(v));
        case PKind::IntList: return list_object(std::get<SharedList<int64_t>>(v), made);
        case PKind::FloatList: return list_object(std::get<SharedList<double>>(v), made);
        case PKind::Null: break;
    }
    Py_RETURN_NONE;
}

PyObject* list_form(const Prepared& p) {
    SharedLists made;
    Ref out{PyList_New(static_cast<Py_ssize_t>(p.items.size()))};
    if (!out.p) return nullptr;
    size_t set = 0;
    for (size_t k = 0; k < p.items.size(); ++k) {
        const PlanItem& item = p.items[k];
        Ref sets{PyList_New(static_cast<Py_ssize_t>(item.params.size()))};
        if (!sets.p) return nullptr;
        for (size_t j = 0; j < item.params.size(); ++j, ++set) {
            Ref dict{PyDict_New()};
            if (!dict.p) return nullptr;
            for (const std::string& key : p.keys[set]) {
                Ref name{text(key)};
                Ref value{value_object(*item.params[j].get(key), made)};
                if (!name.p || !value.p || PyDict_SetItem(dict.p, name.p, value.p) < 0)
                    return nullptr;
            }
            PyList_SET_ITEM(sets.p, static_cast<Py_ssize_t>(j), dict.release());
        }
        Ref name{text(item.name)};
        if (!name.p) return nullptr;
        PyObject* entry = PyTuple_Pack(2, name.p, sets.p);
        if (!entry) return nullptr;
        PyList_SET_ITEM(out.p, static_cast<Py_ssize_t>(k), entry);
    }
    return out.release();
}

PyObject* plan_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"plan", nullptr};
    PyObject* list;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Plan", const_cast<char**>(keywords), &list))
        return nullptr;
    if (is_plan(list)) return Py_NewRef(list);  // immutable: the same plan serves
    if (!require_list(list, "plan")) return nullptr;
    try {
        auto prepared = std::make_unique<Prepared>();
        if (!plan_from_list(list, prepared->items, &prepared->keys)) return nullptr;
        for (const PlanItem& item : prepared->items) prepared->width += item.width;
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        reinterpret_cast<PlanObject*>(self)->prepared = prepared.release();
        return self;
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

void plan_dealloc(PyObject* self) {
    delete reinterpret_cast<PlanObject*>(self)->prepared;
    Py_TYPE(self)->tp_free(self);
}

PyObject* plan_repr(PyObject* self) {
    const Prepared& p = prepared_of(self);
    std::string names;
    for (size_t k = 0; k < p.items.size() && k < 3; ++k) names += (k ? ", " : ": ") + p.items[k].name;
    if (p.items.size() > 3) names += ", ...";
    const size_t n = p.items.size();
    return PyUnicode_FromFormat("<_varlind_rs.Plan of %zu item%s, %zu column%s%s>", n,
                                n == 1 ? "" : "s", p.width, p.width == 1 ? "" : "s",
                                names.c_str());
}

Py_ssize_t plan_length(PyObject* self) {
    return static_cast<Py_ssize_t>(prepared_of(self).items.size());
}

PyObject* plan_to_list(PyObject* self, PyObject*) {
    try {
        return list_form(prepared_of(self));
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

PyObject* plan_reduce(PyObject* self, PyObject*) {
    PyObject* list = plan_to_list(self, nullptr);
    if (!list) return nullptr;
    return Py_BuildValue("O(N)", reinterpret_cast<PyObject*>(Py_TYPE(self)), list);
}

PyObject* plan_get_width(PyObject* self, void*) {
    return PyLong_FromSize_t(prepared_of(self).width);
}

PyMethodDef kPlanMethods[] = {
    {"to_list", plan_to_list, METH_NOARGS,
     "to_list($self)\n--\n\n"
     "The plan as a new list of (name, [params]) tuples, holding the values as\n"
     "they were converted: int, float, bool, str, lists of int or float, or\n"
     "None (a NumPy scalar shows as the int or float it was read as, a value\n"
     "no rule converts as None). `Plan(plan.to_list())` evaluates alike."},
    {"__reduce__", plan_reduce, METH_NOARGS, "Pickles the plan through its list form."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPlanGetters[] = {
    {"width", plan_get_width, nullptr,
     "The number of result columns: the number of parameter sets of the plan.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods kPlanSequence = {};

}  // namespace

bool plan_type_ready() {
    if (PlanType.tp_flags & Py_TPFLAGS_READY) return true;
    PlanType.tp_name = "_varlind_rs.Plan";
    PlanType.tp_basicsize = sizeof(PlanObject);
    PlanType.tp_dealloc = plan_dealloc;
    PlanType.tp_repr = plan_repr;
    kPlanSequence.sq_length = plan_length;
    PlanType.tp_as_sequence = &kPlanSequence;
    PlanType.tp_flags = Py_TPFLAGS_DEFAULT;
    PlanType.tp_doc =
        "Plan(plan)\n--\n\n"
        "A plan converted once: the parameter sets of a list of (name, [params])\n"
        "tuples, read by the rules and with the errors of a batch call, and the\n"
        "calculators they name.\n"
        "\n"
        "`extract_batch_into` and `extract_windows` take it wherever they take a\n"
        "plan list and then convert nothing. Immutable; `len(plan)` is the number\n"
        "of items, `plan.width` the number of result columns; pickled through its\n"
        "list form (`to_list()`).";
    PlanType.tp_methods = kPlanMethods;
    PlanType.tp_getset = kPlanGetters;
    PlanType.tp_new = plan_new;
    return PyType_Ready(&PlanType) == 0;
}

PyObject* plan_type() { return reinterpret_cast<PyObject*>(&PlanType); }

bool is_plan(PyObject* obj) { return Py_IS_TYPE(obj, &PlanType); }

std::span<const PlanItem> plan_items(PyObject* plan) { return prepared_of(plan).items; }

size_t plan_width(PyObject* plan) { return prepared_of(plan).width; }

}  // namespace varlind::py
