"""Calls under failing allocations: a right result or MemoryError, never a crash.

For each path, every allocation that one call makes is failed in turn
(`_testcapi.set_nomemory(n, n + 1)`: only the n-th allocation from then on
fails), from n = 0 until the call no longer reaches an n-th allocation (told
by one allocation made right after the call, which then is the n-th).  Each
attempt runs in a process forked from one that is set up for the path, so
every attempt starts from the same state: warmed by earlier calls, or --
for the "first" paths -- fresh, with the lookup caches still empty.  An
attempt must give the path's own result or exception (with its traceback
entries), or MemoryError, which may also stand
in place of an exception the path was raising (an exception whose message
text could not be made by PyErr_Format comes out with no message: that is
the interpreter's doing and accepted), or the path's own exception lacking
the traceback entries whose making found no memory; or, where the exception
comes from Python code the path runs, the SystemError saying that code
returned NULL without setting an exception, exactly when the path's `twin`
(the same Python-level operation, without the module) gives that same error
under some failing allocation: from 3.11 the interpreter itself can lose such
an exception.  Afterwards, with the hooks removed, the path and the module (a
200, a 404, a failure at a line) must work normally.  A crash of an attempt
fails the test.

The paths, the attempts and their judging live in memory_failure_children,
which the child process imports; the parent names the path.
"""

import importlib.util
import json

import pytest

import memory_failure_children as children
from conftest import run_python
from support import CLASS_MAKING_CRASHES, child_code, making_a_class_can_crash

# Its child processes fail allocations through _testcapi's hooks.
pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi"
)
pytestmark = [pytestmark, pytest.mark.compiled_only("C code whose allocations can be made to fail")]


def report_of(function, *args):
    """The JSON report on the last line printed by children.`function`(*args),
    run in a fresh interpreter that must exit 0."""
    proc = run_python(child_code("memory_failure_children", function, *args), timeout=900)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    return json.loads(lines[-1]), proc.stderr


@pytest.mark.parametrize("name", list(children.PATHS))
def test_every_failing_allocation_gives_result_or_memory_error(name):
    report, stderr = report_of("sweep_main", name)
    assert report["problems"] == [], stderr
    assert report["points"] < children.LIMIT, "the call never stopped allocating"
    if report["raises"]:
        # Raising allocates at least the traceback link: the sweep reached it.
        assert report["points"] > 0, report


def test_status_200_with_every_allocation_failing():
    proc = run_python(child_code("memory_failure_children", "status_200_main"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "(None, None)"


# The module's load under the same sweep.  The import system itself may fail
# to make its per-module lock (RuntimeError "can't allocate lock"); that is
# accepted like MemoryError.  So is what plain Python raises for a failing
# allocation while it reads the enumeration module's code through its loader,
# which the load does where kept member reads need that code.
def test_loading_with_each_allocation_failing():
    """The import gives the module or fails; either way a later import works."""
    if making_a_class_can_crash():
        pytest.skip(CLASS_MAKING_CRASHES)
    report, stderr = report_of("loading_sweep_main")
    assert report["problems"] == [], stderr
    assert report["points"] < children.LOAD_LIMIT, "the import never stopped allocating"
    assert report["failed_imports"] > 0, report
