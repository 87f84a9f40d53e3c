"""What the compiled module asks of the dynamic linker and what it exports.

The interpreter's own functions come from the hosting process, so the library
may name no libpython and no C++ runtime; its one entry point is PyInit_errors.
"""

import os
import re
import shutil
import subprocess

import pytest

pytestmark = pytest.mark.skipif(
    shutil.which("readelf") is None or shutil.which("nm") is None,
    reason="readelf and nm (binutils) are needed",
)

ALLOWED_NEEDED = re.compile(r"lib(c|pthread)\.so\.[0-9]+")


def tool(*args):
    proc = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def library(errors):
    return errors.__file__


@pytest.mark.skipif(
    os.environ.get("VELMO_SANITIZED") == "1",
    reason="a sanitizer build needs the sanitizer runtimes",
)
def test_needed_libraries_are_libc_and_libpthread_only(library):
    dynamic = tool("readelf", "-d", library)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    assert [name for name in needed if not ALLOWED_NEEDED.fullmatch(name)] == []


def version_definitions(library):
    """Names of the library's own version nodes (from .gnu.version_d)."""
    text = tool("readelf", "-V", library)
    section = re.search(r"Version definition section.*?(?=\n\S|\Z)", text, re.S)
    if section is None:
        return set()
    return set(re.findall(r"Name: (\S+)", section.group(0)))


def test_only_export_is_pyinit_errors(library):
    defined = []
    for line in tool("nm", "-D", "--defined-only", library).splitlines():
        fields = line.split()
        if not fields:
            continue
        assert len(fields) == 3, line
        _, kind, name = fields
        # Newer nm appends the symbol's version (name@@NODE).
        defined.append((kind, name.split("@")[0]))
    # A version script with named nodes makes the linker define one absolute
    # symbol per node; those are bookkeeping, not exports.
    nodes = version_definitions(library)
    exports = [(kind, name) for kind, name in defined if not (kind == "A" and name in nodes)]
    assert exports == [("T", "PyInit_errors")]
