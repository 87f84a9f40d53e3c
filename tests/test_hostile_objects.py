"""Hostile callers: bodies changed while they are walked, protocols that raise
or answer nonsense, re-entrant and runaway recursive calls, and globals
rebound or freed in the middle of a call.

Most cases run in a fresh interpreter with the debug allocator, which fills
freed memory, so that an object read after its release shows as a crash or a
wrong result instead of passing by luck.  There each case runs against the
compiled module and against the plain-Python reference in
reference/pure_python_errors.py; both must give the outcome the table states,
which is what the protocols involved make of the case.
"""

import ast
import json
from collections import deque
from http import HTTPStatus

import pytest

from conftest import (
    GET_QUALNAME,
    MODULE_NAME,
    RAISE_QUALNAME,
    REFERENCE_PATH,
    SOURCE_PATH,
    load_reference,
    module_entries,
    run_python,
    traceback_entries,
)
from support import (
    APPEND_LINE,
    BAD_REQUEST_LINE,
    BAD_REQUEST_TEST_LINE,
    ERROR_TEST_LINE,
    FORBIDDEN_LINE,
    FORBIDDEN_TEST_LINE,
    KEYS_LOOP_LINE,
    MESSAGES_LOOP_LINE,
    NOT_FOUND_LINE,
    NOT_FOUND_TEST_LINE,
    OK_TEST_LINE,
    SERVER_ERROR_LINE,
    UNAUTHORIZED_LINE,
)

# What both implementations are called under in a case's code: `get`,
# `raise_`, their namespace `ns`, and `outcome(call, *args)`, which describes
# how a call ends.  Each case's code defines run(); what it returns is printed.
_RUNNER = r"""
import gc, importlib, importlib.util, json, sys, types
from collections import deque
from http import HTTPStatus

compiled = importlib.import_module(%(module)r)
spec = importlib.util.spec_from_file_location("_hostile_reference", %(reference)r)
reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reference)
exceptions = compiled.exceptions

SHORT = {"__get_error_messages": "get", "__raise_request_errors_if_present": "raise"}


def entries(exc, filename, prefix):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == filename:
            name = code.co_name
            if name.startswith(prefix):
                name = name[len(prefix):]
            found.append([SHORT.get(name, name), tb.tb_lineno])
        tb = tb.tb_next
    return found


def churn():
    # Reuse freed memory, so that anything still read through it shows.
    return [[None, None] for _ in range(3000)]


CASE = %(case)r

for impl, module, filename, prefix in [
    ("reference", reference, %(reference)r, ""),
    ("compiled", compiled, %(source)r, %(module)r + "."),
]:
    ns = vars(module)
    saved = dict(ns)

    def outcome(call, *args):
        try:
            value = call(*args)
        except BaseException as exc:
            return ["raised", type(exc).__name__, str(exc), entries(exc, filename, prefix)]
        return ["result", repr(value)]

    scope = dict(
        ns=ns, get=getattr(module, "__get_error_messages"),
        raise_=getattr(module, "__raise_request_errors_if_present"),
        outcome=outcome, churn=churn, gc=gc, deque=deque, types=types,
        HTTPStatus=HTTPStatus, exceptions=exceptions, sys=sys,
    )
    exec(CASE, scope)
    if %(deep)r:
        # A thread with a stack deep enough for the interpreter's recursion
        # limit even with instrumented (sanitizer) frames: from 3.12 that
        # limit counts C calls, and is fixed for an uninstrumented build.
        import threading
        threading.stack_size(512 * 1024 * 1024)
        box = []
        worker = threading.Thread(target=lambda: box.append(outcome(scope["run"])))
        worker.start()
        worker.join()
        result = box[0]
    else:
        result = outcome(scope["run"])
    for key in list(ns):
        if key not in saved:
            del ns[key]
    ns.update(saved)
    gc.collect()
    churn()
    print(impl, json.dumps(result), flush=True)
"""


def run_both(case, *, malloc="debug", deep=False):
    """Run `case` under both implementations in a fresh interpreter; returns
    {"reference": outcome, "compiled": outcome} (outcomes as JSON lists).
    `deep` runs it in a thread with a large stack."""
    code = _RUNNER % dict(
        module=MODULE_NAME, reference=REFERENCE_PATH, source=SOURCE_PATH, case=case, deep=deep
    )
    proc = run_python(code, env={"PYTHONMALLOC": malloc, "PYTHONFAULTHANDLER": "1"})
    outcomes = {}
    for line in proc.stdout.splitlines():
        impl, _, rest = line.partition(" ")
        outcomes[impl] = json.loads(rest)
    assert proc.returncode == 0, (proc.returncode, outcomes, proc.stderr[-3000:])
    assert set(outcomes) == {"reference", "compiled"}, (outcomes, proc.stderr)
    return outcomes


def result(value):
    return ["result", repr(value)]


def raised(type_name, text, *entries):
    return ["raised", type_name, text, [list(entry) for entry in entries]]


def assert_both(case, expected):
    """Both implementations end run() with `expected`."""
    outcomes = run_both(case)
    assert outcomes["reference"] == expected, "the table disagrees with the reference"
    assert outcomes["compiled"] == expected


def _server_text_placeholder(value):
    """Replace the fixed server text (its address is the build's) by a marker."""
    if isinstance(value, list):
        if len(value) == 4 and value[:2] == ["raised", "UnkownServerError"]:
            assert value[2].startswith("an unkown error occured in our servers.")
            return ["raised", "UnkownServerError", "<server text>", value[3]]
        return [_server_text_placeholder(item) for item in value]
    return value


def returned_outcomes(case):
    """For a run() that returns outcome(...) lists: what each implementation's
    run() returned, the server text replaced by a marker."""
    returned = {}
    for impl, (kind, text) in run_both(case).items():
        assert kind == "result", (impl, kind, text)
        returned[impl] = _server_text_placeholder(ast.literal_eval(text))
    return returned


def assert_both_returned(case, expected):
    returned = returned_outcomes(case)
    assert returned["reference"] == expected, "the table disagrees with the reference"
    assert returned["compiled"] == expected


# --- the body changes while it is walked ---------------------------------------
#
# Each hook below changes the body once, when armed, in one of five ways; the
# rest of the walk must then see exactly what the protocols make of it.

SIZE_CHANGED = raised(
    "RuntimeError", "dictionary changed size during iteration", ("get", KEYS_LOOP_LINE)
)

_MUTATIONS = {
    "insert": "body['new'] = ['N']",
    "delete": "del body['k2']",
    "clear": "body.clear()",
    "replace-value": "body['k2'] = ['R']",
    "replace-key": "del body['k2']; body['k3'] = ['K3']",
}

# `body` is made by make(); `mutate()` applies the case's change once the
# walk has begun, then drops and reuses whatever it freed.
_HOOK_HEAD = """
def mutate():
    global armed
    if armed and "body" in globals():
        armed = False
        %s
        gc.collect()
        churn()
armed = True
"""

# hook name -> (code defining make(), {mutation: expected outcome})
_HOOKS = {
    # error_message + " " runs the message's own addition.
    "message-add": (
        """
class M:
    def __add__(self, other):
        mutate()
        return "m" + other
def make():
    return {"k1": [M(), "".join("b1")], "k2": ["B2"]}
""",
        {
            "insert": SIZE_CHANGED,
            "delete": SIZE_CHANGED,
            "clear": SIZE_CHANGED,
            "replace-value": result("m b1 R "),
            "replace-key": result("m b1 K3 "),
        },
    ),
    # The in-place addition of a piece that is no text runs the piece's __radd__.
    "piece-radd": (
        """
class Piece:
    def __radd__(self, accumulated):
        mutate()
        return accumulated + "p "
class M:
    def __add__(self, other):
        return Piece()
def make():
    return {"k1": ["a", M()], "k2": ["B2"]}
""",
        {
            "insert": SIZE_CHANGED,
            "delete": SIZE_CHANGED,
            "clear": SIZE_CHANGED,
            "replace-value": result("a p R "),
            "replace-key": result("a p K3 "),
        },
    ),
    # Subscribing by the second key compares it with the first, which collides.
    "key-eq": (
        """
class K:
    def __init__(self, name):
        self.name = name
    def __hash__(self):
        return 4242
    def __eq__(self, other):
        mutate()
        return self is other
    def __repr__(self):
        return self.name
def make():
    return {K("a"): ["A"], K("b"): ["B"], "k2": ["B2"]}
""",
        {
            "insert": SIZE_CHANGED,
            "delete": SIZE_CHANGED,
            # The emptied dict no longer holds the key being looked up.
            "clear": raised("KeyError", "b", ("get", MESSAGES_LOOP_LINE)),
            "replace-value": result("A B R "),
            "replace-key": result("A B K3 "),
        },
    ),
    # Subscribing by a key hashes it.
    "key-hash": (
        """
class K:
    def __hash__(self):
        mutate()
        return 4242
    def __repr__(self):
        return "K"
def make():
    return {"k1": ["A"], K(): ["B"], "k2": ["B2"]}
""",
        {
            "insert": SIZE_CHANGED,
            "delete": SIZE_CHANGED,
            "clear": raised("KeyError", "K", ("get", MESSAGES_LOOP_LINE)),
            "replace-value": result("A B R "),
            "replace-key": result("A B K3 "),
        },
    ),
    # A dict subclass gives its keys through its own keys(); this one takes
    # them before it changes itself.
    "keys-method": (
        """
class D(dict):
    def keys(self):
        snapshot = list(dict.keys(self))
        mutate()
        return snapshot
def make():
    return D(k1=["A"], k2=["B2"])
""",
        {
            "insert": result("A B2 "),
            "delete": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
            "clear": raised("KeyError", "'k1'", ("get", MESSAGES_LOOP_LINE)),
            "replace-value": result("A R "),
            "replace-key": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
        },
    ),
    # A mapping-like body whose key iterator changes the body as it advances.
    "keys-iterator-next": (
        """
class KeyIterator:
    def __init__(self, keys):
        self.keys = keys
    def __iter__(self):
        return self
    def __next__(self):
        if not self.keys:
            raise StopIteration
        key = self.keys.pop(0)
        if key == "k2":
            mutate()
        return key
class B:
    def __init__(self, data):
        self.data = data
    def __contains__(self, key):
        return key in self.data
    def __getitem__(self, key):
        return self.data[key]
    def keys(self):
        return KeyIterator(list(self.data))
    # The mutations act on the data, as they would on a dict.
    def __setitem__(self, key, value):
        self.data[key] = value
    def __delitem__(self, key):
        del self.data[key]
    def clear(self):
        self.data.clear()
def make():
    return B({"k1": ["A"], "k2": ["B2"]})
""",
        {
            "insert": result("A B2 "),
            "delete": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
            "clear": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
            "replace-value": result("A R "),
            "replace-key": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
        },
    ),
    # The first key's value is an iterator that changes the body as it advances.
    "value-iterator-next": (
        """
class Messages:
    def __init__(self):
        self.left = ["x", "y"]
    def __iter__(self):
        return self
    def __next__(self):
        if not self.left:
            raise StopIteration
        mutate()
        return self.left.pop(0)
def make():
    return {"k1": Messages(), "k2": ["B2"]}
""",
        {
            "insert": SIZE_CHANGED,
            "delete": SIZE_CHANGED,
            "clear": SIZE_CHANGED,
            "replace-value": result("x y R "),
            "replace-key": result("x y K3 "),
        },
    ),
    # A dict subclass's own subscription changes the body before answering;
    # its keys come from a live keys view.
    "getitem": (
        """
class D(dict):
    def __getitem__(self, key):
        mutate()
        return dict.get(self, key, ["gone"])
def make():
    return D(k1=["A"], k2=["B2"])
""",
        {
            "insert": SIZE_CHANGED,
            "delete": SIZE_CHANGED,
            "clear": SIZE_CHANGED,
            "replace-value": result("A R "),
            "replace-key": result("A K3 "),
        },
    ),
    # The membership test for "error" runs a dict subclass's own containment.
    "contains": (
        """
class D(dict):
    def __contains__(self, key):
        mutate()
        return dict.__contains__(self, key)
def make():
    return D(k1=["A"], k2=["B2"])
""",
        {
            "insert": result("A B2 N "),
            "delete": result("A "),
            "clear": result(""),
            "replace-value": result("A R "),
            "replace-key": result("A K3 "),
        },
    ),
}


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
@pytest.mark.parametrize("hook", list(_HOOKS))
def test_body_changed_while_walked(hook):
    make, expected = _HOOKS[hook]
    for mutation, code in _MUTATIONS.items():
        case = (
            _HOOK_HEAD % code
            + make
            + """
def run():
    body = make()
    globals()["body"] = body
    try:
        return get(body)
    finally:
        del globals()["body"]
"""
        )
        outcomes = run_both(case)
        assert outcomes["reference"] == expected[mutation], (mutation, "table vs reference")
        assert outcomes["compiled"] == expected[mutation], mutation


_VALUE_LIST_CASES = [
    # The message being added is held only by the list it came from, which
    # is emptied under it.
    (
        "current-message-freed",
        """
class M:
    def __init__(self, text):
        self.text = text
    def __add__(self, other):
        messages.clear()
        gc.collect()
        churn()
        return self.text + other
def run():
    global messages
    messages = [M("".join("first")), "second"]
    body = {"k": messages}
    return get(body)
""",
        result("first "),
    ),
    # Items shift down while the list is read by position.
    (
        "list-shifted-under-the-walk",
        """
class M:
    def __add__(self, other):
        messages.pop(0)
        return "m" + other
def run():
    global messages
    messages = [M(), "b", "c"]
    return get({"k": messages})
""",
        result("m c "),
    ),
]


@pytest.mark.parametrize(
    "case, expected", [c[1:] for c in _VALUE_LIST_CASES], ids=[c[0] for c in _VALUE_LIST_CASES]
)
def test_value_changed_while_walked(case, expected):
    assert_both(case, expected)


# --- protocols that raise or answer nonsense -------------------------------------
#
# These run in this process; the reference gives the expected outcome and the
# table states it.


_reference = load_reference("_hostile_reference_local")
_reference_get = getattr(_reference, "__get_error_messages")
_reference_raise = getattr(_reference, "__raise_request_errors_if_present")
_SHORT = {GET_QUALNAME: "get", RAISE_QUALNAME: "raise"}


def _describe(call, *args, reference=False):
    try:
        value = call(*args)
    except BaseException as exc:
        if reference:
            found = [
                ["get" if "get" in name else "raise", line]
                for name, line in traceback_entries(exc, REFERENCE_PATH)
            ]
        else:
            found = [[_SHORT[name], line] for name, line in module_entries(exc)]
        return ["raised", type(exc).__name__, str(exc), found]
    return ["result", repr(value)]


class _Boom(Exception):
    pass


class _KeysBody:
    """A mapping-like body whose keys() answers `keys_result()`."""

    def __init__(self, keys_result, data=None):
        self.keys_result = keys_result
        self.data = {"a": ["A"]} if data is None else data

    def __contains__(self, key):
        return False

    def __getitem__(self, key):
        return self.data[key]

    def keys(self):
        return self.keys_result()


def _raise_boom():
    raise _Boom("keys")


class _NotAnIterator:
    pass


class _IterGivesNonIterator:
    def __iter__(self):
        return _NotAnIterator()


class _StopEarly(StopIteration):
    pass


class _Stopping:
    """An iterator that yields its items, then raises `error`."""

    def __init__(self, items, error):
        self.items = list(items)
        self.error = error

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise self.error


class _BadTruth:
    def __init__(self, error=None, value=None):
        self.error = error
        self.value = value

    def __bool__(self):
        if self.error is not None:
            raise self.error
        return self.value


class _ContainsAnswers:
    def __init__(self, answer):
        self.answer = answer

    def __contains__(self, key):
        return self.answer

    def __getitem__(self, key):
        return "entry for " + key

    def keys(self):
        return ["a"]


class _Seq(deque):
    """A body with sequence item access only (no mapping subscription)."""

    def __init__(self, items, key, length=None):
        super().__init__(items)
        self.key = key
        self.length = length

    def __contains__(self, key):
        return False

    def keys(self):
        return [self.key]


class _LenSeq(_Seq):
    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


_PROTOCOL_CASES = [
    # keys() and what it gives
    (
        "keys-gives-a-number",
        lambda: _KeysBody(lambda: 5),
        raised("TypeError", "'int' object is not iterable", ("get", KEYS_LOOP_LINE)),
    ),
    (
        "keys-gives-a-non-iterator",
        lambda: _KeysBody(_IterGivesNonIterator),
        raised(
            "TypeError",
            "iter() returned non-iterator of type '_NotAnIterator'",
            ("get", KEYS_LOOP_LINE),
        ),
    ),
    (
        "keys-raises",
        lambda: _KeysBody(_raise_boom),
        raised("_Boom", "keys", ("get", KEYS_LOOP_LINE)),
    ),
    (
        "keys-iterator-stops-with-a-subclass",
        lambda: _KeysBody(lambda: _Stopping(["a"], _StopEarly())),
        result("A "),
    ),
    (
        "keys-iterator-raises",
        lambda: _KeysBody(lambda: _Stopping(["a"], _Boom("next key"))),
        raised("_Boom", "next key", ("get", KEYS_LOOP_LINE)),
    ),
    (
        "keys-not-callable",
        lambda: type("B", (), {"__contains__": lambda s, k: False, "keys": 5})(),
        raised("TypeError", "'int' object is not callable", ("get", KEYS_LOOP_LINE)),
    ),
    # the value of a key
    (
        "value-iter-gives-a-non-iterator",
        lambda: {"a": _IterGivesNonIterator()},
        raised(
            "TypeError",
            "iter() returned non-iterator of type '_NotAnIterator'",
            ("get", MESSAGES_LOOP_LINE),
        ),
    ),
    (
        "value-iterator-stops-with-a-subclass",
        lambda: {"a": _Stopping(["x"], _StopEarly()), "b": ["y"]},
        result("x y "),
    ),
    (
        "value-iterator-raises",
        lambda: {"a": _Stopping(["x"], _Boom("next message"))},
        raised("_Boom", "next message", ("get", MESSAGES_LOOP_LINE)),
    ),
    # the membership test's answer
    (
        "contains-answers-a-failing-truth",
        lambda: _ContainsAnswers(_BadTruth(_Boom("truth"))),
        raised("_Boom", "truth", ("get", ERROR_TEST_LINE)),
    ),
    (
        "contains-answers-a-non-bool-truth",
        lambda: _ContainsAnswers(_BadTruth(value=1)),
        raised("TypeError", "__bool__ should return bool, returned int", ("get", ERROR_TEST_LINE)),
    ),
    ("contains-answers-a-number", lambda: _ContainsAnswers(2), result("entry for error")),
    # A false answer walks the body: the text under "a" is read by character.
    ("contains-answers-empty", lambda: _ContainsAnswers(""), result("e n t r y   f o r   a ")),
    # a sequence-only body subscribed by a negative index
    (
        "len-raises",
        lambda: _LenSeq(["x"], -1, _Boom("len")),
        raised("_Boom", "len", ("get", MESSAGES_LOOP_LINE)),
    ),
    # The module clears an OverflowError from the length and keeps the index;
    # the interpreter's own subscription (so the reference) passes it on.
    (
        "len-huge",
        lambda: _LenSeq([["x"]], -1, 2**100),
        raised("IndexError", "deque index out of range", ("get", MESSAGES_LOOP_LINE)),
        raised(
            "OverflowError",
            "cannot fit 'int' into an index-sized integer",
            ("get", MESSAGES_LOOP_LINE),
        ),
    ),
    (
        "len-negative",
        lambda: _LenSeq([["x"]], -1, -5),
        raised("ValueError", "__len__() should return >= 0", ("get", MESSAGES_LOOP_LINE)),
    ),
    (
        "len-not-a-number",
        lambda: _LenSeq([["x"]], -1, "3"),
        raised(
            "TypeError",
            "'str' object cannot be interpreted as an integer",
            ("get", MESSAGES_LOOP_LINE),
        ),
    ),
    ("len-smaller-than-the-items", lambda: _LenSeq([["x"], ["y"], ["z"]], -1, 2), result("y ")),
    (
        "index-raises",
        lambda: _Seq([["x"]], _Index(_Boom("index"))),
        raised("_Boom", "index", ("get", MESSAGES_LOOP_LINE)),
    ),
    (
        "index-gives-no-int",
        lambda: _Seq([["x"]], _Index("0")),
        raised("TypeError", "__index__ returned non-int (type str)", ("get", MESSAGES_LOOP_LINE)),
    ),
    (
        "index-too-big",
        lambda: _Seq([["x"]], _Index(2**70)),
        raised(
            "IndexError",
            "cannot fit '_Index' into an index-sized integer",
            ("get", MESSAGES_LOOP_LINE),
        ),
    ),
    ("index-negative", lambda: _Seq([["x"], ["y"]], _Index(-2)), result("x ")),
]


@pytest.mark.compiled_only("its own handling of a sequence-only body (the index protocol)")
@pytest.mark.parametrize(
    "make, expected, reference_expected",
    [(c[1], c[2], c[3] if len(c) > 3 else c[2]) for c in _PROTOCOL_CASES],
    ids=[c[0] for c in _PROTOCOL_CASES],
)
def test_protocol_that_raises_or_answers_nonsense(
    get_error_messages, make, expected, reference_expected
):
    assert _describe(_reference_get, make(), reference=True) == reference_expected, (
        "table vs reference"
    )
    assert _describe(get_error_messages, make()) == expected


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
def test_body_class_switched_and_freed_while_the_key_becomes_an_index():
    # The key's __index__ moves the sequence-only body to another class and
    # drops the last reference to the old one.  The index then meets the
    # body as it is now: the new class's length (2) makes -1 the last item.
    case = """
class Key:
    def __index__(self):
        global First
        body.__class__ = Second
        del First
        gc.collect()
        churn()
        return -1
def keys(self):
    return [Key()]
def contains(self, key):
    return False
class Second(deque):
    keys = keys
    __contains__ = contains
def run():
    global body, First
    First = type("First", (deque,), {"keys": keys, "__contains__": contains})
    First.__len__ = lambda self: 1000  # what the old class would have said
    body = First([["x"], ["y"]])
    try:
        return get(body)
    finally:
        del body
"""
    assert_both(case, result("y "))


class _EqAnswers:
    """A status whose comparisons answer `answer` for one member, False else."""

    __hash__ = None

    def __init__(self, member, answer):
        self.member = member
        self.answer = answer

    def __eq__(self, other):
        return self.answer if other is self.member else False

    def __ne__(self, other):
        return self.answer if other is self.member else True


class _NoComparison:
    __hash__ = None

    def __eq__(self, other):
        return NotImplemented

    __ne__ = __eq__


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
@pytest.mark.parametrize(
    "status, expected",
    [
        (
            _EqAnswers(HTTPStatus.BAD_REQUEST, _BadTruth(_Boom("truth"))),
            raised("_Boom", "truth", ("raise", BAD_REQUEST_TEST_LINE)),
        ),
        (
            _EqAnswers(HTTPStatus.FORBIDDEN, _BadTruth(value=0)),
            raised(
                "TypeError",
                "__bool__ should return bool, returned int",
                ("raise", FORBIDDEN_TEST_LINE),
            ),
        ),
        (_EqAnswers(HTTPStatus.OK, _BadTruth(value=False)), result(None)),
        (
            _EqAnswers(HTTPStatus.NOT_FOUND, [0]),
            raised("NotFound", "e ", ("raise", NOT_FOUND_LINE)),
        ),
        # Neither side compares: == falls back to identity, != to non-identity.
        (
            _NoComparison(),
            raised("UnkownServerError", "<server text>", ("raise", SERVER_ERROR_LINE)),
        ),
    ],
    ids=["bool-raises", "bool-not-bool", "ne-false-by-truth", "truthy-list", "no-comparison"],
)
def test_status_comparison_answers_nonsense(raise_request_errors, status, expected):
    reference_got = _describe(_reference_raise, status, {"k": "e"}, reference=True)
    assert _server_text_placeholder(reference_got) == expected, "table vs reference"
    assert _server_text_placeholder(_describe(raise_request_errors, status, {"k": "e"})) == expected


# --- re-entrant calls from inside the hooks ------------------------------------

_REENTRANT_CASES = [
    # A message's addition runs both functions to completion and uses their
    # outcomes; the outer walk goes on unharmed.
    (
        "from-message-add",
        """
seen = []
class M:
    def __add__(self, other):
        seen.append(outcome(get, {"a": ["inner"], "b": ("x", "y")}))
        seen.append(outcome(raise_, 400, {"a": ["bad", "request"]}))
        seen.append(outcome(raise_, 404, {"a": None}))
        seen.append(outcome(get, 7))
        return "m" + other
def run():
    return [outcome(raise_, 403, {"k": [M(), "tail"]}), seen]
""",
        [
            raised("Forbidden", "m tail ", ("raise", FORBIDDEN_LINE)),
            [
                result("inner x y "),
                raised("BadRequest", "bad request ", ("raise", BAD_REQUEST_LINE)),
                raised(
                    "TypeError",
                    "'NoneType' object is not iterable",
                    ("raise", NOT_FOUND_LINE),
                    ("get", MESSAGES_LOOP_LINE),
                ),
                raised(
                    "TypeError", "argument of type 'int' is not iterable", ("get", ERROR_TEST_LINE)
                ),
            ],
        ],
    ),
    # A status compared in row 1 runs the whole check again for another
    # status in its comparison, which warms and reuses the same lookup sites.
    (
        "from-status-eq",
        """
seen = []
class Status:
    __hash__ = None
    def __init__(self, nested):
        self.nested = nested
    def __eq__(self, other):
        if self.nested and other == 400:
            seen.append(outcome(raise_, 401, {"error": "nested"}))
            seen.append(outcome(raise_, 200, None))
            seen.append(outcome(raise_, Status(False), None))
            seen.append(outcome(raise_, 404, 3))
        return False
    def __ne__(self, other):
        return False
def run():
    return [outcome(raise_, Status(True), None), seen]
""",
        [
            result(None),
            [
                raised("Unauthorized", "nested", ("raise", UNAUTHORIZED_LINE)),
                result(None),
                result(None),
                raised(
                    "TypeError",
                    "argument of type 'int' is not iterable",
                    ("raise", NOT_FOUND_LINE),
                    ("get", ERROR_TEST_LINE),
                ),
            ],
        ],
    ),
    # A nested failure that is not caught leaves through the outer call,
    # carrying the entries of both, outer above inner.
    (
        "nested-failure-passes-through",
        """
class M:
    def __add__(self, other):
        return raise_(401, {"error": "inner"})
def run():
    return outcome(raise_, 403, {"k": [M()]})
""",
        raised(
            "Unauthorized",
            "inner",
            ("raise", FORBIDDEN_LINE),
            ("get", APPEND_LINE),
            ("raise", UNAUTHORIZED_LINE),
        ),
    ),
    # Keys' hashing and a dict subclass's keys() call in while a walk is open.
    (
        "from-key-hash-and-keys",
        """
class K:
    def __hash__(self):
        inner.append(outcome(get, D(a=["1"])))
        return 99
    def __repr__(self):
        return "K"
class D(dict):
    def keys(self):
        inner.append(outcome(get, {"x": ["2"]}))
        return list(dict.keys(self))
def run():
    global inner
    inner = []
    body = D(a=["A"])
    body[K()] = ["B"]
    inner.clear()
    return [outcome(get, body), inner]
""",
        [result("A B "), [result("2 "), result("2 "), result("1 ")]],
    ),
]


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
@pytest.mark.parametrize(
    "case, expected", [c[1:] for c in _REENTRANT_CASES], ids=[c[0] for c in _REENTRANT_CASES]
)
def test_reentrant_calls(case, expected):
    assert_both_returned(case, expected)


# --- runaway recursion ends in RecursionError ------------------------------------

_RECURSION_CASES = [
    # Through Python code: a message whose addition extracts the messages of
    # the body that holds it.
    (
        "message-add-walks-its-own-body",
        """
class M:
    def __add__(self, other):
        return get(body) + other
def run():
    global body
    body = {"k": [M()]}
    return get(body)
""",
        ("get", APPEND_LINE),
    ),
    # Through Python code: a status whose equality runs the check on itself.
    (
        "status-eq-checks-itself",
        """
class Status:
    __hash__ = None
    def __eq__(self, other):
        return raise_(self, None)
def run():
    return raise_(Status(), None)
""",
        ("raise", BAD_REQUEST_TEST_LINE),
    ),
    # No Python frame in the loop: keys is the extraction bound to the body.
    # The interpreter's own C functions end such loops with RecursionError
    # too (a module's __getattr__ bound to getattr, say).
    (
        "keys-is-the-bound-extraction",
        """
class B:
    def __contains__(self, key):
        return False
def run():
    body = B()
    body.keys = types.MethodType(get, body)
    return get(body)
""",
        ("get", KEYS_LOOP_LINE),
    ),
    # No Python frame in the loop: the exception class is the check itself
    # bound to 400, and the body is its own "error" entry.
    (
        "class-call-is-the-check",
        """
def run():
    body = {}
    body["error"] = body
    ns["exceptions"] = types.SimpleNamespace(BadRequest=types.MethodType(raise_, 400))
    return raise_(400, body)
""",
        ("raise", BAD_REQUEST_LINE),
    ),
]


@pytest.mark.parametrize(
    "case, line", [c[1:] for c in _RECURSION_CASES], ids=[c[0] for c in _RECURSION_CASES]
)
def test_runaway_recursion_is_a_recursion_error(case, line):
    # The depth differs (the reference's own frames count towards the limit)
    # and so does the step at which the limit strikes; what must agree is the
    # exception and that every level but the innermost failed at `line`.
    outcomes = run_both(case, deep=True)
    for impl, got in outcomes.items():
        kind, type_name, text, entries = got
        assert (kind, type_name) == ("raised", "RecursionError"), (impl, got)
        assert text.startswith("maximum recursion depth exceeded"), (impl, text)
        assert len(entries) > 50, (impl, len(entries))
        assert {tuple(entry) for entry in entries[:-1]} == {line}, (impl, entries[:3], entries[-3:])


# --- globals rebound, deleted or freed in the middle of a call -------------------

# `fresh_status(name)` makes a new class shaped like HTTPStatus whose members
# are plain class attributes; `Hook` is a status that runs `action(member)`
# at its comparisons and is equal to nothing (unequal to everything).
_GLOBALS_HEAD = """
class Member(int):
    pass
def members(offset=0):
    return {
        "BAD_REQUEST": Member(400 + offset), "UNAUTHORIZED": Member(401 + offset),
        "FORBIDDEN": Member(403 + offset), "NOT_FOUND": Member(404 + offset),
        "OK": Member(200 + offset),
    }
def fresh_status(name, offset=0):
    return type(name, (), members(offset))
class Hook:
    __hash__ = None
    def __init__(self, action, value):
        self.action = action
        self.value = value
    def __eq__(self, other):
        self.action(other)
        return self.value == other
    def __ne__(self, other):
        self.action(other)
        return self.value != other
def warm():
    # Every lookup site has read the current bindings once.
    for status in (400, 401, 403, 404, 500, 200):
        outcome(raise_, status, {"error": "warm"})
"""

_GLOBALS_CASES = [
    (
        "http-status-freed-and-rebound-mid-walk",
        """
def run():
    ns["HTTPStatus"] = fresh_status("First")
    warm()
    def action(member):
        if member == 401:
            # Drop the last reference to the class being read, then bind a
            # new one that may well take its memory.
            del ns["HTTPStatus"]
            gc.collect()
            churn()
            ns["HTTPStatus"] = fresh_status("Second", offset=1)
    # 404 is row 4's member only in the new class (405 there).
    return outcome(raise_, Hook(action, 405), {"error": "E"})
""",
        raised("NotFound", "E", ("raise", NOT_FOUND_LINE)),
    ),
    (
        "http-status-freed-and-deleted-mid-walk",
        """
def run():
    ns["HTTPStatus"] = fresh_status("First")
    warm()
    def action(member):
        if member == 403:
            del ns["HTTPStatus"]
            gc.collect()
            churn()
    return outcome(raise_, Hook(action, 0), None)
""",
        raised("NameError", "name 'HTTPStatus' is not defined", ("raise", NOT_FOUND_TEST_LINE)),
    ),
    (
        "member-replaced-and-freed-mid-walk",
        """
def run():
    status = fresh_status("Only")
    ns["HTTPStatus"] = status
    warm()
    def action(member):
        if member == 400:
            status.NOT_FOUND = Member(999)
            gc.collect()
            churn()
    return [outcome(raise_, Hook(action, 999), {"error": "E"}),
            outcome(raise_, 404, {"error": "E"})]
""",
        [
            raised("NotFound", "E", ("raise", NOT_FOUND_LINE)),
            raised("UnkownServerError", "<server text>", ("raise", SERVER_ERROR_LINE)),
        ],
    ),
    (
        "member-deleted-mid-walk",
        """
def run():
    status = fresh_status("Only")
    ns["HTTPStatus"] = status
    warm()
    def action(member):
        if member == 404:
            del status.OK
            gc.collect()
    return outcome(raise_, Hook(action, 0), None)
""",
        raised(
            "AttributeError", "type object 'Only' has no attribute 'OK'", ("raise", OK_TEST_LINE)
        ),
    ),
    (
        "member-class-becomes-a-descriptor",
        """
def run():
    status = fresh_status("Only")
    ns["HTTPStatus"] = status
    warm()
    # From now on every member read gives 200 through the descriptor.
    Member.__get__ = lambda self, instance, owner: 200
    try:
        return [outcome(raise_, 400, {"error": "E"}), outcome(raise_, 200, {"error": "E"})]
    finally:
        del Member.__get__
""",
        # Every member reads as 200, so row 1 takes 200.
        [
            raised("UnkownServerError", "<server text>", ("raise", SERVER_ERROR_LINE)),
            raised("BadRequest", "E", ("raise", BAD_REQUEST_LINE)),
        ],
    ),
    (
        "metaclass-gains-a-data-descriptor",
        """
class Meta(type):
    pass
def run():
    status = Meta("Only", (), members())
    ns["HTTPStatus"] = status
    warm()
    Meta.OK = property(lambda cls: Member(201))
    return [outcome(raise_, 201, None), outcome(raise_, 200, None)]
""",
        [result(None), raised("UnkownServerError", "<server text>", ("raise", SERVER_ERROR_LINE))],
    ),
    (
        "exceptions-freed-and-rebound-mid-walk",
        """
class Other(Exception):
    pass
def run():
    ns["exceptions"] = types.ModuleType("first_exceptions")
    ns["exceptions"].__dict__.update(vars(exceptions))
    warm()
    def action(member):
        del ns["exceptions"]
        gc.collect()
        churn()
        second = types.ModuleType("second_exceptions")
        second.BadRequest = Other
        ns["exceptions"] = second
    return outcome(raise_, Hook(action, 400), {"error": "E"})
""",
        raised("Other", "E", ("raise", BAD_REQUEST_LINE)),
    ),
    (
        "exceptions-deleted-mid-walk",
        """
def run():
    warm()
    def action(member):
        ns.pop("exceptions", None)
        gc.collect()
    return outcome(raise_, Hook(action, 401), {"error": "E"})
""",
        raised("NameError", "name 'exceptions' is not defined", ("raise", UNAUTHORIZED_LINE)),
    ),
    (
        "extraction-freed-and-rebound-while-the-class-is-fetched",
        """
def run():
    def first(body):
        return "first"
    ns["__get_error_messages"] = first
    del first
    warm()
    class Fetch(types.ModuleType):
        def __getattr__(self, name):
            del ns["__get_error_messages"]
            gc.collect()
            churn()
            def second(body):
                return "second"
            ns["__get_error_messages"] = second
            return getattr(exceptions, name)
    ns["exceptions"] = Fetch("fetch")
    return outcome(raise_, 403, {"error": "E"})
""",
        raised("Forbidden", "second", ("raise", FORBIDDEN_LINE)),
    ),
    (
        "extraction-deleted-while-the-class-is-fetched",
        """
def run():
    warm()
    class Fetch(types.ModuleType):
        def __getattr__(self, name):
            del ns["__get_error_messages"]
            gc.collect()
            return getattr(exceptions, name)
    ns["exceptions"] = Fetch("fetch")
    return outcome(raise_, 404, {"error": "E"})
""",
        raised(
            "NameError", "name '__get_error_messages' is not defined", ("raise", NOT_FOUND_LINE)
        ),
    ),
    (
        "builtin-http-status-removed-mid-walk",
        """
import builtins
def run():
    del ns["HTTPStatus"]
    builtins.HTTPStatus = fresh_status("Builtin")
    try:
        warm()
        def action(member):
            if member == 401:
                del builtins.HTTPStatus
                gc.collect()
                churn()
        return outcome(raise_, Hook(action, 0), None)
    finally:
        vars(builtins).pop("HTTPStatus", None)
""",
        raised("NameError", "name 'HTTPStatus' is not defined", ("raise", FORBIDDEN_TEST_LINE)),
    ),
]


@pytest.mark.parametrize(
    "case, expected", [c[1:] for c in _GLOBALS_CASES], ids=[c[0] for c in _GLOBALS_CASES]
)
def test_globals_changed_mid_call(case, expected):
    assert_both_returned(_GLOBALS_HEAD + case, expected)


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
def test_member_read_after_type_tags_are_reused():
    # Where sys._clear_type_cache() restarts the interpreter's type version
    # tags, a class can carry again, after a change, the tag it had before.  A
    # member read must not trust a tag alone; here the old member is freed
    # and the class and its metaclass are steered back to their old tags.
    probe = run_python(_PROBE_TAG_REUSE)
    assert probe.returncode == 0, probe.stderr
    if probe.stdout.strip() == "False":
        pytest.skip(
            "this interpreter never hands out a type version tag again (clearing the type"
            " cache does not restart the tags), so no class can be steered back to an old tag"
        )
    code = _RUNNER_TAG_REUSE % dict(module=MODULE_NAME)
    proc = run_python(code, env={"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"})
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    lines = proc.stdout.splitlines()
    assert lines[0] == "tags restored", lines
    # The new member equals 200, so the check returns None.
    assert lines[1:] == ["returned None"], lines


_TAG_READER = r"""
import ctypes, sys

try:
    from _testcapi import type_get_version as tag
except ImportError:
    # No reader before 3.11.  PyTypeObject on CPython 3.8 to 3.10, 64-bit:
    # tp_basicsize at 32, tp_flags at 168, tp_version_tag at 384.
    assert ctypes.c_ssize_t.from_address(id(int) + 32).value == int.__basicsize__
    assert ctypes.c_ulong.from_address(id(int) + 168).value == int.__flags__
    VALID_VERSION_TAG = 1 << 19
    def tag(cls):
        if not ctypes.c_ulong.from_address(id(cls) + 168).value & VALID_VERSION_TAG:
            return 0
        return ctypes.c_uint.from_address(id(cls) + 384).value
"""

# Prints whether the tags handed out after clearing the type cache start
# again below the ones handed out before it.
_PROBE_TAG_REUSE = (
    _TAG_READER
    + r"""
class Probe:
    pass
getattr(Probe, "absent", None)
seen = tag(Probe)
assert seen
sys._clear_type_cache()
Probe.x = 0
getattr(Probe, "absent", None)
print(tag(Probe) <= seen)
"""
)

_RUNNER_TAG_REUSE = (
    _TAG_READER
    + r"""
import gc, importlib
errors = importlib.import_module(%(module)r)
raise_ = getattr(errors, "__raise_request_errors_if_present")
ns = vars(errors)

class Meta(type):
    pass
class Member:
    def __init__(self, value):
        self.value = value
    def __eq__(self, other):
        return other == self.value
    __hash__ = None
Status = Meta("Status", (), dict(
    BAD_REQUEST=Member(400), UNAUTHORIZED=Member(401), FORBIDDEN=Member(403),
    NOT_FOUND=Member(404), OK=Member(200)))
ns["HTTPStatus"] = Status
assert raise_(200, None) is None
old_status, old_meta = tag(Status), tag(Meta)
assert old_status and old_meta

sys._clear_type_cache()
Status.OK = Member(200)  # an equal new member; frees the one the last read found
gc.collect()
churn = [[None] * 4 for _ in range(3000)]

class Filler:
    pass
def advance_to(wanted):
    # Each change and read of Filler spends one new tag, the next one once
    # the other classes in use have theirs.
    last = 0
    while True:
        Filler.x = 0
        Filler.x
        assert tag(Filler) > last, (tag(Filler), last)
        last = tag(Filler)
        if last >= wanted - 1:
            return
advance_to(old_meta)
Meta.x = 0
getattr(Meta, "absent", None)
if old_status > old_meta + 1:
    advance_to(old_status)
getattr(Status, "absent", None)
if (tag(Status), tag(Meta)) != (old_status, old_meta):
    print("tags not restored", tag(Status), old_status, tag(Meta), old_meta)
    sys.exit(0)
print("tags restored", flush=True)
try:
    raise_(200, None)
except BaseException as exc:
    print(type(exc).__name__)
else:
    print("returned None")
"""
)


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
def test_failure_with_the_namespace_builtins_entry_absent_or_odd():
    # Each traceback entry is a frame over the namespace, which reads the
    # namespace's __builtins__.  The frame is made with the failure set
    # aside, so a namespace without one, or with an odd value, still gets
    # its entry.
    case = """
def run():
    seen = []
    del ns["__builtins__"]
    seen.append(outcome(get, None))
    ns["__builtins__"] = 42
    seen.append(outcome(raise_, 404, 5))
    seen.append(outcome(raise_, 200, None))
    return seen
"""
    returned = returned_outcomes(case)
    assert returned["compiled"] == [
        raised(
            "TypeError", "argument of type 'NoneType' is not iterable", ("get", ERROR_TEST_LINE)
        ),
        raised(
            "TypeError",
            "argument of type 'int' is not iterable",
            ("raise", NOT_FOUND_LINE),
            ("get", ERROR_TEST_LINE),
        ),
        result(None),
    ]
