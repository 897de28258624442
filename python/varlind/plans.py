"""Extraction plans: which calculators to run, with which parameter sets.

A plan is a list of ``(name, [params, ...])`` tuples, the shape that
``_varlind_rs.extract_batch`` takes. Every parameter set becomes one column of
the feature matrix; a single-valued calculator is listed with one empty set.

The named plans come from the calculator registry: "default"
(``DEFAULT_PLAN``, every calculator the native module can accept, each with a
useful grid of parameter sets), "comprehensive" (``COMPREHENSIVE_PLAN``, the
same calculators over wider grids: 970 columns) and "minimal"
(``MINIMAL_PLAN``: length, mean, standard deviation, minimum, median, maximum
and quartiles). A named plan is filtered by ``implemented_calculators()`` at
run time.

A user's own plan is a dict ``{name: [params, ...]}``, a list of
``(name, [params, ...])`` pairs, or a JSON file of either shape read by
`load`. Unlike the named plans, it is never filtered quietly: `resolve_plan`
rejects names that are not calculators, and names that the installed module
does not implement, listing them all, so that a typo or an old build does not
turn into columns of NaN. Its parameters are validated too (see
`varlind.schema`): unknown keys, missing required keys, values of the wrong
kind and values out of their domain are one ValueError listing them all;
``validate=False`` leaves the parameters to the native module's forgiving
defaults.
"""

from __future__ import annotations

from ._core.naming import column_name
from ._core.plans import (
    COMPREHENSIVE_PLAN, DEFAULT_PLAN, MINIMAL_PLAN, PLANS, Plan, PlanSpec, check_plan, column_names, get_plan, load,
    plan_width, resolve_plan,
)
from ._core.registry import CANDIDATE_NAMES, Params

__all__ = [
    "Params", "Plan", "PlanSpec", "DEFAULT_PLAN", "MINIMAL_PLAN", "COMPREHENSIVE_PLAN", "PLANS", "CANDIDATE_NAMES",
    "get_plan", "check_plan", "resolve_plan", "load", "column_name", "column_names", "plan_width",
]

