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


class Meta(type):
    pass


def classes(kind):
    module = types.ModuleType("exceptions_stand_in")
    for name in CLASS_NAMES:
        maker = Meta if kind == "metaclass" else type
        setattr(module, name, maker(name, (Exception,), {}))
    return module


class Deeper:
    """A status that compares by calling the check again, one level less deep;
    at the bottom the check gets the path's own status.  Each level nests a
    comparison (a C-level recursion check) and a Python frame."""

    __hash__ = None

    def __init__(self, levels, check, path):
        self.levels, self.check, self.path = levels, check, path

    def __eq__(self, other):
        status, body = PATHS[self.path]
        if self.levels:
            status = Deeper(self.levels - 1, self.check, self.path)
        self.check(status, body)
        return False


def outcome(check, path, levels):
    try:
        check(Deeper(levels, check, path), PATHS[path][1])
    except Exception as exc:  # noqa: BLE001 - the outcome is the data
        return [type(exc).__name__, str(exc) if isinstance(exc, RecursionError) else None]
    return ["nothing raised", None]


def recursion_outcomes():
    """{path: {kind: [outcome per depth]}} across the depth where
    RecursionError starts."""
    errors = importlib.import_module(MODULE_NAME)
    check = getattr(errors, "__raise_request_errors_if_present")
    namespace = vars(errors)
    report = {}

    def run():
        sys.setrecursionlimit(RECURSION_LIMIT)
        for path in PATHS:
            namespace["exceptions"] = classes("plain")
            first = next(
                levels
                for levels in range(RECURSION_LIMIT)
                if outcome(check, path, levels)[0] == "RecursionError"
            )
            report[path] = {}
            for kind in ("plain", "metaclass"):
                namespace["exceptions"] = classes(kind)
                depths = range(max(0, first - 4), first + 4)
                report[path][kind] = [outcome(check, path, levels) for levels in depths]

    threading.stack_size(STACK_SIZE)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(json.dumps(report))
