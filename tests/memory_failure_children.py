"""What test_memory_failures runs in its child processes.

`sweep_main(name)` sets up the path PATHS[name] and fails each allocation
of its call in turn, each attempt in a process forked from the set-up one;
`loading_sweep_main()` does the same for the module's load.  Each prints one
line of JSON, the report the parent judges.  Nothing here loads the module
under test before a main asks for it (the load sweep must find it unloaded)
or imports _testcapi, so the parent can import this module for the names of
the paths.
"""

import faulthandler
import gc
import importlib
import json
import os
import sys
import types
from collections import deque
from http import HTTPStatus

import allocation_failure_children
from support import (
    APPEND_LINE,
    CLASS_NAMES,
    ERROR_RETURN_LINE,
    ERROR_TEST_LINE,
    FALLBACK_ROW,
    GET_DEF_LINE,
    GET_NAME,
    GET_QUALNAME,
    KEYS_LOOP_LINE,
    MEMBERS,
    MESSAGES,
    MESSAGES_LOOP_LINE,
    MESSAGES_TEXT,
    MODULE_NAME,
    NONE_STATUS,
    RAISE_DEF_LINE,
    RAISE_NAME,
    RAISE_QUALNAME,
    ROW_STATUSES,
    ROWS,
    Boom,
    lost_exceptions_of_plain_code,
    row_for,
    stand_in_members,
    traceback_entries,
)

LIMIT = 3000  # allocations a path's call may make
LOAD_LIMIT = 5000  # and the load

# The module under test, its two functions and its namespace: bound by
# _bind() in the child, looked up by the paths' calls when they run.
errors = get = check = ns = exceptions = None


def _bind():
    global errors, get, check, ns, exceptions
    errors = importlib.import_module(MODULE_NAME)
    get = getattr(errors, GET_NAME)
    check = getattr(errors, RAISE_NAME)
    ns = vars(errors)
    exceptions = importlib.import_module("velmo.__internal.connectors.exceptions")


def _testcapi():
    import _testcapi

    return _testcapi


# --- what one call must give ------------------------------------------------------

NOTHING = object()


def vectorcalling(function, arguments, kwnames):
    """The call PyObject_Vectorcall(function, arguments, kwnames), made by
    _testcapi from C: the keyword values end `arguments`."""
    return (function, arguments, kwnames, None)


def calling(function, *args, **keywords):
    """function(*args, **keywords) as the interpreter makes a call written
    out: one vectorcall, the keyword names in a tuple of their own."""
    return vectorcalling(function, args + tuple(keywords.values()), tuple(keywords) or None)


def unpacking(function, keywords):
    """function(**keywords): the dict itself goes to the call."""
    return (function, (), None, keywords)


class Expect:
    """A path's call (made by calling, vectorcalling or unpacking) and what it
    must give: `result` (compared by equality and type, or by identity when
    `identical`), or `raises` with `entries` and, optionally, `message`,
    `args` and a `twin` (see lost_exceptions_of_plain_code).  `reset` puts
    back what the call changed, after every call.  `handling`: an exception
    class, one of which is being handled (raised and caught before the
    hooks go in) while the call runs.  `context`: the type the path's own
    exception must have as its __context__ (MemoryError, or a SystemError of
    the twin's, may stand in for it).

    The call is made straight from the attempt, through C only: a Python
    frame between the two would add the interpreter's own losses under
    failing allocations (a frame object that cannot be made for the
    traceback of a frame being left can clear the exception in flight)."""

    def __init__(
        self,
        call,
        *,
        result=NOTHING,
        identical=False,
        raises=NOTHING,
        entries=(),
        message=NOTHING,
        args=NOTHING,
        twin=None,
        reset=None,
        handling=None,
        context=NOTHING,
    ):
        self.call = call
        self.result = result
        self.identical = identical
        self.raises = raises
        self.entries = list(entries)
        self.message = message
        self.args = args
        self.twin = twin
        self.reset = reset
        self.handling = handling
        self.context = context


# name -> (setup, warm): setup() makes the path's objects and returns its
# Expect; warm=False: the call runs first in a fresh process.
PATHS = {}


def path(name, warm=True):
    def register(setup):
        assert name not in PATHS, name
        PATHS[name] = (setup, warm)
        return setup

    return register


def standin(source, names, **changes):
    """A namespace with `source`'s `names`, changed (None: left out)."""
    made = types.SimpleNamespace(**{name: getattr(source, name) for name in names})
    for name, value in changes.items():
        if value is None:
            delattr(made, name)
        else:
            setattr(made, name, value)
    return made


def fresh_messages():
    return {key: list(value) for key, value in MESSAGES.items()}


GET, RAISE = GET_QUALNAME, RAISE_QUALNAME


def raised_for(status):
    """The exceptions class the row that takes `status` raises."""
    return getattr(exceptions, row_for(status).class_name)


def without_class(status, value):
    """A stand-in exceptions module whose class for `status`'s row is `value`
    (None: left out)."""
    return standin(exceptions, CLASS_NAMES, **{row_for(status).class_name: value})


def fixed_text_args(status):
    """The arguments of the fixed-text error the check raises for `status`."""
    try:
        check(status, None)
    except raised_for(status) as exc:
        return exc.args
    raise AssertionError("%r raised nothing" % (status,))


# --- returns ------------------------------------------------------------------


@path("check: 200")
def check_200():
    body = dict(MESSAGES)
    return Expect(calling(check, 200, body), result=None)


@path("check: 200 member by keyword, reversed")
def check_200_member_by_keyword_reversed():
    member = HTTPStatus(NONE_STATUS)
    return Expect(calling(check, response_data=None, status_code=member), result=None)


@path("check: 200 with HTTPStatus only in builtins")
def check_200_with_http_status_only_in_builtins():
    import builtins

    builtins.HTTPStatus = ns.pop("HTTPStatus")
    return Expect(calling(check, 200, None), result=None)


@path("check: 200 with members from a metaclass __getattr__")
def check_200_with_members_from_a_metaclass_getattr():
    # Every member in the class but the last row's, which only the hook gives.
    hooked = FALLBACK_ROW.member
    members = stand_in_members()
    del members[hooked]

    class Meta(type):
        def __getattr__(cls, name):
            if name == hooked:
                return NONE_STATUS
            raise AttributeError(name)

    ns["HTTPStatus"] = Meta("Standin", (), members)
    return Expect(calling(check, 200, None), result=None)


@path("get: messages")
def get_messages():
    body = fresh_messages()
    return Expect(calling(get, body), result=MESSAGES_TEXT)


@path("get: messages by keyword, non-interned name")
def get_messages_by_keyword_non_interned_name():
    body = fresh_messages()
    names = ("".join(["response", "_data"]),)
    args = (body,)
    return Expect(vectorcalling(get, args, names), result=MESSAGES_TEXT)


@path("get: error entry")
def get_error_entry():
    value = ["denied"]
    body = {"error": value}
    return Expect(calling(get, body), result=value, identical=True)


@path("get: error entry of a dict subclass")
def get_error_entry_of_a_dict_subclass():
    class Body(dict):
        pass

    value = ["denied"]
    body = Body(error=value)
    return Expect(calling(get, body), result=value, identical=True)


@path("get: dict subclass through keys()")
def get_dict_subclass_through_keys():
    class Body(dict):
        pass

    body = Body(MESSAGES)
    return Expect(calling(get, body), result=MESSAGES_TEXT)


@path("get: long, non-ASCII and character-wise messages")
def get_long_non_ascii_and_character_wise_messages():
    body = {"a": "bad", "b": ["\u00e9", "\u20ac", "\U0001f600"], "c": ["x" * 300, "y" * 300]}
    text = "b a d \u00e9 \u20ac \U0001f600 " + "x" * 300 + " " + "y" * 300 + " "
    return Expect(calling(get, body), result=text)


@path("get: latin-1 messages, joined at their exact size")
def get_latin_1_messages_joined_at_their_exact_size():
    body = {"a": ["caf\u00e9", ""], "b": ("x" * 300,)}
    return Expect(calling(get, body), result="caf\u00e9  " + "x" * 300 + " ")


@path("get: messages that are not text, then text again")
def get_messages_that_are_not_text_then_text_again():
    class Tail:
        def __init__(self, text):
            self.text = text

        def __radd__(self, so_far):
            return so_far + self.text

    class Message:
        def __add__(self, space):
            return Tail("x" + space)

    body = {"a": ["m", Message(), "n"]}
    return Expect(calling(get, body), result="m x n ")


@path("get: sequence-only body, negative index")
def get_sequence_only_body_negative_index():
    class Body(deque):
        def keys(self):
            return [-1]

    body = Body([["first"], ["last"]])
    return Expect(calling(get, body), result="last ")


@path("get: class body through __class_getitem__")
def get_class_body_through_class_getitem():
    class Meta(type):
        def __contains__(cls, key):
            return False

    class Body(metaclass=Meta):
        @classmethod
        def keys(cls):
            return ["a"]

        def __class_getitem__(cls, key):
            return ["m"]

    return Expect(calling(get, Body), result="m ")


@path("call slot: get by keyword")
def call_slot_get_by_keyword():
    body = dict(MESSAGES)
    kwargs = {"response_data": body}
    return Expect(unpacking(get.__call__, kwargs), result=MESSAGES_TEXT)


@path("vectorcall: text-subclass keyword names")
def vectorcall_text_subclass_keyword_names():
    class Name(str):
        pass

    names = (Name("response_data"), Name("status_code"))
    args = ({}, 200)
    return Expect(vectorcalling(check, args, names), result=None)


# --- raised errors ----------------------------------------------------------------


def row_messages_path(status):
    """Every row, with a body of messages: its class, with the extraction's
    text or the fixed one."""

    @path("check: %d messages" % status)
    def check_row_messages():
        row = row_for(status)
        body = fresh_messages()
        return Expect(
            calling(check, status, body),
            raises=raised_for(status),
            entries=[(RAISE, row.raise_line)],
            args=(MESSAGES_TEXT,) if row.extracts_messages else fixed_text_args(status),
        )


for _status in ROW_STATUSES:
    row_messages_path(_status)
del _status


@path("check: 401 member, error entry")
def check_401_member_error_entry():
    value = ["denied"]
    body = {"error": value}
    status = HTTPStatus(401)
    return Expect(
        calling(check, status, body),
        raises=raised_for(401),
        entries=[(RAISE, row_for(401).raise_line)],
        args=(value,),
    )


@path("check: 404 by keyword")
def check_404_by_keyword():
    body = {"error": "gone"}
    return Expect(
        calling(check, status_code=404, response_data=body),
        raises=raised_for(404),
        entries=[(RAISE, row_for(404).raise_line)],
        args=("gone",),
    )


@path("check: 500")
def check_500():
    return Expect(
        calling(check, 500, None),
        raises=raised_for(500),
        entries=[(RAISE, row_for(500).raise_line)],
        args=fixed_text_args(500),
    )


@path("check: status as text")
def check_status_as_text():
    status = "".join(["4", "00"])
    return Expect(
        calling(check, status, MESSAGES),
        raises=raised_for(status),
        entries=[(RAISE, row_for(status).raise_line)],
    )


@path("check: class call gives an exception class")
def check_class_call_gives_an_exception_class():
    ns["exceptions"] = without_class(400, lambda value: Boom)
    return Expect(
        calling(check, 400, MESSAGES),
        raises=Boom,
        entries=[(RAISE, row_for(400).raise_line)],
        args=(),
    )


# --- failing statements of __get_error_messages ------------------------------------


@path("get: line %d" % ERROR_TEST_LINE)
def get_membership_test():
    return Expect(calling(get, None), raises=TypeError, entries=[(GET, ERROR_TEST_LINE)])


@path("get: line %d" % ERROR_RETURN_LINE)
def get_error_return():
    body = ["error"]
    return Expect(calling(get, body), raises=TypeError, entries=[(GET, ERROR_RETURN_LINE)])


@path("get: line %d, dict subclass without the entry" % ERROR_RETURN_LINE)
def get_error_return_dict_subclass_without_the_entry():
    class Body(dict):
        def __contains__(self, key):
            return True

    body = Body()
    return Expect(calling(get, body), raises=KeyError, entries=[(GET, ERROR_RETURN_LINE)])


@path("get: line %d, no keys attribute" % KEYS_LOOP_LINE)
def get_keys_loop_no_keys_attribute():
    body = ["no entry"]
    return Expect(
        calling(get, body),
        raises=AttributeError,
        entries=[(GET, KEYS_LOOP_LINE)],
        message="'list' object has no attribute 'keys'",
    )


@path("get: line %d, dict changed size" % KEYS_LOOP_LINE)
def get_keys_loop_dict_changed_size():
    body = {}

    class Message:
        def __add__(self, space):
            body["added"] = []
            return "m" + space

    body["a"] = [Message()]
    return Expect(
        calling(get, body),
        raises=RuntimeError,
        entries=[(GET, KEYS_LOOP_LINE)],
        message="dictionary changed size during iteration",
        reset=lambda: body.pop("added", None),
    )


@path("get: line %d, value None" % MESSAGES_LOOP_LINE)
def get_messages_loop_value_none():
    body = {"a": None}
    return Expect(calling(get, body), raises=TypeError, entries=[(GET, MESSAGES_LOOP_LINE)])


@path("get: line %d, not subscriptable" % MESSAGES_LOOP_LINE)
def get_messages_loop_not_subscriptable():
    class Body:
        def __contains__(self, key):
            return False

        def keys(self):
            return ["a"]

    body = Body()
    return Expect(
        calling(get, body),
        raises=TypeError,
        entries=[(GET, MESSAGES_LOOP_LINE)],
        message="'Body' object is not subscriptable",
    )


@path("get: line %d, index too large" % MESSAGES_LOOP_LINE)
def get_messages_loop_index_too_large():
    class Body(deque):
        def keys(self):
            return [2**100]

    body = Body([["m"]])
    return Expect(
        calling(get, body),
        raises=IndexError,
        entries=[(GET, MESSAGES_LOOP_LINE)],
        message="cannot fit 'int' into an index-sized integer",
    )


@path("get: line %d, number message" % APPEND_LINE)
def get_append_number_message():
    body = {"a": ["text", 5]}
    return Expect(calling(get, body), raises=TypeError, entries=[(GET, APPEND_LINE)])


# --- failing statements of __raise_request_errors_if_present -----------------------


# The first row's test is the first read of HTTPStatus.
@path("check: line %d, HTTPStatus deleted" % ROWS[0].test_line)
def check_http_status_deleted():
    del ns["HTTPStatus"]
    return Expect(
        calling(check, 200, None),
        raises=NameError,
        entries=[(RAISE, ROWS[0].test_line)],
        message="name 'HTTPStatus' is not defined",
    )


@path("check: line %d, exceptions deleted" % row_for(400).raise_line)
def check_exceptions_deleted():
    del ns["exceptions"]
    return Expect(
        calling(check, 400, MESSAGES),
        raises=NameError,
        entries=[(RAISE, row_for(400).raise_line)],
        message="name 'exceptions' is not defined",
    )


@path("check: line %d, extraction failing" % row_for(400).raise_line)
def check_extraction_failing():
    return Expect(
        calling(check, 400, None),
        raises=TypeError,
        entries=[(RAISE, row_for(400).raise_line), (GET, ERROR_TEST_LINE)],
    )


@path("check: line %d, comparison raising" % row_for(401).test_line)
def check_comparison_raising():
    member = HTTPStatus(401)

    class Status:
        def __eq__(self, other):
            if other is member:
                raise Boom("compare")
            return False

        __hash__ = object.__hash__

    status = Status()

    def twin():
        return status == member

    return Expect(
        calling(check, status, None),
        raises=Boom,
        entries=[(RAISE, row_for(401).test_line)],
        twin=twin,
    )


@path("check: line %d, __get_error_messages deleted" % row_for(401).raise_line)
def check_extraction_deleted():
    del ns[GET_NAME]
    return Expect(
        calling(check, 401, MESSAGES),
        raises=NameError,
        entries=[(RAISE, row_for(401).raise_line)],
        message="name '__get_error_messages' is not defined",
    )


@path("check: line %d, truth test raising" % row_for(403).test_line)
def check_truth_test_raising():
    member = HTTPStatus(403)

    class Untruthful:
        def __bool__(self):
            raise Boom("truth")

    class Status:
        def __eq__(self, other):
            return Untruthful() if other is member else False

        __hash__ = object.__hash__

    status = Status()

    def twin():
        # The truth of == is what the check tests (!= would call __ne__).
        return not (status == member)  # noqa: SIM201

    return Expect(
        calling(check, status, None),
        raises=Boom,
        entries=[(RAISE, row_for(403).test_line)],
        twin=twin,
    )


@path("check: line %d, exceptions without %s" % (row_for(403).raise_line, row_for(403).class_name))
def check_exceptions_without_the_403_class():
    ns["exceptions"] = without_class(403, None)
    return Expect(
        calling(check, 403, MESSAGES),
        raises=AttributeError,
        entries=[(RAISE, row_for(403).raise_line)],
    )


# 200 passes every row before the one that reads the missing member.
@path("check: line %d, HTTPStatus without the 404 member" % row_for(404).test_line)
def check_http_status_without_the_404_member():
    ns["HTTPStatus"] = standin(HTTPStatus, MEMBERS, **{row_for(404).member: None})
    return Expect(
        calling(check, 200, None),
        raises=AttributeError,
        entries=[(RAISE, row_for(404).test_line)],
    )


@path("check: line %d, class call raising" % row_for(404).raise_line)
def check_class_call_raising():
    def not_found(value):
        raise Boom("class call")

    ns["exceptions"] = without_class(404, not_found)
    vectorcall = _testcapi().pyobject_vectorcall

    def twin():
        # Called from C, as the module calls it.
        return vectorcall(not_found, (MESSAGES_TEXT,), None)

    return Expect(
        calling(check, 404, MESSAGES),
        raises=Boom,
        entries=[(RAISE, row_for(404).raise_line)],
        twin=twin,
    )


@path("check: line %d, inequality raising" % FALLBACK_ROW.test_line)
def check_inequality_raising():
    class Status:
        def __eq__(self, other):
            return False

        def __ne__(self, other):
            raise Boom("compare")

        __hash__ = object.__hash__

    status = Status()

    member = HTTPStatus(NONE_STATUS)

    def twin():
        return status != member

    return Expect(
        calling(check, status, None),
        raises=Boom,
        entries=[(RAISE, FALLBACK_ROW.test_line)],
        twin=twin,
    )


@path("check: line %d, class call gives no exception" % row_for(500).raise_line)
def check_class_call_gives_no_exception():
    ns["exceptions"] = without_class(500, lambda text: text)
    return Expect(
        calling(check, 500, None),
        raises=TypeError,
        entries=[(RAISE, row_for(500).raise_line)],
        message="raise: exception class must be a subclass of BaseException",
    )


@path("check: line %d, exception class that makes no instance" % row_for(500).raise_line)
def check_exception_class_that_makes_no_instance():
    class Odd(Exception):
        def __new__(cls, *args):
            return 5

    ns["exceptions"] = without_class(500, lambda text: Odd)
    return Expect(
        calling(check, 500, None),
        raises=TypeError,
        entries=[(RAISE, row_for(500).raise_line)],
        message=(
            "calling %r should have returned an instance of BaseException, not %r" % (Odd, int)
        ),
    )


# --- raised while another exception is handled ------------------------------------

# The raise chains the handled exception as the new one's context.  Under
# failing allocations the call gives its exception, or MemoryError: never the
# SystemError of an exception lost.  (Where one shows up around such a call,
# it is the interpreter's: from 3.11, leaving a Python frame whose frame
# object exists makes its caller's frame object too, and when that fails the
# interpreter clears the exception in flight (frame.c's take_ownership), so
# the frame above reports an error return without an exception; the
# pure-Python twin under a frame of its own gives the same.  The call here is
# made from C, with no Python frame between.)


@path("handling: check 400 messages")
def handling_check_400_messages():
    body = fresh_messages()
    return Expect(
        calling(check, 400, body),
        raises=raised_for(400),
        entries=[(RAISE, row_for(400).raise_line)],
        args=(MESSAGES_TEXT,),
        handling=Boom,
        context=Boom,
    )


@path("handling: check 404 messages")
def handling_check_404_messages():
    body = {"a": ["b"]}
    return Expect(
        calling(check, 404, body),
        raises=raised_for(404),
        entries=[(RAISE, row_for(404).raise_line)],
        args=("b ",),
        handling=Boom,
        context=Boom,
    )


@path("handling: check 500")
def handling_check_500():
    return Expect(
        calling(check, 500, None),
        raises=raised_for(500),
        entries=[(RAISE, row_for(500).raise_line)],
        handling=Boom,
        context=Boom,
    )


# --- an error raised while a traceback entry is made -------------------------------


def entry_making_raises(error):
    """Makes the module's traceback entries raise `error`: a key colliding
    with "__builtins__" comes first in that name's probe, so the entry's
    frame, reading the namespace's __builtins__, runs its __eq__ -- as code
    that a signal handler interrupts would raise KeyboardInterrupt.  The
    twin: the same comparison, made from C."""

    armed = []

    class Collide:
        def __hash__(self):
            return hash("__builtins__")

        def __eq__(self, other):
            if armed:
                raise error("while the entry is made")
            return False

    key = Collide()
    builtins_module = ns.pop("__builtins__")
    ns[key] = 1
    ns["__builtins__"] = builtins_module
    armed.append(True)
    compare = _testcapi().pyobject_vectorcall

    def twin():
        try:  # noqa: SIM105 (no frames of a context manager around the call)
            compare(Collide.__eq__, (key, "__builtins__"), None)
        except error:
            pass

    return twin


# The entry's error is never dropped: it goes out, the failure it was for as
# its context (MemoryError, raised the same way, is never dropped either: the
# sweeps accept it).


@path("entry: KeyboardInterrupt while the 404's entry is made")
def entry_keyboard_interrupt_over_404():
    twin = entry_making_raises(KeyboardInterrupt)
    return Expect(
        calling(check, 404, {"error": "gone"}),
        raises=KeyboardInterrupt,
        args=("while the entry is made",),
        twin=twin,
        context=raised_for(404),
    )


@path("entry: RecursionError while the binding's entry is made")
def entry_recursion_error_over_binding():
    twin = entry_making_raises(RecursionError)
    return Expect(
        calling(get),
        raises=RecursionError,
        args=("while the entry is made",),
        twin=twin,
        context=TypeError,
    )


@path("entry: KeyboardInterrupt while the 400's two entries are made")
def entry_keyboard_interrupt_over_400():
    twin = entry_making_raises(KeyboardInterrupt)
    return Expect(
        calling(check, 400, None),
        raises=KeyboardInterrupt,
        args=("while the entry is made",),
        twin=twin,
        context=KeyboardInterrupt,
    )


# --- binding failures -------------------------------------------------------------


@path("binding: get()")
def binding_get_no_argument():
    return Expect(
        calling(get),
        raises=TypeError,
        entries=[(GET, GET_DEF_LINE)],
        message="__get_error_messages() takes exactly 1 positional argument (0 given)",
    )


@path("binding: get, multiple values")
def binding_get_multiple_values():
    return Expect(
        calling(get, {}, response_data={}),
        raises=TypeError,
        entries=[(GET, GET_DEF_LINE)],
        message="__get_error_messages() got multiple values for keyword argument 'response_data'",
    )


@path("binding: get, unexpected keyword")
def binding_get_unexpected_keyword():
    return Expect(
        calling(get, {}, x=1),
        raises=TypeError,
        entries=[(GET, GET_DEF_LINE)],
        message="__get_error_messages() got an unexpected keyword argument 'x'",
    )


@path("binding: check, 3 positional")
def binding_check_3_positional():
    return Expect(
        calling(check, 200, {}, 3),
        raises=TypeError,
        entries=[(RAISE, RAISE_DEF_LINE)],
        message=(
            "__raise_request_errors_if_present() takes exactly 2 positional arguments (3 given)"
        ),
    )


@path("binding: check, response_data missing")
def binding_check_response_data_missing():
    return Expect(
        calling(check, status_code=200),
        raises=TypeError,
        entries=[(RAISE, RAISE_DEF_LINE)],
        message=(
            "__raise_request_errors_if_present() takes exactly 2 positional arguments (1 given)"
        ),
    )


@path("binding: keyword name that is not text")
def binding_keyword_name_that_is_not_text():
    args = ({}, 1)
    names = (5,)
    return Expect(
        vectorcalling(get, args, names),
        raises=TypeError,
        entries=[(GET, GET_DEF_LINE)],
        message="__get_error_messages() keywords must be strings",
    )


@path("binding: keyword name whose comparison raises")
def binding_keyword_name_whose_comparison_raises():
    class Name(str):
        def __eq__(self, other):
            raise Boom("keyword compare")

        __hash__ = str.__hash__

    args = ({},)
    names = (Name("response_data"),)

    def twin():
        return names[0] == "response_data"

    return Expect(
        vectorcalling(get, args, names), raises=Boom, entries=[(GET, GET_DEF_LINE)], twin=twin
    )


@path("binding: call slot with a key that is not text")
def binding_call_slot_with_a_key_that_is_not_text():
    kwargs = {1: 2}
    return Expect(
        unpacking(get.__call__, kwargs),
        raises=TypeError,
        entries=[],
        message="keywords must be strings",
    )


# --- first calls in a fresh process: empty code-record and lookup caches -------------


@path("first: get line %d" % ERROR_TEST_LINE, warm=False)
def first_get_membership_test():
    return Expect(calling(get, None), raises=TypeError, entries=[(GET, ERROR_TEST_LINE)])


@path(
    "first: check line %d over get line %d" % (row_for(400).raise_line, ERROR_TEST_LINE),
    warm=False,
)
def first_check_over_get():
    return Expect(
        calling(check, 400, None),
        raises=TypeError,
        entries=[(RAISE, row_for(400).raise_line), (GET, ERROR_TEST_LINE)],
    )


@path("first: binding line %d" % GET_DEF_LINE, warm=False)
def first_binding():
    return Expect(calling(get), raises=TypeError, entries=[(GET, GET_DEF_LINE)])


@path("first: check 500", warm=False)
def first_check_500():
    return Expect(
        calling(check, 500, None),
        raises=raised_for(500),
        entries=[(RAISE, row_for(500).raise_line)],
    )


@path("first: check 404 messages", warm=False)
def first_check_404_messages():
    body = dict(MESSAGES)
    return Expect(
        calling(check, 404, body),
        raises=raised_for(404),
        entries=[(RAISE, row_for(404).raise_line)],
        args=(MESSAGES_TEXT,),
    )


@path("first: check 200", warm=False)
def first_check_200():
    return Expect(calling(check, 200, None), result=None)


@path("first: get messages", warm=False)
def first_get_messages():
    body = dict(MESSAGES)
    return Expect(calling(get, body), result=MESSAGES_TEXT)


# --- one attempt, judged --------------------------------------------------------------

# Verdicts, as exit codes of a forked attempt: the call gave its own outcome,
# or MemoryError in its place; PAST_END is added when the call made exactly
# n allocations.  WRONG: see the child's standard error.
NORMAL, MEMORY, WRONG, PAST_END = 0, 3, 4, 10


def handled(run):
    """run(expect, ...), inside an except block for expect.handling when the
    path has one: raised and caught here, before the hooks go in."""

    def run_handling(expect, *args):
        if expect.handling is None:
            return run(expect, *args)
        try:
            raise expect.handling("handled")
        except expect.handling:
            return run(expect, *args)

    return run_handling


@handled
def attempt(expect, n):
    """(ok, result or exception, past_end) of the call with its n-th
    allocation failing.  Nothing between installing and removing the hooks
    but the call, and then one allocation of its own: that one is the n-th
    exactly when the call made n allocations and so was not reached by the
    failure (past_end: the sweep is over)."""
    testcapi = _testcapi()
    vectorcall = testcapi.pyobject_vectorcall
    function, arguments, kwnames, keywords = expect.call
    testcapi.set_nomemory(n, n + 1)
    try:
        if keywords is None:
            result = vectorcall(function, arguments, kwnames)
        else:
            result = function(**keywords)
    except BaseException as exc:
        ok = False
        result = exc
    else:
        ok = True
    try:
        object()
    except MemoryError:
        testcapi.remove_mem_hooks()
        past_end = True
    else:
        testcapi.remove_mem_hooks()
        past_end = False
    if expect.reset is not None:
        expect.reset()
    return ok, result, past_end


@handled
def plain(expect):
    """(ok, result or exception) of the call with no hooks."""
    vectorcall = _testcapi().pyobject_vectorcall
    function, arguments, kwnames, keywords = expect.call
    try:
        if keywords is None:
            result = vectorcall(function, arguments, kwnames)
        else:
            result = function(**keywords)
    except BaseException as exc:
        return False, exc
    finally:
        if expect.reset is not None:
            expect.reset()
    return True, result


def is_subsequence(found, expected):
    remaining = iter(expected)
    return all(entry in remaining for entry in found)


def judge(expect, ok, value, lost=frozenset()):
    """NORMAL, MEMORY, or a text that says what is wrong.  `lost`: the
    SystemError texts of exceptions the interpreter itself loses (see
    lost_exceptions_of_plain_code), accepted in place of the expected one."""
    if not ok and type(value) is MemoryError:
        return MEMORY
    if ok:
        if expect.raises is not NOTHING:
            return "returned %r, expected %s" % (value, expect.raises.__name__)
        if expect.identical:
            return NORMAL if value is expect.result else "returned %r, not the object" % (value,)
        if type(value) is not type(expect.result) or value != expect.result:
            return "returned %r, expected %r" % (value, expect.result)
        return NORMAL
    if expect.raises is NOTHING:
        return "raised %r, expected %r" % (value, expect.result)
    found = traceback_entries(value)
    if type(value) is SystemError and str(value) in lost:
        if not is_subsequence(found, expect.entries):
            return "raised %r with entries %r, expected %r" % (value, found, expect.entries)
        return MEMORY
    if type(value) is not expect.raises:
        return "raised %r, expected %s" % (value, expect.raises.__name__)
    if found != expect.entries:
        # An entry whose own making found no memory is left out; the
        # exception being reported still goes out, with the other entries.
        if not is_subsequence(found, expect.entries):
            return "raised %r with entries %r, expected %r" % (value, found, expect.entries)
        return MEMORY
    # PyErr_Format whose text cannot be made still sets its exception type,
    # with no value: the message alone is lost.
    if expect.message is not NOTHING and str(value) != expect.message and value.args != ():
        return "raised %r, expected the message %r" % (value, expect.message)
    if expect.args is not NOTHING and value.args != expect.args:
        return "raised %r, expected the arguments %r" % (value, expect.args)
    if expect.context is not NOTHING:
        context = type(value.__context__)
        # Stood in for, as the path's own exception may be.
        if context is MemoryError or (context is SystemError and str(value.__context__) in lost):
            return MEMORY
        if context is not expect.context:
            return "raised %r with the context %r, expected a %s" % (
                value,
                value.__context__,
                expect.context.__name__,
            )
    return NORMAL


def module_answers(module):
    """None, or what is wrong with the module's answers to a 200, a 404 and
    a failure in the messages loop."""
    module_check = getattr(module, RAISE_NAME)
    module_get = getattr(module, GET_NAME)
    if module_check(200, {}) is not None:
        return "200 did not return None"
    try:
        module_check(404, {"error": "gone"})
    except getattr(module.exceptions, row_for(404).class_name) as exc:
        if exc.args != ("gone",) or traceback_entries(exc) != [(RAISE, row_for(404).raise_line)]:
            return "404: %r %r" % (exc, traceback_entries(exc))
    except BaseException as exc:
        return "404 raised %r" % (exc,)
    else:
        return "404 returned"
    try:
        module_get({"a": None})
    except TypeError as exc:
        if traceback_entries(exc) != [(GET, MESSAGES_LOOP_LINE)]:
            return "line %d: entries %r" % (MESSAGES_LOOP_LINE, traceback_entries(exc))
    except BaseException as exc:
        return "line %d raised %r" % (MESSAGES_LOOP_LINE, exc)
    else:
        return "line %d returned" % MESSAGES_LOOP_LINE
    return None


def forked(trial, n):
    """(verdict, past_end) of trial(n), run in a forked child: trial gives
    (verdict, past_end, problem), problem None or a text saying what is
    wrong; a crash, or an exception out of trial, is a problem too."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = WRONG
        try:
            verdict, past_end, problem = trial(n)
            if problem is None:
                code = verdict + (PAST_END if past_end else 0)
            else:
                os.write(2, ("allocation %d failing: %s\n" % (n, problem)).encode())
        except BaseException as exc:
            os.write(2, ("allocation %d failing: the attempt raised %r\n" % (n, exc)).encode())
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "crashed with signal %d" % os.WTERMSIG(status), False
    code = os.WEXITSTATUS(status)
    if code % PAST_END in (NORMAL, MEMORY):
        return code % PAST_END, code >= PAST_END
    return "wrong outcome, exit code %d (see stderr)" % code, False


def sweep(trial, limit):
    """Fails allocation 0, 1, ... of trial in turn until it makes no n-th
    one; (points, problems, {verdict: count})."""
    problems = []
    counts = {NORMAL: 0, MEMORY: 0}
    n = 0
    while n < limit and len(problems) < 20:
        verdict, past_end = forked(trial, n)
        if past_end:
            break  # the call makes n allocations: 0 .. n - 1 have been failed
        if isinstance(verdict, str):
            problems.append("allocation %d failing: %s" % (n, verdict))
        else:
            counts[verdict] += 1
        n += 1
    return n, problems, counts


def sweep_main(name):
    faulthandler.enable()
    _bind()
    original_namespace = dict(ns)
    setup, warm = PATHS[name]
    expect = setup()
    if warm:
        for _ in range(3):
            verdict = judge(expect, *plain(expect))
            assert verdict == NORMAL, verdict
    gc.disable()
    lost = lost_exceptions_of_plain_code(expect.twin, LIMIT)

    def trial(n):
        ok, value, past_end = attempt(expect, n)
        verdict = judge(expect, ok, value, lost)
        if isinstance(verdict, str):
            return verdict, past_end, verdict
        # Afterwards, with the hooks gone: the path, then the module with its
        # own bindings.
        again = judge(expect, *plain(expect))
        if again != NORMAL:
            return verdict, past_end, "path afterwards: %s" % (again,)
        # By identity: a path's key may refuse to be compared.
        for key in [key for key in ns if not any(key is old for old in original_namespace)]:
            del ns[key]
        ns.update(original_namespace)
        problem = module_answers(errors)
        return verdict, past_end, None if problem is None else "afterwards: " + problem

    points, problems, counts = sweep(trial, LIMIT)
    print(
        json.dumps(
            {
                "points": points,
                "problems": problems,
                "raises": expect.raises is not NOTHING,
                "memory_errors": counts[MEMORY],
                "normal": counts[NORMAL],
            }
        )
    )


def status_200_main():
    """Both 200 checks with every allocation failing, once the lookup caches
    are filled; prints what they gave."""
    _bind()
    testcapi = _testcapi()
    body = {"email": ["is not valid."]}
    member = HTTPStatus(NONE_STATUS)

    def both():
        # Locals only: storing a result allocates nothing.
        testcapi.set_nomemory(0)
        try:
            by_number = check(200, body)
            by_member = check(member, body)
        except BaseException as exc:
            testcapi.remove_mem_hooks()
            return exc
        testcapi.remove_mem_hooks()
        return by_number, by_member

    for _ in range(3):  # the lookup caches are filled by the first calls
        check(200, body)
        check(member, body)
    print(repr(both()))


# --- the module's load ----------------------------------------------------------------

# The import system itself may fail to make its per-module lock.
LOCK_ARGS = ("can't allocate lock",)


def load(n, code_read_failures):
    """The import with the n-th allocation failing: the type of its exception
    (None when it succeeded), whether that is what the interpreter itself
    raises for that failure (the import lock failing to be made, or the
    enumeration code read's), and whether the one allocation made after it
    was the n-th."""
    testcapi = _testcapi()
    import_module = importlib.import_module
    testcapi.set_nomemory(n, n + 1)
    try:
        import_module(MODULE_NAME)
    except BaseException as exc:
        kind = type(exc)
        own = (kind is RuntimeError and exc.args == LOCK_ARGS) or (
            allocation_failure_children.failure_of(exc) in code_read_failures
        )
    else:
        kind = None
        own = False
    try:
        object()
    except MemoryError:
        testcapi.remove_mem_hooks()
        return kind, own, True
    testcapi.remove_mem_hooks()
    return kind, own, False


def loading_sweep_main():
    """The import under the sweep: it gives the module or fails (MemoryError,
    or what the interpreter raises itself); either way a later import works."""
    faulthandler.enable()
    _testcapi()
    import velmo.__internal.connectors.exceptions  # noqa: F401 (only the module's own load is swept)

    code_read_failures = allocation_failure_children.failures_of_the_loads_code_read(LOAD_LIMIT)
    gc.disable()

    def trial(n):
        kind, own, past_end = load(n, code_read_failures)
        verdict = NORMAL if kind is None else MEMORY
        if kind not in (None, MemoryError) and not own:
            return verdict, past_end, "the import raised %s" % (kind.__name__,)
        sys.modules.pop(MODULE_NAME, None)
        problem = module_answers(importlib.import_module(MODULE_NAME))
        return verdict, past_end, problem

    points, problems, counts = sweep(trial, LOAD_LIMIT)
    print(json.dumps({"points": points, "failed_imports": counts[MEMORY], "problems": problems}))
