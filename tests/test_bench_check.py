"""bench/bench_check.py's verdicts, on made-up counts (no callgrind runs).

The checker reads the counts of a run_bench.py --json run and a baseline of
ratios per version, both written here; what is checked is how it compares
them: the margin, a version with no figures, a faster path, a path that could
not be counted, and --update.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SCRIPT = REPO / "bench" / "bench_check.py"
SLOWED, STEADY = "404 NotFound", "200 positional"
PURE = 1000.0  # the pure module's count of every made-up path


def check(tmp_path, module, committed, *args, version="3.12"):
    """The checker's run on a run of `version` whose module counts are
    `module` ({label: count, or a failure's text}) against `committed`."""
    run = tmp_path / "run.json"
    counts = {label: {"ext": count, "py": PURE} for label, count in module.items()}
    run.write_text(
        json.dumps({"python": version + ".1", "callgrind_instructions_per_call": counts})
    )
    baseline = tmp_path / "baseline.json"
    baseline.write_text(json.dumps(committed))
    argv = [sys.executable, str(SCRIPT), "--counts", str(run), "--baseline", str(baseline)]
    return subprocess.run(argv + list(args), capture_output=True, text=True, timeout=60)


def verdicts(result):
    """The checker's closing lines, its table left out."""
    return [line for line in result.stdout.splitlines() if line.startswith("bench-check: ")][1:]


COMMITTED = {"3.12": {SLOWED: 0.5, STEADY: 0.25}}


@pytest.mark.parametrize(
    "count, args, status, said",
    [
        (514.0, [], 0, ["bench-check: passed (margin 3.0 %)"]),  # +2.8 %: within the margin
        (
            516.0,
            [],
            1,
            [
                "bench-check: FAILED: 404 NotFound: module / pure instructions 0.51600, "
                "committed 0.50000 (+3.2 %, more than 3.0 %)"
            ],
        ),
        (516.0, ["--margin", "0.05"], 0, ["bench-check: passed (margin 5.0 %)"]),
        (
            480.0,
            [],
            0,
            [
                "bench-check: faster: 404 NotFound: module / pure instructions 0.48000, "
                "committed 0.50000 (-4.0 %)",
                "bench-check: update the figures (make bench-check-update) in the commit "
                "that made it faster, saying why",
                "bench-check: passed (margin 3.0 %)",
            ],
        ),
    ],
)
def test_a_rise_beyond_the_margin_fails_naming_the_path(tmp_path, count, args, status, said):
    result = check(tmp_path, {SLOWED: count, STEADY: 250.0}, COMMITTED, *args)
    assert (result.returncode, result.stderr) == (status, "")
    assert verdicts(result) == said


@pytest.mark.parametrize(
    "module, committed, said",
    [
        (
            {SLOWED: 500.0},
            {"3.11": {SLOWED: 0.5}},
            "no figures of 3.12 in %s; a new version gets them on purpose",
        ),
        (
            {SLOWED: "driver failed (exit 1): boom", STEADY: 250.0},
            COMMITTED,
            "404 NotFound: not counted: driver failed (exit 1): boom",
        ),
        (
            {SLOWED: 500.0, STEADY: 250.0, "200 keyword": 300.0},
            COMMITTED,
            "200 keyword: measured 0.30000, but no figure is committed",
        ),
        (
            {STEADY: 250.0},
            COMMITTED,
            "404 NotFound: committed 0.50000, but the path is no longer counted",
        ),
    ],
    ids=["no-version", "not-counted", "new-path", "path-gone"],
)
def test_figures_missing_on_either_side_fail(tmp_path, module, committed, said):
    result = check(tmp_path, module, committed)
    assert (result.returncode, result.stderr) == (1, "")
    failed = [line for line in verdicts(result) if "FAILED" in line]
    assert len(failed) == 1
    assert ("bench-check: FAILED: " + said.replace("%s", str(tmp_path / "baseline.json"))) in (
        failed[0]
    )


def test_update_rewrites_that_versions_figures_alone(tmp_path):
    committed = {"3.8": {SLOWED: 0.25}, "3.12": {SLOWED: 0.5, "gone": 0.1}}
    module = {SLOWED: 700.0, STEADY: 123.456789}
    updated = check(tmp_path, module, committed, "--update")
    assert (updated.returncode, updated.stderr) == (0, "")
    baseline = json.loads((tmp_path / "baseline.json").read_text())
    assert baseline == {"3.8": {SLOWED: 0.25}, "3.12": {SLOWED: 0.7, STEADY: 0.12346}}
    assert check(tmp_path, module, baseline).returncode == 0


def test_update_refuses_a_path_not_counted(tmp_path):
    result = check(tmp_path, {SLOWED: "unreadable callgrind output: x"}, COMMITTED, "--update")
    assert result.returncode == 2
    assert "not updated" in result.stderr and SLOWED in result.stderr
    assert json.loads((tmp_path / "baseline.json").read_text()) == COMMITTED
