"""Calls leave nothing behind: no memory blocks and no references.

Every path through both functions -- returns, each raised exception, each
failing statement, binding failures, the call slot and odd keyword names --
is first checked to end as it should, then repeated: in rounds, with the
interpreter's count of allocated blocks compared between rounds (a leak makes
every round grow), and many times over with the reference counts of every
object the path touches compared before and after (exactly equal).

The status check's paths are made for every row of its table (a raise for
each row, each of its statements failing in each way), so a row added to the
module is counted as the others are.
"""

from conftest import skip_module_unless_compiled

# Before the imports: they read CPython-only facts.
skip_module_unless_compiled("C code whose memory blocks and reference counts are counted")

import array
import gc
import sys
import types
from collections import deque
from http import HTTPStatus

import pytest

from conftest import GET_QUALNAME, RAISE_QUALNAME, module_codes, module_entries, this_thread_alone
from support import (
    APPEND_LINE,
    CLASS_NAMES,
    ERROR_RETURN_LINE,
    ERROR_TEST_LINE,
    FALLBACK_ROW,
    GET_DEF_LINE,
    KEYS_LOOP_LINE,
    MESSAGES,
    MESSAGES_LOOP_LINE,
    MESSAGES_TEXT,
    NONE_STATUS,
    RAISE_DEF_LINE,
    ROW_STATUSES,
    ROWS,
    Boom,
    row_for,
    stand_in_members,
)
from velmo.__internal.connectors import exceptions

# Thousands of calls per path, well over a hundred paths.
pytestmark = pytest.mark.slow

ROUNDS = 5
CALLS_PER_ROUND = 2000
REFCOUNT_CALLS = 1000


RETURNS_NOTHING = object()  # marks a path that must raise


class _TestCapi:
    """_testcapi, imported when a path first calls it: an interpreter built
    without it skips those paths instead of failing the module's collection."""

    def __getattr__(self, name):
        return getattr(pytest.importorskip("_testcapi"), name)


_testcapi = _TestCapi()


class Path:
    """One way through the module: a call, what it must give, what it touches."""

    def __init__(
        self,
        call,
        *watched,
        returns=RETURNS_NOTHING,
        identical=False,
        raises=None,
        entries=(),
        message=None,
    ):
        self.call = call
        self.watched = watched
        self.returns = returns
        self.identical = identical
        self.raises = raises
        self.entries = list(entries)
        self.message = message


PATHS = {}


def path(name):
    def register(build):
        assert name not in PATHS, name
        PATHS[name] = build
        return build

    return register


def calling(call, make, **outcome):
    """A path that calls `call(env, *made)` with what `make()` makes (the
    argument first, then what else it touches: all of it watched)."""

    def build(env):
        made = make()
        return Path(lambda: call(env, *made), *made, **outcome)

    return build


def get_at(line):
    return [(GET_QUALNAME, line)]


def check_at(line, *get_line):
    return [(RAISE_QUALNAME, line)] + [(GET_QUALNAME, n) for n in get_line]


def standin(source, names, changes):
    """A namespace with `source`'s attributes `names`, some replaced (or
    removed, given None)."""
    made = types.SimpleNamespace(**{name: getattr(source, name) for name in names})
    for name, value in changes.items():
        if value is None:
            delattr(made, name)
        else:
            setattr(made, name, value)
    return made


def standin_exceptions(**changes):
    """The real classes the rows raise."""
    return standin(exceptions, CLASS_NAMES, changes)


def standin_http_status(**changes):
    """The real members the rows compare with."""
    return standin(HTTPStatus, [row.member for row in ROWS], changes)


def not_defined(name):
    """The interpreter's own text for a global `name` it does not find."""
    try:
        eval(name, {"__builtins__": {}})
    except NameError as exc:
        return str(exc)
    raise AssertionError("%s found" % name)


def interpreter_text(action):
    """The text of the exception the interpreter raises for `action()`."""
    try:
        action()
    except Exception as exc:
        return str(exc)
    raise AssertionError("nothing raised")


def grow_while_iterating():
    body = {"a": None}
    for _key in body:
        body["added"] = None


class Status:
    """A status whose comparison with one member raises (or gives `result`)."""

    def __init__(self, member, result=None):
        self.member = member
        self.result = result

    def _compare(self, other, equal):
        if other is self.member:
            if self.result is None:
                raise Boom("compare")
            return self.result
        return equal(other)

    def __eq__(self, other):
        return self._compare(other, lambda o: False)

    def __ne__(self, other):
        return self._compare(other, lambda o: True)

    __hash__ = object.__hash__


class Untruthful:
    def __bool__(self):
        raise Boom("truth")


class RaisingEq(str):
    """A keyword name whose comparison raises."""

    def __eq__(self, other):
        raise Boom("keyword compare")

    __hash__ = str.__hash__


class NameSub(str):
    pass


# --- the calls: the argument first, then what else it touches ---------------------


def by_position(env, body, *_touched):
    return env.get(body)


def by_keyword(env, body, *_touched):
    return env.get(response_data=body)


def messages_body():
    return ({k: list(v) for k, v in MESSAGES.items()},)


def plain_messages_body():
    return (dict(MESSAGES),)


# The "error" entry the bodies hold: given back as the very object.
DENIED = ["access denied"]


def with_error_entry(value):
    return {"error": value}, value


# --- __get_error_messages: results (and the status check's None) --------------


def subclass_with_error_entry():
    class Body(dict):
        pass

    return Body(error=DENIED), DENIED, Body


def subclass_with_own_subscription():
    class Body(dict):
        def __getitem__(self, key):
            return dict.__getitem__(self, key)

    return Body(MESSAGES), Body


def mapping_with_tuple_keys():
    class Body:
        def __init__(self):
            self.data = dict(MESSAGES)

        def __contains__(self, key):
            return key in self.data

        def keys(self):
            return tuple(self.data)

        def __getitem__(self, key):
            return self.data[key]

    return Body(), Body


def keys_ending_with_stop_iteration_subclass():
    class Done(StopIteration):
        pass

    class Keys:
        def __iter__(self):
            self.left = ["email"]
            return self

        def __next__(self):
            if self.left:
                return self.left.pop()
            raise Done

    keys = Keys()

    class Body(dict):
        def keys(self):
            return keys

    return Body(MESSAGES), keys, Done


def messages_not_text():
    class Tail:
        def __init__(self, text):
            self.text = text

        def __radd__(self, so_far):
            return so_far + self.text

    class Message:
        def __add__(self, space):
            return Tail("x" + space)

    message = Message()
    return {"a": ["m", message, "n"], "b": [message]}, message, Tail


def sequence_body_with_negative_index():
    class Body(deque):
        def keys(self):
            return [-1]

    return Body([["first"], ["last"]]), Body


def class_body(**namespace):
    """A class given as the body: no "error" entry (its metaclass says), keys
    "a"; subscribing it takes its __class_getitem__, when `namespace` has one."""

    class Meta(type):
        def __contains__(cls, key):
            return False

    body = Meta("Body", (), dict(namespace, keys=classmethod(lambda cls: ["a"])))
    return body, Meta


NON_ASCII = {"a": "bad", "b": ["é", "€", "😀"], "c": ["x" * 300, "y" * 300]}
NON_ASCII_TEXT = "b a d é € 😀 " + "x" * 300 + " " + "y" * 300 + " "

RESULTS = [
    # name, what the call is given and touches, the call, its result
    ("get: messages by position", messages_body, by_position, MESSAGES_TEXT),
    ("get: messages by keyword", messages_body, by_keyword, MESSAGES_TEXT),
    ("get: empty dict", lambda: ({},), by_position, ""),
    (
        "get: error entry",
        lambda: ({"error": DENIED, "other": ["ignored"]}, DENIED),
        by_position,
        DENIED,
    ),
    ("get: error entry of a dict subclass", subclass_with_error_entry, by_position, DENIED),
    (
        "get: dict subclass, keys() and its own subscription",
        subclass_with_own_subscription,
        by_position,
        MESSAGES_TEXT,
    ),
    ("get: mapping whose keys() is a tuple", mapping_with_tuple_keys, by_position, MESSAGES_TEXT),
    (
        "get: keys iterator ending with a StopIteration subclass",
        keys_ending_with_stop_iteration_subclass,
        by_position,
        "is not valid. ",
    ),
    (
        "get: text values, non-ASCII and long messages",
        lambda: (dict(NON_ASCII),),
        by_position,
        NON_ASCII_TEXT,
    ),
    ("get: dict value gives its keys", lambda: ({"a": {"k1": 1, "k2": 2}},), by_position, "k1 k2 "),
    (
        "get: messages that are not text, then text again",
        messages_not_text,
        by_position,
        "m x n x ",
    ),
    (
        "get: sequence-only body, negative index",
        sequence_body_with_negative_index,
        by_position,
        "last ",
    ),
    (
        "get: class body through __class_getitem__",
        lambda: class_body(__class_getitem__=lambda cls, key: ["m"]),
        by_position,
        "m ",
    ),
    (
        "check: %d" % NONE_STATUS,
        lambda: ({"a": ["b"]},),
        lambda env, body: env.check(NONE_STATUS, body),
        None,
    ),
    (
        "check: HTTPStatus(%d) by keyword, reversed" % NONE_STATUS,
        lambda: (object(),),
        lambda env, body: env.check(response_data=body, status_code=HTTPStatus(NONE_STATUS)),
        None,
    ),
    (
        "call slot: get by position",
        plain_messages_body,
        lambda env, body: env.get.__call__(body),
        MESSAGES_TEXT,
    ),
    (
        "call slot: get by keyword",
        plain_messages_body,
        lambda env, body: env.get.__call__(response_data=body),
        MESSAGES_TEXT,
    ),
    (
        "call slot: check %d with a keyword" % NONE_STATUS,
        plain_messages_body,
        lambda env, body: env.check.__call__(NONE_STATUS, response_data=body),
        None,
    ),
    (
        "vectorcall: empty keyword names",
        plain_messages_body,
        lambda env, body: _testcapi.pyobject_vectorcall(env.get, (body,), ()),
        MESSAGES_TEXT,
    ),
    (
        "vectorcall: keyword name of a text subclass",
        lambda: (dict(MESSAGES), NameSub("response_data")),
        lambda env, body, name: _testcapi.pyobject_vectorcall(env.get, (body,), (name,)),
        MESSAGES_TEXT,
    ),
    (
        "vectorcall: keyword names not interned",
        lambda: (dict(MESSAGES), "".join(["response", "_data"]), "".join(["status", "_code"])),
        lambda env, body, *names: _testcapi.pyobject_vectorcall(
            env.check, (body, NONE_STATUS), names
        ),
        None,
    ),
]

for _name, _make, _call, _returns in RESULTS:
    path(_name)(calling(_call, _make, returns=_returns, identical=_returns is DENIED))


@path("check: %d with HTTPStatus found in builtins" % NONE_STATUS)
def _(env):
    del env.ns["HTTPStatus"]
    env.monkeypatch.setattr("builtins.HTTPStatus", HTTPStatus, raising=False)
    return Path(lambda: env.check(NONE_STATUS, None), returns=None)


@path("check: %d with members from a metaclass __getattr__" % NONE_STATUS)
def _(env):
    # The last row's member comes from the metaclass, the others from the class.
    class Meta(type):
        def __getattr__(cls, name):
            if name == FALLBACK_ROW.member:
                return NONE_STATUS
            raise AttributeError(name)

    members = stand_in_members()
    del members[FALLBACK_ROW.member]
    standin = Meta("Standin", (), members)
    env.ns["HTTPStatus"] = standin
    return Path(lambda: env.check(NONE_STATUS, None), standin, Meta, returns=None)


# --- __get_error_messages: failures -------------------------------------------


def membership_raising():
    class Body:
        def __contains__(self, key):
            raise Boom("contains")

    return (Body(),)


def subclass_claiming_the_entry():
    class Body(dict):
        def __contains__(self, key):
            return True

    return Body(MESSAGES), Body


def keys_giving_a_number():
    class Body(dict):
        def keys(self):
            return 5

    return Body(), Body


def keys_iterator_raising():
    def keys():
        yield "email"
        raise Boom("keys")

    class Body(dict):
        def keys(self):
            return keys()

    return Body(MESSAGES), Body


def subscription_raising():
    class Body(dict):
        def __getitem__(self, key):
            raise Boom("getitem")

    return Body(MESSAGES), Body


def value_iterator_raising():
    class Value:
        def __iter__(self):
            return self

        def __next__(self):
            raise Boom("next")

    value = Value()
    return {"a": value}, value


def body_not_subscriptable():
    class Body:
        def __contains__(self, key):
            return False

        def keys(self):
            return ["a"]

    return (Body(),)


def index_too_large():
    class Body(deque):
        def keys(self):
            return [2**100]

    return (Body([["m"]]),)


def addition_failing():
    class Message:
        def __add__(self, space):
            return object()

    message = Message()
    return {"a": ["text", message]}, message


# The extraction's statements, as the paths' names call them.
STATEMENTS = {
    ERROR_TEST_LINE: "'error' test",
    ERROR_RETURN_LINE: "'error' return",
    KEYS_LOOP_LINE: "keys loop",
    MESSAGES_LOOP_LINE: "messages loop",
    APPEND_LINE: "append",
}

GET_FAILURES = [
    # the failing statement, name, the body and what else it touches, raised, text
    (ERROR_TEST_LINE, "membership of None", lambda: (None,), TypeError, None),
    (ERROR_TEST_LINE, "membership raising", membership_raising, Boom, None),
    (ERROR_RETURN_LINE, "list body holding 'error'", lambda: (["error"],), TypeError, None),
    (
        ERROR_RETURN_LINE,
        "dict subclass without the entry",
        subclass_claiming_the_entry,
        KeyError,
        None,
    ),
    (
        KEYS_LOOP_LINE,
        "no keys attribute",
        lambda: (["no entry"],),
        AttributeError,
        interpreter_text(lambda: ["no entry"].keys),
    ),
    (KEYS_LOOP_LINE, "keys() gives a number", keys_giving_a_number, TypeError, None),
    (KEYS_LOOP_LINE, "keys iterator raising", keys_iterator_raising, Boom, None),
    (MESSAGES_LOOP_LINE, "value None", lambda: ({"a": None},), TypeError, None),
    (MESSAGES_LOOP_LINE, "subscription raising", subscription_raising, Boom, None),
    (MESSAGES_LOOP_LINE, "value iterator raising", value_iterator_raising, Boom, None),
    (
        MESSAGES_LOOP_LINE,
        "body not subscriptable",
        body_not_subscriptable,
        TypeError,
        interpreter_text(lambda: body_not_subscriptable()[0]["a"]),
    ),
    (
        MESSAGES_LOOP_LINE,
        "index too large",
        index_too_large,
        IndexError,
        interpreter_text(lambda: index_too_large()[0][2**100]),
    ),
    (
        MESSAGES_LOOP_LINE,
        "class without __class_getitem__",
        class_body,
        TypeError,
        None,
    ),
    (APPEND_LINE, "number message", lambda: ({"a": ["text", 5]},), TypeError, None),
    (APPEND_LINE, "in-place addition failing", addition_failing, TypeError, None),
]

for _line, _name, _make, _raises, _message in GET_FAILURES:
    path("get: %s, %s" % (STATEMENTS[_line], _name))(
        calling(by_position, _make, raises=_raises, entries=get_at(_line), message=_message)
    )


@path("get: %s, dict changed size" % STATEMENTS[KEYS_LOOP_LINE])
def _(env):
    body = {}

    class Message:
        def __add__(self, space):
            body["added"] = []
            return "m" + space

    message = Message()
    body["a"] = [message]

    def call():
        try:
            return env.get(body)
        finally:
            body.pop("added", None)

    return Path(
        call,
        body,
        message,
        raises=RuntimeError,
        entries=get_at(KEYS_LOOP_LINE),
        message=interpreter_text(grow_while_iterating),
    )


# --- __raise_request_errors_if_present: each row ------------------------------


def each_row(what, extracting_only=False):
    """Registers `build(env, row, status)` for every row (or every row whose
    class gets the extraction's text), named by the status it raises for."""

    def register(build):
        for row, status in zip(ROWS, ROW_STATUSES):
            if row.extracts_messages or not extracting_only:
                path("check: %d row, %s" % (status, what))(
                    lambda env, row=row, status=status: build(env, row, status)
                )
        return build

    return register


def row_body(row):
    """What a row's call is given: the messages where the row extracts them."""
    return MESSAGES if row.extracts_messages else None


def row_raised(env, row, status):
    body = {k: list(v) for k, v in MESSAGES.items()} if row.extracts_messages else None
    return Path(
        lambda: env.check(status, body),
        body,
        raises=getattr(exceptions, row.class_name),
        entries=check_at(row.raise_line),
        message=MESSAGES_TEXT if row.extracts_messages else env.server_text,
    )


each_row("raised")(row_raised)
each_row("raised for the member")(lambda env, row, status: row_raised(env, row, HTTPStatus(status)))


def comparison_failing(make_result):
    """The row's comparison raises, or gives a result whose truth test does."""

    def build(env, row, status):
        status = Status(getattr(HTTPStatus, row.member), make_result())
        return Path(
            lambda: env.check(status, None),
            status,
            status.result,
            raises=Boom,
            entries=check_at(row.test_line),
        )

    return build


each_row("comparison raising")(comparison_failing(lambda: None))
each_row("truth test raising")(comparison_failing(Untruthful))


@each_row("HTTPStatus without the member")
def _(env, row, status):
    env.ns["HTTPStatus"] = standin = standin_http_status(**{row.member: None})
    return Path(
        lambda: env.check(NONE_STATUS, None),
        standin,
        raises=AttributeError,
        entries=check_at(row.test_line),
    )


def name_deleted(name):
    def build(env, row, status):
        del env.ns[name]
        return Path(
            lambda: env.check(status, row_body(row)),
            raises=NameError,
            entries=check_at(row.raise_line),
            message=not_defined(name),
        )

    return build


each_row("exceptions deleted")(name_deleted("exceptions"))
each_row("__get_error_messages deleted", extracting_only=True)(name_deleted("__get_error_messages"))


@each_row("extraction failing", extracting_only=True)
def _(env, row, status):
    return Path(
        lambda: env.check(status, None),
        raises=TypeError,
        entries=check_at(row.raise_line, ERROR_TEST_LINE),
    )


def raising_class_call():
    def call(value):
        raise Boom("class call")

    return call, (), None


def class_making_no_instance():
    class Odd(Exception):
        def __new__(cls, *args):
            return 5

    text = "calling %r should have returned an instance of BaseException, not %r" % (Odd, int)
    return (lambda text: Odd), (Odd,), text


def class_whose_instantiation_raises():
    class Odd(Exception):
        def __init__(self):
            raise Boom("init")

    return (lambda text: Odd), (Odd,), None


CLASS_REPLACEMENTS = [
    # name, what makes (the class's stand-in, what else it touches, text), raised
    ("class call gives an exception class", lambda: ((lambda value: Boom), (), None), Boom),
    ("exceptions without the class", lambda: (None, (), None), AttributeError),
    ("class call raising", raising_class_call, Boom),
    (
        "class call gives no exception",
        lambda: (
            (lambda text: text),
            (),
            "raise: exception class must be a subclass of BaseException",
        ),
        TypeError,
    ),
    ("exception class that makes no instance", class_making_no_instance, TypeError),
    ("exception class whose instantiation raises", class_whose_instantiation_raises, Boom),
]


def class_replaced(make, raises):
    def build(env, row, status):
        replacement, touched, message = make()
        env.ns["exceptions"] = standin = standin_exceptions(**{row.class_name: replacement})
        return Path(
            lambda: env.check(status, row_body(row)),
            standin,
            *touched,
            raises=raises,
            entries=check_at(row.raise_line),
            message=message,
        )

    return build


for _name, _make, _raises in CLASS_REPLACEMENTS:
    each_row(_name)(class_replaced(_make, _raises))


# --- __raise_request_errors_if_present: particular statuses ---------------------


@path("check: status given as text")
def _(env):
    status = "".join(["4", "00"])
    row = row_for(status)
    return Path(
        lambda: env.check(status, MESSAGES),
        status,
        raises=getattr(exceptions, row.class_name),
        entries=check_at(row.raise_line),
    )


@path("check: HTTPStatus deleted")
def _(env):
    del env.ns["HTTPStatus"]
    return Path(
        lambda: env.check(NONE_STATUS, None),
        raises=NameError,
        entries=check_at(ROWS[0].test_line),
        message=not_defined("HTTPStatus"),
    )


def not_found_raised(call, value):
    row = row_for(404)
    return calling(
        call,
        lambda: with_error_entry(value()),
        raises=getattr(exceptions, row.class_name),
        entries=check_at(row.raise_line),
    )


path("check: 404 error entry by keyword")(
    not_found_raised(
        lambda env, body, _value: env.check(status_code=404, response_data=body),
        lambda: {"code": "gone"},
    )
)
path("call slot: check 404 by keywords")(
    not_found_raised(
        lambda env, body, _value: env.check.__call__(response_data=body, status_code=404),
        lambda: ["gone"],
    )
)


# --- binding ------------------------------------------------------------------


def binding_failure(function, args, kwargs, message, raises=TypeError):
    def build(env):
        target = env.get if function == "get" else env.check
        entries = get_at(GET_DEF_LINE) if function == "get" else check_at(RAISE_DEF_LINE)
        return Path(
            lambda: target(*args, **kwargs),
            *args,
            *kwargs.values(),
            raises=raises,
            entries=entries,
            message=message,
        )

    return build


BINDING_FAILURES = [
    ("get", (), {}, "__get_error_messages() takes exactly 1 positional argument (0 given)"),
    ("get", ({}, {}), {}, "__get_error_messages() takes exactly 1 positional argument (2 given)"),
    ("get", (), {"x": {}}, "__get_error_messages() takes exactly 1 positional argument (0 given)"),
    (
        "get",
        ({},),
        {"response_data": {}},
        "__get_error_messages() got multiple values for keyword argument 'response_data'",
    ),
    ("get", ({},), {"x": 1}, "__get_error_messages() got an unexpected keyword argument 'x'"),
    (
        "check",
        (),
        {},
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (0 given)",
    ),
    (
        "check",
        (NONE_STATUS,),
        {},
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "check",
        (),
        {"status_code": NONE_STATUS},
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "check",
        (NONE_STATUS, {}, 3),
        {},
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (3 given)",
    ),
    (
        "check",
        (NONE_STATUS, {}),
        {"status_code": NONE_STATUS},
        "__raise_request_errors_if_present() got multiple values for keyword argument "
        "'status_code'",
    ),
    (
        "check",
        (NONE_STATUS,),
        {"response_data": {}, "status_code": NONE_STATUS},
        "__raise_request_errors_if_present() got multiple values for keyword argument "
        "'status_code'",
    ),
    (
        "check",
        (NONE_STATUS, {}),
        {"x": 1},
        "__raise_request_errors_if_present() got an unexpected keyword argument 'x'",
    ),
]

for _row in BINDING_FAILURES:
    path("binding: %s%r %r" % _row[:3])(binding_failure(*_row))


CALL_FAILURES = [
    # name, what the call is given and touches, the call, raised, entries, text
    (
        "binding: keyword name that is not text",
        lambda: ({},),
        lambda env, body: _testcapi.pyobject_vectorcall(env.get, (body, 1), (5,)),
        TypeError,
        get_at(GET_DEF_LINE),
        "__get_error_messages() keywords must be strings",
    ),
    (
        "binding: keyword name whose comparison raises",
        lambda: (RaisingEq("response_data"),),
        lambda env, name: _testcapi.pyobject_vectorcall(env.get, ({},), (name,)),
        Boom,
        get_at(GET_DEF_LINE),
        None,
    ),
    (
        "binding: call slot with a key that is not text",
        lambda: ({1: 2},),
        lambda env, kwargs: env.get.__call__(**kwargs),
        TypeError,
        [],
        "keywords must be strings",
    ),
    (
        "vectorcall: text-subclass names found in the sweep",
        lambda: (
            {"error": "denied"},
            NameSub("status_code"),
            NameSub("response_data"),
            NameSub("x"),
        ),
        lambda env, body, *names: _testcapi.pyobject_vectorcall(env.check, (403, body, 1), names),
        TypeError,
        check_at(RAISE_DEF_LINE),
        "__raise_request_errors_if_present() got an unexpected keyword argument 'x'",
    ),
]

for _name, _make, _call, _raises, _entries, _message in CALL_FAILURES:
    path(_name)(calling(_call, _make, raises=_raises, entries=_entries, message=_message))


# --- the checks -----------------------------------------------------------------


@pytest.fixture(scope="module")
def server_text(raise_request_errors):
    with pytest.raises(getattr(exceptions, FALLBACK_ROW.class_name)) as raised:
        raise_request_errors(ROW_STATUSES[-1], None)
    return raised.value.args[0]


@pytest.fixture
def env(get_error_messages, raise_request_errors, server_text, module_globals, monkeypatch):
    # server_text comes first: it is read before any path changes the namespace.
    return types.SimpleNamespace(
        get=get_error_messages,
        check=raise_request_errors,
        ns=module_globals,
        monkeypatch=monkeypatch,
        server_text=server_text,
    )


@pytest.fixture(params=sorted(PATHS), ids=sorted(PATHS))
def call_path(request, env):
    built = PATHS[request.param](env)
    # The records behind its traceback entries are watched too: a frame kept
    # alive would hold one.
    built.watched += tuple(assert_outcome(built))
    return built


def assert_outcome(p):
    """The path ends as it should; gives the code records of its entries."""
    try:
        result = p.call()
    except Exception as exc:
        assert p.raises is not None, "raised %r" % (exc,)
        assert type(exc) is p.raises, repr(exc)
        assert module_entries(exc) == p.entries
        if p.message is not None:
            assert str(exc) == p.message
        return module_codes(exc)
    else:
        assert p.raises is None, "returned %r" % (result,)
        assert result == p.returns
        assert type(result) is type(p.returns)
        if p.identical:
            assert result is p.returns
        return []


def repeat(call, times):
    # A plain try: the measured loop allocates nothing of its own.
    for _ in range(times):
        try:  # noqa: SIM105
            call()
        except Exception:
            pass


def forget_last_exception():
    for name in ("last_type", "last_value", "last_traceback"):
        if hasattr(sys, name):
            delattr(sys, name)
    assert sys.exc_info() == (None, None, None)


uses_pymalloc = pytest.mark.skipif(
    sys.getallocatedblocks() == 0,
    reason="blocks are counted by the interpreter's own allocator only"
    " (not with PYTHONMALLOC=malloc)",
)


@uses_pymalloc
def test_repeated_calls_do_not_grow_memory(call_path):
    repeat(call_path.call, 200)  # caches, free lists, code records
    counts = array.array("q", [0] * (ROUNDS + 1))
    forget_last_exception()
    # The process's own count: another thread's blocks would count too.
    with this_thread_alone():
        gc.collect()
        counts[0] = sys.getallocatedblocks()
        for i in range(1, ROUNDS + 1):
            repeat(call_path.call, CALLS_PER_ROUND)
            gc.collect()
            counts[i] = sys.getallocatedblocks()
    growth = [counts[i] - counts[i - 1] for i in range(1, ROUNDS + 1)]
    assert not all(g > 0 for g in growth), "blocks grew in every round: %r" % growth


def watched_objects(env, p):
    """What the path passes or touches, plus the module's collaborators."""
    shared = [
        HTTPStatus,
        exceptions,
        env.ns,
        env.get,
        env.check,
        *(getattr(HTTPStatus, row.member) for row in ROWS),
        *(getattr(exceptions, row.class_name) for row in ROWS),
        env.server_text,
        None,
        True,
        False,
    ]
    return shared + [obj for obj in p.watched if obj is not None]


def test_repeated_calls_keep_reference_counts(env, call_path):
    watched = watched_objects(env, call_path)
    repeat(call_path.call, 100)
    forget_last_exception()
    # None's, True's and the classes' counts are the process's: another
    # thread would move them too.
    with this_thread_alone():
        gc.collect()
        before = [sys.getrefcount(obj) for obj in watched]
        repeat(call_path.call, REFCOUNT_CALLS)
        forget_last_exception()
        gc.collect()
        after = [sys.getrefcount(obj) for obj in watched]
    changed = [(obj, b, a) for obj, b, a in zip(watched, before, after) if a != b]
    assert changed == []
