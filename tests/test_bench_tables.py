"""tools/bench_tables.py: the README's speed tables made from `make bench`'s JSON."""

import json
import platform
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
TOOL = REPO / "tools" / "bench_tables.py"
BLOCK = re.compile(r"<!-- bench-table:(\w+) -->\n(.*?)<!-- /bench-table:\1 -->\n", re.S)
MISS = " \u2717"


def run_tool(*args, cwd=REPO):
    return subprocess.run(
        [sys.executable, str(TOOL), *map(str, args)],
        cwd=str(cwd),
        capture_output=True,
        text=True,
        timeout=120,
    )


def readme_tables():
    return dict(BLOCK.findall((REPO / "README.md").read_text(encoding="utf-8")))


def cells(table):
    return [[cell.strip() for cell in line.strip("|").split("|")] for line in table.splitlines()]


def runs_behind(tables):
    """{version: run} holding the figures the README's tables show.

    Only what a table shows is known, so the runs have just those fields; the
    labels are the bench's own where the tables decorate them.
    """
    ratios, floors = cells(tables["ratios"]), cells(tables["floor"])
    versions = ratios[0][2:]
    assert floors[0][1:] == versions
    floor_of = {}
    for row in floors[2:]:
        label = re.sub(r" \(message precomputed\)$", "", row[0])
        floor_of[label] = ("raise_404" if label != row[0] else "some_floor", row[1:])
    runs = {
        version: {"python": version + ".0", "quick": False, "paths": []} for version in versions
    }
    for row in ratios[2:]:
        label, target = row[0], row[1]
        against_floor = label.endswith(" (module / floor)")
        label = label[: -len(" (module / floor)")] if against_floor else label
        floor, floor_cells = floor_of.get(label, (None, [None] * len(versions)))
        for version, cell, floor_cell in zip(versions, row[2:], floor_cells):
            value = float(cell.replace(MISS, ""))
            runs[version]["paths"].append(
                {
                    "label": label,
                    "target": float(target.split()[1]),
                    "target_of": "ext/floor" if against_floor else "ext/py",
                    "ratio": None if against_floor else value,
                    "ext_floor_ratio": value if against_floor else None,
                    "met": not cell.endswith(MISS),
                    "floor": floor,
                    "floor_py_ratio": None if floor_cell is None else float(floor_cell),
                    "error": None,
                }
            )
    return runs


def write_runs(directory, runs):
    paths = []
    for version, run in runs.items():
        path = directory / ("%s.json" % version)
        path.write_text(json.dumps(run))
        paths.append(path)
    return paths


def test_tables_of_the_figures_behind_the_readme_are_the_readme_tables(tmp_path):
    tables = readme_tables()
    # The third, of the pure-Python build, is made only from runs of it.
    assert sorted(tables) == ["builds", "floor", "ratios"]
    # Given out of order: the columns still run from the oldest version.
    files = write_runs(tmp_path, runs_behind(tables))[::-1]
    result = run_tool(*files)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == tables["ratios"] + "\n" + tables["floor"]


def test_write_replaces_the_tables_and_nothing_else(tmp_path):
    tables = readme_tables()
    runs = runs_behind(tables)
    for run in runs.values():
        for row in run["paths"]:
            if row["ratio"] is not None:
                row["ratio"], row["met"] = 0.5, True
    readme = tmp_path / "README.md"
    original = (REPO / "README.md").read_text(encoding="utf-8")
    readme.write_text(original, encoding="utf-8")
    result = run_tool(*write_runs(tmp_path, runs), "--write", readme)
    assert result.returncode == 0, result.stderr
    written = readme.read_text(encoding="utf-8")
    assert BLOCK.sub("", written) == BLOCK.sub("", original)
    new = dict(BLOCK.findall(written))
    assert new["floor"] == tables["floor"]
    ratio_rows = [row for row in cells(new["ratios"])[2:] if "module / floor" not in row[0]]
    assert ratio_rows and all(set(row[2:]) == {"0.500"} for row in ratio_rows)


@pytest.fixture(scope="module")
def quick_json(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench") / "quick.json"
    result = subprocess.run(
        [sys.executable, str(REPO / "bench" / "run_bench.py"), "--quick", "--json", str(out)],
        cwd=str(REPO),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return out


@pytest.mark.compiled_only("the ratio and floor tables")
def test_a_real_run_gives_a_column_per_path_row(quick_json):
    run = json.loads(quick_json.read_text())
    result = run_tool(quick_json, "--allow-quick")
    assert result.returncode == 0, result.stderr
    ratios, floors = (cells(table) for table in result.stdout.split("\n\n"))
    version = "%d.%d" % sys.version_info[:2]
    assert ratios[0] == ["path", "target", version]
    labels = [row["label"] for row in run["paths"]]
    assert [re.sub(r" \(module / floor\)$", "", row[0]) for row in ratios[2:]] == labels
    for table_row, row in zip(ratios[2:], run["paths"]):
        value = row["ext_floor_ratio"] if row["target_of"] == "ext/floor" else row["ratio"]
        expected = "-" if value is None else "%.3f" % value
        assert table_row[2] == expected + (MISS if row["met"] is False else "")
    floor_labels = [row["label"] for row in run["paths"] if row["floor"] is not None]
    assert [re.sub(r" \(message precomputed\)$", "", row[0]) for row in floors[2:]] == floor_labels


def test_a_real_run_of_the_pure_build_gives_its_column_of_ns(quick_json):
    run = json.loads(quick_json.read_text())
    if run["build"] != "pure":
        pytest.skip("the compiled build is installed: its tables are checked above")
    result = run_tool(quick_json, "--allow-quick")
    assert result.returncode == 0, result.stderr
    builds = cells(result.stdout)
    name = "%s %d.%d pure" % ((platform.python_implementation(),) + sys.version_info[:2])
    assert builds[0] == ["ns per call", name]
    assert [row[0] for row in builds[2:]] == [row["label"] for row in run["paths"]]
    for table_row, row in zip(builds[2:], run["paths"]):
        ns = row["ext_ns"]
        assert table_row[1] == (f"{ns:,.0f}" if ns >= 1000 else "%.1f" % ns)


@pytest.mark.parametrize("case", ["quick", "missing", "not-a-run", "same-version-twice"])
def test_unusable_results_are_one_line_with_status_2(quick_json, tmp_path, case):
    other = tmp_path / "other.json"
    if case == "quick":
        args, said = [quick_json], "is a --quick run"
    elif case == "missing":
        args, said = [tmp_path / "missing.json"], "missing.json"
    elif case == "not-a-run":
        other.write_text("[]")
        args, said = [other], "is no run_bench.py --json output"
    else:
        other.write_text(quick_json.read_text())
        args, said = (
            [quick_json, other, "--allow-quick"],
            "two runs of %s %d.%d"
            % (
                platform.python_implementation(),
                sys.version_info[0],
                sys.version_info[1],
            ),
        )
    result = run_tool(*args)
    assert (result.returncode, result.stdout) == (2, "")
    assert said in result.stderr and result.stderr.count("\n") == 1
