"""Calls under failing allocations: a right result or MemoryError, never a crash.

For each path, every allocation that one call makes is failed in turn
(`_testcapi.set_nomemory(n, n + 1)`: only the n-th allocation from then on
fails), from n = 0 until the call no longer reaches an n-th allocation (told
by one allocation made right after the call, which then is the n-th).  Each
attempt runs in a process forked from one that is set up for the path, so
every attempt starts from the same state: warmed by earlier calls, or --
for the "first" paths -- fresh, with the traceback code-record cache and the
lookup caches still empty.  An attempt must give the path's own result or
exception (with its traceback entries), or MemoryError, which may also stand
in place of an exception the path was raising (an exception whose message
text could not be made by PyErr_Format comes out with no message: that is
the interpreter's doing and accepted), or the path's own exception lacking
the traceback entries whose making found no memory; or, where the exception
comes from Python code the path runs, the SystemError saying that code
returned NULL without setting an exception, exactly when the path's `twin`
(the same Python-level operation, without the module) gives that same error
under some failing allocation: from 3.11 the interpreter itself can lose such
an exception.  Afterwards, with the hooks removed, the path and the module (a
200, a 404, a failure at a line) must work normally.  A crash of an attempt
fails the test.
"""

import importlib.util
import json
import os
import textwrap

import pytest

from conftest import run_python
from support import CLASS_MAKING_CRASHES, LOST_EXCEPTIONS, making_a_class_can_crash

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Its child processes fail allocations through _testcapi's hooks.
pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi"
)

# Runs in the subprocess.  The path's setup defines the objects its call uses
# and what the call must give: EXPECT_RESULT (compared by equality and type,
# or by identity with EXPECT_IDENTICAL), or EXPECT_RAISES with EXPECT_ENTRIES
# and, optionally, EXPECT_MESSAGE, EXPECT_ARGS and a `twin` (see
# lost_exceptions_of_plain_code).
PRELUDE = r"""
import faulthandler; faulthandler.enable()
import gc, json, os, sys, types
from collections import deque
from http import HTTPStatus
import _testcapi
import velmo.__internal.connectors.errors as errors
from velmo.__internal.connectors import exceptions

get = getattr(errors, "__get_error_messages")
check = getattr(errors, "__raise_request_errors_if_present")
ns = vars(errors)
GET = "velmo.__internal.connectors.errors.__get_error_messages"
RAISE = "velmo.__internal.connectors.errors.__raise_request_errors_if_present"
SOURCE = "velmo/__internal/connectors/errors"
MESSAGES = {"email": ["is not valid."], "name": ["is too short.", "is taken."]}
MESSAGES_TEXT = "is not valid. is too short. is taken. "
NOTHING = object()
EXPECT_RESULT = EXPECT_RAISES = EXPECT_MESSAGE = EXPECT_ARGS = NOTHING
EXPECT_ENTRIES = []
EXPECT_IDENTICAL = False


class Boom(Exception):
    pass


def entries(exc):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE:
            found.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def standin(source, names, **changes):
    made = types.SimpleNamespace(**{name: getattr(source, name) for name in names})
    for name, value in changes.items():
        if value is None:
            delattr(made, name)
        else:
            setattr(made, name, value)
    return made


ORIGINAL_NAMESPACE = dict(ns)
CLASSES = ["BadRequest", "Unauthorized", "Forbidden", "NotFound", "UnkownServerError"]
MEMBERS = ["BAD_REQUEST", "UNAUTHORIZED", "FORBIDDEN", "NOT_FOUND", "OK"]
"""

# The attempt: nothing between installing and removing the hooks but the
# call, and then one allocation of its own.  That one is the n-th exactly
# when the call made n allocations and so was not reached by the failure:
# the sweep is over.  `plain` is the call with no hooks.
ATTEMPT = r"""
def attempt(n):
    _testcapi.set_nomemory(n, n + 1)
    try:
        result = (CALL)
    except BaseException as exc:
        ok = False
        result = exc
    else:
        ok = True
    try:
        object()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return ok, result, True
    _testcapi.remove_mem_hooks()
    return ok, result, False


def plain():
    try:
        result = (CALL)
    except BaseException as exc:
        return False, exc
    return True, result
"""

SWEEP = r'''
NORMAL, MEMORY, WRONG = 0, 3, 4


def is_subsequence(found, expected):
    remaining = iter(expected)
    return all(entry in remaining for entry in found)


def judge(ok, value):
    """NORMAL, MEMORY, or a text that says what is wrong."""
    if not ok and type(value) is MemoryError:
        return MEMORY
    if ok:
        if EXPECT_RAISES is not NOTHING:
            return "returned %r, expected %s" % (value, EXPECT_RAISES.__name__)
        if EXPECT_IDENTICAL:
            return NORMAL if value is EXPECT_RESULT else "returned %r, not the object" % (value,)
        if type(value) is not type(EXPECT_RESULT) or value != EXPECT_RESULT:
            return "returned %r, expected %r" % (value, EXPECT_RESULT)
        return NORMAL
    if EXPECT_RAISES is NOTHING:
        return "raised %r, expected %r" % (value, EXPECT_RESULT)
    if type(value) is SystemError and str(value) in INTERPRETERS_LOST_EXCEPTIONS:
        if not is_subsequence(entries(value), EXPECT_ENTRIES):
            return "raised %r with entries %r, expected %r" % (
                value, entries(value), EXPECT_ENTRIES)
        return MEMORY
    if type(value) is not EXPECT_RAISES:
        return "raised %r, expected %s" % (value, EXPECT_RAISES.__name__)
    if entries(value) != EXPECT_ENTRIES:
        # An entry whose own making found no memory is left out; the
        # exception being reported still goes out, with the other entries.
        if not is_subsequence(entries(value), EXPECT_ENTRIES):
            return "raised %r with entries %r, expected %r" % (
                value, entries(value), EXPECT_ENTRIES)
        return MEMORY
    if EXPECT_MESSAGE is not NOTHING and str(value) != EXPECT_MESSAGE:
        # PyErr_Format whose text cannot be made still sets its exception
        # type, with no value: the message alone is lost.
        if value.args != ():
            return "raised %r, expected the message %r" % (value, EXPECT_MESSAGE)
    if EXPECT_ARGS is not NOTHING and value.args != EXPECT_ARGS:
        return "raised %r, expected the arguments %r" % (value, EXPECT_ARGS)
    return NORMAL


def module_still_works():
    """None, or what is wrong with the module after the hooks are gone."""
    verdict = judge(*plain())
    if verdict != NORMAL:
        return "path afterwards: %s" % (verdict,)
    # The rest with the module's own bindings.
    for key in set(ns) - set(ORIGINAL_NAMESPACE):
        del ns[key]
    ns.update(ORIGINAL_NAMESPACE)
    if check(200, {}) is not None:
        return "200 afterwards did not return None"
    try:
        check(404, {"error": "gone"})
    except exceptions.NotFound as exc:
        if exc.args != ("gone",) or entries(exc) != [(RAISE, 24)]:
            return "404 afterwards: %r %r" % (exc, entries(exc))
    except BaseException as exc:
        return "404 afterwards raised %r" % (exc,)
    else:
        return "404 afterwards returned"
    try:
        get({"a": None})
    except TypeError as exc:
        if entries(exc) != [(GET, 11)]:
            return "line 11 afterwards: entries %r" % (entries(exc),)
    except BaseException as exc:
        return "line 11 afterwards raised %r" % (exc,)
    else:
        return "line 11 afterwards returned"
    return None


PAST_END = 10  # added to the exit code when the call made exactly n allocations


def forked(n):
    """(verdict, past_end) for the n-th allocation failing: verdict NORMAL,
    MEMORY or a text saying what is wrong, a crash included."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = WRONG
        try:
            ok, value, past_end = attempt(n)
            verdict = judge(ok, value)
            problem = verdict if isinstance(verdict, str) else module_still_works()
            if problem is None:
                code = verdict + (PAST_END if past_end else 0)
            else:
                os.write(2, ("allocation %d failing: %s\n" % (n, problem)).encode())
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "crashed with signal %d" % os.WTERMSIG(status), False
    code = os.WEXITSTATUS(status)
    past_end = code >= PAST_END
    code -= PAST_END if past_end else 0
    if code in (NORMAL, MEMORY):
        return code, past_end
    return "wrong outcome, exit code %d (see stderr)" % code, False


@LOST_EXCEPTIONS@

if WARM:
    for _ in range(3):
        verdict = judge(*plain())
        assert verdict == NORMAL, verdict
gc.disable()
INTERPRETERS_LOST_EXCEPTIONS = lost_exceptions_of_plain_code()
problems = []
counts = {"memory_errors": 0, "normal": 0}
n = 0
while n < LIMIT and len(problems) < 20:
    verdict, past_end = forked(n)
    if past_end:
        break  # the call makes n allocations: 0 .. n - 1 have been failed
    if isinstance(verdict, str):
        problems.append("allocation %d failing: %s" % (n, verdict))
    else:
        counts["memory_errors" if verdict == MEMORY else "normal"] += 1
    n += 1
print(json.dumps({"points": n, "problems": problems, "raises": EXPECT_RAISES is not NOTHING,
                  **counts}))
'''.replace("@LOST_EXCEPTIONS@", LOST_EXCEPTIONS)

LIMIT = 3000

# name: (setup, call, warm).  warm=False: the call runs first in a fresh process.
PATHS = {
    # --- returns
    "check: 200": (
        """
        body = dict(MESSAGES)
        EXPECT_RESULT = None
        """,
        "check(200, body)",
        True,
    ),
    "check: OK by keyword, reversed": (
        """
        OK = HTTPStatus.OK
        EXPECT_RESULT = None
        """,
        "check(response_data=None, status_code=OK)",
        True,
    ),
    "check: 200 with HTTPStatus only in builtins": (
        """
        import builtins
        builtins.HTTPStatus = ns.pop("HTTPStatus")
        EXPECT_RESULT = None
        """,
        "check(200, None)",
        True,
    ),
    "check: 200 with members from a metaclass __getattr__": (
        """
        class Meta(type):
            def __getattr__(cls, name):
                if name == "OK":
                    return 200
                raise AttributeError(name)
        class Standin(metaclass=Meta):
            BAD_REQUEST, UNAUTHORIZED, FORBIDDEN, NOT_FOUND = 400, 401, 403, 404
        ns["HTTPStatus"] = Standin
        EXPECT_RESULT = None
        """,
        "check(200, None)",
        True,
    ),
    "get: messages": (
        """
        body = {k: list(v) for k, v in MESSAGES.items()}
        EXPECT_RESULT = MESSAGES_TEXT
        """,
        "get(body)",
        True,
    ),
    "get: messages by keyword, non-interned name": (
        """
        body = {k: list(v) for k, v in MESSAGES.items()}
        names = ("".join(["response", "_data"]),)
        args = (body,)
        call = _testcapi.pyobject_vectorcall
        EXPECT_RESULT = MESSAGES_TEXT
        """,
        "call(get, args, names)",
        True,
    ),
    "get: error entry": (
        """
        value = ["denied"]
        body = {"error": value}
        EXPECT_RESULT = value
        EXPECT_IDENTICAL = True
        """,
        "get(body)",
        True,
    ),
    "get: error entry of a dict subclass": (
        """
        class Body(dict):
            pass
        value = ["denied"]
        body = Body(error=value)
        EXPECT_RESULT = value
        EXPECT_IDENTICAL = True
        """,
        "get(body)",
        True,
    ),
    "get: dict subclass through keys()": (
        """
        class Body(dict):
            pass
        body = Body(MESSAGES)
        EXPECT_RESULT = MESSAGES_TEXT
        """,
        "get(body)",
        True,
    ),
    "get: long, non-ASCII and character-wise messages": (
        """
        body = {"a": "bad", "b": ["\u00e9", "\u20ac", "\U0001f600"], "c": ["x" * 300, "y" * 300]}
        EXPECT_RESULT = "b a d \u00e9 \u20ac \U0001f600 " + "x" * 300 + " " + "y" * 300 + " "
        """,
        "get(body)",
        True,
    ),
    "get: latin-1 messages, joined at their exact size": (
        """
        body = {"a": ["caf\u00e9", ""], "b": ("x" * 300,)}
        EXPECT_RESULT = "caf\u00e9  " + "x" * 300 + " "
        """,
        "get(body)",
        True,
    ),
    "get: messages that are not text, then text again": (
        """
        class Tail:
            def __init__(self, text):
                self.text = text
            def __radd__(self, so_far):
                return so_far + self.text
        class Message:
            def __add__(self, space):
                return Tail("x" + space)
        body = {"a": ["m", Message(), "n"]}
        EXPECT_RESULT = "m x n "
        """,
        "get(body)",
        True,
    ),
    "get: sequence-only body, negative index": (
        """
        class Body(deque):
            def keys(self):
                return [-1]
        body = Body([["first"], ["last"]])
        EXPECT_RESULT = "last "
        """,
        "get(body)",
        True,
    ),
    "get: class body through __class_getitem__": (
        """
        class Meta(type):
            def __contains__(cls, key):
                return False
        class Body(metaclass=Meta):
            @classmethod
            def keys(cls):
                return ["a"]
            def __class_getitem__(cls, key):
                return ["m"]
        EXPECT_RESULT = "m "
        """,
        "get(Body)",
        True,
    ),
    "call slot: get by keyword": (
        """
        body = dict(MESSAGES)
        kwargs = {"response_data": body}
        call = get.__call__
        EXPECT_RESULT = MESSAGES_TEXT
        """,
        "call(**kwargs)",
        True,
    ),
    "vectorcall: text-subclass keyword names": (
        """
        class Name(str):
            pass
        names = (Name("response_data"), Name("status_code"))
        args = ({}, 200)
        call = _testcapi.pyobject_vectorcall
        EXPECT_RESULT = None
        """,
        "call(check, args, names)",
        True,
    ),
    # --- raised errors
    "check: 400 messages": (
        """
        body = {k: list(v) for k, v in MESSAGES.items()}
        EXPECT_RAISES = exceptions.BadRequest
        EXPECT_ENTRIES = [(RAISE, 18)]
        EXPECT_ARGS = (MESSAGES_TEXT,)
        """,
        "check(400, body)",
        True,
    ),
    "check: UNAUTHORIZED error entry": (
        """
        value = ["denied"]
        body = {"error": value}
        status = HTTPStatus.UNAUTHORIZED
        EXPECT_RAISES = exceptions.Unauthorized
        EXPECT_ENTRIES = [(RAISE, 20)]
        EXPECT_ARGS = (value,)
        """,
        "check(status, body)",
        True,
    ),
    "check: 403 messages": (
        """
        body = dict(MESSAGES)
        EXPECT_RAISES = exceptions.Forbidden
        EXPECT_ENTRIES = [(RAISE, 22)]
        EXPECT_ARGS = (MESSAGES_TEXT,)
        """,
        "check(403, body)",
        True,
    ),
    "check: 404 by keyword": (
        """
        body = {"error": "gone"}
        EXPECT_RAISES = exceptions.NotFound
        EXPECT_ENTRIES = [(RAISE, 24)]
        EXPECT_ARGS = ("gone",)
        """,
        "check(status_code=404, response_data=body)",
        True,
    ),
    "check: 500": (
        """
        try:
            check(500, None)
        except exceptions.UnkownServerError as exc:
            EXPECT_ARGS = exc.args
        EXPECT_RAISES = exceptions.UnkownServerError
        EXPECT_ENTRIES = [(RAISE, 26)]
        """,
        "check(500, None)",
        True,
    ),
    "check: status as text": (
        """
        status = "".join(["4", "00"])
        EXPECT_RAISES = exceptions.UnkownServerError
        EXPECT_ENTRIES = [(RAISE, 26)]
        """,
        "check(status, MESSAGES)",
        True,
    ),
    "check: class call gives an exception class": (
        """
        ns["exceptions"] = standin(exceptions, CLASSES, BadRequest=lambda value: Boom)
        EXPECT_RAISES = Boom
        EXPECT_ENTRIES = [(RAISE, 18)]
        EXPECT_ARGS = ()
        """,
        "check(400, MESSAGES)",
        True,
    ),
    # --- failing statements of __get_error_messages
    "get: line 5": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 5)]
        """,
        "get(None)",
        True,
    ),
    "get: line 6": (
        """
        body = ["error"]
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 6)]
        """,
        "get(body)",
        True,
    ),
    "get: line 6, dict subclass without the entry": (
        """
        class Body(dict):
            def __contains__(self, key):
                return True
        body = Body()
        EXPECT_RAISES = KeyError
        EXPECT_ENTRIES = [(GET, 6)]
        """,
        "get(body)",
        True,
    ),
    "get: line 10, no keys attribute": (
        """
        body = ["no entry"]
        EXPECT_RAISES = AttributeError
        EXPECT_ENTRIES = [(GET, 10)]
        EXPECT_MESSAGE = "'list' object has no attribute 'keys'"
        """,
        "get(body)",
        True,
    ),
    "get: line 10, dict changed size": (
        """
        body = {}
        class Message:
            def __add__(self, space):
                body["added"] = []
                return "m" + space
        body["a"] = [Message()]
        EXPECT_RAISES = RuntimeError
        EXPECT_ENTRIES = [(GET, 10)]
        EXPECT_MESSAGE = "dictionary changed size during iteration"
        def reset():
            body.pop("added", None)
        """,
        "get(body)",
        True,
    ),
    "get: line 11, value None": (
        """
        body = {"a": None}
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 11)]
        """,
        "get(body)",
        True,
    ),
    "get: line 11, not subscriptable": (
        """
        class Body:
            def __contains__(self, key):
                return False
            def keys(self):
                return ["a"]
        body = Body()
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 11)]
        EXPECT_MESSAGE = "'Body' object is not subscriptable"
        """,
        "get(body)",
        True,
    ),
    "get: line 11, index too large": (
        """
        class Body(deque):
            def keys(self):
                return [2 ** 100]
        body = Body([["m"]])
        EXPECT_RAISES = IndexError
        EXPECT_ENTRIES = [(GET, 11)]
        EXPECT_MESSAGE = "cannot fit 'int' into an index-sized integer"
        """,
        "get(body)",
        True,
    ),
    "get: line 12, number message": (
        """
        body = {"a": ["text", 5]}
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 12)]
        """,
        "get(body)",
        True,
    ),
    # --- failing statements of __raise_request_errors_if_present
    "check: line 17, HTTPStatus deleted": (
        """
        del ns["HTTPStatus"]
        EXPECT_RAISES = NameError
        EXPECT_ENTRIES = [(RAISE, 17)]
        EXPECT_MESSAGE = "name 'HTTPStatus' is not defined"
        """,
        "check(200, None)",
        True,
    ),
    "check: line 18, exceptions deleted": (
        """
        del ns["exceptions"]
        EXPECT_RAISES = NameError
        EXPECT_ENTRIES = [(RAISE, 18)]
        EXPECT_MESSAGE = "name 'exceptions' is not defined"
        """,
        "check(400, MESSAGES)",
        True,
    ),
    "check: line 18, extraction failing": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(RAISE, 18), (GET, 5)]
        """,
        "check(400, None)",
        True,
    ),
    "check: line 19, comparison raising": (
        """
        class Status:
            def __eq__(self, other):
                if other is HTTPStatus.UNAUTHORIZED:
                    raise Boom("compare")
                return False
            __hash__ = object.__hash__
        status = Status()
        EXPECT_RAISES = Boom
        EXPECT_ENTRIES = [(RAISE, 19)]
        def twin():
            return status == HTTPStatus.UNAUTHORIZED
        """,
        "check(status, None)",
        True,
    ),
    "check: line 20, __get_error_messages deleted": (
        """
        del ns["__get_error_messages"]
        EXPECT_RAISES = NameError
        EXPECT_ENTRIES = [(RAISE, 20)]
        EXPECT_MESSAGE = "name '__get_error_messages' is not defined"
        """,
        "check(401, MESSAGES)",
        True,
    ),
    "check: line 21, truth test raising": (
        """
        class Untruthful:
            def __bool__(self):
                raise Boom("truth")
        class Status:
            def __eq__(self, other):
                return Untruthful() if other is HTTPStatus.FORBIDDEN else False
            __hash__ = object.__hash__
        status = Status()
        EXPECT_RAISES = Boom
        EXPECT_ENTRIES = [(RAISE, 21)]
        def twin():
            return not (status == HTTPStatus.FORBIDDEN)
        """,
        "check(status, None)",
        True,
    ),
    "check: line 22, exceptions without Forbidden": (
        """
        ns["exceptions"] = standin(exceptions, CLASSES, Forbidden=None)
        EXPECT_RAISES = AttributeError
        EXPECT_ENTRIES = [(RAISE, 22)]
        """,
        "check(403, MESSAGES)",
        True,
    ),
    "check: line 23, HTTPStatus without NOT_FOUND": (
        """
        ns["HTTPStatus"] = standin(HTTPStatus, MEMBERS, NOT_FOUND=None)
        EXPECT_RAISES = AttributeError
        EXPECT_ENTRIES = [(RAISE, 23)]
        """,
        "check(200, None)",
        True,
    ),
    "check: line 24, class call raising": (
        """
        def not_found(value):
            raise Boom("class call")
        ns["exceptions"] = standin(exceptions, CLASSES, NotFound=not_found)
        EXPECT_RAISES = Boom
        EXPECT_ENTRIES = [(RAISE, 24)]
        def twin():
            # Called from C, as the module calls it.
            return _testcapi.pyobject_vectorcall(not_found, (MESSAGES_TEXT,), None)
        """,
        "check(404, MESSAGES)",
        True,
    ),
    "check: line 25, inequality raising": (
        """
        class Status:
            def __eq__(self, other):
                return False
            def __ne__(self, other):
                raise Boom("compare")
            __hash__ = object.__hash__
        status = Status()
        EXPECT_RAISES = Boom
        EXPECT_ENTRIES = [(RAISE, 25)]
        def twin():
            return status != HTTPStatus.OK
        """,
        "check(status, None)",
        True,
    ),
    "check: line 26, class call gives no exception": (
        """
        ns["exceptions"] = standin(exceptions, CLASSES, UnkownServerError=lambda text: text)
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(RAISE, 26)]
        EXPECT_MESSAGE = "raise: exception class must be a subclass of BaseException"
        """,
        "check(500, None)",
        True,
    ),
    "check: line 26, exception class that makes no instance": (
        """
        class Odd(Exception):
            def __new__(cls, *args):
                return 5
        ns["exceptions"] = standin(exceptions, CLASSES, UnkownServerError=lambda text: Odd)
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(RAISE, 26)]
        EXPECT_MESSAGE = ("calling %r should have returned an instance of BaseException, "
                          "not %r" % (Odd, int))
        """,
        "check(500, None)",
        True,
    ),
    # --- binding failures
    "binding: get()": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 4)]
        EXPECT_MESSAGE = "__get_error_messages() takes exactly 1 positional argument (0 given)"
        """,
        "get()",
        True,
    ),
    "binding: get, multiple values": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 4)]
        EXPECT_MESSAGE = ("__get_error_messages() got multiple values for keyword argument "
                          "'response_data'")
        """,
        "get({}, response_data={})",
        True,
    ),
    "binding: get, unexpected keyword": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 4)]
        EXPECT_MESSAGE = "__get_error_messages() got an unexpected keyword argument 'x'"
        """,
        "get({}, x=1)",
        True,
    ),
    "binding: check, 3 positional": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(RAISE, 16)]
        EXPECT_MESSAGE = ("__raise_request_errors_if_present() takes exactly 2 positional "
                          "arguments (3 given)")
        """,
        "check(200, {}, 3)",
        True,
    ),
    "binding: check, response_data missing": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(RAISE, 16)]
        EXPECT_MESSAGE = ("__raise_request_errors_if_present() takes exactly 2 positional "
                          "arguments (1 given)")
        """,
        "check(status_code=200)",
        True,
    ),
    "binding: keyword name that is not text": (
        """
        args = ({}, 1)
        names = (5,)
        call = _testcapi.pyobject_vectorcall
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 4)]
        EXPECT_MESSAGE = "__get_error_messages() keywords must be strings"
        """,
        "call(get, args, names)",
        True,
    ),
    "binding: keyword name whose comparison raises": (
        """
        class Name(str):
            def __eq__(self, other):
                raise Boom("keyword compare")
            __hash__ = str.__hash__
        args = ({},)
        names = (Name("response_data"),)
        call = _testcapi.pyobject_vectorcall
        EXPECT_RAISES = Boom
        EXPECT_ENTRIES = [(GET, 4)]
        def twin():
            return names[0] == "response_data"
        """,
        "call(get, args, names)",
        True,
    ),
    "binding: call slot with a key that is not text": (
        """
        kwargs = {1: 2}
        call = get.__call__
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = []
        EXPECT_MESSAGE = "keywords must be strings"
        """,
        "call(**kwargs)",
        True,
    ),
    # --- first calls in a fresh process: empty code-record and lookup caches
    "first: get line 5": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 5)]
        """,
        "get(None)",
        False,
    ),
    "first: check line 18 over get line 5": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(RAISE, 18), (GET, 5)]
        """,
        "check(400, None)",
        False,
    ),
    "first: binding line 4": (
        """
        EXPECT_RAISES = TypeError
        EXPECT_ENTRIES = [(GET, 4)]
        """,
        "get()",
        False,
    ),
    "first: check 500": (
        """
        EXPECT_RAISES = exceptions.UnkownServerError
        EXPECT_ENTRIES = [(RAISE, 26)]
        """,
        "check(500, None)",
        False,
    ),
    "first: check 404 messages": (
        """
        body = dict(MESSAGES)
        EXPECT_RAISES = exceptions.NotFound
        EXPECT_ENTRIES = [(RAISE, 24)]
        EXPECT_ARGS = (MESSAGES_TEXT,)
        """,
        "check(404, body)",
        False,
    ),
    "first: check 200": (
        """
        EXPECT_RESULT = None
        """,
        "check(200, None)",
        False,
    ),
    "first: get messages": (
        """
        body = dict(MESSAGES)
        EXPECT_RESULT = MESSAGES_TEXT
        """,
        "get(body)",
        False,
    ),
}


def sweep_script(setup, call, warm):
    setup = textwrap.dedent(setup)
    attempt = ATTEMPT.replace("(CALL)", call)
    if "def reset()" in setup:
        # The path changes its body; put it back after every call.
        attempt = attempt.replace(
            "        result = " + call,
            "        try:\n            result = "
            + call
            + "\n        finally:\n            reset()",
        )
        assert attempt.count("reset()") == 2  # attempt, plain
    return "\n".join([PRELUDE, setup, attempt, "WARM = %r\nLIMIT = %d\n" % (warm, LIMIT), SWEEP])


@pytest.mark.parametrize("setup, call, warm", list(PATHS.values()), ids=list(PATHS))
def test_every_failing_allocation_gives_result_or_memory_error(setup, call, warm):
    proc = run_python(sweep_script(setup, call, warm), timeout=900)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    report = json.loads(lines[-1])
    assert report["problems"] == [], proc.stderr
    assert report["points"] < LIMIT, "the call never stopped allocating"
    if report["raises"]:
        # Raising allocates at least the traceback link: the sweep reached it.
        assert report["points"] > 0, report


def test_status_200_with_every_allocation_failing():
    proc = run_python(
        """
        from http import HTTPStatus
        import _testcapi
        import velmo.__internal.connectors.errors as errors
        check = getattr(errors, "__raise_request_errors_if_present")
        body = {"email": ["is not valid."]}
        OK = HTTPStatus.OK

        def both():
            # Locals only: storing a result allocates nothing.
            _testcapi.set_nomemory(0)
            try:
                by_number = check(200, body)
                by_member = check(OK, body)
            except BaseException as exc:
                _testcapi.remove_mem_hooks()
                return exc
            _testcapi.remove_mem_hooks()
            return by_number, by_member

        for _ in range(3):  # the lookup caches are filled by the first calls
            check(200, body)
            check(OK, body)
        print(repr(both()))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "(None, None)"


# The module's load under the same sweep.  The import system itself may fail
# to make its per-module lock (RuntimeError "can't allocate lock"); that is
# accepted like MemoryError.  So is what plain Python raises for a failing
# allocation while it reads the enumeration module's code through its loader,
# which the load does where kept member reads need that code.
LOADING = r'''
import faulthandler; faulthandler.enable()
import gc, importlib, json, os, sys, _testcapi
sys.path.insert(0, @TESTS_DIR@)
import allocation_failure_children
import http, velmo.__internal.connectors.exceptions  # only the module's own load is swept

NAME = "velmo.__internal.connectors.errors"
RAISE = NAME + ".__raise_request_errors_if_present"
GET = NAME + ".__get_error_messages"
LOCK_ARGS = ("can't allocate lock",)
SUCCEEDED, FAILED, WRONG, PAST_END = 0, 3, 4, 10


def load(n):
    """The import with the n-th allocation failing: the type of its exception
    (None when it succeeded), whether that is what the interpreter itself
    raises for that failure (the import lock failing to be made, or the code
    read's), and whether the one allocation made after it was the n-th."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        importlib.import_module(NAME)
    except BaseException as exc:
        kind = type(exc)
        own = (kind is RuntimeError and exc.args == LOCK_ARGS) or (
            allocation_failure_children.failure_of(exc) in CODE_READ_FAILURES)
    else:
        kind = None
        own = False
    try:
        object()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return kind, own, True
    _testcapi.remove_mem_hooks()
    return kind, own, False


def entries(exc):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "velmo/__internal/connectors/errors":
            found.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def works():
    """None, or what is wrong with the module imported (again) with no hooks."""
    sys.modules.pop(NAME, None)
    module = importlib.import_module(NAME)
    check = getattr(module, "__raise_request_errors_if_present")
    get = getattr(module, "__get_error_messages")
    if check(200, {}) is not None:
        return "200 did not return None"
    try:
        check(404, {"error": "gone"})
    except module.exceptions.NotFound as exc:
        if exc.args != ("gone",) or entries(exc) != [(RAISE, 24)]:
            return "404: %r %r" % (exc, entries(exc))
    else:
        return "404 returned"
    try:
        get({"a": None})
    except TypeError as exc:
        if entries(exc) != [(GET, 11)]:
            return "line 11: entries %r" % (entries(exc),)
    else:
        return "line 11 returned"
    return None


def forked(n):
    """(verdict, past_end): SUCCEEDED, FAILED or a text saying what is wrong."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = WRONG
        try:
            kind, own, past_end = load(n)
            if kind in (None, MemoryError) or own:
                problem = works()
            else:
                problem = "the import raised %s" % (kind.__name__,)
            if problem is None:
                code = (SUCCEEDED if kind is None else FAILED) + (PAST_END if past_end else 0)
            else:
                os.write(2, ("allocation %d failing: %s\n" % (n, problem)).encode())
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "crashed with signal %d" % os.WTERMSIG(status), False
    code = os.WEXITSTATUS(status)
    if code % PAST_END in (SUCCEEDED, FAILED):
        return code % PAST_END, code >= PAST_END
    return "wrong outcome (see stderr)", False


CODE_READ_FAILURES = allocation_failure_children.failures_of_the_loads_code_read(5000)
gc.disable()
problems = []
failed = 0
n = 0
while n < 5000 and len(problems) < 20:
    verdict, past_end = forked(n)
    if past_end:
        break
    if isinstance(verdict, str):
        problems.append("allocation %d failing: %s" % (n, verdict))
    failed += verdict == FAILED
    n += 1
print(json.dumps({"points": n, "failed_imports": failed, "problems": problems}))
'''


def test_loading_with_each_allocation_failing():
    """The import gives the module or fails; either way a later import works."""
    if making_a_class_can_crash():
        pytest.skip(CLASS_MAKING_CRASHES)
    proc = run_python(LOADING.replace("@TESTS_DIR@", repr(TESTS_DIR)), timeout=900)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["problems"] == [], proc.stderr
    assert report["points"] < 5000, "the import never stopped allocating"
    assert report["failed_imports"] > 0, report
