"""Pointers held across calls that can run Python code, under garbage
collection at (nearly) every allocation.

Each test runs in a fresh interpreter with the debug allocator, so freed
memory is poisoned, and with gc.set_threshold(1) during the calls.  Objects
with finalizers sit in reference cycles; each finalizer seeds the next such
cycle, so one runs at (nearly) every allocation of a tracked object, and the
first one empties the free lists of small tuples, lists, dicts and bound
methods, so that those allocations (the call slot's among them) collect
too.  (From 3.12 on the interpreter collects only between bytecodes, so the
finalizers run in the Python code a call runs.)  The subprocess imports
this file and runs one of the `*_main` functions below.

- Differential: the bodies, statuses and `exceptions` stand-ins drawn by
  test_differential, plus objects whose own methods (__add__, __next__,
  __hash__, __eq__, keys, __contains__, __getitem__) change the body, its
  message lists, the keyword dict, the partial that holds the arguments, the
  namespace or the status classes.  Both implementations call those methods
  at the same points, so they must agree as test_differential requires.  The
  finalizers, and dict keys in the status classes that collide with member
  names, meanwhile make only changes no outcome can tell: bindings replaced
  by equivalent objects (freeing the old ones), metaclasses swapped for
  equivalent ones, members replaced by equal ones, the type cache cleared,
  memory churned.
- Invariants: finalizers, and colliding keys in the namespace and the status
  classes, change anything they reach, so the two implementations may see
  different changes.  Both run each case with the same schedule of changes,
  and every call must end in what the twin could give: None, a text of the
  messages, the value under "error", or an exception the changes explain,
  with well-formed traceback entries; and after every case the module must
  still answer ordinary calls correctly.  Changes that the interpreter's own
  call machinery does not survive (see OWN_CALL_ONLY) meet only the module's
  own call handling.
"""

from conftest import skip_module_unless_compiled

# Before the imports: they read CPython-only facts.
skip_module_unless_compiled("C code that collections can interrupt mid-call")

import functools
import gc
import importlib
import os
import sys
import types
import warnings
from http import HTTPStatus

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import differential_recipes as differential
from conftest import (
    GET_QUALNAME,
    MODULE_NAME,
    RAISE_QUALNAME,
    REFERENCE_PATH,
    SOURCE_PATH,
    assert_clean_exit,
    debug_allocator,
    run_python,
    traceback_entries,
)
from support import (
    CLASS_NAMES,
    ENTRY_LINES,
    ERROR_RETURN_LINE,
    FALLBACK_ROW,
    GET_DEF_LINE,
    KEYS_LOOP_LINE,
    MEMBERS,
    MESSAGES_LOOP_LINE,
    NONE_STATUS,
    RAISE_DEF_LINE,
    ROW_STATUSES,
    ROWS,
    row_for,
    stand_in_members,
)
from velmo.__internal.connectors import exceptions

# Each case collects after every allocation of many calls.
pytestmark = pytest.mark.slow

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_THRESHOLD = gc.get_threshold()


# --- the two implementations ----------------------------------------------------------


class Implementation:
    """One implementation, its namespace as loaded, and its traceback entries."""

    def __init__(self, name, module, filename, short):
        self.name = name
        self.ns = vars(module)
        self.get = getattr(module, "__get_error_messages")
        self.raise_ = getattr(module, "__raise_request_errors_if_present")
        self.filename = filename
        self.short = short
        self.saved = dict(self.ns)

    def function(self, which):
        return self.get if which == "get" else self.raise_

    def restore(self):
        for key in list(self.ns):
            if key not in self.saved:
                del self.ns[key]
        self.ns.update(self.saved)

    def entries(self, exc):
        return [
            (self.short.get(name, name), line)
            for name, line in traceback_entries(exc, self.filename)
        ]


COMPILED = Implementation(
    "compiled",
    importlib.import_module(MODULE_NAME),
    SOURCE_PATH,
    {GET_QUALNAME: "get", RAISE_QUALNAME: "raise"},
)
# test_differential's copy of the twin, so that its outcome() and
# assert_same_outcome() apply as they are.
REFERENCE = Implementation(
    "reference",
    differential._reference,
    REFERENCE_PATH,
    {"__get_error_messages": "get", "__raise_request_errors_if_present": "raise"},
)
IMPLEMENTATIONS = (COMPILED, REFERENCE)


# --- the state the changes act on -----------------------------------------------------


class Stress:
    """What the current call walks, as far as the changes can reach it."""

    def __init__(self):
        self.impl = COMPILED
        self.body = lambda: None  # the body, or what now stands in its place
        self.kw = None  # the keyword dict of the call, if any
        self.partial = None  # the partial that holds the arguments, if any
        self.armed = False  # hooks, colliders and finalizers act only in calls
        self.schedule = ("churn",)  # the finalizers' changes, in turn
        self.budget = 0  # finalizer turns in this call
        self.fired = 0
        self.collider_turn = 0
        self.busy = False  # no change inside another
        self.counter = 0  # for distinct inserted keys: the same in both implementations
        self.copies = 0  # for the kind of each exceptions copy
        self.held = []  # what drain() took from the free lists
        self.values = []  # every object placed under a key: a result may be one
        self.failures = []  # changes that raised: faults of this file
        self.anywhere = False  # whether OWN_CALL_ONLY changes may run at any point

    def begin(self, impl, mode, schedule, budget):
        self.impl = impl
        # The interpreter's own call machinery (the twin's calls, f(**kw))
        # reads the keyword dict or the partial's arguments after an
        # allocation, borrowing them; a change in that gap breaks the
        # interpreter itself, so only the module's own handling meets them
        # at any point.
        self.anywhere = impl is COMPILED and mode in ("call-slot", "call-slot-mixed", "partial")
        self.schedule = tuple(schedule) or ("churn",)
        self.budget = budget
        self.fired = 0
        self.collider_turn = 0
        self.counter = 0


STRESS = Stress()


# Changes that only the module's own call handling has to meet anywhere.
OWN_CALL_ONLY = {"kw-clear", "kw-insert", "kw-delete", "partial-drop"}


def act(name, from_body=False):
    """Runs one change, never inside another; a change that raises is recorded.
    `from_body`: run by the body's own objects, after every call machinery."""
    if STRESS.busy or (name in OWN_CALL_ONLY and not (from_body or STRESS.anywhere)):
        return
    STRESS.busy = True
    try:
        ACTIONS[name]()
    except Exception as exc:
        STRESS.failures.append("%s: %r" % (name, exc))
    finally:
        STRESS.busy = False


class _Cycle:
    """Garbage in a reference cycle, whose finalizer runs at a collection."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if not STRESS.armed or STRESS.fired >= STRESS.budget:
            return
        turn = STRESS.fired
        STRESS.fired += 1
        _Cycle()  # the collection at the next allocation runs the next turn
        if turn == 0:
            act("drain")
        else:
            schedule = STRESS.schedule
            act(schedule[(turn - 1) % len(schedule)])


class Collider:
    """A dict key with the hash of `name` that equals nothing: a lookup of
    `name` compares with it when it holds the name's first slot, and each
    comparison runs the next change of the schedule."""

    def __init__(self, name):
        self.name = name
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if STRESS.armed and STRESS.collider_turn < STRESS.budget:
            schedule = STRESS.schedule
            STRESS.collider_turn += 1
            act(schedule[STRESS.collider_turn % len(schedule)])
        return False

    def __repr__(self):
        return "Collider(%r)" % self.name


def put_collider(namespace, name):
    """A collider in front of `name` in `namespace` (a dict)."""
    if name in namespace:
        value = namespace.pop(name)
        namespace[Collider(name)] = None
        namespace[name] = value


# --- stand-ins equivalent to the namespace's bindings ---------------------------------


class Member(int):
    """A status member's stand-in: equal to it, a new object every time."""

    def __repr__(self):
        return "Member(%d)" % self


class StandInMeta(type):
    pass


class PlainMeta(StandInMeta):
    pass


class HookedMeta(StandInMeta):
    # Reads like PlainMeta's, through __getattr__ as an enumeration's metaclass does.
    def __getattr__(cls, name):
        raise AttributeError("type object %r has no attribute %r" % (cls.__name__, name))


MEMBER_NAMES = tuple(MEMBERS)
STANDARD_VALUES = stand_in_members()
EXCEPTION_NAMES = tuple(CLASS_NAMES)
# The statuses the rows that compare for equality take.
EQUAL_ROW_STATUSES = ROW_STATUSES[:-1]


def with_colliders(make, colliders, namespace):
    """`make(namespace)`, the namespace's colliders first, so that they hold
    the names' first slots."""
    ordered = {Collider(name): None for name in colliders}
    ordered.update(namespace)
    with warnings.catch_warnings():
        # The interpreter warns of the colliders, which are no texts.
        warnings.simplefilter("ignore", RuntimeWarning)
        return make(ordered)


def fresh_meta(base, colliders=()):
    """A metaclass of its own, reading as `base` does, so that swapping it
    away frees it.  Its colliders (member names) run changes in the lookups
    that a read from its classes makes of it first."""
    return with_colliders(lambda namespace: type(base.__name__, (base,), namespace), colliders, {})


def status_class(values, meta_base, colliders=()):
    """A class shaped like HTTPStatus, with colliders of its own and in its
    metaclass."""
    meta = fresh_meta(meta_base, colliders)
    members = {name: Member(value) for name, value in values.items()}
    return with_colliders(lambda namespace: meta("HTTPStatus", (), namespace), colliders, members)


def release():
    # What a change dropped goes now, and its memory is taken again, so that
    # a read through a stale pointer sees other objects rather than the
    # poison alone.  (Inside a finalizer the collection is the running one.)
    gc.collect()
    churn()


def member_values(cls):
    return {name: int(getattr(cls, name)) for name in MEMBER_NAMES}


def colliders_of(cls):
    return [key.name for key in list(vars(cls)) if isinstance(key, Collider)]


def other_meta(status):
    return HookedMeta if isinstance(status, PlainMeta) else PlainMeta


def current(name):
    return STRESS.impl.ns.get(name)


def rebind_status():
    # Equal members in a new class of the other metaclass; the old class,
    # its metaclass and its members are freed.
    status = current("HTTPStatus")
    if status is HTTPStatus or isinstance(status, StandInMeta):
        colliders = colliders_of(status) if status is not HTTPStatus else ()
        replacement = status_class(member_values(status), other_meta(status), colliders)
        STRESS.impl.ns["HTTPStatus"] = replacement
        release()


def shift_status():
    # Not equivalent: every member one higher.
    status = current("HTTPStatus")
    if status is HTTPStatus or isinstance(status, StandInMeta):
        values = {name: value + 1 for name, value in member_values(status).items()}
        STRESS.impl.ns["HTTPStatus"] = status_class(values, PlainMeta)
        release()


def swap_meta():
    status = current("HTTPStatus")
    if isinstance(status, StandInMeta):
        status.__class__ = fresh_meta(other_meta(status), colliders_of(status))
        release()


def refresh_members():
    status = current("HTTPStatus")
    if isinstance(status, StandInMeta):
        for name, value in member_values(status).items():
            setattr(status, name, Member(value))
        release()


def swap_members():
    # Not equivalent: 400 and 404 trade rows.
    status = current("HTTPStatus")
    if isinstance(status, StandInMeta):
        values = member_values(status)
        first, second = row_for(400).member, row_for(404).member
        setattr(status, first, Member(values[second]))
        setattr(status, second, Member(values[first]))
        release()


def meta_attribute():
    # Changes the metaclasses' tags, not what any read gives.
    for meta in (PlainMeta, HookedMeta):
        if "marker" in vars(meta):
            del meta.marker
        else:
            meta.marker = object()


def exceptions_copy(classes, turn):
    kind = turn % 4
    if kind == 0:
        module = types.ModuleType("exceptions_copy")
        vars(module).update(classes)
        return module
    if kind == 3:
        return types.SimpleNamespace(**classes)
    return fresh_meta((PlainMeta, HookedMeta)[kind - 1])("Exceptions", (), classes)


def exceptions_classes():
    found = {}
    for name in EXCEPTION_NAMES:
        try:
            found[name] = getattr(current("exceptions"), name)
        except AttributeError:
            return None
    return found


def rebind_exceptions():
    classes = exceptions_classes()
    if classes is not None:
        STRESS.copies += 1
        STRESS.impl.ns["exceptions"] = exceptions_copy(classes, STRESS.copies)
        release()


def swap_exceptions():
    # Not equivalent: the classes of 400 and 404 trade places.
    classes = exceptions_classes()
    if classes is not None:
        first, second = row_for(400).class_name, row_for(404).class_name
        classes[first], classes[second] = classes[second], classes[first]
        STRESS.copies += 1
        STRESS.impl.ns["exceptions"] = exceptions_copy(classes, STRESS.copies)
        release()


def rebind_get():
    # A partial of the extraction calls it as it is, with no frame of its own.
    extract = current("__get_error_messages")
    if isinstance(extract, functools.partial) and not extract.args:
        STRESS.impl.ns["__get_error_messages"] = extract.func
    elif callable(extract):
        STRESS.impl.ns["__get_error_messages"] = functools.partial(extract)
    release()


def const_messages(response_data):
    return "const "


def const_get():
    STRESS.impl.ns["__get_error_messages"] = const_messages


# --- changes of the body, its lists, the keyword dict and the partial -----------------


def body_dict():
    body = STRESS.body()
    return body if isinstance(body, dict) else None


def placed(value):
    STRESS.values.append(value)
    return value


def new_key(prefix):
    STRESS.counter += 1
    return "%s%d" % (prefix, STRESS.counter)


def body_insert():
    body = body_dict()
    if body is not None:
        dict.__setitem__(body, new_key("n"), placed(["N"]))


def body_delete(position):
    body = body_dict()
    if body:
        dict.__delitem__(body, list(dict.keys(body))[position])
        churn()


def body_replace_value():
    body = body_dict()
    if body:
        dict.__setitem__(body, list(dict.keys(body))[0], placed(["R"]))
        churn()


def body_replace_key():
    # The size stays: the keys change under an open walk.
    body = body_dict()
    if body:
        dict.__delitem__(body, list(dict.keys(body))[0])
        dict.__setitem__(body, new_key("k"), placed(["K"]))
        churn()


def body_clear():
    body = body_dict()
    if body is not None:
        dict.clear(body)
        churn()


def first_list():
    body = body_dict()
    if body is not None:
        for value in list(dict.values(body)):
            if type(value) is list:
                return value
    return None


def list_change(change):
    def run():
        messages = first_list()
        if messages is not None:
            change(messages)
            churn()

    return run


def list_replace(messages):
    messages[:] = ["Z", "Z"]


def list_pop(messages):
    if messages:
        messages.pop(0)


def kw_change(change):
    def run():
        if STRESS.kw is not None:
            change(STRESS.kw)
            churn()

    return run


def kw_replace(kw):
    replacements = {"status_code": 404, "response_data": placed({"kw": placed(["K"])})}
    for key in list(kw):
        kw[key] = replacements.get(key, 0)


def kw_delete(kw):
    if kw:
        del kw[next(iter(kw))]


def partial_drop():
    # The partial's own references to the arguments go, and with them the
    # arguments, unless the call holds references of its own.
    held = STRESS.partial
    if held is not None and held.args:
        held.__setstate__((held.func, (None,) * len(held.args), {}, None))
        churn()


# --- changes of memory only -----------------------------------------------------------


class _Blob:
    pass


def churn():
    # Freed memory taken again, so that a read through a stale pointer sees
    # other objects rather than the poison alone.
    junk = [[_Blob(), None] for _ in range(200)]
    junk.clear()


def drain():
    # Small tuples, lists, dicts and bound methods come from free lists,
    # whose allocations never collect: empty them, so that those collect too.
    held = STRESS.held
    for size in (1, 2, 3):
        template = [None] * size
        held.extend([tuple(template) for _ in range(2100)])
    held.extend([[] for _ in range(100)])
    held.extend([{} for _ in range(100)])
    held.extend([held.append for _ in range(300)])


ACTIONS = {
    "insert": body_insert,
    "delete-first": lambda: body_delete(0),
    "delete-last": lambda: body_delete(-1),
    "replace-value": body_replace_value,
    "replace-key": body_replace_key,
    "clear": body_clear,
    "list-append": list_change(lambda messages: messages.append("A")),
    "list-clear": list_change(list.clear),
    "list-replace": list_change(list_replace),
    "list-pop": list_change(list_pop),
    "kw-clear": kw_change(dict.clear),
    "kw-insert": kw_change(lambda kw: kw.__setitem__("extra", 0)),
    "kw-replace": kw_change(kw_replace),
    "kw-delete": kw_change(kw_delete),
    "partial-drop": partial_drop,
    "rebind-status": rebind_status,
    "shift-status": shift_status,
    "swap-meta": swap_meta,
    "refresh-members": refresh_members,
    "swap-members": swap_members,
    "meta-attribute": meta_attribute,
    "clear-type-cache": sys._clear_type_cache,
    "rebind-exceptions": rebind_exceptions,
    "swap-exceptions": swap_exceptions,
    "rebind-get": rebind_get,
    "const-get": const_get,
    "churn": churn,
    "drain": drain,
}

# What no outcome can tell: the finalizers' changes in the differential half.
NEUTRAL_ACTIONS = [
    "rebind-status",
    "swap-meta",
    "refresh-members",
    "meta-attribute",
    "clear-type-cache",
    "rebind-exceptions",
    "rebind-get",
    "churn",
    "drain",
]
ALL_ACTIONS = sorted(ACTIONS)


def actions_for(mode):
    """Every change; more often those of what `mode` makes the call hold, or
    (positional calls hold nothing of their own) those of the classes."""
    if mode == "partial":
        return ALL_ACTIONS + ["partial-drop"] * 4
    if mode == "positional":
        return ALL_ACTIONS + ["swap-meta", "refresh-members", "clear-type-cache"] * 3
    return ALL_ACTIONS + [name for name in ALL_ACTIONS if name.startswith("kw-")] * 2


# --- calling under pressure -----------------------------------------------------------


def arrange(function, mode, args):
    """The call of `function` on `args` (emptied: the call holds them) in the
    way `mode` says; sets what the changes reach."""
    names = ("status_code", "response_data")[-len(args) :]
    STRESS.kw = STRESS.partial = None
    if mode == "partial":
        held = functools.partial(function, *args)
        args.clear()
        STRESS.partial = held
        STRESS.body = lambda: held.args[-1] if held.args else None
        return held
    if mode == "positional":
        values = tuple(args)
        args.clear()
        STRESS.body = lambda: values[-1]
        return lambda: function(*values)
    kw = dict(zip(names, args))
    args.clear()
    STRESS.kw = kw
    STRESS.body = lambda: kw.get("response_data")
    if mode == "keywords":
        return lambda: function(**kw)
    if mode == "call-slot-mixed" and len(names) == 2:
        status_code = kw.pop("status_code")
        return lambda: function.__call__(status_code, **kw)
    return lambda: function.__call__(**kw)


def pressured(call):
    """`call` with the finalizer chain started just before it and stopped as
    soon as it ends."""

    def run():
        gc.disable()
        _Cycle()
        STRESS.armed = True
        gc.set_threshold(1)
        gc.enable()
        try:
            return call()
        finally:
            STRESS.armed = False
            gc.disable()
            gc.set_threshold(*DEFAULT_THRESHOLD)

    return run


def settle(impl):
    """After a call: bindings back; what drain() took and garbage released."""
    STRESS.armed = False
    impl.restore()
    STRESS.kw = STRESS.partial = None
    STRESS.body = lambda: None
    STRESS.held.clear()
    STRESS.values.clear()
    gc.enable()
    # Leftover cycles of the chain go now, while nothing is armed.
    gc.collect(1)


def module_answers_ordinary_calls():
    """What is wrong with three ordinary calls of the module, or []."""
    wrong = []
    try:
        value = COMPILED.raise_(200, None)
        if value is not None:
            wrong.append("200 gave %r" % (value,))
    except BaseException as exc:
        wrong.append("200 raised %r" % (exc,))
    not_found = row_for(404)
    not_found_class = getattr(exceptions, not_found.class_name)
    try:
        COMPILED.raise_(404, {"a": ["b"]})
        wrong.append("404 returned")
    except not_found_class as exc:
        if type(exc) is not not_found_class or exc.error_value != "b ":
            wrong.append("404 raised %r" % (exc,))
        if COMPILED.entries(exc) != [("raise", not_found.raise_line)]:
            wrong.append("404 entries %r" % (COMPILED.entries(exc),))
    except BaseException as exc:
        wrong.append("404 raised %r" % (exc,))
    try:
        value = COMPILED.get({"x": ["y", "z"]})
        if type(value) is not str or value != "y z ":
            wrong.append("extraction gave %r" % (value,))
    except BaseException as exc:
        wrong.append("extraction raised %r" % (exc,))
    return wrong


def check_settled():
    assert not STRESS.failures, STRESS.failures
    wrong = module_answers_ordinary_calls()
    assert not wrong, wrong


SETTINGS = dict(
    database=None,
    deadline=None,
    derandomize=True,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
        HealthCheck.large_base_example,
    ],
)


def announce(*case):
    # The last case printed is the one a crash happened in.
    print("case", repr(case), flush=True)


def announce_call(impl):
    print("call", impl.name, flush=True)


# --- the differential half: changes from the objects' own methods ---------------------


def fire(hook):
    """A hook's change, once per object, and only during a call."""
    if STRESS.armed and not hook.fired:
        hook.fired = True
        act(hook.action, from_body=True)


class HookMessage:
    def __init__(self, text, action):
        self.text = text
        self.action = action
        self.fired = False

    def __add__(self, other):
        fire(self)
        return self.text + other

    def __repr__(self):
        return "HookMessage(%r, %r)" % (self.text, self.action)


class HookIterator:
    """The messages of a key, with a change before the first one."""

    def __init__(self, items, action):
        self.items = items
        self.action = action
        self.fired = False

    def __iter__(self):
        return self

    def __next__(self):
        fire(self)
        if not self.items:
            raise StopIteration
        return self.items.pop(0)

    def __repr__(self):
        return "HookIterator(%r, %r)" % (self.items, self.action)


class HookKey:
    """A key equal only to itself, with the hash of `text`: hashing it and
    comparing with it (a key of the same hash) change something."""

    def __init__(self, text, action):
        self.text = text
        self.action = action
        self.fired = False

    def __hash__(self):
        fire(self)
        return hash(self.text)

    def __eq__(self, other):
        fire(self)
        return self is other

    def __repr__(self):
        return "HookKey(%r, %r)" % (self.text, self.action)


class HookStatus:
    """A status equal to members of value `value`, with a change at its first comparison."""

    __hash__ = None

    def __init__(self, value, action):
        self.value = value
        self.action = action
        self.fired = False

    def _equal(self, other):
        fire(self)
        return isinstance(other, int) and int(other) == self.value

    def __eq__(self, other):
        return self._equal(other)

    def __ne__(self, other):
        return not self._equal(other)

    def __repr__(self):
        return "HookStatus(%r, %r)" % (self.value, self.action)


class KeysHookDict(dict):
    def keys(self):
        fire(self)
        return dict.keys(self)


class ContainsHookDict(dict):
    def __contains__(self, key):
        fire(self)
        return dict.__contains__(self, key)


class GetitemHookDict(dict):
    def __getitem__(self, key):
        fire(self)
        return dict.__getitem__(self, key)


HOOK_DICTS = {"keys-hook": KeysHookDict, "contains-hook": ContainsHookDict}
HOOK_DICTS["getitem-hook"] = GetitemHookDict


def build(recipe):
    """Fresh objects for a recipe; test_differential's kinds are its own."""
    kind = recipe[0]
    if kind == "hook-message":
        return HookMessage(recipe[1], recipe[2])
    if kind == "hook-iterator":
        return HookIterator([build(item) for item in recipe[1]], recipe[2])
    if kind == "hook-key":
        return HookKey(recipe[1], recipe[2])
    if kind == "hook-status":
        return HookStatus(recipe[1], recipe[2])
    if kind == "hooked-list":
        return [build(item) for item in recipe[1]]
    if kind == "hooked-body":
        _, container, pairs, action = recipe
        if container == "dict":
            body = {}
        elif container in HOOK_DICTS:
            body = HOOK_DICTS[container]()
            body.action = action
            body.fired = False
        else:
            body = differential.DICT_CLASSES[container]()
        for key, value in pairs:
            dict.__setitem__(body, build(key), build(value))
        return body
    return differential.build(recipe)


HOOK_ACTIONS = st.sampled_from(
    ["insert", "delete-first", "delete-last", "replace-value", "clear"]
    + ["replace-key"] * 3
    + ["list-append", "list-clear", "list-replace", "list-pop"]
    + ["kw-clear", "kw-replace", "kw-delete"]
    + ["partial-drop"] * 3
    + ["shift-status", "swap-members", "swap-exceptions", "const-get"]
    + ["clear-type-cache", "swap-meta", "rebind-status"]
)


def weighted(*choices):
    """A strategy drawing from the (weight, strategy) choices in proportion.
    one_of would merge the branches of test_differential's strategies with
    these, so that the hooked objects came out rare."""
    indices = [index for index, (weight, _) in enumerate(choices) for _ in range(weight)]
    return st.sampled_from(indices).flatmap(lambda index: choices[index][1])


HOOK_MESSAGES = st.tuples(st.just("hook-message"), differential.TEXTS, HOOK_ACTIONS)
HOOKED_MESSAGES = weighted(
    (2, HOOK_MESSAGES),
    (1, differential.TEXTS.map(lambda text: ("lit", text))),
    (1, differential.MESSAGES),
)
HOOKED_LISTS = st.tuples(st.just("hooked-list"), st.lists(HOOKED_MESSAGES, min_size=1, max_size=3))
HOOKED_VALUES = weighted(
    (3, HOOKED_LISTS),
    (1, st.tuples(st.just("hook-iterator"), st.lists(HOOKED_MESSAGES, max_size=3), HOOK_ACTIONS)),
    (1, differential.VALUES),
)
HOOKED_KEYS = weighted(
    (2, st.sampled_from(["a", "b", "c"]).map(lambda key: ("lit", key))),
    (2, st.tuples(st.just("hook-key"), st.sampled_from(["a", "b", "error", "k1"]), HOOK_ACTIONS)),
    (1, differential.KEYS),
)


def hooked_bodies(containers):
    pairs = st.lists(
        st.tuples(HOOKED_KEYS, HOOKED_VALUES),
        min_size=2,
        max_size=4,
        unique_by=lambda pair: repr(pair[0]),
    )
    return st.tuples(st.just("hooked-body"), st.sampled_from(containers), pairs, HOOK_ACTIONS)


DIFFERENTIAL_BODIES = weighted(
    (3, hooked_bodies(["dict"])),
    (2, hooked_bodies(sorted(HOOK_DICTS) + ["PlainDict", "MarkedItems"])),
    (1, differential.BODIES),
)
# test_differential's own status objects compare by identity with the real
# members, which the equivalent stand-ins are not.
HOOK_STATUS_VALUES = st.sampled_from([*EQUAL_ROW_STATUSES, NONE_STATUS])
DIFFERENTIAL_STATUSES = weighted(
    (2, st.sampled_from(EQUAL_ROW_STATUSES).map(lambda status: ("lit", status))),
    (2, st.tuples(st.just("hook-status"), HOOK_STATUS_VALUES, HOOK_ACTIONS)),
    (
        1,
        differential.STATUSES.filter(lambda status: not isinstance(status, tuple)).map(
            lambda status: ("lit", status)
        ),
    ),
)
CALL_MODES = ["positional", "keywords", "call-slot", "call-slot-mixed", "partial"]


def bind_status(impl, kind):
    if kind != "real":
        meta = HookedMeta if kind.startswith("hooked") else PlainMeta
        colliders = (row_for(404).member, FALLBACK_ROW.member) if kind.endswith("colliding") else ()
        impl.ns["HTTPStatus"] = status_class(STANDARD_VALUES, meta, colliders)


def differential_outcome(
    impl, which, recipes, mode, exceptions_kind, status_kind, schedule, budget
):
    function = impl.function(which)
    impl.ns["exceptions"] = differential.exceptions_stand_in(exceptions_kind)
    bind_status(impl, status_kind)
    call = arrange(function, mode, [build(recipe) for recipe in recipes])
    announce_call(impl)
    STRESS.begin(impl, mode, schedule, budget)
    try:
        return differential.outcome(pressured(call), (), {}, impl.name)
    finally:
        settle(impl)


def freeze():
    # What exists now is never garbage: collections skip it.  Frozen objects
    # are hidden from gc.get_referrers, which makes hypothesis warn that its
    # own generator looks unreferenced.
    warnings.filterwarnings("ignore", message=".*register_random")
    gc.freeze()


def differential_main(max_examples):
    freeze()

    @settings(max_examples=max_examples, **SETTINGS)
    @given(
        which=st.sampled_from(["get", "raise"]),
        status=DIFFERENTIAL_STATUSES,
        body=DIFFERENTIAL_BODIES,
        mode=st.sampled_from(CALL_MODES),
        exceptions_kind=differential.EXCEPTION_KINDS,
        status_kind=st.sampled_from(
            ["real", "plain", "hooked", "plain-colliding", "hooked-colliding"]
        ),
        schedule=st.lists(st.sampled_from(NEUTRAL_ACTIONS), min_size=1, max_size=5),
        budget=st.integers(1, 40),
    )
    def agree(which, status, body, mode, exceptions_kind, status_kind, schedule, budget):
        case = (which, status, body, mode, exceptions_kind, status_kind, schedule, budget)
        announce(*case)
        recipes = [status, body] if which == "raise" else [body]
        found = {
            impl.name: differential_outcome(impl, which, recipes, *case[3:])
            for impl in IMPLEMENTATIONS
        }
        check_settled()
        differential.assert_same_outcome(found["compiled"], found["reference"])

    agree()
    print("done", flush=True)


# --- the invariant half: changes at arbitrary points ----------------------------------


class ErrorValue:
    """The value under "error": an extraction gives it back as it is."""

    def __repr__(self):
        return "ErrorValue()"


class Allocating:
    """A message whose addition allocates, so a collection may run there."""

    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        junk = [_Blob() for _ in range(3)]
        junk.clear()
        return self.text + other


class ListKeys(dict):
    def keys(self):
        return list(dict.keys(self))


class ViewKeys(dict):
    pass


BODY_CLASSES = {"dict": dict, "ListKeys": ListKeys, "ViewKeys": ViewKeys}
MESSAGE_TEXTS = ["x", "yy", "é", "w"]
# Every message text a change puts in.
ACTION_TEXTS = ["N", "R", "K", "A", "Z", "const"]
BODY_KEYS = ["a", "b", "c", "d", "error"]


def invariant_body(recipe):
    kind, pairs, error = recipe
    body = BODY_CLASSES[kind]()
    for key, (value_kind, messages) in pairs:
        items = [Allocating(text) if allocating else text for text, allocating in messages]
        if value_kind == "tuple":
            value = tuple(items)
        elif value_kind == "generator":
            value = (item for item in items)
        else:
            value = items
        dict.__setitem__(body, key, placed(value))
    if error:
        dict.__setitem__(body, "error", placed(ErrorValue()))
    return body


def invariant_status(drawn):
    return getattr(HTTPStatus, drawn) if isinstance(drawn, str) else drawn


def setup_namespace(impl, http, status_colliders, exceptions_kind, namespace_colliders):
    ns = impl.ns
    if http != "real":
        meta = HookedMeta if http == "hooked" else PlainMeta
        ns["HTTPStatus"] = status_class(STANDARD_VALUES, meta, status_colliders)
    if exceptions_kind != "real":
        classes = {name: getattr(exceptions, name) for name in EXCEPTION_NAMES}
        turn = ["module", "plain", "hooked", "namespace"].index(exceptions_kind)
        ns["exceptions"] = exceptions_copy(classes, turn)
    if namespace_colliders:
        for name in ("HTTPStatus", "exceptions", "__get_error_messages"):
            put_collider(ns, name)


RUNTIME_TEXTS = set()


def interpreter_runtime_texts():
    """The interpreter's own texts for a dict changed under iteration."""
    texts = set()
    d = {"a": 1}
    try:
        for _ in d:
            d["b"] = 2
    except RuntimeError as exc:
        texts.add(str(exc))
    d = {"a": 1, "b": 2}
    keys = iter(d)
    next(keys)
    del d["a"]
    d["c"] = 3
    next(keys)
    try:
        next(keys)
    except RuntimeError as exc:
        texts.add(str(exc))
    assert len(texts) == 2, texts
    return texts


DEF_LINES = {"get": GET_DEF_LINE, "raise": RAISE_DEF_LINE}
RAISE_LINES = {row.raise_line for row in ROWS}
# The raise lines whose exception is built from the extraction's text.
EXTRACTING_LINES = {row.raise_line for row in ROWS if row.extracts_messages}
EXCEPTION_CLASSES = tuple(getattr(exceptions, name) for name in EXCEPTION_NAMES)


def is_message_text(value):
    """A text made of known messages, each followed by one space."""
    if type(value) is not str:
        return False
    if value == "":
        return True
    known = set(MESSAGE_TEXTS) | set(ACTION_TEXTS)
    return value.endswith(" ") and all(part in known for part in value[:-1].split(" "))


def is_error_value(value, values):
    return is_message_text(value) or any(value is seen for seen in values)


def wrong_outcome(impl, which, outcome, values):
    """What is wrong with how a call ended, or None."""
    kind, got = outcome
    if kind == "result":
        fine = got is None if which == "raise" else is_error_value(got, values)
        return None if fine else "returned %r" % (got,)
    exc = got
    entries = impl.entries(exc)
    text = str(exc)
    wrong = "raised %s(%s) with entries %r" % (type(exc).__name__, text, entries)
    if isinstance(exc, SystemError) or "NULL" in text or "without setting" in text:
        return wrong
    if any(line not in ENTRY_LINES.get(name, ()) for name, line in entries):
        return wrong
    if type(exc) is TypeError:
        # Only binding fails so: at the def line in the module, before any
        # frame of the twin.
        return None if entries == ([(which, DEF_LINES[which])] * (impl is COMPILED)) else wrong
    # One entry of the function called, then one of the extraction only
    # below a row that extracts.
    names = [name for name, _ in entries]
    if names not in ([which], ["raise", "get"]):
        return wrong
    if names == ["raise", "get"] and entries[0][1] not in EXTRACTING_LINES:
        return wrong
    innermost = entries[-1]
    if type(exc) is RuntimeError:
        return None if text in RUNTIME_TEXTS and innermost == ("get", KEYS_LOOP_LINE) else wrong
    if type(exc) is KeyError:
        key_like = len(exc.args) == 1 and type(exc.args[0]) is str
        return (
            None
            if key_like and innermost in (("get", ERROR_RETURN_LINE), ("get", MESSAGES_LOOP_LINE))
            else wrong
        )
    raised_by_a_row = names == ["raise"] and innermost[1] in RAISE_LINES
    if type(exc) in EXCEPTION_CLASSES and raised_by_a_row and len(exc.args) == 1:
        value = exc.args[0]
        if value == SERVER_TEXT or is_error_value(value, values):
            return None
    return wrong


def invariant_outcome(impl, case):
    which, mode, status, body, http, status_colliders, exceptions_kind = case[:7]
    namespace_colliders, schedule, budget = case[7:]
    setup_namespace(impl, http, status_colliders, exceptions_kind, namespace_colliders)
    function = impl.function(which)
    args = [invariant_body(body)]
    if which == "raise":
        args.insert(0, invariant_status(status))
    call = arrange(function, mode, args)
    announce_call(impl)
    STRESS.begin(impl, mode, schedule, budget)
    try:
        try:
            outcome = ("result", pressured(call)())
        except BaseException as exc:
            outcome = ("raised", exc)
        values = list(STRESS.values)
        return wrong_outcome(impl, which, outcome, values)
    finally:
        settle(impl)


SERVER_TEXT = None


def server_text():
    try:
        COMPILED.raise_(500, None)
    except getattr(exceptions, row_for(500).class_name) as exc:
        return exc.args[0]
    raise AssertionError("500 returned")


INVARIANT_BODIES = st.tuples(
    st.sampled_from(sorted(BODY_CLASSES) + ["dict", "dict"]),
    st.lists(
        st.tuples(
            st.sampled_from(BODY_KEYS[:-1]),
            st.tuples(
                st.sampled_from(["list", "list", "tuple", "generator"]),
                st.lists(st.tuples(st.sampled_from(MESSAGE_TEXTS), st.booleans()), max_size=3),
            ),
        ),
        max_size=4,
        unique_by=lambda pair: pair[0],
    ),
    st.sampled_from([False, False, False, True]),
)
# Member names (texts) stand for the members themselves: see invariant_status.
INVARIANT_STATUSES = st.sampled_from(
    EQUAL_ROW_STATUSES * 3
    + [NONE_STATUS, 500, 201, 404.0]
    + [row_for(404).member, FALLBACK_ROW.member, row_for(400).member]
)


def invariants_main(mode, max_examples):
    global SERVER_TEXT
    SERVER_TEXT = server_text()
    RUNTIME_TEXTS.update(interpreter_runtime_texts())
    freeze()

    @settings(max_examples=max_examples, **SETTINGS)
    @given(
        which=st.sampled_from(["get", "raise", "raise"]),
        status=INVARIANT_STATUSES,
        body=INVARIANT_BODIES,
        http=st.sampled_from(["real", "plain", "hooked"]),
        status_colliders=st.lists(st.sampled_from(MEMBER_NAMES), max_size=2, unique=True),
        exceptions_kind=st.sampled_from(["real", "module", "plain", "hooked", "namespace"]),
        namespace_colliders=st.booleans(),
        schedule=st.lists(st.sampled_from(actions_for(mode)), min_size=1, max_size=6),
        budget=st.integers(2, 40),
    )
    def hold(
        which,
        status,
        body,
        http,
        status_colliders,
        exceptions_kind,
        namespace_colliders,
        schedule,
        budget,
    ):
        case = (which, mode, status, body, http, status_colliders, exceptions_kind)
        case += (namespace_colliders, schedule, budget)
        announce(*case)
        for impl in IMPLEMENTATIONS:
            wrong = invariant_outcome(impl, case)
            assert wrong is None, (impl.name, wrong)
        check_settled()

    hold()
    print("done", flush=True)


# --- the tests: each half in a fresh interpreter --------------------------------------


def run_stress(call):
    """Runs `call` (text calling one *_main of this file) in a fresh
    interpreter, with the debug allocator, and checks that it finished."""
    code = "import sys\nsys.path.insert(0, %r)\nimport test_gc_pressure\ntest_gc_pressure.%s\n" % (
        TESTS_DIR,
        call,
    )
    env = {
        "PYTHONMALLOC": debug_allocator(),
        "PYTHONFAULTHANDLER": "1",
        # Dict probing (which keys a lookup compares with) follows the
        # hashes: a fixed seed makes a run, and a failure, repeatable.
        "PYTHONHASHSEED": os.environ.get("PYTHONHASHSEED", "0"),
    }
    proc = run_python(code, env=env, timeout=600)
    cases = [line for line in proc.stdout.splitlines() if line.startswith("case ")]
    last = cases[-1] if cases else None
    detail = "exit %r after %d cases; last %s\n%s" % (
        proc.returncode,
        len(cases),
        last,
        proc.stderr[-6000:],
    )
    assert_clean_exit(proc, detail=detail)
    assert proc.stdout.endswith("done\n"), detail


def test_differential_under_gc_pressure():
    run_stress("differential_main(max_examples=300)")


@pytest.mark.parametrize("mode", CALL_MODES)
def test_invariants_under_gc_pressure(mode):
    run_stress("invariants_main(%r, max_examples=250)" % mode)
