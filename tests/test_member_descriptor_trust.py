"""What lets the status check skip enum.property.__get__, and what stops it.

Where HTTPStatus keeps its members behind enum.property descriptors, whose
__get__ is Python code, the module may keep the member a read gave instead
of running that code again.  That is sound only while the code is the
enumeration module's own, whatever the replacement claims to be, and while
no hook on the thread would see the code run (or change what it does).
Each test compares the module with the pure-Python twin.
"""

import contextlib
import enum
import json
import os
import sys
from http import HTTPStatus

import pytest

import member_descriptor_children as children
from conftest import load_reference, run_python
from support import FALLBACK_ROW, IMPORT_LINES, NONE_STATUS, row_for, skip_unless_descriptor

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
CALLS = 10


@pytest.fixture
def twin():
    return getattr(
        load_reference("member_descriptor_trust_twin"), "__raise_request_errors_if_present"
    )


@pytest.fixture
def getter_code():
    skip_unless_descriptor(HTTPStatus, FALLBACK_ROW.member, "HTTPStatus")
    return vars(enum.property)["__get__"].__code__


def outcome(function, *args):
    try:
        return ("returned", function(*args))
    except Exception as error:
        return ("raised", type(error), error.args)


# --- hooks on the thread -----------------------------------------------------


@contextlib.contextmanager
def legacy_hook(setter, getter, code, on_call):
    """A trace or profile function calling on_call(frame) for each call of `code`."""

    def hook(frame, event, arg):
        if event == "call" and frame.f_code is code:
            on_call(frame)

    previous = getter()
    setter(hook)
    try:
        yield
    finally:
        setter(previous)


@contextlib.contextmanager
def monitoring_tool(code, on_call):
    """A sys.monitoring tool calling on_call(None) each time `code` starts."""
    monitoring = sys.monitoring
    free = [tool for tool in range(6) if monitoring.get_tool(tool) is None]
    if not free:
        pytest.skip("every sys.monitoring tool id is taken")
    tool = free[0]
    start = monitoring.events.PY_START

    def started(started_code, offset):
        if started_code is code:
            on_call(None)

    monitoring.use_tool_id(tool, "member read test")
    monitoring.register_callback(tool, start, started)
    monitoring.set_events(tool, start)
    try:
        yield
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, start, None)
        monitoring.free_tool_id(tool)


HOOKS = {
    "sys.settrace": lambda code, on_call: legacy_hook(sys.settrace, sys.gettrace, code, on_call),
    "sys.setprofile": lambda code, on_call: legacy_hook(
        sys.setprofile, sys.getprofile, code, on_call
    ),
    "sys.monitoring": monitoring_tool,
}

# No state the module can read tells that a sys.monitoring tool is active.
MONITORING_UNSEEN = (
    "a sys.monitoring tool's events live in the interpreter's state, which no public"
    " header shows: kept reads skip __get__ while one watches"
)


def need_hook(request, name):
    if name == "sys.monitoring":
        if not hasattr(sys, "monitoring"):
            pytest.skip("Python %d.%d has no sys.monitoring" % sys.version_info[:2])
        request.applymarker(pytest.mark.xfail(strict=True, reason=MONITORING_UNSEEN))
    return HOOKS[name]


def warm(check):
    for _ in range(3):
        assert check(200, None) is None


@pytest.mark.parametrize("name", list(HOOKS))
def test_a_hook_sees_getter_run_as_often_as_for_python(
    request, name, raise_request_errors, module_globals, twin, getter_code
):
    hook = need_hook(request, name)
    warm(raise_request_errors)  # the reads are kept from here on, while nothing watches
    counts = []
    for check in (raise_request_errors, twin):
        calls = []
        with hook(getter_code, calls.append):
            for _ in range(CALLS):
                assert check(200, None) is None
        counts.append(len(calls))
    assert counts[1] >= CALLS, "the twin's reads never ran __get__"
    assert counts[0] == counts[1], "__get__ ran %d times for the module, %d for Python" % tuple(
        counts
    )
    # Kept again once the hook is gone, and still right.
    warm(raise_request_errors)


def swap_self(ok_descriptor, other_descriptor):
    def on_call(frame):
        if frame.f_locals.get("self") is ok_descriptor:
            frame.f_locals["self"] = other_descriptor  # written back after the hook returns

    return on_call


@pytest.mark.parametrize("name", ["sys.settrace", "sys.setprofile"])
def test_a_hook_changing_self_changes_the_result_as_for_python(
    name, raise_request_errors, module_globals, twin, getter_code
):
    calls = [(NONE_STATUS, None), (404, {"error": "gone"})]
    warm(raise_request_errors)
    before = [outcome(twin, *args) for args in calls]
    # The last row's descriptor swapped for the 404 row's.
    descriptors = vars(HTTPStatus)
    on_call = swap_self(descriptors[FALLBACK_ROW.member], descriptors[row_for(404).member])
    with HOOKS[name](getter_code, on_call):
        by_module = [outcome(raise_request_errors, *args) for args in calls]
        by_twin = [outcome(twin, *args) for args in calls]
    assert by_twin != before, "the hook's change does not show"
    assert by_module == by_twin
    assert [outcome(raise_request_errors, *args) for args in calls] == before


# --- what the getter's code is trusted by --------------------------------------


def run_child(call):
    code = "import sys\nsys.path.insert(0, %r)\nimport member_descriptor_children\n%s\n" % (
        TESTS_DIR,
        "member_descriptor_children." + call,
    )
    proc = run_python(code, env={"PYTHONFAULTHANDLER": "1"})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("loader", list(children.LOADERS))
@pytest.mark.parametrize("replacement", list(children.REPLACEMENTS))
def test_a_replaced_getter_is_not_trusted_for_its_file_name(replacement, loader):
    report = run_child("replaced_getter_main(%r, %r)" % (replacement, loader))
    if "skip" in report:
        pytest.skip(
            "on Python %d.%d HTTPStatus holds a %s in its class dictionary, not an"
            " enum.property descriptor" % (sys.version_info[:2] + (report["skip"],))
        )
    assert report["twin"] != report["before"], "the replacement's new answer does not show"
    assert report["module"] == report["twin"]


# --- what learning the getter's code may not swallow -----------------------------


@pytest.mark.parametrize("error", list(children.ERRORS))
@pytest.mark.parametrize("lookup", list(children.LOOKUPS))
def test_an_error_of_learning_the_getter_code_goes_out(lookup, error):
    """What the enumeration module's loader (or the spec naming it) raises
    other than "nothing there" comes out, once, where the lookup ran: it is no
    answer to whether the getter may be trusted.  The module then works as
    Python does."""
    report = run_child("lookup_error_goes_out_main(%r, %r)" % (lookup, error))
    if "skip" in report:
        pytest.skip(
            "on Python %d.%d HTTPStatus holds a %s in its class dictionary, not an"
            " enum.property descriptor" % (sys.version_info[:2] + (report["skip"],))
        )
    assert report["uses"] >= 1, "the lookup never ran"
    assert [escape[1] for escape in report["escaped"]] == [error], report["escaped"]
    # Learnt while the module loads (its statement importing HTTPStatus),
    # so that no call runs the loader.
    assert report["escaped"][0][0] == "import"
    assert report["escaped"][0][2] == [IMPORT_LINES["http"]]
    assert report["module"] == report["twin"]
