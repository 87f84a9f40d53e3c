"""bench/run_bench.py --quick still runs and reports every path.

Timings are never asserted: only that the script completes, that each path
has a row with figures for both implementations, and that each raise path
has C floor figures, with and without its traceback entry, wherever a C
compiler can build the floor.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import run_python
from support import NONE_STATUS, ROW_STATUSES, SOURCE_PATH, child_code, row_for

# One quick run serves the tests below, and test_bench_tables's one the same
# group: a run under the sanitizers holds about 2 GB, so a parallel run makes
# them one after another, in one worker, rather than one per worker at once.
pytestmark = pytest.mark.xdist_group("bench-quick-run")

REPO = Path(__file__).resolve().parent.parent

# Listed here, not imported from the bench, so a path dropped there is noticed.
PATHS = [
    "200 positional",
    "200 keyword",
    "404 NotFound",
    "400 error entry",
    "500 server error",
    "get_error_messages typical",
    "get_error_messages error entry",
    "get_error_messages 5 msgs",
    "get_error_messages 500 msgs",
    "get_error_messages 5000 msgs",
    "get_error_messages 50000 msgs",
    "binding failure (no args)",
]
# The raise paths, which also have a C floor.
FLOOR_PATHS = [
    "404 NotFound",
    "400 error entry",
    "500 server error",
    "binding failure (no args)",
]
FLOOR_KEYS = (
    "floor_ns",
    "floor_py_ratio",
    "ext_floor_ratio",
    "floor_no_entry_ns",
    "floor_no_entry_py_ratio",
)
# A guard against a hung run, not a speed check: a sanitized build on a busy
# machine takes most of a minute for what takes seconds otherwise.
QUICK_RUN_LIMIT = 300 if os.environ.get("VELMO_SANITIZED") == "1" else 60
NUMBER = r"[\d,]+(?:\.\d+)?"
SIGNED = r"-?" + NUMBER


def compiler_present():
    """Whether the bench finds the compiler it builds the floor with."""
    argv = shlex.split(os.environ.get("CC") or "cc")
    return bool(argv) and shutil.which(argv[0]) is not None


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    """(stdout, saved JSON) of one quick run, shared by the tests below."""
    out = tmp_path_factory.mktemp("bench") / "bench.json"
    result = subprocess.run(
        [sys.executable, str(REPO / "bench" / "run_bench.py"), "--quick", "--json", str(out)],
        cwd=str(REPO),
        capture_output=True,
        text=True,
        timeout=QUICK_RUN_LIMIT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout, json.loads(out.read_text())


def test_quick_run_reports_every_path(quick_run):
    stdout, saved = quick_run
    assert "ERROR" not in stdout
    assert "callgrind: skipped" in stdout

    for label in PATHS:
        row = r"^%s\s+(%s)\s+(%s)\s+(%s)\s" % (re.escape(label), NUMBER, NUMBER, NUMBER)
        assert re.search(row, stdout, re.MULTILINE), (label, stdout)

    rows = {row["label"]: row for row in saved["paths"]}
    assert sorted(rows) == sorted(PATHS)
    for label in PATHS:
        row = rows[label]
        assert row["error"] is None, row["error"]
        for key in ("ext_ns", "py_ns", "ratio"):
            assert isinstance(row[key], float) and row[key] > 0, (label, key, row[key])
        assert len(row["ext_samples_ns"]) == len(row["py_samples_ns"]) == saved["rounds"]
    assert saved["callgrind_instructions_per_call"] is None
    assert saved["instruction_ratios"] is None


@pytest.mark.compiled_only("a C floor and targets to be timed against")
def test_missed_targets_agree_with_the_figures(quick_run):
    stdout, saved = quick_run
    rows = {row["label"]: row for row in saved["paths"]}
    for label in PATHS:
        row = rows[label]
        measured = row["ratio"] if row["target_of"] == "ext/py" else row["ext_floor_ratio"]
        if row["target"] is not None and measured is not None:
            assert row["met"] == (measured <= row["target"]), (label, row)
    missed = sorted(label for label in PATHS if rows[label]["met"] is False)
    assert sorted(saved["targets_missed"]) == missed
    printed = re.search(r"^targets missed: (.*)$", stdout, re.MULTILINE)
    assert printed, stdout
    assert sorted(printed.group(1).split(", ")) == (missed or ["none"])


def test_error_entry_target_is_against_the_floor(quick_run):
    stdout, saved = quick_run
    rows = {row["label"]: row for row in saved["paths"]}
    assert rows["400 error entry"]["target_of"] == "ext/floor"
    assert re.search(r"^400 error entry\s.*\sext/floor <= ", stdout, re.MULTILINE), stdout


@pytest.mark.compiled_only("a C floor and targets to be timed against")
def test_raise_paths_have_floor_rows(quick_run):
    stdout, saved = quick_run
    rows = {row["label"]: row for row in saved["paths"]}
    floor_built = saved["floor"]["unavailable"] is None
    if compiler_present():
        assert floor_built, saved["floor"]
    if not floor_built:
        # Only the absence of a compiler may leave the floor out, and it says so.
        assert saved["floor"]["missing_compiler"], saved["floor"]
        for label in FLOOR_PATHS:
            row = r"^%s \(no entry\)\s+no compiler" % re.escape(label)
            assert re.search(row, stdout, re.MULTILINE), (label, stdout)
            assert rows[label]["floor_ns"] is None
        assert "400 error entry" in saved["targets_not_evaluated"]
        return

    assert "outcomes differ" not in stdout, stdout
    numbers = r"\s+(%s)" % NUMBER
    for label in FLOOR_PATHS:
        row = r"^%s%s\s" % (re.escape(label), numbers * 6)
        assert re.search(row, stdout, re.MULTILINE), (label, stdout)
        row = r"^%s \(no entry\)%s\s+(%s)\s" % (re.escape(label), numbers * 2, SIGNED)
        assert re.search(row, stdout, re.MULTILINE), (label, stdout)

        saved_row = rows[label]
        assert saved_row["floor_error"] is None, saved_row["floor_error"]
        for key in FLOOR_KEYS:
            value = saved_row[key]
            assert isinstance(value, float) and value > 0, (label, key, value)
        assert isinstance(saved_row["entry_ns"], float), (label, saved_row["entry_ns"])
        for key in ("floor_samples_ns", "floor_no_entry_samples_ns"):
            assert len(saved_row[key]) == saved["rounds"], (label, key)
    # The floor stands for the raise paths only.
    for label in set(PATHS) - set(FLOOR_PATHS):
        assert rows[label]["floor_ns"] is None, label
    assert saved["targets_not_evaluated"] == []


# The floor's raise functions, each by the status of its bench path.
FLOOR_FUNCTIONS = {"raise_400": 400, "raise_404": 404, "raise_500": 500}


@pytest.mark.compiled_only("a C floor, set up against the compiled module")
def test_floor_raises_for_its_own_row_alone():
    # Each floor function makes the tests of the rows before its own: given
    # one status per row, it raises for its own row's alone, what the module
    # raises there, with the entry at that row's raise line; else None.
    if not compiler_present():
        pytest.skip("no compiler to build the floor with")
    proc = run_python(
        child_code("bench_floor_children", "floor_outcomes_main", list(FLOOR_FUNCTIONS))
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])
    assert "unavailable" not in report, report
    statuses = ROW_STATUSES + [NONE_STATUS]
    module = {int(status): outcome for status, outcome in report["module"].items()}
    assert sorted(module) == sorted(statuses)
    for status in statuses:
        row = row_for(status)
        if row is None:
            assert module[status] is None, status
        else:
            assert module[status][0] == row.class_name, (status, module[status])
            assert module[status][1::2] == [SOURCE_PATH, row.raise_line], (status, module)
    for name, own in FLOOR_FUNCTIONS.items():
        own_row = row_for(own)
        floor = {int(status): outcome for status, outcome in report[name].items()}
        expected = {
            status: module[status] if row_for(status) is own_row else None for status in statuses
        }
        assert floor == expected, name


def test_growth_bench_reports_each_body_for_both_implementations():
    # bench/growth.py, on small bodies: a row per body for the installed module
    # and for the twin, and the same text length from both.
    result = subprocess.run(
        [sys.executable, str(REPO / "bench" / "growth.py")]
        + ["--sizes", "500,5000", "--big-mb", "0.2", "--repeats", "1"],
        cwd=str(REPO),
        capture_output=True,
        text=True,
        timeout=QUICK_RUN_LIMIT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    sections = re.split(r"^(installed \(\w+\)|twin \(errors\.py\))$", result.stdout, flags=re.M)
    rows = {}
    for title, text in zip(sections[1::2], sections[2::2]):
        found = re.findall(
            r"^  (.+?)\s+(%s) s\s+(%s) ns/message\s+x(%s)\s.*\s(%s) chars$"
            % (NUMBER, NUMBER, NUMBER, NUMBER),
            text,
            re.M,
        )
        rows[title.split()[0]] = {body: chars for body, _, _, _, chars in found}
    assert sorted(rows) == ["installed", "twin"], result.stdout
    assert list(rows["installed"])[:2] == ["500 messages", "5,000 messages"], result.stdout
    assert len(rows["installed"]) == 3 and "MB JSON" in list(rows["installed"])[2]
    assert rows["installed"] == rows["twin"]
