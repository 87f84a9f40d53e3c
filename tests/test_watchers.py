"""Kept reads proved by the interpreter's watchers (3.12+).

From 3.12 the status check's kept reads of dictionaries are proved
unchanged by a dict watcher of the interpreter, which the load takes (one);
classes keep being proved by their version tags, so no type watcher is
taken.  A load that finds no dict watcher free fails with the interpreter's
own error, and loads once one is; a change between calls to anything a kept
read depends on is seen as the twin sees it, in every interpreter life of an
embedding program.  So is a change that other code runs inside of: the
interpreter tells a dict's watchers of a change before it lands, and a
failing watcher's report (sys.unraisablehook) runs between the module's
watcher hearing of it and its landing; and a change the module's watcher is
not told of, once code has taken it off the namespace.

Each case runs in a fresh interpreter (tests/watcher_children.py).
"""

import os
import sys

import pytest

from conftest import (
    INIT_QUALNAME,
    build_two_lives_embedder,
    debug_allocator,
    result_values,
    run_in_two_lives,
    run_python,
    single_result,
)
from support import ROWS, child_code, row_for
from watcher_children import PENDING_CHANGES

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SANITIZED = os.environ.get("VELMO_SANITIZED") == "1"
WATCHED = sys.version_info >= (3, 12)
needs_watchers = pytest.mark.skipif(
    not WATCHED, reason="before 3.12 kept reads are proved by version tags: no watchers are taken"
)
# Only the compiled module takes watchers.
compiled_load = pytest.mark.compiled_only("its load's dict watcher")
uses_testcapi_watchers = pytest.mark.cpython_only("_testcapi's dict watchers")
# The row the children's 404 calls end in, and how such a call ends with a body
# of messages ("b ").
ROW_404 = row_for(404)
WORKS = [["None"], [ROW_404.class_name, "('b ',)"]]


def child_env():
    return {"PYTHONMALLOC": debug_allocator(), "PYTHONFAULTHANDLER": "1"}


def run_child(function, *args):
    return single_result(
        run_python(child_code("watcher_children", function, *args), env=child_env())
    )


@compiled_load
@needs_watchers
def test_load_fails_when_no_dict_watcher_is_free():
    result = run_child("exhausted_main", "dict")
    assert result["taken"] >= 1
    # The interpreter's own refusal of one more watcher, as the load's
    # failure, with the load's traceback entry; nothing kept of it.
    assert result["first"] == result["refusal"] + [[[INIT_QUALNAME, 1]]]
    assert result["second"] == ["loaded"]
    assert result["works"] == WORKS


@compiled_load
@needs_watchers
def test_load_needs_no_type_watcher():
    result = run_child("exhausted_main", "type")
    assert result["taken"] >= 1
    assert result["first"] == ["loaded"]
    assert result["works"] == WORKS


@compiled_load
@needs_watchers
def test_a_load_takes_one_dict_watcher():
    result = run_child("watchers_taken_main")
    assert result["outcomes"] == [["loaded"], ["loaded"]]
    assert result["taken_by_load"] == {"dict": 1, "type": 0}


def test_changes_between_calls_are_seen():
    result = run_child("changes_seen_main")
    assert result["compiled"] == result["twin"]
    seen = result["compiled"]
    # The steps do change what a call gives.
    assert seen["module attribute rebound"][0][0] == "_Elsewhere"
    # 404 once the 404 row's member is another value: the row that takes it then.
    taker = next(row for row in ROWS if row is not ROW_404 and row.takes(404))
    assert seen["class attribute changed"][0][0] == taker.class_name
    # 998, the value the base class then gives that member: the 404 row again.
    assert seen["base class changed"][0][0] == ROW_404.class_name


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    return build_two_lives_embedder(tmp_path_factory.mktemp("embedder"))


def test_changes_are_seen_in_a_second_interpreter_life(embedder):
    """The state of the first life is dropped and made anew in the second,
    watchers included: both lives see every change as the twin does."""
    proc = run_in_two_lives(
        embedder, child_code("watcher_children", "changes_seen_main"), env=child_env()
    )
    detail = "exit %r\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr[-6000:])
    assert proc.returncode == 0, detail
    lives = [line for line in proc.stdout.splitlines() if line.startswith("life ")]
    assert lives == ["life 1", "life 2"], detail
    results = result_values(proc.stdout)
    assert len(results) == 2, detail
    for result in results:
        assert result["compiled"] == result["twin"], detail
    assert results[0] == results[1]


@needs_watchers
@uses_testcapi_watchers
@pytest.mark.parametrize("case", PENDING_CHANGES)
def test_change_told_before_it_lands(case):
    """A call made inside the window (after the module's watcher heard of
    the change, before it landed) reads the old value, as the twin does; once
    the change has landed every call sees it.  In the window the hook changes
    another key of the same dict in place, or takes the telling watcher off
    the dict the module then watches for the first time."""
    result = run_child("pending_change_main", case)
    twin = result["twin"]
    # The window was reached, and the change does change what a call gives.
    assert len(twin["in the window"]) == 1
    assert twin["after"][0] != twin["in the window"][0]
    assert result["compiled"] == twin


@compiled_load
@needs_watchers
@uses_testcapi_watchers
def test_change_after_the_module_watcher_left_the_namespace():
    """Code takes the load's watcher off the namespace, then rebinds a global
    a call has kept: the next call sees the new binding, as the twin does."""
    result = run_child("module_watcher_left_main")
    assert len(result["taken_by_load"]) == 1
    twin = result["twin"]
    assert twin["after"][0] != twin["kept"][0]
    assert result["compiled"] == twin


@compiled_load
@needs_watchers
@uses_testcapi_watchers
def test_module_watcher_cleared_leaves_every_call_as_the_twins():
    """Code clears the load's watcher, then rebinds a global a call has
    kept: every call still ends as the twin's (the dict's tag still proves
    what is kept), with nothing of the watcher's absence in it."""
    result = run_child("module_watcher_cleared_main")
    assert result["compiled"]["cleared"] == result["twin"]["cleared"]


@compiled_load
@needs_watchers
@uses_testcapi_watchers
@pytest.mark.xfail(
    strict=True,
    reason="a watcher given the cleared watcher's id hears the dicts the module had watched: "
    "the interpreter keeps their watcher bits when a watcher is cleared",
)
def test_module_watcher_cleared_and_its_id_handed_out_again():
    """Code clears the load's watcher (its id is anyone's to clear), then
    rebinds a global a call has kept: every call still ends as the twin's,
    with nothing of the watcher's absence in it.  Once another watcher has
    that id, it hears of no change to a dict it does not watch, the module's
    namespace included, as with the twin."""
    result = run_child("module_watcher_cleared_main")
    assert len(result["taken_by_load"]) == 1
    twin = result["twin"]
    # The rebinding does change what a call gives, and the other watcher
    # records the changes of a dict it watches.
    for step in ("cleared", "id taken by another"):
        assert twin[step]["rebound"][0] != twin[step]["restored"][0]
    assert len(result["control"]) == 1
    assert result["compiled"] == twin
