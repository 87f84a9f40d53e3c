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
BLOCK = re.compile(r"<!-- bench-table:([\w-]+) -->\n(.*?)<!-- /bench-table:\1 -->\n", re.S)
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


def instruction_figures(tables, versions):
    """{version: (callgrind counts, instruction ratios)} that the README's two
    instruction tables show: the ratios as printed, and counts that give the
    floor's count and the module's distance to it (the Python count follows
    from floor / Python; paths without a floor get stand-in counts)."""
    ratios, floors = cells(tables["instructions"]), cells(tables["instruction-floor"])
    assert ratios[0][1:] == versions and floors[0][1:] == versions
    figures = {version: ({}, {}) for version in versions}
    for row in ratios[2:]:
        for version, cell in zip(versions, row[1:]):
            counts, rows = figures[version]
            shown = re.fullmatch(r"(\S+)(?: \(\u2264 (\S+)\))?( \u2717)?", cell)
            ratio, target, miss = shown.groups()
            counts[row[0]] = {"ext": float(ratio) * 1000, "py": 1000.0}
            rows[row[0]] = {
                "ext_py": float(ratio),
                "floor_py": None,
                "target": None if target is None else float(target),
                "met": None if target is None else miss is None,
            }
    for floor_row, ratio_row, above_row in zip(*[iter(floors[2:])] * 3):
        label = re.sub(r"(?: \(message precomputed\))?: floor$", "", floor_row[0])
        assert (ratio_row[0], above_row[0]) == (
            label + ": floor / Python",
            label + ": module - floor",
        )
        for version, floor, ratio, above in zip(
            versions, *(r[1:] for r in (floor_row, ratio_row, above_row))
        ):
            counts, rows = figures[version]
            floor = float(floor.replace(",", ""))
            counts[label] = {
                "ext": floor + float(above.replace(",", "")),
                "py": floor / float(ratio),
                "floor": floor,
            }
            rows[label]["floor_py"] = float(ratio)
    return figures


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
    for version, (counts, rows) in instruction_figures(tables, versions).items():
        runs[version]["callgrind_instructions_per_call"] = counts
        runs[version]["instruction_ratios"] = rows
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
    # The pure-Python build's is made only from runs of it.
    assert sorted(tables) == ["builds", "floor", "instruction-floor", "instructions", "ratios"]
    # Given out of order: the columns still run from the oldest version.
    files = write_runs(tmp_path, runs_behind(tables))[::-1]
    result = run_tool(*files)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "\n".join(
        tables[name] for name in ("ratios", "floor", "instructions", "instruction-floor")
    )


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
    for name in ("floor", "instructions", "instruction-floor"):
        assert new[name] == tables[name]
    ratio_rows = [row for row in cells(new["ratios"])[2:] if "module / floor" not in row[0]]
    assert ratio_rows and all(set(row[2:]) == {"0.500"} for row in ratio_rows)


def counted_run(version, counts, targets=None):
    """A run of `version` with callgrind's `counts` ({label: {impl: count}}) and
    the instruction ratios and outcomes run_bench.py derives from them against
    `targets` ({label: target}); `counts` None is a run without valgrind."""
    targets = targets or {}
    number = lambda value: isinstance(value, float)  # noqa: E731
    paths, ratios = [], {}
    for label, impls in (counts or {"200 positional": {}}).items():
        paths.append(
            {
                "label": label,
                "target": 0.5,
                "target_of": "ext/py",
                "ratio": 0.25,
                "ext_floor_ratio": None,
                "met": True,
                "floor": "some_floor" if "floor" in impls else None,
                "floor_py_ratio": 0.125 if "floor" in impls else None,
                "error": None,
            }
        )
        ext, py, floor = (impls.get(impl) for impl in ("ext", "py", "floor"))
        ratio = ext / py if number(ext) and number(py) else None
        target = targets.get(label)
        ratios[label] = {
            "ext_py": ratio,
            "floor_py": floor / py if number(floor) and number(py) else None,
            "ext_floor": ext / floor if number(ext) and number(floor) else None,
            "target": target,
            "met": None if target is None or ratio is None else ratio <= target,
        }
    return {
        "python": version + ".1",
        "quick": False,
        "paths": paths,
        "callgrind_instructions_per_call": counts,
        "instruction_ratios": None if counts is None else ratios,
    }


def printed_tables(stdout):
    """The tables the tool printed, each as it would write it."""
    return [table.rstrip("\n") + "\n" for table in stdout.split("\n\n")]


def tables_of(stdout):
    """{first header cell: rows} of each printed table."""
    return {table[0][0]: table[2:] for table in map(cells, printed_tables(stdout))}


RATIOS_HEADER = "instructions, module / Python (target)"
FLOOR_HEADER = "instructions per call"


@pytest.mark.parametrize(
    "counts, target, shown",
    [
        ({"ext": 299.0, "py": 1000.0}, 0.32, "0.299 (\u2264 0.32)"),
        ({"ext": 320.0, "py": 1000.0}, 0.32, "0.320 (\u2264 0.32)"),  # at the target: met
        ({"ext": 321.0, "py": 1000.0}, 0.32, "0.321 (\u2264 0.32)" + MISS),
        ({"ext": 1250.0, "py": 1000.0}, 0.95, "1.250 (\u2264 0.95)" + MISS),
        ({"ext": 169.0, "py": 1000.0}, None, "0.169"),  # no target on this path
        ({"ext": "driver failed (exit 1): boom", "py": 1000.0}, 0.32, "-"),
    ],
)
def test_an_instruction_ratio_shows_its_target_and_a_miss(tmp_path, counts, target, shown):
    run = counted_run("3.12", {"404 NotFound": counts}, {"404 NotFound": target})
    result = run_tool(*write_runs(tmp_path, {"3.12": run}), "--only", "instructions")
    assert (result.returncode, result.stderr) == (0, "")
    assert cells(result.stdout) == [
        [RATIOS_HEADER, "3.12"],
        ["---", "---"],
        ["404 NotFound", shown],
    ]


@pytest.mark.parametrize(
    "counts, floor_row",
    [
        # ext, py, floor: the floor's count, floor / Python, module - floor
        ({"ext": 5438.0078, "py": 11631.1175, "floor": 4126.0078}, ["4,126", "0.355", "1,312"]),
        ({"ext": 23456.7, "py": 40000.0, "floor": 2000.0}, ["2,000", "0.050", "21,457"]),
        ({"ext": 3000.0, "py": 10000.0, "floor": 3100.0}, ["3,100", "0.310", "-100"]),
    ],
)
def test_the_floor_table_gives_its_count_ratio_and_the_distance_to_it(tmp_path, counts, floor_row):
    run = counted_run(
        "3.13", {"200 positional": {"ext": 500.0, "py": 3000.0}, "500 server error": counts}
    )
    result = run_tool(*write_runs(tmp_path, {"3.13": run}), "--only", "instruction-floor")
    assert (result.returncode, result.stderr) == (0, "")
    # A path without a floor has no rows.
    assert cells(result.stdout) == [
        [FLOOR_HEADER, "3.13"],
        ["---", "---"],
        ["500 server error: floor", floor_row[0]],
        ["500 server error: floor / Python", floor_row[1]],
        ["500 server error: module - floor", floor_row[2]],
    ]


def test_each_version_shows_its_own_target_and_counts_oldest_first(tmp_path):
    label, other = "404 NotFound", "get_error_messages error entry"
    runs = {
        "3.13": counted_run(
            "3.13",
            {label: {"ext": 480.0, "py": 1000.0, "floor": "unreadable callgrind output: x"}},
            {label: 0.50},
        ),
        "3.8": counted_run(
            "3.8",
            {
                label: {"ext": 340.0, "py": 1000.0, "floor": 200.0},
                other: {"ext": 500.0, "py": 1000.0},
            },
            {label: 0.32, other: 0.55},
        ),
        # Counted without the floor, as when it could not be built.
        "3.11": counted_run("3.11", {label: {"ext": 240.0, "py": 1000.0}}, {label: 0.25}),
        "3.12": counted_run("3.12", None),  # valgrind absent for this one
    }
    result = run_tool(*write_runs(tmp_path, runs))
    assert (result.returncode, result.stderr) == (0, "")
    tables = tables_of(result.stdout)
    assert tables[RATIOS_HEADER] == [
        [label, "0.340 (\u2264 0.32)" + MISS, "0.240 (\u2264 0.25)", "-", "0.480 (\u2264 0.50)"],
        [other, "0.500 (\u2264 0.55)", "-", "-", "-"],
    ]
    assert tables[FLOOR_HEADER] == [
        [label + ": floor", "200", "-", "-", "-"],
        [label + ": floor / Python", "0.200", "-", "-", "-"],
        [label + ": module - floor", "140", "-", "-", "-"],
    ]
    assert cells(result.stdout)[0] == ["path", "target", "3.8", "3.11", "3.12", "3.13"]


@pytest.mark.parametrize("mode", ["print", "write", "only"])
def test_runs_without_callgrind_counts_leave_the_instruction_tables_out(tmp_path, mode):
    runs = {version: counted_run(version, None) for version in ("3.8", "3.9")}
    files = write_runs(tmp_path, runs)
    readme = tmp_path / "README.md"
    original = (REPO / "README.md").read_text(encoding="utf-8")
    readme.write_text(original, encoding="utf-8")
    args = {"print": [], "write": ["--write", readme], "only": ["--only", "instructions"]}[mode]
    result = run_tool(*files, *args)
    assert result.stderr.count("\n") == 1
    if mode == "only":
        assert (result.returncode, result.stdout) == (2, "")
        assert "no runs to make the instructions table from" in result.stderr
        return
    assert result.returncode == 0
    assert "no callgrind counts" in result.stderr
    if mode == "print":
        assert list(tables_of(result.stdout)) == ["path", "floor / Python"]
        return
    assert "README.md keeps its own" in result.stderr
    old, new = dict(BLOCK.findall(original)), dict(BLOCK.findall(readme.read_text()))
    assert new["ratios"] != old["ratios"]
    for name in ("instructions", "instruction-floor", "builds"):
        assert new[name] == old[name]


@pytest.mark.parametrize(
    "only", [["instructions"], ["instruction-floor"], ["instruction-floor", "ratios"]]
)
def test_only_prints_and_writes_just_the_tables_named(tmp_path, only):
    counts = {
        "404 NotFound": {"ext": 300.0, "py": 1000.0, "floor": 250.0},
        "200 positional": {"ext": 100.0, "py": 1000.0},
    }
    files = write_runs(tmp_path, {"3.10": counted_run("3.10", counts, {"404 NotFound": 0.32})})
    everything = run_tool(*files)
    assert everything.returncode == 0
    names = ["ratios", "floor", "instructions", "instruction-floor"]
    made = dict(zip(names, printed_tables(everything.stdout)))
    assert cells(made["instructions"])[0][0] == RATIOS_HEADER
    assert cells(made["instruction-floor"])[0][0] == FLOOR_HEADER
    wanted = [name for name in made if name in only]
    selected = run_tool(*files, *[arg for name in only for arg in ("--only", name)])
    assert (selected.returncode, selected.stderr) == (0, "")
    assert printed_tables(selected.stdout) == [made[name] for name in wanted]

    readme = tmp_path / "README.md"
    original = (REPO / "README.md").read_text(encoding="utf-8")
    readme.write_text(original, encoding="utf-8")
    written = run_tool(*files, "--write", readme, *[a for name in only for a in ("--only", name)])
    assert written.returncode == 0, written.stderr
    text = readme.read_text(encoding="utf-8")
    assert BLOCK.sub("", text) == BLOCK.sub("", original)
    old, new = dict(BLOCK.findall(original)), dict(BLOCK.findall(text))
    for name in old:
        assert new[name] == (made[name] if name in only else old[name])


# The tests of the real run share it, in one worker (see test_bench_smoke).
quick_run_group = pytest.mark.xdist_group("bench-quick-run")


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


@quick_run_group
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


@quick_run_group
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


@quick_run_group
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
