"""What the compiled module asks of the dynamic linker and what it exports.

The interpreter's own functions come from the hosting process, so the library
may name no libpython and no C++ runtime; its one entry point is PyInit_errors.
"""

import os
import shutil

import pytest

from support import check_needed_libraries, check_only_export

pytestmark = [
    pytest.mark.compiled_only("a shared library to link"),
    pytest.mark.skipif(
        shutil.which("readelf") is None or shutil.which("nm") is None,
        reason="readelf and nm (binutils) are needed",
    ),
]


@pytest.fixture(scope="module")
def library(errors):
    return errors.__file__


@pytest.mark.skipif(
    os.environ.get("VELMO_SANITIZED") == "1",
    reason="a sanitizer build needs the sanitizer runtimes",
)
def test_needed_libraries_are_libc_and_libpthread_only(library):
    check_needed_libraries(library)


def test_only_export_is_pyinit_errors(library):
    check_only_export(library)
