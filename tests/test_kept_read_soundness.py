"""Kept reads and global lookups: what they keep is sound.

The status check keeps what it read (a global, a class attribute, a module
attribute) while the state it depends on is unchanged.  Whatever happens,
the module must do what the same function in plain Python does:

- a kept read checks every pointer the interpreter's own read checks (a
  module object with no dictionary);
- it holds what it hands out and compares with, and notices a static
  type's dictionary changed behind the type's back once the interpreter's
  own reads would (after the type cache is cleared): at worst a stale value,
  never freed memory;
- it adds no lookup to the interpreter's read that could meet a key's
  __eq__: one that raises at the read's last comparison ends the call as
  Python's own read of it ends (test_lookup_counts.py compares call by call);
- its NameError and AttributeError carry the attributes the interpreter's
  own carry.

Cases that crashed, or read freed memory, run in a child process
(kept_read_children.py) under the debug allocator.
"""

import enum
import os
import sys
import traceback
import types
import warnings
from http import HTTPStatus

import pytest

import support
from conftest import (
    RAISE_QUALNAME,
    debug_allocator,
    last_line_values,
    load_reference,
    module_entries,
    run_python,
)
from velmo.__internal.connectors import exceptions

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
RAISE_NAME = "__raise_request_errors_if_present"
BODY = {"error": "x"}
MISSING = object()
# The row the 400 calls end in: the reads of its member and class are kept.
FIRST = support.row_for(400)
FIRST_CLASS = getattr(exceptions, FIRST.class_name)


def run_child(call):
    """Runs kept_read_children.`call` in a fresh interpreter with the debug
    allocator; returns what it printed, parsed."""
    code = (
        "import sys\nsys.path.insert(0, %r)\nimport kept_read_children\nkept_read_children.%s\n"
        % (
            TESTS_DIR,
            call,
        )
    )
    proc = run_python(
        code,
        env={
            "PYTHONMALLOC": debug_allocator(),
            "PYTHONFAULTHANDLER": "1",
            "PYTHONWARNINGS": "ignore",
        },
    )
    return last_line_values(proc)


@pytest.fixture
def twin():
    return load_reference("kept_read_soundness_twin")


# --- a kept read checks what the interpreter's read checks ---------------------------


@pytest.mark.parametrize("binding", ["exceptions", "HTTPStatus"])
def test_kept_read_of_a_module_with_no_dictionary(binding):
    """A read kept from a plain module, then the same read from a module
    object that (up to 3.10) has no dictionary: as in Python, whose read
    checks for the dictionary, never a read through a null pointer."""
    results = run_child("dictless_module_main(%r)" % binding)
    first, second = results["module"]
    assert first == results["twin"][0]
    assert first[:2] == ["raised", FIRST.class_name]
    assert second == results["twin"][1]


# --- a kept read holds what it keeps, and re-checks as the interpreter does ---------

# From 3.11 the state of a class read is the class's version tag, which a
# change of a dictionary through the dict object leaves as it is; so are the
# interpreter's own specialised reads, keyed by the same tags.  There a kept
# read may stay stale, as those do; it must never read freed memory.
KEPT_BY_TYPE_TAG = sys.version_info >= (3, 11)


@pytest.mark.compiled_only("kept member reads")
@pytest.mark.parametrize(
    "variant",
    ["member_in_float", "class_in_float", "module_type_descriptor", "metaclass_descriptor"],
)
def test_static_type_dictionary_changed_behind_its_back(variant):
    """A static type's dictionary (float's, ModuleType's, type's) changed
    through gc.get_referents(...)[0], freeing what a kept read kept where
    the variant can, then sys._clear_type_cache(): the next call is the
    twin's, or (where reads are keyed by type tags) the stale one of before;
    never a crash under the debug allocator."""
    results = run_child("static_type_main(%r)" % variant)
    warm = results["warm"]
    assert warm["module"] == warm["twin"]
    assert warm["module"][:2] == ["raised", FIRST.class_name]
    allowed = [results["twin"]]
    if KEPT_BY_TYPE_TAG:
        allowed.append(warm["module"])
    assert results["module"] in allowed
    # The change is one the interpreter's own read sees (after the clear).
    assert results["twin"] != warm["twin"] or KEPT_BY_TYPE_TAG


# --- a kept read adds no lookup that meets a key's __eq__ ------------------------------


class CollidingKey:
    """A dict key with the hash of a text, compared with it by every lookup
    of that text in a dict that holds this key first; its __eq__ counts
    the comparisons and raises `error` at comparison number `raise_at`."""

    def __init__(self, text, error=None, raise_at=None):
        self.text_hash = hash(text)
        self.error = error
        self.raise_at = raise_at
        self.comparisons = 0

    def __hash__(self):
        return self.text_hash

    def __eq__(self, other):
        self.comparisons += 1
        if self.comparisons == self.raise_at:
            raise self.error("raised by the colliding key")
        return False


def clear_type_cache():
    """The interpreter's type cache emptied, so that the next class read looks
    its name up in the class's dictionaries."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # deprecated from 3.13
        sys._clear_type_cache()


def exceptions_module_with(key):
    """A stand-in for `exceptions` whose dictionary holds `key` first."""
    module = types.ModuleType("colliding_exceptions")
    vars(module)[key] = None
    for name in support.CLASS_NAMES:
        setattr(module, name, getattr(exceptions, name))
    return module


def status_class_with(key):
    """A stand-in for HTTPStatus whose dictionary holds `key` first."""
    namespace = {key: None}
    namespace.update(support.stand_in_members())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a key that is no text, on purpose
        return type("CollidingStatus", (), namespace)


# Where the colliding key sits: the global it is bound as, the name it
# collides with, the stand-in's maker, and the statement line that reads it
# (the class at the row's raise, the member at its test).
COLLISION_PLACES = [
    pytest.param(
        "exceptions", FIRST.class_name, exceptions_module_with, FIRST.raise_line, id="module-dict"
    ),
    pytest.param("HTTPStatus", FIRST.member, status_class_with, FIRST.test_line, id="class-dict"),
]
ERRORS = [KeyboardInterrupt, MemoryError, RecursionError]


def read_directly(make, key, text):
    """How Python's own read of `text` from make(key) ends: the error, or None."""
    holder = make(key)
    clear_type_cache()
    try:
        getattr(holder, text)
    except BaseException as error:  # noqa: BLE001 - the ending is the answer
        return error
    return None


@pytest.mark.compiled_only("kept member reads")
@pytest.mark.parametrize("error", ERRORS, ids=lambda error: error.__name__)
@pytest.mark.parametrize(("binding", "text", "make", "line"), COLLISION_PLACES)
def test_kept_read_lookup_failure_goes_out(
    raise_request_errors, module_globals, binding, text, make, line, error
):
    """The last comparison a call makes with the colliding key is the
    interpreter's read's, the one Python's own read of the attribute makes
    last: when it raises, the call ends as that read does.  A module's
    dictionary passes the error on, and the call fails with it at the read's
    line; a class's type lookup sets it aside, and the name is absent there."""
    probe = CollidingKey(text)
    module_globals[binding] = make(probe)
    clear_type_cache()
    with pytest.raises(FIRST_CLASS):
        raise_request_errors(400, BODY)
    direct = CollidingKey(text)
    assert read_directly(make, direct, text) is None
    assert probe.comparisons == direct.comparisons  # the read's, and no more

    armed = CollidingKey(text, error, raise_at=probe.comparisons)
    module_globals[binding] = make(armed)
    clear_type_cache()
    python_read = read_directly(make, CollidingKey(text, error, raise_at=probe.comparisons), text)
    expected = FIRST_CLASS if python_read is None else type(python_read)
    with pytest.raises(expected) as caught:
        raise_request_errors(400, BODY)
    assert armed.comparisons == probe.comparisons
    if python_read is not None:
        assert type(caught.value) is type(python_read)
        assert caught.value.args == python_read.args
        assert module_entries(caught.value) == [(RAISE_QUALNAME, line)]

    # Nothing was kept from the failed read: the next call reads afresh.
    plain = CollidingKey(text)
    module_globals[binding] = make(plain)
    clear_type_cache()
    with pytest.raises(FIRST_CLASS):
        raise_request_errors(400, BODY)
    assert plain.comparisons == probe.comparisons


# --- NameError and AttributeError carry what the interpreter's carry -------------------


def exception_attributes(error):
    """What a caller reads of a lookup's exception, the printed form included."""
    obj = getattr(error, "obj", MISSING)
    return {
        "type": type(error),
        "args": error.args,
        "name": getattr(error, "name", MISSING),
        "obj": "missing" if obj is MISSING else id(obj),
        "printed": traceback.format_exception_only(type(error), error),
    }


def call_both(raise_request_errors, twin, status):
    """The exception each implementation raises for `status`."""
    twin_check = getattr(twin, RAISE_NAME)
    results = []
    for check in (raise_request_errors, twin_check):
        with pytest.raises(Exception) as caught:  # noqa: B017 - compared below
            check(status, BODY)
        results.append(caught.value)
    return results


@pytest.mark.parametrize(
    ("missing", "status"),
    [("HTTPStatus", 200), ("exceptions", 400), ("__get_error_messages", 401)],
)
def test_name_error_attributes_match_the_twin(
    raise_request_errors, module_globals, twin, missing, status
):
    """A global bound nowhere: the same NameError, .name and printed text
    ("Did you mean" hint included, where it is printed) as in Python."""
    del module_globals[missing]
    del vars(twin)[missing]
    module_error, twin_error = call_both(raise_request_errors, twin, status)
    assert isinstance(twin_error, NameError)
    assert exception_attributes(module_error) == exception_attributes(twin_error)


class HookedMeta(type):
    """A metaclass whose __getattr__ fails as the case says."""

    def __getattr__(cls, name):
        raise cls.make_error(name)


def plain_error(name):
    return AttributeError(name)


def named_error(name):
    error = AttributeError("named elsewhere")
    error.name = "other"
    return error


class OwnAttributeError(AttributeError):
    pass


def error_subclass(name):
    return OwnAttributeError(name)


def hooked_class(make_error):
    """A class with none of the names the status check reads, whose
    metaclass's __getattr__ raises make_error(name)."""
    return HookedMeta("Hooked", (), {"make_error": staticmethod(make_error)})


def enum_without_members():
    """An enumeration without the members and classes the status check reads."""
    return enum.IntEnum("Lacking", {"CONTINUE": 100})


CLASSES_THAT_FAIL_READS = [
    pytest.param(lambda: hooked_class(plain_error), id="hook-plain-error"),
    pytest.param(lambda: hooked_class(named_error), id="hook-error-named-already"),
    pytest.param(lambda: hooked_class(error_subclass), id="hook-error-subclass"),
    pytest.param(enum_without_members, id="enum"),
]


@pytest.mark.parametrize(("binding", "status"), [("HTTPStatus", 200), ("exceptions", 400)])
@pytest.mark.parametrize("make_class", CLASSES_THAT_FAIL_READS)
def test_attribute_error_attributes_match_the_twin(
    raise_request_errors, module_globals, twin, make_class, binding, status
):
    """A read through a metaclass's __getattr__ that fails: the same
    AttributeError, .name, .obj and printed text as PyObject_GetAttr's."""
    cls = make_class()
    module_globals[binding] = cls
    vars(twin)[binding] = cls
    module_error, twin_error = call_both(raise_request_errors, twin, status)
    assert isinstance(twin_error, AttributeError)
    assert exception_attributes(module_error) == exception_attributes(twin_error)


# --- a kept read searches no dictionary Python's read does not -------------------


@pytest.mark.cpython_only("a static type's dictionary changed through the dict object")
@pytest.mark.parametrize("raising", [False, True], ids=["counting", "raising"])
def test_keys_in_the_code_type_dictionary_are_never_met(raising):
    """Keys colliding with every attribute of a code record, put in the
    code type's dictionary through the dict object: Python's reads of the
    check never look such an attribute up, so each call meets none of them
    (or, raising at each, ends as the twin's), whatever deciding to keep a
    member read behind an enumeration's descriptor looks at."""
    results = run_child("code_type_keys_main(%r)" % raising)
    if "skip" in results:
        pytest.skip(results["skip"])
    assert results["module"] == results["twin"]


# --- a kept member read costs the depth Python's read costs ------------------------


# Where members sit behind a descriptor (asked of the interpreter), a kept
# read takes none of the frames __get__'s call takes: the README lists it.
# (The pure build reads them as Python does.)
MEMBERS_BEHIND_DESCRIPTOR = not isinstance(
    vars(HTTPStatus)[support.FALLBACK_ROW.member], HTTPStatus
)


@pytest.mark.cpython_only("the recursion limit as CPython counts frames")
@pytest.mark.xfail(
    MEMBERS_BEHIND_DESCRIPTOR and not support.PURE_BUILD,
    strict=True,
    reason="a kept member read does not take the frames of the descriptor's __get__",
)
def test_a_kept_member_read_costs_the_frames_of_its_getter():
    """Python reads a member behind an enumeration's descriptor by running
    the descriptor's __get__, a frame that counts against the recursion
    limit: near it Python's read fails with RecursionError.  Whatever frames
    the module's own call costs, a member read it keeps must fail where
    Python's does, so the depth the descriptor takes from the check is the
    same for both."""
    proc = run_python(
        support.child_code("kept_read_children", "recursion_depth_main"),
        env={"PYTHONFAULTHANDLER": "1"},
    )
    results = last_line_values(proc)
    costs = {side: depths["plain class"] - depths["HTTPStatus"] for side, depths in results.items()}
    assert costs["module"] == costs["twin"], results


# --- a search that runs code is kept only for the dict it searched ---------------------


def test_search_whose_comparison_moves_the_entry():
    """The global a call read is put behind two keys with its hash; the next
    search for it compares the second, which moves it back into the first
    one's slot, already passed: that search may miss it, as the
    interpreter's own does.  The namespace holds it all along, so every
    later call finds it, as the twin's do: no kept read stands for a search
    of a dict that changed under it."""
    # Whether a layout makes the search miss depends on the process's text
    # hashes; a child that found none is run again, in a new process.
    for _ in range(4):
        results = run_child("moved_entry_main()")
        assert results["held"] == {"module": True, "twin": True}
        kept = results["kept"]["twin"]
        assert results["kept"]["module"] == kept
        for layout in results["layouts"]:
            assert layout["module"] == layout["twin"]
        missed = results["layouts"][-1]["twin"]
        if missed[0] != kept:
            break
    # A layout was found where the twin's search misses it; once the key is
    # back, the twin's calls find it, as the first call did.
    assert missed[0] != kept
    assert missed[1:] == [kept] * 2


# --- a kept read lets go when the program does ------------------------------------------


# A site holds a reference to what it hands out, so that nothing it serves
# can have been freed: an object the program lets go lives on until the
# site is refilled, inside a later call.  The README lists it.
@pytest.mark.compiled_only("the sites of kept reads")
@pytest.mark.xfail(strict=True, reason="a kept read holds its object until its site is refilled")
@pytest.mark.parametrize("kind", ["global", "module attribute", "class attribute"])
def test_object_a_read_kept_is_finalized_when_the_program_lets_go(kind):
    """A call keeps a read (a global, a module's attribute, a class
    attribute); the program then lets go of the object read and calls
    again.  In the twin the object is finalized as the program lets go of
    it, between the calls; so it must be here, not inside a later call,
    where its finalizer's code would run in the middle of the module's
    steps."""
    results = run_child("let_go_main(%r)" % kind)
    assert results["twin"]["finalized"] == ["finalized between the calls"]
    assert results["module"] == results["twin"]
