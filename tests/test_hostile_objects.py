"""Hostile callers: bodies changed while they are walked, protocols that raise
or answer nonsense, re-entrant and runaway recursive calls, and globals
rebound or freed in the middle of a call.

Most cases run in a fresh interpreter with the debug allocator, which fills
freed memory, so that an object read after its release shows as a crash or a
wrong result instead of passing by luck.  There each case (a function in
hostile_object_children, named here) runs against the compiled module and
against the plain-Python reference in reference/pure_python_errors.py; both
must give the outcome the table states, which is what the protocols involved
make of the case.
"""

import ast
import json
from collections import deque
from http import HTTPStatus

import pytest

import hostile_object_children as children
from conftest import REFERENCE_PATH, load_reference, run_python
from support import (
    APPEND_LINE,
    ERROR_TEST_LINE,
    FALLBACK_ROW,
    KEYS_LOOP_LINE,
    MESSAGES_LOOP_LINE,
    ROWS,
    child_code,
    row_for,
    short_entries,
)

DEBUG_ENV = {"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"}


def run_both(name, *args, deep=False):
    """Run children.CASES[name] (with `args`) under both implementations in a
    fresh interpreter; returns {"reference": outcome, "compiled": outcome}
    (outcomes as JSON lists).  `deep` runs it in a thread with a large stack."""
    proc = run_python(
        child_code("hostile_object_children", "run_both_main", name, deep, *args), env=DEBUG_ENV
    )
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


def raised_by(row, text, *entries):
    """The row's own raise, with `text`: its class, at its raise line (then `entries`)."""
    return raised(row.class_name, text, ("raise", row.raise_line), *entries)


def next_row(row):
    return ROWS[ROWS.index(row) + 1]


# The fixed server-error text of the fallback row, as the outcomes mark it.
SERVER_ERROR = raised_by(FALLBACK_ROW, "<server text>")
# The row 404 falls to once the 404 row's member is another value.
AFTER_404 = next(row for row in ROWS if row is not row_for(404) and row.takes(404))


def absent_attribute_text(class_name, name):
    """The interpreter's text for reading `name` from a class that lacks it."""
    try:
        getattr(type(class_name, (), {}), name)
    except AttributeError as exc:
        return str(exc)
    raise AssertionError("%s.%s was found" % (class_name, name))


def assert_both(name, expected):
    """Both implementations end the case with `expected`."""
    outcomes = run_both(name)
    assert outcomes["reference"] == expected, "the table disagrees with the reference"
    assert outcomes["compiled"] == expected


def _server_text_placeholder(value):
    """Replace the fixed server text (its address is the build's) by a marker."""
    if isinstance(value, list):
        if len(value) == 4 and value[:2] == ["raised", FALLBACK_ROW.class_name]:
            assert value[2].startswith("an unkown error occured in our servers.")
            return ["raised", FALLBACK_ROW.class_name, "<server text>", value[3]]
        return [_server_text_placeholder(item) for item in value]
    return value


def returned_outcomes(name):
    """For a case that returns outcome(...) lists: what each implementation's
    run returned, the server text replaced by a marker."""
    returned = {}
    for impl, (kind, text) in run_both(name).items():
        assert kind == "result", (impl, kind, text)
        returned[impl] = _server_text_placeholder(ast.literal_eval(text))
    return returned


def assert_both_returned(name, expected):
    returned = returned_outcomes(name)
    assert returned["reference"] == expected, "the table disagrees with the reference"
    assert returned["compiled"] == expected


# --- the body changes while it is walked ---------------------------------------
#
# Each hook (children.HOOKS) changes the body once, when armed, in one of five
# ways (children.MUTATIONS); the rest of the walk must then see exactly what
# the protocols make of it.

SIZE_CHANGED = raised(
    "RuntimeError", "dictionary changed size during iteration", ("get", KEYS_LOOP_LINE)
)

# hook name -> {mutation: expected outcome}
_HOOKS = {
    # error_message + " " runs the message's own addition.
    "message-add": {
        "insert": SIZE_CHANGED,
        "delete": SIZE_CHANGED,
        "clear": SIZE_CHANGED,
        "replace-value": result("m b1 R "),
        "replace-key": result("m b1 K3 "),
    },
    # The in-place addition of a piece that is no text runs the piece's __radd__.
    "piece-radd": {
        "insert": SIZE_CHANGED,
        "delete": SIZE_CHANGED,
        "clear": SIZE_CHANGED,
        "replace-value": result("a p R "),
        "replace-key": result("a p K3 "),
    },
    # Subscribing by the second key compares it with the first, which collides.
    "key-eq": {
        "insert": SIZE_CHANGED,
        "delete": SIZE_CHANGED,
        # The emptied dict no longer holds the key being looked up.
        "clear": raised("KeyError", "b", ("get", MESSAGES_LOOP_LINE)),
        "replace-value": result("A B R "),
        "replace-key": result("A B K3 "),
    },
    # Subscribing by a key hashes it.
    "key-hash": {
        "insert": SIZE_CHANGED,
        "delete": SIZE_CHANGED,
        "clear": raised("KeyError", "K", ("get", MESSAGES_LOOP_LINE)),
        "replace-value": result("A B R "),
        "replace-key": result("A B K3 "),
    },
    # A dict subclass gives its keys through its own keys(); this one takes
    # them before it changes itself.
    "keys-method": {
        "insert": result("A B2 "),
        "delete": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
        "clear": raised("KeyError", "'k1'", ("get", MESSAGES_LOOP_LINE)),
        "replace-value": result("A R "),
        "replace-key": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
    },
    # A mapping-like body whose key iterator changes the body as it advances.
    "keys-iterator-next": {
        "insert": result("A B2 "),
        "delete": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
        "clear": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
        "replace-value": result("A R "),
        "replace-key": raised("KeyError", "'k2'", ("get", MESSAGES_LOOP_LINE)),
    },
    # The first key's value is an iterator that changes the body as it advances.
    "value-iterator-next": {
        "insert": SIZE_CHANGED,
        "delete": SIZE_CHANGED,
        "clear": SIZE_CHANGED,
        "replace-value": result("x y R "),
        "replace-key": result("x y K3 "),
    },
    # A dict subclass's own subscription changes the body before answering;
    # its keys come from a live keys view.
    "getitem": {
        "insert": SIZE_CHANGED,
        "delete": SIZE_CHANGED,
        "clear": SIZE_CHANGED,
        "replace-value": result("A R "),
        "replace-key": result("A K3 "),
    },
    # The membership test for "error" runs a dict subclass's own containment.
    "contains": {
        "insert": result("A B2 N "),
        "delete": result("A "),
        "clear": result(""),
        "replace-value": result("A R "),
        "replace-key": result("A K3 "),
    },
}


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
@pytest.mark.parametrize("hook", list(_HOOKS))
def test_body_changed_while_walked(hook):
    expected = _HOOKS[hook]
    assert set(expected) == set(children.MUTATIONS)
    for mutation in children.MUTATIONS:
        outcomes = run_both("body-changed", hook, mutation)
        assert outcomes["reference"] == expected[mutation], (mutation, "table vs reference")
        assert outcomes["compiled"] == expected[mutation], mutation


_VALUE_LIST_CASES = {
    # The message being added is held only by the list it came from, which
    # is emptied under it.
    "current-message-freed": result("first "),
    # Items shift down while the list is read by position.
    "list-shifted-under-the-walk": result("m c "),
}


@pytest.mark.parametrize("name", list(_VALUE_LIST_CASES))
def test_value_changed_while_walked(name):
    assert_both(name, _VALUE_LIST_CASES[name])


# --- protocols that raise or answer nonsense -------------------------------------
#
# These run in this process; the reference gives the expected outcome and the
# table states it.


_reference = load_reference("_hostile_reference_local")
_reference_get = getattr(_reference, "__get_error_messages")
_reference_raise = getattr(_reference, "__raise_request_errors_if_present")


def _describe(call, *args, reference=False):
    try:
        value = call(*args)
    except BaseException as exc:
        found = short_entries(exc, REFERENCE_PATH) if reference else short_entries(exc)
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
    assert_both("body-class-switched-and-freed", result("y "))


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
            _EqAnswers(HTTPStatus(400), _BadTruth(_Boom("truth"))),
            raised("_Boom", "truth", ("raise", row_for(400).test_line)),
        ),
        (
            _EqAnswers(HTTPStatus(403), _BadTruth(value=0)),
            raised(
                "TypeError",
                "__bool__ should return bool, returned int",
                ("raise", row_for(403).test_line),
            ),
        ),
        (_EqAnswers(HTTPStatus(200), _BadTruth(value=False)), result(None)),
        (_EqAnswers(HTTPStatus(404), [0]), raised_by(row_for(404), "e ")),
        # Neither side compares: == falls back to identity, != to non-identity.
        (_NoComparison(), SERVER_ERROR),
    ],
    ids=["bool-raises", "bool-not-bool", "ne-false-by-truth", "truthy-list", "no-comparison"],
)
def test_status_comparison_answers_nonsense(raise_request_errors, status, expected):
    reference_got = _describe(_reference_raise, status, {"k": "e"}, reference=True)
    assert _server_text_placeholder(reference_got) == expected, "table vs reference"
    assert _server_text_placeholder(_describe(raise_request_errors, status, {"k": "e"})) == expected


# --- re-entrant calls from inside the hooks ------------------------------------

_REENTRANT_CASES = {
    # A message's addition runs both functions to completion and uses their
    # outcomes; the outer walk goes on unharmed.
    "from-message-add": [
        raised_by(row_for(403), "m tail "),
        [
            result("inner x y "),
            raised_by(row_for(400), "bad request "),
            raised(
                "TypeError",
                "'NoneType' object is not iterable",
                ("raise", row_for(404).raise_line),
                ("get", MESSAGES_LOOP_LINE),
            ),
            raised("TypeError", "argument of type 'int' is not iterable", ("get", ERROR_TEST_LINE)),
        ],
    ],
    # A status compared in row 1 runs the whole check again for another
    # status in its comparison, which warms and reuses the same lookup sites.
    "from-status-eq": [
        result(None),
        [
            raised_by(row_for(401), "nested"),
            result(None),
            result(None),
            raised(
                "TypeError",
                "argument of type 'int' is not iterable",
                ("raise", row_for(404).raise_line),
                ("get", ERROR_TEST_LINE),
            ),
        ],
    ],
    # A nested failure that is not caught leaves through the outer call,
    # carrying the entries of both, outer above inner.
    "nested-failure-passes-through": raised(
        row_for(401).class_name,
        "inner",
        ("raise", row_for(403).raise_line),
        ("get", APPEND_LINE),
        ("raise", row_for(401).raise_line),
    ),
    # Keys' hashing and a dict subclass's keys() call in while a walk is open.
    "from-key-hash-and-keys": [result("A B "), [result("2 "), result("2 "), result("1 ")]],
}


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
@pytest.mark.parametrize("name", list(_REENTRANT_CASES))
def test_reentrant_calls(name):
    assert_both_returned(name, _REENTRANT_CASES[name])


# --- runaway recursion ends in RecursionError ------------------------------------

# case -> the entry every level but the innermost must fail at
_RECURSION_CASES = {
    # Through Python code: a message whose addition extracts the messages of
    # the body that holds it.
    "message-add-walks-its-own-body": ("get", APPEND_LINE),
    # Through Python code: a status whose equality runs the check on itself.
    "status-eq-checks-itself": ("raise", ROWS[0].test_line),
    # No Python frame in the loop: keys is the extraction bound to the body.
    "keys-is-the-bound-extraction": ("get", KEYS_LOOP_LINE),
    # No Python frame in the loop: the exception class is the check itself
    # bound to 400, and the body is its own "error" entry.
    "class-call-is-the-check": ("raise", row_for(400).raise_line),
}


@pytest.mark.parametrize("name", list(_RECURSION_CASES))
def test_runaway_recursion_is_a_recursion_error(name):
    # The depth differs (the reference's own frames count towards the limit)
    # and so does the step at which the limit strikes; what must agree is the
    # exception and that every level but the innermost failed at `line`.
    line = _RECURSION_CASES[name]
    outcomes = run_both(name, deep=True)
    for impl, got in outcomes.items():
        kind, type_name, text, entries = got
        assert (kind, type_name) == ("raised", "RecursionError"), (impl, got)
        assert text.startswith("maximum recursion depth exceeded"), (impl, text)
        assert len(entries) > 50, (impl, len(entries))
        assert {tuple(entry) for entry in entries[:-1]} == {line}, (impl, entries[:3], entries[-3:])


# --- globals rebound, deleted or freed in the middle of a call -------------------
#
# The cases make classes shaped like HTTPStatus whose members are plain class
# attributes, and statuses that run an action at their comparisons and are
# equal to nothing (unequal to everything) or to one value.

_GLOBALS_CASES = {
    "http-status-freed-and-rebound-mid-walk": raised_by(row_for(404), "E"),
    # HTTPStatus goes at the 403 row's comparison: the next row's read fails.
    "http-status-freed-and-deleted-mid-walk": raised(
        "NameError", "name 'HTTPStatus' is not defined", ("raise", next_row(row_for(403)).test_line)
    ),
    "member-replaced-and-freed-mid-walk": [
        raised_by(row_for(404), "E"),
        raised_by(AFTER_404, "E" if AFTER_404.extracts_messages else "<server text>"),
    ],
    # The fallback row's member goes at the 404 row's comparison.
    "member-deleted-mid-walk": raised(
        "AttributeError",
        absent_attribute_text("Only", FALLBACK_ROW.member),
        ("raise", FALLBACK_ROW.test_line),
    ),
    # Every member reads as 200, so the first row takes 200.
    "member-class-becomes-a-descriptor": [SERVER_ERROR, raised_by(ROWS[0], "E")],
    "metaclass-gains-a-data-descriptor": [result(None), SERVER_ERROR],
    "exceptions-freed-and-rebound-mid-walk": raised(
        "Other", "E", ("raise", row_for(400).raise_line)
    ),
    "exceptions-deleted-mid-walk": raised(
        "NameError", "name 'exceptions' is not defined", ("raise", row_for(401).raise_line)
    ),
    "extraction-freed-and-rebound-while-the-class-is-fetched": raised_by(row_for(403), "second"),
    "extraction-deleted-while-the-class-is-fetched": raised(
        "NameError",
        "name '__get_error_messages' is not defined",
        ("raise", row_for(404).raise_line),
    ),
    # The builtin goes at the 401 row's comparison: the next row's read fails.
    "builtin-http-status-removed-mid-walk": raised(
        "NameError", "name 'HTTPStatus' is not defined", ("raise", next_row(row_for(401)).test_line)
    ),
}


@pytest.mark.parametrize("name", list(_GLOBALS_CASES))
def test_globals_changed_mid_call(name):
    assert_both_returned(name, _GLOBALS_CASES[name])


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
def test_member_read_after_type_tags_are_reused():
    # Where sys._clear_type_cache() restarts the interpreter's type version
    # tags, a class can carry again, after a change, the tag it had before.  A
    # member read must not trust a tag alone; here the old member is freed
    # and the class and its metaclass are steered back to their old tags.
    probe = run_python(child_code("hostile_object_children", "tag_reuse_probe_main"))
    assert probe.returncode == 0, probe.stderr
    if probe.stdout.strip() == "False":
        pytest.skip(
            "this interpreter never hands out a type version tag again (clearing the type"
            " cache does not restart the tags), so no class can be steered back to an old tag"
        )
    proc = run_python(child_code("hostile_object_children", "tag_reuse_main"), env=DEBUG_ENV)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    lines = proc.stdout.splitlines()
    assert lines[0] == "tags restored", lines
    # The new member equals 200, so the check returns None.
    assert lines[1:] == ["returned None"], lines


@pytest.mark.cpython_only("object model (finalizer timing, type tags, texts)")
def test_failure_with_the_namespace_builtins_entry_absent_or_odd():
    # Each traceback entry is a frame over the namespace, which reads the
    # namespace's __builtins__.  The frame is made with the failure set
    # aside, so a namespace without one, or with an odd value, still gets
    # its entry.
    returned = returned_outcomes("namespace-builtins-absent-or-odd")
    assert returned["compiled"] == [
        raised(
            "TypeError", "argument of type 'NoneType' is not iterable", ("get", ERROR_TEST_LINE)
        ),
        raised(
            "TypeError",
            "argument of type 'int' is not iterable",
            ("raise", row_for(404).raise_line),
            ("get", ERROR_TEST_LINE),
        ),
        result(None),
    ]


def test_every_child_case_is_run_here():
    # A case in the children module that no table here names would never run.
    named = {"body-changed", "body-class-switched-and-freed", "namespace-builtins-absent-or-odd"}
    for table in (_VALUE_LIST_CASES, _REENTRANT_CASES, _RECURSION_CASES, _GLOBALS_CASES):
        assert not named & set(table)
        named |= set(table)
    assert named == set(children.CASES)
    assert set(_HOOKS) == set(children.HOOKS)
