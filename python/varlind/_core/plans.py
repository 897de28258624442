"""Plans: the named ones, drawn from the registry, and the check and
resolution of a user's own (see `varlind.plans` for the rules)."""

from __future__ import annotations

import json
import os
from typing import Any, Dict, Iterable, List, Mapping, Sequence, Tuple, Union

from .naming import MODEL, column_name
from .registry import BY_NAME, CALCULATORS, CANDIDATE_NAMES, Params
from .validation import plan_problems
from .values import python_value

Plan = List[Tuple[str, List[Params]]]
PlanSpec = Union[str, Mapping[str, Sequence[Params]], Sequence[Tuple[str, Sequence[Params]]]]

DEFAULT_PLAN: Plan = [(c.name, c.default_sets) for c in CALCULATORS if c.batch]
COMPREHENSIVE_PLAN: Plan = [(c.name, c.comprehensive) for c in CALCULATORS if c.batch]
MINIMAL_PLAN: Plan = [
    ("length", [{}]),
    ("mean", [{}]),
    ("standard_deviation", [{}]),
    ("minimum", [{}]),
    ("median", [{}]),
    ("maximum", [{}]),
    ("quantile", [{"q": 0.25}, {"q": 0.75}]),
]

PLANS = {"default": DEFAULT_PLAN, "minimal": MINIMAL_PLAN, "comprehensive": COMPREHENSIVE_PLAN}


def get_plan(name: str, implemented: Iterable[str]) -> Plan:
    """Named plan `name`: its items whose calculator is in `implemented`, in
    plan order."""
    try:
        plan = PLANS[name]
    except KeyError:
        raise ValueError(
            f"unknown plan {name!r}; choose one of {', '.join(PLANS)}, or give a dict or a list "
            "of (name, [params]) pairs (varlind.plans.load reads one from a JSON file)"
        ) from None
    known = set(implemented)
    return [(calculator, sets) for calculator, sets in plan if calculator in known]


def _quoted(names: Iterable[str]) -> str:
    return ", ".join(repr(n) for n in names)


def check_distinct(columns: Sequence[str]) -> None:
    """A ValueError naming every column label given more than once: two
    columns of one label cannot be told apart in a table."""
    seen: Dict[str, int] = {}
    for label in columns:
        seen[label] = seen.get(label, 0) + 1
    twice = [label for label, count in seen.items() if count > 1]
    if twice:
        raise ValueError(f"plan gives these columns more than once: {_quoted(twice)}")


def _param_sets(name: str, sets: Any) -> List[Params]:
    if isinstance(sets, (str, bytes, Mapping)) or not isinstance(sets, (list, tuple)):
        raise ValueError(
            f"plan entry {name!r}: parameter sets must be a list of dicts, not {type(sets).__name__}"
        )
    out: List[Params] = []
    for k, params in enumerate(sets):
        if not isinstance(params, Mapping):
            raise ValueError(
                f"plan entry {name!r}: parameter set {k} must be a dict, not {type(params).__name__}"
            )
        bad = [key for key in params if not isinstance(key, str)]
        if bad:
            raise ValueError(f"plan entry {name!r}: parameter names must be text, found {bad[0]!r}")
        # Every value in its Python spelling, so that the checks and the
        # engine read one and the same value.
        out.append({str(key): python_value(value) for key, value in params.items()})
    return out


def check_plan(plan: Any) -> Plan:
    """A user plan (dict or list of pairs) in the native shape, checked for
    structure and distinct column labels, its parameter values in their
    Python spelling (NumPy scalars, 0-d arrays, Fractions and Decimals as
    bool, int, float or str; see `python_value`); the calculator names are
    not checked here (see `resolve_plan`)."""
    if isinstance(plan, Mapping):
        items: List[Any] = list(plan.items())
    elif isinstance(plan, (list, tuple)):
        items = list(plan)
    else:
        raise TypeError(
            f"a plan is a name, a dict or a list of (name, [params]) pairs, not {type(plan).__name__}"
        )
    out: Plan = []
    for k, item in enumerate(items):
        if not isinstance(item, (list, tuple)) or len(item) != 2:
            raise ValueError(f"plan entry {k} must be a (name, [params]) pair, not {item!r}")
        name, sets = item
        if not isinstance(name, str):
            raise ValueError(f"plan entry {k}: the calculator name must be text, not {name!r}")
        out.append((name, _param_sets(name, sets)))
    check_distinct(column_names(out))
    return out


def _name_problems(names: Sequence[str], available: Iterable[str]) -> List[str]:
    """What is wrong with the calculator names of a user plan: names that
    are no calculator, calculators with an entry point of their own, and
    calculators the installed module does not implement."""
    implemented = set(available)
    unknown = [n for n in names if n not in CANDIDATE_NAMES]
    elsewhere = [n for n in names if n in CANDIDATE_NAMES and BY_NAME[n].entry and not BY_NAME[n].batch]
    missing = [n for n in names if n in CANDIDATE_NAMES and n not in elsewhere and n not in implemented]
    problems = []
    if unknown:
        problems.append(f"unknown calculators in plan: {_quoted(unknown)}")
    for name in elsewhere:
        problems.append(f"{name!r} is implemented, but not for plans: "
                        f"_varlind_rs.{BY_NAME[name].entry} computes it")
    if missing:
        problems.append(
            f"calculators in plan that the installed _varlind_rs does not implement: {_quoted(missing)}"
        )
    return problems


def resolve_plan(plan: PlanSpec, implemented: Iterable[str], validate: bool = True) -> Plan:
    """The plan to hand to the native module.

    A name ("default", "minimal", "comprehensive") gives that plan restricted
    to `implemented`. A dict or list of pairs is checked (`check_plan`) and
    must name only calculators in `implemented`: names that are not
    calculators at all, calculators with an entry point of their own, and
    calculators that the installed module does not implement are a
    ValueError that lists them. With `validate`, the parameter sets are
    checked against the registry's keys as well, and every problem goes
    into the same ValueError.
    """
    if isinstance(plan, str):
        return get_plan(plan, implemented)
    checked = check_plan(plan)
    problems = _name_problems(list(dict.fromkeys(name for name, _ in checked)), implemented)
    if validate:
        problems.extend(plan_problems(checked))
    if problems:
        raise ValueError("; ".join(problems))
    return checked


def _no_duplicate_keys(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"{key!r} is given twice")
        out[key] = value
    return out


def load(path: Union[str, "os.PathLike[str]"]) -> Plan:
    """Read a plan from a JSON file: an object ``{"name": [{...}, ...]}`` or an
    array of ``["name", [{...}, ...]]`` pairs, checked like any user plan
    (`check_plan`); the calculator names are checked when the plan is used
    (`resolve_plan`). OSError if the file cannot be read, ValueError (naming
    the file) if it is not such a plan."""
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    where = os.fspath(path)
    try:
        raw = json.loads(text, object_pairs_hook=_no_duplicate_keys)
    except json.JSONDecodeError as exc:
        raise ValueError(f"{where}: not valid JSON ({exc})") from None
    except ValueError as exc:
        raise ValueError(f"{where}: {exc}") from None
    try:
        return check_plan(raw)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{where}: {exc}") from None


def column_names(plan: Plan, names: str = MODEL) -> List[str]:
    """One label per column of the matrix that `plan` produces, in column order."""
    return [column_name(name, params, names) for name, sets in plan for params in sets]


def plan_width(plan: Plan) -> int:
    return sum(len(sets) for _, sets in plan)
