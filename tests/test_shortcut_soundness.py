"""The raise in one step and the exact-size extraction, against the twin.

A raise of a plain exception class while nothing is being handled, and the
extraction of an exact dict of exact texts in exact lists or tuples, take
shortcuts; everything they rely on is varied here, between calls too: the
class's metaclass, __new__ and __init__, its base, the exception being
handled, trace and profile functions, the recursion limit, code run by a
collection at each allocation of the class call and the raise, and messages,
keys and values of other types or that change the body while it is walked.
Each case runs on the compiled module and on a fresh copy of the pure-Python
twin, whose outcome is the interpreter's own.
"""

import gc
import importlib
import json
import sys
import types
import warnings

import pytest

import differential_recipes as differential
import shortcut_children
from conftest import load_reference, module_entries, run_python, traceback_entries
from support import CLASS_NAMES, MODULE_NAME, REFERENCE_PATH, SOURCE_PATH, child_code, row_for
from velmo.__internal.connectors import exceptions

NAMESPACE = vars(importlib.import_module(MODULE_NAME))

BODY_404 = {"detail": ["Not found."], "resource": ["has been removed.", "may have moved."]}
# (status, body) of each raising path: extraction, error entry, fixed text.
RAISES = {
    "404 messages": (404, BODY_404),
    "400 error entry": (400, {"error": ["denied"], "other": ["never read."]}),
    "500": (500, None),
}


@pytest.fixture(scope="module")
def twin():
    return load_reference("shortcut_twin")


def twin_raise(twin):
    return getattr(twin, "__raise_request_errors_if_present")


def twin_get(twin):
    return getattr(twin, "__get_error_messages")


# --- exception classes --------------------------------------------------------


class Meta(type):
    pass


class CallingMeta(type):
    def __call__(cls, *args, **kwargs):
        instance = super().__call__(*args, **kwargs)
        instance.made_by = "metaclass"
        return instance


def class_of(kind, name):
    """A new class named `name` of the given kind, made the same way each time."""
    if kind == "plain":
        return type(name, (Exception,), {})
    if kind == "package subclass":
        return type(name, (getattr(exceptions, name),), {})
    if kind == "base exception":
        return type(name, (BaseException,), {})
    if kind == "slots":
        return type(name, (Exception,), {"__slots__": ("extra",)})
    if kind == "metaclass":
        return Meta(name, (Exception,), {})
    if kind == "metaclass call":
        return CallingMeta(name, (Exception,), {})

    def __new__(cls, *args):
        instance = Exception.__new__(cls, *args)
        instance.made_by = "new"
        return instance

    def __init__(self, *args):
        Exception.__init__(self, *args)
        self.seen = args

    def init_changing_args(self, *args):
        self.args = ("changed",) + args

    def new_giving_other(cls, *args):
        return KeyError("other", *args)

    namespaces = {
        "own new": {"__new__": __new__},
        "own init": {"__init__": __init__},
        "init changing args": {"__init__": init_changing_args},
        "new giving another exception": {"__new__": new_giving_other},
        "base's new named": {"__new__": Exception.__new__},
        "base's init named": {"__init__": Exception.__init__},
    }
    if kind in namespaces:
        return type(name, (Exception,), namespaces[kind])
    bases = {"os error": OSError, "stop iteration": StopIteration, "key error": KeyError}
    return type(name, (bases[kind],), {})


CLASS_KINDS = [
    "plain",
    "package subclass",
    "base exception",
    "slots",
    "metaclass",
    "metaclass call",
    "own new",
    "own init",
    "init changing args",
    "new giving another exception",
    "base's new named",
    "base's init named",
    "os error",
    "stop iteration",
    "key error",
]


def stand_in(kind):
    """An `exceptions` module whose classes (every one a row raises) are of `kind`."""
    module = types.ModuleType("exceptions_stand_in")
    for name in CLASS_NAMES:
        setattr(module, name, class_of(kind, name))
    return module


@pytest.fixture
def set_classes(module_globals, twin):
    """Puts one kind of classes in both namespaces; puts the package's back."""

    def put(kind):
        module = exceptions if kind is None else stand_in(kind)
        module_globals["exceptions"] = module
        twin.exceptions = module

    yield put
    twin.exceptions = exceptions


# --- outcomes -------------------------------------------------------------------


def raised(call, *args):
    try:
        call(*args)
    except BaseException as exc:  # noqa: BLE001 - the outcome is the data
        return exc
    raise AssertionError("nothing raised")


def lines_of(exc, compiled):
    if compiled:
        return [line for _, line in module_entries(exc)]
    return [line for _, line in traceback_entries(exc, REFERENCE_PATH)]


def tracked(value):
    """Whether the collector tracks `value`, where the interpreter says (None elsewhere)."""
    is_tracked = getattr(gc, "is_tracked", None)
    return None if is_tracked is None else is_tracked(value)


def summary(exc, compiled, handled=None):
    """What a caller sees of a raised exception, the same for both."""
    tracebacks = []
    tb = exc.__traceback__
    while tb is not None:
        tracebacks.append(tb)
        tb = tb.tb_next
    context = exc.__context__
    return {
        "type": type(exc),
        "args": exc.args,
        "text": str(exc),
        "attributes": dict(vars(exc)) if hasattr(exc, "__dict__") else None,
        "cause": exc.__cause__,
        "suppress_context": exc.__suppress_context__,
        "context": "handled" if context is not None and context is handled else context,
        "lines": lines_of(exc, compiled),
        "tracked": tracked(exc),
        "tracebacks tracked": [tracked(tb) for tb in tracebacks],
        "traceback count": len(tracebacks),
    }


def in_context(context, call):
    """The exception `call` raises in `context`, and what was being handled."""
    if context == "nothing handled":
        return call(), None
    if context == "after a handler":
        try:
            raise KeyError("done")
        except KeyError:
            pass
        return call(), None
    if context == "in a handler":
        try:
            raise KeyError("handled")
        except KeyError as handled:
            return call(), handled
    if context == "in a handler of a suppressed raise":
        try:
            try:
                raise ValueError("inner")
            except ValueError:
                raise KeyError("outer") from None
        except KeyError as handled:
            return call(), handled
    if context == "in a finally inside a handler":
        try:
            raise KeyError("handled")
        except KeyError as handled:
            try:
                pass
            finally:
                exc = call()
            return exc, handled
    if context == "in a generator's handler":

        def generator():
            try:
                raise KeyError("in generator")
            except KeyError as handled:
                yield call(), handled

        return next(generator())
    raise AssertionError(context)


CONTEXTS = [
    "nothing handled",
    "after a handler",
    "in a handler",
    "in a handler of a suppressed raise",
    "in a finally inside a handler",
    "in a generator's handler",
]


@pytest.mark.parametrize("path", list(RAISES))
@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize("kind", [None] + CLASS_KINDS)
def test_raise_agrees_with_the_twin(set_classes, raise_request_errors, twin, kind, context, path):
    set_classes(kind)
    status, body = RAISES[path]
    outcomes = []
    for call, compiled in ((raise_request_errors, True), (twin_raise(twin), False)):
        exc, handled = in_context(context, lambda call=call: raised(call, status, body))
        outcomes.append(summary(exc, compiled, handled))
        if handled is not None and handled.__traceback__ is not None:
            assert exc.__context__ is handled
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize(
    "attribute, value",
    [
        ("__init__", lambda self, *args: setattr(self, "late", args)),
        ("__new__", lambda cls, *args: KeyError("late new")),
    ],
    ids=["__init__", "__new__"],
)
def test_a_slot_set_between_calls_is_seen(
    set_classes, raise_request_errors, twin, attribute, value
):
    set_classes("plain")
    not_found = getattr(NAMESPACE["exceptions"], row_for(404).class_name)
    outcomes = {True: [], False: []}
    for step in ("plain", "set", "deleted"):
        if step == "set":
            setattr(not_found, attribute, value)
        elif step == "deleted":
            delattr(not_found, attribute)
        for call, compiled in ((raise_request_errors, True), (twin_raise(twin), False)):
            outcomes[compiled].append(summary(raised(call, *RAISES["404 messages"]), compiled))
    assert outcomes[True] == outcomes[False]
    assert outcomes[True][0] == outcomes[True][2] != outcomes[True][1]


def frame_fields(exc):
    """The innermost module entry's traceback and frame fields."""
    tb = exc.__traceback__
    entry = None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE_PATH:
            entry = tb
        tb = tb.tb_next
    frame = entry.tb_frame
    code = frame.f_code
    return {
        "tb_lineno": entry.tb_lineno,
        "tb_lasti": entry.tb_lasti,
        "f_lineno": frame.f_lineno,
        "co_name": code.co_name,
        "co_filename": code.co_filename,
        "co_firstlineno": code.co_firstlineno,
        "f_globals is the namespace": frame.f_globals is NAMESPACE,
        # Where the record names no new locals, they are the globals themselves.
        "f_locals": "globals" if frame.f_locals is frame.f_globals else dict(frame.f_locals),
        "frame tracked": tracked(frame),
        "no f_back": frame.f_back is None,
    }


@pytest.mark.parametrize("path", list(RAISES))
def test_exc_info_and_frame_fields_as_through_the_class_call(
    set_classes, raise_request_errors, twin, path
):
    """The shortcut's entry against the one made after calling the class (a
    metaclass keeps the shortcut away and changes nothing else)."""
    status, body = RAISES[path]
    seen = []
    for kind in ("plain", "metaclass"):
        set_classes(kind)
        try:
            raise_request_errors(status, body)
        except Exception as exc:  # noqa: BLE001
            info = sys.exc_info()
            assert info[0] is type(exc) and info[1] is exc and info[2] is exc.__traceback__
            seen.append(frame_fields(exc))
    assert seen[0] == seen[1]
    twin_exc = raised(twin_raise(twin), status, body)
    assert seen[0]["tb_lineno"] == lines_of(twin_exc, False)[-1]


# --- trace and profile functions ----------------------------------------------


def events_while(install, call):
    """(event, function) of this file's frames while `call` runs under a hook."""
    events = []

    def hook(frame, event, arg):
        if frame.f_code.co_filename == __file__ and not event.startswith("c_"):
            events.append((event, frame.f_code.co_name))
        return hook

    install(hook)
    try:
        exc = raised(call)
    finally:
        install(None)
    return events, type(exc), exc.args


@pytest.mark.parametrize("install", [sys.settrace, sys.setprofile], ids=["trace", "profile"])
@pytest.mark.parametrize("kind", ["plain", "own init", "own new", "metaclass call"])
@pytest.mark.parametrize("path", list(RAISES))
def test_hooks_see_the_same_events(set_classes, raise_request_errors, twin, install, kind, path):
    set_classes(kind)
    status, body = RAISES[path]
    twin_function = twin_raise(twin)
    compiled = events_while(install, lambda: raise_request_errors(status, body))
    reference = events_while(install, lambda: twin_function(status, body))
    assert compiled == reference
    own_code = {"own init": "__init__", "own new": "__new__", "metaclass call": "__call__"}
    if kind in own_code:
        # The class's own code ran where the hook saw it.
        assert ("call", own_code[kind]) in compiled[0]


# --- the recursion limit ----------------------------------------------------------


@pytest.mark.cpython_only("recursion check around a class call and its RecursionError")
def test_recursion_limit_as_through_the_class_call():
    """Calls nested ever deeper, through comparisons (C recursion) and Python
    frames alike, across the depth where RecursionError starts: the one-step
    raise fails exactly where calling the class does (an exception being
    handled keeps the shortcut away and changes no depth)."""
    proc = run_python(
        child_code("shortcut_children", "recursion_outcomes"),
        env={"PYTHONFAULTHANDLER": "1"},
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    raised_by = {
        path: row_for(status).class_name for path, (status, _) in shortcut_children.PATHS.items()
    }
    assert sorted(report) == sorted(raised_by)
    for path, by_kind in report.items():
        assert by_kind["nothing handled"] == by_kind["handling"], path
        kinds = {outcome[0] for outcome in by_kind["nothing handled"]}
        assert kinds == {"RecursionError", raised_by[path]}, (path, by_kind)


# --- collections around the raise -------------------------------------------------


def at_counted_allocations(test):
    """The marks of a test of collections run at allocations of the raise."""
    test = pytest.mark.cpython_only("the collector's callbacks at counted allocations")(test)
    return pytest.mark.skipif(
        sys.version_info >= (3, 12),
        reason="from 3.12 a collection waits for the eval loop: none runs at an allocation",
    )(test)


def assert_phases_end_as_the_twin_can(child, change):
    """Runs shortcut_children.`child`(change); in each phase of the raise the
    compiled module's outcomes are among the twin's."""
    proc = run_python(
        child_code("shortcut_children", child, change),
        env={"PYTHONFAULTHANDLER": "1"},
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    # Each side had a collection in every phase.
    phases = sorted(shortcut_children.RAISE_PHASES)
    assert sorted(report["compiled"]) == sorted(report["twin"]) == phases, report
    for phase in phases:
        for outcome in report["compiled"][phase]:
            assert outcome in report["twin"][phase], (phase, report)


@at_counted_allocations
@pytest.mark.parametrize("change", sorted(shortcut_children.RAISE_CHANGES))
def test_collection_around_the_raise(change):
    """A collection's callback changes the class (an __init__ or a __new__
    given) or the instance just made (moved to a sibling class, given a
    traceback), or makes an exception the one being handled, at one
    allocation of the class call and the raise after another: before the
    argument tuple, once it is made, once the instance is.  In each phase the
    compiled module ends as the twin can: a change made before the class's
    slots are read is honoured, an __init__ given up to the instance's
    allocation is run, what a change of the instance does is what it does to
    an instance already raised, and an exception handled by the time of the
    raise is its context."""
    assert_phases_end_as_the_twin_can("raise_under_collections", change)


@at_counted_allocations
@pytest.mark.parametrize("change", sorted(shortcut_children.RELEASE_CHANGES))
def test_value_let_go_by_the_class_call(change):
    """A collection gives the class an __init__ that lets go of the args, so
    that the error value is held only by the class call's own references;
    the value's finalizer changes the instance (moves it to a sibling class,
    gives it a traceback).  The interpreter lets go of those references as
    the call returns, before the raise reads the instance: the change is
    seen by the raise, as it is in the twin."""
    assert_phases_end_as_the_twin_can("released_value_under_collections", change)


# --- exact-size extraction --------------------------------------------------------


class Text(str):
    """A text whose addition the interpreter must call."""

    calls = 0

    def __add__(self, other):
        Text.calls += 1
        return str.__add__(self, other) + "+"


class Key(str):
    """A key whose hash the interpreter must ask for."""

    calls = 0

    def __hash__(self):
        Key.calls += 1
        return str.__hash__(self)


class Messages(list):
    """A value whose iteration the interpreter must call."""

    calls = 0

    def __iter__(self):
        Messages.calls += 1
        return list.__iter__(self)


class Growing(list):
    """A value that adds to the body's other list while it is walked."""

    def __iter__(self):
        self.grown.append("grown")
        return list.__iter__(self)


class SameHash(str):
    """Keys that collide, so that a lookup compares them; once the body is
    made, each comparison adds a message to the first value."""

    armed = False

    def __hash__(self):
        return 1

    def __eq__(self, other):
        if self.armed:
            self.messages.append("compared")
        return str.__eq__(self, other)


def growing_body():
    first = ["a"]
    second = Growing(["b"])
    second.grown = first
    return {"first": first, "second": second}


def colliding_body():
    body = {}
    first = ["m-one"]
    keys = [SameHash("one"), SameHash("two")]
    body[keys[0]] = first
    body[keys[1]] = ["m-two"]
    for key in keys:
        key.messages = first
        key.armed = True
    return body


def legacy_text(value):
    """A text made by the legacy calls where the interpreter still has them."""
    try:
        import _testcapi
    except (ImportError, OSError):  # PyPy builds it from a source it may not ship
        return value
    make = getattr(_testcapi, "unicode_legacy_string", None)
    if make is None:
        return value
    with warnings.catch_warnings():
        # The legacy calls say they are deprecated, which is why they are here.
        warnings.simplefilter("ignore", DeprecationWarning)
        return make(value)


BODIES = {
    "ASCII lists": lambda: {"email": ["is not valid."], "name": ["is short.", "is taken."]},
    "tuples": lambda: {"a": ("x", "y"), "b": ("z",)},
    "lists and tuples": lambda: {"a": ["x"], "b": ("y", "z")},
    "empty dict": dict,
    "empty values": lambda: {"a": [], "b": ()},
    "empty texts": lambda: {"a": ["", ""], "b": [""]},
    "latin-1": lambda: {"a": ["caf\u00e9"], "b": ["\u00ff"]},
    "ASCII then latin-1": lambda: {"a": ["plain"], "b": ["na\u00efve"]},
    "BMP": lambda: {"a": ["plain"], "b": ["\u20ac uro"]},
    "astral": lambda: {"a": ["\U0001f600"], "b": ["plain"]},
    "latin-1 then astral": lambda: {"a": ["\u00e9"], "b": ["\U0001f600"]},
    "many keys": lambda: {"k%d" % k: ["m%d" % k, "n%d" % k] for k in range(40)},
    "many latin-1 keys": lambda: {"k%d" % k: ["\u00e9%d" % k] for k in range(40)},
    "long messages": lambda: {"a": ["x" * 5000], "b": ["y" * 3000]},
    "text subclass messages": lambda: {"a": [Text("sub")], "b": ["plain"]},
    "text subclass key": lambda: {Key("a"): ["x"], "b": ["y"]},
    "list subclass value": lambda: {"a": Messages(["x", "y"]), "b": ["z"]},
    "value that grows another": growing_body,
    "keys that compare": colliding_body,
    "text value": lambda: {"a": "abc"},
    # Up to 3.11 a text made by the legacy calls is not ready until read.
    "legacy texts": lambda: {
        "a": [legacy_text("caf\u00e9"), legacy_text("plain")],
        "b": (legacy_text(""),),
    },
    "number message": lambda: {"a": ["x", 1]},
    "non-text key": lambda: {1: ["x"], "b": ["y"]},
}


def text_facts(value):
    """What tells two equal texts apart: kind, ASCII flag and compactness show in the size."""
    if type(value) is not str:
        return None
    plain = "".join(list(value))  # an ordinary text with the same characters
    return {
        "ascii": value.isascii(),
        "size": sys.getsizeof(value, None),  # None where the interpreter keeps no sizes
        "equal to an ordinary text": value == plain,
        "same hash": hash(value) == hash(plain),
        "found as a key": {plain: True}.get(value, False),
    }


@pytest.mark.parametrize("body", list(BODIES))
def test_extraction_agrees_with_the_twin(get_error_messages, twin, body):
    counters = (Text, Key, Messages)
    outcomes = []
    for call, impl in ((get_error_messages, "compiled"), (twin_get(twin), "reference")):
        for counter in counters:
            counter.calls = 0
        result = differential.outcome(call, (BODIES[body](),), {}, impl)
        # A result's picture is (type name, value).
        facts = text_facts(result[2][1]) if result[0] == "result" else None
        outcomes.append((result, facts, [counter.calls for counter in counters]))
    differential.assert_same_outcome(outcomes[0][0], outcomes[1][0])
    assert outcomes[0][1:] == outcomes[1][1:]


@pytest.mark.parametrize("path", ["404 messages"])
def test_raised_extraction_is_a_valid_text(raise_request_errors, twin, path):
    compiled = raised(raise_request_errors, *RAISES[path]).args[0]
    reference = raised(twin_raise(twin), *RAISES[path]).args[0]
    assert compiled == reference
    assert text_facts(compiled) == text_facts(reference)


JOINS = 300


@pytest.mark.compiled_only("a join that runs no code (the pure build's joins are Python code)")
def test_no_collection_runs_inside_a_join():
    """The exact-size join keeps borrowed pointers to the body's lists and
    messages across the allocation of its text; with a collection due at the
    next counted allocation before every join, and garbage whose finalizer
    grows those lists, no collector callback or finalizer runs inside one, and
    every text is whole.  The control, one counted allocation in the same
    window, sees a collection each time."""
    proc = run_python(child_code("shortcut_children", "joins_under_collections", JOINS))
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    assert seen["wrong results"] == []
    assert seen["callbacks in a join"] == seen["finalizers in a join"] == 0, seen
    assert seen["callbacks in the control"] == seen["finalizers in the control"] == JOINS, seen
    # Each join's garbage was collected after it, outside.
    assert seen["finalizers outside"] == len(shortcut_children.JOIN_BODIES) * JOINS, seen
