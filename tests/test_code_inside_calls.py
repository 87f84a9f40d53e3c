"""Code run inside a call, wherever the interpreter can run it there.

The other soundness tests change things between calls, or from hooks of
their own objects.  Here the code runs where the interpreter itself runs
it, inside the module's own steps:

- up to 3.11, at a collection that an allocation of a tracked object
  starts (the module's own allocations among them: its argument tuple, the
  exception instance, its traceback entry), where gc.callbacks run;
- from 3.12, while a watched dict is being changed: the interpreter tells
  every watcher of the dict, in id order, before it stores, and a watcher
  that fails (one of _testcapi's, added after the module's) has its error
  reported to sys.unraisablehook, which runs Python code in that window.

There the hook changes what the call relies on: the row's exception class
gains an __init__ or a __new__, a global is rebound, a member of the status
class is replaced or moved to another class.  Inside a change's own
notification it also calls the module, which can only find the old value
there.  Every outcome must be one the pure-Python twin can give under the
same change made at one of its own points, or before the call, or after
it; the calls after it must see the change (nothing kept from inside the
window); nothing may crash, raise an object that is no exception, or stay
alive after the runs.

Each case runs in a fresh interpreter (tests/inside_call_children.py), on
stand-ins of its own (the status class is made like HTTPStatus, never the
http module's), with the debug allocator.
"""

import json
import sys

import pytest

from conftest import CRASH_MARKERS, debug_allocator, run_python, single_result
from inside_call_children import CHANGES, NO_EXCEPTION, PATHS
from support import child_code

# Up to 3.11 an allocation of a tracked object runs a collection at once;
# from 3.12 it only schedules one, which runs at the eval loop's next check.
COLLECTS_INSIDE_ALLOCATIONS = sys.version_info < (3, 12)


def has_test_dict_watchers():
    # PyPy's _testcapi is a C source compiled at its first import: CPython's
    # only is asked.
    if sys.implementation.name != "cpython":
        return False
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "add_dict_watcher")


HAS_TEST_DICT_WATCHERS = has_test_dict_watchers()

needs_collections_inside_allocations = pytest.mark.skipif(
    not COLLECTS_INSIDE_ALLOCATIONS,
    reason="from 3.12 an allocation only schedules a collection, which runs between bytecodes",
)
needs_test_dict_watchers = pytest.mark.skipif(
    not HAS_TEST_DICT_WATCHERS,
    reason="this interpreter's _testcapi has no dict watchers (they come with 3.12)",
)
cpython_hooks = pytest.mark.cpython_only(
    "collections inside allocations, gc.callbacks and _testcapi's dict watchers"
)


def run_child(function, *args):
    """inside_call_children.`function`(*args) in a fresh interpreter; its
    RESULT, or a skip with the reason it found nothing to act on."""
    proc = run_python(
        child_code("inside_call_children", function, *args),
        env={"PYTHONMALLOC": debug_allocator(), "PYTHONFAULTHANDLER": "1"},
    )
    result = single_result(proc, CRASH_MARKERS + ("Exception ignored",))
    if "refused" in result:
        pytest.skip(result["refused"])
    return result


# --- the exception class changed by a collection inside the raise ---------------------

CLASS_CHANGES = [
    "__init__ given to the row class",
    "__new__ returning no exception given to the row class",
    "__new__ returning another exception given to the row class",
]


@cpython_hooks
@needs_collections_inside_allocations
@pytest.mark.parametrize("path", ["404", "500"])
@pytest.mark.parametrize("change", CLASS_CHANGES)
def test_class_changed_by_a_collection_in_the_raise(path, change):
    """The last Python code before the class call (the extraction's
    stand-in on 404, the read of the class on 500) empties the free lists
    and arms a gc.callbacks hook; at the next collection, which the next
    allocation of a tracked object starts, the hook changes the class.
    The interpreter's class call runs an __init__ or __new__ the class has
    by then; the call must end as the twin's does under that schedule."""
    result = run_child("class_change_main", path, change)
    module, twin = result["module"], result["twin"]
    assert module["unchanged"] == twin["unchanged"]
    assert twin["changed"]["fired"] and module["changed"]["fired"]
    # The twin's class call met the change.
    assert twin["changed"]["outcome"] != twin["unchanged"]["outcome"]
    if "no exception" in change:
        # The interpreter's own TypeError for raising it (the twin raises
        # the class call's result from plain Python).
        assert twin["changed"]["outcome"][:2] == ["builtins.TypeError", NO_EXCEPTION]
    assert module["changed"]["outcome"] == twin["changed"]["outcome"]


# --- a kept read taken inside a change's own notification --------------------------------

STALE_READ_CHANGES = [
    "exceptions rebound",
    "HTTPStatus rebound",
    "__get_error_messages rebound",
    "the row class rebound in the exceptions module",
    "the member behind the row member descriptor rebound",
]


@cpython_hooks
@needs_test_dict_watchers
@pytest.mark.parametrize("change", STALE_READ_CHANGES)
def test_read_inside_a_change_notification_is_not_kept(change):
    """After warm-up on 404, a change between calls -- of the namespace
    (a global site; HTTPStatus also the status table, which copies the
    namespace's state), of an `exceptions` module's dict (a module
    attribute), of a member descriptor's dict -- with the module called
    once inside the change's own notification, where the old value is all
    a full read can find.  The store then lands with no further
    notification: the calls after it must see it, as the twin's do."""
    result = run_child("stale_read_main", change)
    module, twin = result["module"], result["twin"]
    assert twin["fired"] and twin["inner"], "the notification called nothing"
    assert twin["inner"] == [twin["before"]]
    assert twin["after"][0] != twin["before"], "the change shows in no call"
    assert module == twin


# --- the sweep ----------------------------------------------------------------------

MECHANISMS = {
    "collection": needs_collections_inside_allocations,
    "notification": needs_test_dict_watchers,
}


def key(outcome):
    return json.dumps(outcome)


def twin_outcomes(runs):
    """Every ending the twin gave: its calls with the change made at each of
    its points, before the call and never, the calls inside the change's
    notifications, and the calls after them."""
    seen = set()
    for record in [runs["unchanged"], runs["before"]] + runs["points"]:
        for outcome in [record["outer"], record["undone"]] + record["inner"] + record["after"]:
            seen.add(key(outcome))
    return seen


def faults_of(module, twin):
    """What is wrong with each of the module's runs, as text."""
    possible = twin_outcomes(twin)
    faults = []
    named = [("unchanged", module["unchanged"]), ("before", module["before"])]
    named += [("at point %d" % k, record) for k, record in enumerate(module["points"], 1)]
    for name, record in named:
        for outcome in [record["outer"]] + record["inner"]:
            if outcome[0] == "not an exception":
                faults.append("%s: raised an object that is no exception: %r" % (name, outcome))
            elif key(outcome) not in possible:
                faults.append("%s: an ending the twin cannot give: %r" % (name, outcome))
        expected = (twin["before"] if record["fired"] else twin["unchanged"])["after"]
        if record["after"] != expected:
            faults.append(
                "%s: the calls after it ended %r, not %r" % (name, record["after"], expected)
            )
        if record["undone"] != twin["unchanged"]["undone"]:
            faults.append(
                "%s: with the change undone it ended %r, not %r"
                % (name, record["undone"], twin["unchanged"]["undone"])
            )
    return faults


@cpython_hooks
@pytest.mark.parametrize(
    "mechanism", [pytest.param(name, marks=mark) for name, mark in MECHANISMS.items()]
)
@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("path", list(PATHS))
def test_change_at_every_point_inside_a_call(path, change, mechanism):
    """For k = 1, 2, ... until a call reaches no k-th point, the change is
    made at the k-th point of a call (a collection, or a dict change the
    call's own body or status makes), on each side, in runs of their own."""
    result = run_child("sweep_main", path, change, mechanism)
    module, twin = result["module"], result["twin"]
    assert twin["points"], "the twin's call reached no point"
    assert module["alive"] == twin["alive"] == [], "objects of the runs outlived them"
    references = module["references"]
    assert references == references[:1] * len(references), "references grew: %r" % references
    blocks = module["blocks"]
    if blocks[0]:  # the interpreter's own allocator counts them
        # A few blocks come and go from sweep to sweep (the interpreter's
        # own caches); what leaks in every run grows each sweep by at least
        # as many blocks as it has runs.
        growth = [after - before for before, after in zip(blocks, blocks[1:])]
        runs = len(module["points"]) + 2
        assert min(growth) < runs, "blocks grew in every sweep of %d runs: %r" % (runs, growth)
    assert faults_of(module, twin) == []
