"""__get_error_messages: the "error" entry, message accumulation, key sources,
subscription, failure reporting and bodies that change while they are walked."""

import collections
import gc
import operator
import sys

import pytest

import body_mutation_children
from conftest import GET_QUALNAME, module_entries, run_python
from support import (
    APPEND_LINE,
    ERROR_RETURN_LINE,
    ERROR_TEST_LINE,
    KEYS_LOOP_LINE,
    MESSAGES_LOOP_LINE,
    child_code,
)


def _reference(response_data):
    """The same extraction written in plain Python; an oracle for protocol cases."""
    if "error" in response_data:
        return response_data["error"]
    error_messages = ""
    # keys() itself is one of the protocols under test.
    for error_key in response_data.keys():  # noqa: SIM118
        for error_message in response_data[error_key]:
            error_messages += error_message + " "
    return error_messages


def _fails(get, body, exc_type, line, message=None):
    """Call, expect exactly `exc_type`, one module entry at `line`; return the exception."""
    with pytest.raises(BaseException) as info:
        get(body)
    exc = info.value
    assert type(exc) is exc_type, repr(exc)
    if message is not None:
        assert str(exc) == message
    assert module_entries(exc) == [(GET_QUALNAME, line)]
    return exc


# --- the "error" entry ---------------------------------------------------------

_OBJECT = object()


@pytest.mark.parametrize(
    "value",
    [None, "", 0, 10**30, False, ["A", "B"], "ready error text", {"nested": 1}, _OBJECT],
    ids=["None", "empty-text", "zero", "big-int", "False", "list", "text", "dict", "object"],
)
def test_error_entry_is_returned_itself(get_error_messages, value):
    # The other entries would fail if they were walked (None is not iterable).
    body = {"first": None, "error": value, "last": [1]}
    assert get_error_messages(body) is value


class _Log:
    """A mapping-like body (not a dict) that records every protocol call made on it."""

    def __init__(self, data):
        self.data = data
        self.calls = []

    def __contains__(self, key):
        self.calls.append(("contains", key))
        return key in self.data

    def __getitem__(self, key):
        self.calls.append(("getitem", key))
        return self.data[key]

    def keys(self):
        self.calls.append(("keys",))
        return list(self.data)


def test_mapping_like_body_error_entry_uses_its_own_protocols(get_error_messages):
    value = ["x"]
    body = _Log({"a": None, "error": value})
    assert get_error_messages(body) is value
    # Nothing besides the entry itself is looked at.
    assert body.calls == [("contains", "error"), ("getitem", "error")]


def test_mapping_like_body_walk_uses_its_own_protocols(get_error_messages):
    body = _Log({"a": ["A"], "b": ["B", "C"]})
    assert get_error_messages(body) == "A B C "
    assert body.calls == [
        ("contains", "error"),
        ("keys",),
        ("getitem", "a"),
        ("getitem", "b"),
    ]


class _SaysYesMissing(dict):
    def __contains__(self, key):
        return True

    def __missing__(self, key):
        return _OBJECT


class _SaysYesNoMissing(dict):
    def __contains__(self, key):
        return True


class _SaysNo(dict):
    def __contains__(self, key):
        return False


class _OwnGetItem(dict):
    def __getitem__(self, key):
        return ("own", dict.__getitem__(self, key))


class _MetaNo(type):
    def __contains__(cls, key):
        return False


class _MetaYes(type):
    def __contains__(cls, key):
        return True


class _ClassBodyWithError(metaclass=_MetaYes):
    def __class_getitem__(cls, key):
        return ("class item", key)


class _IterOnly:
    """Membership through iteration only; no subscription at all."""

    def __iter__(self):
        return iter(["x", "error"])


def test_dict_subclass_missing_handler_supplies_the_error_entry(get_error_messages):
    assert get_error_messages(_SaysYesMissing(a=[1])) is _OBJECT


def test_dict_subclass_own_subscription_reads_the_error_entry(get_error_messages):
    assert get_error_messages(_OwnGetItem(error="e")) == ("own", "e")


def test_dict_subclass_containment_can_hide_the_error_entry(get_error_messages):
    # The entry is then just another key holding messages.
    assert get_error_messages(_SaysNo({"error": ["E"], "a": "bc"})) == "E b c "


def test_class_body_error_entry_comes_from_class_getitem(get_error_messages):
    assert get_error_messages(_ClassBodyWithError) == ("class item", "error")


def test_dict_subclass_that_claims_the_entry_without_holding_it(get_error_messages):
    exc = _fails(get_error_messages, _SaysYesNoMissing(a=["A"]), KeyError, ERROR_RETURN_LINE)
    assert exc.args == ("error",)


class _FickleKey:
    """Shares the hash of "error"; equal to it on the first comparison only."""

    def __init__(self):
        self.comparisons = 0

    def __hash__(self):
        return hash("error")

    def __eq__(self, other):
        self.comparisons += 1
        return self.comparisons == 1


def test_exact_dict_that_no_longer_holds_the_entry_raises_key_error(get_error_messages):
    # Membership finds the entry through the key's equality; the read that
    # follows no longer does, so the dict reports the entry absent.
    key = _FickleKey()
    body = {key: ["M"]}
    exc = _fails(get_error_messages, body, KeyError, ERROR_RETURN_LINE)
    assert exc.args == ("error",)
    # Once for membership, then at least once by the read: how often the
    # dict's probe revisits the key's slot depends on the hash seed.
    assert key.comparisons >= 2


@pytest.mark.cpython_only("error texts and index conversions")
def test_membership_by_iteration_then_unsubscriptable_body(get_error_messages):
    _fails(
        get_error_messages,
        _IterOnly(),
        TypeError,
        ERROR_RETURN_LINE,
        "'_IterOnly' object is not subscriptable",
    )


# --- accumulation --------------------------------------------------------------


class _StopAfter:
    """An iterator that ends with a StopIteration subclass instead of exhaustion."""

    class Stop(StopIteration):
        pass

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise self.Stop("done")


class _IterOverrideList(list):
    def __iter__(self):
        return iter(["own", "iter"])


class _IterOverrideTuple(tuple):
    def __iter__(self):
        return iter(["tuple", "iter"])


class _IterOverrideDict(dict):
    def __iter__(self):
        return iter(["dict", "iter"])


class _Tagged(str):
    pass


class _Loud(str):
    def __add__(self, other):
        return _Loud(self.upper() + other)


class _AddNotInPlace:
    def __add__(self, other):
        return "add" + other

    def __iadd__(self, other):
        return "iadd" + other


class _Acc:
    """Becomes the accumulator; records how the next pieces are added to it."""

    def __init__(self, log):
        self.log = log

    def __add__(self, other):
        self.log.append(("add", other))
        return self

    def __iadd__(self, other):
        self.log.append(("iadd", other))
        return self


class _Piece:
    def __init__(self, make):
        self.make = make

    def __radd__(self, left):
        return self.make(left)


class _PieceMaker:
    """A message whose `+ " "` gives a piece with its own reflected addition."""

    def __init__(self, make):
        self.make = make

    def __add__(self, other):
        return _Piece(self.make)


def _reordered():
    body = {"a": ["A"], "b": ["B"], "c": ["C"]}
    del body["a"]
    body["a"] = ["A"]
    return body


@pytest.mark.parametrize(
    "make, expected",
    [
        (dict, ""),
        (lambda: {"a": ["A", "B"], "b": ["C"]}, "A B C "),
        (lambda: {"a": [], "b": ()}, ""),
        (lambda: {"a": ["A"], "b": [], "c": (), "d": ["D"]}, "A D "),
        (lambda: {"a": "bad"}, "b a d "),
        (lambda: {"a": {"x": 1, "y": 2}}, "x y "),
        (lambda: {"a": ("A", "B")}, "A B "),
        (lambda: {"a": (m for m in ["A", "B"]), "b": iter(["C"])}, "A B C "),
        (lambda: {"a": ["two words", ""]}, "two words  "),
        (lambda: {1: ["one"], (2, 3): ["pair"]}, "one pair "),
        (_reordered, "B C A "),
        (lambda: {"a": _StopAfter(["A", "B"]), "b": ["C"]}, "A B C "),
        (lambda: {"a": _IterOverrideList(["x"])}, "own iter "),
        (lambda: {"a": _IterOverrideTuple(["x"])}, "tuple iter "),
        (lambda: {"a": _IterOverrideDict(x=1)}, "dict iter "),
        (lambda: {"a": [_Tagged("A"), "B"]}, "A B "),
        (lambda: {"a": [_Loud("a"), "b"]}, "A b "),
        (lambda: {"a": [_AddNotInPlace()]}, "add "),
        # The accumulator stops being a text: the list then grows in place
        # by the characters of the next piece.
        (lambda: {"a": [_PieceMaker(lambda left: [left, "P"]), "B"]}, ["", "P", "B", " "]),
    ],
    ids=[
        "empty-dict",
        "two-keys",
        "empty-values",
        "some-empty",
        "text-value",
        "dict-value",
        "tuple-value",
        "iterator-values",
        "spaces-kept",
        "non-text-keys",
        "dict-order",
        "stop-subclass-ends-value",
        "list-subclass-iter",
        "tuple-subclass-iter",
        "dict-subclass-iter",
        "str-subclass-message",
        "message-own-add",
        "add-not-iadd",
        "accumulator-becomes-list",
    ],
)
def test_accumulation(get_error_messages, make, expected):
    result = get_error_messages(make())
    assert result == expected
    assert type(result) is type(expected)
    assert _reference(make()) == expected


def test_accumulator_starts_as_empty_text_and_uses_in_place_addition(get_error_messages):
    log = []
    seen = []

    def become_acc(left):
        seen.append((type(left), left))
        return _Acc(log)

    result = get_error_messages({"a": [_PieceMaker(become_acc), "B"], "b": ["C"]})
    assert type(result) is _Acc
    assert seen == [(str, "")]
    assert log == [("iadd", "B "), ("iadd", "C ")]


@pytest.mark.cpython_only("error texts and index conversions")
def test_piece_that_is_not_text_fails_the_in_place_addition(get_error_messages):
    class ListPiece:
        def __add__(self, other):
            return ["piece", other]

    _fails(
        get_error_messages,
        {"a": ["A", ListPiece()]},
        TypeError,
        APPEND_LINE,
        'can only concatenate str (not "list") to str',
    )


# --- key sources ---------------------------------------------------------------


class _KeysDict(dict):
    def keys(self):
        return ["b", "a"]


class _Body:
    """Not a dict: subscription from `data`, keys from whatever `keys` is."""

    def __init__(self, data, keys=None):
        self.data = data
        if keys is not None:
            self.keys = keys

    def __contains__(self, key):
        return False

    def __getitem__(self, key):
        return self.data[key]


class _HookBody(_Body):
    def __getattr__(self, name):
        if name == "keys":
            return lambda: ("b",)
        raise AttributeError(name)


class _PropertyBody(_Body):
    @property
    def keys(self):
        return lambda: ["a"]


class _KeysIterable:
    def __iter__(self):
        return iter(["b", "a"])


class _ListKeys(list):
    def __iter__(self):
        return iter(["b"])


class _TupleKeys(tuple):
    def __iter__(self):
        return iter(["a"])


_AB = {"a": ["A"], "b": ["B"]}


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: _KeysDict(_AB), "B A "),
        (lambda: _Body(_AB, lambda: ["b", "a"]), "B A "),
        (lambda: _Body(_AB, lambda: ("b",)), "B "),
        (lambda: _Body(_AB, lambda: (k for k in "ab")), "A B "),
        (lambda: _Body(_AB, lambda: iter(["b"])), "B "),
        (lambda: _Body(_AB, _KeysIterable), "B A "),
        (lambda: _Body(_AB, lambda: _ListKeys(["a"])), "B "),
        (lambda: _Body(_AB, lambda: _TupleKeys(["b"])), "A "),
        (lambda: _Body(_AB, lambda: _StopAfter(["a", "b"])), "A B "),
        (lambda: _Body(_AB, lambda: {"b": 0}), "B "),
        (lambda: _HookBody(_AB), "B "),
        (lambda: _PropertyBody(_AB), "A "),
    ],
    ids=[
        "dict-subclass-override",
        "list",
        "tuple",
        "generator",
        "iterator",
        "iterable",
        "list-subclass-iter",
        "tuple-subclass-iter",
        "stop-subclass-ends-keys",
        "dict-result",
        "getattr-hook",
        "property",
    ],
)
def test_keys_sources(get_error_messages, make, expected):
    assert get_error_messages(make()) == expected
    assert _reference(make()) == expected


def test_keys_list_is_read_by_position_with_its_current_length(get_error_messages):
    keys = ["a", "b", "c"]
    data = {"a": None, "b": ["B"], "c": ["C"], "d": ["D"]}

    class Edit:
        def __add__(self, other):
            keys.remove("b")  # "c" moves into the position just read
            keys.append("d")  # and the list grows past its first length
            return "e" + other

    data["a"] = [Edit()]
    assert get_error_messages(_Body(data, lambda: keys)) == "e C D "


@pytest.mark.compiled_only("its direct walk of an exact dict")
def test_exact_dict_is_walked_without_a_keys_iterator(get_error_messages):
    # While a message is added, look for a keys iterator holding the body;
    # a dict subclass (keys() called, then iterated) shows that the probe works.
    def probe_body(cls):
        found = []

        class Probe:
            def __add__(self, other):
                found.extend(type(r).__name__ for r in gc.get_referrers(body))
                return "p" + other

        body = cls({"k": [Probe()]})
        return body, found

    body, found = probe_body(dict)
    assert get_error_messages(body) == "p "
    assert "dict_keyiterator" not in found and "dict_keys" not in found

    body, found = probe_body(type("Sub", (dict,), {}))
    assert get_error_messages(body) == "p "
    assert "dict_keyiterator" in found


# --- subscription rules ----------------------------------------------------------


class _Seq(collections.deque):
    """Sequence item access only (no mapping subscription), plus `keys`."""

    def __init__(self, items, keys):
        super().__init__(items)
        self.key_list = keys

    def keys(self):
        return self.key_list


class _ShortSeq(_Seq):
    def __len__(self):
        return 1


class _OverflowLenSeq(_Seq):
    def __len__(self):
        raise OverflowError("too long")


class _FailingLenSeq(_Seq):
    def __len__(self):
        raise ValueError("no length")


class _Index:
    def __index__(self):
        return 1


_BIG_INT_NAME = "B" * 300
_BigInt = type(_BIG_INT_NAME, (int,), {})
_ITEMS = [["A"], ["B"], ["C"]]


@pytest.mark.cpython_only("error texts and index conversions")
@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: _Seq(_ITEMS, [0, 2]), "A C "),
        (lambda: _Seq(_ITEMS, [-1, -3]), "C A "),
        (lambda: _Seq(_ITEMS, [_Index()]), "B "),
        (lambda: _Seq(_ITEMS, [True]), "B "),
        # The length the type reports is what a negative index is shifted by.
        (lambda: _ShortSeq(_ITEMS, [-1]), "A "),
    ],
    ids=["positive", "negative", "index-method", "bool", "reported-length"],
)
def test_sequence_only_body_is_indexed(get_error_messages, make, expected):
    assert get_error_messages(make()) == expected


@pytest.mark.cpython_only("error texts and index conversions")
@pytest.mark.parametrize(
    "key, message",
    [
        (2**100, "cannot fit 'int' into an index-sized integer"),
        (-(2**100), "cannot fit 'int' into an index-sized integer"),
        (_BigInt(2**70), "cannot fit '%s' into an index-sized integer" % _BIG_INT_NAME[:200]),
        (3, "deque index out of range"),
    ],
    ids=["huge", "huge-negative", "huge-subclass-long-name", "out-of-range"],
)
def test_sequence_only_body_index_errors(get_error_messages, key, message):
    _fails(get_error_messages, _Seq(_ITEMS, [key]), IndexError, MESSAGES_LOOP_LINE, message)


@pytest.mark.compiled_only("its own handling of a sequence-only body (the index protocol)")
def test_sequence_only_body_key_that_is_no_index(get_error_messages):
    # The conversion's own error is passed on.
    with pytest.raises(TypeError) as expected:
        operator.index("a")
    _fails(
        get_error_messages, _Seq(_ITEMS, ["a"]), TypeError, MESSAGES_LOOP_LINE, str(expected.value)
    )


@pytest.mark.compiled_only("its own handling of a sequence-only body (the index protocol)")
def test_sequence_only_body_length_overflow_keeps_the_index(get_error_messages):
    # The overflow is dropped and -1 goes to the item access as it is.
    _fails(
        get_error_messages,
        _OverflowLenSeq(_ITEMS, [-1]),
        IndexError,
        MESSAGES_LOOP_LINE,
        "deque index out of range",
    )


@pytest.mark.cpython_only("error texts and index conversions")
def test_sequence_only_body_length_error_is_passed_on(get_error_messages):
    _fails(
        get_error_messages,
        _FailingLenSeq(_ITEMS, [-1]),
        ValueError,
        MESSAGES_LOOP_LINE,
        "no length",
    )


class _ClassBody(metaclass=_MetaNo):
    @classmethod
    def keys(cls):
        return ["a", "b"]

    def __class_getitem__(cls, key):
        return [key.upper()]


class _ClassBodyNoItem(metaclass=_MetaNo):
    @classmethod
    def keys(cls):
        return ["a"]


class _NoItem:
    def __contains__(self, key):
        return False

    def keys(self):
        return ["a"]


_LongNoItem = type("L" * 300, (_NoItem,), {})


def test_class_body_is_subscribed_through_class_getitem(get_error_messages):
    assert get_error_messages(_ClassBody) == "A B "


@pytest.mark.parametrize(
    "body",
    [_NoItem(), _LongNoItem(), _ClassBodyNoItem],
    ids=["instance", "long-type-name", "class-without-class-getitem"],
)
def test_unsubscriptable_body(get_error_messages, body):
    # The interpreter's own text for the same subscription (for a class it
    # names the metaclass or, from 3.11, the class).
    with pytest.raises(TypeError) as expected:
        operator.getitem(body, "a")
    _fails(get_error_messages, body, TypeError, MESSAGES_LOOP_LINE, str(expected.value))


# --- failures: exception and one entry at the failing statement line ---------------


class _NoKeys:
    def __contains__(self, key):
        return False


# Longer than any version's cut of a type name in an attribute error.
_LongNoKeys = type("K" * 300, (_NoKeys,), {})


@pytest.mark.parametrize(
    "body, exc_type, line",
    [
        (None, TypeError, ERROR_TEST_LINE),
        (5, TypeError, ERROR_TEST_LINE),
        (_NoKeys, TypeError, ERROR_TEST_LINE),
        (["x", "error"], TypeError, ERROR_RETURN_LINE),
        ("an error occurred", TypeError, ERROR_RETURN_LINE),
        (["x"], AttributeError, KEYS_LOOP_LINE),
        ("plain text", AttributeError, KEYS_LOOP_LINE),
        (_NoKeys(), AttributeError, KEYS_LOOP_LINE),
        (_LongNoKeys(), AttributeError, KEYS_LOOP_LINE),
        (_Body(_AB, lambda: 7), TypeError, KEYS_LOOP_LINE),
        ({"a": ["A"], "b": None}, TypeError, MESSAGES_LOOP_LINE),
        ({"a": 3}, TypeError, MESSAGES_LOOP_LINE),
        ({"a": ["A", 1]}, TypeError, APPEND_LINE),
        ({"a": [b"x"]}, TypeError, APPEND_LINE),
    ],
    ids=[
        "none-body",
        "number-body",
        "class-body",
        "list-body-with-error",
        "text-body-with-error",
        "list-body",
        "text-body",
        "no-keys",
        "no-keys-long-name",
        "keys-gives-number",
        "none-value",
        "number-value",
        "number-message",
        "bytes-message",
    ],
)
def test_failure_lines(get_error_messages, body, exc_type, line):
    # The text is the interpreter's, for the same statement in plain Python
    # (some texts differ between versions).
    with pytest.raises(exc_type) as expected:
        _reference(body)
    _fails(get_error_messages, body, exc_type, line, str(expected.value))


class _Boom(Exception):
    pass


def _raiser(exc):
    def raise_it(*args):
        raise exc

    return raise_it


class _RaisingIter:
    def __init__(self, items, exc):
        self.items = list(items)
        self.exc = exc

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        _raiser(self.exc)()


def _case_contains(exc):
    return type("C", (dict,), {"__contains__": _raiser(exc)})()


def _case_error_getitem(exc):
    return type("G", (dict,), {"__getitem__": _raiser(exc)})(error=1)


def _case_keys_raises(exc):
    return _Body(_AB, _raiser(exc))


def _case_keys_attr_hook(exc):
    return type("H", (_Body,), {"__getattr__": _raiser(exc)})(_AB)


def _case_keys_iter(exc):
    return _Body(_AB, lambda: _RaisingIter(["a"], exc))


def _case_keys_result_iter(exc):
    result = type("R", (), {"__iter__": _raiser(exc)})()
    return _Body(_AB, lambda: result)


def _case_getitem(exc):
    return type("S", (dict,), {"__getitem__": _raiser(exc)})(a=["A"])


def _case_value_iter(exc):
    return {"a": _RaisingIter(["A"], exc)}


def _case_value_getiter(exc):
    return {"a": type("V", (), {"__iter__": _raiser(exc)})()}


def _case_add(exc):
    return {"a": [type("M", (), {"__add__": _raiser(exc)})()]}


def _case_iadd(exc):
    piece = type("P", (), {"__radd__": _raiser(exc)})()
    return {"a": [type("M", (), {"__add__": lambda self, other: piece})()]}


@pytest.mark.parametrize(
    "make, line",
    [
        (_case_contains, ERROR_TEST_LINE),
        (_case_error_getitem, ERROR_RETURN_LINE),
        (_case_keys_raises, KEYS_LOOP_LINE),
        (_case_keys_attr_hook, KEYS_LOOP_LINE),
        (_case_keys_iter, KEYS_LOOP_LINE),
        (_case_keys_result_iter, KEYS_LOOP_LINE),
        (_case_getitem, MESSAGES_LOOP_LINE),
        (_case_value_getiter, MESSAGES_LOOP_LINE),
        (_case_value_iter, MESSAGES_LOOP_LINE),
        (_case_add, APPEND_LINE),
        (_case_iadd, APPEND_LINE),
    ],
    ids=[
        "contains",
        "error-getitem",
        "keys-call",
        "keys-attribute-hook",
        "key-iterator",
        "keys-result-iter",
        "getitem",
        "value-iter",
        "value-iterator",
        "add",
        "in-place-add",
    ],
)
def test_raised_exception_is_passed_on_unchanged(get_error_messages, make, line):
    boom = _Boom("boom")
    exc = _fails(get_error_messages, make(boom), _Boom, line)
    assert exc is boom
    # The raising code's own frame stays beneath the module's entry.
    tb = exc.__traceback__
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert names.index(GET_QUALNAME) < names.index("raise_it")


def _growing_body(where):
    body = {}

    class Grow:
        def __add__(self, other):
            body["added"] = ["late"]
            return "g" + other

    class Shrink:
        def __add__(self, other):
            del body["a"]
            return "s" + other

    if where == "first":
        body.update(a=[Grow()], b=["B"])
    elif where == "last":
        body.update(a=["A"], b=["B", Grow()])
    else:
        body.update(a=["A"], b=[Shrink()])
    return body


@pytest.mark.parametrize("where", ["first", "last", "shrink-during-last"])
def test_dict_size_change_while_walked(get_error_messages, where):
    _fails(
        get_error_messages,
        _growing_body(where),
        RuntimeError,
        KEYS_LOOP_LINE,
        "dictionary changed size during iteration",
    )
    with pytest.raises(RuntimeError):
        _reference(_growing_body(where))


# --- bodies changed while walked: run apart, so a fault cannot take the suite down ---

# What each body of tests/body_mutation_children.py must give.
_CHANGED_SIZE = "raised RuntimeError ('dictionary changed size during iteration',) [%d]" % (
    KEYS_LOOP_LINE,
)
_MUTATIONS = [
    ("replace-current-value", ["result 'm Bb Z '"]),
    ("delete-current-key", ["second message seen", _CHANGED_SIZE]),
    ("clear-current-list", ["result 'm Z '"]),
    ("grow-current-list", ["result 'm B X '"]),
    ("replace-current-iterator", ["result 'm B Z '"]),
    ("swap-other-key-same-count", ["result 'm N '"]),
    ("replace-other-value", ["result 'm Y '"]),
    ("key-hash-deletes-itself", ["raised KeyError (K,) [%d]" % MESSAGES_LOOP_LINE]),
    ("key-eq-clears-body-during-membership", ["result ''"]),
    ("colliding-key-eq-replaces-value-during-subscription", ["result 'A R '"]),
    ("dict-subclass-body-shrinks", [_CHANGED_SIZE]),
    ("keys-list-emptied", ["result 'm '"]),
]


def test_every_mutation_case_is_run():
    assert sorted(body_mutation_children.CASES) == sorted(name for name, _ in _MUTATIONS)


@pytest.mark.parametrize("case_name, expected", _MUTATIONS, ids=[name for name, _ in _MUTATIONS])
def test_body_changed_while_walked(case_name, expected):
    proc = run_python(
        child_code("body_mutation_children", "walk_main", case_name),
        python=sys.executable,
        env={"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == expected + ["end"], proc.stderr
