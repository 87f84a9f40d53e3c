"""The accumulated text is what the addition protocols give, at any size."""

import ast
import inspect
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import load_reference, module_entries
from support import (
    APPEND_LINE,
    ERROR_RETURN_LINE,
    ERROR_TEST_LINE,
    KEYS_LOOP_LINE,
    MESSAGES_LOOP_LINE,
    REFERENCE_PATH,
    Boom,
    traceback_entries,
)

reference_get_error_messages = getattr(
    load_reference("_accumulation_reference"), "__get_error_messages"
)


def test_large_body_gives_the_whole_text(get_error_messages):
    body = {"key%d" % k: ["m%d.%d" % (k, j) for j in range(5)] for k in range(20000)}
    result = get_error_messages(body)
    assert type(result) is str
    assert result == "".join("m%d.%d " % (k, j) for k in range(20000) for j in range(5))


def test_wide_characters_widen_the_text(get_error_messages):
    body = {"a": ["plain", "caf\xe9", "\u20ac", "\U0001f600", "plain again"]}
    assert get_error_messages(body) == "plain caf\xe9 \u20ac \U0001f600 plain again "


class ShoutingText(str):
    """A text subclass whose own addition upper-cases the piece."""

    def __add__(self, other):
        return str.__add__(self.upper(), other)


class ShoutingPiece(str):
    """A text subclass whose sum stays a subclass, so the accumulator leaves str."""

    def __add__(self, other):
        return ShoutingPiece(str.__add__(str(self), other))

    def __radd__(self, other):
        return ShoutingPiece("<" + other + ">" + str(self))


class SeesAccumulator:
    """A message whose piece records the accumulator it is added to."""

    seen = []

    def __init__(self, label):
        self.label = label

    def __add__(self, other):
        return self

    def __radd__(self, accumulated):
        SeesAccumulator.seen.append(accumulated)
        return accumulated + "[" + self.label + "]"


MIXED_BODIES = {
    "subclass with own addition": {"a": ["x", ShoutingText("loud"), "y"], "b": ["z"]},
    "accumulator becomes a subclass": {"a": ["x", ShoutingPiece("p"), "y"], "b": ["z"]},
    "radd sees the text so far": {
        "a": ["x", "y", SeesAccumulator("1")],
        "b": ["z", SeesAccumulator("2")],
    },
    "starts with radd": {"a": [SeesAccumulator("first"), "after"]},
    "only non-texts": {"a": [SeesAccumulator("1"), SeesAccumulator("2")]},
}


@pytest.mark.parametrize("body", list(MIXED_BODIES.values()), ids=list(MIXED_BODIES))
def test_mixed_messages_follow_the_protocols(get_error_messages, body):
    SeesAccumulator.seen = []
    result = get_error_messages(body)
    seen_by_module = SeesAccumulator.seen
    SeesAccumulator.seen = []
    expected = reference_get_error_messages(body)
    assert type(result) is type(expected)
    assert result == expected
    assert seen_by_module == SeesAccumulator.seen
    assert all(type(text) is str for text in seen_by_module)


def test_first_radd_sees_the_empty_start(get_error_messages):
    SeesAccumulator.seen = []
    get_error_messages({"a": [SeesAccumulator("first")]})
    assert SeesAccumulator.seen == [""]


def test_long_run_after_a_subclass_piece_stays_exact(get_error_messages):
    body = {"a": ["x"] * 1000 + [ShoutingText("s")] + ["y"] * 1000}
    assert get_error_messages(body) == "x " * 1000 + "S " + "y " * 1000


# --- against the plain loop of additions ------------------------------------------
#
# Neither build adds text by text: the compiled module writes exact texts into
# a buffer, the pure one gathers them in a list (PyPy copies a text at every
# +=).  Whatever they do instead, a body must come out as the plain loop of
# the language's own `+=` makes it: the same value and type, the same calls
# of the messages' and pieces' own methods, in the same order, with the same
# accumulator, and the same exception at the same statement.


def plain_extraction(response_data):
    if "error" in response_data:
        return response_data["error"]
    error_messages = ""
    for error_key in response_data.keys():  # noqa: SIM118 (the body's own keys())
        for error_message in response_data[error_key]:
            error_messages += error_message + " "
    return error_messages


def _plain_lines():
    """{line of plain_extraction's statement: the module's line of that statement}."""
    source, first = inspect.getsourcelines(plain_extraction)
    (function,) = ast.parse(textwrap.dedent("".join(source))).body
    error_test, _, keys_loop, _ = function.body
    (error_return,) = error_test.body
    (messages_loop,) = keys_loop.body
    (append,) = messages_loop.body
    pairs = [
        (error_test, ERROR_TEST_LINE),
        (error_return, ERROR_RETURN_LINE),
        (keys_loop, KEYS_LOOP_LINE),
        (messages_loop, MESSAGES_LOOP_LINE),
        (append, APPEND_LINE),
    ]
    return {first - 1 + node.lineno: line for node, line in pairs}


PLAIN_LINES = _plain_lines()
CALLS = []


def _seen(value):
    return (type(value).__name__, value if isinstance(value, (str, int)) else repr(value))


class Sub(str):
    """A text subclass with no methods of its own: its piece is an exact text."""


class Loud(str):
    """Its piece is an exact text, upper-cased, that still ends in the space."""

    def __add__(self, other):
        CALLS.append(("loud", str(self), _seen(other)))
        return str.__add__(self.upper(), other)


class Bare(str):
    """Its piece is an exact text without the space (itself)."""

    def __add__(self, other):
        CALLS.append(("bare", str(self), _seen(other)))
        return str(self)


class Wrapped(str):
    """A text subclass whose sums stay Wrapped: as a piece it makes the
    accumulator Wrapped (its __radd__), which then adds with its __iadd__."""

    def __add__(self, other):
        CALLS.append(("wrapped add", str(self), _seen(other)))
        return Wrapped(str(self) + other)

    def __radd__(self, other):
        CALLS.append(("wrapped radd", str(self), _seen(other)))
        return Wrapped(other + "<" + str(self) + ">")

    def __iadd__(self, other):
        CALLS.append(("wrapped iadd", str(self), _seen(other)))
        total = str(self) + other
        return Wrapped(total) if isinstance(total, str) else total


class Sum:
    """An Adder's piece: it adds itself to the accumulator (its __radd__)."""

    def __init__(self, text, gives):
        self.text = text
        self.gives = gives

    def __radd__(self, accumulated):
        CALLS.append(("sum radd", self.text, self.gives, _seen(accumulated)))
        if self.gives == "boom":
            raise Boom("radd " + self.text)
        if self.gives == "list":
            return [accumulated, self.text]
        if self.gives == "number":
            return len(self.text)
        return accumulated + "[" + self.text + "]"

    def __repr__(self):
        return "Sum(%r, %r)" % (self.text, self.gives)


class Adder:
    """A message that is no text: its piece is a Sum giving `gives`."""

    def __init__(self, text, gives):
        self.text = text
        self.gives = gives

    def __add__(self, other):
        CALLS.append(("adder add", self.text, _seen(other)))
        return Sum(self.text + other, self.gives)

    def __repr__(self):
        return "Adder(%r, %r)" % (self.text, self.gives)


class RaisingAdd:
    def __add__(self, other):
        CALLS.append(("raising add", _seen(other)))
        raise Boom("add")


class Opaque:
    """No addition at all: the interpreter's TypeError."""


def plain_lines(exc):
    """The module's lines of the plain loop's traceback entries."""
    here = plain_extraction.__code__.co_filename
    entries = traceback_entries(exc, here)
    return [PLAIN_LINES[line] for name, line in entries if name == plain_extraction.__name__]


def twin_lines(exc):
    return [line for _, line in traceback_entries(exc, REFERENCE_PATH)]


def module_lines(exc):
    return [line for _, line in module_entries(exc)]


def outcome(extraction, lines_of, body):
    """What a call gives (value and type, or exception, text and statement
    lines) and the calls of the objects' own methods that it made."""
    del CALLS[:]
    try:
        value = extraction(body)
    except Exception as exc:
        result = ("raised", type(exc), str(exc), lines_of(exc))
    else:
        result = ("result", type(value), value)
    return result, list(CALLS)


@pytest.fixture(params=["module", "twin"])
def implementation(request, get_error_messages):
    """(extraction, its statement lines of an exception) of the installed
    module, or of the pure build's source in the work tree."""
    if request.param == "module":
        return get_error_messages, module_lines
    return reference_get_error_messages, twin_lines


def assert_as_plain_loop(implementation, make_body):
    """`make_body()` (a fresh body for each call) comes out as the plain loop makes it."""
    extraction, lines_of = implementation
    expected = outcome(plain_extraction, plain_lines, make_body())
    assert outcome(extraction, lines_of, make_body()) == expected
    return expected


NAMED_BODIES = {
    "exact texts": lambda: {"a": ["x", "", "caf\xe9"], "b": ("\u20ac", "\U0001f600")},
    "subclass pieces between texts": lambda: {"a": ["x", Sub("s"), "y", Loud("l"), "z"] * 3},
    "an exact piece without the space": lambda: {"a": ["x", Bare("b"), "y", Bare(""), "z"]},
    "the accumulator a subclass, then texts": lambda: {"a": ["x", Wrapped("w"), "y"], "b": ["z"]},
    "a piece's sum a text again": lambda: {"a": ["x", Adder("t", "text"), "y", "z"]},
    "the accumulator a list, extended": lambda: {"a": ["x", Adder("t", "list"), "yz", Sub("s")]},
    "the accumulator a number, then no addition": lambda: {"a": ["x", Adder("t", "number"), "y"]},
    "the piece's radd raises": lambda: {"a": ["x"] * 50 + [Adder("t", "boom"), "y"]},
    "the message's add raises": lambda: {"a": ["x"] * 50, "b": [RaisingAdd(), "y"]},
    "a message with no addition": lambda: {"a": ["x", "y", Opaque()]},
    "a text value, by character": lambda: {"a": "is taken.", "b": ["x"]},
    "a value that is no iterable": lambda: {"a": ["x"], "b": 5},
    "empty": lambda: {},
}


@pytest.mark.parametrize("make_body", list(NAMED_BODIES.values()), ids=list(NAMED_BODIES))
def test_named_bodies_come_out_as_the_plain_loop_makes_them(implementation, make_body):
    assert_as_plain_loop(implementation, make_body)


def test_named_bodies_reach_every_kind_of_outcome():
    # The table above is not all texts: its failures and odd results are reached.
    kinds = set()
    for make_body in NAMED_BODIES.values():
        (kind, result_type, *rest), calls = outcome(plain_extraction, plain_lines, make_body())
        kinds.add((kind, result_type))
        if kind == "raised":
            assert rest[-1] in ([APPEND_LINE], [MESSAGES_LOOP_LINE]), rest
    assert {("result", str), ("result", Wrapped), ("result", list), ("raised", Boom)} <= kinds
    assert ("raised", TypeError) in kinds


TEXT = st.sampled_from(["", "x", "is taken.", "caf\xe9", "\u20ac", "\U0001f600"]) | st.text(
    max_size=3
)
MESSAGE = st.one_of(
    TEXT,
    TEXT,
    TEXT.map(Sub),
    TEXT.map(Loud),
    TEXT.map(Bare),
    TEXT.map(Wrapped),
    st.builds(Adder, TEXT, st.sampled_from(["text", "text", "list", "number", "boom"])),
    st.just(RaisingAdd()),
    st.just(Opaque()),
)
# A recipe, not the body itself: each call gets fresh lists of the same messages.
VALUE = st.one_of(
    st.tuples(st.just("list"), st.lists(MESSAGE, max_size=8)),
    st.tuples(st.just("tuple"), st.lists(MESSAGE, max_size=4)),
    st.tuples(st.just("text"), TEXT),
)
RECIPE = st.lists(VALUE, max_size=4)


def body_of(recipe):
    made = {"list": list, "tuple": tuple, "text": lambda text: text}
    return {"k%d" % i: made[kind](items) for i, (kind, items) in enumerate(recipe)}


@settings(
    max_examples=400,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(recipe=RECIPE)
def test_drawn_bodies_come_out_as_the_plain_loop_makes_them(implementation, recipe):
    assert_as_plain_loop(implementation, lambda: body_of(recipe))
