"""Loading in a subinterpreter with an allocator of its own (3.12+).

Such a subinterpreter owns every object made in it, and they go with it;
the module's values are kept for the whole process, so it must neither load
the module nor make anything the main interpreter owns.  Its import ends in
an ImportError, the interpreter's own where it checks extension modules
(the module says it supports no subinterpreter) and the module's where code
switched that check off; the main interpreter loads and uses the module
before or after, and the process exits cleanly.

Each case runs in a fresh interpreter (tests/interpreter_children.py) with
the debug allocator, and must exit with status 0 and no report of a crash.
"""

import json
import os
import subprocess
import sys

import pytest

from conftest import CRASH_MARKERS, assert_clean_exit, debug_allocator, load_reference
from interpreter_children import OWN_ALLOCATOR_KINDS, outcomes
from support import INTERPRETER_CHANGE, MODULE_NAME

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SANITIZED = os.environ.get("VELMO_SANITIZED") == "1"
# A release of memory the wrong allocator owns shows these too.
CHILD_CRASH_MARKERS = CRASH_MARKERS + ("free(): invalid pointer", "Segmentation fault")


def run_child(call):
    """Runs `call` (a *_main of interpreter_children) in a fresh interpreter;
    {tag: [values of each line with that tag]} of what it printed, once it
    has exited cleanly."""
    code = "import sys\nsys.path.insert(0, %r)\nimport interpreter_children\n" % (TESTS_DIR,)
    code += "interpreter_children.%s\n" % (call,)
    env = dict(os.environ, PYTHONMALLOC=debug_allocator(), PYTHONFAULTHANDLER="1")
    # Bytes that are no text are kept: a crash may print what freed memory holds.
    proc = subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        capture_output=True,
        text=True,
        errors="backslashreplace",
        timeout=120,
    )
    detail = "exit %r\nstdout:\n%s\nstderr:\n%s" % (proc.returncode, proc.stdout, proc.stderr)
    assert_clean_exit(proc, CHILD_CRASH_MARKERS, detail)
    printed = {}
    for line in proc.stdout.splitlines():
        tag, _, values = line.partition(" ")
        if tag in ("RESULT", "SUB"):
            printed.setdefault(tag, []).append(json.loads(values))
    assert len(printed.get("RESULT", [])) == 1, detail
    return printed


@pytest.fixture(scope="module")
def working_outcomes():
    """What a working module gives for interpreter_children.CALLS, as the
    pure-Python twin gives it."""
    return ["loaded", outcomes(load_reference("velmo_twin_for_interpreters"))]


@pytest.fixture(scope="module")
def own_allocator_facility():
    facility = run_child("facility_main()")["RESULT"][0]["facility"]
    if facility is None:
        pytest.skip(
            "this interpreter makes no subinterpreter with an allocator of its own "
            "(before 3.12 every interpreter of a process shares one)"
        )
    return facility


@pytest.mark.compiled_only("the load's guard against an interpreter with an allocator of its own")
@pytest.mark.parametrize("order", ["sub, main", "main, sub"])
@pytest.mark.parametrize("kind", sorted(OWN_ALLOCATOR_KINDS))
def test_subinterpreter_with_own_allocator_never_loads(
    own_allocator_facility, kind, order, working_outcomes
):
    printed = run_child("own_allocator_main(%r, %r)" % (kind, order))
    [sub] = printed["SUB"]
    # Refused the same way again: the refusal recorded nothing there.
    assert sub["first"] == sub["again"]
    if OWN_ALLOCATOR_KINDS[kind]["unchecked"]:
        assert sub["first"] == ["ImportError", INTERPRETER_CHANGE]
    else:
        # The interpreter's own refusal, naming the module.
        assert sub["first"][0] == "ImportError"
        assert sub["first"][1] != INTERPRETER_CHANGE
        assert MODULE_NAME in sub["first"][1]
    # The main interpreter loads whether it comes first or not, and the
    # subinterpreter's attempt leaves the loaded module working.
    assert printed["RESULT"] == [{step: working_outcomes for step in ("main", "main again")}]
