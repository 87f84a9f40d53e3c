"""Every script of the tree answers --help and -h: its usage, exit 0, nothing run.

The scripts are what tools/ and .ci/ hold, found by listing them, and every
script the Makefile, .ci/run or those scripts name.  Each runs in a copy of
the directories they live in, with a temporary directory of its own: a
script that started its work there would leave a venv, a build directory or
a temporary file behind.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT_DIRS = ("tools", ".ci")
# A path that a command line of the Makefile or of a script runs.
NAMED = re.compile(r"(?<![\w./-])((?:tools|bench|\.ci)/[\w.-]+\.(?:sh|py)|\.ci/run)\b")


def is_script(path):
    if not path.is_file():
        return False
    if path.suffix in (".sh", ".py"):
        return True
    with path.open("rb") as file:
        return file.read(2) == b"#!"


def listed_scripts():
    return [
        path.relative_to(ROOT).as_posix()
        for directory in SCRIPT_DIRS
        for path in sorted((ROOT / directory).iterdir())
        if is_script(path)
    ]


def named_scripts(listed):
    """The scripts that the Makefile and the listed scripts name."""
    named = set()
    for name in ["Makefile", *listed]:
        named.update(NAMED.findall((ROOT / name).read_text(encoding="utf-8")))
    return named


SCRIPTS = sorted(set(listed_scripts()) | named_scripts(listed_scripts()))


def test_the_make_targets_and_ci_scripts_are_among_them():
    # The Makefile's and .ci/run's scripts, and the benchmark bench_all.sh runs.
    assert {"tools/venv.sh", "tools/test_all.sh", "tools/bench_tables.py", ".ci/run"} <= set(
        SCRIPTS
    )
    assert "bench/run_bench.py" in SCRIPTS
    assert all((ROOT / name).is_file() for name in SCRIPTS), SCRIPTS


def snapshot(root):
    """Every path under root with its kind, size and modification time."""
    found = {}
    for path in root.rglob("*"):
        stat = path.lstat()
        found[path.relative_to(root).as_posix()] = (stat.st_mode, stat.st_size, stat.st_mtime_ns)
    return found


@pytest.fixture
def tree(tmp_path):
    """A copy of the scripts' directories and the Makefile, and an empty TMPDIR."""
    tree = tmp_path / "tree"
    for directory in {name.split("/")[0] for name in SCRIPTS}:
        shutil.copytree(
            str(ROOT / directory),
            str(tree / directory),
            ignore=shutil.ignore_patterns("__pycache__"),
        )
    shutil.copy2(str(ROOT / "Makefile"), str(tree / "Makefile"))
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    return tree, temporary


def run_script(tree, temporary, name, option):
    command = [sys.executable if name.endswith(".py") else "bash", str(tree / name), option]
    # No byte code is written either: the copy must stay as it was.
    env = dict(os.environ, TMPDIR=str(temporary), PYTHONDONTWRITEBYTECODE="1")
    # A script that ignored the option would start a suite or a build: its
    # whole process group ends with the time-out.
    process = subprocess.Popen(
        command,
        cwd=str(tree),
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("%s %s ran on for a minute" % (name, option))
    return process.returncode, stdout, stderr


@pytest.mark.parametrize("option", ["--help", "-h"])
@pytest.mark.parametrize("name", SCRIPTS)
def test_help_prints_the_usage_and_runs_nothing(tree, name, option):
    tree, temporary = tree
    before = snapshot(tree)
    status, stdout, stderr = run_script(tree, temporary, name, option)
    detail = "exit status %s\nstdout:\n%s\nstderr:\n%s" % (status, stdout, stderr)
    assert (status, stderr) == (0, ""), detail
    lines = stdout.splitlines()
    # The usage line first, naming the script, then what it does.
    assert lines and lines[0].startswith("usage: "), detail
    assert Path(name).name in lines[0], detail
    assert len(lines) > 1, detail
    assert snapshot(tree) == before, detail
    assert list(temporary.iterdir()) == [], detail
