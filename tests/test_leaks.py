"""Calls leave nothing behind: no memory blocks and no references.

Every path through both functions -- returns, each raised exception, each
failing statement, binding failures, the call slot and odd keyword names --
is first checked to end as it should, then repeated: in rounds, with the
interpreter's count of allocated blocks compared between rounds (a leak makes
every round grow), and many times over with the reference counts of every
object the path touches compared before and after (exactly equal).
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
    BAD_REQUEST_LINE,
    BAD_REQUEST_TEST_LINE,
    CLASS_NAMES,
    ERROR_RETURN_LINE,
    ERROR_TEST_LINE,
    FORBIDDEN_LINE,
    FORBIDDEN_TEST_LINE,
    GET_DEF_LINE,
    KEYS_LOOP_LINE,
    MEMBERS,
    MESSAGES,
    MESSAGES_LOOP_LINE,
    MESSAGES_TEXT,
    NOT_FOUND_LINE,
    NOT_FOUND_TEST_LINE,
    OK_TEST_LINE,
    RAISE_DEF_LINE,
    SERVER_ERROR_LINE,
    UNAUTHORIZED_LINE,
    UNAUTHORIZED_TEST_LINE,
    Boom,
)
from velmo.__internal.connectors import exceptions

# Thousands of calls per path, over a hundred and fifty paths.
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
        assert name not in PATHS
        PATHS[name] = build
        return build

    return register


def get_at(line):
    return [(GET_QUALNAME, line)]


def check_at(line, *get_line):
    return [(RAISE_QUALNAME, line)] + [(GET_QUALNAME, n) for n in get_line]


def standin_exceptions(**changes):
    """The real classes, with some replaced (or removed, given None)."""
    standin = types.SimpleNamespace(**{name: getattr(exceptions, name) for name in CLASS_NAMES})
    for name, value in changes.items():
        if value is None:
            delattr(standin, name)
        else:
            setattr(standin, name, value)
    return standin


def standin_http_status(**changes):
    standin = types.SimpleNamespace(**{name: getattr(HTTPStatus, name) for name in MEMBERS})
    for name, value in changes.items():
        if value is None:
            delattr(standin, name)
        else:
            setattr(standin, name, value)
    return standin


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


# --- __get_error_messages: results --------------------------------------------


@path("get: messages by position")
def _(env):
    body = {k: list(v) for k, v in MESSAGES.items()}
    return Path(lambda: env.get(body), body, returns=MESSAGES_TEXT)


@path("get: messages by keyword")
def _(env):
    body = {k: list(v) for k, v in MESSAGES.items()}
    return Path(lambda: env.get(response_data=body), body, returns=MESSAGES_TEXT)


@path("get: empty dict")
def _(env):
    body = {}
    return Path(lambda: env.get(body), body, returns="")


@path("get: error entry")
def _(env):
    value = ["access denied"]
    body = {"error": value, "other": ["ignored"]}
    return Path(lambda: env.get(body), body, value, returns=value, identical=True)


@path("get: error entry of a dict subclass")
def _(env):
    class Body(dict):
        pass

    value = ["access denied"]
    body = Body(error=value)
    return Path(lambda: env.get(body), body, value, Body, returns=value, identical=True)


@path("get: dict subclass, keys() and its own subscription")
def _(env):
    class Body(dict):
        def __getitem__(self, key):
            return dict.__getitem__(self, key)

    body = Body(MESSAGES)
    return Path(lambda: env.get(body), body, Body, returns=MESSAGES_TEXT)


@path("get: mapping whose keys() is a tuple")
def _(env):
    class Body:
        def __init__(self):
            self.data = dict(MESSAGES)

        def __contains__(self, key):
            return key in self.data

        def keys(self):
            return tuple(self.data)

        def __getitem__(self, key):
            return self.data[key]

    body = Body()
    return Path(lambda: env.get(body), body, Body, returns=MESSAGES_TEXT)


@path("get: keys iterator ending with a StopIteration subclass")
def _(env):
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

    body = Body(MESSAGES)
    return Path(lambda: env.get(body), body, keys, Done, returns="is not valid. ")


@path("get: text values, non-ASCII and long messages")
def _(env):
    body = {"a": "bad", "b": ["é", "€", "😀"], "c": ["x" * 300, "y" * 300]}
    expected = "b a d é € 😀 " + "x" * 300 + " " + "y" * 300 + " "
    return Path(lambda: env.get(body), body, returns=expected)


@path("get: dict value gives its keys")
def _(env):
    body = {"a": {"k1": 1, "k2": 2}}
    return Path(lambda: env.get(body), body, returns="k1 k2 ")


@path("get: messages that are not text, then text again")
def _(env):
    class Tail:
        def __init__(self, text):
            self.text = text

        def __radd__(self, so_far):
            return so_far + self.text

    class Message:
        def __add__(self, space):
            return Tail("x" + space)

    message = Message()
    body = {"a": ["m", message, "n"], "b": [message]}
    return Path(lambda: env.get(body), body, message, Tail, returns="m x n x ")


@path("get: sequence-only body, negative index")
def _(env):
    class Body(deque):
        def keys(self):
            return [-1]

    body = Body([["first"], ["last"]])
    return Path(lambda: env.get(body), body, Body, returns="last ")


@path("get: class body through __class_getitem__")
def _(env):
    class Meta(type):
        def __contains__(cls, key):
            return False

    class Body(metaclass=Meta):
        @classmethod
        def keys(cls):
            return ["a"]

        def __class_getitem__(cls, key):
            return ["m"]

    return Path(lambda: env.get(Body), Body, Meta, returns="m ")


# --- __get_error_messages: failures -------------------------------------------


@path("get: line 5, membership of None")
def _(env):
    return Path(lambda: env.get(None), raises=TypeError, entries=get_at(ERROR_TEST_LINE))


@path("get: line 5, membership raising")
def _(env):
    class Body:
        def __contains__(self, key):
            raise Boom("contains")

    body = Body()
    return Path(lambda: env.get(body), body, raises=Boom, entries=get_at(ERROR_TEST_LINE))


@path("get: line 6, list body holding 'error'")
def _(env):
    body = ["error"]
    return Path(lambda: env.get(body), body, raises=TypeError, entries=get_at(ERROR_RETURN_LINE))


@path("get: line 6, dict subclass without the entry")
def _(env):
    class Body(dict):
        def __contains__(self, key):
            return True

    body = Body(MESSAGES)
    return Path(
        lambda: env.get(body), body, Body, raises=KeyError, entries=get_at(ERROR_RETURN_LINE)
    )


@path("get: line 10, no keys attribute")
def _(env):
    body = ["no entry"]
    return Path(
        lambda: env.get(body),
        body,
        raises=AttributeError,
        entries=get_at(KEYS_LOOP_LINE),
        message="'list' object has no attribute 'keys'",
    )


@path("get: line 10, keys() gives a number")
def _(env):
    class Body(dict):
        def keys(self):
            return 5

    body = Body()
    return Path(lambda: env.get(body), body, Body, raises=TypeError, entries=get_at(KEYS_LOOP_LINE))


@path("get: line 10, keys iterator raising")
def _(env):
    def keys():
        yield "email"
        raise Boom("keys")

    class Body(dict):
        def keys(self):
            return keys()

    body = Body(MESSAGES)
    return Path(lambda: env.get(body), body, Body, raises=Boom, entries=get_at(KEYS_LOOP_LINE))


@path("get: line 10, dict changed size")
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
        message="dictionary changed size during iteration",
    )


@path("get: line 11, value None")
def _(env):
    body = {"a": None}
    return Path(lambda: env.get(body), body, raises=TypeError, entries=get_at(MESSAGES_LOOP_LINE))


@path("get: line 11, subscription raising")
def _(env):
    class Body(dict):
        def __getitem__(self, key):
            raise Boom("getitem")

    body = Body(MESSAGES)
    return Path(lambda: env.get(body), body, Body, raises=Boom, entries=get_at(MESSAGES_LOOP_LINE))


@path("get: line 11, value iterator raising")
def _(env):
    class Value:
        def __iter__(self):
            return self

        def __next__(self):
            raise Boom("next")

    value = Value()
    body = {"a": value}
    return Path(lambda: env.get(body), body, value, raises=Boom, entries=get_at(MESSAGES_LOOP_LINE))


@path("get: line 11, body not subscriptable")
def _(env):
    class Body:
        def __contains__(self, key):
            return False

        def keys(self):
            return ["a"]

    body = Body()
    return Path(
        lambda: env.get(body),
        body,
        raises=TypeError,
        entries=get_at(MESSAGES_LOOP_LINE),
        message="'Body' object is not subscriptable",
    )


@path("get: line 11, index too large")
def _(env):
    class Body(deque):
        def keys(self):
            return [2**100]

    body = Body([["m"]])
    return Path(
        lambda: env.get(body),
        body,
        raises=IndexError,
        entries=get_at(MESSAGES_LOOP_LINE),
        message="cannot fit 'int' into an index-sized integer",
    )


@path("get: line 11, class without __class_getitem__")
def _(env):
    class Meta(type):
        def __contains__(cls, key):
            return False

    class Body(metaclass=Meta):
        @classmethod
        def keys(cls):
            return ["a"]

    return Path(lambda: env.get(Body), Body, raises=TypeError, entries=get_at(MESSAGES_LOOP_LINE))


@path("get: line 12, number message")
def _(env):
    body = {"a": ["text", 5]}
    return Path(lambda: env.get(body), body, raises=TypeError, entries=get_at(APPEND_LINE))


@path("get: line 12, in-place addition failing")
def _(env):
    class Message:
        def __add__(self, space):
            return object()

    message = Message()
    body = {"a": ["text", message]}
    return Path(lambda: env.get(body), body, message, raises=TypeError, entries=get_at(APPEND_LINE))


# --- __raise_request_errors_if_present: results and raised errors -------------


@path("check: 200")
def _(env):
    body = {"a": ["b"]}
    return Path(lambda: env.check(200, body), body, returns=None)


@path("check: HTTPStatus.OK by keyword, reversed")
def _(env):
    body = object()
    return Path(
        lambda: env.check(response_data=body, status_code=HTTPStatus.OK), body, returns=None
    )


@path("check: 200 with HTTPStatus found in builtins")
def _(env):
    del env.ns["HTTPStatus"]
    env.monkeypatch.setattr("builtins.HTTPStatus", HTTPStatus, raising=False)
    return Path(lambda: env.check(200, None), returns=None)


@path("check: 200 with members from a metaclass __getattr__")
def _(env):
    class Meta(type):
        def __getattr__(cls, name):
            if name == "OK":
                return 200
            raise AttributeError(name)

    class Standin(metaclass=Meta):
        BAD_REQUEST = 400
        UNAUTHORIZED = 401
        FORBIDDEN = 403
        NOT_FOUND = 404

    env.ns["HTTPStatus"] = Standin
    return Path(lambda: env.check(200, None), Standin, Meta, returns=None)


def client_error(status, cls, line):
    def build(env):
        body = {k: list(v) for k, v in MESSAGES.items()}
        return Path(
            lambda: env.check(status, body),
            body,
            raises=cls,
            entries=check_at(line),
            message=MESSAGES_TEXT,
        )

    return build


path("check: 400 messages")(client_error(400, exceptions.BadRequest, BAD_REQUEST_LINE))
path("check: UNAUTHORIZED messages")(
    client_error(HTTPStatus.UNAUTHORIZED, exceptions.Unauthorized, UNAUTHORIZED_LINE)
)
path("check: 403 messages")(client_error(403, exceptions.Forbidden, FORBIDDEN_LINE))
path("check: 404 messages")(client_error(404, exceptions.NotFound, NOT_FOUND_LINE))


@path("check: 404 error entry by keyword")
def _(env):
    value = {"code": "gone"}
    body = {"error": value}
    return Path(
        lambda: env.check(status_code=404, response_data=body),
        body,
        value,
        raises=exceptions.NotFound,
        entries=check_at(NOT_FOUND_LINE),
    )


@path("check: 500")
def _(env):
    return Path(
        lambda: env.check(500, None),
        raises=exceptions.UnkownServerError,
        entries=check_at(SERVER_ERROR_LINE),
    )


@path("check: INTERNAL_SERVER_ERROR")
def _(env):
    return Path(
        lambda: env.check(HTTPStatus.INTERNAL_SERVER_ERROR, None),
        raises=exceptions.UnkownServerError,
        entries=check_at(SERVER_ERROR_LINE),
    )


@path("check: status given as text")
def _(env):
    status = "".join(["4", "00"])
    return Path(
        lambda: env.check(status, MESSAGES),
        status,
        raises=exceptions.UnkownServerError,
        entries=check_at(SERVER_ERROR_LINE),
    )


@path("check: class call gives an exception class")
def _(env):
    env.ns["exceptions"] = standin = standin_exceptions(BadRequest=lambda value: Boom)
    return Path(
        lambda: env.check(400, MESSAGES), standin, raises=Boom, entries=check_at(BAD_REQUEST_LINE)
    )


# --- __raise_request_errors_if_present: failures ------------------------------


@path("check: line 17, comparison raising")
def _(env):
    status = Status(HTTPStatus.BAD_REQUEST)
    return Path(
        lambda: env.check(status, None),
        status,
        raises=Boom,
        entries=check_at(BAD_REQUEST_TEST_LINE),
    )


@path("check: line 17, HTTPStatus deleted")
def _(env):
    del env.ns["HTTPStatus"]
    return Path(
        lambda: env.check(200, None),
        raises=NameError,
        entries=check_at(BAD_REQUEST_TEST_LINE),
        message="name 'HTTPStatus' is not defined",
    )


@path("check: line 18, exceptions deleted")
def _(env):
    del env.ns["exceptions"]
    return Path(
        lambda: env.check(400, MESSAGES),
        raises=NameError,
        entries=check_at(BAD_REQUEST_LINE),
        message="name 'exceptions' is not defined",
    )


@path("check: line 18, extraction failing")
def _(env):
    return Path(
        lambda: env.check(400, None),
        raises=TypeError,
        entries=check_at(BAD_REQUEST_LINE, ERROR_TEST_LINE),
    )


@path("check: line 19, comparison raising")
def _(env):
    status = Status(HTTPStatus.UNAUTHORIZED)
    return Path(
        lambda: env.check(status, None),
        status,
        raises=Boom,
        entries=check_at(UNAUTHORIZED_TEST_LINE),
    )


@path("check: line 20, __get_error_messages deleted")
def _(env):
    del env.ns["__get_error_messages"]
    return Path(
        lambda: env.check(401, MESSAGES),
        raises=NameError,
        entries=check_at(UNAUTHORIZED_LINE),
        message="name '__get_error_messages' is not defined",
    )


@path("check: line 21, truth test raising")
def _(env):
    status = Status(HTTPStatus.FORBIDDEN, Untruthful())
    return Path(
        lambda: env.check(status, None),
        status,
        status.result,
        raises=Boom,
        entries=check_at(FORBIDDEN_TEST_LINE),
    )


@path("check: line 22, exceptions without Forbidden")
def _(env):
    env.ns["exceptions"] = standin = standin_exceptions(Forbidden=None)
    return Path(
        lambda: env.check(403, MESSAGES),
        standin,
        raises=AttributeError,
        entries=check_at(FORBIDDEN_LINE),
    )


@path("check: line 23, HTTPStatus without NOT_FOUND")
def _(env):
    env.ns["HTTPStatus"] = standin = standin_http_status(NOT_FOUND=None)
    return Path(
        lambda: env.check(200, None),
        standin,
        raises=AttributeError,
        entries=check_at(NOT_FOUND_TEST_LINE),
    )


@path("check: line 24, class call raising")
def _(env):
    def not_found(value):
        raise Boom("class call")

    env.ns["exceptions"] = standin = standin_exceptions(NotFound=not_found)
    return Path(
        lambda: env.check(404, MESSAGES), standin, raises=Boom, entries=check_at(NOT_FOUND_LINE)
    )


@path("check: line 25, inequality raising")
def _(env):
    status = Status(HTTPStatus.OK)
    return Path(
        lambda: env.check(status, None), status, raises=Boom, entries=check_at(OK_TEST_LINE)
    )


@path("check: line 26, class call gives no exception")
def _(env):
    env.ns["exceptions"] = standin = standin_exceptions(UnkownServerError=lambda text: text)
    return Path(
        lambda: env.check(500, None),
        standin,
        raises=TypeError,
        entries=check_at(SERVER_ERROR_LINE),
        message="raise: exception class must be a subclass of BaseException",
    )


@path("check: line 26, exception class that makes no instance")
def _(env):
    class Odd(Exception):
        def __new__(cls, *args):
            return 5

    env.ns["exceptions"] = standin = standin_exceptions(UnkownServerError=lambda text: Odd)
    return Path(
        lambda: env.check(500, None),
        standin,
        Odd,
        raises=TypeError,
        entries=check_at(SERVER_ERROR_LINE),
        message="calling %r should have returned an instance of BaseException, not %r" % (Odd, int),
    )


@path("check: line 26, exception class whose instantiation raises")
def _(env):
    class Odd(Exception):
        def __init__(self):
            raise Boom("init")

    env.ns["exceptions"] = standin = standin_exceptions(UnkownServerError=lambda text: Odd)
    return Path(
        lambda: env.check(500, None), standin, Odd, raises=Boom, entries=check_at(SERVER_ERROR_LINE)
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
        (200,),
        {},
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "check",
        (),
        {"status_code": 200},
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (1 given)",
    ),
    (
        "check",
        (200, {}, 3),
        {},
        "__raise_request_errors_if_present() takes exactly 2 positional arguments (3 given)",
    ),
    (
        "check",
        (200, {}),
        {"status_code": 200},
        "__raise_request_errors_if_present() got multiple values for keyword argument "
        "'status_code'",
    ),
    (
        "check",
        (200,),
        {"response_data": {}, "status_code": 200},
        "__raise_request_errors_if_present() got multiple values for keyword argument "
        "'status_code'",
    ),
    (
        "check",
        (200, {}),
        {"x": 1},
        "__raise_request_errors_if_present() got an unexpected keyword argument 'x'",
    ),
]

for _row in BINDING_FAILURES:
    path("binding: %s%r %r" % _row[:3])(binding_failure(*_row))


@path("binding: keyword name that is not text")
def _(env):
    body = {}
    return Path(
        lambda: _testcapi.pyobject_vectorcall(env.get, (body, 1), (5,)),
        body,
        raises=TypeError,
        entries=get_at(GET_DEF_LINE),
        message="__get_error_messages() keywords must be strings",
    )


@path("binding: keyword name whose comparison raises")
def _(env):
    name = RaisingEq("response_data")
    return Path(
        lambda: _testcapi.pyobject_vectorcall(env.get, ({},), (name,)),
        name,
        raises=Boom,
        entries=get_at(GET_DEF_LINE),
    )


@path("binding: call slot with a key that is not text")
def _(env):
    kwargs = {1: 2}
    return Path(
        lambda: env.get.__call__(**kwargs),
        kwargs,
        raises=TypeError,
        entries=[],
        message="keywords must be strings",
    )


# --- odd call forms that succeed ----------------------------------------------


@path("call slot: get by position")
def _(env):
    body = dict(MESSAGES)
    return Path(lambda: env.get.__call__(body), body, returns=MESSAGES_TEXT)


@path("call slot: get by keyword")
def _(env):
    body = dict(MESSAGES)
    return Path(lambda: env.get.__call__(response_data=body), body, returns=MESSAGES_TEXT)


@path("call slot: check 200 with a keyword")
def _(env):
    body = dict(MESSAGES)
    return Path(lambda: env.check.__call__(200, response_data=body), body, returns=None)


@path("call slot: check 404 by keywords")
def _(env):
    value = ["gone"]
    body = {"error": value}
    return Path(
        lambda: env.check.__call__(response_data=body, status_code=404),
        body,
        value,
        raises=exceptions.NotFound,
        entries=check_at(NOT_FOUND_LINE),
    )


@path("vectorcall: empty keyword names")
def _(env):
    body = dict(MESSAGES)
    return Path(
        lambda: _testcapi.pyobject_vectorcall(env.get, (body,), ()), body, returns=MESSAGES_TEXT
    )


@path("vectorcall: keyword name of a text subclass")
def _(env):
    body = dict(MESSAGES)
    name = NameSub("response_data")
    return Path(
        lambda: _testcapi.pyobject_vectorcall(env.get, (body,), (name,)),
        body,
        name,
        returns=MESSAGES_TEXT,
    )


@path("vectorcall: keyword names not interned")
def _(env):
    body = dict(MESSAGES)
    names = ("".join(["response", "_data"]), "".join(["status", "_code"]))
    return Path(
        lambda: _testcapi.pyobject_vectorcall(env.check, (body, 200), names),
        body,
        *names,
        returns=None,
    )


@path("vectorcall: text-subclass names found in the sweep")
def _(env):
    body = {"error": "denied"}
    names = (NameSub("status_code"), NameSub("response_data"), NameSub("x"))
    return Path(
        lambda: _testcapi.pyobject_vectorcall(env.check, (403, body, 1), names),
        body,
        *names,
        raises=TypeError,
        entries=check_at(RAISE_DEF_LINE),
        message="__raise_request_errors_if_present() got an unexpected keyword argument 'x'",
    )


# --- the checks -----------------------------------------------------------------


@pytest.fixture(scope="module")
def server_text(raise_request_errors):
    with pytest.raises(exceptions.UnkownServerError) as raised:
        raise_request_errors(500, None)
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
        HTTPStatus.BAD_REQUEST,
        HTTPStatus.UNAUTHORIZED,
        HTTPStatus.FORBIDDEN,
        HTTPStatus.NOT_FOUND,
        HTTPStatus.OK,
        exceptions.BadRequest,
        exceptions.Unauthorized,
        exceptions.Forbidden,
        exceptions.NotFound,
        exceptions.UnkownServerError,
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
