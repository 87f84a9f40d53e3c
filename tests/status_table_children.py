"""What test_status_table_soundness runs in its child processes.

Each `*_main` function runs its case on the compiled module and on a fresh
copy of the pure-Python twin, one after the other and in the same way, and
prints one line of JSON for the parent to compare.
"""

import gc
import http
import importlib
import json
import sys
import threading
import types

import conftest
from support import (
    MESSAGES,
    MODULE_NAME,
    NONE_STATUS,
    REFERENCE_PATH,
    ROW_STATUSES,
    SOURCE_PATH,
    row_for,
    stand_in_members,
    traceback_entries,
)

RAISE_NAME = "__raise_request_errors_if_present"
# The status that returns None, then one status of each row.
STATUSES = [NONE_STATUS, *ROW_STATUSES]
VALUES = stand_in_members()
# The member the cases change: the 404 row's, moved to 410.
CHANGED = row_for(404).member


def sides():
    """(name, namespace, check, file its traceback entries name) of each implementation."""
    errors = importlib.import_module(MODULE_NAME)
    twin = conftest.load_reference("status_table_twin")
    return [
        ("module", vars(errors), getattr(errors, RAISE_NAME), SOURCE_PATH),
        ("twin", vars(twin), getattr(twin, RAISE_NAME), REFERENCE_PATH),
    ]


def body_for(status):
    return None if status == NONE_STATUS else MESSAGES


def summary(exc, filename):
    """How a call ended, as data: type, args and the entries' (function, line)."""
    entries = [[name.rpartition(".")[2], line] for name, line in traceback_entries(exc, filename)]
    return [type(exc).__name__, repr(exc.args), entries]


def outcome(check, status, filename):
    try:
        return ["returned", repr(check(status, body_for(status)))]
    except Exception as exc:  # noqa: BLE001 - every ending is an answer here
        return summary(exc, filename)


def churn():
    """Objects of many sizes made and dropped, so freed memory is reused."""
    junk = [[None] * (n % 7) for n in range(20000)]
    junk += [types.SimpleNamespace(n=n) for n in range(2000)]
    del junk
    gc.collect()


# --- re-entry from a finalizer -----------------------------------------------------


def reentry(case, namespace, check, filename):
    """Warms the check over an HTTPStatus of the case's making, then lets the
    last reference to a kept object go (as far as the namespace and the
    class know) and calls on.  The object's finalizer calls the check for a
    few statuses; its outcomes are `inner`, the calls' own `outer`."""
    inner = []
    armed = [False]

    def finalize():
        if armed[0]:
            inner.append([outcome(check, status, filename) for status in (200, 404, 500, 410)])

    class Code(int):
        """A member value whose release calls the check."""

        def __del__(self):
            finalize()

    class Holder:
        """An object bound as HTTPStatus, whose release calls the check."""

        def __init__(self, values):
            vars(self).update(values)

        def __del__(self):
            finalize()

    class DyingMeta(type):
        def __del__(cls):
            finalize()

    def new_class(values):
        return DyingMeta("HTTPStatus", (), {name: Code(value) for name, value in values.items()})

    changed = stand_in_members({CHANGED: 410})
    if case == "member freed":
        namespace["HTTPStatus"] = new_class(VALUES)
    elif case == "holder freed":
        namespace["HTTPStatus"] = Holder(VALUES)
    else:
        namespace["HTTPStatus"] = new_class(VALUES)
    outer = []
    for _ in range(3):
        outer.append([outcome(check, status, filename) for status in STATUSES])
    armed[0] = True
    # Held here while the change is made, so that the twin's finalizer runs
    # once the change is complete, not in the middle of it (a class's type
    # cache may still serve the old member there); the module's runs here
    # too, or in its next call if it kept a reference of its own.
    if case == "member freed":
        held = [vars(namespace["HTTPStatus"])[CHANGED]]
        setattr(namespace["HTTPStatus"], CHANGED, Code(410))
    else:
        held = [namespace["HTTPStatus"]]
        namespace["HTTPStatus"] = Holder(changed) if case == "holder freed" else new_class(changed)
    del held[:]
    gc.collect()
    churn()
    for _ in range(3):
        outer.append([outcome(check, status, filename) for status in STATUSES + [410]])
        gc.collect()
    armed[0] = False
    namespace["HTTPStatus"] = http.HTTPStatus
    outer.append([outcome(check, status, filename) for status in STATUSES])
    gc.collect()
    return {"outer": outer, "inner": inner}


def reentry_main(case):
    report = {}
    for side, namespace, check, filename in sides():
        report[side] = reentry(case, namespace, check, filename)
    print(json.dumps(report))


# --- the recursion limit nearly reached ------------------------------------------------


class PlainCode(int):
    """A status of int's own comparison, which the interpreter's comparison serves."""


class Trigger:
    """Compared at the bottom of nested tuples, it calls the check and keeps
    what that returned or raised.  Each tuple around it costs one step of the
    interpreter's recursion check on the way down (its item comparison), so
    the nesting sets how many steps the check has left, one by one; nothing
    but the check's own call takes a step in between."""

    __hash__ = None

    def __init__(self, check, status):
        self.check, self.status = check, status
        self.body = body_for(int(status))
        self.returned = self.raised = NOT_REACHED

    def __eq__(self, other):
        try:
            self.returned = self.check(self.status, self.body)
        except Exception as exc:  # noqa: BLE001 - kept as it is, looked at later
            self.raised = exc
        return False


NOT_REACHED = object()


def nested(levels, item):
    for _ in range(levels):
        item = (item,)
    return item


def nested_outcome(check, levels, status):
    """How the check ended for `status` with `levels` tuples around the
    comparison that calls it (["not reached", ...] if the nesting failed first)."""
    trigger = Trigger(check, status)
    outer = nested(levels, trigger)
    other = nested(levels, None)
    try:
        outer == other  # noqa: B015 - the trigger keeps the outcome
    except RecursionError as exc:
        failed = exc
    else:
        failed = None
    if trigger.raised is not NOT_REACHED:
        return summary(trigger.raised, SOURCE_PATH)
    if trigger.returned is not NOT_REACHED:
        return ["returned", repr(trigger.returned)]
    return ["not reached", str(failed), []]


def fails(ended):
    return ended[0] in ("RecursionError", "not reached")


def first_failing_level(check, status):
    """The fewest tuples around the comparison at which the check cannot end normally."""
    low, high = 0, 1
    while not fails(nested_outcome(check, high, status)):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if fails(nested_outcome(check, middle, status)):
            high = middle
        else:
            low = middle
    return high


STACK_SIZE = 512 * 1024 * 1024
# Frames of the test's own taken from the limit, for the run with a lowered one.
LOWERED_BY = 200


def recursion_main():
    """{"paths": {"<limit> <status>": {"exact": [...], "subclass": [...]}},
    "after": {side: [...]}}: after warm-up, for each path and with the
    recursion limit as it is and then lowered, how the check ends at each
    nesting around the first that fails, for the path's status as an exact
    int and as an int subclass of int's comparison; then ordinary calls of
    both sides."""
    (_, _, check, _), twin_side = sides()
    report = {"paths": {}, "after": {}}

    def run():
        old = sys.getrecursionlimit()
        for limit in ("as it is", "lowered"):
            for status in (200, 404, 500):
                for _ in range(3):
                    for warm in STATUSES:
                        outcome(check, warm, SOURCE_PATH)
                if limit == "lowered":
                    sys.setrecursionlimit(old - LOWERED_BY)
                try:
                    first = first_failing_level(check, PlainCode(status))
                    levels = range(max(0, first - 6), first + 6)
                    report["paths"]["%s %d" % (limit, status)] = {
                        "exact": [nested_outcome(check, n, status) for n in levels],
                        "subclass": [nested_outcome(check, n, PlainCode(status)) for n in levels],
                    }
                finally:
                    sys.setrecursionlimit(old)
        for side, _, side_check, filename in (("module", None, check, SOURCE_PATH), twin_side):
            report["after"][side] = [
                outcome(side_check, status, filename) for status in STATUSES * 2
            ]

    threading.stack_size(STACK_SIZE)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(json.dumps(report))
