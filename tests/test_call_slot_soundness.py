"""The function type and its call slot under hostile callers: no instance the
module did not make, no names tuple a collection can see half-filled, no
reference kept by a failed call, and no parameter bound twice.

What the interpreter decides (the text of a binding error) is asked of the
pure-Python twin on the same call.  Cases that change the function type, the
collector or the allocator run in a fresh interpreter (the `*_main`
functions of call_slot_children), with the debug allocator where freed or
unfilled memory must show.
"""

import json
import os
import sys

import pytest

import call_slot_children as children
from conftest import run_python

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SANITIZED = os.environ.get("VELMO_SANITIZED") == "1"
# Under the sanitizers the debug hooks sit on malloc, so the sanitizer sees
# every release too.
CHILD_ENV = {
    "PYTHONMALLOC": "malloc_debug" if SANITIZED else "debug",
    "PYTHONFAULTHANDLER": "1",
    "PYTHONHASHSEED": "0",
}


def run_child(call):
    """Runs `call` (text calling one *_main of call_slot_children) in a fresh
    interpreter; the values of its RESULT line."""
    code = "import sys\nsys.path.insert(0, %r)\nimport call_slot_children\ncall_slot_children.%s\n"
    proc = run_python(code % (TESTS_DIR, call), env=CHILD_ENV, timeout=300)
    detail = "exit status %s\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode,
        proc.stdout[-3000:],
        proc.stderr[-3000:],
    )
    assert proc.returncode == 0, detail
    for marker in ("Fatal Python error", "AddressSanitizer", "runtime error:"):
        assert marker not in proc.stderr, detail
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, detail
    return json.loads(lines[0][len("RESULT ") :])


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


def _padding(count):
    return {"p%02d" % i: i for i in range(count)}


LEAK_CASES = {
    "no text key after the parameter": lambda v: ((), {"response_data": v, 1: 2}),
    "no text key first": lambda v: ((), {1: 2, "response_data": v}),
    "no text key last of many": lambda v: ((), {"response_data": v, **_padding(24), 1: v}),
    "no text key after a positional": lambda v: ((v,), {"x": v, (): v}),
    "unexpected keyword after the copy": lambda v: ((), {"response_data": v, "x": v}),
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
