"""The code records behind traceback entries: one per (function, line) the
module can name, made when it loads, the same record for every entry of that
pair, and made afresh in a new interpreter life.  Also what the call slot
relies on where it copies keywords in one try (3.12+)."""

from conftest import skip_module_unless_compiled  # noqa: I001 (before the CPython-only imports)

skip_module_unless_compiled("code records made at load, and a call slot entered from C (ctypes)")


import ctypes
import sys

import pytest

import code_record_table_children as children
from conftest import (
    GET_QUALNAME,
    INIT_QUALNAME,
    RAISE_QUALNAME,
    assert_clean_exit,
    build_two_lives_embedder,
    debug_allocator,
    load_reference,
    result_values,
    run_in_two_lives,
    run_python,
)
from support import (
    ENTRY_LINES,
    GET_DEF_LINE,
    IMPORT_LINES,
    RAISE_DEF_LINE,
    REFERENCE_PATH,
    SOURCE_PATH,
    child_code,
)

CHILD_ENV = {"PYTHONMALLOC": debug_allocator(), "PYTHONFAULTHANDLER": "1"}
QUALNAMES = {"get": GET_QUALNAME, "raise": RAISE_QUALNAME}
DEF_LINES = {"get": GET_DEF_LINE, "raise": RAISE_DEF_LINE}
PAIRS = sorted(children.FAILURES)


def test_the_failures_cover_every_line_an_entry_can_name():
    assert {(which, line) for which, lines in ENTRY_LINES.items() for line in lines} == set(PAIRS)


@pytest.fixture(scope="module")
def twin():
    return load_reference("_code_record_table_twin")


@pytest.mark.parametrize("which, line", PAIRS, ids=["%s-%d" % pair for pair in PAIRS])
def test_every_entry_of_a_pair_is_over_one_record(
    get_error_messages, raise_request_errors, twin, which, line
):
    call = children.FAILURES[(which, line)]
    # The call fails on that line in Python too (binding, on a def line,
    # before the function's frame exists).
    twin_entries = children.failure_entries(
        getattr(twin, "__get_error_messages"),
        getattr(twin, "__raise_request_errors_if_present"),
        call,
        REFERENCE_PATH,
    )
    binding = line == DEF_LINES[which]
    assert [None if entry is None else entry[1] for entry in twin_entries] == [
        None if binding else line
    ] * 2
    first, second = children.failure_entries(get_error_messages, raise_request_errors, call)
    qualname = QUALNAMES[which]
    assert first[:2] == second[:2] == (qualname, line)
    code = first[2]
    assert (code.co_name, code.co_firstlineno, code.co_filename) == (qualname, line, SOURCE_PATH)
    assert second[2] is code


def child_result(proc):
    assert_clean_exit(proc)
    return result_values(proc.stdout)


def expected_report():
    return [
        [which, line, QUALNAMES[which], line, QUALNAMES[which], line, SOURCE_PATH, True]
        for which, line in PAIRS
    ]


def test_failed_loads_report_their_lines_over_one_record_each():
    results = child_result(
        run_python(child_code("code_record_table_children", "failed_loads_main"), env=CHILD_ENV)
    )
    # The exceptions module's import, then the enumeration's.
    each_line = [[INIT_QUALNAME, line, INIT_QUALNAME, line, True] for line in IMPORT_LINES.values()]
    assert results == [each_line + ["b "]]


# --- a second interpreter life ------------------------------------------------------


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    return build_two_lives_embedder(tmp_path_factory.mktemp("records-embedder"))


def test_a_second_interpreter_life_gets_records_of_its_own(embedder):
    # The records of the first life belong to it: the second makes its own.
    proc = run_in_two_lives(
        embedder, child_code("code_record_table_children", "records_main"), env=CHILD_ENV
    )
    first, second = child_result(proc)
    assert first["records"] == second["records"] == expected_report()
    assert not set(first["addresses"]) & set(second["addresses"])


# --- the call slot's one try (3.12+) ------------------------------------------------


def test_no_collection_runs_between_sizing_and_walking_the_keywords():
    # From 3.12 the slot copies keywords in one try, since an allocation
    # only schedules a collection: a finalizer that changes the dict at
    # every collection then never meets a copy under way, and every call
    # binds (and fails on its first unexpected keyword).  Up to 3.11 the
    # copy is made again until it settles or its tries run out.
    code = child_code("call_slot_children", "half_built_names_main", "dict changed at every try")
    (result,) = child_result(run_python(code, env=CHILD_ENV, timeout=300))
    assert result["collections_during_calls"] > 0, result
    binds = "TypeError: __get_error_messages() got an unexpected keyword argument 'k00'"
    if sys.version_info >= (3, 12):
        assert result["seen"] == [binds], result
    else:
        assert set(result["seen"]) <= {
            binds,
            "RuntimeError: dictionary changed size during iteration",
        }


class LyingDict(dict):
    """A keyword dict whose Python-level views disagree with its storage."""

    def keys(self):
        return ["status_code"]

    def __iter__(self):
        return iter(["response_data"])

    def __len__(self):
        return 0

    def __getitem__(self, key):
        raise KeyError(key)

    def items(self):
        return []


_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = (ctypes.py_object, ctypes.py_object, ctypes.py_object)

# (route, the mapping's type): the interpreter itself merges a dict
# subclass given as **kw into a plain dict, so a subclass reaches the slot
# only when a caller hands it over (here through the C API).
ROUTES = {
    "f.__call__(*a, **kw)": (lambda f, a, kw: f.__call__(*a, **kw), dict),
    "type(f).__call__(f, *a, **kw)": (lambda f, a, kw: type(f).__call__(f, *a, **kw), dict),
    "the slot given a dict": (lambda f, a, kw: _object_call(f.__call__, tuple(a), kw), dict),
    "the slot given a dict subclass lying about its contents": (
        lambda f, a, kw: _object_call(f.__call__, tuple(a), kw),
        LyingDict,
    ),
}
ARGUMENTS = {
    "keywords": ((), {"status_code": 404, "response_data": {"a": ["b"]}}),
    "positional and keyword": ((404,), {"response_data": {"a": ["b"]}}),
    "200": ((), {"status_code": 200, "response_data": {}}),
    "unexpected keyword": ((404,), {"response_data": {}, "other": 1}),
}


def outcome(call):
    try:
        return ("result", call())
    except Exception as exc:
        return ("raised", type(exc).__name__, str(exc))


@pytest.mark.parametrize("arguments", sorted(ARGUMENTS))
@pytest.mark.parametrize("route", sorted(ROUTES))
def test_keyword_calls_through_the_call_slot_bind_as_python_does(
    raise_request_errors, twin, route, arguments
):
    # The slot reads the dict's own storage, as the interpreter's slot of a
    # Python function does, never its Python-level views.
    args, kwargs = ARGUMENTS[arguments]
    call, mapping = ROUTES[route]
    twin_check = getattr(twin, "__raise_request_errors_if_present")
    expected = outcome(lambda: call(twin_check, args, mapping(kwargs)))
    got = outcome(lambda: call(raise_request_errors, args, mapping(kwargs)))
    assert got == expected
