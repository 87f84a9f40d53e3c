"""What the differential tests draw and how they compare: recipes (plain data
Hypothesis draws), the objects built from them, and the comparison of two
outcomes.  Shared by test_differential and test_gc_pressure.
"""

import fractions
import math
import re
from collections import deque
from http import HTTPStatus

from hypothesis import strategies as st

from conftest import (
    GET_QUALNAME,
    RAISE_QUALNAME,
    REFERENCE_PATH,
    load_reference,
    module_entries,
    traceback_entries,
)
from support import CLASS_NAMES, MEMBERS, NONE_STATUS, ROW_STATUSES, ROWS, Boom, member_value
from velmo.__internal.connectors import exceptions

_reference = load_reference("_differential_reference")
REFERENCE_GET = getattr(_reference, "__get_error_messages")
REFERENCE_RAISE = getattr(_reference, "__raise_request_errors_if_present")
_SHORT = {GET_QUALNAME: "get", RAISE_QUALNAME: "raise"}
_REFERENCE_SHORT = {"__get_error_messages": "get", "__raise_request_errors_if_present": "raise"}


# --- objects the recipes are built from -------------------------------------------


class StopEarly(StopIteration):
    pass


class Tagged(str):
    """A text subclass message."""

    def __repr__(self):
        return "Tagged(%s)" % str.__repr__(self)


class _Sum:
    def __init__(self, text, as_list):
        self.text = text
        self.as_list = as_list

    def __radd__(self, accumulated):
        # Either text again, or a list that later messages extend by character.
        return [accumulated, self.text] if self.as_list else accumulated + "<" + self.text + ">"


class Piece:
    """A message whose piece adds itself to the accumulator (its __radd__)."""

    def __init__(self, text, as_list=False):
        self.text = text
        self.as_list = as_list

    def __add__(self, other):
        return _Sum(self.text + other, self.as_list)

    def __repr__(self):
        return "Piece(%r, %r)" % (self.text, self.as_list)


class RaisingAdd:
    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        raise Boom("add " + self.text)

    def __repr__(self):
        return "RaisingAdd(%r)" % self.text


class Stream:
    """An iterator over `items` that ends as `end` says: exhausted, with a
    StopIteration subclass, or with Boom."""

    def __init__(self, items, end):
        self.items = items
        self.end = end
        self.position = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.position < len(self.items):
            self.position += 1
            return self.items[self.position - 1]
        if self.end == "boom":
            raise Boom("stream")
        raise StopEarly() if self.end == "stop-early" else StopIteration

    def __repr__(self):
        return "Stream(%r, %r)" % (self.items, self.end)


class Mapping:
    """A mapping-like body that is no dict, with a chosen kind of keys()."""

    def __init__(self, pairs, keys_kind):
        self.pairs = pairs
        self.keys_kind = keys_kind

    def __contains__(self, key):
        return any(k == key for k, _ in self.pairs)

    def __getitem__(self, key):
        for k, v in self.pairs:
            if k == key:
                return v
        raise KeyError(key)

    def keys(self):
        keys = [k for k, _ in self.pairs]
        if self.keys_kind == "list":
            return keys
        if self.keys_kind == "tuple":
            return tuple(keys)
        if self.keys_kind == "generator":
            return (k for k in keys)
        if self.keys_kind == "stream-boom":
            return Stream(keys, "boom")
        if self.keys_kind == "stream-stop-early":
            return Stream(keys, "stop-early")
        return len(keys)  # "number": not iterable

    def __repr__(self):
        return "Mapping(%r, %r)" % (self.pairs, self.keys_kind)


class PlainDict(dict):
    pass


class ReversedKeys(dict):
    def keys(self):
        return list(reversed(list(dict.keys(self))))


class TupleKeys(dict):
    def keys(self):
        return tuple(dict.keys(self))


class GeneratorKeys(dict):
    def keys(self):
        return (k for k in list(dict.keys(self)))


class NumberKeys(dict):
    def keys(self):
        return 5


class MarkedItems(dict):
    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return value + ["!"] if type(value) is list else value


class ClaimsEverything(dict):
    def __contains__(self, key):
        return True


class ClaimsEverythingMissing(dict):
    def __contains__(self, key):
        return True

    def __missing__(self, key):
        return ["missing", key]


class ClaimsNothing(dict):
    def __contains__(self, key):
        return False


DICT_CLASSES = {
    cls.__name__: cls
    for cls in [
        PlainDict,
        ReversedKeys,
        TupleKeys,
        GeneratorKeys,
        NumberKeys,
        MarkedItems,
        ClaimsEverything,
        ClaimsEverythingMissing,
        ClaimsNothing,
    ]
}


class SequenceBody(deque):
    """A body with sequence item access only, and keys() of its own."""

    def __init__(self, items, keys):
        super().__init__(items)
        self._keys = keys

    def __contains__(self, key):
        return False

    def keys(self):
        return list(self._keys)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "Index(%r)" % self.value


class LookupFailure(Exception):
    """Raised by the failing lookup of __class_getitem__."""


class ClassBodyMeta(type):
    def __contains__(cls, key):
        return key in cls.data


class FailingLookupMeta(ClassBodyMeta):
    @property
    def __class_getitem__(cls):
        raise LookupFailure("no __class_getitem__ today")


def make_class_body(kind, pairs):
    data = dict(pairs)
    namespace = {"data": data, "keys": classmethod(lambda cls: list(cls.data))}
    if kind == "class-getitem":
        namespace["__class_getitem__"] = classmethod(lambda cls, key: cls.data[key])
        return ClassBodyMeta("ClassBody", (), namespace)
    if kind == "failing-lookup":
        return FailingLookupMeta("ClassBody", (), namespace)
    return ClassBodyMeta("ClassBody", (), namespace)  # not subscriptable


class Status:
    """A status whose comparison with one member raises, or answers
    something whose truth test raises, or that no comparison handles."""

    __hash__ = None

    def __init__(self, kind, member):
        self.kind = kind
        self.member = member

    def _answer(self, other, default):
        if self.kind == "unhandled":
            return NotImplemented
        if other is getattr(HTTPStatus, self.member):
            if self.kind == "raising":
                raise Boom("compare " + self.member)
            return FailingTruth() if self.kind == "failing-truth" else True
        return default

    def __eq__(self, other):
        return self._answer(other, False)

    def __ne__(self, other):
        return self._answer(other, True)


class FailingTruth:
    def __bool__(self):
        raise Boom("truth")


class NotAnException:
    def __init__(self, value):
        self.value = value


class NoInstance(Exception):
    def __new__(cls, *args):
        return 5


def exceptions_stand_in(kind):
    """The `exceptions` object for one drawn variant (both namespaces get it)."""
    if kind == "real":
        return exceptions

    def make(name):
        real = getattr(exceptions, name)
        if kind == "returns-class":
            return lambda value: real
        if kind == "returns-no-exception":
            return NotAnException
        if kind == "returns-class-without-instance":
            return lambda value: NoInstance
        if kind == "raising-call":

            def call(value):
                raise Boom("class call " + name)

            return call
        raise AssertionError(kind)

    return type("Exceptions", (), {name: staticmethod(make(name)) for name in CLASS_NAMES})


# --- recipes -----------------------------------------------------------------


def build(recipe):
    """Fresh objects for `recipe`; every call gives new ones."""
    kind = recipe[0]
    if kind == "lit":
        return recipe[1]
    if kind == "tagged":
        return Tagged(recipe[1])
    if kind == "piece":
        return Piece(recipe[1], recipe[2])
    if kind == "raising-add":
        return RaisingAdd(recipe[1])
    if kind in ("list", "tuple", "set", "frozenset", "generator"):
        items = [build(item) for item in recipe[1]]
        if kind == "generator":
            return (item for item in items)
        return {"list": list, "tuple": tuple, "set": set, "frozenset": frozenset}[kind](items)
    if kind == "stream":
        return Stream([build(item) for item in recipe[1]], recipe[2])
    if kind == "dict":
        return {build(k): build(v) for k, v in recipe[1]}
    if kind == "dict-subclass":
        body = DICT_CLASSES[recipe[1]]()
        for k, v in recipe[2]:
            dict.__setitem__(body, build(k), build(v))
        return body
    if kind == "mapping":
        return Mapping([(build(k), build(v)) for k, v in recipe[2]], recipe[1])
    if kind == "sequence":
        return SequenceBody([build(item) for item in recipe[1]], [build(key) for key in recipe[2]])
    if kind == "index":
        return Index(recipe[1])
    if kind == "class-body":
        return make_class_body(recipe[1], [(build(k), build(v)) for k, v in recipe[2]])
    raise AssertionError(recipe)


def lit(strategy):
    return strategy.map(lambda value: ("lit", value))


TEXTS = st.sampled_from(["", "a", "b c", "error", "errors", "Error", "é", "is taken."]) | st.text(
    max_size=4
)
KEYS = lit(
    st.sampled_from(["error", "a", "b", "email", ""]) | st.integers(-2, 2) | st.text(max_size=3)
)

MESSAGES = st.one_of(
    lit(TEXTS),
    lit(TEXTS),
    TEXTS.map(lambda text: ("tagged", text)),
    st.tuples(st.just("piece"), TEXTS, st.booleans()),
    TEXTS.map(lambda text: ("raising-add", text)),
    lit(
        st.integers(-5, 5)
        | st.floats(allow_nan=False)
        | st.binary(max_size=3)
        | st.none()
        | st.booleans()
    ),
    st.lists(lit(TEXTS), max_size=2).map(lambda items: ("list", items)),
)

COLLECTION_KINDS = st.sampled_from(["list", "list", "tuple", "generator", "set", "frozenset"])


def collection(items):
    def make(kind_and_items):
        kind, drawn = kind_and_items
        if kind in ("set", "frozenset"):
            # Sets hold texts only, so both get the same elements in one order.
            drawn = [item for item in drawn if item[0] == "lit" and type(item[1]) is str]
        return (kind, drawn)

    return st.tuples(COLLECTION_KINDS, st.lists(items, max_size=4)).map(make)


VALUES = st.one_of(
    collection(MESSAGES),
    collection(MESSAGES),
    lit(TEXTS),
    st.lists(st.tuples(lit(TEXTS), MESSAGES), max_size=3).map(lambda pairs: ("dict", pairs)),
    st.tuples(
        st.just("stream"),
        st.lists(MESSAGES, max_size=3),
        st.sampled_from(["end", "boom", "stop-early"]),
    ),
    lit(st.none() | st.integers(-3, 3) | st.binary(max_size=2)),
)

ERROR_VALUES = st.one_of(VALUES, MESSAGES, lit(st.just({"nested": 1})))

PAIRS = st.lists(st.tuples(KEYS, VALUES), max_size=4, unique_by=lambda pair: repr(pair[0]))


def with_error_entry(pairs_and_error):
    pairs, error = pairs_and_error
    if error is None:
        return pairs
    pairs = [pair for pair in pairs if pair[0] != ("lit", "error")]
    return pairs + [(("lit", "error"), error)]


BODY_PAIRS = st.tuples(PAIRS, st.none() | ERROR_VALUES).map(with_error_entry)

SEQUENCE_KEYS = st.one_of(
    lit(st.integers(-4, 4)),
    st.integers(-4, 4).map(lambda n: ("index", n)),
    lit(TEXTS),  # no integer: the by-design difference
)

BODIES = st.one_of(
    BODY_PAIRS.map(lambda pairs: ("dict", pairs)),
    BODY_PAIRS.map(lambda pairs: ("dict", pairs)),
    st.tuples(st.just("dict-subclass"), st.sampled_from(sorted(DICT_CLASSES)), BODY_PAIRS),
    st.tuples(
        st.just("mapping"),
        st.sampled_from(
            ["list", "tuple", "generator", "stream-boom", "stream-stop-early", "number"]
        ),
        BODY_PAIRS,
    ),
    st.tuples(
        st.just("sequence"), st.lists(VALUES, max_size=4), st.lists(SEQUENCE_KEYS, max_size=3)
    ),
    st.tuples(
        st.just("class-body"), st.sampled_from(["class-getitem", "plain", "failing-lookup"]), PAIRS
    ),
    collection(MESSAGES),
    lit(TEXTS),
    lit(st.none() | st.integers() | st.floats() | st.binary(max_size=6)),
)

MEMBER_NAMES = MEMBERS

# The statuses of the rows that extract, and 404 also as a member and a float.
CLIENT_STATUSES = st.sampled_from(
    [member_value(row) for row in ROWS if row.extracts_messages] + [HTTPStatus(404), 404.0]
)

STATUSES = st.one_of(
    CLIENT_STATUSES,
    CLIENT_STATUSES,
    CLIENT_STATUSES,
    st.sampled_from(list(dict.fromkeys([NONE_STATUS, *ROW_STATUSES, 500, 201, 0]))),
    st.integers(-1000, 1000),
    st.sampled_from(list(HTTPStatus)),
    st.sampled_from(["400", "200", "", "404 Not Found"]) | st.text(max_size=3),
    st.none(),
    st.sampled_from([404.0, 200.0, 400.0, 400.5, math.inf, math.nan, -0.0]),
    st.booleans(),
    st.sampled_from([400, 200, 403]).map(fractions.Fraction),
    st.tuples(
        st.sampled_from(["raising", "failing-truth", "matching", "unhandled"]),
        st.sampled_from(MEMBER_NAMES),
    ),
)

EXCEPTION_KINDS = st.sampled_from(
    ["real"] * 6
    + ["returns-class", "returns-no-exception", "returns-class-without-instance", "raising-call"]
)


def build_status(drawn):
    if isinstance(drawn, tuple):
        return Status(*drawn)
    return drawn


# --- comparing outcomes --------------------------------------------------------

_ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def canon(value):
    """A comparable picture of a value built from a recipe, or of a result."""
    kind = type(value)
    if kind.__name__ == "generator":
        return ("generator",)
    if isinstance(value, BaseException):
        return (kind.__name__, canon(value.args))
    if isinstance(value, (list, tuple, deque)):
        return (kind.__name__, tuple(canon(item) for item in value))
    if isinstance(value, dict):
        return (kind.__name__, tuple((canon(k), canon(v)) for k, v in value.items()))
    if isinstance(value, (set, frozenset)):
        return (kind.__name__, tuple(sorted(repr(canon(item)) for item in value)))
    if isinstance(value, type):
        return ("class", value.__name__)
    if isinstance(value, Stream):
        return ("Stream", canon(value.items[value.position :]), value.end)
    if isinstance(value, float):
        return ("float", repr(value))
    if kind in (str, int, bool, bytes, type(None)):
        return (kind.__name__, value)
    return (kind.__name__, _ADDRESS.sub("", repr(value)))


def outcome(call, args, kwargs, impl):
    try:
        value = call(*args, **kwargs)
    except BaseException as exc:
        if impl == "compiled":
            entries = [(_SHORT[name], line) for name, line in module_entries(exc)]
        else:
            entries = [
                (_REFERENCE_SHORT[name], line)
                for name, line in traceback_entries(exc, REFERENCE_PATH)
            ]
        return ("raised", type(exc), _ADDRESS.sub("", str(exc)), canon(exc), entries)
    return ("result", type(value), canon(value))


_SEQUENCE_INDEX = re.compile(r"sequence index must be integer, not '(.*)'")


def assert_same_outcome(compiled, reference):
    if compiled == reference:
        return
    assert compiled[0] == reference[0] == "raised", (compiled, reference)
    _, c_type, c_text, _, c_entries = compiled
    _, r_type, r_text, _, r_entries = reference
    # Whatever differs, the failing statements agree.
    assert c_entries == r_entries, (compiled, reference)
    if (r_type, r_text) == (TypeError, "exceptions must derive from BaseException"):
        # By design: the module's own text for a raised object that is no exception.
        assert (c_type, c_text) == (
            TypeError,
            "raise: exception class must be a subclass of BaseException",
        )
        return
    match = _SEQUENCE_INDEX.fullmatch(r_text)
    if r_type is TypeError and match:
        # By design: a sequence-only body converts the key with the index protocol.
        assert (c_type, c_text) == (
            TypeError,
            "'%s' object cannot be interpreted as an integer" % match[1],
        )
        return
    raise AssertionError(
        "the implementations disagree:\n  compiled  %r\n  reference %r" % (compiled, reference)
    )
