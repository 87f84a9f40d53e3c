"""What test_shortcut_soundness runs in its child processes.

Each function runs in a fresh interpreter and prints one line of JSON.
"""

import gc
import importlib
import json
import sys
import threading
import types

from support import MODULE_NAME

CLASS_NAMES = ("BadRequest", "Unauthorized", "Forbidden", "NotFound", "UnkownServerError")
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
