"""Which build of the module is installed: the one the interpreter gets.

pyproject.toml gives the compiled module to CPython 3.8 to 3.13 with the GIL
and the pure-Python module to every other interpreter, and to any install
made with VELMO_NO_EXTENSIONS=1 (the tests expect it set as it was at
install; tools/test_all.sh and tools/venv.sh see to that).  Neither build
falls back on the other when it is imported.
"""

import importlib.machinery
import os
import shutil
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import MODULE_NAME, run_python
from support import INSTALLED_BUILD, TESTS_DIR


def expected_build():
    forced = os.environ.get("VELMO_NO_EXTENSIONS", "").lower() in ("1", "true", "yes", "on", "y")
    compiled = (
        sys.implementation.name == "cpython"
        and (3, 8) <= sys.version_info[:2] <= (3, 13)
        and "t" not in (sysconfig.get_config_var("ABIFLAGS") or "")
    )
    return "compiled" if compiled and not forced else "pure"


def test_installed_build_is_the_one_this_interpreter_gets(errors):
    assert expected_build() == INSTALLED_BUILD
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    if expected_build() == "pure":
        assert errors.__file__.endswith(os.sep + os.path.join("connectors", "errors.py"))
    else:
        assert errors.__file__.endswith(tuple(suffixes))
        # No pure module beside it to fall back on.
        assert not (Path(errors.__file__).parent / "errors.py").exists()


@pytest.mark.compiled_only("an extension module that could fail to load")
def test_compiled_module_that_fails_to_load_is_an_import_error(errors, tmp_path):
    # A copy of the installed package with its library damaged: the import
    # fails for all to see, with nothing else taking the module's place.
    package = Path(errors.__file__).parent.parent.parent
    copy = tmp_path / "velmo"
    shutil.copytree(str(package), str(copy), ignore=shutil.ignore_patterns("__pycache__"))
    library = copy / "__internal" / "connectors" / Path(errors.__file__).name
    library.write_bytes(b"not a shared library")
    code = "import sys; sys.path.insert(0, %r); import build_children; "
    code += "build_children.import_damaged_main(%r)"
    proc = run_python(code % (TESTS_DIR, str(library)), env={"PYTHONPATH": str(tmp_path)})
    assert (proc.returncode, proc.stdout) == (0, "ImportError True\n"), proc.stderr


def test_pure_module_traceback_names_the_module_file_and_functions(raise_request_errors):
    # Both builds name the same file, functions and lines; for the pure one
    # this is its installed source's doing.
    with pytest.raises(TypeError) as info:
        raise_request_errors(400, None)
    entries = [
        (tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name)
        for tb in _walk(info.value.__traceback__)
    ][-2:]
    assert entries == [
        ("velmo/__internal/connectors/errors", MODULE_NAME + ".__raise_request_errors_if_present"),
        ("velmo/__internal/connectors/errors", MODULE_NAME + ".__get_error_messages"),
    ]


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next
