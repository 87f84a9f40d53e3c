"""Binding a call's arguments to the parameters, and every way it fails."""

import sys

import pytest

from conftest import GET_QUALNAME, RAISE_QUALNAME, module_entries
from support import GET_DEF_LINE, RAISE_DEF_LINE

G = "__get_error_messages"
R = "__raise_request_errors_if_present"

# The entry every binding failure adds: the line of the function's `def`.
GET_ENTRY = (GET_QUALNAME, GET_DEF_LINE)
RAISE_ENTRY = (RAISE_QUALNAME, RAISE_DEF_LINE)


def vectorcall(func, args, kwnames):
    """Call through vectorcall with keyword names as given (`args` ends with
    their values), so names that syntax cannot write can be passed."""
    # Imported here: an interpreter built without it skips these cases only.
    return pytest.importorskip("_testcapi").pyobject_vectorcall(func, args, kwnames)


def fresh(text):
    """An equal str that is not the interned object of the same text."""
    name = "".join(list(text))
    assert name == text and name is not sys.intern(text)
    return name


class Text(str):
    """A text subclass that changes nothing."""


class EqualityError(Exception):
    pass


class RaisingText(str):
    """A text subclass whose equality test fails."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise EqualityError(str(self))


class RaisingName:
    """A non-text keyword name whose equality test fails."""

    def __eq__(self, other):
        raise EqualityError("name")


class EqualToAll:
    """A non-text keyword name that claims equality with anything."""

    def __eq__(self, other):
        return 1


def count(name, k, given):
    plural = "s" if k == 2 else ""
    return f"{name}() takes exactly {k} positional argument{plural} ({given} given)"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def not_text(name):
    return f"{name}() keywords must be strings"


GET_FAILURES = [
    ("no arguments", lambda f: f(), count(G, 1, 0)),
    ("empty keyword-name tuple and no arguments", lambda f: vectorcall(f, (), ()), count(G, 1, 0)),
    ("two positional", lambda f: f(1, 2), count(G, 1, 2)),
    ("three positional", lambda f: f(1, 2, 3), count(G, 1, 3)),
    ("two positional and response_data", lambda f: f(1, 2, response_data=3), count(G, 1, 2)),
    ("two positional and x", lambda f: f(1, 2, x=3), count(G, 1, 2)),
    (
        "two positional and a non-text name",
        lambda f: vectorcall(f, (1, 2, 3), (7,)),
        count(G, 1, 2),
    ),
    ("only x", lambda f: f(x=1), count(G, 1, 0)),
    ("only x and y", lambda f: f(x=1, y=2), count(G, 1, 0)),
    ("only a non-text name", lambda f: vectorcall(f, (1,), (7,)), count(G, 1, 0)),
    (
        "only a str subclass name of another text",
        lambda f: vectorcall(f, (1,), (Text("x"),)),
        count(G, 1, 0),
    ),
    ("positional and response_data", lambda f: f(1, response_data=2), multiple(G, "response_data")),
    (
        "positional and response_data as str subclass",
        lambda f: vectorcall(f, (1, 2), (Text("response_data"),)),
        multiple(G, "response_data"),
    ),
    ("positional and x", lambda f: f(1, x=2), unexpected(G, "x")),
    ("response_data and x", lambda f: f(response_data=1, x=2), unexpected(G, "x")),
    ("x and response_data", lambda f: f(x=2, response_data=1), unexpected(G, "x")),
    ("positional, x, response_data", lambda f: f(1, x=2, response_data=3), unexpected(G, "x")),
    (
        "positional, response_data, x",
        lambda f: f(1, response_data=3, x=2),
        multiple(G, "response_data"),
    ),
    ("positional and a non-text name", lambda f: vectorcall(f, (1, 2), (7,)), not_text(G)),
    (
        "response_data and a non-text name",
        lambda f: vectorcall(f, (1, 2), ("response_data", 7)),
        not_text(G),
    ),
    (
        "a non-text name and response_data",
        lambda f: vectorcall(f, (2, 1), (None, "response_data")),
        not_text(G),
    ),
    (
        "positional, x, a non-text name",
        lambda f: vectorcall(f, (1, 2, 3), ("x", 7)),
        unexpected(G, "x"),
    ),
    ("positional, a non-text name, x", lambda f: vectorcall(f, (1, 2, 3), (7, "x")), not_text(G)),
    (
        "positional and an equal-claiming non-text name",
        lambda f: vectorcall(f, (1, 2), (EqualToAll(),)),
        not_text(G),
    ),
]

RAISE_FAILURES = [
    ("no arguments", lambda f: f(), count(R, 2, 0)),
    ("only response_data", lambda f: f(response_data=1), count(R, 2, 0)),
    ("only x", lambda f: f(x=1), count(R, 2, 0)),
    ("one positional", lambda f: f(1), count(R, 2, 1)),
    (
        "one positional and an empty keyword-name tuple",
        lambda f: vectorcall(f, (1,), ()),
        count(R, 2, 1),
    ),
    ("one positional and status_code", lambda f: f(1, status_code=2), count(R, 2, 1)),
    ("one positional and x", lambda f: f(1, x=2), count(R, 2, 1)),
    ("one positional and a non-text name", lambda f: vectorcall(f, (1, 2), (7,)), count(R, 2, 1)),
    ("only status_code", lambda f: f(status_code=1), count(R, 2, 1)),
    ("status_code and x", lambda f: f(status_code=1, x=2), count(R, 2, 1)),
    ("three positional", lambda f: f(1, 2, 3), count(R, 2, 3)),
    ("four positional", lambda f: f(1, 2, 3, 4), count(R, 2, 4)),
    ("three positional and status_code", lambda f: f(1, 2, 3, status_code=4), count(R, 2, 3)),
    ("three positional and x", lambda f: f(1, 2, 3, x=4), count(R, 2, 3)),
    (
        "three positional and a non-text name",
        lambda f: vectorcall(f, (1, 2, 3, 4), (7,)),
        count(R, 2, 3),
    ),
    (
        "two positional and status_code",
        lambda f: f(1, 2, status_code=3),
        multiple(R, "status_code"),
    ),
    (
        "two positional and response_data",
        lambda f: f(1, 2, response_data=3),
        multiple(R, "response_data"),
    ),
    (
        "one positional, response_data, status_code",
        lambda f: f(1, response_data=2, status_code=3),
        multiple(R, "status_code"),
    ),
    (
        "one positional, status_code, response_data",
        lambda f: f(1, status_code=3, response_data=2),
        multiple(R, "status_code"),
    ),
    ("two positional and x", lambda f: f(1, 2, x=3), unexpected(R, "x")),
    ("both keywords and x", lambda f: f(status_code=1, response_data=2, x=3), unexpected(R, "x")),
    ("x and both keywords", lambda f: f(x=3, response_data=2, status_code=1), unexpected(R, "x")),
    ("one positional, response_data, x", lambda f: f(1, response_data=2, x=3), unexpected(R, "x")),
    ("two positional, x, status_code", lambda f: f(1, 2, x=3, status_code=4), unexpected(R, "x")),
    (
        "two positional, status_code, x",
        lambda f: f(1, 2, status_code=4, x=3),
        multiple(R, "status_code"),
    ),
    ("two positional, y, x", lambda f: f(1, 2, y=1, x=2), unexpected(R, "y")),
    ("two positional and a non-text name", lambda f: vectorcall(f, (1, 2, 3), (7,)), not_text(R)),
    (
        "both keywords and a non-text name",
        lambda f: vectorcall(f, (1, 2, 3), ("status_code", "response_data", 7)),
        not_text(R),
    ),
    (
        "two positional, a non-text name, x",
        lambda f: vectorcall(f, (1, 2, 3, 4), (7, "x")),
        not_text(R),
    ),
    (
        "two positional, x, a non-text name",
        lambda f: vectorcall(f, (1, 2, 3, 4), ("x", 7)),
        unexpected(R, "x"),
    ),
]


def binding_cases():
    for description, call, message in GET_FAILURES:
        yield pytest.param("get_error_messages", call, message, GET_ENTRY, id="get: " + description)
    for description, call, message in RAISE_FAILURES:
        yield pytest.param(
            "raise_request_errors", call, message, RAISE_ENTRY, id="raise: " + description
        )


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
@pytest.mark.parametrize("fixture, call, message, entry", list(binding_cases()))
def test_binding_failure(request, fixture, call, message, entry):
    func = request.getfixturevalue(fixture)
    with pytest.raises(TypeError) as info:
        call(func)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert module_entries(info.value) == [entry]


# --- calls that bind ---------------------------------------------------------

GET_BINDINGS = [
    ("by position", lambda f, body: f(body)),
    ("by keyword", lambda f, body: f(response_data=body)),
    ("empty keyword-name tuple", lambda f, body: vectorcall(f, (body,), ())),
    ("no keyword names", lambda f, body: vectorcall(f, (body,), None)),
    ("keyword as vectorcall name", lambda f, body: vectorcall(f, (body,), ("response_data",))),
    ("non-interned equal name", lambda f, body: vectorcall(f, (body,), (fresh("response_data"),))),
    ("str subclass name", lambda f, body: vectorcall(f, (body,), (Text("response_data"),))),
    ("non-text name that compares equal", lambda f, body: vectorcall(f, (body,), (EqualToAll(),))),
]


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
@pytest.mark.parametrize(
    "call", [pytest.param(call, id=description) for description, call in GET_BINDINGS]
)
def test_get_error_messages_binds(get_error_messages, call):
    value = object()
    assert call(get_error_messages, {"error": value}) is value


# The status 200 ends the call with None only when it is bound to status_code:
# the other value, a plain object, is unequal to every status and would raise.
RAISE_BINDINGS = [
    ("by position", lambda f, body: f(200, body)),
    ("mixed", lambda f, body: f(200, response_data=body)),
    ("keywords in order", lambda f, body: f(status_code=200, response_data=body)),
    ("keywords reversed", lambda f, body: f(response_data=body, status_code=200)),
    ("empty keyword-name tuple", lambda f, body: vectorcall(f, (200, body), ())),
    (
        "reversed vectorcall names",
        lambda f, body: vectorcall(f, (body, 200), ("response_data", "status_code")),
    ),
    (
        "reversed non-interned names",
        lambda f, body: vectorcall(f, (body, 200), (fresh("response_data"), fresh("status_code"))),
    ),
    (
        "reversed str subclass names",
        lambda f, body: vectorcall(f, (body, 200), (Text("response_data"), Text("status_code"))),
    ),
    (
        "mixed with str subclass name",
        lambda f, body: vectorcall(f, (200, body), (Text("response_data"),)),
    ),
]


@pytest.mark.cpython_only("_testcapi's vectorcall entry")
@pytest.mark.parametrize(
    "call", [pytest.param(call, id=description) for description, call in RAISE_BINDINGS]
)
def test_raise_request_errors_binds(raise_request_errors, call):
    assert call(raise_request_errors, object()) is None


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
def test_str_subclass_name_reported_as_passed(raise_request_errors):
    # Both parameters bind; the extra subclass name is reported by its text.
    with pytest.raises(TypeError) as info:
        vectorcall(raise_request_errors, (200, {}, 1), ("response_data", Text("other")))
    assert str(info.value) == unexpected(R, "other")
    assert module_entries(info.value) == [RAISE_ENTRY]


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
def test_identity_scan_comes_before_equality(get_error_messages):
    # The parameter's own name object is found without comparing any other
    # name, so the raising name is only met later, as an unexpected keyword
    # whose length rules out a character comparison.
    with pytest.raises(TypeError) as info:
        vectorcall(get_error_messages, (1, {}), (RaisingText("other"), "response_data"))
    assert str(info.value) == unexpected(G, "other")
    assert module_entries(info.value) == [GET_ENTRY]


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
@pytest.mark.parametrize(
    "fixture, args, kwnames, entry",
    [
        # A text subclass with its own __eq__: the reflected test runs first.
        pytest.param(
            "get_error_messages",
            ({},),
            (RaisingText("response_data"),),
            GET_ENTRY,
            id="get-str-subclass",
        ),
        pytest.param("get_error_messages", ({},), (RaisingName(),), GET_ENTRY, id="get-non-text"),
        pytest.param(
            "raise_request_errors",
            (200, {}),
            (RaisingText("status_code"), "response_data"),
            RAISE_ENTRY,
            id="raise-status-code",
        ),
        pytest.param(
            "raise_request_errors",
            (200, {}),
            (RaisingName(),),
            RAISE_ENTRY,
            id="raise-response-data",
        ),
    ],
)
def test_failing_name_comparison_passes_its_error(request, fixture, args, kwnames, entry):
    func = request.getfixturevalue(fixture)
    with pytest.raises(EqualityError) as info:
        vectorcall(func, args, kwnames)
    assert type(info.value) is EqualityError
    assert module_entries(info.value) == [entry]


@pytest.mark.compiled_only("its own binding messages and a traceback entry for a binding failure")
def test_count_error_texts_stay_right_when_repeated(get_error_messages, raise_request_errors):
    # The texts are kept per function and count given, more of them than
    # there is room for; each must still say what that call did.
    calls = [(G, get_error_messages, 1, given, GET_ENTRY) for given in (0, 2, 3, 4, 5, 6, 7)]
    calls += [(R, raise_request_errors, 2, given, RAISE_ENTRY) for given in (0, 1, 3, 4, 5)]
    for _ in range(3):
        for name, function, k, given, entry in calls + calls[::-1]:
            with pytest.raises(TypeError) as caught:
                function(*range(given))
            assert str(caught.value) == count(name, k, given)
            assert module_entries(caught.value) == [entry]
