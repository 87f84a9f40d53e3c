"""Both functions called from many threads at once, with the interpreter
switching threads as often as it can and messages that release the global
lock in the middle of a walk: every call must still end exactly as it does
alone.  The shared lookup caches and the traceback entries' code records are
what is at stake, so one variant also rebinds the module's globals to
equivalent objects from another thread all the while.
"""

import functools
import sys
import threading
import time
import types
from http import HTTPStatus

import pytest

from conftest import (
    GET_QUALNAME,
    RAISE_QUALNAME,
    REFERENCE_PATH,
    load_reference,
    module_entries,
    traceback_entries,
)
from support import (
    APPEND_LINE,
    CLASS_NAMES,
    ERROR_RETURN_LINE,
    ERROR_TEST_LINE,
    GET_DEF_LINE,
    KEYS_LOOP_LINE,
    MEMBERS,
    MESSAGES_LOOP_LINE,
    NONE_STATUS,
    RAISE_DEF_LINE,
    ROW_STATUSES,
    Boom,
    row_for,
)
from velmo.__internal.connectors import exceptions

THREADS = 8
ITERATIONS = 200


_reference = load_reference("_threads_reference")
REFERENCE = {
    "get": getattr(_reference, "__get_error_messages"),
    "raise": getattr(_reference, "__raise_request_errors_if_present"),
}
_SHORT = {GET_QUALNAME: "get", RAISE_QUALNAME: "raise"}


def _reference_entries(exc):
    return [
        ("get" if name == "__get_error_messages" else "raise", line)
        for name, line in traceback_entries(exc, REFERENCE_PATH)
    ]


def describe(call, args, kwargs, entries_of):
    """How a call ends: its result, or its exception's class, args and entries."""
    try:
        value = call(*args, **kwargs)
    except BaseException as exc:
        return ("raised", type(exc), repr(exc.args), tuple(entries_of(exc)))
    return ("result", type(value), repr(value))


def compiled_entries(exc):
    return [(_SHORT[name], line) for name, line in module_entries(exc)]


class Slow:
    """A message whose addition lets other threads run mid-walk."""

    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        time.sleep(0)
        return self.text + other


class Reentrant:
    """A message whose addition runs the compiled extraction itself first."""

    get = None  # set by the fixture below

    def __add__(self, other):
        inner = Reentrant.get({"inner": [Slow("in"), "side"]})
        time.sleep(0)
        return inner + other


class RaisingStatus:
    """Equal to nothing; its comparison with `member` raises."""

    __hash__ = None

    def __init__(self, member):
        self.member = member

    def __eq__(self, other):
        time.sleep(0)
        if other is self.member:
            raise Boom(self.member.name)
        return False

    def __ne__(self, other):
        return self.__eq__(other)


class FailingTruth:
    def __bool__(self):
        raise Boom("truth")


class TruthFailsAt:
    """Its comparison with `member` answers something whose truth fails."""

    __hash__ = None

    def __init__(self, member):
        self.member = member

    def __eq__(self, other):
        return FailingTruth() if other is self.member else False


ERROR_VALUE = ["ready", "error"]
MESSAGES = {"email": [Slow("is not"), "valid."], "name": ("too", Slow("short."))}
WITH_ERROR = {"first": None, "error": ERROR_VALUE}
# The statuses the rows that compare for equality take.
EQUAL_ROW_STATUSES = ROW_STATUSES[:-1]

# (id, function, args, kwargs, the object the outcome must carry itself)
# Bodies and statuses are shared by all threads: the calls only read them.
CALLS = [
    ("ok", "raise", (200, MESSAGES), {}, None),
    ("200-member", "raise", (HTTPStatus(NONE_STATUS), None), {}, None),
    ("ok-by-keyword", "raise", (), {"response_data": 5, "status_code": 200}, None),
    # Every row, with messages.
    *[("%d-messages" % status, "raise", (status, MESSAGES), {}, None) for status in ROW_STATUSES],
    ("401-error-entry", "raise", (401, WITH_ERROR), {}, ERROR_VALUE),
    ("403-member", "raise", (HTTPStatus(403), MESSAGES), {}, None),
    ("404-float", "raise", (404.0, {"k": [Reentrant(), Slow("x")]}), {}, None),
    ("500", "raise", (500, None), {}, None),
    ("201", "raise", (201, MESSAGES), {}, None),
    ("text-status", "raise", ("400", MESSAGES), {}, None),
    ("400-body-none", "raise", (400, None), {}, None),
    ("401-error-in-list", "raise", (401, ["error"]), {}, None),
    ("403-keys-missing", "raise", (403, [1, 2]), {}, None),
    ("404-value-none", "raise", (404, {"a": [Slow("a")], "b": None}), {}, None),
    ("400-message-number", "raise", (400, {"a": [Slow("a"), 7]}), {}, None),
    # The comparison of every equality row's test raising.
    *[
        ("eq-raises-at-%d" % member, "raise", (RaisingStatus(member), MESSAGES), {}, None)
        for member in map(HTTPStatus, EQUAL_ROW_STATUSES)
    ],
    ("truth-fails-at-403", "raise", (TruthFailsAt(HTTPStatus(403)), MESSAGES), {}, None),
    ("get-messages", "get", (MESSAGES,), {}, None),
    ("get-error-entry", "get", (WITH_ERROR,), {}, ERROR_VALUE),
    ("get-by-keyword", "get", (), {"response_data": {"k": "abc"}}, None),
    ("get-reentrant", "get", ({"k": [Reentrant(), Reentrant()]},), {}, None),
    ("get-body-number", "get", (3,), {}, None),
    ("get-text-with-error", "get", ("an error",), {}, None),
]

# Binding is the compiled functions' own; the reference's messages differ.
BINDING_CALLS = [
    (
        "get-no-arguments",
        "get",
        (),
        {},
        (
            "raised",
            TypeError,
            repr(("__get_error_messages() takes exactly 1 positional argument (0 given)",)),
            (("get", GET_DEF_LINE),),
        ),
    ),
    (
        "get-unexpected-keyword",
        "get",
        ({},),
        {"x": 1},
        (
            "raised",
            TypeError,
            repr(("__get_error_messages() got an unexpected keyword argument 'x'",)),
            (("get", GET_DEF_LINE),),
        ),
    ),
    (
        "raise-one-argument",
        "raise",
        (400,),
        {},
        (
            "raised",
            TypeError,
            repr(
                (
                    "__raise_request_errors_if_present() takes exactly 2 positional arguments"
                    " (1 given)",
                )
            ),
            (("raise", RAISE_DEF_LINE),),
        ),
    ),
    (
        "raise-repeated-keyword",
        "raise",
        (400, {}),
        {"status_code": 400},
        (
            "raised",
            TypeError,
            repr(
                (
                    "__raise_request_errors_if_present() got multiple values for keyword argument"
                    " 'status_code'",
                )
            ),
            (("raise", RAISE_DEF_LINE),),
        ),
    ),
]


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.fixture
def table(get_error_messages, raise_request_errors):
    """(id, callable, args, kwargs, expected outcome, carried object) for every call."""
    Reentrant.get = get_error_messages
    compiled = {"get": get_error_messages, "raise": raise_request_errors}
    rows = []
    for name, function, args, kwargs, carried in CALLS:
        expected = describe(REFERENCE[function], args, kwargs, _reference_entries)
        rows.append((name, compiled[function], args, kwargs, expected, carried))
    for name, function, args, kwargs, expected in BINDING_CALLS:
        rows.append((name, compiled[function], args, kwargs, expected, None))
    yield rows
    Reentrant.get = None


def test_the_table_covers_every_path(table):
    # Every row of the status walk, its results and failures at several lines.
    outcomes = {name: expected for name, _, _, _, expected, _ in table}
    assert outcomes["ok"] == ("result", type(None), "None")
    raised = {name: (o[1].__name__, o[3]) for name, o in outcomes.items() if o[0] == "raised"}

    def raised_by_row(status):
        row = row_for(status)
        return (row.class_name, (("raise", row.raise_line),))

    for status in ROW_STATUSES:
        assert raised["%d-messages" % status] == raised_by_row(status), status
    assert raised["401-error-entry"] == raised_by_row(401)
    assert raised["403-member"] == raised_by_row(403)
    assert raised["404-float"] == raised_by_row(404)
    assert raised["500"] == raised_by_row(500)
    # A failing extraction: the row's raise line, then the failing statement.
    for name, status, get_line in (
        ("400-body-none", 400, ERROR_TEST_LINE),
        ("401-error-in-list", 401, ERROR_RETURN_LINE),
        ("403-keys-missing", 403, KEYS_LOOP_LINE),
        ("404-value-none", 404, MESSAGES_LOOP_LINE),
        ("400-message-number", 400, APPEND_LINE),
    ):
        assert raised[name][1] == (("raise", row_for(status).raise_line), ("get", get_line)), name
    for status in EQUAL_ROW_STATUSES:
        assert raised["eq-raises-at-%d" % status] == (
            "Boom",
            (("raise", row_for(status).test_line),),
        ), status
    assert raised["truth-fails-at-403"] == ("Boom", (("raise", row_for(403).test_line),))
    assert outcomes["404-float"][2] == repr(("in side  x ",))


def _carried(call, args, kwargs):
    try:
        value = call(*args, **kwargs)
    except BaseException as exc:
        return exc.args[0]
    return value


def _hammer(table, while_running=None):
    """Run the table from THREADS threads at once; returns the mismatches."""
    mismatches = []
    done = threading.Event()
    start = threading.Barrier(THREADS + (1 if while_running else 0))

    def work(offset):
        start.wait()
        for iteration in range(ITERATIONS):
            shift = (offset + iteration) % len(table)
            for name, call, args, kwargs, expected, carried in table[shift:] + table[:shift]:
                got = describe(call, args, kwargs, compiled_entries)
                if got != expected:
                    mismatches.append((name, got, expected))
                if carried is not None and _carried(call, args, kwargs) is not carried:
                    mismatches.append((name, "the carried value is another object"))
                if len(mismatches) > 20:
                    return

    def rebind():
        start.wait()
        while not done.is_set():
            while_running()

    workers = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    extra = [threading.Thread(target=rebind)] if while_running else []
    for thread in workers + extra:
        thread.start()
    for thread in workers:
        thread.join(timeout=600)
    done.set()
    for thread in extra:
        thread.join(timeout=600)
    assert not any(thread.is_alive() for thread in workers + extra), "a thread did not finish"
    return mismatches


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
def test_calls_from_many_threads_end_as_alone(table, fast_switching):
    assert _hammer(table) == []


def _equivalent_http_status(kind):
    # The members themselves: the status stand-ins compare with them by identity.
    members = {name: getattr(HTTPStatus, name) for name in MEMBERS}
    if kind == 0:
        return HTTPStatus
    if kind == 1:
        return types.SimpleNamespace(**members)
    # A new class each time: the old one, freed, must never be read again.
    return type("HTTPStatus", (), members)


def _equivalent_exceptions(kind):
    if kind == 0:
        return exceptions
    return types.SimpleNamespace(**{name: getattr(exceptions, name) for name in CLASS_NAMES})


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
def test_calls_from_many_threads_while_globals_are_rebound(
    table, fast_switching, module_globals, get_error_messages
):
    # Another thread keeps rebinding HTTPStatus, exceptions and
    # __get_error_messages to equivalent objects, and adding and removing an
    # unrelated global, so every lookup site keeps meeting a changed namespace.
    counter = iter(range(10**9))
    extraction = [get_error_messages, functools.partial(get_error_messages)]

    def rebind():
        n = next(counter)
        module_globals["HTTPStatus"] = _equivalent_http_status(n % 3)
        module_globals["exceptions"] = _equivalent_exceptions(n % 2)
        module_globals["__get_error_messages"] = extraction[n % 2]
        module_globals["unrelated_%d" % (n % 7)] = n
        module_globals.pop("unrelated_%d" % ((n + 3) % 7), None)

    assert _hammer(table, while_running=rebind) == []
    assert next(counter) > 1, "the globals were never rebound"
