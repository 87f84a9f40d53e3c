"""bench/run_bench.py --quick still runs and reports every path.

Timings are never asserted: only that the script completes and that each
path has a row with figures for both implementations.
"""

import json
import re
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

# Listed here, not imported from the bench, so a path dropped there is noticed.
PATHS = [
    "200 positional",
    "200 keyword",
    "404 NotFound",
    "400 error entry",
    "500 server error",
    "get_error_messages typical",
    "get_error_messages 5 msgs",
    "get_error_messages 500 msgs",
    "get_error_messages 5000 msgs",
    "get_error_messages 50000 msgs",
    "binding failure (no args)",
]
NUMBER = r"[\d,]+(?:\.\d+)?"


def test_quick_run_reports_every_path(tmp_path):
    out = tmp_path / "bench.json"
    result = subprocess.run(
        [sys.executable, str(REPO / "bench" / "run_bench.py"), "--quick", "--json", str(out)],
        cwd=str(REPO),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ERROR" not in result.stdout
    assert "callgrind: skipped" in result.stdout

    for label in PATHS:
        row = r"^%s\s+(%s)\s+(%s)\s+(%s)\s" % (re.escape(label), NUMBER, NUMBER, NUMBER)
        assert re.search(row, result.stdout, re.MULTILINE), (label, result.stdout)

    saved = json.loads(out.read_text())
    rows = {row["label"]: row for row in saved["paths"]}
    assert sorted(rows) == sorted(PATHS)
    for label in PATHS:
        row = rows[label]
        assert row["error"] is None, row["error"]
        for key in ("ext_ns", "py_ns", "ratio"):
            assert isinstance(row[key], float) and row[key] > 0, (label, key, row[key])
        assert len(row["ext_samples_ns"]) == len(row["py_samples_ns"]) == saved["rounds"]
    assert saved["callgrind_instructions_per_call"] is None
