"""The wheel as users get it: what it holds, and the module working from it.

Builds a wheel of the work tree with pip (in its own build directory, so the
development build is left alone), installs it into a new venv and uses the
module from there.  Slow-ish (a build and a venv), but part of the default run:
deselect with ``-m "not slow"``.
"""

import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest
from packaging.tags import parse_tag, sys_tags
from packaging.utils import parse_wheel_filename

from conftest import USE_INSTALLED, build_env, build_slot, python_files_of_package, run_python

# The linkage rules of the development build, applied to the installed file.
from support import check_needed_libraries, check_only_export, row_for

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        os.environ.get("VELMO_SANITIZED") == "1",
        reason="the wheel is built without sanitizers; nothing to learn from it here",
    ),
]

ROOT = Path(__file__).resolve().parent.parent
# The running interpreter's names: the file name it loads the module by, and
# the tags of the wheels it installs, the most specific first.
EXTENSION = "velmo/__internal/connectors/errors" + importlib.machinery.EXTENSION_SUFFIXES[0]
PURE_MODULE = "velmo/__internal/connectors/errors.py"
# The interpreters pyproject.toml gives the compiled build.
COMPILED_HERE = (
    sys.implementation.name == "cpython"
    and (3, 8) <= sys.version_info[:2] <= (3, 13)
    and "t" not in (sysconfig.get_config_var("ABIFLAGS") or "")
)
SUPPORTED_TAGS = list(sys_tags())
BODY = {"email": ["is not valid."], "name": ["is too short.", "is taken."]}
BODY_TEXT = "is not valid. is too short. is taken. "


def run(args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=900, **kwargs)
    assert proc.returncode == 0, "%s\n%s\n%s" % (args, proc.stdout[-3000:], proc.stderr[-3000:])
    return proc


def check_tags(tags):
    """Tags of a wheel for this interpreter alone: its own interpreter and ABI
    (no ABI-neutral or stable-ABI tag), a platform it installs."""
    best = SUPPORTED_TAGS[0]
    assert tags and set(tags) <= set(SUPPORTED_TAGS), tags
    assert {(tag.interpreter, tag.abi) for tag in tags} == {(best.interpreter, best.abi)}, tags


# What a checkout holds besides its sources: left out of the copy built from.
NOT_SOURCES = shutil.ignore_patterns(
    ".git", "build", "dist", ".venv*", "__pycache__", ".pytest_cache", ".hypothesis", "*.so"
)


def tree_listing(root):
    return sorted(path.relative_to(root).as_posix() for path in root.rglob("*"))


@pytest.fixture(scope="module")
def source_tree(tmp_path_factory):
    """A copy of the work tree's sources, and its listing before any build."""
    tree = tmp_path_factory.mktemp("checkout") / "velmo"
    shutil.copytree(str(ROOT), str(tree), ignore=NOT_SOURCES)
    return tree, tree_listing(tree)


@pytest.fixture(
    scope="module",
    params=[
        pytest.param(
            "compiled",
            marks=[
                pytest.mark.skipif(
                    not COMPILED_HERE, reason="this interpreter gets the pure-Python build only"
                ),
                pytest.mark.xdist_group("wheel-compiled"),
            ],
        ),
        # The tests of one build share its wheel and venv: in one worker of a
        # parallel run.
        pytest.param("pure", marks=pytest.mark.xdist_group("wheel-pure")),
    ],
)
def build(request):
    """Which build the wheel is: the interpreter's own choice (VELMO_NO_EXTENSIONS
    empty, as if unset) or the pure-Python one forced."""
    return request.param


@pytest.fixture(scope="module")
def wheel(build, source_tree, tmp_path_factory):
    # Built as a user builds it: plain pip, no build directory asked for.  The
    # pure build needs no compiler: one that cannot run would fail it.
    tree, _ = source_tree
    out = tmp_path_factory.mktemp("wheelhouse")
    if build == "pure":
        env = dict(os.environ, VELMO_NO_EXTENSIONS="1", CXX="/bin/false", CC="/bin/false")
    else:
        env = build_env(VELMO_NO_EXTENSIONS="")
    with build_slot():
        run([sys.executable, "-m", "pip", "wheel", str(tree), "--no-deps", "-w", str(out)], env=env)
    wheels = sorted(out.glob("*.whl"))
    assert len(wheels) == 1, [w.name for w in wheels]
    name, version, build_tag, tags = parse_wheel_filename(wheels[0].name)
    assert (name, str(version), build_tag) == ("velmo", "0.1.0", ())
    if build == "pure":
        assert {str(tag) for tag in tags} == {"py3-none-any"}
    else:
        check_tags(tags)
    return wheels[0]


def test_building_leaves_the_source_tree_as_it_was(wheel, source_tree):
    # No build tree or other file written into the checkout: it may be
    # read-only or shared.
    tree, before = source_tree
    assert tree_listing(tree) == before


@pytest.fixture(scope="module")
def wheel_files(wheel):
    with zipfile.ZipFile(str(wheel)) as archive:
        return [info.filename for info in archive.infolist() if not info.is_dir()]


def test_wheel_holds_the_package_and_one_extension_only(build, wheel_files):
    dist_info = [name for name in wheel_files if name.startswith("velmo-0.1.0.dist-info/")]
    package = sorted(set(wheel_files) - set(dist_info))

    extensions = [name for name in package if name == EXTENSION]
    # Everything else is a source file of src/velmo; no C++ sources, build
    # files, tests, pyproject.toml or byte code can slip in.  The compiled
    # wheel has no pure module to fall back on, the pure one no extension.
    if build == "pure":
        assert extensions == [], package
        assert package == sorted(python_files_of_package())
    else:
        assert len(extensions) == 1, package
        assert PURE_MODULE not in package
        assert sorted(set(package) - set(extensions)) == sorted(
            python_files_of_package() - {PURE_MODULE}
        )
    assert "velmo/py.typed" in package
    assert "velmo/__internal/connectors/errors.pyi" in package
    required = {"velmo-0.1.0.dist-info/" + name for name in ("METADATA", "WHEEL", "RECORD")}
    assert required <= set(dist_info)


def test_wheel_is_platform_specific_when_compiled(build, wheel):
    with zipfile.ZipFile(str(wheel)) as archive:
        metadata = archive.read("velmo-0.1.0.dist-info/WHEEL").decode()
    assert ("Root-Is-Purelib: %s" % ("true" if build == "pure" else "false")) in metadata
    tags = set()
    for line in metadata.splitlines():
        if line.startswith("Tag: "):
            tags |= parse_tag(line[len("Tag: ") :])
    # The same tags as the file name.
    assert tags == parse_wheel_filename(wheel.name)[3], metadata
    if build == "compiled":
        check_tags(tags)


def base_python():
    # A venv made from the real interpreter, not from the test venv's copy.
    candidate = Path(sys.base_prefix) / "bin" / ("python%d.%d" % sys.version_info[:2])
    return str(candidate) if candidate.exists() else sys.executable


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """The interpreter of a new venv that has the wheel installed, and a neutral cwd."""
    venv = tmp_path_factory.mktemp("wheel-venv") / "venv"
    run([base_python(), "-m", "venv", str(venv)])
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", str(wheel)])
    return python, str(tmp_path_factory.mktemp("cwd"))


@pytest.fixture(scope="module")
def installed_use(installed):
    python, cwd = installed
    # Empty counts as unset: nothing but the new venv's own paths.
    proc = run_python(
        USE_INSTALLED % (BODY,),
        cwd=cwd,
        python=python,
        env={"PYTHONPATH": "", "PYTHONHOME": "", "PYTHONSTARTUP": ""},
    )
    assert proc.returncode == 0, proc.stderr
    return dict(json.loads(proc.stdout), venv=str(Path(python).parent.parent))


def test_installed_module_answers_200_and_404(build, installed_use):
    assert installed_use["ok"] == "None"
    assert installed_use["raised"] == [row_for(404).class_name, BODY_TEXT]
    # Imported from the new venv, not from the work tree or the test venv.
    library = Path(installed_use["file"])
    site = Path(installed_use["site"])
    assert os.path.realpath(installed_use["prefix"]) == os.path.realpath(installed_use["venv"])
    assert Path(installed_use["prefix"]) in site.parents
    assert library.relative_to(site).as_posix() == (PURE_MODULE if build == "pure" else EXTENSION)


@pytest.mark.skipif(
    shutil.which("readelf") is None or shutil.which("nm") is None,
    reason="readelf and nm (binutils) are needed",
)
def test_installed_library_links_and_exports_as_built(build, installed_use):
    if build == "pure":
        pytest.skip("the pure-Python build has no library")
    check_needed_libraries(installed_use["file"])
    check_only_export(installed_use["file"])
