"""The function type and its call slot under hostile callers: no instance the
module did not make, no names tuple a collection can see half-filled, no
reference kept by a failed call, and no parameter bound twice.

What the interpreter decides (the text of a binding error) is asked of the
pure-Python twin on the same call.  Cases that change the function type, the
collector or the allocator run in a fresh interpreter (the `*_main`
functions of call_slot_children), with the debug allocator where freed or
unfilled memory must show.
"""

from conftest import skip_module_unless_compiled  # noqa: I001 (before the CPython-only imports)

skip_module_unless_compiled("the compiled function type's call slot, entered from C (_testcapi)")


import _testcapi
import functools
import os
import sys

import pytest

import call_slot_children as children
from conftest import (
    GET_QUALNAME,
    RAISE_QUALNAME,
    debug_allocator,
    load_reference,
    module_entries,
    run_python,
    single_result,
)
from support import GET_DEF_LINE, RAISE_DEF_LINE

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
CHILD_ENV = {
    "PYTHONMALLOC": debug_allocator(),
    "PYTHONFAULTHANDLER": "1",
    "PYTHONHASHSEED": "0",
}

GET_ENTRY = (GET_QUALNAME, GET_DEF_LINE)
RAISE_ENTRY = (RAISE_QUALNAME, RAISE_DEF_LINE)


def run_child(call):
    """Runs `call` (text calling one *_main of call_slot_children) in a fresh
    interpreter; the values of its RESULT line."""
    code = "import sys\nsys.path.insert(0, %r)\nimport call_slot_children\ncall_slot_children.%s\n"
    return single_result(run_python(code % (TESTS_DIR, call), env=CHILD_ENV, timeout=300))


# --- no instance but the module's own ------------------------------------------------


@pytest.mark.parametrize("route", sorted(children.ROUTES))
def test_no_route_makes_an_instance_of_the_function_type(route):
    # Up to 3.9 the type's attributes stay settable, so a __new__ given to it
    # reaches object.__new__; whatever the route, it must be refused, and
    # the module's two functions stay the type's only instances.
    result = run_child("foreign_instance_main(%r)" % route)
    assert result["refused"] is not None or result["made_own"], result
    assert result["instances"] == 2, result
    assert result["all_own"], result


# --- the names tuple of a failed copy ------------------------------------------------


@pytest.mark.parametrize("case", sorted(children.KEYWORD_DICTS) + ["dict changed at every try"])
def test_failed_keyword_copy_leaves_no_half_filled_names(case):
    # Every collection during the calls reads every young tuple; the copy's
    # names tuple must be whole, or gone, before the error is made.
    result = run_child("half_built_names_main(%r)" % case)
    assert result["collections_during_calls"] > 0, result
    if case == "dict changed at every try":
        allowed = {
            "RuntimeError: dictionary changed size during iteration",
            "TypeError: __get_error_messages() got an unexpected keyword argument 'k00'",
        }
        assert set(result["seen"]) <= allowed, result
    else:
        assert result["seen"] == ["TypeError: keywords must be strings"], result


# --- no reference kept by a failed call ----------------------------------------------


class Name(str):
    """A text equal to a parameter's that a dict keeps apart from it."""

    def __hash__(self):
        return str.__hash__(self) + 1


def _padding(count):
    return {"p%02d" % i: i for i in range(count)}


LEAK_CASES = {
    "no text key after the parameter": lambda v: ((), {"response_data": v, 1: 2}),
    "no text key first": lambda v: ((), {1: 2, "response_data": v}),
    "no text key last of many": lambda v: ((), {"response_data": v, **_padding(24), 1: v}),
    "no text key after a positional": lambda v: ((v,), {"x": v, (): v}),
    "unexpected keyword after the copy": lambda v: ((), {"response_data": v, "x": v}),
    "repeated keyword after the copy": lambda v: (
        (),
        {"response_data": v, Name("response_data"): v},
    ),
    "missing parameter after the copy": lambda v: ((), {"x": v}),
}


@pytest.mark.parametrize("case", sorted(LEAK_CASES))
def test_failed_call_slot_calls_release_what_they_took(get_error_messages, case):
    value = {"error": "x"}
    args, kwargs = LEAK_CASES[case](value)

    def call():
        try:
            get_error_messages.__call__(*args, **kwargs)
        except TypeError:
            return
        raise AssertionError("the call bound")

    call()
    before = sys.getrefcount(value)
    for _ in range(2000):
        call()
    assert sys.getrefcount(value) == before


def test_call_slot_under_failing_allocations_releases_what_it_took():
    # Each allocation of each call failed in turn, the copy's among them.
    result = run_child("failing_allocations_main()")
    assert result["memory_errors"] > 0, result
    assert result["changed"] == [], result


# --- one parameter, one value ---------------------------------------------------------


@pytest.fixture(scope="module")
def twin():
    return load_reference("_call_slot_twin")


class ShownName(Name):
    """A kept-apart name that shows itself otherwise."""

    def __str__(self):
        return "shown-as-other"


class SwitchedName(str):
    """The same hash as the parameter's text, unequal to it while a dict is
    built (so the dict keeps both), equal while a call binds it."""

    equal = False
    __hash__ = str.__hash__

    def __eq__(self, other):
        return SwitchedName.equal and str.__eq__(self, other)


def _kwargs(*pairs):
    SwitchedName.equal = False
    made = dict(pairs)
    SwitchedName.equal = True
    return made


def fresh(text):
    name = "".join(list(text))
    assert name == text and name is not sys.intern(text)
    return name


def _vectorcall(f, args, kwnames):
    return _testcapi.pyobject_vectorcall(f, args, kwnames)


# (which function, call given the function, a body and a later body).
# Every parameter is given, so the first fault in the names' order is the
# repeat, as Python reports it.
REPEATED = {
    "get: text, then kept-apart name": (
        "get",
        lambda f, b, o: f(**_kwargs(("response_data", b), (Name("response_data"), o))),
    ),
    "get: kept-apart name, then text": (
        "get",
        lambda f, b, o: f(**_kwargs((Name("response_data"), b), ("response_data", o))),
    ),
    "get: same hash, equal only when bound": (
        "get",
        lambda f, b, o: f(**_kwargs(("response_data", b), (SwitchedName("response_data"), o))),
    ),
    "get: same hash, through the call slot": (
        "get",
        lambda f, b, o: f.__call__(
            **_kwargs(("response_data", b), (SwitchedName("response_data"), o))
        ),
    ),
    "get: name shown by its str": (
        "get",
        lambda f, b, o: f(**_kwargs(("response_data", b), (ShownName("response_data"), o))),
    ),
    "get: through the call slot": (
        "get",
        lambda f, b, o: f.__call__(**_kwargs(("response_data", b), (Name("response_data"), o))),
    ),
    "get: through a partial": (
        "get",
        lambda f, b, o: functools.partial(f, response_data=b)(**{Name("response_data"): o}),
    ),
    "get: names tuple naming it twice": (
        "get",
        lambda f, b, o: _vectorcall(f, (b, o), ("response_data", "response_data")),
    ),
    "get: names tuple, second name not interned": (
        "get",
        lambda f, b, o: _vectorcall(f, (b, o), ("response_data", fresh("response_data"))),
    ),
    "get: names tuple, second name kept apart": (
        "get",
        lambda f, b, o: _vectorcall(f, (b, o), ("response_data", Name("response_data"))),
    ),
    "get: repeat before an unexpected name": (
        "get",
        lambda f, b, o: _vectorcall(f, (b, o, b), ("response_data", "response_data", "x")),
    ),
    "raise: status_code twice": (
        "raise",
        lambda f, b, o: f(
            **_kwargs(("status_code", 400), (Name("status_code"), 200), ("response_data", b))
        ),
    ),
    "raise: response_data twice": (
        "raise",
        lambda f, b, o: f(
            **_kwargs(("status_code", 400), ("response_data", b), (Name("response_data"), o))
        ),
    ),
    "raise: response_data twice after a positional": (
        "raise",
        lambda f, b, o: f(400, **_kwargs(("response_data", b), (Name("response_data"), o))),
    ),
    "raise: status_code twice through the call slot": (
        "raise",
        lambda f, b, o: f.__call__(
            **_kwargs(("response_data", b), ("status_code", 400), (Name("status_code"), 200))
        ),
    ),
    "raise: names tuple naming status_code twice": (
        "raise",
        lambda f, b, o: _vectorcall(
            f, (400, b, 200), ("status_code", "response_data", "status_code")
        ),
    ),
    "raise: names tuple naming response_data twice, after a positional": (
        "raise",
        lambda f, b, o: _vectorcall(f, (400, b, o), ("response_data", "response_data")),
    ),
}


def functions_of(module):
    return {
        "get": getattr(module, "__get_error_messages"),
        "raise": getattr(module, "__raise_request_errors_if_present"),
    }


def outcome(call, *args):
    """("result", value) or ("raised", type, text, the module's entries)."""
    try:
        value = call(*args)
    except Exception as exc:
        return ("raised", type(exc), str(exc), module_entries(exc))
    return ("result", value)


@pytest.mark.parametrize("case", sorted(REPEATED))
def test_two_names_for_one_parameter_end_as_in_python(errors, twin, case):
    # Mostly Python's "got multiple values"; where the interpreter merges
    # the dict into a fresh one first (3.9+ for f(**kw)), whatever that
    # merge leaves.
    which, call = REPEATED[case]
    body = {"error": "x"}
    other = {"error": "y"}
    expected = outcome(call, functions_of(twin)[which], body, other)
    got = outcome(call, functions_of(errors)[which], body, other)
    if expected[0] == "raised":
        entry = GET_ENTRY if which == "get" else RAISE_ENTRY
        assert got == expected[:3] + ([entry],)
    else:
        assert got == expected


class EqualToAllText(str):
    """A text that claims equality with anything."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class EqualToAll:
    """A non-text name that claims equality with anything."""

    def __eq__(self, other):
        return True


@pytest.mark.parametrize(
    "name",
    [
        pytest.param(EqualToAllText("status_code"), id="text spelling the first"),
        pytest.param(EqualToAllText("other"), id="text spelling neither"),
        pytest.param(EqualToAll(), id="no text"),
    ],
)
def test_one_name_binds_one_parameter(raise_request_errors, twin, name):
    # A name equal to both parameters binds the first only; the second is
    # then missing, which Python reports too (in its own words).
    with pytest.raises(TypeError):
        _vectorcall(functions_of(twin)["raise"], (200,), (name,))
    with pytest.raises(TypeError) as info:
        _vectorcall(raise_request_errors, (200,), (name,))
    assert str(info.value) == (
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (1 given)"
    )
    assert module_entries(info.value) == [RAISE_ENTRY]
