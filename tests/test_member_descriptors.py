"""Members behind enum.property descriptors are read exactly as getattr() reads them.

Where an enumeration keeps its members in the class dictionary as
enum.property descriptors, whose __get__ is Python code, the status check may
keep the member a descriptor gave and skip that code on later calls.
Whatever changes between calls -- the class, its metaclass, the descriptor's
class or code, the descriptor's own state, the member map -- the next calls
must give what getattr() gives then, read for read: the same objects, or the
same exception, with any code the reads run run just as often.
"""

import contextlib
import enum
import gc
import importlib.util
import json
import types

import pytest

from conftest import load_reference, run_python
from support import (
    FALLBACK_ROW,
    MEMBERS,
    NONE_STATUS,
    ROWS,
    RecordingStatus,
    child_code,
    row_for,
    skip_unless_descriptor,
    stand_in_members,
    version,
)

VALUES = stand_in_members()
# The member the changes below act on: the last row's, read after all others.
TARGET = FALLBACK_ROW.member
# Another row's member, whose name a changed descriptor may answer.
OTHER_MEMBER = row_for(404).member
MISSING = object()
# Absent before 3.11; isinstance() with () is always false.
ENUM_PROPERTY = getattr(enum, "property", ())
# How the http module makes HTTPStatus, where the enum module has it.
SIMPLE_ENUM = getattr(enum, "_simple_enum", None)
LIKE_HTTP_STATUS = "like HTTPStatus"
SHADOWING = "shadowing a mixin's descriptor"


class Marker:
    """An object no read gives unless a change put it there."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return "<%s>" % self.label


class Rebound(Exception):
    """What AttributeError names for a getter run under other globals."""


class Outcome:
    """What reading the members gave: the values, then the error if one was raised."""

    def __init__(self, values, error=None):
        self.values = list(values)
        self.error = error

    def same_as(self, other):
        if len(self.values) != len(other.values):
            return False
        if any(a is not b for a, b in zip(self.values, other.values)):
            return False
        if self.error is None or other.error is None:
            return self.error is other.error
        return (
            type(self.error) is type(other.error)
            and self.error.args == other.error.args
            and str(self.error) == str(other.error)
        )

    def __repr__(self):
        return "Outcome(%r, %r)" % (self.values, self.error)


def read_with_getattr(cls):
    values = []
    for name in MEMBERS:
        try:
            values.append(getattr(cls, name))
        except Exception as error:
            return Outcome(values, error)
    return Outcome(values)


class Reads:
    """The status check run against HTTPStatus = `cls`, matched with getattr()."""

    def __init__(self, check, module_globals, cls, trace):
        self.check = check
        self.module_globals = module_globals
        self.cls = cls
        self.trace = trace  # what the code that reads run notes

    def by_module(self):
        self.module_globals["HTTPStatus"] = self.cls
        status = RecordingStatus()
        try:
            result = self.check(status, None)
        except Exception as error:
            return Outcome(status.seen, error)
        assert result is None
        return Outcome(status.seen)

    def compare(self):
        """Two calls, each against a fresh getattr() pass; getattr's outcome.

        The first call after a change may take the long way and keep what it
        found; the second shows what it kept.  `trace` is left as getattr's."""
        for _ in range(2):
            self.trace.clear()
            observed = self.by_module()
            by_module = list(self.trace)
            self.trace.clear()
            expected = read_with_getattr(self.cls)
            assert observed.same_as(expected), (observed, expected)
            assert by_module == self.trace, "the reads ran other code than getattr's"
        return expected

    def warm(self):
        self.compare()
        return self.compare()


@contextlib.contextmanager
def patched(owner, name, value=MISSING):
    """owner.name set to `value` (deleted for MISSING) for the block.

    Classes are changed past their metaclass's __setattr__ (an enumeration
    refuses to rebind its members); instances are our descriptors, whose
    own attributes are the ones changed."""
    if isinstance(owner, type):
        saved = vars(owner).get(name, MISSING)
        setter, deleter = type.__setattr__, type.__delattr__
    else:
        saved = getattr(owner, name, MISSING)
        setter, deleter = object.__setattr__, object.__delattr__

    def put(new):
        if new is not MISSING:
            setter(owner, name, new)
        else:
            with contextlib.suppress(AttributeError):  # nothing there to delete
                deleter(owner, name)

    put(value)
    try:
        yield
    finally:
        put(saved)


@contextlib.contextmanager
def patched_item(mapping, key, value=MISSING):
    saved = mapping.get(key, MISSING)

    def put(new):
        if new is MISSING:
            mapping.pop(key, None)
        else:
            mapping[key] = new

    put(value)
    try:
        yield
    finally:
        put(saved)


class Made:
    """A fresh Status, the classes it was made from, and what changes put in place."""

    def __init__(self, construction):
        self.construction = construction
        self.trace = []
        self.other = Marker("other")
        if construction == LIKE_HTTP_STATUS:

            class Mixin:
                pass

            class Base(Mixin, enum.IntEnum):
                pass

        else:
            # A member named like a base's descriptor is kept behind an
            # enum.property wherever the enum module has one.
            class Meta(type(enum.Enum)):
                pass

            class Mixin:
                pass

            for name in MEMBERS:
                setattr(Mixin, name, types.DynamicClassAttribute(lambda self: None))

            class Base(Mixin, enum.Enum, metaclass=Meta):
                pass

        self.Mixin, self.Base = Mixin, Base
        self.Status = self.alike(VALUES)
        self.descriptor = vars(self.Status).get(TARGET)

    def alike(self, values):
        if self.construction == LIKE_HTTP_STATUS and SIMPLE_ENUM is not None:
            return SIMPLE_ENUM(self.Base)(type("Status", (), dict(values)))
        return self.Base("Status", list(values.items()))

    def answers(self):
        """What a changed lookup of the descriptor's state gives: either name read
        on the way to the member moves the read of the target elsewhere."""
        return {"member": self.other, "name": OTHER_MEMBER}


@pytest.fixture(params=[LIKE_HTTP_STATUS, SHADOWING])
def made(request):
    return Made(request.param)


@pytest.fixture
def reads(raise_request_errors, module_globals, made):
    return Reads(raise_request_errors, module_globals, made.Status, made.trace)


@pytest.fixture
def behind_descriptor(made):
    skip_unless_descriptor(made.Status, TARGET, "an enumeration made " + made.construction)
    return made


@pytest.fixture
def map_consulted(made):
    probe = made.alike(VALUES)
    marker = Marker("probe")
    vars(probe)["_member_map_"][TARGET] = marker
    if getattr(probe, TARGET, None) is not marker:
        pytest.skip(
            "on Python %s reading a member of an enumeration made %s does not consult"
            " its member map" % (version(), made.construction)
        )
    return made


def run_changes(reads, made, prepare, steps):
    """Prepares, warms the module, makes each change in turn (comparing after
    each), undoes everything and compares again."""
    unprepared = read_with_getattr(reads.cls)
    with contextlib.ExitStack() as undo:
        for step in prepare:
            step(made, undo)
        initial = reads.warm()
        for step in steps:
            step(made, undo)
            changed = reads.compare()
    assert reads.compare().same_as(unprepared), "after the changes were undone"
    # Otherwise a member kept from before would pass unnoticed.
    assert not changed.same_as(initial), "the change does not show"


# --- the class -------------------------------------------------------------


def entry_replaced(made, undo):
    undo.enter_context(patched(made.Status, TARGET, made.other))


def entry_deleted(made, undo):
    if TARGET in vars(made.Status):  # made by shadowing before 3.11 it holds none
        undo.enter_context(patched(made.Status, TARGET))


def map_entry_rebound(made, undo):
    undo.enter_context(patched_item(vars(made.Status)["_member_map_"], TARGET, made.other))


def base_gains_it(made, undo):
    undo.enter_context(patched(made.Base, TARGET, made.other))


def mixin_gains_it(made, undo):
    undo.enter_context(patched(made.Mixin, TARGET, made.other))


CLASS_CHANGES = {
    "entry replaced": [entry_replaced],
    "entry deleted, then the member map changed": [entry_deleted, map_entry_rebound],
    "base gains the name, then the entry is deleted": [base_gains_it, entry_deleted],
    "mixin gains the name, then the entry is deleted": [mixin_gains_it, entry_deleted],
}


@pytest.mark.parametrize("steps", list(CLASS_CHANGES.values()), ids=list(CLASS_CHANGES))
def test_class_changes(reads, made, steps):
    run_changes(reads, made, [], steps)


def test_class_replaced_by_others_made_alike(reads, made, module_globals):
    reads.warm()
    for round_number in range(1, 21):
        values = {name: value + 1000 * round_number for name, value in VALUES.items()}
        reads.cls = made.alike(values)
        outcome = reads.compare()
        assert [member.value for member in outcome.values] == list(values.values())
        # Freed, so that the next class may be made where this one was.
        del outcome
        reads.cls = module_globals["HTTPStatus"] = None
        gc.collect()


# --- the metaclass ---------------------------------------------------------


def intercepting(made):
    def __getattribute__(cls, name):
        if cls is made.Status and name in VALUES:
            made.trace.append("__getattribute__ " + name)
            return made.other
        return type.__getattribute__(cls, name)

    return __getattribute__


def metaclass_property(made):
    def member(cls):
        if cls is not made.Status:
            raise AttributeError(TARGET)  # only Status is read while it is in place
        made.trace.append("metaclass property")
        return made.other

    return property(member)


def metaclass_gains_property(made, undo):
    undo.enter_context(patched(type(made.Status), TARGET, metaclass_property(made)))


def metaclass_gains_getattribute(made, undo):
    undo.enter_context(patched(type(made.Status), "__getattribute__", intercepting(made)))


def swap_metaclass(made, undo, namespace):
    meta = type(made.Status)
    swapped = type(meta)("Swapped", (meta,), namespace)
    type.__setattr__(made.Status, "__class__", swapped)
    undo.callback(type.__setattr__, made.Status, "__class__", meta)


def metaclass_swapped_for_one_with_property(made, undo):
    swap_metaclass(made, undo, {TARGET: metaclass_property(made)})


def metaclass_swapped_for_plain_subclass(made, undo):
    swap_metaclass(made, undo, {})


METACLASS_CHANGES = {
    "gains a data descriptor named like the member": [metaclass_gains_property],
    "gains __getattribute__": [metaclass_gains_getattribute],
    "swapped for a subclass with a data descriptor": [metaclass_swapped_for_one_with_property],
    "swapped for a plain subclass, which then gains __getattribute__": [
        metaclass_swapped_for_plain_subclass,
        metaclass_gains_getattribute,
    ],
}


@pytest.mark.parametrize("steps", list(METACLASS_CHANGES.values()), ids=list(METACLASS_CHANGES))
def test_metaclass_changes(reads, made, steps):
    run_changes(reads, made, [], steps)


# --- the descriptor's class ------------------------------------------------


def get_replaced(made, undo):
    original = vars(ENUM_PROPERTY)["__get__"]

    def __get__(self, instance, ownerclass=None):
        if self is made.descriptor:
            made.trace.append("replaced __get__")
            return made.other
        return original(self, instance, ownerclass)

    undo.enter_context(patched(ENUM_PROPERTY, "__get__", __get__))


def state_rebound(name, value=MISSING):
    def step(made, undo):
        answer = made.answers()[name] if value is MISSING else value
        undo.enter_context(patched(made.descriptor, name, answer))

    return step


def read_made_to_fail(made, undo):
    undo.enter_context(patched(made.descriptor, "member", None))
    undo.enter_context(patched(made.descriptor, "name", "NO_SUCH_MEMBER"))


def get_under_other_globals(made, undo):
    original = vars(ENUM_PROPERTY)["__get__"]
    copy = types.FunctionType(
        original.__code__,
        dict(original.__globals__, AttributeError=Rebound),
        original.__name__,
        original.__defaults__,
        original.__closure__,
    )
    undo.enter_context(patched(ENUM_PROPERTY, "__get__", copy))


def swapped_get(self, instance, ownerclass=None):
    # Runs as enum.property.__get__'s code, under the enum module's globals:
    # it reaches what it needs through the descriptor's class.
    answer = type(self).swapped_answers.get(id(self))
    if instance is None and answer is not None:
        value, trace = answer
        trace.append("swapped code")
        return value
    return type(self).unswapped_get(self, instance, ownerclass)


def code_swap_prepared(made, undo):
    # Before warming, so that the swap itself is the only change.
    get = vars(ENUM_PROPERTY)["__get__"]
    unswapped = types.FunctionType(
        get.__code__, get.__globals__, get.__name__, get.__defaults__, get.__closure__
    )
    answers = {id(made.descriptor): (made.other, made.trace)}
    undo.enter_context(patched(ENUM_PROPERTY, "unswapped_get", unswapped))
    undo.enter_context(patched(ENUM_PROPERTY, "swapped_answers", answers))


def code_swapped(made, undo):
    get = vars(ENUM_PROPERTY)["__get__"]
    undo.callback(setattr, get, "__code__", get.__code__)
    get.__code__ = swapped_get.__code__


def descriptor_class(which):
    return ENUM_PROPERTY if which == "enum.property" else types.DynamicClassAttribute


def gains_lookup_hook(which, hook_name):
    def step(made, undo):
        answers = made.answers()

        def hook(self, name):
            if self is made.descriptor and name in answers:
                made.trace.append(hook_name + " " + name)
                return answers[name]
            if hook_name == "__getattr__":
                raise AttributeError(name)
            return object.__getattribute__(self, name)

        undo.enter_context(patched(descriptor_class(which), hook_name, hook))

    return step


def state_removed(made, undo):
    for name in made.answers():
        undo.enter_context(patched(made.descriptor, name))


def gains_state_properties(which):
    def step(made, undo):
        for name, answer in made.answers().items():
            shadowed = vars(descriptor_class(which)).get(name, MISSING)

            def read(self, name=name, answer=answer, shadowed=shadowed):
                if self is made.descriptor:
                    made.trace.append("property " + name)
                    return answer
                state = object.__getattribute__(self, "__dict__")
                if name in state:
                    return state[name]
                if shadowed is MISSING:
                    raise AttributeError(name)
                return shadowed

            def write(self, value, name=name):
                object.__getattribute__(self, "__dict__")[name] = value

            undo.enter_context(patched(descriptor_class(which), name, property(read, write)))

    return step


def descriptor_class_swapped(with_get):
    def step(made, undo):
        namespace = {}
        if with_get:

            def __get__(self, instance, ownerclass=None):
                made.trace.append("subclass __get__")
                return made.other

            namespace["__get__"] = __get__
        made.descriptor.__class__ = type("Subclass", (ENUM_PROPERTY,), namespace)
        undo.callback(setattr, made.descriptor, "__class__", ENUM_PROPERTY)

    return step


def descriptor_subclass_gains_get(made, undo):
    def __get__(self, instance, ownerclass=None):
        made.trace.append("late __get__")
        return made.other

    type(made.descriptor).__get__ = __get__


# name: (made before warming, made after)
DESCRIPTOR_CLASS_CHANGES = {
    "__get__ replaced": ([], [get_replaced]),
    "__get__ replaced by its code under other globals, the read failing": (
        [],
        [read_made_to_fail, get_under_other_globals],
    ),
    "__get__'s __code__ swapped": ([code_swap_prepared], [code_swapped]),
    "enum.property gains __getattribute__": (
        [],
        [gains_lookup_hook("enum.property", "__getattribute__")],
    ),
    "DynamicClassAttribute gains __getattribute__": (
        [],
        [gains_lookup_hook("DynamicClassAttribute", "__getattribute__")],
    ),
    "enum.property gains __getattr__, then the state goes": (
        [],
        [gains_lookup_hook("enum.property", "__getattr__"), state_removed],
    ),
    "DynamicClassAttribute gains __getattr__, then the state goes": (
        [],
        [gains_lookup_hook("DynamicClassAttribute", "__getattr__"), state_removed],
    ),
    "enum.property gains properties named like the state": (
        [],
        [gains_state_properties("enum.property")],
    ),
    # With no member to give, the read also goes to the name.
    "DynamicClassAttribute gains properties named like the state, member None": (
        [state_rebound("member", None)],
        [gains_state_properties("DynamicClassAttribute")],
    ),
    "descriptor's class becomes a subclass with its own __get__": (
        [],
        [descriptor_class_swapped(with_get=True)],
    ),
    "descriptor's class becomes a plain subclass, which then gains __get__": (
        [],
        [descriptor_class_swapped(with_get=False), descriptor_subclass_gains_get],
    ),
}


@pytest.mark.parametrize(
    "prepare, steps",
    list(DESCRIPTOR_CLASS_CHANGES.values()),
    ids=list(DESCRIPTOR_CLASS_CHANGES),
)
def test_descriptor_class_changes(reads, behind_descriptor, prepare, steps):
    run_changes(reads, behind_descriptor, prepare, steps)


# --- the descriptor's own state --------------------------------------------


def swap_state_dict(made, undo, new):
    old = made.descriptor.__dict__
    made.descriptor.__dict__ = new
    undo.callback(setattr, made.descriptor, "__dict__", old)
    return old


def state_dict_replaced(made, undo):
    swap_state_dict(made, undo, dict(made.descriptor.__dict__, **made.answers()))


def state_dict_copied_then_old_changed(made, undo):
    old = swap_state_dict(made, undo, dict(made.descriptor.__dict__))
    for name, answer in made.answers().items():  # no longer the descriptor's: nothing shows
        undo.enter_context(patched_item(old, name, answer))


def copied_state_dict_changed(made, undo):
    for name, answer in made.answers().items():
        undo.enter_context(patched_item(made.descriptor.__dict__, name, answer))


STATE_CHANGES = {
    "member rebound, then name": [state_rebound("member"), state_rebound("name")],
    "member set to None, then name rebound": [
        state_rebound("member", None),
        state_rebound("name"),
    ],
    "__dict__ replaced": [state_dict_replaced],
    "__dict__ replaced by a copy, the old one changed, then the copy": [
        state_dict_copied_then_old_changed,
        copied_state_dict_changed,
    ],
}


@pytest.mark.parametrize("steps", list(STATE_CHANGES.values()), ids=list(STATE_CHANGES))
def test_descriptor_state_changes(reads, behind_descriptor, steps):
    run_changes(reads, behind_descriptor, [], steps)


# --- the member map --------------------------------------------------------


def map_entry_removed(made, undo):
    undo.enter_context(patched_item(vars(made.Status)["_member_map_"], TARGET))


def rebind_map(made, undo, new):
    old = vars(made.Status)["_member_map_"]
    undo.enter_context(patched(made.Status, "_member_map_", new))
    return old


def map_copied_then_old_changed(made, undo):
    old = rebind_map(made, undo, dict(vars(made.Status)["_member_map_"]))
    undo.enter_context(patched_item(old, TARGET, Marker("old map")))


def map_rebound_to_one_that_answers(made, undo):
    class AnsweringMap(dict):
        def __getitem__(self, key):
            made.trace.append("map " + key)
            return made.other if key == TARGET else dict.__getitem__(self, key)

    rebind_map(made, undo, AnsweringMap(vars(made.Status)["_member_map_"]))


def map_removed(made, undo):
    undo.enter_context(patched(made.Status, "_member_map_"))


MAP_CHANGES = {
    "entry rebound": [map_entry_rebound],
    "entry removed": [map_entry_removed],
    "rebound to a copy, the old one changed, then the copy": [
        map_copied_then_old_changed,
        map_entry_rebound,
    ],
    "rebound to a dict subclass with its own lookup": [map_rebound_to_one_that_answers],
    "removed from the class": [map_removed],
}


@pytest.mark.parametrize("steps", list(MAP_CHANGES.values()), ids=list(MAP_CHANGES))
def test_member_map_changes(reads, map_consulted, steps):
    run_changes(reads, map_consulted, [], steps)


# --- keys whose comparison runs code ---------------------------------------


class CollidingKey:
    """Hashes like a text, equals nothing, and notes each comparison."""

    def __init__(self, text, trace):
        self.text = text
        self.trace = trace

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        self.trace.append("compared with " + self.text)
        return False


def put_colliding_keys(mapping, texts, trace):
    # Ahead of the real keys, so that every lookup of one meets its twin first.
    items = list(mapping.items())
    mapping.clear()
    for text in texts:
        mapping[CollidingKey(text, trace)] = None
    mapping.update(items)


def colliding_state_keys(made, undo):
    state = made.descriptor.__dict__
    saved = dict(state)
    put_colliding_keys(state, list(made.answers()), made.trace)
    undo.callback(lambda: (state.clear(), state.update(saved)))


def colliding_map_keys(made, undo):
    member_map = vars(made.Status)["_member_map_"]
    saved = dict(member_map)
    put_colliding_keys(member_map, MEMBERS, made.trace)
    undo.callback(lambda: (member_map.clear(), member_map.update(saved)))


@pytest.mark.parametrize(
    "where, step",
    [
        ("behind_descriptor", colliding_state_keys),
        ("map_consulted", colliding_map_keys),
    ],
    ids=["in the descriptor's __dict__", "in the member map"],
)
def test_colliding_keys_are_compared_as_often_as_by_getattr(reads, request, where, step):
    made = request.getfixturevalue(where)
    initial = reads.warm()
    with contextlib.ExitStack() as undo:
        step(made, undo)
        # What the reads give stays; a kept member shows as lookups that no
        # longer meet the keys.
        assert reads.compare().same_as(initial)
        assert reads.trace, "getattr never met the colliding keys"
    assert reads.compare().same_as(initial)


# --- the real HTTPStatus ---------------------------------------------------


def call_outcome(function, *args):
    try:
        return ("returned", function(*args))
    except Exception as error:
        return ("raised", type(error), error.args)


def test_http_status_member_state_changed_and_restored(raise_request_errors, module_globals):
    from http import HTTPStatus

    row = row_for(404)
    descriptor = skip_unless_descriptor(HTTPStatus, row.member, "HTTPStatus")
    twin = getattr(load_reference("member_descriptor_twin"), "__raise_request_errors_if_present")
    reads = Reads(raise_request_errors, module_globals, HTTPStatus, [])
    calls = [(NONE_STATUS, {"error": "gone"}), (404, {"error": "gone"})]
    initial = reads.warm()
    before = [call_outcome(raise_request_errors, *args) for args in calls]
    # The 404 row's descriptor made to give the last row's member.
    last = getattr(HTTPStatus, TARGET)
    with patched(descriptor, "member", last), patched(descriptor, "name", TARGET):
        changed = reads.compare()
        assert changed.values[ROWS.index(row)] is last
        during = [call_outcome(raise_request_errors, *args) for args in calls]
        assert during == [call_outcome(twin, *args) for args in calls]
        assert during != before
    assert reads.compare().same_as(initial)
    assert [call_outcome(raise_request_errors, *args) for args in calls] == before
    assert before == [call_outcome(twin, *args) for args in calls]


# --- failing allocations ---------------------------------------------------

# Each attempt fails one allocation of one call, in a fork of a process set
# up for it (tests/member_sweep_children.py says what it must give).
SWEEP_LIMIT = 3000


@pytest.mark.cpython_only("_testcapi's allocation hooks")
@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
@pytest.mark.parametrize("change_first", [False, True], ids=["warm", "first call after a change"])
@pytest.mark.parametrize("construction", [LIKE_HTTP_STATUS, SHADOWING])
def test_failing_allocations_give_the_members_or_memory_error(construction, change_first):
    code = child_code(
        "member_sweep_children",
        "memory_sweep_main",
        MEMBERS,
        SWEEP_LIMIT,
        construction,
        change_first,
    )
    proc = run_python(code, timeout=900)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    report = json.loads(lines[-1])
    assert report["problems"] == [], proc.stderr
    assert report["points"] < SWEEP_LIMIT, "the call never stopped allocating"
