"""The accumulated text is what the addition protocols give, at any size."""

import pytest

from conftest import load_reference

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
