"""The compiled module against the plain-Python reference, on generated
bodies, statuses and `exceptions` stand-ins.

Hypothesis draws a recipe (plain data); each implementation gets its own
objects built from it, so that generators and other one-shot objects are
fresh for each.  The two must agree on the result (equal and of the same
type) or on the exception (class, text, args) and on the statement lines:
the (function, line) of every traceback entry in each implementation's own
file, outermost first.

Where the two differ by design, `assert_same_outcome` says so and compares
only what must agree:

- a class call that returns no exception: the module's text is
  "raise: exception class must be a subclass of BaseException", the
  interpreter's "exceptions must derive from BaseException";
- a sequence-only body subscribed with a key that is no integer: the module
  converts the key with the index protocol and passes on its TypeError, the
  interpreter raises its own "sequence index must be integer" TypeError.

A class body whose `__class_getitem__` lookup fails with anything but
AttributeError is drawn too: both pass the lookup's exception on.

Binding is not drawn here: its messages are the module's own.
"""

import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

from differential_recipes import (
    BODIES,
    EXCEPTION_KINDS,
    REFERENCE_GET,
    REFERENCE_RAISE,
    STATUSES,
    LookupFailure,
    _reference,
    assert_same_outcome,
    build,
    build_status,
    exceptions_stand_in,
    outcome,
)
from support import MESSAGES_LOOP_LINE, row_for
from velmo.__internal.connectors import exceptions


def set_exceptions(module_namespace, kind):
    stand_in = exceptions_stand_in(kind)
    vars(_reference)["exceptions"] = stand_in
    module_namespace["exceptions"] = stand_in


@pytest.fixture
def namespaces(module_globals):
    """The module namespace; `exceptions` is put back in both afterwards."""
    yield module_globals
    vars(_reference)["exceptions"] = exceptions


def check_get(get_error_messages, body):
    compiled = outcome(get_error_messages, (build(body),), {}, "compiled")
    reference = outcome(REFERENCE_GET, (build(body),), {}, "reference")
    assert_same_outcome(compiled, reference)
    return compiled


def check_raise(raise_request_errors, status, body, by_keyword):
    def arguments():
        values = (build_status(status), build(body))
        if by_keyword:
            return (), {"response_data": values[1], "status_code": values[0]}
        return values, {}

    args, kwargs = arguments()
    compiled = outcome(raise_request_errors, args, kwargs, "compiled")
    args, kwargs = arguments()
    reference = outcome(REFERENCE_RAISE, args, kwargs, "reference")
    assert_same_outcome(compiled, reference)
    return compiled


COMMON = dict(
    database=None,
    deadline=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.function_scoped_fixture,
    ],
)


@settings(max_examples=1500, derandomize=True, **COMMON)
@given(body=BODIES)
def test_extraction_agrees(get_error_messages, body):
    check_get(get_error_messages, body)


@settings(max_examples=1000, derandomize=True, **COMMON)
@given(status=STATUSES, body=BODIES, by_keyword=st.booleans(), exceptions_kind=EXCEPTION_KINDS)
def test_status_check_agrees(
    raise_request_errors, namespaces, status, body, by_keyword, exceptions_kind
):
    set_exceptions(namespaces, exceptions_kind)
    check_raise(raise_request_errors, status, body, by_keyword)


@seed(20240611)
@settings(max_examples=500, **COMMON)
@given(status=STATUSES, body=BODIES, exceptions_kind=EXCEPTION_KINDS)
def test_both_agree_seeded(
    get_error_messages, raise_request_errors, namespaces, status, body, exceptions_kind
):
    check_get(get_error_messages, body)
    set_exceptions(namespaces, exceptions_kind)
    check_raise(raise_request_errors, status, body, False)


# The by-design differences, each once, so that they are known to be reached.
@pytest.mark.compiled_only("the behaviours that differ by design")
@pytest.mark.parametrize(
    "status, body, exceptions_kind, compiled_text",
    [
        (
            400,
            ("dict", []),
            "returns-no-exception",
            "raise: exception class must be a subclass of BaseException",
        ),
        (
            404,
            ("sequence", [("list", [("lit", "x")])], [("lit", "a")]),
            "real",
            "'str' object cannot be interpreted as an integer",
        ),
    ],
    ids=["no-exception-raised", "sequence-key-no-integer"],
)
def test_by_design_differences_are_reached(
    raise_request_errors, namespaces, status, body, exceptions_kind, compiled_text
):
    set_exceptions(namespaces, exceptions_kind)
    compiled = check_raise(raise_request_errors, status, body, False)
    assert compiled[0] == "raised" and compiled[2] == compiled_text
    reference = outcome(REFERENCE_RAISE, (status, build(body)), {}, "reference")
    assert reference[2] != compiled_text


def test_failing_class_getitem_lookup_passes_its_exception_on(raise_request_errors, namespaces):
    # check_raise also compares it with the reference, entries included.
    set_exceptions(namespaces, "real")
    body = ("class-body", "failing-lookup", [(("lit", "a"), ("list", []))])
    compiled = check_raise(raise_request_errors, 401, body, False)
    assert compiled[:3] == ("raised", LookupFailure, "no __class_getitem__ today")
    assert compiled[4] == [("raise", row_for(401).raise_line), ("get", MESSAGES_LOOP_LINE)]
