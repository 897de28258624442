// `_varlind_rs.Plan`: a plan converted once and kept, so that a caller who
// evaluates the same plan many times pays for the conversion of its
// parameter sets (and the look-up of its calculators) once, not per call.
#pragma once

#include "python/numpy_api.hpp"

#include <span>

#include "engine/calculator.hpp"

namespace varlind::py {

// Readies the type; false with a Python error.
bool plan_type_ready();
PyObject* plan_type();

// Whether `obj` is a Plan.
bool is_plan(PyObject* obj);

// A Plan's items and total width. The items never change, and live as long
// as the Plan object does.
std::span<const PlanItem> plan_items(PyObject* plan);
size_t plan_width(PyObject* plan);

}  // namespace varlind::py
