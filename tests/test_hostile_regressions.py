"""Callers' code that frees, mutates or re-enters while the module works.

A finalizer that empties or grows the keyword dict of a call, a caller that
drops the arguments it lent, classes replaced behind kept member reads,
class-dict keys whose comparison swaps a metaclass, a dict rekeyed while
walked, lookups that fail while a failure is pending or fail with more than
absence, and the module's life across interpreter lives and failed loads.

Whatever can crash runs in a fresh interpreter with the debug allocator,
which fills freed memory, so that a read through a freed pointer shows as a
crash or a wrong answer.  Where the pure-Python twin can run the same case,
the compiled module must end exactly as it does.
"""

import os
import shutil

import pytest

import hostile_regression_children as children
from conftest import (
    EXCEPTION_CLASSES,
    GET_QUALNAME,
    MODULE_NAME,
    RAISE_QUALNAME,
    REFERENCE_PATH,
    SOURCE_PATH,
    build_two_lives_embedder,
    load_reference,
    module_entries,
    run_in_two_lives,
    run_python,
    single_result,
    traceback_entries,
)
from support import (
    ERROR_TEST_LINE,
    FALLBACK_ROW,
    KEYS_LOOP_LINE,
    MESSAGES_LOOP_LINE,
    child_code,
    row_for,
)

DEBUG_ENV = {"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"}


def run_child(function, *args, env=DEBUG_ENV):
    """hostile_regression_children.`function`(*args) in a fresh interpreter;
    the values of its RESULT line."""
    code = child_code("hostile_regression_children", function, *args)
    return single_result(run_python(code, env=env), markers=())


# --- the call slot with a keyword dict a finalizer changes ---------------------


@pytest.mark.cpython_only("object model (finalizer timing, type tags, dict iteration)")
@pytest.mark.parametrize("change", list(children.KEYWORD_CHANGES))
def test_keyword_dict_changed_by_a_finalizer_during_the_call(change):
    # The call slot gets the caller's own dict; a collection started by any
    # allocation of the call may run a finalizer that changes it.
    result = run_child("keyword_dict_changed_main", change)
    assert True in result["during"], "no finalizer ran inside a call"
    assert set(result["seen"]) <= set(result["consistent"]), result


# --- arguments the caller drops while the call runs -------------------------------


# Each case calls a functools.partial whose hook replaces the partial's
# state, dropping the only other reference to the arguments it passed.
@pytest.mark.parametrize("case", list(children.DROPPED_ARGUMENTS))
def test_arguments_dropped_by_the_caller_mid_call(case):
    outcomes = run_child("dropped_arguments_main", case)
    assert outcomes["compiled"] == outcomes["reference"]
    if case == "body-of-the-extraction":
        assert outcomes["compiled"] == ["result", "'x y '"]


# --- member reads after the interpreter's type tags restart -------------------------


@pytest.mark.cpython_only("object model (finalizer timing, type tags, dict iteration)")
@pytest.mark.parametrize("mode", ["attribute", "class", "enum"])
def test_member_reads_after_type_tags_are_handed_out_again(mode):
    # Each round makes the status class anew (or changes the one it has),
    # then resets the type tags so that they are handed out again.
    rounds = run_child("tag_rounds_main", mode)["rounds"]
    for number, (compiled_round, reference_round) in enumerate(rounds):
        assert compiled_round == reference_round, number


# --- a class-dict key whose comparison swaps the metaclass --------------------------


# The members come from the metaclass's __getattr__, so which metaclass
# answers shows in the result; a key colliding with the target, in the
# class's or the metaclass's dict, gives the class another metaclass the
# first time it is compared and frees the old one.
@pytest.mark.cpython_only("object model (finalizer timing, type tags, dict iteration)")
@pytest.mark.parametrize(
    "target, where",
    [
        pytest.param("__getattribute__", "metaclass", id="__getattribute__-metaclass"),
        pytest.param("__getattr__", "metaclass", id="__getattr__-metaclass"),
        pytest.param(FALLBACK_ROW.member, "class", id="fallback-member-class"),
        pytest.param(row_for(404).member, "metaclass", id="404-member-metaclass"),
    ],
)
def test_metaclass_swapped_by_a_colliding_class_dict_key(target, where):
    outcomes = run_child("metaclass_swap_main", target, where)
    assert outcomes["compiled"] == outcomes["reference"]


@pytest.mark.cpython_only("object model (finalizer timing, type tags, dict iteration)")
def test_member_kept_from_a_metaclass_freed_during_the_checks():
    # The checks that let a read of the fallback row's member be kept are
    # lookups; here their keys' comparisons reset the type tags, swap the
    # metaclass, then free the old one and make a new one (with that member
    # of its own) where it was.  What is read afterwards must be what the new
    # metaclass gives.
    result = run_child("metaclass_freed_main")
    assert result["compiled"] == result["reference"], result


# --- an exact dict rekeyed at the same size while walked ----------------------------


def _rekeyed_body(change):
    """A body whose first value changes the body when iterated."""
    body = {}

    class Swap:
        def __iter__(self):
            change(body)
            return iter(["a-msg"])

    body.update(a=Swap(), b=["b-msg"], c=["c-msg"])
    return body


def _same_size(body):
    del body["a"]
    body["z"] = ["z-msg"]


def _grown(body):
    body["z"] = ["z-msg"]


def _python_walk_failure(body):
    """What the twin's loops over the keys raise for the same body."""
    try:
        for key in body.keys():  # noqa: SIM118 -- as the twin does
            for _ in body[key]:
                pass
    except RuntimeError as exc:
        return exc
    raise AssertionError("the interpreter's walk did not fail")


@pytest.mark.cpython_only("object model (finalizer timing, type tags, dict iteration)")
@pytest.mark.parametrize("change", [_same_size, _grown], ids=["same-size", "grown"])
@pytest.mark.parametrize("via", ["get", "raise"])
def test_dict_changed_while_walked_fails_as_iteration_does(
    get_error_messages, raise_request_errors, change, via
):
    expected = _python_walk_failure(_rekeyed_body(change))
    body = _rekeyed_body(change)
    with pytest.raises(RuntimeError) as info:
        if via == "get":
            get_error_messages(body)
        else:
            raise_request_errors(400, body)
    assert str(info.value) == str(expected)
    outer = [(RAISE_QUALNAME, row_for(400).raise_line)] if via == "raise" else []
    assert module_entries(info.value) == outer + [(GET_QUALNAME, KEYS_LOOP_LINE)]


# --- the traceback entry made while the failure is pending -------------------------


@pytest.mark.compiled_only("a lookup that fetches a missing global from the builtins module object")
@pytest.mark.parametrize("raises", [False, True], ids=["return-false", "raise-value-error"])
def test_entry_over_a_namespace_with_a_key_colliding_with_builtins(raises):
    # The entry's frame reads the namespace's __builtins__, which compares the
    # colliding key first and so runs its __eq__.  Whether a frame can be made
    # over a namespace whose lookup fails is the interpreter's call (it may
    # pass the failure on); where it cannot, the entry cannot be made and the
    # lookup's error goes out, the original failure as its context: an error
    # is never dropped.
    result = run_child("colliding_builtins_key_main", raises)
    if result["frame_made"]:
        expected = ("TypeError", result["expected"], "None")
        expected_entries = [[GET_QUALNAME, SOURCE_PATH, ERROR_TEST_LINE]]
    else:
        expected = ("ValueError", "compare", repr(TypeError(result["expected"])))
        expected_entries = []
    assert (result["type"], result["text"], result["context"]) == expected
    assert result["entries"] == expected_entries


# --- a __class_getitem__ lookup that fails with more than absence -------------------


class _Interrupt(BaseException):
    pass


def _class_body(error, hook):
    """A class as body: its metaclass says it has no "error", gives the keys
    ["k"], and refuses __class_getitem__ with `error` from `hook`."""

    def refuse(cls, name):
        if name == "__class_getitem__":
            raise error(name)
        return type.__getattribute__(cls, name)

    namespace = {
        "__contains__": lambda cls, key: False,
        "keys": lambda cls: ["k"],
        hook: refuse,
    }
    return type("Meta", (type,), namespace)("Body", (), {})


@pytest.fixture(scope="module")
def twin():
    return load_reference("_regression_twin")


@pytest.mark.parametrize("hook", ["__getattr__", "__getattribute__"])
@pytest.mark.parametrize("error", [_Interrupt, ValueError, AttributeError])
def test_class_subscription_lookup_failure(get_error_messages, twin, error, hook):
    def failure(call, filename):
        with pytest.raises(BaseException) as info:
            call(_class_body(error, hook))
        exc = info.value
        lines = [line for _, line in traceback_entries(exc, filename)]
        return type(exc), str(exc), lines

    compiled = failure(get_error_messages, SOURCE_PATH)
    assert compiled == failure(getattr(twin, "__get_error_messages"), REFERENCE_PATH)
    assert compiled[0] is (TypeError if error is AttributeError else error)
    assert compiled[2] == [MESSAGES_LOOP_LINE]


# --- a second interpreter life in an embedding program ------------------------------


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    """A program that runs the module in two interpreter lives, one after the other."""
    return build_two_lives_embedder(tmp_path_factory.mktemp("embedder"))


def test_module_works_in_a_second_interpreter_life(embedder):
    code = child_code("hostile_regression_children", "second_life_main")
    proc = run_in_two_lives(embedder, code, env=DEBUG_ENV)
    life = ["status 200: None", "status 404: %s 'b '" % row_for(404).class_name, "messages: 'y '"]
    assert proc.stdout.splitlines() == ["life 1"] + life + ["life 2"] + life, proc.stderr
    assert proc.returncode == 0, proc.stderr


# --- a failed load under another name -------------------------------------------------

# The package tree around a copy of the module: exceptions.py fails the first
# time it is imported (counted in attempts.py), or is absent until written.
_FLAKY_EXCEPTIONS = (
    """
import attempts
attempts.count += 1
if attempts.count == 1:
    raise LookupError("first attempt")
"""
    + EXCEPTION_CLASSES
)


@pytest.mark.compiled_only("a C-level load with its own code records")
@pytest.mark.parametrize("occupied", [False, True], ids=["name-free", "name-taken"])
@pytest.mark.parametrize("failure", ["raises", "missing"])
def test_failed_load_under_another_name_leaves_no_canonical_entry(
    tmp_path, errors, failure, occupied
):
    root = tmp_path / "tree"
    package = root / "velmo" / "__internal" / "connectors"
    package.mkdir(parents=True)
    for directory in (root / "velmo", root / "velmo" / "__internal", package):
        (directory / "__init__.py").write_text("")
    (root / "attempts.py").write_text("count = 0\n")
    if failure == "raises":
        (package / "exceptions.py").write_text(_FLAKY_EXCEPTIONS)
    copied = package / os.path.basename(errors.__file__)
    shutil.copy(errors.__file__, copied)
    env = dict(
        DEBUG_ENV,
        PYTHONPATH=str(root),
        VELMO_SO=str(copied),
        VELMO_TREE=str(root),
        # Imported on its first attempt: the load before it found no file.
        VELMO_EXCEPTIONS=_FLAKY_EXCEPTIONS.replace("attempts.count == 1", "False"),
    )
    result = run_child(
        "load_under_alias_then_canonical_main", MODULE_NAME, failure, occupied, env=env
    )
    expected_failure = (
        ["LookupError", "first attempt"]
        if failure == "raises"
        else ["ImportError", "cannot import name exceptions"]
    )
    assert result == {
        "failed": expected_failure,
        "registered": "occupant" if occupied else "None",
        "later": [MODULE_NAME, "y ", row_for(404).class_name, "b "],
    }
