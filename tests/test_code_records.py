"""The code records the module hands out (its functions' `__code__`, the
records behind traceback entries) are safe to run the ways callers run
Python code, and introspection reads them as it reads Python code."""

import copy
import dis
import inspect
import io
import os
import pickle
import sys
import types

import pytest

from conftest import SOURCE_PATH, debug_allocator, last_line_values, load_reference, run_python
from support import FIRST_LINES

pytestmark = pytest.mark.compiled_only(
    "code records of its own (fields, and a refusal to run them)"
)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# What the module raises when its functions' code is run on its own.
REFUSAL_TEXT = "the code of a compiled function cannot be run on its own; call the function itself"


# Ways of running a record that run its instructions, and ways that the
# interpreter refuses before it gets there (its own binding errors).
RUNNING_WAYS = ["called", "keywords", "replaced", "warmed", "traced", "profiled", "monitored"]
BINDING_WAYS = ["too few", "too many", "exec"]
TRACEBACK_RECORD_WAYS = ["called", "exec", "warmed", "traced", "profiled", "monitored"]


def skip_unsupported(way):
    if way == "monitored" and not hasattr(sys, "monitoring"):
        pytest.skip("sys.monitoring exists from 3.12")


def child_report(call):
    """Runs `call` (a *_main of code_record_children) in a fresh interpreter
    with the debug allocator and returns its JSON report."""
    code = "import sys\nsys.path.insert(0, %r)\nimport code_record_children\n%s\n" % (
        TESTS_DIR,
        "code_record_children." + call,
    )
    env = {"PYTHONMALLOC": debug_allocator(), "PYTHONFAULTHANDLER": "1"}
    return last_line_values(run_python(code, env=env))


@pytest.mark.parametrize("way", RUNNING_WAYS)
@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_running_a_function_record_raises_the_refusal(name, way):
    skip_unsupported(way)
    report = child_report("function_record_main(%r, %r)" % (name, way))
    ours, oracle = report["ours"], report["oracle"]
    line = FIRST_LINES[name]
    assert (ours["type"], ours["text"], ours["where"]) == (
        "TypeError",
        REFUSAL_TEXT,
        [SOURCE_PATH, line, name],
    )
    # Hooks see what they see of Python code on one line, on the first line.
    assert oracle["type"] == "ZeroDivisionError", oracle
    assert all(at in (None, oracle["where"][1]) for _, at in oracle["events"]), oracle
    expected = [[kind, None if at is None else line] for kind, at in oracle["events"]]
    assert ours["events"] == expected


@pytest.mark.parametrize("way", BINDING_WAYS)
@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_wrong_arguments_fail_as_for_python_code(name, way):
    report = child_report("binding_main(%r, %r)" % (name, way))
    ours, twin = report["ours"], report["twin"]
    assert twin["type"] == "TypeError", twin
    assert (ours["type"], ours["text"]) == (twin["type"], twin["text"])


@pytest.mark.parametrize("way", TRACEBACK_RECORD_WAYS)
def test_running_a_traceback_record_is_like_the_interpreters_empty_record(way):
    skip_unsupported(way)
    report = child_report("traceback_record_main(%r)" % (way,))
    assert report["twin"]["type"] is not None, report
    assert report["ours"] == report["twin"]


@pytest.fixture(params=sorted(FIRST_LINES))
def records(request, errors):
    """(the module's record, the pure-Python twin's) of one function."""
    twin = load_reference("code_records_twin")
    return (
        getattr(errors, request.param).__code__,
        getattr(twin, request.param).__code__,
    )


def test_disassembly_lists_whole_instructions_on_the_first_line(records):
    code, _ = records
    instructions = list(dis.get_instructions(code))
    assert instructions, "no instructions"
    assert "CACHE" not in [instruction.opname for instruction in instructions]
    assert instructions[-1].opname == "RAISE_VARARGS"
    assert [line for _, line in dis.findlinestarts(code)] == [code.co_firstlineno]
    if hasattr(code, "co_lines"):
        ranges = list(code.co_lines())
        assert {line for _, _, line in ranges} == {code.co_firstlineno}
        assert ranges[0][0] == 0 and ranges[-1][1] == len(code.co_code)
        assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    printed = io.StringIO()
    dis.dis(code, file=printed)
    assert "RAISE_VARARGS" in printed.getvalue()


def test_constants_are_the_refusal_alone(records):
    code, _ = records
    assert code.co_consts == (TypeError, REFUSAL_TEXT)
    assert code.co_names == ()


def test_signature_copy_and_pickle_as_for_python_code(records):
    code, twin_code = records
    ours, twin = types.FunctionType(code, {}), types.FunctionType(twin_code, {})
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert inspect.getfullargspec(ours) == inspect.getfullargspec(twin)
    for copier in (copy.copy, copy.deepcopy):
        assert (copier(code) is code) == (copier(twin_code) is twin_code)
    outcomes = []
    for each in (code, twin_code):
        try:
            pickle.dumps(each)
        except Exception as exc:  # compared with what Python code gives
            outcomes.append((type(exc), str(exc)))
        else:
            outcomes.append(None)
    assert outcomes[0] == outcomes[1]
