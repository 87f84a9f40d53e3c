"""Code that test_watchers runs in fresh interpreters (and in each life of an
embedding program), one *_main function per child.

Each child prints one line "RESULT <json>" when it has done its steps.  The
watchers are the interpreter's: they are taken and given back here through
its C API (ctypes.pythonapi), whose calls raise the interpreter's own error
when one fails.  The callbacks given to them never run: no object is
watched with their ids.
"""

import contextlib
import enum
import importlib
import importlib.util
import json
import sys
import types

from support import (
    MODULE_NAME,
    REFERENCE_PATH,
    SOURCE_PATH,
    row_for,
    stand_in_members,
    traceback_entries,
)


def _api(kind):
    """(add, clear, callback type) of the interpreter's watchers of `kind`."""
    # Imported here: ctypes cannot be loaded again in a second interpreter
    # life, which the embedding program's children start.
    import ctypes

    pointer = ctypes.c_void_p
    prefix, callback_type = {
        "dict": ("PyDict", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, pointer, pointer, pointer)),
        "type": ("PyType", ctypes.CFUNCTYPE(ctypes.c_int, pointer)),
    }[kind]
    add = getattr(ctypes.pythonapi, prefix + "_AddWatcher")
    add.argtypes = [callback_type]
    add.restype = ctypes.c_int
    clear = getattr(ctypes.pythonapi, prefix + "_ClearWatcher")
    clear.argtypes = [ctypes.c_int]
    clear.restype = ctypes.c_int
    return add, clear, callback_type


_KEPT_CALLBACKS = []


def take_free_watchers(kind):
    """Takes every free watcher of `kind`: (their ids, the interpreter's
    refusal of one more as [type name, text])."""
    add, _, callback_type = _api(kind)
    taken = []
    while True:
        callback = callback_type(lambda *args: 0)
        try:
            taken.append(add(callback))
        except RuntimeError as exc:
            return taken, [type(exc).__name__, str(exc)]
        _KEPT_CALLBACKS.append(callback)


def give_back(kind, ids):
    _, clear, _ = _api(kind)
    for watcher in ids:
        clear(watcher)


def free_watcher_ids(kind):
    """The ids of the watchers of `kind` free now; none before 3.12."""
    if sys.version_info < (3, 12):
        return []
    taken, _ = take_free_watchers(kind)
    give_back(kind, taken)
    return taken


def give_back_any(kind, ids):
    """Gives back whichever of `ids` are taken (by anyone) now."""
    if not ids:
        return
    _, clear, _ = _api(kind)
    for watcher in ids:
        with contextlib.suppress(ValueError):  # not taken
            clear(watcher)


def report(**values):
    print("RESULT", json.dumps(values), flush=True)


def import_outcome():
    """["loaded"] or [type name, text, the module's traceback entries]."""
    try:
        importlib.import_module(MODULE_NAME)
    except Exception as exc:
        return [type(exc).__name__, str(exc), traceback_entries(exc, SOURCE_PATH)]
    return ["loaded"]


def status_outcome(status, module=None):
    """What the status check of `module` (the compiled one unless given)
    does with `status`: [returned repr] or [type name, args repr]."""
    module = module or sys.modules[MODULE_NAME]
    return call_outcome(getattr(module, "__raise_request_errors_if_present"), status)


def call_outcome(check, status):
    """The same for the status check `check` itself."""
    try:
        value = check(status, {"a": ["b"]})
    except Exception as exc:
        return [type(exc).__name__, repr(exc.args)]
    return [repr(value)]


def load_twin():
    """A fresh copy of the pure-Python twin, its globals its own."""
    spec = importlib.util.spec_from_file_location("velmo_twin_for_watchers", REFERENCE_PATH)
    twin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(twin)
    return twin


def exhausted_main(kind):
    """The load with no watcher of `kind` free, then again with one given back."""
    taken, refusal = take_free_watchers(kind)
    first = import_outcome()
    give_back(kind, taken[-1:])
    second = import_outcome()
    report(
        taken=len(taken),
        refusal=refusal,
        first=first,
        second=second,
        works=[status_outcome(200), status_outcome(404)],
    )


def watchers_taken_main():
    """How many watchers of each kind a load takes, and whether a second
    import takes more."""
    free_before = {}
    for kind in ("dict", "type"):
        taken, _ = take_free_watchers(kind)
        free_before[kind] = len(taken)
        give_back(kind, taken)
    outcomes = [import_outcome()]
    del sys.modules[MODULE_NAME]
    outcomes.append(import_outcome())
    taken_by_load = {}
    for kind in ("dict", "type"):
        taken, _ = take_free_watchers(kind)
        taken_by_load[kind] = free_before[kind] - len(taken)
        give_back(kind, taken)
    report(outcomes=outcomes, taken_by_load=taken_by_load)


# An enumeration of every member the rows read, HTTPStatus's values.
_Status = enum.IntEnum("_Status", stand_in_members())
# The member of the 404 row: the one the class cases change.
_CHANGED = row_for(404).member


class _Elsewhere(Exception):
    pass


def changes_seen(module):
    """Changes between calls to what the status check keeps: the namespace,
    the `exceptions` module's dictionary, a class and its base.  Each call
    is made twice, so that the second is served by what the first kept.
    Every change is undone at the end."""
    namespace = vars(module)
    saved = dict(namespace)
    exceptions = namespace["exceptions"]
    original = exceptions.NotFound
    seen = {}

    def calls(step, status):
        seen[step] = [status_outcome(status, module), status_outcome(status, module)]

    calls("plain", 404)
    exceptions.NotFound = _Elsewhere
    calls("module attribute rebound", 404)
    exceptions.NotFound = original
    calls("module attribute restored", 404)
    namespace["HTTPStatus"] = _Status
    calls("namespace rebound", 404)
    members = {name: member.value for name, member in _Status.__members__.items()}
    plain = type("PlainStatus", (), dict(members))
    namespace["HTTPStatus"] = plain
    calls("plain class", 404)
    setattr(plain, _CHANGED, 999)
    calls("class attribute changed", 404)
    calls("class attribute changed, 999", 999)
    # The class loses what it read, and its base gains it.
    base = type("BaseStatus", (), {})
    derived = type("DerivedStatus", (base,), dict(members))
    namespace["HTTPStatus"] = derived
    calls("derived class", 404)
    delattr(derived, _CHANGED)
    setattr(base, _CHANGED, 998)
    calls("base class changed", 998)
    namespace["HTTPStatus"] = types.SimpleNamespace  # a class without the members
    calls("class without members", 404)
    namespace.update(saved)
    return seen


def changes_seen_main():
    """The changes seen by the compiled module and by the twin (no ctypes:
    this runs in each life of the embedding program too)."""
    compiled = importlib.import_module(MODULE_NAME)
    report(compiled=changes_seen(compiled), twin=changes_seen(load_twin()))


def life_main():
    """One interpreter life of the embedding program: the changes seen in it."""
    changes_seen_main()


# --- changes the watcher is told of before they land ---------------------------------
# The interpreter tells a dict's watchers of a change in id order, before it
# stores it.  A watcher that fails reports to sys.unraisablehook, whose code
# runs in between: after the module's watcher (of a lower id) has heard of
# the change, before it lands.  _testcapi's watcher of kind 1 always fails.

FAILING_WATCHER = 1


class _Replacement(Exception):
    pass


def _watcher_after(taken_by_load):
    """A failing watcher of an id above every id the load took (ids are
    handed out lowest first: the ones below are taken and given back)."""
    import _testcapi

    below = []
    watcher = _testcapi.add_dict_watcher(FAILING_WATCHER)
    while taken_by_load and watcher < max(taken_by_load):
        below.append(watcher)
        watcher = _testcapi.add_dict_watcher(FAILING_WATCHER)
    for other in below:
        _testcapi.clear_dict_watcher(other)
    return watcher


def _stand_in_exceptions(classes_of):
    """A new module holding the exception classes that `classes_of` holds."""
    stand_in = types.ModuleType("exceptions_stand_in")
    vars(stand_in).update(
        (name, value)
        for name, value in vars(classes_of).items()
        if isinstance(value, type) and issubclass(value, BaseException)
    )
    return stand_in


# The changes told before they land: to the namespace, to the module bound
# as `exceptions`, or to a module the status check has not read yet.
PENDING_CHANGES = (
    "global rebound",
    "global deleted",
    "namespace cleared",
    "module attribute rebound",
    "first watched after the telling watcher left",
)


def _pending_change(case, module, taken_by_load):
    """What the status check of `module` gives for 404 inside the window of
    the change `case` names, and twice after it landed:
    {"in the window": [...], "after": [...]}.  In the window the hook changes
    another key of the same dict in place, or, for the first watch, takes
    the failing watcher off the dict and binds it as `exceptions`."""
    import _testcapi

    namespace = vars(module)
    saved = dict(namespace)
    check = getattr(module, "__raise_request_errors_if_present")  # held: the namespace is cleared
    stand_in = _stand_in_exceptions(saved["exceptions"])
    namespace["exceptions"] = stand_in
    for _ in range(2):  # what the calls keep is in place
        call_outcome(check, 404)
    first_watch = case == "first watched after the telling watcher left"
    if first_watch:
        # A dict the module has not read yet: its first watch comes in the window.
        fresh = _stand_in_exceptions(stand_in)
        told, other_key = vars(fresh), None
    elif case == "module attribute rebound":
        told, other_key = vars(stand_in), "__doc__"
    else:
        told, other_key = namespace, "__test__"
    watcher = _watcher_after(taken_by_load)
    _testcapi.watch_dict(watcher, told)
    seen = []

    def hook(unraisable):
        if seen:
            return  # the hook's own change is told to the watcher too
        seen.append(None)
        if first_watch:
            _testcapi.unwatch_dict(watcher, told)
            namespace["exceptions"] = fresh
        else:
            told[other_key] = object()
        seen[0] = call_outcome(check, 404)

    replacement = types.ModuleType("replacement_exceptions")
    replacement.NotFound = _Replacement
    sys.unraisablehook = hook
    try:
        if case == "global rebound":
            namespace["exceptions"] = replacement
        elif case == "global deleted":
            del namespace["exceptions"]
        elif case == "namespace cleared":
            namespace.clear()
        else:
            told["NotFound"] = _Replacement
    finally:
        sys.unraisablehook = sys.__unraisablehook__
        with contextlib.suppress(ValueError):  # it left already
            _testcapi.unwatch_dict(watcher, told)
        _testcapi.clear_dict_watcher(watcher)
    after = [call_outcome(check, 404), call_outcome(check, 404)]
    namespace.clear()
    namespace.update(saved)
    return {"in the window": seen, "after": after}


def pending_change_main(case):
    """A change of a dict a kept read depends on, with code run between the
    module's watcher hearing of it and its landing; on the compiled module
    and on the twin."""
    before = free_watcher_ids("dict")
    compiled = importlib.import_module(MODULE_NAME)
    taken_by_load = sorted(set(before) - set(free_watcher_ids("dict")))
    report(
        taken_by_load=taken_by_load,
        compiled=_pending_change(case, compiled, taken_by_load),
        twin=_pending_change(case, load_twin(), taken_by_load),
    )


def module_watcher_left_main():
    """The module's own watcher taken off the namespace (by _testcapi, with
    the id the load took), then a global rebound: on the compiled module and
    on the twin."""
    import _testcapi

    before = free_watcher_ids("dict")
    compiled = importlib.import_module(MODULE_NAME)
    taken_by_load = sorted(set(before) - set(free_watcher_ids("dict")))
    replacement = types.ModuleType("replacement_exceptions")
    replacement.NotFound = _Replacement
    outcomes = {}
    for side, module in (("compiled", compiled), ("twin", load_twin())):
        namespace = vars(module)
        saved = dict(namespace)
        kept = [status_outcome(404, module), status_outcome(404, module)]
        for watcher in taken_by_load:
            _testcapi.unwatch_dict(watcher, namespace)
        namespace["exceptions"] = replacement
        outcomes[side] = {"kept": kept, "after": [status_outcome(404, module)]}
        namespace.update(saved)
    report(taken_by_load=taken_by_load, **outcomes)


def _recording_watcher_with(ids):
    """A watcher of _testcapi's recording kind (0) with one of `ids`, the
    lowest free being handed out first; the others taken on the way given
    back.  Its events so far: none."""
    import _testcapi

    below = []
    watcher = _testcapi.add_dict_watcher(0)
    while watcher not in ids:
        below.append(watcher)
        watcher = _testcapi.add_dict_watcher(0)
    for other in below:
        _testcapi.clear_dict_watcher(other)
    del _testcapi.get_dict_watcher_events()[:]
    return watcher


def module_watcher_cleared_main():
    """The load's watcher cleared (by the C API, with the id the load took),
    then a global of a kept read rebound, on the compiled module and on the
    twin; then the same once another watcher has that id, which watches no
    dict: the events it records of each side's calls and changes."""
    import _testcapi

    before = free_watcher_ids("dict")
    compiled = importlib.import_module(MODULE_NAME)
    taken_by_load = sorted(set(before) - set(free_watcher_ids("dict")))
    sides = {"compiled": compiled, "twin": load_twin()}
    replacement = types.ModuleType("replacement_exceptions")
    replacement.NotFound = _Replacement
    outcomes = {side: {} for side in sides}

    def rebound_and_called(side, step):
        module = sides[side]
        namespace = vars(module)
        saved = dict(namespace)
        namespace["exceptions"] = replacement
        rebound = [status_outcome(404, module), status_outcome(404, module)]
        namespace.update(saved)
        restored = [status_outcome(404, module)]
        outcomes[side][step] = {"rebound": rebound, "restored": restored}

    for module in sides.values():
        status_outcome(404, module)  # kept
    give_back("dict", taken_by_load)
    for side in sides:
        rebound_and_called(side, "cleared")
    stranger = _recording_watcher_with(taken_by_load)
    try:
        for side in sides:
            rebound_and_called(side, "id taken by another")
            events = _testcapi.get_dict_watcher_events()
            outcomes[side]["events of the other watcher"] = list(events)
            del events[:]
        # What it records of a dict it does watch.
        scratch = {}
        _testcapi.watch_dict(stranger, scratch)
        scratch["key"] = None
        _testcapi.unwatch_dict(stranger, scratch)
        control = list(_testcapi.get_dict_watcher_events())
    finally:
        _testcapi.clear_dict_watcher(stranger)
    report(taken_by_load=taken_by_load, control=control, **outcomes)
