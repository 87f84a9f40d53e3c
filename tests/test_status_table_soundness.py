"""The status walk after warm-up: whatever it keeps of the members, changes show.

Every case first runs each status path (200, and one status of each row) a
few times, so that every row's reads are kept and anything derived from them
(the members' values, kept as C integers) can be built, and only then
changes what those rely on, between calls: the object bound as HTTPStatus,
that class itself (a member, its comparison, its base, its metaclass, its
bases), the kind of status compared, a trace or profile function, the
recursion limit.  Each call after the change must end as a fresh copy of the
pure-Python twin ends under the same change: the same result or exception
(type, args, the module's traceback entries), and the same comparisons and
reads, as far as the test's own objects note them.  The classes changed are
the tests' own copies of HTTPStatus, never the http module's.
"""

import builtins
import contextlib
import enum
import gc
import http
import os
import sys
import warnings
from enum import IntEnum
from http import HTTPStatus

import pytest

import differential_recipes as differential
from conftest import (
    CRASH_MARKERS,
    REFERENCE_PATH,
    debug_allocator,
    last_line_values,
    load_reference,
    run_python,
)
from support import (
    ENUM_PROPERTY,
    FALLBACK_ROW,
    MEMBERS,
    MESSAGES,
    NONE_STATUS,
    ROW_STATUSES,
    ROWS,
    SOURCE_PATH,
    child_code,
    row_for,
    stand_in_members,
)

RAISE_NAME = "__raise_request_errors_if_present"
# Each status path once; the client rows get a body their extraction joins.
PATHS = [(NONE_STATUS, None)] + [(status, MESSAGES) for status in ROW_STATUSES]
WARM_ROUNDS = 3
# Where the enum module has it, the way the http module makes HTTPStatus
# (from 3.11 its members then sit behind enum.property descriptors).
SIMPLE_ENUM = getattr(enum, "_simple_enum", None)
# The rows' values in another order: each comparing row's member takes the
# next one's value (the last of them the first's), and the fallback row's
# member a status the fallback row raises for, so that 200 equals no member.
_COMPARED = [row.member for row in ROWS[:-1]]
SHUFFLED = dict(zip(_COMPARED, ROW_STATUSES[1:-1] + ROW_STATUSES[:1]))
SHUFFLED[FALLBACK_ROW.member] = ROW_STATUSES[-1]
# The member of the 404 row, the one most cases change.
CHANGED = row_for(404).member
# From 3.11 a class read is keyed by the class's version tag, which a write
# through the class's dict object leaves as it is, and so are the
# interpreter's own specialised reads: there either may stay stale.
KEPT_BY_TYPE_TAG = sys.version_info >= (3, 11)

# What the tests' own objects note while a call runs.
LOG = []


def describe(value):
    """A picture of an operand, the same for equal objects of one type."""
    return [type(value).__name__, int(value) if isinstance(value, int) else repr(value)]


def noting_eq(self, other):
    LOG.append(["==", *describe(self), *describe(other)])
    return int.__eq__(self, other)


def noting_ne(self, other):
    LOG.append(["!=", *describe(self), *describe(other)])
    return int.__ne__(self, other)


class Code(int):
    """An int subclass that keeps int's comparison."""


class NotingCode(int):
    """An int subclass whose comparisons are noted."""

    __eq__ = noting_eq
    __ne__ = noting_ne
    __hash__ = int.__hash__


def http_members():
    return [(member.name, member.value) for member in http.HTTPStatus]


# --- calling both ---------------------------------------------------------------


def walk(check, impl, paths, rounds):
    """[status, outcome, what was noted] of each call, `rounds` times over `paths`."""
    seen = []
    for _ in range(rounds):
        for status, body in paths:
            del LOG[:]
            result = differential.outcome(check, (status, body), {}, impl)
            seen.append([describe(status), result, list(LOG)])
    return seen


class Both:
    """The module's status check and the twin's, over namespaces changed alike."""

    def __init__(self, check, module_globals, twin):
        self.check = check
        self.twin_check = getattr(twin, RAISE_NAME)
        self.namespaces = (module_globals, vars(twin))

    def bind(self, name, value):
        for namespace in self.namespaces:
            namespace[name] = value

    def unbind(self, name):
        for namespace in self.namespaces:
            del namespace[name]

    def walk(self, rounds=1, paths=PATHS):
        """Both walks, which must agree; the module's."""
        by_module = walk(self.check, "compiled", paths, rounds)
        by_twin = walk(self.twin_check, "reference", paths, rounds)
        assert by_module == by_twin
        return by_module

    def warm(self):
        return self.walk(WARM_ROUNDS)


@pytest.fixture(scope="module")
def twin():
    return load_reference("status_table_twin")


@pytest.fixture
def both(raise_request_errors, module_globals, twin):
    namespace = vars(twin)
    saved = dict(namespace)
    yield Both(raise_request_errors, module_globals, twin)
    namespace.clear()
    namespace.update(saved)


@pytest.fixture
def builtin():
    """bind(name, value) sets a builtin for one test; it is removed afterwards."""
    namespace = vars(builtins)
    added = []

    def bind(name, value):
        assert name not in namespace, "the test would clobber builtins." + name
        added.append(name)
        namespace[name] = value

    yield bind
    for name in added:
        namespace.pop(name, None)


# --- 1. HTTPStatus rebound after warm-up ------------------------------------------


def swapped_enum():
    values = dict(http_members())
    first = ROWS[0].member
    values[CHANGED], values[first] = values[first], values[CHANGED]
    return IntEnum("HTTPStatus", list(values.items()))


def extended_enum():
    extra = [("EXTRA_%d" % n, 700 + n) for n in range(3)]
    return IntEnum("HTTPStatus", http_members() + extra)


def members_of(kind, values):
    return type("HTTPStatus", (), {name: kind(value) for name, value in values.items()})


MEMBER_VALUES = stand_in_members()
SWAPPED = "enum with the 404 row's and the first row's values swapped"

# name -> (maker of what HTTPStatus is bound to, whether a walk shows it)
REBINDINGS = {
    SWAPPED: (swapped_enum, True),
    "enum with extra members": (extended_enum, False),
    "enum made alike": (lambda: IntEnum("HTTPStatus", http_members()), False),
    "plain class of ints": (lambda: members_of(int, SHUFFLED), True),
    "plain class of an int subclass's members": (lambda: members_of(Code, SHUFFLED), True),
    "plain class of members that note comparisons": (
        lambda: members_of(NotingCode, MEMBER_VALUES),
        True,
    ),
}


@pytest.mark.parametrize("name", list(REBINDINGS))
def test_http_status_rebound_after_warm_up(both, module_globals, name):
    make, shows = REBINDINGS[name]
    original = module_globals["HTTPStatus"]
    before = both.warm()
    both.bind("HTTPStatus", make())
    after = both.walk(3)
    both.bind("HTTPStatus", original)
    assert both.walk(2) == before[: 2 * len(PATHS)]
    assert (after[: len(PATHS)] != before[: len(PATHS)]) is shows


@pytest.mark.parametrize("name", [SWAPPED, "plain class of ints"])
def test_http_status_moved_to_the_builtins_after_warm_up(both, module_globals, builtin, name):
    original = module_globals["HTTPStatus"]
    before = both.warm()
    both.unbind("HTTPStatus")
    builtin("HTTPStatus", REBINDINGS[name][0]())
    after = both.walk(3)
    assert after[: len(PATHS)] != before[: len(PATHS)]
    both.bind("HTTPStatus", original)
    assert both.walk(2) == before[: 2 * len(PATHS)]


def test_unrelated_global_bound_after_warm_up(both):
    before = both.warm()
    for n in range(3):
        both.bind("unrelated_%d" % n, n)
        assert both.walk() == before[: len(PATHS)]


# --- 2. the warm class itself changed ----------------------------------------------

LIKE_HTTP_STATUS = "like HTTPStatus"
FUNCTIONAL = "by the functional API"


class Family:
    """A copy of HTTPStatus made on a memberless base of an EnumMeta subclass."""

    def __init__(self, construction):
        self.construction = construction

        class Meta(type(IntEnum)):
            pass

        class Base(IntEnum, metaclass=Meta):
            pass

        class NotingBase(IntEnum, metaclass=Meta):
            __eq__ = noting_eq
            __ne__ = noting_ne
            __hash__ = IntEnum.__hash__

        self.Meta, self.Base, self.NotingBase = Meta, Base, NotingBase
        self.Status = self.made_on(Base, http_members())

    def made_on(self, base, members, name="HTTPStatus"):
        if self.construction == LIKE_HTTP_STATUS and SIMPLE_ENUM is not None:
            return SIMPLE_ENUM(base)(type(name, (), dict(members)))
        return base(name, members)


MISSING = object()


def put(undo, owner, name, value, setter=type.__setattr__, deleter=type.__delattr__):
    """owner.name = value (its own entry) for the test; put back afterwards.
    Classes are changed with type's own setter: an enumeration refuses to
    rebind its members."""
    saved = vars(owner).get(name, MISSING)
    setter(owner, name, value)
    if saved is MISSING:
        undo.callback(deleter, owner, name)
    else:
        undo.callback(setter, owner, name, saved)


def assign(undo, owner, name, value):
    """owner.name = value where the interpreter allows it (else a skip), put back afterwards."""
    saved = getattr(owner, name)
    try:
        setattr(owner, name, value)
    except TypeError as refused:
        pytest.skip("Python %d.%d refuses: %s" % (sys.version_info[:2] + (refused,)))
    undo.callback(setattr, owner, name, saved)


def member_rebound(family, undo):
    put(undo, family.Status, CHANGED, 500)


def member_deleted(family, undo):
    name = row_for(403).member
    saved = vars(family.Status)[name]
    type.__delattr__(family.Status, name)
    undo.callback(type.__setattr__, family.Status, name, saved)


def unrelated_attribute_set(family, undo):
    put(undo, family.Status, "unrelated", 1)


def comparison_set_on_the_class(family, undo):
    put(undo, family.Status, "__eq__", noting_eq)
    put(undo, family.Status, "__ne__", noting_ne)


def comparison_set_on_the_base(family, undo):
    # The derived class's own dictionary is untouched; its comparison changes
    # by inheritance.
    put(undo, family.Base, "__eq__", noting_eq)
    put(undo, family.Base, "__ne__", noting_ne)


def metaclass_gains_a_member_property(family, undo):
    put(undo, family.Meta, CHANGED, property(lambda cls: 500))


def metaclass_gains_getattribute(family, undo):
    def getattribute(cls, name):
        if name in MEMBERS:
            LOG.append(["read", cls.__name__, name])
        return type.__getattribute__(cls, name)

    put(undo, family.Meta, "__getattribute__", getattribute)


def moved_to_a_metaclass_subclass(family, undo):
    class Sub(family.Meta):
        pass

    assign(undo, family.Status, "__class__", Sub)


def moved_to_a_metaclass_with_a_member_property(family, undo):
    Sub = type("Sub", (family.Meta,), {CHANGED: property(lambda cls: 500)})
    assign(undo, family.Status, "__class__", Sub)


def bases_changed_alike(family, undo):
    class Other(IntEnum, metaclass=family.Meta):
        pass

    assign(undo, family.Status, "__bases__", (Other,))


def bases_changed_to_a_noting_base(family, undo):
    assign(undo, family.Status, "__bases__", (family.NotingBase,))


def member_class_changed(family, undo):
    # Moved to a class whose comparison is noted: HTTPStatus's own state stays.
    other = family.made_on(family.NotingBase, [("SPARE", 1)], name="Other")
    assign(undo, getattr(family.Status, CHANGED), "__class__", other)


def descriptor_member_rebound(family, undo):
    entry = vars(family.Status)[CHANGED]
    if not isinstance(entry, ENUM_PROPERTY):
        pytest.skip("on Python %d.%d the class keeps the member itself" % sys.version_info[:2])
    fallback = getattr(family.Status, FALLBACK_ROW.member)
    put(undo, entry, "member", fallback, object.__setattr__, object.__delattr__)


def member_map_entry_rebound(family, undo):
    member_map = vars(family.Status)["_member_map_"]
    saved = member_map[CHANGED]
    member_map[CHANGED] = getattr(family.Status, FALLBACK_ROW.member)
    undo.callback(member_map.__setitem__, CHANGED, saved)


# Whether a walk shows the change: where the enum module decides, as
# getattr() shows it.
ASKED = "asked"

# name -> (change, whether a walk shows it)
CLASS_CHANGES = {
    "member rebound": (member_rebound, True),
    "member deleted": (member_deleted, ASKED),
    "unrelated attribute set": (unrelated_attribute_set, False),
    "__eq__ and __ne__ set on the class": (comparison_set_on_the_class, True),
    "__eq__ and __ne__ set on the memberless base": (comparison_set_on_the_base, True),
    "metaclass gains a property named like a member": (metaclass_gains_a_member_property, True),
    "metaclass gains __getattribute__": (metaclass_gains_getattribute, True),
    "__class__ set to an empty metaclass subclass": (moved_to_a_metaclass_subclass, False),
    "__class__ set to a metaclass with a member property": (
        moved_to_a_metaclass_with_a_member_property,
        True,
    ),
    "__bases__ set to an empty base alike": (bases_changed_alike, False),
    "__bases__ set to a base that notes comparisons": (bases_changed_to_a_noting_base, True),
    "a member's __class__ set to a noting class": (member_class_changed, True),
    "member descriptor's member rebound": (descriptor_member_rebound, ASKED),
    "member map entry rebound": (member_map_entry_rebound, ASKED),
}


def read_members(cls):
    """What getattr() gives for each member name: objects, or the error."""
    read = []
    for name in MEMBERS:
        try:
            read.append(id(getattr(cls, name)))
        except AttributeError as error:
            read.append(repr(error))
    return read


@pytest.mark.parametrize("construction", [LIKE_HTTP_STATUS, FUNCTIONAL])
@pytest.mark.parametrize("name", list(CLASS_CHANGES))
def test_warm_class_changed(both, construction, name):
    change, shows = CLASS_CHANGES[name]
    family = Family(construction)
    both.bind("HTTPStatus", family.Status)
    before = both.warm()
    members = read_members(family.Status)
    with contextlib.ExitStack() as undo:
        change(family, undo)
        if shows == ASKED:
            shows = read_members(family.Status) != members
        after = both.walk(3)
    assert both.walk(2) == before[: 2 * len(PATHS)]
    assert (after[: len(PATHS)] != before[: len(PATHS)]) is shows


def class_dict(cls):
    """The dictionary behind a class's read-only __dict__."""
    return gc.get_referents(cls.__dict__)[0]


def clear_type_cache():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # deprecated from 3.13
        sys._clear_type_cache()


@pytest.mark.cpython_only("a class's dictionary reached through the collector and its type cache")
@pytest.mark.parametrize("construction", [LIKE_HTTP_STATUS, FUNCTIONAL])
def test_member_rebound_through_the_class_dictionary(both, construction):
    """The member written into the class's dictionary object behind the
    class's back, then the type cache cleared: each call ends as the twin's,
    or (where reads are keyed by type tags, the twin's own included) as
    before the change."""
    family = Family(construction)
    both.bind("HTTPStatus", family.Status)
    before = both.warm()[: len(PATHS)]
    namespace = class_dict(family.Status)
    saved = namespace[CHANGED]
    namespace[CHANGED] = 500
    clear_type_cache()
    try:
        for _ in range(3):
            by_module = walk(both.check, "compiled", PATHS, 1)
            by_twin = walk(both.twin_check, "reference", PATHS, 1)
            for got, twin_got, old in zip(by_module, by_twin, before):
                assert got == twin_got or (KEPT_BY_TYPE_TAG and got == old), (got, twin_got)
    finally:
        namespace[CHANGED] = saved
        clear_type_cache()
        type.__setattr__(family.Status, "unrelated", None)  # a change every read sees
    assert both.walk(2) == before * 2


# --- 3. statuses of other kinds after warm-up --------------------------------------


def bound_class(kind):
    if kind == "HTTPStatus":
        return HTTPStatus
    if kind == "plain class of ints":
        return members_of(int, MEMBER_VALUES)
    if kind == "noting members":
        return members_of(NotingCode, MEMBER_VALUES)
    return Family(LIKE_HTTP_STATUS).Status


OTHER_STATUSES = {
    "True": lambda cls: True,
    "False": lambda cls: False,
    "int subclass noting comparisons, 404": lambda cls: NotingCode(404),
    "int subclass noting comparisons, 200": lambda cls: NotingCode(200),
    "int subclass with int's comparison, 403": lambda cls: Code(403),
    "2**100": lambda cls: 2**100,
    "-2**100": lambda cls: -(2**100),
    "2**64 + 404": lambda cls: 2**64 + 404,
    "-404": lambda cls: -404,
    "0": lambda cls: 0,
    "the bound class's member of the 404 row": lambda cls: getattr(cls, CHANGED),
    "the bound class's member of the fallback row": lambda cls: getattr(cls, FALLBACK_ROW.member),
    "another enum's member of 401": lambda cls: IntEnum("Other", [("X", 401)]).X,
    "404.0": lambda cls: 404.0,
    "200.0": lambda cls: 200.0,
    "nan": lambda cls: float("nan"),
}


@pytest.mark.parametrize("kind", ["HTTPStatus", "plain class of ints", "enum like HTTPStatus"])
@pytest.mark.parametrize("name", list(OTHER_STATUSES))
def test_status_of_another_kind_after_warm_up(both, kind, name):
    cls = bound_class(kind)
    both.bind("HTTPStatus", cls)
    before = both.warm()
    status = OTHER_STATUSES[name](cls)
    odd = [(status, None), (status, MESSAGES)]
    for _ in range(2):
        both.walk(paths=odd)
        # And the paths as before, right after it.
        assert both.walk() == before[: len(PATHS)]


# --- 4. re-entry from a finalizer ---------------------------------------------------


def run_child(function, *args):
    """status_table_children.`function`(*args) in a fresh interpreter with the
    debug allocator; what it printed, parsed."""
    proc = run_python(
        child_code("status_table_children", function, *args),
        env={"PYTHONMALLOC": debug_allocator(), "PYTHONFAULTHANDLER": "1"},
        timeout=600,
    )
    return last_line_values(proc, CRASH_MARKERS + ("Exception ignored",))


REENTRY_CASES = ["member freed", "holder freed", "class freed"]


@pytest.mark.cpython_only("finalizer timing of reference counting")
@pytest.mark.parametrize("case", REENTRY_CASES)
def test_finalizer_calling_the_check_while_it_drops_what_it_kept(case):
    """The last reference to what a walk kept (a member, the object bound as
    HTTPStatus, a class) goes while the module replaces what it keeps, and its
    finalizer calls the check again: no crash, and the outer calls and the
    finalizer's own end as the twin's."""
    report = run_child("reentry_main", case)
    assert report["module"] == report["twin"]
    assert report["twin"]["inner"], "no finalizer ran"


# --- 5. trace and profile functions set after warm-up -----------------------------


def call_one(check, status, body):
    try:
        return check(status, body)
    except Exception as exc:  # noqa: BLE001 - the outcome is the data
        return exc


PYPY_GC_HOOKS = ("on_gc_minor", "on_gc_collect_step", "on_gc_collect")


def hooked_walk(check, install, getter):
    """The outcome of each path's call with a hook set, and the events of
    Python code run meanwhile (the check's own frames, the twin's or the
    pure build's, and the call of the check itself left out)."""
    events = []
    own_code = call_one.__code__
    own_files = (REFERENCE_PATH, SOURCE_PATH)

    def hook(frame, event, arg):
        code = frame.f_code
        if code.co_filename not in own_files and not (event.startswith("c_") and code is own_code):
            events.append([event, os.path.basename(code.co_filename), code.co_name, frame.f_lineno])
        return hook

    previous = getter()
    results = []
    # No collection either: its callbacks (a test tool's) would be traced
    # wherever one happened to start.  PyPy's minor collections go on all the
    # same, and its collector hooks (gc.hooks: hypothesis sets some) with
    # them, so those are off too.
    collecting = gc.isenabled()
    gc.disable()
    hooks = getattr(gc, "hooks", None)
    saved = {name: getattr(hooks, name) for name in PYPY_GC_HOOKS if hooks is not None}
    for name in saved:
        setattr(hooks, name, None)
    install(hook)
    try:
        for status, body in PATHS:
            results.append(call_one(check, status, body))
    finally:
        install(previous)
        for name, value in saved.items():
            setattr(hooks, name, value)
        if collecting:
            gc.enable()
    return results, events


def picture(result, impl):
    if isinstance(result, BaseException):

        def reraise():
            raise result

        return differential.outcome(reraise, (), {}, impl)
    return ("result", type(result), differential.canon(result))


HOOKS = {
    "sys.settrace": (sys.settrace, sys.gettrace),
    "sys.setprofile": (sys.setprofile, sys.getprofile),
}


@pytest.mark.parametrize("kind", ["HTTPStatus", "enum like HTTPStatus", "noting members"])
@pytest.mark.parametrize("hook", list(HOOKS))
def test_hook_set_after_warm_up(both, kind, hook):
    cls = bound_class(kind)
    both.bind("HTTPStatus", cls)
    before = both.warm()
    install, getter = HOOKS[hook]
    seen = []
    for check, impl in ((both.check, "compiled"), (both.twin_check, "reference")):
        del LOG[:]
        results, events = hooked_walk(check, install, getter)
        seen.append(([picture(result, impl) for result in results], events, list(LOG)))
    assert seen[0] == seen[1]
    if isinstance(vars(cls).get(FALLBACK_ROW.member), ENUM_PROPERTY):
        # The members' descriptor ran as Python code, where the hook saw it.
        assert ["call", "enum.py", "__get__"] in [event[:3] for event in seen[0][1]]
    if kind == "noting members":
        assert seen[0][2], "the members' comparisons were not noted"
    assert both.walk(2) == before[: 2 * len(PATHS)]


# --- 6. the recursion limit nearly reached after warm-up ---------------------------


@pytest.mark.cpython_only("recursion checks of the interpreter's comparison")
def test_recursion_limit_nearly_reached_after_warm_up():
    """After warm-up, the check called with ever fewer steps of the
    interpreter's recursion check left, across the point where it cannot
    end normally (with the limit as it is, and lowered after warm-up): at
    every step an exact int status ends as a status of an int subclass that
    keeps int's comparison (which the interpreter's own comparison, and its
    recursion check, serves), the first row's comparison failing at its line
    at one of them; then ordinary calls end as the twin's."""
    report = run_child("recursion_main")
    assert sorted(report["paths"]) == sorted(
        "%s %d" % (limit, status) for limit in ("as it is", "lowered") for status in (200, 404, 500)
    )
    at_first_test = [RAISE_NAME, ROWS[0].test_line]
    for path, by_status in report["paths"].items():
        assert by_status["exact"] == by_status["subclass"], path
        kinds = [ended[0] for ended in by_status["exact"]]
        assert kinds[0] not in ("RecursionError", "not reached"), (path, kinds)
        # ["RecursionError", repr(args), entries]
        assert any(
            ended[0] == "RecursionError" and ended[2] == [at_first_test]
            for ended in by_status["exact"]
        ), (path, by_status["exact"])
    assert report["after"]["module"] == report["after"]["twin"]
