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
- a lookup it adds to the interpreter's read sets aside only "absent": an
  __eq__ that raises there fails the call;
- its NameError and AttributeError carry the attributes the interpreter's
  own carry.

Cases that crashed, or read freed memory, run in a child process
(kept_read_children.py) under the debug allocator.
"""

import json
import os
import sys

import pytest

from conftest import load_reference, run_python

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
RAISE_NAME = "__raise_request_errors_if_present"
BODY = {"error": "x"}
MISSING = object()


def run_child(call):
    """Runs kept_read_children.`call` in a fresh interpreter with the debug
    allocator; returns what it printed, parsed."""
    # Under the sanitizers the debug hooks sit on malloc, so that the
    # sanitizer sees every release too.
    allocator = "malloc_debug" if os.environ.get("VELMO_SANITIZED") == "1" else "debug"
    code = (
        "import sys\nsys.path.insert(0, %r)\nimport kept_read_children\nkept_read_children.%s\n"
        % (
            TESTS_DIR,
            call,
        )
    )
    proc = run_python(
        code,
        env={"PYTHONMALLOC": allocator, "PYTHONFAULTHANDLER": "1", "PYTHONWARNINGS": "ignore"},
    )
    detail = "exit %r\n%s" % (proc.returncode, proc.stderr[-6000:])
    assert proc.returncode == 0, detail
    for marker in ("Fatal Python error", "AddressSanitizer", "runtime error:"):
        assert marker not in proc.stderr, detail
    return json.loads(proc.stdout.strip().splitlines()[-1])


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
    assert first[:2] == ["raised", "BadRequest"]
    assert second == results["twin"][1]


# --- a kept read holds what it keeps, and re-checks as the interpreter does ---------

# From 3.11 the state of a class read is the class's version tag, which a
# change of a dictionary through the dict object leaves as it is; so are the
# interpreter's own specialised reads, keyed by the same tags.  There a kept
# read may stay stale, as those do; it must never read freed memory.
KEPT_BY_TYPE_TAG = sys.version_info >= (3, 11)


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
    assert warm["module"][:2] == ["raised", "BadRequest"]
    allowed = [results["twin"]]
    if KEPT_BY_TYPE_TAG:
        allowed.append(warm["module"])
    assert results["module"] in allowed
    # The change is one the interpreter's own read sees (after the clear).
    assert results["twin"] != warm["twin"] or KEPT_BY_TYPE_TAG
