"""What test_shortcut_soundness runs in its child processes.

Each function runs in a fresh interpreter and prints one line of JSON.
"""

import gc
import importlib
import importlib.util
import json
import sys
import threading
import traceback
import types

from support import CLASS_NAMES, MODULE_NAME, REFERENCE_PATH, row_for

# The class the 400 calls raise, of the row that takes them.
FIRST_CLASS = row_for(400).class_name
PATHS = {"404 messages": (404, {"detail": ["Not found."]}), "500": (500, None)}
# Low enough that the deepest nesting stays well inside the thread's stack,
# sanitized builds included.
RECURSION_LIMIT = 400
STACK_SIZE = 256 * 1024 * 1024


def classes():
    module = types.ModuleType("exceptions_stand_in")
    for name in CLASS_NAMES:
        setattr(module, name, type(name, (Exception,), {}))
    return module


class Deeper:
    """A status that compares by calling the check again, one level less deep;
    at the bottom the check gets the path's own status, with an exception
    being handled or not.  Each level nests a comparison (a C-level recursion
    check) and a Python frame."""

    __hash__ = None

    def __init__(self, levels, check, path, handling):
        self.levels, self.check, self.path, self.handling = levels, check, path, handling

    def __eq__(self, other):
        status, body = PATHS[self.path]
        if self.levels:
            status = Deeper(self.levels - 1, self.check, self.path, self.handling)
        elif self.handling:
            try:
                raise KeyError("handled")
            except KeyError:
                self.check(status, body)
        self.check(status, body)
        return False


def outcome(check, path, levels, handling):
    try:
        check(Deeper(levels, check, path, handling), PATHS[path][1])
    except Exception as exc:  # noqa: BLE001 - the outcome is the data
        return [type(exc).__name__, str(exc) if isinstance(exc, RecursionError) else None]
    return ["nothing raised", None]


def recursion_outcomes():
    """{path: {kind: [outcome per depth]}} across the depth where
    RecursionError starts, for a plain class raised while nothing is being
    handled (the one-step raise) and while an exception is (the class called
    and its instance raised with PyErr_SetObject, as before)."""
    errors = importlib.import_module(MODULE_NAME)
    check = getattr(errors, "__raise_request_errors_if_present")
    namespace = vars(errors)
    report = {}

    def run():
        sys.setrecursionlimit(RECURSION_LIMIT)
        namespace["exceptions"] = classes()
        for path in PATHS:
            first = next(
                levels
                for levels in range(RECURSION_LIMIT)
                if outcome(check, path, levels, False)[0] == "RecursionError"
            )
            depths = range(max(0, first - 4), first + 4)
            report[path] = {
                kind: [outcome(check, path, levels, kind == "handling") for levels in depths]
                for kind in ("nothing handled", "handling")
            }

    threading.stack_size(STACK_SIZE)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(json.dumps(report))


class Finalized:
    """Cyclic garbage with a finalizer; inside a join's window the finalizer
    grows the body's lists, so that a join still reading their items through
    a borrowed pointer would read freed memory."""

    __slots__ = ("cycle", "lists", "seen", "window")

    def __init__(self, lists, seen, window):
        self.cycle, self.lists, self.seen, self.window = self, lists, seen, window

    def __del__(self):
        self.seen["finalizers " + self.window[0]] += 1
        if self.window[0] == "in a join":
            for messages in self.lists:
                messages.extend(["grown"] * 64)


class Counted:
    """One allocation the collector counts, and nothing else."""

    __slots__ = ()


JOIN_BODIES = {
    "few keys": lambda: {"a": ["x" * 40, "caf\u00e9"], "b": ("y",), "c": []},
    "many keys": lambda: {"k%d" % k: ["m%d" % k, "\u00e9" * k] for k in range(24)},
}
WINDOWS = ("outside", "in a join", "in the control")


def joins_under_collections(joins):
    """Exact-size joins, `joins` of each body shape, with the threshold at 1
    and, before each, the youngest generation emptied and then exactly one
    counted allocation made (the finalized garbage): any further counted
    allocation inside the call starts a collection at once (up to 3.11) or
    schedules one that runs as the call returns (from 3.12), inside the
    window either way.  gc.callbacks and the finalizer count what runs in
    each window.  The control calls a Python function that makes one counted
    allocation in the same kind of window, to show that a window sees what
    runs in it.  Prints {"callbacks <window>": n, "finalizers <window>": n,
    "wrong results": [...]}."""
    errors = importlib.import_module(MODULE_NAME)
    get = getattr(errors, "__get_error_messages")
    window = ["outside"]
    seen = {kind + " " + name: 0 for kind in ("callbacks", "finalizers") for name in WINDOWS}

    def callback(phase, info):
        if phase == "start":
            seen["callbacks " + window[0]] += 1

    wrong = []
    gc.callbacks.append(callback)
    old_threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for shape, make in JOIN_BODIES.items():
            for _ in range(joins):
                body = make()
                expected = "".join(message + " " for value in body.values() for message in value)
                lists = [value for value in body.values() if isinstance(value, list)]
                gc.collect(0)
                garbage = Finalized(lists, seen, window)
                del garbage
                window[0] = "in a join"
                result = get(body)
                window[0] = "outside"
                if type(result) is not str or result != expected:
                    wrong.append([shape, result, expected])
        make_one = Counted
        for _ in range(joins):
            gc.collect(0)
            garbage = Finalized([], seen, window)
            del garbage
            window[0] = "in the control"
            make_one()
            window[0] = "outside"
    finally:
        gc.set_threshold(*old_threshold)
        gc.callbacks.remove(callback)
    seen["wrong results"] = wrong
    print(json.dumps(seen))


# --- code run by a collection around the one-step raise --------------------------
# Up to 3.11 a collection runs at a counted allocation; its callbacks can
# change the class being called, or the instance once it is made.  Each run
# below empties the youngest generation as the body's error entry is read
# and sets the threshold to the run's: the first collection after that comes
# at one counted allocation of the class call and the raise, a different one
# for each threshold.  Its callback notes the phase it came in and makes the
# run's change.

RAISE_PHASES = ("before the tuple", "tuple made", "instance made")
THRESHOLDS = range(1, 40)


class ErrorValue:
    """The error value: the argument tuple and the instance are found by it."""

    def __repr__(self):
        return "ErrorValue()"


class Sibling(Exception):
    """Of the same layout as the classes raised, derived from none of them."""


def give_init(cls, instance):
    def __init__(self, *args):
        self.seen = "__init__"

    cls.__init__ = __init__


def give_new(cls, instance):
    def __new__(cls, *args):
        return ValueError("made by __new__")

    cls.__new__ = staticmethod(__new__)


def give_init_returning(cls, instance):
    def __init__(self, *args):
        return "a value"

    cls.__init__ = __init__


def move_to_sibling(cls, instance):
    if instance is not None:
        instance.__class__ = Sibling


def give_traceback(cls, instance):
    if instance is not None:
        try:
            raise KeyError("elsewhere")
        except KeyError as exc:
            instance.__traceback__ = exc.__traceback__


# What a collection's code makes the thread's handled exception (through
# the C API, as _testcapi offers it): the raise chains it as its context.
HANDLED_BY_A_COLLECTION = KeyError("made handled by a collection")


def make_handled(cls, instance):
    import _testcapi

    _testcapi.set_exc_info(KeyError, HANDLED_BY_A_COLLECTION, None)


def forget_handled():
    """Nothing handled again, where a run's collection left its exception."""
    if sys.exc_info()[1] is HANDLED_BY_A_COLLECTION:
        import _testcapi

        _testcapi.set_exc_info(None, None, None)


RAISE_CHANGES = {
    "an exception made handled": make_handled,
    "__init__ given": give_init,
    "__new__ given": give_new,
    "__init__ returning a value": give_init_returning,
    "instance moved to a sibling class": move_to_sibling,
    "instance given a traceback": give_traceback,
}


class ArmingBody(dict):
    """A body whose error entry, once read, arms the run's collection."""

    def __init__(self, run, **entries):
        super().__init__(**entries)
        self.run = run

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        # The free list of 1-tuples drained: the argument tuple is allocated.
        self.run["drained"] = [(number,) for number in range(2500)]
        gc.collect()
        gc.set_threshold(self.run["threshold"], 10, 10)  # three arguments: no 1-tuple freed
        self.run["armed"] = True
        return value


def raise_state(error_value):
    """(phase, the instance or None) of the raise, as the objects alive show."""
    tuple_made, instance = False, None
    for alive in gc.get_objects(0):
        if type(alive) is tuple and len(alive) == 1 and alive[0] is error_value:
            tuple_made = True
        elif isinstance(alive, BaseException) and alive.args and alive.args[0] is error_value:
            instance = alive
    return RAISE_PHASES[2 if instance is not None else 1 if tuple_made else 0], instance


def raise_outcome(exc):
    """[class name, args repr, what an __init__ noted, traceback entries,
    context repr]."""
    return [
        type(exc).__name__,
        repr(exc.args),
        getattr(exc, "seen", None),
        len(list(traceback.walk_tb(exc.__traceback__))),
        repr(exc.__context__),
    ]


def bind_stand_in_class(namespace):
    """A new plain class for the first row, bound in a stand-in `exceptions`
    of `namespace`."""
    target = type(FIRST_CLASS, (Exception,), {})
    stand_in = types.ModuleType("exceptions_stand_in")
    setattr(stand_in, FIRST_CLASS, target)
    namespace["exceptions"] = stand_in
    return target


def raise_under_callback(check, body, run, callback, held, describe, tidy):
    """(phase, outcome) of check(400, body) with `callback` on the collector
    while the run is armed: `describe(exc)` of what it raised, which `held`
    keeps alive (with its entry's frame); `tidy()` once it is over."""
    old_threshold = gc.get_threshold()
    gc.callbacks.append(callback)
    try:
        check(400, body)
    except Exception as exc:  # noqa: BLE001 - the outcome is the data
        # Disarmed first: a collection from here on would come after the
        # exception is caught, where neither side's raise is concerned.
        run["armed"] = False
        outcome = describe(exc)
        held.append(exc)
    else:
        outcome = ["nothing raised"]
    finally:
        run["armed"] = False
        gc.set_threshold(*old_threshold)
        gc.callbacks.remove(callback)
        tidy()
    return run.get("phase"), outcome


def one_raise(check, namespace, change, threshold, held):
    """(phase, outcome) of a 400 raised with the run's collection; `held`
    keeps the exception (and its entry's frame) alive."""
    target = bind_stand_in_class(namespace)
    error_value = ErrorValue()
    run = {"threshold": threshold}

    def callback(phase, info):
        if phase != "start" or not run.get("armed") or "phase" in run:
            return
        run["phase"], instance = raise_state(error_value)
        change(target, instance)

    body = ArmingBody(run, error=error_value)
    return raise_under_callback(check, body, run, callback, held, raise_outcome, forget_handled)


def outcomes_by_phase(twin_name, change, raise_once):
    """{side: {phase: [outcome, ...]}}: the outcomes of `raise_once` (as
    one_raise) with `change` made by the first collection after the error
    value is found, at each threshold, by the phase that collection came in,
    for the compiled module and a twin loaded as `twin_name`."""
    spec = importlib.util.spec_from_file_location(twin_name, REFERENCE_PATH)
    twin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(twin)
    sides = {"compiled": importlib.import_module(MODULE_NAME), "twin": twin}

    def spare():
        yield

    # Up to 3.10 a code's spare frame and the frame free list serve a new
    # frame without an allocation: the list is drained, and every raise's
    # entry frame kept in use (held), so that each entry's frame is allocated.
    frames = [spare() for _ in range(400)]
    report = {}
    for side, module in sides.items():
        namespace = vars(module)
        saved = dict(namespace)
        check = getattr(module, "__raise_request_errors_if_present")
        held = []
        by_phase = {}
        for threshold in THRESHOLDS:
            phase, outcome = raise_once(check, namespace, change, threshold, held)
            if phase is not None and outcome not in by_phase.setdefault(phase, []):
                by_phase[phase].append(outcome)
        namespace.update(saved)
        report[side] = by_phase
    del frames
    return report


def raise_under_collections(change_name):
    """The outcomes of the raise under RAISE_CHANGES[change_name], printed
    as outcomes_by_phase gives them."""
    report = outcomes_by_phase("shortcut_collection_twin", RAISE_CHANGES[change_name], one_raise)
    print(json.dumps(report))


# --- what the class call lets go before the raise ---------------------------------
# The class call's caller drops its references to the arguments (and the
# call drops its argument tuple) as the call returns, before the raise reads
# the instance.  An __init__ given by a collection inside the class call can
# leave the error value held by those references alone; its finalizer then
# runs before the raise, and can change the instance it is about to raise.


class ReleasedValue:
    """An error value made for one raise and held by the call alone; its
    finalizer makes the run's change to the instance the __init__ noted."""

    def __init__(self, run):
        self.run = run

    def __repr__(self):
        return "ReleasedValue()"

    def __del__(self):
        for instance in self.run["instances"]:
            self.run["change"](None, instance)


class ReleasingBody(dict):
    """A body whose error entry is a new ReleasedValue each time it is read;
    the read arms the run's collection, as ArmingBody's does."""

    def __init__(self, run):
        super().__init__(error=None)
        self.run = run

    def __getitem__(self, key):
        self.run["drained"] = [(number,) for number in range(2500)]
        gc.collect()
        gc.set_threshold(self.run["threshold"], 10, 10)
        self.run["armed"] = True
        return ReleasedValue(self.run)


def released_raise_state(target):
    """The phase of the raise of `target`, as the objects alive show."""
    tuple_made = instance_made = False
    for alive in gc.get_objects(0):
        if type(alive) is tuple and len(alive) == 1 and type(alive[0]) is ReleasedValue:
            tuple_made = True
        elif type(alive) is target:
            instance_made = True
    return RAISE_PHASES[2 if instance_made else 1 if tuple_made else 0]


def released_raise(check, namespace, change, threshold, held):
    """(phase, outcome) of a 400 raised with the run's collection, which
    gives the class an __init__ that lets go of the args and notes the
    instance; the error value's finalizer then makes `change` to it."""
    target = bind_stand_in_class(namespace)
    run = {"threshold": threshold, "instances": [], "change": change}

    def __init__(self, *args):
        run["instances"].append(self)
        self.args = ()

    def callback(phase, info):
        if phase != "start" or not run.get("armed") or "phase" in run:
            return
        run["phase"] = released_raise_state(target)
        target.__init__ = __init__

    def describe(exc):
        return raise_outcome(exc) + [
            [type(noted).__name__ for noted in run["instances"]],
            [noted is exc for noted in run["instances"]],
        ]

    def tidy():
        run["instances"] = []

    return raise_under_callback(check, ReleasingBody(run), run, callback, held, describe, tidy)


RELEASE_CHANGES = {
    "instance moved to a sibling class": move_to_sibling,
    "instance given a traceback": give_traceback,
}


def released_value_under_collections(change_name):
    """The outcomes, as outcomes_by_phase gives them, of a raise whose error
    value is let go by the class call, and whose finalizer changes the
    instance."""
    report = outcomes_by_phase(
        "shortcut_release_twin", RELEASE_CHANGES[change_name], released_raise
    )
    print(json.dumps(report))
