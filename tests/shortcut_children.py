"""What test_shortcut_soundness runs in its child processes.

Each function runs in a fresh interpreter and prints one line of JSON.
"""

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
