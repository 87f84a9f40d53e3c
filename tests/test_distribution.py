"""The distributions as users get them: the manylinux wheel, the sdist, the set-up.

The wheel and sdist come from tools/dist.sh, the script behind `make wheels`,
for the running interpreter only (`make test-all` runs the suite once per
version, so each version checks its own wheel); the sdist is checked in the
run of the oldest and of the newest supported interpreter found.  Each is
built once per session and installed into a new venv of the running version.
"""

import functools
import importlib.machinery
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from packaging.tags import sys_tags
from packaging.utils import parse_sdist_filename, parse_wheel_filename

from conftest import USE_INSTALLED, build_env, build_slot, python_files_of_package, run_python
from support import row_for

pytestmark = [
    pytest.mark.skipif(
        os.environ.get("VELMO_SANITIZED") == "1",
        reason="distributions are built without sanitizers; nothing to learn from them here",
    ),
    # Builds, venvs and runs of the scripts.
    pytest.mark.slow,
]
# The tests of one distribution share its build, which each worker of a
# parallel run would otherwise make again: they run in one.
wheel_group = pytest.mark.xdist_group("distribution-wheel")
pure_group = pytest.mark.xdist_group("distribution-pure-wheel")
sdist_group = pytest.mark.xdist_group("distribution-sdist")

ROOT = Path(__file__).resolve().parent.parent
DIST = ["bash", str(ROOT / "tools" / "dist.sh")]
EXTENSION = "velmo/__internal/connectors/errors" + importlib.machinery.EXTENSION_SUFFIXES[0]
PURE_MODULE = "velmo/__internal/connectors/errors.py"
VERSION = "%d.%d" % sys.version_info[:2]
BEST_TAG = next(iter(sys_tags()))
BODY = {"email": ["is not valid."], "name": ["is too short.", "is taken."]}
# Only the new venv's own paths.
CLEAN_ENV = {"PYTHONPATH": "", "PYTHONHOME": "", "PYTHONSTARTUP": ""}
# The older names of manylinux policies (PEP 600 calls them aliases).
LEGACY_POLICY_NAMES = {
    "manylinux_2_5": "manylinux1",
    "manylinux_2_12": "manylinux2010",
    "manylinux_2_17": "manylinux2014",
}


def run(args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=900, **kwargs)
    assert proc.returncode == 0, "%s\n%s\n%s" % (args, proc.stdout[-3000:], proc.stderr[-3000:])
    return proc


def pyproject_version():
    text = (ROOT / "pyproject.toml").read_text()
    project = text.split("\n[project]\n", 1)[1].split("\n[", 1)[0]
    return re.search(r'^version = "([^"]+)"$', project, re.M).group(1)


@functools.lru_cache(maxsize=None)
def found_pythons():
    """{"3.X": path} of the supported interpreters tools/pythons.sh finds."""
    out = run(["bash", str(ROOT / "tools" / "pythons.sh"), "--list"]).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


def base_python():
    # A venv made from the real interpreter, not from the test venv's copy.
    candidate = Path(sys.base_prefix) / "bin" / ("python" + VERSION)
    return str(candidate) if candidate.exists() else sys.executable


def new_venv(tmp_path_factory, name):
    venv = tmp_path_factory.mktemp(name) / "venv"
    run([base_python(), "-m", "venv", str(venv)])
    return str(venv / "bin" / "python")


def use_installed(python, cwd):
    proc = run_python(USE_INSTALLED % (BODY,), cwd=cwd, python=python, env=CLEAN_ENV)
    assert proc.returncode == 0, proc.stderr
    used = json.loads(proc.stdout)
    assert (used["ok"], used["raised"]) == (
        "None",
        [row_for(404).class_name, "is not valid. is too short. is taken. "],
    )
    # From the new venv, not from the work tree or the test venv.
    assert os.path.realpath(used["file"]).startswith(os.path.realpath(used["prefix"]) + os.sep)
    assert os.path.realpath(used["prefix"]) == os.path.realpath(str(Path(python).parent.parent))


# --- the wheel ---------------------------------------------------------------


@pytest.fixture(scope="session")
def policy():
    """The manylinux policy tools/dist.sh holds wheels to on this machine."""
    return run(DIST + ["--policy"], cwd=str(ROOT)).stdout.strip()


def policy_names(policy):
    """The policy's platform tags: its own name and its legacy alias, if any."""
    suffix = "_" + platform.machine()
    assert policy.startswith("manylinux_") and policy.endswith(suffix), policy
    legacy = LEGACY_POLICY_NAMES.get(policy[: -len(suffix)])
    return {policy} | ({legacy + suffix} if legacy else set())


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    if sys.implementation.name != "cpython":
        pytest.skip("this interpreter gets the py3-none-any wheel, no manylinux one")
    out = tmp_path_factory.mktemp("dist-wheel")
    with build_slot():
        run(DIST + ["--out", str(out), "--wheel", sys.executable], cwd=str(ROOT), env=build_env())
    wheels = sorted(out.glob("*.whl"))
    assert len(wheels) == 1, [path.name for path in wheels]
    return wheels[0]


@pytest.fixture(scope="session")
def wheel_venv(wheel, tmp_path_factory):
    python = new_venv(tmp_path_factory, "wheel-venv")
    run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", str(wheel)])
    return python


@wheel_group
def test_wheel_name_is_the_version_and_the_pinned_manylinux_tag(wheel, policy):
    name, version, build, tags = parse_wheel_filename(wheel.name)
    assert (name, str(version), build) == ("velmo", pyproject_version(), ())
    assert {(tag.interpreter, tag.abi) for tag in tags} == {(BEST_TAG.interpreter, BEST_TAG.abi)}
    # Exactly the pinned policy (and its older name): never a newer floor.
    assert {tag.platform for tag in tags} == policy_names(policy), tags
    assert tags & set(sys_tags()), "no tag of %s installs here" % wheel.name


@wheel_group
def test_wheel_holds_exactly_the_package(wheel):
    with zipfile.ZipFile(str(wheel)) as archive:
        files = {info.filename for info in archive.infolist() if not info.is_dir()}
    dist_info = "velmo-%s.dist-info/" % pyproject_version()
    package = {name for name in files if not name.startswith(dist_info)}
    # No C++ sources, build files, tests, libraries grafted in or byte code,
    # and no pure module to fall back on.
    assert package == (python_files_of_package() - {PURE_MODULE}) | {EXTENSION}
    assert {dist_info + name for name in ("METADATA", "WHEEL", "RECORD")} <= files


@wheel_group
def test_auditwheel_reports_the_pinned_policy_for_the_wheel(wheel, policy):
    report = " ".join(run(DIST + ["--show", str(wheel)], cwd=str(ROOT)).stdout.split())
    match = re.search(r'consistent with the following platform tag: "([^"]+)"', report)
    assert match, report
    assert match.group(1) == policy, report
    assert match.group(1) in {tag.platform for tag in parse_wheel_filename(wheel.name)[3]}
    assert "requires no external shared libraries" in report


@wheel_group
def test_wheel_installs_and_answers_200_and_404(wheel_venv, tmp_path):
    use_installed(wheel_venv, str(tmp_path))


@wheel_group
def test_installed_reply_tool_prints_the_version(wheel_venv, tmp_path):
    proc = run([wheel_venv, "-m", "velmo.__internal.connectors", "--version"], cwd=str(tmp_path))
    assert (proc.stdout, proc.stderr) == ("velmo %s (compiled module)\n" % pyproject_version(), "")
    proc = run([wheel_venv, "-c", "import velmo; print(velmo.__version__)"], cwd=str(tmp_path))
    assert (proc.stdout, proc.stderr) == ("%s\n" % pyproject_version(), "")


# --- the pure-Python wheel -----------------------------------------------------


@pytest.fixture(scope="session")
def pure_wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist-pure")
    run(DIST + ["--out", str(out), "--pure", sys.executable], cwd=str(ROOT))
    wheels = sorted(out.glob("*.whl"))
    assert len(wheels) == 1, [path.name for path in wheels]
    return wheels[0]


@pure_group
def test_pure_wheel_is_py3_none_any_with_the_python_module(pure_wheel):
    name, version, _, tags = parse_wheel_filename(pure_wheel.name)
    assert (name, str(version)) == ("velmo", pyproject_version())
    assert {str(tag) for tag in tags} == {"py3-none-any"}
    with zipfile.ZipFile(str(pure_wheel)) as archive:
        files = {info.filename for info in archive.infolist() if not info.is_dir()}
    dist_info = "velmo-%s.dist-info/" % pyproject_version()
    assert {name for name in files if not name.startswith(dist_info)} == python_files_of_package()


@pure_group
def test_pure_wheel_installs_and_answers_200_and_404(pure_wheel, tmp_path_factory, tmp_path):
    python = new_venv(tmp_path_factory, "pure-venv")
    run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", str(pure_wheel)])
    use_installed(python, str(tmp_path))
    proc = run([python, "-m", "velmo.__internal.connectors", "--version"], cwd=str(tmp_path))
    assert proc.stdout == "velmo %s (pure-Python module)\n" % pyproject_version()


# --- the sdist ---------------------------------------------------------------


@pytest.fixture(scope="session")
def sdist(tmp_path_factory):
    found = sorted(found_pythons(), key=lambda version: tuple(map(int, version.split("."))))
    if VERSION not in found[:1] + found[-1:]:
        pytest.skip("the sdist is checked in the runs of the oldest and newest interpreter found")
    out = tmp_path_factory.mktemp("dist-sdist")
    run(DIST + ["--out", str(out), "--sdist"], cwd=str(ROOT))
    sdists = sorted(out.glob("*.tar.gz"))
    assert len(sdists) == 1, [path.name for path in sdists]
    return sdists[0]


@sdist_group
def test_sdist_holds_the_sources_and_no_build_products(sdist):
    name, version = parse_sdist_filename(sdist.name)
    assert (name, str(version)) == ("velmo", pyproject_version())
    top = "velmo-%s/" % version
    with tarfile.open(str(sdist)) as archive:
        names = {member.name[len(top) :] for member in archive.getmembers() if member.isfile()}
    assert {"pyproject.toml", "CMakeLists.txt", "PKG-INFO", "src/errors/exports.map"} <= names
    assert {"src/" + path for path in python_files_of_package()} <= names
    assert not {n for n in names if n.split("/")[0] in ("build", "dist") or n.startswith(".venv")}
    assert not {n for n in names if n.endswith((".so", ".pyc", ".whl"))}


@sdist_group
def test_sdist_installs_and_imports(sdist, tmp_path_factory, tmp_path):
    python = new_venv(tmp_path_factory, "sdist-venv")
    # Built from source by the venv's own pip, as a user without a wheel gets it,
    # with warnings the project's sources give (-Wsign-conversion): a user's
    # build warns and goes on, -Werror is for the project's own builds.
    env = build_env(CXXFLAGS="-Wshadow -Wconversion -Wsign-conversion")
    with build_slot():
        run([python, "-m", "pip", "install", "--quiet", str(sdist)], cwd=str(tmp_path), env=env)
    use_installed(python, str(tmp_path))


# --- the set-up of make's venvs ------------------------------------------------


def unsupported_python():
    """An installed CPython 3.7, which the package does not support, or None."""
    candidates = [shutil.which("python3.7")]
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(map(str, Path(root).glob("versions/3.7.*/bin/python3.7")), reverse=True)
    for candidate in filter(None, candidates):
        # A pyenv shim of a version not selected is on PATH but does not run.
        probe = subprocess.run([candidate, "-c", ""], capture_output=True, timeout=60)
        if probe.returncode == 0:
            return candidate
    return None


@pytest.mark.parametrize("existing", [False, True], ids=["no-venv", "venv-present"])
@pytest.mark.parametrize("python", ["3.7", "missing", "broken-python3.8", "empty"])
def test_venv_script_refuses_a_bad_interpreter_and_leaves_the_venv_alone(
    tmp_path, python, existing
):
    if python == "3.7":
        python = unsupported_python()
        if python is None:
            pytest.skip("no CPython 3.7 installed")
        message = (
            "PYTHON=%s is CPython 3.7; the make targets take CPython 3.8 to 3.13 and PyPy 3.8 "
            "or newer (PyPy gets the pure-Python build)" % python
        )
    elif python == "missing":
        python = str(tmp_path / "no-such-python")
        message = (
            "PYTHON=%s does not run; 'bash tools/pythons.sh --list' shows the supported "
            "ones found" % python
        )
    elif python == "broken-python3.8":
        # A name that says its version, as a pyenv shim of a version not
        # selected has: the message names the way to a working one.
        python = str(tmp_path / "python3.8")
        Path(python).write_text("#!/bin/sh\nexit 127\n")
        os.chmod(python, 0o755)
        message = (
            "PYTHON=%s does not run; 'bash tools/pythons.sh --version 3.8' prints one "
            "that does" % python
        )
    else:
        python = ""
        found = " ".join(sorted(found_pythons(), key=lambda v: tuple(map(int, v.split("."))))[::-1])
        message = (
            "PYTHON is empty: no interpreter given; supported ones found: %s "
            "('bash tools/pythons.sh --version 3.X' prints one's path)" % found
        )
    venv = tmp_path / "venv"
    if existing:
        (venv / "bin").mkdir(parents=True)
        (venv / "kept").write_text("")
    proc = subprocess.run(
        ["bash", str(ROOT / "tools" / "venv.sh"), python, str(venv)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == message + "\n"
    assert sorted(p.name for p in venv.rglob("*")) == (["bin", "kept"] if existing else [])


@pytest.mark.parametrize(
    "args, message, status",
    [
        (
            ["--version", "3.7"],
            "3.7 is not a supported version: this finds CPython 3.8 to 3.13 (PyPy: pypy3)",
            2,
        ),
        (["--version"], "--version needs a version, e.g. --version 3.13", 2),
        (["--bogus"], "unknown argument: --bogus", 2),
        (["--list", "extra"], "unexpected argument: extra", 2),
    ],
)
def test_pythons_script_says_why_it_prints_no_path(args, message, status):
    proc = subprocess.run(
        ["bash", str(ROOT / "tools" / "pythons.sh"), *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (proc.returncode, proc.stdout) == (status, "")
    assert proc.stderr.splitlines()[0] == "pythons: " + message


def test_pythons_script_finds_each_version_it_lists():
    listed = found_pythons()
    for version, path in listed.items():
        proc = run(["bash", str(ROOT / "tools" / "pythons.sh"), "--version", version])
        assert proc.stdout == path + "\n"
    newest = max(listed, key=lambda v: tuple(map(int, v.split("."))))
    assert (
        run(["bash", str(ROOT / "tools" / "pythons.sh"), "--newest"]).stdout
        == listed[newest] + "\n"
    )


def test_make_help_lists_every_target():
    phony = re.search(r"^\.PHONY:(.*)$", (ROOT / "Makefile").read_text(), re.M).group(1).split()
    proc = run(["make", "-s", "help"], cwd=str(ROOT))
    listed = [line.split()[0] for line in proc.stdout.splitlines() if line.startswith("  ")]
    assert sorted(listed) == sorted(phony)


def test_pythons_script_prints_the_interpreters_themselves():
    # Never a launcher such as a pyenv shim, which runs whatever pyenv is told.
    for path in found_pythons().values():
        own = run([path, "-c", "import sys; print(sys.executable)"]).stdout.strip()
        assert os.path.realpath(own) == os.path.realpath(path)


@pytest.mark.parametrize("first", ["shim", "interpreter"])
def test_pythons_script_takes_a_shim_for_pyenvs_newest_release(tmp_path, first):
    version, real = next(iter(found_pythons().items()))
    name = "python" + version
    root = tmp_path / "pyenv"
    shims = root / "shims"
    shims.mkdir(parents=True)
    (shims / name).write_text('#!/bin/sh\nexec %s "$@"\n' % real)
    os.chmod(str(shims / name), 0o755)
    # Releases 3.X.9 and 3.X.10, and what is no release: the newest release wins.
    for release in ("9", "10", "11t", "12rc1"):
        bin_dir = root / "versions" / ("%s.%s" % (version, release)) / "bin"
        bin_dir.mkdir(parents=True)
        (bin_dir / name).symlink_to(real)
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / name).symlink_to(real)
    dirs = [str(shims), str(plain)] if first == "shim" else [str(plain), str(shims)]
    env = dict(os.environ, PYENV_ROOT=str(root), PATH=os.pathsep.join(dirs + ["/usr/bin", "/bin"]))
    proc = run(["bash", str(ROOT / "tools" / "pythons.sh"), "--version", version], env=env)
    newest = root / "versions" / ("%s.10" % version) / "bin" / name
    assert proc.stdout == "%s\n" % (newest if first == "shim" else plain / name)
