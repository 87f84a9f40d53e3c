"""Child processes of test_kept_read_soundness: cases that crashed, or read
freed memory, where a kept read trusted what it had not checked.

Each `*_main` function runs one case on the compiled module and on its
pure-Python twin, one after the other and in the same way, and prints one
line of JSON: how each call ended, `{"module": ..., "twin": ...}`, plus
whatever else the case names.  The parent compares them.
"""

import gc
import json
import sys
import types
from typing import Any, Callable, Dict, List

import conftest
from support import CLASS_NAMES, row_for, stand_in_members
from velmo.__internal.connectors import errors, exceptions

Outcome = List[str]

BODY = {"error": "x"}
MEMBER_VALUES = stand_in_members()
# The row the 400 calls end in, whose member and class the static-type cases
# replace, and the member of the 404 row the let-go case keeps.
FIRST = row_for(400)
KEPT_MEMBER = row_for(404).member


def outcome(call: Callable[[], object]) -> Outcome:
    """How `call` ended, as text: its result's repr, or the exception's type and args."""
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - every ending is an answer here
        return ["raised", type(error).__name__, repr(error.args)]
    return ["returned", repr(result)]


def both() -> Dict[str, Any]:
    """The compiled function and the twin's, under one key each."""
    twin = conftest.load_reference("kept_read_twin")
    return {
        "module": (vars(errors), getattr(errors, "__raise_request_errors_if_present")),
        "twin": (vars(twin), getattr(twin, "__raise_request_errors_if_present")),
    }


def fresh_int(value: int) -> int:
    """An int object of `value` that nothing else holds (no cached constant)."""
    return int(str(value))


def churn() -> None:
    """Allocates and frees objects of many sizes, so freed memory is reused."""
    for _ in range(3):
        junk = [fresh_int(n) for n in range(20000)]
        junk += [types.SimpleNamespace(n=n) for n in range(2000)]
        del junk
    gc.collect()


# --- a module object with no dictionary -----------------------------------------


def dictless_module_main(binding: str) -> None:
    """Keeps a read from a plain module bound as `binding`, then binds a
    module object made by ModuleType.__new__ alone (up to 3.10 it has no
    dictionary) and calls again."""
    results = {}
    for side, (namespace, check) in both().items():
        if binding == "HTTPStatus":
            plain = types.ModuleType("status_members")
            for name, value in MEMBER_VALUES.items():
                setattr(plain, name, value)
            namespace["HTTPStatus"] = plain
        first = outcome(lambda check=check: check(400, BODY))
        namespace[binding] = types.ModuleType.__new__(types.ModuleType)
        results[side] = [first, outcome(lambda check=check: check(400, BODY))]
    print(json.dumps(results))


# --- a static type's dictionary changed through the dict object ---------------------


def static_dict(cls: type) -> Dict[Any, Any]:
    """The dictionary behind a static type's read-only __dict__."""
    return gc.get_referents(cls.__dict__)[0]


def static_type_main(variant: str) -> None:
    """Lets both implementations keep reads through a static type, changes
    that type's dictionary through the dict object (freeing the kept value
    where the variant can), clears the type cache and calls again.

    Variants: "member_in_float" binds HTTPStatus to float, whose dict holds
    the members; "class_in_float" binds exceptions to float, whose dict
    holds the classes; "module_type_descriptor" gives ModuleType a data
    descriptor named like the class read from the exceptions module;
    "metaclass_descriptor" binds HTTPStatus to a plain class and gives its
    metaclass, type, a data descriptor named like the member."""
    sides = both()
    replacement = type("Replacement", (exceptions.VelmoError,), {})
    if variant == "member_in_float":
        for name, value in MEMBER_VALUES.items():
            static_dict(float)[name] = fresh_int(value)
        for namespace, _ in sides.values():
            namespace["HTTPStatus"] = float
    elif variant == "class_in_float":
        for name in CLASS_NAMES:
            static_dict(float)[name] = type(name, (exceptions.VelmoError,), {})
        for namespace, _ in sides.values():
            namespace["exceptions"] = float
    elif variant == "metaclass_descriptor":
        plain = type("Plain", (), dict(MEMBER_VALUES))
        for namespace, _ in sides.values():
            namespace["HTTPStatus"] = plain
    elif variant != "module_type_descriptor":
        raise ValueError(variant)

    warm = {}
    for side, (_, check) in sides.items():
        # Enough calls for the twin's reads to be specialised where the
        # interpreter does that: both then keep what they read.
        warm[side] = [outcome(lambda check=check: check(400, BODY)) for _ in range(64)][-1]

    if variant == "member_in_float":
        static_dict(float)[FIRST.member] = fresh_int(555)
    elif variant == "class_in_float":
        static_dict(float)[FIRST.class_name] = replacement
    elif variant == "module_type_descriptor":
        static_dict(types.ModuleType)[FIRST.class_name] = property(lambda module: replacement)
    else:
        static_dict(type)[FIRST.member] = property(lambda cls: 555)
    churn()
    sys._clear_type_cache()

    results = {
        side: outcome(lambda check=check: check(400, BODY)) for side, (_, check) in sides.items()
    }
    results["warm"] = warm
    print(json.dumps(results))


# --- keys in a dictionary that Python's reads never search ----------------------


class CountedKey(str):
    """A text with the hash of `name`, equal to no name: it counts each
    comparison made while `counting` is set, raising at each if `raising`."""

    counting = False
    raising = False
    comparisons = 0

    def __new__(cls, name: str) -> "CountedKey":
        key = super().__new__(cls, "colliding with " + name)
        key.name_hash = hash(name)
        return key

    def __hash__(self) -> int:
        return self.name_hash

    def __eq__(self, other: object) -> bool:
        if CountedKey.counting:
            CountedKey.comparisons += 1
            if CountedKey.raising:
                raise ZeroDivisionError("raised by the colliding key")
        return False


def put_keys_before_each_name(namespace: Dict[Any, Any]) -> None:
    """A colliding key for each name, put in before it (each name taken out
    and put back after its key), so a lookup of the name meets the key."""
    for name in [name for name in list(namespace) if isinstance(name, str)]:
        value = namespace.pop(name)
        namespace[CountedKey(name)] = None
        namespace[name] = value


def code_type_keys_main(raising: bool) -> None:
    """Colliding keys in the code type's dictionary, before every attribute
    of a code record: the status check's reads (of HTTPStatus's members
    among them) never look a code record's attribute up in Python, so no
    call may meet one.  Each call clears the type cache first and runs the
    twin's code from a fresh copy; prints each call's comparisons and
    ending, per side."""
    namespace = gc.get_referents(types.CodeType.__dict__)
    if len(namespace) != 1 or type(namespace[0]) is not dict:
        print(json.dumps({"skip": "no dictionary behind the code type's __dict__"}))
        return
    put_keys_before_each_name(namespace[0])
    CountedKey.raising = raising
    results: Dict[str, Any] = {}
    for side, (_, check) in both().items():
        calls = []
        for _ in range(3):
            if isinstance(check, types.FunctionType):
                check.__code__ = check.__code__.replace()  # never specialised
            sys._clear_type_cache()
            CountedKey.comparisons = 0
            CountedKey.counting = True
            try:
                ended = outcome(lambda check=check: check(200, None))
            finally:
                CountedKey.counting = False
            calls.append([CountedKey.comparisons, ended])
        results[side] = calls
    print(json.dumps(results))


# --- the recursion limit around a member read behind a descriptor ---------------

RECURSION_LIMIT = 200


def dive(levels: int, call: Callable[[], object]) -> object:
    """`call` made under `levels` more Python frames."""
    if levels == 0:
        return call()
    return dive(levels - 1, call)


def fails_at(check: Callable[..., object], levels: int) -> bool:
    """Whether the check, its reads kept where they may be (three calls
    first), fails with RecursionError under `levels` frames."""
    for _ in range(3):
        check(200, None)
    if isinstance(check, types.FunctionType):
        check.__code__ = check.__code__.replace()  # never specialised
    try:
        dive(levels, lambda: check(200, None))
    except RecursionError:
        return True
    return False


def recursion_depth_main() -> None:
    """{"module": {...}, "twin": {...}}: for each side, the fewest frames
    under which the check fails with RecursionError, with HTTPStatus as it
    is and bound to a plain class of the same values (whose reads run no
    code).  Where the members are behind a descriptor Python runs its
    __get__, a frame of its own: the difference is what those frames cost."""
    sides = both()
    plain = type("PlainStatus", (), dict(MEMBER_VALUES))
    real = sides["twin"][0]["HTTPStatus"]
    results: Dict[str, Dict[str, int]] = {}
    sys.setrecursionlimit(RECURSION_LIMIT)
    for side, (namespace, check) in sides.items():
        results[side] = {}
        for binding, status_class in (("HTTPStatus", real), ("plain class", plain)):
            namespace["HTTPStatus"] = status_class
            results[side][binding] = next(
                levels for levels in range(RECURSION_LIMIT) if fails_at(check, levels)
            )
    print(json.dumps(results))


# --- a search that runs code which moves the entry it looks for ---------------------


class MovingKey:
    """A namespace key with the hash of `name`, ahead of it on its probe path.
    Compared with `name` once armed, it takes out `name` and the key `ahead`
    of itself and puts `name` back, in the slot `ahead` left: one the search
    has passed, so that (unless its probe path comes back there) it misses
    `name`, which the namespace holds again."""

    def __init__(self, name: str, ahead: object) -> None:
        self.name = name
        self.ahead = ahead
        self.namespace: Dict[Any, Any] = {}
        self.armed = False

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        if self.armed:
            self.armed = False
            value = self.namespace.pop(self.name)
            del self.namespace[self.ahead]
            self.namespace[self.name] = value
        return False


class AheadKey:
    """A key with the hash of `name` that equals nothing, first on its probe path."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        return False


def arrange(namespace: Dict[Any, Any], order: List[str], fillers: int) -> None:
    """Lays the namespace out anew: emptied, its text keys put back in
    `order` (a key it lacks bound to None), so that namespaces given the same
    order have tables of the same layout; `fillers` more keys put in (a
    larger table, another layout); then `exceptions` taken out and put back
    behind two colliding keys, the second armed."""
    saved = dict(namespace)
    namespace.clear()
    for key in order:
        namespace[key] = saved.get(key)
    for number in range(fillers):
        namespace["filler %d" % number] = None
    value = namespace.pop("exceptions")
    ahead = AheadKey("exceptions")
    moving = MovingKey("exceptions", ahead)
    namespace[ahead] = None
    namespace[moving] = None
    namespace["exceptions"] = value
    moving.namespace = namespace
    moving.armed = True


def moved_entry_main() -> None:
    """The global `exceptions`, once a call has kept it, put behind two
    colliding keys; the next search for it compares the second, which moves
    it into the slot of the first.  Whether that search misses it depends on
    the table's layout: both namespaces are laid out alike, with one more
    filler each time, until the twin's first call misses it.  For each
    layout, three calls on each side; and how the call that kept it ended,
    and whether the namespace holds `exceptions` at the end."""
    sides = both()
    order = sorted({key for namespace, _ in sides.values() for key in namespace})
    # Put back as they were when the layouts are done with.
    saved = {side: dict(namespace) for side, (namespace, _) in sides.items()}
    kept = {
        side: outcome(lambda check=check: check(404, BODY)) for side, (_, check) in sides.items()
    }
    layouts: List[Dict[str, List[Outcome]]] = []
    for fillers in range(128):
        layout = {}
        for side, (namespace, check) in sides.items():
            arrange(namespace, order, fillers)
            layout[side] = [outcome(lambda check=check: check(404, BODY)) for _ in range(3)]
        layouts.append(layout)
        if layout["twin"][0] != kept["twin"]:
            break
    held = {side: "exceptions" in namespace for side, (namespace, _) in sides.items()}
    for side, (namespace, _) in sides.items():
        namespace.clear()
        namespace.update(saved[side])
    print(json.dumps({"kept": kept, "layouts": layouts, "held": held}))


# --- what a read kept, once the program lets go of it -----------------------------


class Classes:
    """A stand-in for `exceptions`: an object with the row's classes as attributes."""

    NotFound = exceptions.NotFound


class Member:
    """A stand-in member: compares with a status by value."""

    __hash__ = None

    def __init__(self, value: int) -> None:
        self.value = value

    def __eq__(self, other: object) -> bool:
        return other == self.value

    def __ne__(self, other: object) -> bool:
        return other != self.value


def _let_go(kind: str, namespace: Dict[str, Any], stage: List[str]) -> Callable[[], None]:
    """Binds what a 404 call reads for `kind`, with a finalizer on the object
    the call keeps that notes the stage it runs in; returns the step that
    lets go of that object."""
    import weakref

    if kind == "global":
        held: Any = Classes()
        namespace["exceptions"] = held
    elif kind == "module attribute":
        stand_in = types.ModuleType("exceptions_stand_in")
        held = type("NotFound", (exceptions.VelmoError,), {})
        stand_in.NotFound = held
        namespace["exceptions"] = stand_in
    elif kind == "class attribute":
        members = {name: Member(value) for name, value in MEMBER_VALUES.items()}
        status = type("PlainStatus", (), members)
        held = getattr(status, KEPT_MEMBER)
        namespace["HTTPStatus"] = status
    else:
        raise ValueError(kind)
    weakref.finalize(held, lambda: stage.append("finalized " + stage[0]))
    del held

    def let_go() -> None:
        if kind == "global":
            namespace["exceptions"] = exceptions
        elif kind == "module attribute":
            stand_in.NotFound = exceptions.NotFound
        else:
            setattr(status, KEPT_MEMBER, Member(MEMBER_VALUES[KEPT_MEMBER]))
        gc.collect()  # a class is freed by a collection

    return let_go


def let_go_main(kind: str) -> None:
    """A call keeps a read of `kind`; the program then lets go of the object
    read, and calls again.  Where the object's finalizer ran: between the
    calls, or inside the second call.  The calls' outcomes too."""
    results = {}
    for side, (namespace, check) in both().items():
        stage = ["between the calls"]
        let_go = _let_go(kind, namespace, stage)
        first = outcome(lambda check=check: check(404, BODY))
        let_go()
        stage[0] = "inside the next call"
        second = outcome(lambda check=check: check(404, BODY))
        stage[0] = "after it"
        gc.collect()
        results[side] = {"calls": [first, second], "finalized": stage[1:]}
    print(json.dumps(results))
