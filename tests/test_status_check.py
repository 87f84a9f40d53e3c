"""`__raise_request_errors_if_present`: what a status and a body give, and how.

The module's globals are late-bound, so most tests here swap `HTTPStatus`,
`exceptions` or `__get_error_messages` in the module namespace (the
`module_globals` fixture puts them back) or in the builtins module (the
`builtin` fixture below removes what it added).
"""

import builtins
import contextlib
import operator
import re
import types
from enum import IntEnum
from http import HTTPStatus

import pytest

from conftest import GET_QUALNAME, RAISE_QUALNAME, module_entries
from support import (
    CLASS_NAMES,
    FALLBACK_ROW,
    MEMBERS,
    MESSAGES,
    MESSAGES_LOOP_LINE,
    MESSAGES_TEXT,
    NONE_STATUS,
    ROW_STATUSES,
    ROWS,
    Boom,
    member_value,
    row_for,
    stand_in_members,
)
from velmo.__internal.connectors import exceptions

SERVER_TEXT_PREFIX = (
    "an unkown error occured in our servers. If this keeps happening, please contact us at "
)
ADDRESS = re.compile(r"[^\s@]+@[^\s@]+\.[^\s@]+")


# One status per row of the walk with the class its row raises; the last
# row is reached by anything but the status the check returns None for.
STATUS_CLASSES = [(status, row_for(status).class_name) for status in ROW_STATUSES]
# The rows whose class is built from the extraction's text.
EXTRACTING_STATUS_CLASSES = [
    (status, class_name)
    for status, class_name in STATUS_CLASSES
    if row_for(status).extracts_messages
]
# The first two rows, which the swapped stand-in below exchanges.
FIRST_ROW, SECOND_ROW = ROWS[:2]
FIRST_STATUS = member_value(FIRST_ROW)
SERVER_CLASS = getattr(exceptions, FALLBACK_ROW.class_name)

MESSAGES_BODY = MESSAGES

# A body that the real `__get_error_messages` fails on at its first test.
UNREADABLE_BODY = None


def assert_server_text(text):
    assert type(text) is str
    assert text.startswith(SERVER_TEXT_PREFIX)
    assert ADDRESS.fullmatch(text[len(SERVER_TEXT_PREFIX) :]), text


def assert_only_entry(exc, line):
    assert module_entries(exc) == [(RAISE_QUALNAME, line)]


class Raised(Exception):
    """What the recording `exceptions` stand-in's classes build."""

    def __init__(self, class_name, args):
        super().__init__(class_name, args)
        self.class_name = class_name
        self.call_args = args


class Member:
    """Stand-in enumeration member; notes any comparison it is asked to make."""

    def __init__(self, name, reflected):
        self.name = name
        self.reflected = reflected

    def __eq__(self, other):
        self.reflected.append(("==", self.name))
        return NotImplemented

    def __ne__(self, other):
        self.reflected.append(("!=", self.name))
        return NotImplemented

    __hash__ = object.__hash__

    def __repr__(self):
        return "<Member %s>" % self.name


class Status:
    """Status stand-in that logs every comparison made with it.

    It is equal only to `equal_to`; `hook(op, other, default)` may replace the
    answer, raise, or change the module's globals in the middle of the walk.
    """

    __hash__ = None

    def __init__(self, equal_to=None, log=None, hook=None):
        self.equal_to = equal_to
        self.log = [] if log is None else log
        self.hook = hook

    def _compare(self, op, other, default):
        self.log.append((op, other))
        if self.hook is not None:
            return self.hook(op, other, default)
        return default

    def __eq__(self, other):
        return self._compare("==", other, other is self.equal_to)

    def __ne__(self, other):
        return self._compare("!=", other, other is not self.equal_to)


class RecordingEnum:
    """Stand-in `HTTPStatus` that logs each member read."""

    def __init__(self, log, members):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_members", members)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_log").append(("read HTTPStatus", name))
        try:
            return object.__getattribute__(self, "_members")[name]
        except KeyError:
            raise AttributeError(name) from None


def recording_enum_class(log, members):
    """Stand-in `HTTPStatus` shaped like an enumeration: a class whose
    metaclass serves (and logs) the members through `__getattr__`."""

    class RecordingMeta(type):
        def __getattr__(cls, name):
            log.append(("read HTTPStatus", name))
            try:
                return members[name]
            except KeyError:
                raise AttributeError(name) from None

    return RecordingMeta("HTTPStatus", (), {})


class RecordingExceptions:
    """Stand-in `exceptions` module that logs each class read and class call.

    Every class returns `make(name, args)`; by default a `Raised` instance.
    """

    def __init__(self, log, make=None):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_make", make or Raised)

    def __getattribute__(self, name):
        log = object.__getattribute__(self, "_log")
        make = object.__getattribute__(self, "_make")
        log.append(("read exceptions", name))

        def cls(*args, **kwargs):
            log.append(("call " + name, args, kwargs))
            return make(name, args)

        return cls


class ServerText:
    """Matches the fixed server-error text inside a logged call."""

    def __eq__(self, other):
        assert_server_text(other)
        return True

    __hash__ = None


def swapped_status():
    """An `HTTPStatus` stand-in in which the first row's status is the second
    row's member (and the other way round)."""
    values = stand_in_members(
        {FIRST_ROW.member: member_value(SECOND_ROW), SECOND_ROW.member: FIRST_STATUS}
    )
    return types.SimpleNamespace(**{name: HTTPStatus(value) for name, value in values.items()})


@pytest.fixture
def builtin():
    """bind(name, value) sets a builtin for one test; it is removed afterwards."""
    namespace = vars(builtins)
    added = []

    def bind(name, value):
        if name not in added:
            assert name not in namespace, "the test would clobber builtins." + name
            added.append(name)
        namespace[name] = value

    yield bind
    for name in reversed(added):
        namespace.pop(name, None)


# --- main paths ------------------------------------------------------------


@pytest.mark.parametrize("status", [NONE_STATUS, HTTPStatus(NONE_STATUS), float(NONE_STATUS)])
@pytest.mark.parametrize(
    "body",
    [None, {"error": "ignored"}, "no mapping", object()],
    ids=["None", "error-entry", "text", "object"],
)
def test_ok_returns_none_whatever_the_body(raise_request_errors, status, body):
    assert raise_request_errors(status, body) is None


# Each extracting row's status as an int and as the enumeration's member;
# the first one also as a float.
CLIENT_STATUSES = [
    case
    for status, class_name in EXTRACTING_STATUS_CLASSES
    for case in [(status, class_name), (HTTPStatus(status), class_name)]
    + ([(float(status), class_name)] if status == FIRST_STATUS else [])
]


@pytest.mark.parametrize("status, class_name", CLIENT_STATUSES)
def test_client_error_carries_the_error_entry_itself(raise_request_errors, status, class_name):
    value = ["the", "very", "object"]
    body = {"messages": ["ignored"], "error": value}
    with pytest.raises(exceptions.VelmoError) as info:
        raise_request_errors(status, body)
    assert type(info.value) is getattr(exceptions, class_name)
    assert len(info.value.args) == 1 and info.value.error_value is value
    assert_only_entry(info.value, row_for(status).raise_line)


@pytest.mark.parametrize("status, class_name", CLIENT_STATUSES)
def test_client_error_carries_the_joined_messages(raise_request_errors, status, class_name):
    with pytest.raises(exceptions.VelmoError) as info:
        raise_request_errors(status, MESSAGES_BODY)
    assert type(info.value) is getattr(exceptions, class_name)
    assert info.value.args == (MESSAGES_TEXT,)
    assert_only_entry(info.value, row_for(status).raise_line)


@pytest.mark.parametrize(
    "status", [201, 500, HTTPStatus.SERVICE_UNAVAILABLE, "400", "200", None, -400]
)
@pytest.mark.parametrize(
    "body",
    [UNREADABLE_BODY, {"error": "from the body"}, MESSAGES_BODY],
    ids=["unreadable", "error-entry", "messages"],
)
def test_other_statuses_raise_the_server_error(raise_request_errors, status, body):
    with pytest.raises(exceptions.VelmoError) as info:
        raise_request_errors(status, body)
    assert row_for(status) is FALLBACK_ROW, "no other row takes the status"
    assert type(info.value) is SERVER_CLASS
    assert len(info.value.args) == 1
    assert_server_text(info.value.error_value)
    assert_only_entry(info.value, FALLBACK_ROW.raise_line)


@pytest.mark.parametrize(
    "status",
    [
        0,
        -0,
        1,
        -1,
        -200,
        200,
        404,
        True,
        False,
        2**30 + 200,
        2**30 - 1,
        -(2**30) - 404,
        2**64 + 200,
    ],
)
def test_integer_statuses_compare_by_value(raise_request_errors, status):
    # Small ints are compared by their value in place; any other int must
    # give the same answer as int's own comparison.
    row = row_for(status)
    expected = None if row is None else getattr(exceptions, row.class_name)
    for _ in range(2):  # a cold read site, then a kept one
        if expected is None:
            assert raise_request_errors(status, MESSAGES_BODY) is None
        else:
            with pytest.raises(exceptions.VelmoError) as info:
                raise_request_errors(status, MESSAGES_BODY)
            assert type(info.value) is expected


def test_server_text_is_one_object_for_every_call(raise_request_errors):
    texts = []
    for status in (201, 500, "400", None, 201):
        with pytest.raises(SERVER_CLASS) as info:
            raise_request_errors(status, {})
        texts.append(info.value.error_value)
    assert all(text is texts[0] for text in texts)


def test_non_bool_comparison_results_are_truth_tested(raise_request_errors):
    # Falsy and truthy objects other than the two bools decide like them.
    forbidden = Status(hook=lambda op, other, default: [0] if other is HTTPStatus(403) else "")
    with pytest.raises(getattr(exceptions, row_for(403).class_name)):
        raise_request_errors(forbidden, {"error": "x"})
    ok = Status(hook=lambda op, other, default: [] if op == "!=" else 0)
    assert raise_request_errors(ok, None) is None
    assert [op for op, _ in ok.log] == [row.operator for row in ROWS]


# --- order of the walk and what it reads -----------------------------------


@pytest.mark.parametrize(
    "enum_shape", [RecordingEnum, recording_enum_class], ids=["object", "metaclass"]
)
@pytest.mark.parametrize("equal_to", MEMBERS + [None])
def test_walk_reads_compares_and_calls_in_order(
    raise_request_errors, module_globals, equal_to, enum_shape
):
    log, reflected = [], []
    members = {name: Member(name, reflected) for name in MEMBERS}
    module_globals["HTTPStatus"] = enum_shape(log, members)
    module_globals["exceptions"] = RecordingExceptions(log)
    value = object()

    def get(*args, **kwargs):
        log.append(("call __get_error_messages", args, kwargs))
        return value

    module_globals["__get_error_messages"] = get
    body = object()
    status = Status(equal_to=members.get(equal_to), log=log)

    expected = []
    returns_none = equal_to == FALLBACK_ROW.member
    walks_all = equal_to is None or returns_none
    reached = ROWS if walks_all else ROWS[: MEMBERS.index(equal_to) + 1]
    for row in reached:
        expected += [("read HTTPStatus", row.member), (row.operator, members[row.member])]

    if returns_none:
        assert raise_request_errors(status, body) is None
    else:
        with pytest.raises(Raised) as info:
            raise_request_errors(status, body)
        raising = reached[-1]
        class_name = raising.class_name
        expected.append(("read exceptions", class_name))
        if raising.extracts_messages:
            expected += [
                ("call __get_error_messages", (body,), {}),
                ("call " + class_name, (value,), {}),
            ]
        else:
            expected.append(("call " + class_name, (ServerText(),), {}))
        assert info.value.class_name == class_name
        assert_only_entry(info.value, raising.raise_line)
    # The status is the left operand: no member was asked first.
    assert reflected == []
    assert log == expected


@pytest.mark.parametrize(
    "name, status, class_name",
    [
        ("exceptions", NONE_STATUS, None),
        ("exceptions", HTTPStatus(NONE_STATUS), None),
        ("__get_error_messages", NONE_STATUS, None),
        ("__get_error_messages", ROW_STATUSES[-1], FALLBACK_ROW.class_name),
        ("__get_error_messages", "404", FALLBACK_ROW.class_name),
    ],
)
def test_paths_that_do_not_need_a_global_never_read_it(
    raise_request_errors, module_globals, name, status, class_name
):
    del module_globals[name]
    if class_name is None:
        assert raise_request_errors(status, UNREADABLE_BODY) is None
    else:
        with pytest.raises(getattr(exceptions, class_name)) as info:
            raise_request_errors(status, UNREADABLE_BODY)
        assert_server_text(info.value.error_value)


# --- failures and their statement lines ------------------------------------


class FailingTruth:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize("how", ["comparison raises", "truth test raises"])
@pytest.mark.parametrize("row", ROWS, ids=MEMBERS)
def test_failing_comparison_stops_the_walk_at_its_row(raise_request_errors, how, row):
    target = getattr(HTTPStatus, row.member)
    boom = Boom()

    def hook(op, other, default):
        if other is not target:
            return default
        if how == "comparison raises":
            raise boom
        return FailingTruth(boom)

    status = Status(hook=hook)
    with pytest.raises(Boom) as info:
        raise_request_errors(status, UNREADABLE_BODY)
    assert info.value is boom
    assert_only_entry(info.value, row.test_line)
    # No later row was tested.
    tested = MEMBERS[: ROWS.index(row) + 1]
    assert [other for _, other in status.log] == [getattr(HTTPStatus, m) for m in tested]


@pytest.mark.parametrize("row", ROWS, ids=MEMBERS)
def test_missing_member_fails_at_its_test_line(raise_request_errors, module_globals, row):
    members = {m: HTTPStatus(v) for m, v in stand_in_members().items() if m != row.member}
    module_globals["HTTPStatus"] = type("HTTPStatus", (), members)
    with pytest.raises(AttributeError) as info:
        raise_request_errors(NONE_STATUS, None)
    assert str(info.value) == "type object 'HTTPStatus' has no attribute '%s'" % row.member
    assert_only_entry(info.value, row.test_line)


@pytest.mark.parametrize(
    "name, status",
    [
        ("HTTPStatus", NONE_STATUS),
        ("HTTPStatus", 404),
        ("exceptions", 400),
        ("exceptions", 401),
        ("exceptions", ROW_STATUSES[-1]),
        ("__get_error_messages", 403),
        ("__get_error_messages", 404),
    ],
)
def test_global_missing_everywhere_is_a_name_error(
    raise_request_errors, module_globals, name, status
):
    # The enumeration is read at the first row's test; the other two at the
    # raise of the row that takes the status.
    line = ROWS[0].test_line if name == "HTTPStatus" else row_for(status).raise_line
    del module_globals[name]
    with pytest.raises(NameError) as info:
        raise_request_errors(status, MESSAGES_BODY)
    assert type(info.value) is NameError
    assert str(info.value) == "name '%s' is not defined" % name
    assert_only_entry(info.value, line)


@pytest.mark.cpython_only("error texts")
@pytest.mark.parametrize("status, class_name", STATUS_CLASSES)
def test_missing_class_fails_before_messages_are_extracted(
    raise_request_errors, module_globals, status, class_name
):
    calls = []
    module_globals["__get_error_messages"] = lambda *args, **kwargs: calls.append(args)
    module_globals["exceptions"] = types.SimpleNamespace(
        **{n: getattr(exceptions, n) for n in CLASS_NAMES if n != class_name}
    )
    with pytest.raises(AttributeError) as info:
        raise_request_errors(status, MESSAGES_BODY)
    assert str(info.value) == "'types.SimpleNamespace' object has no attribute '%s'" % class_name
    assert calls == []
    assert_only_entry(info.value, row_for(status).raise_line)


@pytest.mark.parametrize("status, class_name", EXTRACTING_STATUS_CLASSES)
def test_failing_extraction_leaves_the_fetched_class_uncalled(
    raise_request_errors, module_globals, status, class_name
):
    log = []
    module_globals["exceptions"] = RecordingExceptions(log)
    with pytest.raises(TypeError) as info:
        raise_request_errors(status, {"email": None})
    assert str(info.value) == "'NoneType' object is not iterable"
    assert log == [("read exceptions", class_name)]
    # The callee's own entry stays beneath the caller's.
    assert module_entries(info.value) == [
        (RAISE_QUALNAME, row_for(status).raise_line),
        (GET_QUALNAME, MESSAGES_LOOP_LINE),
    ]


@pytest.mark.parametrize("status, class_name", STATUS_CLASSES)
def test_failing_class_call_passes_its_exception_on(
    raise_request_errors, module_globals, status, class_name
):
    boom = Boom()

    def make(name, args):
        raise boom

    module_globals["exceptions"] = RecordingExceptions([], make)
    with pytest.raises(Boom) as info:
        raise_request_errors(status, {"error": "x"})
    assert info.value is boom
    assert_only_entry(info.value, row_for(status).raise_line)


@pytest.fixture
def class_result(module_globals):
    """install(result): every class of a stand-in `exceptions` returns `result`."""

    def install(result):
        module_globals["exceptions"] = RecordingExceptions([], lambda name, args: result)

    return install


RAISE_ROWS = [(status, row_for(status).raise_line) for status in (400, 404, ROW_STATUSES[-1])]


@pytest.mark.parametrize("status, line", RAISE_ROWS)
def test_built_instance_is_raised_as_it_is(raise_request_errors, class_result, status, line):
    built = KeyError("built")
    class_result(built)
    with pytest.raises(KeyError) as info:
        raise_request_errors(status, {"error": "x"})
    assert info.value is built
    assert_only_entry(info.value, line)


@pytest.mark.parametrize("status, line", RAISE_ROWS)
def test_built_class_is_instantiated_without_arguments(
    raise_request_errors, class_result, status, line
):
    made = []

    class Fresh(Exception):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args)

    class_result(Fresh)
    with pytest.raises(Fresh) as info:
        raise_request_errors(status, {"error": "x"})
    assert type(info.value) is Fresh and info.value.args == ()
    assert made == [((), {})]
    assert_only_entry(info.value, line)


@pytest.mark.parametrize("status, line", RAISE_ROWS)
def test_built_class_whose_instantiation_raises(raise_request_errors, class_result, status, line):
    boom = Boom()

    class Refusing(Exception):
        def __init__(self):
            raise boom

    class_result(Refusing)
    with pytest.raises(Boom) as info:
        raise_request_errors(status, {"error": "x"})
    assert info.value is boom
    assert_only_entry(info.value, line)


@pytest.mark.cpython_only("error texts")
@pytest.mark.parametrize("status, line", RAISE_ROWS)
def test_built_class_yielding_no_instance_is_a_type_error(
    raise_request_errors, class_result, status, line
):
    class Odd(Exception):
        def __new__(cls, *args, **kwargs):
            return "not an exception"

    class_result(Odd)
    with pytest.raises(TypeError) as info:
        raise_request_errors(status, {"error": "x"})
    assert str(info.value) == (
        "calling %r should have returned an instance of BaseException, not %r" % (Odd, str)
    )
    assert_only_entry(info.value, line)


@pytest.mark.compiled_only("its own text for a raised object that is no exception")
@pytest.mark.parametrize("status, line", RAISE_ROWS)
@pytest.mark.parametrize("result", ["a text", None, 3, int], ids=repr)
def test_built_non_exception_is_a_type_error(
    raise_request_errors, class_result, status, line, result
):
    class_result(result)
    with pytest.raises(TypeError) as info:
        raise_request_errors(status, {"error": "x"})
    assert str(info.value) == "raise: exception class must be a subclass of BaseException"
    assert_only_entry(info.value, line)


# --- late binding ------------------------------------------------------------


class Other(Exception):
    pass


VALUE = object()
OTHER_VALUE = object()

FIRST_CLASS = getattr(exceptions, FIRST_ROW.class_name)
SECOND_CLASS = getattr(exceptions, SECOND_ROW.class_name)

# name -> (replacement maker, class that the first row's status then raises, its value)
REPLACEMENTS = {
    "HTTPStatus": (swapped_status, SECOND_CLASS, VALUE),
    "exceptions": (lambda: types.SimpleNamespace(**{FIRST_ROW.class_name: Other}), Other, VALUE),
    "__get_error_messages": (lambda: lambda body: OTHER_VALUE, FIRST_CLASS, OTHER_VALUE),
}


def outcome_of_first_row(raise_request_errors):
    with pytest.raises(Exception) as info:
        raise_request_errors(FIRST_STATUS, {"error": VALUE})
    return type(info.value), info.value.args[0]


@pytest.mark.parametrize("name", REPLACEMENTS)
def test_rebinding_in_the_namespace_takes_effect_at_the_next_call(
    raise_request_errors, module_globals, name
):
    make, new_class, new_value = REPLACEMENTS[name]
    original = module_globals[name]
    # The first call fills whatever the lookups keep.
    assert outcome_of_first_row(raise_request_errors) == (FIRST_CLASS, VALUE)
    module_globals[name] = make()
    assert outcome_of_first_row(raise_request_errors) == (new_class, new_value)
    module_globals[name] = original
    assert outcome_of_first_row(raise_request_errors) == (FIRST_CLASS, VALUE)


@pytest.mark.parametrize("name", REPLACEMENTS)
def test_builtin_serves_a_name_missing_from_the_namespace(
    raise_request_errors, module_globals, builtin, name
):
    make, new_class, new_value = REPLACEMENTS[name]
    original = module_globals.pop(name)
    builtin(name, make())
    assert outcome_of_first_row(raise_request_errors) == (new_class, new_value)
    # Bound again in the namespace, the module's own binding wins.
    module_globals[name] = original
    assert outcome_of_first_row(raise_request_errors) == (FIRST_CLASS, VALUE)


def test_builtin_is_fetched_anew_at_every_call(raise_request_errors, module_globals, builtin):
    del module_globals["HTTPStatus"]
    builtin("HTTPStatus", swapped_status())
    assert outcome_of_first_row(raise_request_errors) == (SECOND_CLASS, VALUE)
    builtin("HTTPStatus", HTTPStatus)
    assert outcome_of_first_row(raise_request_errors) == (FIRST_CLASS, VALUE)


@pytest.mark.compiled_only("a lookup that fetches a missing global from the builtins module object")
def test_builtin_is_fetched_at_every_lookup(raise_request_errors, module_globals, builtin):
    # A module-level __getattr__ of builtins sees every fetch of a missing name.
    fetched = []

    def hook(name):
        fetched.append(name)
        return HTTPStatus

    del module_globals["HTTPStatus"]
    builtin("__getattr__", hook)
    assert raise_request_errors(NONE_STATUS, None) is None
    assert raise_request_errors(HTTPStatus(NONE_STATUS), None) is None
    # Once per row and call.
    assert fetched == ["HTTPStatus"] * (2 * len(ROWS))


class AbsentName(AttributeError):
    pass


@pytest.mark.compiled_only("a lookup that fetches a missing global from the builtins module object")
@pytest.mark.parametrize(
    "error, expected",
    [
        (AttributeError("HTTPStatus"), NameError),
        (AbsentName("HTTPStatus"), NameError),
        (Boom(), Boom),
    ],
    ids=["AttributeError", "AttributeError-subclass", "other"],
)
def test_builtins_fetch_failure(raise_request_errors, module_globals, builtin, error, expected):
    def hook(name):
        raise error

    del module_globals["HTTPStatus"]
    builtin("__getattr__", hook)
    with pytest.raises(Exception) as info:
        raise_request_errors(200, None)
    assert type(info.value) is expected
    if expected is NameError:
        assert str(info.value) == "name 'HTTPStatus' is not defined"
    else:
        assert info.value is error
    assert_only_entry(info.value, FIRST_ROW.test_line)


def test_failing_namespace_search_fails_at_the_site(raise_request_errors, module_globals):
    boom = Boom()

    class Collider:
        """A namespace key that the search for "HTTPStatus" has to compare with."""

        armed = True

        def __hash__(self):
            return hash("HTTPStatus")

        def __eq__(self, other):
            if self.armed:
                raise boom
            return NotImplemented

    collider = Collider()
    del module_globals["HTTPStatus"]
    module_globals[collider] = None
    try:
        with pytest.raises(Boom) as info:
            raise_request_errors(200, None)
    finally:
        collider.armed = False
    assert info.value is boom
    assert_only_entry(info.value, FIRST_ROW.test_line)


def test_namespace_builtins_entry_is_not_consulted(raise_request_errors, module_globals):
    del module_globals["HTTPStatus"]
    module_globals["__builtins__"] = dict(vars(builtins), HTTPStatus=HTTPStatus)
    with pytest.raises(NameError) as info:
        raise_request_errors(200, None)
    assert str(info.value) == "name 'HTTPStatus' is not defined"
    assert_only_entry(info.value, FIRST_ROW.test_line)


def test_http_status_rebound_during_the_walk(raise_request_errors, module_globals):
    reflected = []
    stand_in = types.SimpleNamespace(**{m: Member(m, reflected) for m in stand_in_members()})
    target = row_for(403)

    def hook(op, other, default):
        if other is getattr(HTTPStatus, FIRST_ROW.member):
            module_globals["HTTPStatus"] = stand_in
        return other is getattr(stand_in, target.member)

    status = Status(hook=hook)
    with pytest.raises(getattr(exceptions, target.class_name)):
        raise_request_errors(status, {"error": "x"})
    # The first row read the enumeration; every row after it, the stand-in.
    assert [other for _, other in status.log] == [getattr(HTTPStatus, FIRST_ROW.member)] + [
        getattr(stand_in, row.member) for row in ROWS[1 : ROWS.index(target) + 1]
    ]


@pytest.mark.parametrize("row", ROWS[:-1], ids=MEMBERS[:-1])
def test_http_status_deleted_during_the_walk(raise_request_errors, module_globals, row):
    def hook(op, other, default):
        if other is getattr(HTTPStatus, row.member):
            del module_globals["HTTPStatus"]
        return False

    with pytest.raises(NameError) as info:
        raise_request_errors(Status(hook=hook), None)
    assert str(info.value) == "name 'HTTPStatus' is not defined"
    assert_only_entry(info.value, ROWS[ROWS.index(row) + 1].test_line)


def test_builtin_http_status_changed_during_the_walk(raise_request_errors, module_globals, builtin):
    del module_globals["HTTPStatus"]
    builtin("HTTPStatus", HTTPStatus)

    def hook(op, other, default):
        if len(status.log) == 1:
            # From the second row on, the first row's status is its member.
            builtin("HTTPStatus", swapped_status())
            return False
        return default

    first = HTTPStatus(FIRST_STATUS)
    status = Status(equal_to=first, hook=hook)
    with pytest.raises(SECOND_CLASS):
        raise_request_errors(status, {"error": "x"})
    assert [other for _, other in status.log] == [first] * 2


def test_exceptions_rebound_after_the_comparison(raise_request_errors, module_globals):
    def hook(op, other, default):
        module_globals["exceptions"] = types.SimpleNamespace(**{FIRST_ROW.class_name: Other})
        return True

    with pytest.raises(Other) as info:
        raise_request_errors(Status(hook=hook), {"error": VALUE})
    assert info.value.args == (VALUE,)


def test_get_error_messages_rebound_while_the_class_is_fetched(
    raise_request_errors, module_globals
):
    class Rebinding:
        def __getattr__(self, name):
            module_globals["__get_error_messages"] = lambda body: OTHER_VALUE
            return getattr(exceptions, name)

    module_globals["exceptions"] = Rebinding()
    with pytest.raises(exceptions.BadRequest) as info:
        raise_request_errors(400, {"error": VALUE})
    assert info.value.error_value is OTHER_VALUE


class _ComparesEqual(int):
    """An int whose comparison is its own: equal to everything, counted."""

    compared = 0

    def __eq__(self, other):
        type(self).compared += 1
        return True

    __hash__ = int.__hash__


def test_member_given_another_class_after_calls_compares_through_it(
    raise_request_errors, module_globals
):
    status = IntEnum("HTTPStatus", [(member.name, member.value) for member in HTTPStatus])
    module_globals["HTTPStatus"] = status
    for code in (NONE_STATUS, *ROW_STATUSES):
        with pytest.raises(Exception) if code != NONE_STATUS else contextlib.nullcontext():
            raise_request_errors(code, {"error": "x"})
    first = getattr(status, FIRST_ROW.member)
    try:
        first.__class__ = _ComparesEqual
    except TypeError as refusal:
        pytest.skip("this interpreter refuses the class assignment: %s" % refusal)
    server_status = ROW_STATUSES[-1]
    # What the interpreter makes of the comparison the first row writes.
    assert operator.eq(server_status, first) is True
    _ComparesEqual.compared = 0
    with pytest.raises(FIRST_CLASS) as caught:
        raise_request_errors(server_status, {"error": "x"})
    assert caught.value.args == ("x",)
    assert _ComparesEqual.compared == 1
    assert_only_entry(caught.value, FIRST_ROW.raise_line)
