"""What test_hostile_objects runs in its child processes.

`run_both_main` runs one case, named by the parent, in a fresh interpreter
(started with the debug allocator): first under the pure-Python twin, then
under the compiled module, and prints one line for each, the
implementation's name and the outcome of the case as JSON.  A case is a
function of a `Kit` (the implementation's two functions, its namespace and
`outcome`) that makes its own classes on every call, so the two runs share
no object but the module's globals, which are put back after each.
"""

import builtins
import gc
import importlib
import importlib.util
import json
import sys
import threading
import types
from collections import deque

from support import (
    FALLBACK_ROW,
    GET_NAME,
    MODULE_NAME,
    NONE_STATUS,
    RAISE_NAME,
    REFERENCE_PATH,
    ROW_STATUSES,
    SOURCE_PATH,
    churn,
    member_value,
    row_for,
    stand_in_members,
)
from support import short_entries as _short_entries


class Kit:
    """What a case calls one implementation through."""

    def __init__(self, module, filename):
        self.ns = vars(module)
        self.get = getattr(module, GET_NAME)
        self.raise_ = getattr(module, RAISE_NAME)
        self.exceptions = importlib.import_module("velmo.__internal.connectors.exceptions")
        self.filename = filename

    def outcome(self, call, *args):
        """["result", repr] or ["raised", type name, text, [short name, line]
        of each of the implementation's traceback entries]."""
        try:
            value = call(*args)
        except BaseException as exc:
            return ["raised", type(exc).__name__, str(exc), _short_entries(exc, self.filename)]
        return ["result", repr(value)]


def _in_a_deep_thread(call):
    # A stack deep enough for the interpreter's recursion limit even with
    # instrumented (sanitizer) frames: from 3.12 that limit counts C calls,
    # and is fixed for an uninstrumented build.
    threading.stack_size(512 * 1024 * 1024)
    box = []
    worker = threading.Thread(target=lambda: box.append(call()))
    worker.start()
    worker.join()
    return box[0]


def run_both_main(name, deep, *args):
    """CASES[name](kit, *args) under each implementation; `deep` runs it in a
    thread with a large stack."""
    case = CASES[name]
    compiled = importlib.import_module(MODULE_NAME)
    spec = importlib.util.spec_from_file_location("_hostile_reference", REFERENCE_PATH)
    reference = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reference)
    for impl, module, filename in [
        ("reference", reference, REFERENCE_PATH),
        ("compiled", compiled, SOURCE_PATH),
    ]:
        kit = Kit(module, filename)
        saved = dict(kit.ns)

        def run(kit=kit):
            return case(kit, *args)

        if deep:
            result = _in_a_deep_thread(lambda kit=kit, run=run: kit.outcome(run))
        else:
            result = kit.outcome(run)
        for key in list(kit.ns):
            if key not in saved:
                del kit.ns[key]
        kit.ns.update(saved)
        del kit, run
        gc.collect()
        churn()
        print(impl, json.dumps(result), flush=True)


CASES = {}


def case(name):
    def register(function):
        assert name not in CASES, name
        CASES[name] = function
        return function

    return register


# --- the body changes while it is walked ---------------------------------------
#
# Each hook changes the body once, when armed, in one of five ways, then
# drops and reuses whatever that freed.


def _insert(body):
    body["new"] = ["N"]


def _delete(body):
    del body["k2"]


def _clear(body):
    body.clear()


def _replace_value(body):
    body["k2"] = ["R"]


def _replace_key(body):
    del body["k2"]
    body["k3"] = ["K3"]


MUTATIONS = {
    "insert": _insert,
    "delete": _delete,
    "clear": _clear,
    "replace-value": _replace_value,
    "replace-key": _replace_key,
}

# hook name -> make(mutate): the body, whose protocols call mutate()
HOOKS = {}


def hook(name):
    def register(make):
        HOOKS[name] = make
        return make

    return register


@case("body-changed")
def body_changed(t, hook_name, mutation_name):
    """The walk of HOOKS[hook_name]'s body, changed by the mutation once the
    walk has begun (calls of mutate() while the body is made do nothing)."""
    mutation = MUTATIONS[mutation_name]
    state = {"armed": True, "body": None}

    def mutate():
        if state["armed"] and state["body"] is not None:
            state["armed"] = False
            mutation(state["body"])
            gc.collect()
            churn()

    body = HOOKS[hook_name](mutate)
    state["body"] = body
    try:
        return t.get(body)
    finally:
        state["body"] = None


@hook("message-add")
def _message_add(mutate):
    # error_message + " " runs the message's own addition.
    class M:
        def __add__(self, other):
            mutate()
            return "m" + other

    return {"k1": [M(), "".join("b1")], "k2": ["B2"]}


@hook("piece-radd")
def _piece_radd(mutate):
    # The in-place addition of a piece that is no text runs the piece's __radd__.
    class Piece:
        def __radd__(self, accumulated):
            mutate()
            return accumulated + "p "

    class M:
        def __add__(self, other):
            return Piece()

    return {"k1": ["a", M()], "k2": ["B2"]}


@hook("key-eq")
def _key_eq(mutate):
    # Subscribing by the second key compares it with the first, which collides.
    class K:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 4242

        def __eq__(self, other):
            mutate()
            return self is other

        def __repr__(self):
            return self.name

    return {K("a"): ["A"], K("b"): ["B"], "k2": ["B2"]}


@hook("key-hash")
def _key_hash(mutate):
    # Subscribing by a key hashes it.
    class K:
        def __hash__(self):
            mutate()
            return 4242

        def __repr__(self):
            return "K"

    return {"k1": ["A"], K(): ["B"], "k2": ["B2"]}


@hook("keys-method")
def _keys_method(mutate):
    # A dict subclass gives its keys through its own keys(); this one takes
    # them before it changes itself.
    class D(dict):
        def keys(self):
            snapshot = list(dict.keys(self))
            mutate()
            return snapshot

    return D(k1=["A"], k2=["B2"])


@hook("keys-iterator-next")
def _keys_iterator_next(mutate):
    # A mapping-like body whose key iterator changes the body as it advances.
    class KeyIterator:
        def __init__(self, keys):
            self.keys = keys

        def __iter__(self):
            return self

        def __next__(self):
            if not self.keys:
                raise StopIteration
            key = self.keys.pop(0)
            if key == "k2":
                mutate()
            return key

    class B:
        def __init__(self, data):
            self.data = data

        def __contains__(self, key):
            return key in self.data

        def __getitem__(self, key):
            return self.data[key]

        def keys(self):
            return KeyIterator(list(self.data))

        # The mutations act on the data, as they would on a dict.
        def __setitem__(self, key, value):
            self.data[key] = value

        def __delitem__(self, key):
            del self.data[key]

        def clear(self):
            self.data.clear()

    return B({"k1": ["A"], "k2": ["B2"]})


@hook("value-iterator-next")
def _value_iterator_next(mutate):
    # The first key's value is an iterator that changes the body as it advances.
    class Messages:
        def __init__(self):
            self.left = ["x", "y"]

        def __iter__(self):
            return self

        def __next__(self):
            if not self.left:
                raise StopIteration
            mutate()
            return self.left.pop(0)

    return {"k1": Messages(), "k2": ["B2"]}


@hook("getitem")
def _getitem(mutate):
    # A dict subclass's own subscription changes the body before answering;
    # its keys come from a live keys view.
    class D(dict):
        def __getitem__(self, key):
            mutate()
            return dict.get(self, key, ["gone"])

    return D(k1=["A"], k2=["B2"])


@hook("contains")
def _contains(mutate):
    # The membership test for "error" runs a dict subclass's own containment.
    class D(dict):
        def __contains__(self, key):
            mutate()
            return dict.__contains__(self, key)

    return D(k1=["A"], k2=["B2"])


@case("current-message-freed")
def current_message_freed(t):
    # The message being added is held only by the list it came from, which
    # is emptied under it.
    class M:
        def __init__(self, text):
            self.text = text

        def __add__(self, other):
            messages.clear()
            gc.collect()
            churn()
            return self.text + other

    messages = [M("".join("first")), "second"]
    body = {"k": messages}
    return t.get(body)


@case("list-shifted-under-the-walk")
def list_shifted_under_the_walk(t):
    # Items shift down while the list is read by position.
    class M:
        def __add__(self, other):
            messages.pop(0)
            return "m" + other

    messages = [M(), "b", "c"]
    return t.get({"k": messages})


@case("body-class-switched-and-freed")
def body_class_switched_and_freed(t):
    # The key's __index__ moves the sequence-only body to another class and
    # drops the last reference to the old one.  Only `held` holds the body
    # and the old class, so that dropping them there frees them.
    held = {}

    class Key:
        def __index__(self):
            held["body"].__class__ = second
            del held["first"]
            gc.collect()
            churn()
            return -1

    def keys(self):
        return [Key()]

    def contains(self, key):
        return False

    second = type("Second", (deque,), {"keys": keys, "__contains__": contains})
    held["first"] = type("First", (deque,), {"keys": keys, "__contains__": contains})
    held["first"].__len__ = lambda self: 1000  # what the old class would have said
    held["body"] = held["first"]([["x"], ["y"]])
    try:
        return t.get(held["body"])
    finally:
        del held["body"]


# --- re-entrant calls from inside the hooks ------------------------------------


@case("from-message-add")
def from_message_add(t):
    # A message's addition runs both functions to completion and uses their
    # outcomes; the outer walk goes on unharmed.
    seen = []

    class M:
        def __add__(self, other):
            seen.append(t.outcome(t.get, {"a": ["inner"], "b": ("x", "y")}))
            seen.append(t.outcome(t.raise_, 400, {"a": ["bad", "request"]}))
            seen.append(t.outcome(t.raise_, 404, {"a": None}))
            seen.append(t.outcome(t.get, 7))
            return "m" + other

    return [t.outcome(t.raise_, 403, {"k": [M(), "tail"]}), seen]


@case("from-status-eq")
def from_status_eq(t):
    # A status compared in row 1 runs the whole check again for another
    # status in its comparison, which warms and reuses the same lookup sites.
    seen = []

    class Status:
        __hash__ = None

        def __init__(self, nested):
            self.nested = nested

        def __eq__(self, other):
            if self.nested and other == 400:
                seen.append(t.outcome(t.raise_, 401, {"error": "nested"}))
                seen.append(t.outcome(t.raise_, 200, None))
                seen.append(t.outcome(t.raise_, Status(False), None))
                seen.append(t.outcome(t.raise_, 404, 3))
            return False

        def __ne__(self, other):
            return False

    return [t.outcome(t.raise_, Status(True), None), seen]


@case("nested-failure-passes-through")
def nested_failure_passes_through(t):
    # A nested failure that is not caught leaves through the outer call,
    # carrying the entries of both, outer above inner.
    class M:
        def __add__(self, other):
            return t.raise_(401, {"error": "inner"})

    return t.outcome(t.raise_, 403, {"k": [M()]})


@case("from-key-hash-and-keys")
def from_key_hash_and_keys(t):
    # Keys' hashing and a dict subclass's keys() call in while a walk is open.
    inner = []

    class K:
        def __hash__(self):
            inner.append(t.outcome(t.get, D(a=["1"])))
            return 99

        def __repr__(self):
            return "K"

    class D(dict):
        def keys(self):
            inner.append(t.outcome(t.get, {"x": ["2"]}))
            return list(dict.keys(self))

    body = D(a=["A"])
    body[K()] = ["B"]
    inner.clear()
    return [t.outcome(t.get, body), inner]


# --- runaway recursion -----------------------------------------------------------


@case("message-add-walks-its-own-body")
def message_add_walks_its_own_body(t):
    # Through Python code: a message whose addition extracts the messages of
    # the body that holds it.
    class M:
        def __add__(self, other):
            return t.get(body) + other

    body = {"k": [M()]}
    return t.get(body)


@case("status-eq-checks-itself")
def status_eq_checks_itself(t):
    # Through Python code: a status whose equality runs the check on itself.
    class Status:
        __hash__ = None

        def __eq__(self, other):
            return t.raise_(self, None)

    return t.raise_(Status(), None)


@case("keys-is-the-bound-extraction")
def keys_is_the_bound_extraction(t):
    # No Python frame in the loop: keys is the extraction bound to the body.
    # The interpreter's own C functions end such loops with RecursionError
    # too (a module's __getattr__ bound to getattr, say).
    class B:
        def __contains__(self, key):
            return False

    body = B()
    body.keys = types.MethodType(t.get, body)
    return t.get(body)


@case("class-call-is-the-check")
def class_call_is_the_check(t):
    # No Python frame in the loop: the exception class is the check itself
    # bound to 400, and the body is its own "error" entry.
    body = {}
    body["error"] = body
    classes = {row_for(400).class_name: types.MethodType(t.raise_, 400)}
    t.ns["exceptions"] = types.SimpleNamespace(**classes)
    return t.raise_(400, body)


# --- globals rebound, deleted or freed in the middle of a call -------------------


class _Statuses:
    """Made anew for each run: `fresh_status(name)` makes a class shaped like
    HTTPStatus whose members are plain class attributes, instances of the
    run's own `Member`."""

    def __init__(self, t):
        class Member(int):
            pass

        self.t = t
        self.Member = Member

    def members(self, offset=0):
        return {name: self.Member(value + offset) for name, value in stand_in_members().items()}

    def fresh_status(self, name, offset=0):
        return type(name, (), self.members(offset))

    def warm(self):
        # Every lookup site has read the current bindings once.
        for status in ROW_STATUSES + [NONE_STATUS]:
            self.t.outcome(self.t.raise_, status, {"error": "warm"})


class _Hook:
    """A status that runs `action(member)` at its comparisons and compares
    as `value` does."""

    __hash__ = None

    def __init__(self, action, value):
        self.action = action
        self.value = value

    def __eq__(self, other):
        self.action(other)
        return self.value == other

    def __ne__(self, other):
        self.action(other)
        return self.value != other


@case("http-status-freed-and-rebound-mid-walk")
def http_status_freed_and_rebound_mid_walk(t):
    statuses = _Statuses(t)
    t.ns["HTTPStatus"] = statuses.fresh_status("First")
    statuses.warm()

    def action(member):
        if member == 401:
            # Drop the last reference to the class being read, then bind a
            # new one that may well take its memory.
            del t.ns["HTTPStatus"]
            gc.collect()
            churn()
            t.ns["HTTPStatus"] = statuses.fresh_status("Second", offset=1)

    # The hook compares as 405: the 404 row's member in the new class only.
    return t.outcome(t.raise_, _Hook(action, 405), {"error": "E"})


@case("http-status-freed-and-deleted-mid-walk")
def http_status_freed_and_deleted_mid_walk(t):
    statuses = _Statuses(t)
    t.ns["HTTPStatus"] = statuses.fresh_status("First")
    statuses.warm()

    def action(member):
        if member == 403:
            del t.ns["HTTPStatus"]
            gc.collect()
            churn()

    return t.outcome(t.raise_, _Hook(action, 0), None)


@case("member-replaced-and-freed-mid-walk")
def member_replaced_and_freed_mid_walk(t):
    statuses = _Statuses(t)
    status = statuses.fresh_status("Only")
    t.ns["HTTPStatus"] = status
    statuses.warm()

    def action(member):
        if member == 400:
            setattr(status, row_for(404).member, statuses.Member(999))
            gc.collect()
            churn()

    return [
        t.outcome(t.raise_, _Hook(action, 999), {"error": "E"}),
        t.outcome(t.raise_, 404, {"error": "E"}),
    ]


@case("member-deleted-mid-walk")
def member_deleted_mid_walk(t):
    statuses = _Statuses(t)
    status = statuses.fresh_status("Only")
    t.ns["HTTPStatus"] = status
    statuses.warm()

    def action(member):
        if member == 404:
            delattr(status, FALLBACK_ROW.member)
            gc.collect()

    return t.outcome(t.raise_, _Hook(action, 0), None)


@case("member-class-becomes-a-descriptor")
def member_class_becomes_a_descriptor(t):
    statuses = _Statuses(t)
    t.ns["HTTPStatus"] = statuses.fresh_status("Only")
    statuses.warm()
    # From now on every member read gives 200 through the descriptor.
    statuses.Member.__get__ = lambda self, instance, owner: 200
    try:
        return [t.outcome(t.raise_, 400, {"error": "E"}), t.outcome(t.raise_, 200, {"error": "E"})]
    finally:
        del statuses.Member.__get__


@case("metaclass-gains-a-data-descriptor")
def metaclass_gains_a_data_descriptor(t):
    statuses = _Statuses(t)

    class Meta(type):
        pass

    t.ns["HTTPStatus"] = Meta("Only", (), statuses.members())
    statuses.warm()
    setattr(Meta, FALLBACK_ROW.member, property(lambda cls: statuses.Member(201)))
    return [t.outcome(t.raise_, 201, None), t.outcome(t.raise_, 200, None)]


@case("exceptions-freed-and-rebound-mid-walk")
def exceptions_freed_and_rebound_mid_walk(t):
    statuses = _Statuses(t)

    class Other(Exception):
        pass

    t.ns["exceptions"] = types.ModuleType("first_exceptions")
    t.ns["exceptions"].__dict__.update(vars(t.exceptions))
    statuses.warm()

    def action(member):
        del t.ns["exceptions"]
        gc.collect()
        churn()
        second = types.ModuleType("second_exceptions")
        setattr(second, row_for(400).class_name, Other)
        t.ns["exceptions"] = second

    return t.outcome(t.raise_, _Hook(action, 400), {"error": "E"})


@case("exceptions-deleted-mid-walk")
def exceptions_deleted_mid_walk(t):
    _Statuses(t).warm()

    def action(member):
        t.ns.pop("exceptions", None)
        gc.collect()

    return t.outcome(t.raise_, _Hook(action, 401), {"error": "E"})


@case("extraction-freed-and-rebound-while-the-class-is-fetched")
def extraction_freed_and_rebound_while_the_class_is_fetched(t):
    def first(body):
        return "first"

    t.ns[GET_NAME] = first
    del first
    _Statuses(t).warm()

    class Fetch(types.ModuleType):
        def __getattr__(self, name):
            del t.ns[GET_NAME]
            gc.collect()
            churn()

            def second(body):
                return "second"

            t.ns[GET_NAME] = second
            return getattr(t.exceptions, name)

    t.ns["exceptions"] = Fetch("fetch")
    return t.outcome(t.raise_, 403, {"error": "E"})


@case("extraction-deleted-while-the-class-is-fetched")
def extraction_deleted_while_the_class_is_fetched(t):
    _Statuses(t).warm()

    class Fetch(types.ModuleType):
        def __getattr__(self, name):
            del t.ns[GET_NAME]
            gc.collect()
            return getattr(t.exceptions, name)

    t.ns["exceptions"] = Fetch("fetch")
    return t.outcome(t.raise_, 404, {"error": "E"})


@case("builtin-http-status-removed-mid-walk")
def builtin_http_status_removed_mid_walk(t):
    statuses = _Statuses(t)
    del t.ns["HTTPStatus"]
    builtins.HTTPStatus = statuses.fresh_status("Builtin")
    try:
        statuses.warm()

        def action(member):
            if member == 401:
                del builtins.HTTPStatus
                gc.collect()
                churn()

        return t.outcome(t.raise_, _Hook(action, 0), None)
    finally:
        vars(builtins).pop("HTTPStatus", None)


@case("namespace-builtins-absent-or-odd")
def namespace_builtins_absent_or_odd(t):
    # Each traceback entry is a frame over the namespace, which reads the
    # namespace's __builtins__.
    seen = []
    del t.ns["__builtins__"]
    seen.append(t.outcome(t.get, None))
    t.ns["__builtins__"] = 42
    seen.append(t.outcome(t.raise_, 404, 5))
    seen.append(t.outcome(t.raise_, 200, None))
    return seen


# --- member reads after the type tags are handed out again ------------------------


def _version_tag_reader():
    """A function that reads a class's version tag (0: none valid)."""
    try:
        from _testcapi import type_get_version
    except ImportError:
        pass
    else:
        return type_get_version
    import ctypes

    # No reader before 3.11.  PyTypeObject on CPython 3.8 to 3.10, 64-bit:
    # tp_basicsize at 32, tp_flags at 168, tp_version_tag at 384.
    assert ctypes.c_ssize_t.from_address(id(int) + 32).value == int.__basicsize__
    assert ctypes.c_ulong.from_address(id(int) + 168).value == int.__flags__
    valid_version_tag = 1 << 19

    def tag(cls):
        if not ctypes.c_ulong.from_address(id(cls) + 168).value & valid_version_tag:
            return 0
        return ctypes.c_uint.from_address(id(cls) + 384).value

    return tag


def tag_reuse_probe_main():
    """Prints whether the tags handed out after clearing the type cache start
    again below the ones handed out before it."""
    tag = _version_tag_reader()

    class Probe:
        pass

    getattr(Probe, "absent", None)
    seen = tag(Probe)
    assert seen
    sys._clear_type_cache()
    Probe.x = 0
    getattr(Probe, "absent", None)
    print(tag(Probe) <= seen)


def tag_reuse_main():
    """Frees the member the last read found, then steers the status class and
    its metaclass back to the tags they had; prints "tags restored" (or why
    not) and how a 200 then ends."""
    tag = _version_tag_reader()
    errors = importlib.import_module(MODULE_NAME)
    raise_ = getattr(errors, RAISE_NAME)

    class Meta(type):
        pass

    class Member:
        def __init__(self, value):
            self.value = value

        def __eq__(self, other):
            return other == self.value

        __hash__ = None

    status = Meta("Status", (), {name: Member(value) for name, value in stand_in_members().items()})
    vars(errors)["HTTPStatus"] = status
    assert raise_(200, None) is None
    old_status, old_meta = tag(status), tag(Meta)
    assert old_status and old_meta

    sys._clear_type_cache()
    # An equal new member; frees the one the last read found.
    setattr(status, FALLBACK_ROW.member, Member(member_value(FALLBACK_ROW)))
    gc.collect()
    kept = churn(width=4)

    class Filler:
        pass

    def advance_to(wanted):
        # Each change and read of Filler spends one new tag, the next one once
        # the other classes in use have theirs.
        last = 0
        while True:
            Filler.x = 0
            Filler.x  # noqa: B018 (the read is what hands out the tag)
            assert tag(Filler) > last, (tag(Filler), last)
            last = tag(Filler)
            if last >= wanted - 1:
                return

    advance_to(old_meta)
    Meta.x = 0
    getattr(Meta, "absent", None)
    if old_status > old_meta + 1:
        advance_to(old_status)
    getattr(status, "absent", None)
    if (tag(status), tag(Meta)) != (old_status, old_meta):
        print("tags not restored", tag(status), old_status, tag(Meta), old_meta)
        return
    print("tags restored", flush=True)
    try:
        raise_(200, None)
    except BaseException as exc:
        print(type(exc).__name__)
    else:
        print("returned None")
    del kept
