"""The traceback entries that failures leaving the module's functions carry."""

from conftest import skip_module_unless_compiled

# Before the imports: they read CPython-only facts.
skip_module_unless_compiled("traceback entries made in C over code records (ctypes.pythonapi)")

import builtins
import ctypes
import json
import os
import shutil
import traceback
from pathlib import Path

import pytest

from conftest import (
    GET_QUALNAME,
    INIT_QUALNAME,
    RAISE_QUALNAME,
    SOURCE_PATH,
    module_codes,
    module_entries,
    run_python,
)
from support import (
    CLASS_MAKING_CRASHES,
    ERROR_TEST_LINE,
    EXCEPTIONS_IMPORT_LINE,
    GET_DEF_LINE,
    KEYS_LOOP_LINE,
    RAISE_DEF_LINE,
    ROWS,
    child_code,
    code_fields,
    making_a_class_can_crash,
    member_value,
    row_for,
)

FAILURES = [
    pytest.param("get_error_messages", lambda f: f(), GET_QUALNAME, GET_DEF_LINE, id="get-binding"),
    pytest.param(
        "get_error_messages", lambda f: f(None), GET_QUALNAME, ERROR_TEST_LINE, id="get-membership"
    ),
    pytest.param(
        "get_error_messages", lambda f: f([]), GET_QUALNAME, KEYS_LOOP_LINE, id="get-keys"
    ),
    pytest.param(
        "raise_request_errors", lambda f: f(1), RAISE_QUALNAME, RAISE_DEF_LINE, id="raise-binding"
    ),
]


_PyCode_NewEmpty = ctypes.pythonapi.PyCode_NewEmpty
_PyCode_NewEmpty.restype = ctypes.py_object
_PyCode_NewEmpty.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int)


def interpreters_empty_record(filename, name, line):
    return _PyCode_NewEmpty(filename.encode(), name.encode(), line)


def failure_of(call, func):
    with pytest.raises(Exception) as info:
        call(func)
    return info.value


@pytest.mark.parametrize("fixture, call, qualname, line", FAILURES)
def test_entry_as_the_traceback_module_shows_it(request, fixture, call, qualname, line):
    exc = failure_of(call, request.getfixturevalue(fixture))
    frames = traceback.extract_tb(exc.__traceback__)
    ours = [frame for frame in frames if frame.filename == SOURCE_PATH]
    assert len(ours) == 1
    assert frames[-1] is ours[0]
    assert (ours[0].filename, ours[0].lineno, ours[0].name) == (SOURCE_PATH, line, qualname)
    assert not ours[0].line

    printed = traceback.format_exception(type(exc), exc, exc.__traceback__)
    assert printed[-2] == f'  File "{SOURCE_PATH}", line {line}, in {qualname}\n'


@pytest.mark.parametrize("fixture, call, qualname, line", FAILURES)
def test_frame_and_code_record_of_an_entry(request, errors, fixture, call, qualname, line):
    exc = failure_of(call, request.getfixturevalue(fixture))
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    frame, code = tb.tb_frame, tb.tb_frame.f_code
    assert tb.tb_lineno == frame.f_lineno == line
    assert frame.f_globals is vars(errors)
    assert frame.f_builtins is vars(builtins)
    assert (code.co_filename, code.co_name, code.co_firstlineno) == (SOURCE_PATH, qualname, line)
    assert (code.co_argcount, code.co_kwonlyargcount, code.co_nlocals) == (0, 0, 0)
    assert (code.co_varnames, code.co_consts) == ((), ())
    # Flags, instructions and line table are what the interpreter gives its
    # own empty record of the same place (from 3.11 a few instructions on the
    # line, so that the frame has a line at all).
    reference = interpreters_empty_record(SOURCE_PATH, qualname, line)
    assert code_fields(code) == code_fields(reference)
    if hasattr(code, "co_lines"):
        assert list(code.co_lines()) == list(reference.co_lines())


def test_interpreter_prints_the_entry(tmp_path):
    result = run_python(
        child_code("traceback_entry_children", "uncaught_binding_failure_main"), cwd=tmp_path
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-2:] == [
        f'  File "{SOURCE_PATH}", line {RAISE_DEF_LINE}, in {RAISE_QUALNAME}',
        "TypeError: __raise_request_errors_if_present() takes exactly 2 positional arguments"
        " (1 given)",
    ]


# Every row that passes the body to the extraction.
@pytest.mark.parametrize(
    "row", [row for row in ROWS if row.extracts_messages], ids=lambda row: row.class_name
)
def test_chained_failure_shows_caller_above_callee(raise_request_errors, row):
    line = row.raise_line
    # A body of None fails in __get_error_messages at its membership test.
    with pytest.raises(TypeError) as info:
        raise_request_errors(member_value(row), None)
    assert module_entries(info.value) == [(RAISE_QUALNAME, line), (GET_QUALNAME, ERROR_TEST_LINE)]
    printed = "".join(traceback.format_exception(TypeError, info.value, info.value.__traceback__))
    assert (
        f'  File "{SOURCE_PATH}", line {line}, in {RAISE_QUALNAME}\n'
        f'  File "{SOURCE_PATH}", line {ERROR_TEST_LINE}, in {GET_QUALNAME}\n'
    ) in printed


def test_code_records_are_reused_per_function_and_line(get_error_messages, raise_request_errors):
    def code_of(call):
        try:
            call()
        except Exception as exc:
            return module_codes(exc)
        pytest.fail("the call did not fail")

    get_binding = code_of(lambda: get_error_messages())
    assert code_of(lambda: get_error_messages(1, 2))[0] is get_binding[0]
    assert code_of(lambda: get_error_messages(x=1))[0] is get_binding[0]

    get_membership = code_of(lambda: get_error_messages(None))
    assert get_membership[0] is not get_binding[0]
    assert code_of(lambda: get_error_messages(0))[0] is get_membership[0]

    # The callee's entry of a chained failure is the same record as a direct one.
    raise_400, chained_get_membership = code_of(lambda: raise_request_errors(400, None))
    assert chained_get_membership is get_membership[0]
    assert code_of(lambda: raise_request_errors(400, 7))[0] is raise_400
    assert raise_400.co_firstlineno == row_for(400).raise_line

    raise_binding = code_of(lambda: raise_request_errors())
    assert code_of(lambda: raise_request_errors(1, 2, 3))[0] is raise_binding[0]
    assert raise_binding[0] is not raise_400

    assert [
        code.co_firstlineno for code in (get_binding[0], get_membership[0], raise_binding[0])
    ] == [GET_DEF_LINE, ERROR_TEST_LINE, RAISE_DEF_LINE]


# --- entries after a failed load --------------------------------------------


@pytest.fixture
def package_tree(errors, tmp_path):
    """The installed package laid out anew under tmp_path, without `exceptions`;
    returns (tree root, the installed exceptions.py)."""
    import velmo
    import velmo.__internal
    import velmo.__internal.connectors

    target = tmp_path / "tree"
    for package in (velmo, velmo.__internal, velmo.__internal.connectors):
        relative = Path(*package.__name__.split("."))
        (target / relative).mkdir(parents=True)
        shutil.copy(package.__file__, target / relative / "__init__.py")
    connectors = target / "velmo" / "__internal" / "connectors"
    shutil.copy(errors.__file__, connectors / os.path.basename(errors.__file__))
    return target, errors.exceptions.__file__


def test_entries_after_a_failed_and_retried_load(package_tree, tmp_path):
    tree, exceptions_file = package_tree
    code = child_code("traceback_entry_children", "retried_load_main", str(tree), exceptions_file)
    result = run_python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["load"] == [[INIT_QUALNAME, EXCEPTIONS_IMPORT_LINE]]
    assert report["origin"].startswith(str(tree))
    assert report["get"] == [
        [[GET_QUALNAME, GET_DEF_LINE]],
        [[GET_QUALNAME, GET_DEF_LINE]],
        [[GET_QUALNAME, ERROR_TEST_LINE]],
    ]
    assert report["raise"] == [
        [[RAISE_QUALNAME, RAISE_DEF_LINE]],
        [[RAISE_QUALNAME, row_for(400).raise_line], [GET_QUALNAME, ERROR_TEST_LINE]],
    ]


def test_entries_after_a_load_failed_at_a_function_line(errors, tmp_path):
    if making_a_class_can_crash():
        pytest.skip(CLASS_MAKING_CRASHES)
    # A load reports a def line only when making a function object fails,
    # that is, when memory runs out. So each attempt lets exactly one
    # allocation of the exec step fail, in its own copy of the library (a
    # copy has its own process-wide state), then loads that copy again and
    # makes both functions fail at their `def` lines. Each start is tried on
    # two copies: a copy's function type joins object's subclasses, and when
    # that table grows, that attempt makes more allocations before the
    # body, so its failure lands on an earlier statement; the table grows by
    # doubling, so the other try at the same start is not shifted.
    code = child_code(
        "traceback_entry_children",
        "failed_load_sweep_main",
        str(tmp_path),
        errors.__file__,
        INIT_QUALNAME,
    )
    result = run_python(code, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stderr
    attempts = json.loads(result.stdout)
    lines = {attempt["load"][0][1] for attempt in attempts if attempt["load"]}
    assert {1, GET_DEF_LINE, RAISE_DEF_LINE} <= lines
    for attempt in attempts:
        assert attempt["get"] == [[GET_QUALNAME, GET_DEF_LINE]], attempt
        assert attempt["raise"] == [[RAISE_QUALNAME, RAISE_DEF_LINE]], attempt
