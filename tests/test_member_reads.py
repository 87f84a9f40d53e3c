"""Reading HTTPStatus members behaves exactly as ordinary attribute access.

The status check reads members of classes whose metaclass adds __getattr__
(an enumeration) without the generic hook's detour, and keeps plain class
attributes per read site.  Every metaclass trick a caller can play must still
give what getattr() would give, read by read, also after the classes change.
"""

import enum

import pytest

from support import (
    CLASS_NAMES,
    FALLBACK_ROW,
    MEMBERS,
    NONE_STATUS,
    ROW_STATUSES,
    ROWS,
    RecordingStatus,
    row_for,
    stand_in_members,
)

# The members' own values, in row order.
VALUES = [stand_in_members()[name] for name in MEMBERS]


def run_check(raise_request_errors, stand_in, module_globals):
    module_globals["HTTPStatus"] = stand_in
    status = RecordingStatus()
    assert raise_request_errors(status, None) is None
    return status.seen


def expected_reads(stand_in):
    return [getattr(stand_in, name) for name in MEMBERS]


def plain_members(base=object, metaclass=type, **extra):
    namespace = dict(zip(MEMBERS, VALUES))
    namespace.update(extra)
    return metaclass("StandIn", (base,), namespace)


def test_enumeration_members_are_the_members(raise_request_errors, module_globals):
    import http

    seen = run_check(raise_request_errors, http.HTTPStatus, module_globals)
    assert all(a is b for a, b in zip(seen, expected_reads(http.HTTPStatus)))
    assert seen == VALUES


def test_overridden_getattribute_runs_on_every_read(raise_request_errors, module_globals):
    calls = []

    class Meta(type):
        def __getattribute__(cls, name):
            calls.append(name)
            return type.__getattribute__(cls, name) * 10

    stand_in = plain_members(metaclass=Meta)
    for _ in range(3):
        calls.clear()
        seen = run_check(raise_request_errors, stand_in, module_globals)
        assert calls == MEMBERS
        assert seen == [value * 10 for value in VALUES]


def test_getattr_hook_only_when_normal_lookup_fails(raise_request_errors, module_globals):
    calls = []

    # The class holds all but the last two members; the hook serves those.
    own, hooked = MEMBERS[:-2], MEMBERS[-2:]

    class Meta(type):
        def __getattr__(cls, name):
            calls.append(name)
            if name in hooked:
                return name.lower()
            raise AttributeError(name)

    stand_in = Meta("StandIn", (), {name: number for number, name in enumerate(own, 1)})
    for _ in range(3):
        calls.clear()
        seen = run_check(raise_request_errors, stand_in, module_globals)
        assert seen == list(range(1, len(own) + 1)) + [name.lower() for name in hooked]
        assert calls == hooked


@pytest.mark.parametrize(
    "hook_kind",
    ["function", "staticmethod", "callable_object"],
)
def test_getattr_hook_of_any_kind_is_bound_like_a_method(
    raise_request_errors, module_globals, hook_kind
):
    received = []

    def hook_function(cls, name):
        received.append((cls, name))
        return name

    def static_hook(name):
        received.append((None, name))
        return name

    class CallableHook:
        def __call__(self, name):
            received.append(("callable", name))
            return name

    hooks = {
        "function": hook_function,
        "staticmethod": staticmethod(static_hook),
        "callable_object": CallableHook(),
    }
    Meta = type("Meta", (type,), {"__getattr__": hooks[hook_kind]})
    stand_in = Meta("StandIn", (), {})
    seen = run_check(raise_request_errors, stand_in, module_globals)
    assert seen == MEMBERS
    owner = {"function": stand_in, "staticmethod": None, "callable_object": "callable"}[hook_kind]
    assert received == [(owner, name) for name in MEMBERS]


def test_getattr_hook_errors_pass_unchanged(raise_request_errors, module_globals):
    class Boom(Exception):
        pass

    class Meta(type):
        def __getattr__(cls, name):
            raise Boom(name)

    module_globals["HTTPStatus"] = Meta("StandIn", (), {})
    with pytest.raises(Boom, match=MEMBERS[0]):
        raise_request_errors(RecordingStatus(), None)


def test_metaclass_descriptors_take_part(raise_request_errors, module_globals):
    reads = []

    class DataDescriptor:
        def __get__(self, obj, owner):
            reads.append("data")
            return "from metaclass property"

        def __set__(self, obj, value):
            raise AttributeError

    class NonDataDescriptor:
        def __get__(self, obj, owner):
            reads.append("non-data")
            return "from metaclass method"

    def hook(cls, name):
        return "hook"

    # By row: the first four members each take one kind of metaclass
    # attribute; the rest (the last row among them) come from the hook.
    first, second, third, fourth = MEMBERS[:4]
    Meta = type(
        "Meta",
        (type,),
        {
            first: DataDescriptor(),  # beats the class's own attribute
            second: NonDataDescriptor(),  # loses to the class's own attribute
            third: NonDataDescriptor(),  # used: the class has none
            fourth: "metaclass value",  # used: the class has none
            "__getattr__": hook,
        },
    )
    stand_in = Meta("StandIn", (), {first: 1, second: 2})
    for _ in range(2):
        reads.clear()
        seen = run_check(raise_request_errors, stand_in, module_globals)
        assert seen == [
            "from metaclass property",
            2,
            "from metaclass method",
            "metaclass value",
        ] + ["hook"] * len(MEMBERS[4:])
        assert seen == expected_reads(stand_in)
        assert reads == ["data", "non-data", "data", "non-data"]  # two reads each: ours, getattr's


def test_class_attribute_descriptors_run_on_every_read(raise_request_errors, module_globals):
    reads = []

    class Counting:
        def __get__(self, obj, owner):
            reads.append(owner)
            return len(reads)

    class Meta(type):
        def __getattr__(cls, name):
            raise AttributeError(name)

    stand_in = Meta("StandIn", (), {name: Counting() for name in MEMBERS})
    count = len(MEMBERS)
    assert run_check(raise_request_errors, stand_in, module_globals) == list(range(1, count + 1))
    assert run_check(raise_request_errors, stand_in, module_globals) == list(
        range(count + 1, 2 * count + 1)
    )
    assert reads == [stand_in] * (2 * count)


class TestChangesAfterTheFirstCall:
    """A read site that kept a member must notice every later change."""

    @pytest.fixture
    def enum_like(self):
        class Meta(type):
            def __getattr__(cls, name):
                raise AttributeError(name)

        return Meta, plain_members(metaclass=Meta)

    def warm(self, raise_request_errors, stand_in, module_globals):
        for _ in range(3):
            assert run_check(raise_request_errors, stand_in, module_globals) == VALUES

    def test_class_attribute_rebound(self, raise_request_errors, module_globals, enum_like):
        _, stand_in = enum_like
        self.warm(raise_request_errors, stand_in, module_globals)
        row = row_for(404)
        setattr(stand_in, row.member, "rebound")
        seen = run_check(raise_request_errors, stand_in, module_globals)
        assert seen[ROWS.index(row)] == "rebound"

    def test_class_attribute_deleted_falls_to_hook(self, raise_request_errors, module_globals):
        class Meta(type):
            def __getattr__(cls, name):
                return "hook " + name

        stand_in = plain_members(metaclass=Meta)
        self.warm(raise_request_errors, stand_in, module_globals)
        delattr(stand_in, FALLBACK_ROW.member)
        seen = run_check(raise_request_errors, stand_in, module_globals)
        assert seen[-1] == "hook " + FALLBACK_ROW.member

    def test_base_class_changed(self, raise_request_errors, module_globals):
        class Meta(type):
            def __getattr__(cls, name):
                raise AttributeError(name)

        base = plain_members(metaclass=Meta)
        stand_in = Meta("Derived", (base,), {})
        self.warm(raise_request_errors, stand_in, module_globals)
        row = row_for(403)
        setattr(base, row.member, "changed in base")
        seen = run_check(raise_request_errors, stand_in, module_globals)
        assert seen[ROWS.index(row)] == "changed in base"

    @pytest.mark.parametrize("change", ["bases swapped", "class no longer first in its MRO"])
    def test_class_order_changed_with_its_own_dict_untouched(
        self, raise_request_errors, module_globals, change
    ):
        # The members sit in the class's own dict, which no change here
        # touches; only the order the lookup walks changes.
        own_first = [True]

        class Meta(type):
            def mro(cls):
                if cls.__name__ != "StandIn":
                    return [cls, object]
                bases = list(cls.__bases__) + [object]
                return [cls] + bases if own_first[0] else bases[:1] + [cls] + bases[1:]

        def base(offset):
            return type("Base", (), {n: v + offset for n, v in zip(MEMBERS, VALUES)})

        first, second = base(1000), base(2000)
        stand_in = Meta("StandIn", (first,), dict(zip(MEMBERS, VALUES)))
        self.warm(raise_request_errors, stand_in, module_globals)
        if change == "bases swapped":
            stand_in.__bases__ = (second,)
        else:
            own_first[0] = False
            stand_in.__bases__ = (first,)
        expected = [getattr(stand_in, name) for name in MEMBERS]
        assert expected == (
            VALUES if change == "bases swapped" else [value + 1000 for value in VALUES]
        )
        assert run_check(raise_request_errors, stand_in, module_globals) == expected

    def test_metaclass_gains_data_descriptor(self, raise_request_errors, module_globals, enum_like):
        Meta, stand_in = enum_like
        self.warm(raise_request_errors, stand_in, module_globals)
        setattr(Meta, MEMBERS[0], property(lambda cls: "metaclass property"))
        assert run_check(raise_request_errors, stand_in, module_globals)[0] == "metaclass property"

    def test_metaclass_gains_getattribute(self, raise_request_errors, module_globals, enum_like):
        Meta, stand_in = enum_like
        self.warm(raise_request_errors, stand_in, module_globals)
        Meta.__getattribute__ = lambda cls, name: "intercepted " + name
        assert run_check(raise_request_errors, stand_in, module_globals) == [
            "intercepted " + name for name in MEMBERS
        ]

    def test_member_type_gains_get(self, raise_request_errors, module_globals):
        class Member(int):
            pass

        class Meta(type):
            def __getattr__(cls, name):
                raise AttributeError(name)

        stand_in = Meta("StandIn", (), {name: Member(200) for name in MEMBERS})
        for _ in range(3):
            assert run_check(raise_request_errors, stand_in, module_globals) == [200] * len(MEMBERS)
        Member.__get__ = lambda self, obj, owner: "bound"
        assert run_check(raise_request_errors, stand_in, module_globals) == ["bound"] * len(MEMBERS)

    def test_class_replaced_by_another(self, raise_request_errors, module_globals, enum_like):
        Meta, stand_in = enum_like
        self.warm(raise_request_errors, stand_in, module_globals)
        other = Meta("Other", (), {name: name for name in MEMBERS})
        assert run_check(raise_request_errors, other, module_globals) == MEMBERS

    def test_class_replaced_by_instance(self, raise_request_errors, module_globals, enum_like):
        _, stand_in = enum_like
        self.warm(raise_request_errors, stand_in, module_globals)

        class Holder:
            pass

        holder = Holder()
        for name in MEMBERS:
            setattr(holder, name, "instance " + name)
        assert run_check(raise_request_errors, holder, module_globals) == [
            "instance " + name for name in MEMBERS
        ]

    def test_class_freed_and_replaced(self, raise_request_errors, module_globals):
        import gc

        class Meta(type):
            def __getattr__(cls, name):
                raise AttributeError(name)

        for round_number in range(20):
            stand_in = Meta("StandIn", (), {name: (round_number, name) for name in MEMBERS})
            seen = run_check(raise_request_errors, stand_in, module_globals)
            assert seen == [(round_number, name) for name in MEMBERS]
            del stand_in
            module_globals["HTTPStatus"] = None
            gc.collect()


def test_enum_subclass_with_its_own_members(raise_request_errors, module_globals):
    # Its own values, each 1000 past HTTPStatus's.
    Status = enum.IntEnum("Status", {n: v + 1000 for n, v in stand_in_members().items()})

    assert run_check(raise_request_errors, Status, module_globals) == list(Status)
    module_globals["HTTPStatus"] = Status
    assert raise_request_errors(NONE_STATUS + 1000, None) is None
    with pytest.raises(Exception) as caught:
        raise_request_errors(1404, {"a": ["m"]})
    assert type(caught.value).__name__ == row_for(404).class_name


class TestExceptionClassReads:
    """The class read from `exceptions` follows every change of that module."""

    @pytest.fixture
    def exceptions_module(self, module_globals):
        import types

        module = types.ModuleType("stand_in_exceptions")
        for name in CLASS_NAMES:
            setattr(module, name, type(name, (Exception,), {}))
        module_globals["exceptions"] = module
        return module

    def raised(self, raise_request_errors, status=404):
        with pytest.raises(Exception) as caught:
            raise_request_errors(status, {"a": ["m"]})
        return caught.value

    def test_module_attribute_rebound_between_calls(self, raise_request_errors, exceptions_module):
        first = exceptions_module.NotFound
        for _ in range(3):
            assert type(self.raised(raise_request_errors)) is first
        exceptions_module.NotFound = type("Replacement", (Exception,), {})
        assert type(self.raised(raise_request_errors)) is exceptions_module.NotFound

    def test_module_attribute_deleted_uses_module_getattr(
        self, raise_request_errors, exceptions_module
    ):
        for _ in range(3):
            self.raised(raise_request_errors)
        del exceptions_module.NotFound
        exceptions_module.__getattr__ = lambda name: type("Lazy" + name, (Exception,), {})
        assert type(self.raised(raise_request_errors)).__name__ == "LazyNotFound"

    def test_module_attribute_deleted_without_getattr(
        self, raise_request_errors, exceptions_module
    ):
        from conftest import RAISE_QUALNAME, module_entries

        for _ in range(3):
            self.raised(raise_request_errors)
        del exceptions_module.NotFound
        error = self.raised(raise_request_errors)
        assert type(error) is AttributeError
        assert module_entries(error) == [(RAISE_QUALNAME, row_for(404).raise_line)]

    def test_module_subclass_with_its_own_lookup(self, raise_request_errors, module_globals):
        import types

        reads = []

        class RecordingModule(types.ModuleType):
            def __getattribute__(self, name):
                reads.append(name)
                return type(name, (Exception,), {})

        module_globals["exceptions"] = RecordingModule("recording")
        for _ in range(3):
            self.raised(raise_request_errors, 403)
        assert reads == ["Forbidden"] * 3

    def test_another_module_at_the_same_place(self, raise_request_errors, module_globals):
        import gc
        import types

        for round_number in range(20):
            module = types.ModuleType("round%d" % round_number)
            setattr(
                module, FALLBACK_ROW.class_name, type("Round%d" % round_number, (Exception,), {})
            )
            module_globals["exceptions"] = module
            del module
            gc.collect()
            error = self.raised(raise_request_errors, ROW_STATUSES[-1])
            assert type(error).__name__ == "Round%d" % round_number
