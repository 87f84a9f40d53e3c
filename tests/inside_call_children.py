"""What test_code_inside_calls runs in its child processes.

Code runs inside a call wherever the interpreter lets it: up to 3.11 at a
collection that one of the call's allocations starts (gc.callbacks run
there), from 3.12 while a watched dict is being changed (a dict watcher
that fails has its error reported to sys.unraisablehook, before the store
lands).  There a hook changes what the call relies on -- the exception
class's __init__ or __new__, a global, a member of the status class, a
member's class -- and, inside a change's own notification, calls the
module again.  Each `*_main` function runs its case on the compiled module
and on a fresh copy of the pure-Python twin, one after the other and in the
same way, and prints one line "RESULT <json>" for the parent to compare.
"""

import enum
import gc
import http
import importlib
import json
import sys
import types
import weakref

import conftest
from support import (
    CLASS_NAMES,
    ENUM_PROPERTY,
    FALLBACK_ROW,
    GET_NAME,
    MEMBERS,
    MESSAGES,
    MODULE_NAME,
    NONE_STATUS,
    RAISE_NAME,
    REFERENCE_PATH,
    ROW_STATUSES,
    SOURCE_PATH,
    row_for,
    short_entries,
)

# (PyPy's collector has no thresholds; its cases are CPython's only.)
DEFAULT_THRESHOLD = gc.get_threshold() if hasattr(gc, "get_threshold") else None
# The values of the members the check reads, as the http module has them,
# and the same values one member on (another order for a rebound class).
VALUES = {name: getattr(http.HTTPStatus, name).value for name in MEMBERS}
ROTATED = dict(zip(MEMBERS, MEMBERS[1:] + MEMBERS[:1]))
ROTATED = {name: VALUES[ROTATED[name]] for name in MEMBERS}
# Where the enum module has it, the way the http module makes HTTPStatus.
SIMPLE_ENUM = getattr(enum, "_simple_enum", None)
EXTRACTED = "extracted by a stand-in"
NOT_AN_EXCEPTION = 7
# In place of the text of the TypeError for raising an object that is no
# exception: the module has its own text there, the interpreter another.
NO_EXCEPTION = "<raising an object that is no exception>"
TICK_NAME = "inside_call_tick"
WARM_CALLS = 3
# More points than any call here reaches: a sweep that gets there is a fault.
POINT_LIMIT = 500
LEAK_WARM_ROUNDS = 2
LEAK_ROUNDS = 5
PUSH_ROUNDS = range(10)


def report(**values):
    print("RESULT", json.dumps(values), flush=True)


# --- the two implementations --------------------------------------------------------


class Side:
    """One implementation: its namespace as loaded and its two functions."""

    def __init__(self, name, module, filename):
        self.name = name
        self.ns = vars(module)
        self.saved = dict(self.ns)
        self.functions = {RAISE_NAME: self.ns[RAISE_NAME], GET_NAME: self.ns[GET_NAME]}
        self.filename = filename
        self.no_exception_text = self.text_for_a_raised_non_exception()

    def text_for_a_raised_non_exception(self):
        """The text of this side's TypeError when a class call returns no exception."""
        self.ns["exceptions"] = types.SimpleNamespace(
            **{FALLBACK_ROW.class_name: lambda text: NOT_AN_EXCEPTION}
        )
        try:
            self.functions[RAISE_NAME](ROW_STATUSES[-1], None)
        except TypeError as exc:
            return str(exc)
        finally:
            self.restore()
        raise AssertionError("a class call that returns no exception raised nothing")

    def restore(self):
        for key in list(self.ns):
            if key not in self.saved:
                del self.ns[key]
        self.ns.update(self.saved)

    def refill(self):
        """Every read site and the status table filled again from the
        namespace as loaded, so that nothing of a run stays kept: every
        row's raise, and the walk past every row."""
        self.restore()
        for status in (NONE_STATUS, *ROW_STATUSES):
            outcome_of(self.functions[RAISE_NAME], (status, MESSAGES))
        outcome_of(self.functions[GET_NAME], (MESSAGES,))


def sides():
    module = importlib.import_module(MODULE_NAME)
    twin = conftest.load_reference("inside_call_twin")
    return [Side("module", module, SOURCE_PATH), Side("twin", twin, REFERENCE_PATH)]


def outcome_of(function, args):
    """(True, result) or (False, what was raised)."""
    try:
        return True, function(*args)
    except:  # noqa: E722 - a raised object that is no exception is an answer too
        return False, sys.exc_info()[1]


def class_name(cls):
    return "%s.%s" % (cls.__module__, cls.__qualname__)


def picture(side, returned, value):
    """How a call ended, as data: what it returned, or the raised object's
    class, args (the no-exception TypeError's as NO_EXCEPTION), the
    attributes set on it and the side's traceback entries."""
    if returned:
        return ["returned", class_name(type(value)), repr(value)]
    if not isinstance(value, BaseException):
        return ["not an exception", class_name(type(value)), repr(value)]
    args = repr(value.args)
    if type(value) is TypeError and str(value) == side.no_exception_text:
        args = NO_EXCEPTION
    added = sorted([name, repr(item)] for name, item in vars(value).items())
    return [class_name(type(value)), args, added, short_entries(value, side.filename)]


# --- stand-ins ------------------------------------------------------------------------


def status_class(values, base=enum.IntEnum, name="HTTPStatus"):
    """An enumeration of `values` made the way the http module makes HTTPStatus."""
    if SIMPLE_ENUM is not None:
        return SIMPLE_ENUM(base)(type(name, (), dict(values)))
    return base(name, list(values.items()))


def exception_module(tag):
    """A module of the classes the rows raise, each new."""
    module = types.ModuleType("standin_" + tag)
    base = type("VelmoError", (Exception,), {"__module__": module.__name__})
    for name in CLASS_NAMES:
        setattr(module, name, type(name, (base,), {"__module__": module.__name__}))
    return module


class OtherError(Exception):
    """What a __new__ given to a row's class returns instead of an instance of it."""


class EqualsNothing(enum.IntEnum):
    """A base whose members equal nothing: the class a member is moved to."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = enum.IntEnum.__hash__


def noting_init(self, *args):
    Exception.__init__(self, *args)
    self.seen = "__init__"


def new_returning_no_exception(cls, *args):
    return NOT_AN_EXCEPTION


def new_returning_another_class(cls, *args):
    return OtherError(*args)


def rebound_extraction(response_data):
    return "rebound extraction"


# (name, weak reference) of every object a run made or raised: all must be
# gone once the runs are over and the sites refilled.
KEPT = []


def keep(name, obj):
    KEPT.append((name, weakref.ref(obj)))
    return obj


# --- what the calls walk ----------------------------------------------------------


class TickingStatus(int):
    """A status whose comparisons first change a watched dictionary."""

    def __eq__(self, other):
        SCHEDULE.tick()
        return int.__eq__(self, other)

    def __ne__(self, other):
        SCHEDULE.tick()
        return int.__ne__(self, other)

    __hash__ = int.__hash__
    __repr__ = int.__repr__


class TickingBody:
    """A body that is no dict, each of whose operations first changes a watched dictionary."""

    def __init__(self, entries):
        self.entries = entries

    def __contains__(self, key):
        SCHEDULE.tick()
        return key in self.entries

    def __getitem__(self, key):
        SCHEDULE.tick()
        return self.entries[key]

    def keys(self):
        SCHEDULE.tick()
        return list(self.entries)


class ErrorValue:
    """The value under a body's "error" key: the very object the raised
    exception holds, which nothing may keep once the runs are over."""

    def __repr__(self):
        return "ErrorValue()"


ERROR_VALUE = object()  # in a path's body: a new ErrorValue for each run


class Path:
    """One way through a function: its status and body, and of the row it
    ends in: the member, a value there that changes the ending, the
    exception class and whether its raise extracts the body's messages."""

    def __init__(self, function, status, body):
        self.function = function
        self.status = status
        self.body = body
        # The row the status ends in: the one that raises for it, else the
        # last (not equal to its member).
        row = row_for(status) or FALLBACK_ROW
        self.member = row.member
        self.exception_class = row.class_name
        self.extracts = row.extracts_messages
        # A value that changes the ending: the last row tests "not equal",
        # so its member set to the status ends the walk there; another row's
        # member set to another row's value no longer equals the status.
        last = row is FALLBACK_ROW
        self.replacement = (
            status if last and status != VALUES[self.member] else ROTATED[self.member]
        )

    def arguments(self):
        """(plain arguments, ticking arguments), made for one run; each
        object of the run's own kept weakly."""
        body = self.body
        if body is not None:
            body = {
                key: keep("error value", ErrorValue()) if value is ERROR_VALUE else value
                for key, value in body.items()
            }
        if self.function == GET_NAME:
            return (body,), (keep("ticking body", TickingBody(body)),)
        if body is None:
            return (self.status, body), (TickingStatus(self.status), body)
        return (self.status, body), (self.status, keep("ticking body", TickingBody(body)))


PATHS = {
    "200": Path(RAISE_NAME, 200, None),
    "400 error entry": Path(RAISE_NAME, 400, {"error": ERROR_VALUE}),
    "404": Path(RAISE_NAME, 404, MESSAGES),
    "500": Path(RAISE_NAME, 500, None),
    # Called directly: no row; the changes of a row act on the last one's.
    "extraction": Path(GET_NAME, None, MESSAGES),
}


# --- one run's objects ----------------------------------------------------------------


class World:
    """The stand-ins of one run, bound in one side's namespace; `close`
    undoes every change."""

    def __init__(self, side, path, watch):
        self.side = side
        self.path = path
        self.watch = watch
        self.undo = []
        self.plain, self.ticking = path.arguments()
        self.exceptions = self.watched(keep("exceptions module", exception_module("first")))
        self.status = self.watched(keep("status class", status_class(VALUES)))
        for name in CLASS_NAMES:
            keep("exception class", getattr(self.exceptions, name))
        side.ns["exceptions"] = self.exceptions
        side.ns["HTTPStatus"] = self.status

    def watched(self, obj):
        """`obj`, with the dictionaries the module may keep reads of -- a
        module's, a class's member descriptors' -- watched by the failing
        watcher, if there is one."""
        if self.watch is not None:
            if isinstance(obj, type):
                for entry in list(vars(obj).values()):
                    if isinstance(entry, ENUM_PROPERTY):
                        self.watch(vars(entry))
            else:
                self.watch(vars(obj))
        return obj

    def raw_call(self, plain=True):
        function = self.side.functions[self.path.function]
        return outcome_of(function, self.plain if plain else self.ticking)

    def picture(self, ended):
        returned, value = ended
        if not returned and type(value).__weakrefoffset__:
            keep("raised exception", value)
        return picture(self.side, returned, value)

    def call(self, plain=True):
        return self.picture(self.raw_call(plain))

    def put(self, owner, name, value, setter=type.__setattr__, deleter=type.__delattr__):
        """owner.name = value (its own entry), undone by close."""
        saved = vars(owner).get(name, MISSING)
        setter(owner, name, value)
        if saved is MISSING:
            self.undo.append(lambda: deleter(owner, name))
        else:
            self.undo.append(lambda: setter(owner, name, saved))

    def bind(self, name, value):
        saved = self.side.ns[name]
        self.side.ns[name] = value
        self.undo.append(lambda: self.side.ns.__setitem__(name, saved))

    def row_class(self):
        return getattr(self.exceptions, self.path.exception_class)

    def undo_changes(self):
        while self.undo:
            self.undo.pop()()

    def close(self):
        self.undo_changes()
        self.side.restore()


MISSING = object()


# --- the changes ------------------------------------------------------------------------


def give_init(world):
    world.put(world.row_class(), "__init__", noting_init)


def give_new_returning_no_exception(world):
    world.put(world.row_class(), "__new__", staticmethod(new_returning_no_exception))


def give_new_returning_another_class(world):
    world.put(world.row_class(), "__new__", staticmethod(new_returning_another_class))


def rebind_exceptions(world):
    world.bind("exceptions", world.watched(keep("exceptions module", exception_module("rebound"))))


def rebind_status(world):
    world.bind("HTTPStatus", world.watched(keep("status class", status_class(ROTATED))))


def rebind_extraction(world):
    world.bind(GET_NAME, rebound_extraction)


def rebind_class_in_exceptions(world):
    name = world.path.exception_class
    other = keep("exception class", type(name, (Exception,), {"__module__": "standin_rebound"}))
    saved = getattr(world.exceptions, name)
    setattr(world.exceptions, name, other)
    world.undo.append(lambda: setattr(world.exceptions, name, saved))


def replace_member(world):
    world.put(world.status, world.path.member, world.path.replacement)


def rebind_descriptor_member(world):
    entry = vars(world.status)[world.path.member]
    other = getattr(world.status, MEMBERS[0] if world.path.member != MEMBERS[0] else MEMBERS[-1])
    world.put(entry, "member", other, object.__setattr__, object.__delattr__)


def move_member_to_another_class(world):
    member = getattr(world.status, world.path.member)
    other = keep("member's new class", status_class({"SPARE": 1}, EqualsNothing, "Other"))
    member.__class__ = other
    world.undo.append(lambda: setattr(member, "__class__", world.status))


# name -> the change; the parent's table names the same.
CHANGES = {
    "__init__ given to the row class": give_init,
    "__new__ returning no exception given to the row class": give_new_returning_no_exception,
    "__new__ returning another exception given to the row class": give_new_returning_another_class,
    "exceptions rebound": rebind_exceptions,
    "HTTPStatus rebound": rebind_status,
    "__get_error_messages rebound": rebind_extraction,
    "the row class rebound in the exceptions module": rebind_class_in_exceptions,
    "the row member replaced in the status class": replace_member,
    "the member behind the row member descriptor rebound": rebind_descriptor_member,
    "the row member moved to another class": move_member_to_another_class,
}


def refusal(change):
    """Why the interpreter (or the enum module) gives `change` nothing to
    act on, tried on a scratch class; None where it can be made."""
    status = status_class(VALUES)
    first, last = (getattr(status, name) for name in (MEMBERS[0], MEMBERS[-1]))
    if change is rebind_descriptor_member:
        entry = vars(status)[MEMBERS[0]]
        if not isinstance(entry, ENUM_PROPERTY):
            return "the status class's dictionary holds the member itself, not a descriptor"
        object.__setattr__(entry, "member", last)
        if getattr(status, MEMBERS[0]) is not last:
            return "the member descriptor's __get__ does not return its `member` attribute"
    if change is move_member_to_another_class:
        try:
            first.__class__ = status_class({"SPARE": 1}, EqualsNothing, "Other")
        except TypeError as refused:
            return "Python refuses: %s" % refused
    return None


# --- where code runs inside a call ---------------------------------------------------


class Schedule:
    """What the hooks do while a call runs: at the k-th point, the change;
    inside the change's own notifications, a call of the module."""

    def __init__(self):
        self.armed = False
        self.world = None
        self.change = None
        self.k = 0
        self.points = 0
        self.fired = False
        self.busy = False
        self.inner = []
        self.ticks = 0
        self.pushers = []

    def start(self, world, change, k):
        self.world, self.change, self.k = world, change, k
        self.points, self.fired, self.busy, self.inner = 0, False, False, []
        self.armed = True

    def stop(self):
        self.armed = False
        del self.pushers[:]

    def point(self):
        if not self.armed or self.busy:
            return
        self.points += 1
        if self.points == self.k:
            self.busy = True
            try:
                self.change(self.world)
                self.fired = True
            finally:
                self.busy = False

    def inside_change(self):
        """A notification of the change's own store: the module called in
        its window (a plain call, which changes nothing itself)."""
        if not (self.armed and self.busy) or self.change is None:
            return
        self.change, change = None, self.change
        try:
            self.inner.append(self.world.call())
        finally:
            self.change = change

    def tick(self):
        # A change of the namespace, which the module watches.
        if self.world is not None:
            self.ticks += 1
            self.world.side.ns[TICK_NAME] = self.ticks


SCHEDULE = Schedule()


def on_collection(phase, info):
    if phase == "start":
        SCHEDULE.point()
    elif SCHEDULE.armed:
        # The young generation's count starts again at 0, and a collection
        # needs it past the threshold of 1; this very callback, and a
        # change made at the start, may have put small tuples back on their
        # free lists.  Both undone at once: small tuples taken off again,
        # each a tracked object that counts towards the next collection, so
        # that the next allocation of a tracked object collects too (a few
        # frees between allocations bring the count down again).
        SCHEDULE.pushers.extend([(n,) for n in PUSH_ROUNDS])
        SCHEDULE.pushers.extend([(n, n) for n in PUSH_ROUNDS])


def on_unraisable(unraisable):
    if SCHEDULE.busy:
        SCHEDULE.inside_change()
    else:
        SCHEDULE.point()


class Collections:
    """Points: each collection started during the call (up to 3.11 an
    allocation of a tracked object starts one), with the threshold at 1 and
    the free lists of small tuples, lists, dicts and bound methods emptied,
    so that those allocations collect too."""

    ticking = False
    watch = None

    def __init__(self):
        gc.callbacks.append(on_collection)

    def begin(self):
        pass

    def end(self):
        pass

    def armed_call(self, world, change, k):
        gc.collect()
        # As Armed.arm: the first allocation of a tracked object collects.
        gc.disable()
        gc.set_threshold(1)
        held = drain()
        SCHEDULE.start(world, change, k)
        gc.enable()
        try:
            ended = world.raw_call(plain=True)
        finally:
            SCHEDULE.stop()
            gc.set_threshold(*DEFAULT_THRESHOLD)
            del held[:]
        return world.picture(ended)

    def close(self):
        gc.callbacks.remove(on_collection)


class Notifications:
    """Points: each change of a watched dictionary during the call, which
    the call's own objects (a ticking body or status) make; a dict watcher
    that fails, added after the module's, has its error reported to
    sys.unraisablehook between the module's watcher and the store."""

    ticking = True

    def __init__(self, kind):
        import _testcapi

        self.testcapi = _testcapi
        self.watcher = _testcapi.add_dict_watcher(kind)
        sys.unraisablehook = on_unraisable

    def watch(self, namespace):
        self.testcapi.watch_dict(self.watcher, namespace)

    def begin(self):
        # Collections would free watched dicts at times of their own.
        gc.disable()

    def end(self):
        gc.enable()

    def armed_call(self, world, change, k):
        SCHEDULE.start(world, change, k)
        try:
            ended = world.raw_call(plain=False)
        finally:
            SCHEDULE.stop()
        return world.picture(ended)

    def close(self):
        self.testcapi.clear_dict_watcher(self.watcher)
        sys.unraisablehook = sys.__unraisablehook__


def drain():
    """Small tuples, lists, dicts and bound methods come from free lists,
    whose allocations never collect: taken out (and held), so that those
    collect too.  The 1-tuples go last, built by the eval loop itself from
    no closure: a call with one argument through a tuple, or a closure's
    cell tuple, would be freed back onto their free list."""
    held = []
    rounds = range(2100)
    held.extend([held.append for _ in range(300)])
    held.extend([[] for _ in range(100)])
    held.extend([{} for _ in range(100)])
    held.extend([(n, n, n) for n in rounds])
    held.extend([(n, n) for n in rounds])
    held.extend([(n,) for n in rounds])
    return held


def failing_watcher_kind():
    """The kind of _testcapi's test dict watchers whose callback fails
    (asked: a scratch dict changed under each kind); None if none does."""
    import _testcapi

    reported = []
    sys.unraisablehook = reported.append
    try:
        for kind in range(3):
            watcher = _testcapi.add_dict_watcher(kind)
            scratch = {}
            _testcapi.watch_dict(watcher, scratch)
            scratch["key"] = None
            _testcapi.unwatch_dict(watcher, scratch)
            _testcapi.clear_dict_watcher(watcher)
            if reported:
                return kind
    finally:
        sys.unraisablehook = sys.__unraisablehook__
    return None


def mechanism_named(name):
    if name == "collection":
        return Collections()
    kind = failing_watcher_kind()
    return None if kind is None else Notifications(kind)


# --- the sweep ---------------------------------------------------------------------------

BEFORE = "before"
UNCHANGED = "unchanged"


def run(side, path, change, mechanism, when):
    """One call of the path with `change` made `when`: before it, never, or
    at the k-th point inside it.  How the call and the calls after it ended."""
    # No garbage of earlier runs is left to be freed during this one: a
    # watched dict freed by a collection tells the watchers too, at a time
    # no schedule fixes.
    gc.collect()
    mechanism.begin()
    world = SCHEDULE.world = World(side, path, mechanism.watch)
    try:
        for _ in range(WARM_CALLS):
            world.call(plain=True)
            world.call(plain=not mechanism.ticking)
        if when == BEFORE:
            change(world)
        k = when if isinstance(when, int) else 0
        outer = mechanism.armed_call(world, change, k)
        record = {
            "fired": when == BEFORE or SCHEDULE.fired,
            "points": SCHEDULE.points,
            "outer": outer,
            "inner": list(SCHEDULE.inner),
            # The change in place (if made), with every store landed.
            "after": [world.call(), world.call()],
        }
        world.undo_changes()
        record["undone"] = world.call()
        return record
    finally:
        world.close()
        mechanism.end()


def sweep(side, path, change, mechanism):
    """Runs unchanged, changed before, then changed at each point k = 1, 2,
    ... until a call reaches no k-th point."""
    runs = {UNCHANGED: run(side, path, change, mechanism, UNCHANGED)}
    runs[BEFORE] = run(side, path, change, mechanism, BEFORE)
    at_points = []
    for k in range(1, POINT_LIMIT + 1):
        record = run(side, path, change, mechanism, k)
        if not record["fired"]:
            break
        at_points.append(record)
    runs["points"] = at_points
    return runs


def left_alive(side):
    """What of the runs' objects is still alive once the sites are refilled."""
    SCHEDULE.world = None
    side.refill()
    gc.collect()
    alive = sorted({name for name, ref in KEPT if ref() is not None})
    del KEPT[:]
    return alive


def shared_objects(side):
    """What every run passes on and nothing may keep: the text the side
    raises its server error with, the message lists and their texts."""
    returned, raised = outcome_of(side.functions[RAISE_NAME], (ROW_STATUSES[-1], None))
    assert not returned
    shared = [raised.args[0]]
    del raised
    for messages in MESSAGES.values():
        shared.append(messages)
        shared.extend(messages)
    return shared


def sweep_main(path_name, change_name, mechanism_name):
    path, change = PATHS[path_name], CHANGES[change_name]
    refused = refusal(change)
    if refused is not None:
        report(refused=refused)
        return
    all_sides = sides()
    mechanism = mechanism_named(mechanism_name)
    if mechanism is None:
        report(refused="no test dict watcher of _testcapi fails")
        return
    gc.freeze()  # what the imports made: not walked by every collection
    results = {}
    try:
        for side in all_sides:
            if mechanism.watch is not None:
                mechanism.watch(side.ns)
        for side in all_sides:
            result = results[side.name] = sweep(side, path, change, mechanism)
            result["alive"] = left_alive(side)
            if side.name == "module":
                # Whole sweeps again, the allocated blocks and the references
                # to shared objects counted after each but the first ones
                # (which fill what the interpreter caches).
                shared = shared_objects(side)
                result["blocks"], result["references"] = [], []
                for round_number in range(LEAK_WARM_ROUNDS + LEAK_ROUNDS):
                    sweep(side, path, change, mechanism)
                    left_alive(side)
                    if round_number >= LEAK_WARM_ROUNDS:
                        result["blocks"].append(sys.getallocatedblocks())
                        result["references"].append([sys.getrefcount(obj) for obj in shared])
                del shared[:]
    finally:
        mechanism.close()
    report(**results)


# --- the regressions ---------------------------------------------------------------------


def arming_exceptions(name, cls, arm):
    """An `exceptions` whose class `name` is read through Python code (a
    property), which arms the hook as it hands the class out."""

    def read(self):
        arm()
        return cls

    return type("ArmingExceptions", (), {name: property(read)})()


class Armed:
    """The change made at the first collection after `arm`."""

    def __init__(self):
        self.world = None
        self.change = None
        self.armed = False
        self.fired = False
        self.held = []

    def arm(self):
        # The free lists emptied and the young generation's count pushed
        # past the threshold with the collector off: the next allocation of
        # a tracked object, the first after this, collects.
        # (Setting the threshold takes a tuple and frees it: done first.)
        gc.disable()
        gc.set_threshold(1)
        self.held = drain()
        self.armed = True
        gc.enable()

    def on_collection(self, phase, info):
        if phase == "start" and self.armed:
            self.armed = False
            self.change(self.world)
            self.fired = True


def class_change_main(path_name, change_name):
    """The change made to the row's class at the first collection after
    the last Python code before the class call (the extraction's stand-in
    on 404, the read of the class on 500): how the call ends, and how it
    ends with nothing changed there."""
    path, change = PATHS[path_name], CHANGES[change_name]
    results = {}
    armed = Armed()
    gc.callbacks.append(armed.on_collection)
    try:
        for side in sides():
            results[side.name] = {
                "unchanged": armed_class_call(side, path, armed, lambda world: None),
                "changed": armed_class_call(side, path, armed, change),
            }
    finally:
        gc.callbacks.remove(armed.on_collection)
    report(**results)


def armed_class_call(side, path, armed, change):
    world = World(side, path, None)
    try:
        if not path.extracts:
            side.ns["exceptions"] = arming_exceptions(
                path.exception_class, world.row_class(), armed.arm
            )
        else:

            def stand_in(response_data):
                armed.arm()
                return EXTRACTED

            side.ns[GET_NAME] = stand_in
        armed.world, armed.change, armed.fired = world, change, False
        try:
            ended = world.raw_call()
        finally:
            armed.armed = False
            gc.set_threshold(*DEFAULT_THRESHOLD)
            del armed.held[:]
        return {"fired": armed.fired, "outcome": world.picture(ended)}
    finally:
        world.close()


def stale_read_main(change_name):
    """After warm-up, a change made between calls, with the module called
    once inside the change's own notification (before its store lands);
    then two calls."""
    path, change = PATHS["404"], CHANGES[change_name]
    refused = refusal(change)
    if refused is not None:
        report(refused=refused)
        return
    all_sides = sides()
    mechanism = mechanism_named("notification")
    if mechanism is None:
        report(refused="no test dict watcher of _testcapi fails")
        return
    results = {}
    try:
        for side in all_sides:
            gc.collect()
            mechanism.begin()
            mechanism.watch(side.ns)
            world = SCHEDULE.world = World(side, path, mechanism.watch)
            before = [world.call() for _ in range(WARM_CALLS)]
            # The change's own notifications are the only ones while armed.
            SCHEDULE.start(world, change, 1)
            try:
                SCHEDULE.point()
            finally:
                SCHEDULE.stop()
            results[side.name] = {
                "fired": SCHEDULE.fired,
                "before": before[-1],
                "inner": list(SCHEDULE.inner),
                "after": [world.call(), world.call()],
            }
            world.close()
            mechanism.end()
    finally:
        mechanism.close()
    report(**results)
