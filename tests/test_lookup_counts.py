"""The status check's reads make the lookups Python's make, no more.

A dictionary key with the hash of a name the check reads and an __eq__ of
its own (a str subclass, or any object in a module's dictionary) is compared
with that name by every lookup of the name that meets it, so its __eq__
counts those lookups.  The module may keep what it read, but whatever it
looks up to decide that must not meet such a key where Python's read does
not: each case binds `exceptions` or `HTTPStatus` to an object holding one
(in its own dictionary, a base's, its metaclass's; a class, a module, an
instance), in the module and, as a separate object made alike, in the
pure-Python twin, and compares them call by call: how many comparisons each
call made and how it ended, over several calls and again after a change
that makes whatever was kept stale, first with an __eq__ that answers False,
then with one that raises at one comparison, each in turn.  Where a lookup
the interpreter makes meets the raising key, its type lookup sets the error
aside (the name is absent: AttributeError, or __getattr__), a module's or an
instance's dictionary passes it on; a lookup only the module made would give
another ending.

Python's count is made well-defined by two conditions, the same for both
sides: the interpreter's type cache is cleared before each call, and reads
made by Python code are the interpreter's generic ones, never specialised by
earlier calls (see unspecialised()).
"""

import contextlib
import enum
import sys
import types
import warnings
from http import HTTPStatus

import pytest

import differential_recipes as differential
from conftest import load_reference
from support import CLASS_NAMES, MEMBERS, MESSAGES, NONE_STATUS, RAISE_NAME, ROWS, member_value
from velmo.__internal.connectors import exceptions

CALLS = 3  # before the change, and again after it
CPYTHON = sys.implementation.name == "cpython"


class ComparisonFailure(Exception):
    """What a colliding key's __eq__ raises when it is told to."""


class Collision:
    """What the colliding keys of one side count while they are counted (the
    calls, not the making of the objects that hold them nor the changes
    between calls), and the comparison (counted so) at which they raise."""

    def __init__(self, raise_at=None):
        self.comparisons = 0
        self.raise_at = raise_at
        self.counting = False

    @contextlib.contextmanager
    def counted(self):
        self.counting = True
        try:
            yield
        finally:
            self.counting = False

    def compare(self):
        if self.counting:
            self.comparisons += 1
            if self.comparisons == self.raise_at:
                raise ComparisonFailure("raised by the colliding key")
        return False


class CollidingText(str):
    """A text with the hash of `name`, equal to no name: every lookup of
    `name` that meets it calls its __eq__."""

    def __new__(cls, name, collision):
        key = super().__new__(cls, "colliding with " + name)
        key.name_hash = hash(name)
        key.collision = collision
        return key

    def __hash__(self):
        return self.name_hash

    def __eq__(self, other):
        return self.collision.compare()


class CollidingObject:
    """The same as a key of no text type, which a module's dictionary can hold."""

    def __init__(self, name, collision):
        self.name_hash = hash(name)
        self.collision = collision

    def __hash__(self):
        return self.name_hash

    def __eq__(self, other):
        return self.collision.compare()


# --- what `exceptions` and `HTTPStatus` are bound to ------------------------------


def exception_classes():
    return {name: getattr(exceptions, name) for name in CLASS_NAMES}


def status_members():
    return {name: int(getattr(HTTPStatus, name)) for name in MEMBERS}


def not_found(cls, name):
    raise AttributeError(name)


def hooked_metaclass(namespace=()):
    """A metaclass with __getattr__, as the enumerations' is up to 3.11."""
    return type("HookedMeta", (type,), dict(namespace, __getattr__=not_found))


def class_holding(key, values):
    return type("Holder", (), {key: None, **values})


def base_holding(key, values):
    """The key in the dictionary between the class's own and the one with the values."""
    values_base = type("Values", (), values)
    middle = type("Middle", (values_base,), {key: None})
    return type("Holder", (middle,), {})


def metaclass_holding(key, values):
    return type("Meta", (type,), {key: None})("Holder", (), values)


def hooked_class_holding(key, values):
    return hooked_metaclass()("Holder", (), {key: None, **values})


def hooked_metaclass_holding(key, values):
    return hooked_metaclass({key: None})("Holder", (), values)


def enum_holding(key, values):
    """An IntEnum of the members, its class dictionary holding the key (with
    a value that is no member)."""
    meta = type(enum.IntEnum)
    body = meta.__prepare__("Holder", (enum.IntEnum,))
    body[key] = staticmethod(not_found)
    for name, value in values.items():
        body[name] = value
    return meta("Holder", (enum.IntEnum,), body)


def module_holding(key, values):
    module = types.ModuleType("holder")
    vars(module)[key] = None
    vars(module).update(values)
    return module


def namespace_holding(key, values):
    namespace = types.SimpleNamespace()
    vars(namespace)[key] = None
    vars(namespace).update(values)
    return namespace


class Plain:
    pass


def instance_holding(key, values):
    instance = Plain()
    vars(instance)[key] = None
    vars(instance).update(values)
    return instance


def module_holding_later(key, values):
    """A module of the values alone: the key comes with the change."""
    module = types.ModuleType("holder")
    vars(module).update(values)
    return module


# --- what changes between the calls ---------------------------------------------


def set_unrelated(bound, key, step):
    """An attribute of another name set on the object: what was kept is stale."""
    bound.unrelated = step


def put_key_in(bound, key, step):
    """The key put in the object's dictionary, before the names it collides
    with (each taken out and put back after it)."""
    namespace = vars(bound)
    names = [name for name in list(namespace) if hash(name) == hash(key)]
    values = [namespace.pop(name) for name in names]
    namespace[key] = step
    namespace.update(zip(names, values))


class Case:
    """`binding` bound to make(key, values), the key colliding with `name`,
    made by `key_kind`, and change(bound, key, step) made between the calls;
    `status` is a call that reads `name` once.  Each maker puts the key in
    before the values, so that a lookup of a value's name meets the key on
    its way to it."""

    def __init__(
        self, binding, make, name, key_kind=CollidingText, change=set_unrelated, meets=True
    ):
        self.binding = binding
        self.make = make
        self.name = name
        self.key_kind = key_kind
        self.change = change
        # Whether CPython's read meets the key (else only extra lookups can).
        self.meets = meets
        if binding == "exceptions":
            self.values, self.status, self.body = exception_classes, FIRST_STATUS, MESSAGES
        else:
            self.values, self.status, self.body = status_members, NONE_STATUS, None


# The first row: its status reads its class once; a status no row takes
# reads its member once.
FIRST_CLASS, FIRST_MEMBER = ROWS[0].class_name, ROWS[0].member
FIRST_STATUS = member_value(ROWS[0])
CASES = {
    "exceptions: class, in its dictionary": Case("exceptions", class_holding, FIRST_CLASS),
    "exceptions: class, in a base's dictionary": Case("exceptions", base_holding, FIRST_CLASS),
    "exceptions: class, in its metaclass's dictionary": Case(
        "exceptions", metaclass_holding, FIRST_CLASS
    ),
    "exceptions: class, like __getattribute__ in its metaclass's dictionary": Case(
        "exceptions", metaclass_holding, "__getattribute__", meets=False
    ),
    "exceptions: class of a metaclass with __getattr__, in its dictionary": Case(
        "exceptions", hooked_class_holding, FIRST_CLASS
    ),
    "exceptions: class of a metaclass with __getattr__, like __getattribute__ there": Case(
        "exceptions", hooked_metaclass_holding, "__getattribute__"
    ),
    "exceptions: module": Case("exceptions", module_holding, FIRST_CLASS),
    "exceptions: module, a key of no text type": Case(
        "exceptions", module_holding, FIRST_CLASS, key_kind=CollidingObject
    ),
    "exceptions: module, the key put in after the first calls": Case(
        "exceptions", module_holding_later, FIRST_CLASS, change=put_key_in
    ),
    "exceptions: SimpleNamespace": Case("exceptions", namespace_holding, FIRST_CLASS),
    "exceptions: instance of a plain class": Case("exceptions", instance_holding, FIRST_CLASS),
    "HTTPStatus: class, in its dictionary": Case("HTTPStatus", class_holding, FIRST_MEMBER),
    "HTTPStatus: class, in its metaclass's dictionary": Case(
        "HTTPStatus", metaclass_holding, FIRST_MEMBER
    ),
    "HTTPStatus: IntEnum, in its dictionary": Case("HTTPStatus", enum_holding, FIRST_MEMBER),
}


# --- calling each side ------------------------------------------------------------


def clear_type_cache():
    clear = getattr(sys, "_clear_type_cache", None)  # PyPy has none
    if clear is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # deprecated from 3.13
            clear()


@contextlib.contextmanager
def unspecialised(check):
    """The check, run with its code copied afresh where it is Python code
    (the twin's, or the module's in the pure build): from 3.11 the
    interpreter specialises a read after a call or two, and from 3.12 a
    specialised class read looks nothing up, so what a read makes would
    depend on what ran before.  The copy has run nothing: each read is the
    interpreter's generic one, as the compiled module's are."""
    if not isinstance(check, types.FunctionType):
        yield check
        return
    code = check.__code__
    check.__code__ = code.replace()
    try:
        yield check
    finally:
        check.__code__ = code


class Side:
    """One implementation's status check, `binding` bound in its namespace to
    an object of its own."""

    def __init__(self, impl, namespace, case, collision):
        self.impl = impl
        self.namespace = namespace
        self.case = case
        self.collision = collision
        self.key = case.key_kind(case.name, collision)
        self.bound = case.make(self.key, case.values())
        namespace[case.binding] = self.bound

    def call(self):
        """[comparisons the call made, how it ended]."""
        counted = []

        def counting_call():
            clear_type_cache()
            with unspecialised(self.namespace[RAISE_NAME]) as check:
                before = self.collision.comparisons
                try:
                    with self.collision.counted():
                        return check(self.case.status, self.case.body)
                finally:
                    counted.append(self.collision.comparisons - before)

        ended = differential.outcome(counting_call, (), {}, self.impl)
        return [counted[0], ended]


def run(side):
    """Each call's [comparisons, ending], CALLS times before the change and after it."""
    seen = [side.call() for _ in range(CALLS)]
    side.case.change(side.bound, side.key, 1)
    return seen + [side.call() for _ in range(CALLS)]


@pytest.fixture
def sides(module_globals):
    """make(case, raise_at=None) -> (the module's side, the twin's side), each
    with keys of its own, raising at comparison `raise_at`."""

    def make(case, raise_at=None):
        twin = load_reference("lookup_counts_twin")
        return (
            Side("compiled", module_globals, case, Collision(raise_at)),
            Side("reference", vars(twin), case, Collision(raise_at)),
        )

    return make


# --- the cases ---------------------------------------------------------------------


@pytest.mark.parametrize("name", list(CASES))
def test_comparisons_call_by_call(sides, name):
    """An __eq__ that answers False: each call makes as many comparisons as
    the twin's, and ends as it does."""
    case = CASES[name]
    module_side, twin_side = sides(case)
    by_twin = run(twin_side)
    assert run(module_side) == by_twin
    if CPYTHON:
        # The case is what it says: the read meets the key, or never does.
        # (PyPy's own class lookups need not ask such a key at all.)
        assert any(count for count, _ in by_twin) is case.meets


@pytest.mark.parametrize("name", list(CASES))
def test_a_comparison_that_raises(sides, name):
    """The key raises at each comparison Python's reads make in turn, and
    at the one after them (which only a lookup of the module's own could
    reach): each call makes the twin's comparisons and ends as it does."""
    case = CASES[name]
    total = sum(count for count, _ in run(sides(case)[1]))
    for raise_at in range(1, total + 2):
        module_side, twin_side = sides(case, raise_at)
        by_twin = run(twin_side)
        assert run(module_side) == by_twin, "raising at comparison %d" % raise_at
