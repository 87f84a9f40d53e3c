"""Facts the tests share, each said once.

The module's functions report the statement lines of the pure-Python build
of the module (src/velmo/__internal/connectors/errors.py, the compiled one's
twin), so those lines are read from its source with `ast` here rather than
written as numbers in each test.  Also here: the names the status check
reads, the message body most tests use, traceback walkers and other helpers
more than one test module (or a child process of one) needs.
"""

import ast
import collections
import enum
import functools
import gc
import http
import json
import os
import re
import subprocess
import sys
import warnings

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
# The pure-Python build's source in the work tree: the twin the tests compare
# with.  Loaded under another name (conftest.load_reference) it keeps this file
# and its plain function names in tracebacks, so its entries never pass for the
# module's own.
REFERENCE_PATH = os.path.join(
    os.path.dirname(TESTS_DIR), "src", "velmo", "__internal", "connectors", "errors.py"
)

MODULE_NAME = "velmo.__internal.connectors.errors"


def _installed_build():
    # Which build pip installed: the pure one is a .py file, the compiled one
    # an extension module.  Found without importing the module itself.
    import importlib.machinery
    import importlib.util

    spec = importlib.util.find_spec(MODULE_NAME)
    if spec is None or spec.origin is None:
        return None
    if spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        return "compiled"
    return "pure"


# "compiled" or "pure" (None when the package is not installed).
INSTALLED_BUILD = _installed_build()
PURE_BUILD = INSTALLED_BUILD == "pure"
SOURCE_PATH = "velmo/__internal/connectors/errors"
GET_NAME = "__get_error_messages"
RAISE_NAME = "__raise_request_errors_if_present"
GET_QUALNAME = MODULE_NAME + "." + GET_NAME
RAISE_QUALNAME = MODULE_NAME + "." + RAISE_NAME


MESSAGES = {"email": ["is not valid."], "name": ["is too short.", "is taken."]}
MESSAGES_TEXT = "is not valid. is too short. is taken. "


class Boom(Exception):
    """Raised by the tests' stand-ins; a test checks that this very object comes out."""


def _functions():
    with open(REFERENCE_PATH, encoding="utf-8") as source:
        tree = ast.parse(source.read(), REFERENCE_PATH)
    found = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    return found[GET_NAME], found[RAISE_NAME]


def _derive_lines():
    get, check = _functions()
    error_test, text_start, keys_loop, text_return = get.body
    (error_return,) = error_test.body
    (messages_loop,) = keys_loop.body
    (append,) = messages_loop.body
    return dict(
        GET_DEF_LINE=get.lineno,
        RAISE_DEF_LINE=check.lineno,
        ERROR_TEST_LINE=error_test.lineno,
        ERROR_RETURN_LINE=error_return.lineno,
        TEXT_START_LINE=text_start.lineno,
        KEYS_LOOP_LINE=keys_loop.lineno,
        MESSAGES_LOOP_LINE=messages_loop.lineno,
        APPEND_LINE=append.lineno,
        TEXT_RETURN_LINE=text_return.lineno,
    )


class StatusRow(
    collections.namedtuple(
        "StatusRow", "member operator class_name extracts_messages test_line raise_line"
    )
):
    """One row of the status check, as the twin's source states it: the
    HTTPStatus member it compares with, the comparison ("==" or "!="), the
    exceptions class it raises, whether that class gets the extraction's text
    (else the fixed server-error text), and its test and raise lines."""

    __slots__ = ()

    def takes(self, status):
        """Whether this row's test is true for `status` (a value HTTPStatus has)."""
        member = getattr(http.HTTPStatus, self.member)
        return status == member if self.operator == "==" else status != member


_OPERATORS = {ast.Eq: "==", ast.NotEq: "!="}


def _derive_rows():
    _, check = _functions()
    rows = []
    for row in check.body:
        (raise_statement,) = row.body
        (operator,) = row.test.ops
        rows.append(
            StatusRow(
                member=row.test.comparators[0].attr,
                operator=_OPERATORS[type(operator)],
                class_name=raise_statement.exc.func.attr,
                extracts_messages=any(
                    isinstance(node, ast.Call) and getattr(node.func, "id", None) == GET_NAME
                    for node in ast.walk(raise_statement)
                ),
                test_line=row.test.lineno,
                raise_line=raise_statement.lineno,
            )
        )
    return tuple(rows)


# The status check's rows in order.  Tests take members, classes and lines
# from here (row_for picks a row by the status it takes), so that a row added
# to the module is tested by the tables that walk these.
ROWS = _derive_rows()
# The members of the status enumeration the check compares with, in row
# order, and the exception classes the rows raise.
MEMBERS = [row.member for row in ROWS]
CLASS_NAMES = [row.class_name for row in ROWS]
# The last row: "not equal" to the status that makes the check return None.
FALLBACK_ROW = ROWS[-1]
assert FALLBACK_ROW.operator == "!=" and all(row.operator == "==" for row in ROWS[:-1])
# The status the check returns None for (200).
NONE_STATUS = int(getattr(http.HTTPStatus, FALLBACK_ROW.member))


def row_for(status):
    """The row that raises for `status`, or None where the check returns None."""
    for row in ROWS:
        if row.takes(status):
            return row
    return None


def member_value(row):
    """The int value of the row's member."""
    return int(getattr(http.HTTPStatus, row.member))


# One status each row raises for (its member's value; the fallback row's a
# status HTTPStatus has that no other row takes), in row order.
ROW_STATUSES = [member_value(row) for row in ROWS[:-1]] + [
    next(
        int(status)
        for status in http.HTTPStatus
        if status >= 500 and row_for(int(status)) is FALLBACK_ROW
    )
]


def stand_in_members(values=None):
    """{member name: value} for a stand-in HTTPStatus: every member the rows
    read, with HTTPStatus's own values unless `values` maps a member to another."""
    members = {row.member: member_value(row) for row in ROWS}
    members.update(values or {})
    return members


_LINES = _derive_lines()
# The extraction's def line and its statements, in source order.
GET_DEF_LINE = _LINES["GET_DEF_LINE"]
ERROR_TEST_LINE = _LINES["ERROR_TEST_LINE"]  # if "error" in response_data
ERROR_RETURN_LINE = _LINES["ERROR_RETURN_LINE"]  # return response_data["error"]
TEXT_START_LINE = _LINES["TEXT_START_LINE"]  # error_messages = ""
KEYS_LOOP_LINE = _LINES["KEYS_LOOP_LINE"]  # for error_key in response_data.keys()
MESSAGES_LOOP_LINE = _LINES["MESSAGES_LOOP_LINE"]  # for error_message in response_data[...]
APPEND_LINE = _LINES["APPEND_LINE"]  # error_messages += error_message + " "
TEXT_RETURN_LINE = _LINES["TEXT_RETURN_LINE"]  # return error_messages
# The status check's def line (each row's lines are in ROWS).
RAISE_DEF_LINE = _LINES["RAISE_DEF_LINE"]
# The raise lines whose exception is built from the extraction's text.
EXTRACTING_LINES = {row.raise_line for row in ROWS if row.extracts_messages}
FIRST_LINES = {GET_NAME: GET_DEF_LINE, RAISE_NAME: RAISE_DEF_LINE}
# Every line a traceback entry of each function can name ("get"/"raise").
ENTRY_LINES = {
    "get": {
        GET_DEF_LINE,
        ERROR_TEST_LINE,
        ERROR_RETURN_LINE,
        KEYS_LOOP_LINE,
        MESSAGES_LOOP_LINE,
        APPEND_LINE,
    },
    "raise": {RAISE_DEF_LINE, *(row.test_line for row in ROWS), *(row.raise_line for row in ROWS)},
}
del _LINES


def traceback_entries(exc, filename=SOURCE_PATH):
    """(function name, line) of each traceback entry in `filename`, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == filename:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def traceback_codes(exc, filename=SOURCE_PATH):
    """The code objects behind the traceback entries in `filename`, outermost first."""
    codes = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == filename:
            codes.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    return codes


# The two functions' own names, as the tests' reports abbreviate them.
SHORT_NAMES = {GET_NAME: "get", RAISE_NAME: "raise"}


def short_entries(exc, filename=SOURCE_PATH):
    """[short name, line] of each traceback entry in `filename`, outermost
    first: "get" and "raise" for the two functions (whether the module's
    qualified names or the twin's plain ones), other names as they are."""
    return [
        [SHORT_NAMES.get(name.rpartition(".")[2], name), line]
        for name, line in traceback_entries(exc, filename)
    ]


def churn(count=3000, width=2):
    """Small lists (of `width` items) made and dropped, so that memory a freed
    object used is taken again and anything still read through it shows (the
    caller keeps the result alive for as long as it should hold that memory)."""
    return [[None] * width for _ in range(count)]


def child_code(module_name, function_name, *args):
    """Code for `python -c` that runs module.function(*args) from the tests
    directory; the arguments travel as JSON, so they are data, never code."""
    return "import json, sys\nsys.path.insert(0, %r)\nimport %s\n%s.%s(*json.loads(%r))\n" % (
        TESTS_DIR,
        module_name,
        module_name,
        function_name,
        json.dumps(list(args)),
    )


# --- shared by more than one test module -----------------------------------------

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


class RecordingStatus:
    """A status equal to nothing; records the member each test compared it with."""

    def __init__(self):
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return False

    def __ne__(self, other):
        self.seen.append(other)
        return False  # "equals OK": the check returns None after every row

    __hash__ = object.__hash__


def code_fields(code):
    """Every data field of a code record (its co_lnotab is deprecated from 3.12)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return {
            name: getattr(code, name)
            for name in dir(code)
            if name.startswith("co_") and not callable(getattr(code, name))
        }


MISSING = object()
# enum.property from 3.11; before it the members sat in the class dictionary.
ENUM_PROPERTY = getattr(enum, "property", ())


def version():
    return "%d.%d" % sys.version_info[:2]


def skip_unless_descriptor(cls, name, what):
    """The enum.property descriptor `cls` keeps for member `name`, or a skip."""
    import pytest

    entry = vars(cls).get(name, MISSING)
    if isinstance(entry, ENUM_PROPERTY):
        return entry
    if entry is MISSING:
        kept = "no entry for the member"
    elif entry is vars(cls)["_member_map_"].get(name):
        kept = "the member itself"
    else:
        kept = "a %s" % type(entry).__qualname__
    pytest.skip(
        "on Python %s %s holds %s in its class dictionary, not an enum.property descriptor"
        % (version(), what, kept)
    )


CLASS_MAKING_CRASHES = (
    "the interpreter itself crashes while it makes a plain class with one of its allocations"
    " failing (a probe found it), and loading the module makes a type"
)


def _make_probe_class(size):
    namespace = {"__slots__": tuple("s%d" % i for i in range(size))}
    for i in range(size):
        namespace["m%d" % i] = lambda self: None
    return type("Probe", (), namespace)


def _class_making_crashes(size):
    import _testcapi

    for _ in range(3):
        _make_probe_class(size)
    for n in range(1000):
        pid = os.fork()
        if pid == 0:
            _testcapi.set_nomemory(n, n + 1)
            # No context manager here: it would allocate under the hooks.
            try:  # noqa: SIM105
                _make_probe_class(size)
            except BaseException:
                pass
            try:
                object()
                past_end = False
            except MemoryError:
                past_end = True
            _testcapi.remove_mem_hooks()
            os._exit(10 if past_end else 0)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            return True
        if os.WEXITSTATUS(status) == 10:
            return False
    return False


def class_making_probe_main():
    """Makes plain classes of a few sizes (slots and methods), each with every
    one of its allocations failing in turn in a forked child; prints whether
    any child died of a signal.  The sizes vary where a failure meets a
    dictionary that the making grows."""
    gc.disable()
    print(any(_class_making_crashes(size) for size in range(8)))


# The probe makes no use of the module, so it runs on the plain interpreter:
# under the sanitizer build a crash of its own would be caught and reported
# as the module's, and would not show as a signal.
_SANITIZER_VARIABLES = (
    "LD_PRELOAD",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "VELMO_UBSAN_LOG_PATH",
    "VELMO_UBSAN_RUNTIME",
    "VELMO_SANITIZED",
)


@functools.lru_cache(maxsize=None)
def making_a_class_can_crash():
    env = {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARIABLES}
    proc = subprocess.run(
        [sys.executable, "-c", child_code("support", "class_making_probe_main")],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip() == "True"


def each_failing_allocation(operation, limit):
    """What `operation` raises with each of its allocations failing in turn,
    each in a forked child: per allocation, [type name, repr(args), text] or
    None, up to the first allocation past its end (or a child that crashed).
    Needs _testcapi."""
    import _testcapi

    for n in range(limit):
        sys.stdout.flush()
        sys.stderr.flush()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            _testcapi.set_nomemory(n, n + 1)
            try:
                operation()
                error = None
            except BaseException as exc:
                error = exc
            try:
                object()
                past_end = False
            except MemoryError:
                past_end = True
            _testcapi.remove_mem_hooks()
            outcome = None
            if error is not None:
                outcome = [type(error).__qualname__, repr(error.args), str(error)]
            os.write(write, json.dumps([past_end, outcome]).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            reply = pipe.read().decode()
        os.waitpid(pid, 0)
        if not reply:
            return  # the child crashed
        past_end, outcome = json.loads(reply)
        if past_end:
            return
        yield outcome


def lost_exceptions_of_plain_code(twin, limit):
    """The SystemError texts that `twin` -- a path's Python-level operation in
    plain Python, without the module -- gives with each of its allocations
    failing in turn (none without a twin).  From 3.11 the interpreter itself
    can lose the exception that Python code raises when an allocation fails,
    and its C caller then reports the function as returning NULL without one.
    Needs _testcapi; run with the collector off, in a process of its own."""
    if twin is None:
        return set()
    for _ in range(3):
        try:  # noqa: SIM105 (as in the failing attempts)
            twin()
        except Exception:
            pass
    return {
        outcome[2]
        for outcome in each_failing_allocation(twin, limit)
        if outcome is not None
        and outcome[0] == "SystemError"
        and outcome[2].endswith(" returned NULL without setting an exception")
    }


# --- what the compiled library asks of the dynamic linker and exports -------------

ALLOWED_NEEDED = re.compile(r"lib(c|pthread)\.so\.[0-9]+")


def _tool(*args):
    proc = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def version_definitions(library):
    """Names of the library's own version nodes (from .gnu.version_d)."""
    text = _tool("readelf", "-V", library)
    section = re.search(r"Version definition section.*?(?=\n\S|\Z)", text, re.S)
    if section is None:
        return set()
    return set(re.findall(r"Name: (\S+)", section.group(0)))


def check_needed_libraries(library):
    """Only libc and libpthread are named: the interpreter's own functions
    come from the hosting process."""
    dynamic = _tool("readelf", "-d", library)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    assert [name for name in needed if not ALLOWED_NEEDED.fullmatch(name)] == []


def check_only_export(library):
    """Its one entry point is PyInit_errors."""
    defined = []
    for line in _tool("nm", "-D", "--defined-only", library).splitlines():
        fields = line.split()
        if not fields:
            continue
        assert len(fields) == 3, line
        _, kind, name = fields
        # Newer nm appends the symbol's version (name@@NODE).
        defined.append((kind, name.split("@")[0]))
    # A version script with named nodes makes the linker define one absolute
    # symbol per node; those are bookkeeping, not exports.
    nodes = version_definitions(library)
    exports = [(kind, name) for kind, name in defined if not (kind == "A" and name in nodes)]
    assert exports == [("T", "PyInit_errors")]


# --- the twin's import statements ---------------------------------------------------


def _import_lines():
    with open(REFERENCE_PATH, encoding="utf-8") as source:
        tree = ast.parse(source.read(), REFERENCE_PATH)
    return {node.module: node.lineno for node in tree.body if isinstance(node, ast.ImportFrom)}


# The line of each of the twin's top-level imports, by the module it imports
# from, in source order: where a failed load of the module names its entry.
IMPORT_LINES = _import_lines()
# The load's statements: the import of `exceptions` first, then `HTTPStatus`.
EXCEPTIONS_IMPORT_LINE = IMPORT_LINES["velmo.__internal.connectors"]
HTTP_IMPORT_LINE = IMPORT_LINES["http"]
assert list(IMPORT_LINES.values()) == [EXCEPTIONS_IMPORT_LINE, HTTP_IMPORT_LINE]
