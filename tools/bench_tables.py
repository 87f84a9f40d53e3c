"""The README's speed tables, made from the JSON files of `make bench`.

    python tools/bench_tables.py [JSON ...] [--write README.md] [--allow-quick] [--only NAME]

`make bench` leaves one file per interpreter, build/bench/3.X.json (the
output of bench/run_bench.py --json), and for the pure-Python build
pure-3.X.json and pypy-3.X.json; with no JSON named, those are read.
The two tables of the compiled module -- its ratio on each path against its
target, and the C floor against Python -- have a column per interpreter,
oldest first.  A third, made when runs of the pure build are among the files,
gives ns per call of each pure run beside the compiled module on the same
CPython.  Where the runs carry callgrind's counts (valgrind was present), two
more come from them: the module / Python instruction ratio of each counted
path, with that interpreter's target, and for the paths with a C floor the
floor's instructions per call, floor / Python and the module's distance to
it (module - floor, in instructions).  Without counts in any run those two
are left out, with a note, and the README's keep what they had.
They are printed, or with --write put in place of the tables between the
README's `<!-- bench-table:NAME -->` and `<!-- /bench-table:NAME -->` lines,
the rest of the file left as it is.  Figures of a --quick run are too rough
for the README and refused unless --allow-quick is given.  --only NAME
(ratios, floor, instructions, instruction-floor or builds; may be repeated)
prints or writes those tables alone, so that the runs of one interpreter can
renew the builds table without narrowing the others to their column.
"""

import argparse
import json
import re
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_GLOBS = ("build/bench/3.*.json", "build/bench/pure-3.*.json", "build/bench/pypy-*.json")
MISS = " \u2717"  # a missed target
AT_MOST = "\u2264"
# What the floor of a path skips beyond the rest, said in its row's label.
FLOOR_NOTES = {"raise_404": "message precomputed"}

Run = Dict[str, Any]


class TableError(Exception):
    """Input the tables cannot be made from; one line, exit status 2."""


def version_key(version: str) -> Tuple[Any, ...]:
    # "3.X", or "Implementation 3.X" for a run of the pure build (CPython first).
    implementation, _, number = version.rpartition(" ")
    return (implementation != "CPython", implementation) + tuple(
        int(part) for part in number.split(".")
    )


def read_run(path: Path) -> Run:
    try:
        run = json.loads(path.read_text(encoding="utf-8"))
        run["python"].split(".")
        run["paths"]
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        raise TableError("%s is no run_bench.py --json output: %s" % (path, error)) from None
    return run


def is_pure(run: Run) -> bool:
    return run.get("build") == "pure"


def load_runs(
    paths: Sequence[Path], allow_quick: bool, pure: bool = False
) -> List[Tuple[str, Run]]:
    """(X.Y, run) per file of the compiled module (or, with `pure`, of the
    pure build), oldest interpreter first, one file per version."""
    runs: Dict[str, Tuple[Path, Run]] = {}
    for path in paths:
        run = read_run(path)
        if is_pure(run) != pure:
            continue
        version = ".".join(run["python"].split(".")[:2])
        if pure:
            version = "%s %s" % (run.get("implementation", "CPython"), version)
        if run.get("quick") and not allow_quick:
            raise TableError(
                "%s is a --quick run; its figures are too rough (--allow-quick)" % path
            )
        if version in runs:
            raise TableError(
                "two runs of %s: %s and %s"
                % (version if pure else "CPython " + version, runs[version][0], path)
            )
        runs[version] = (path, run)
    return [(version, runs[version][1]) for version in sorted(runs, key=version_key)]


def ratio_text(value: Optional[float]) -> str:
    return "-" if value is None else "%.3f" % value


def labels_in_order(runs: List[Tuple[str, Run]], wanted: Any) -> List[str]:
    """Path labels as the runs list them, those of any run included once."""
    labels: List[str] = []
    for _, run in runs:
        for row in run["paths"]:
            if wanted(row) and row["label"] not in labels:
                labels.append(row["label"])
    return labels


def rows_by_label(run: Run) -> Dict[str, Dict[str, Any]]:
    return {row["label"]: row for row in run["paths"]}


def markdown(header: List[str], rows: List[List[str]]) -> str:
    lines = ["| %s |" % " | ".join(header), "|%s|" % "|".join(["---"] * len(header))]
    lines += ["| %s |" % " | ".join(row) for row in rows]
    return "\n".join(lines) + "\n"


def one_of(runs: List[Tuple[str, Run]], label: str) -> Dict[str, Any]:
    return next(rows_by_label(run)[label] for _, run in runs if label in rows_by_label(run))


def ratio_table(runs: List[Tuple[str, Run]]) -> str:
    """Each path's ratio against its target: module / Python, or / floor."""
    rows = []
    for label in labels_in_order(runs, lambda row: True):
        first = one_of(runs, label)
        against_floor = first["target_of"] == "ext/floor"
        target = first["target"]
        cells = [
            label + (" (module / floor)" if against_floor else ""),
            "-" if target is None else "%s %.2f" % (AT_MOST, target),
        ]
        for _, run in runs:
            row = rows_by_label(run).get(label)
            if row is None or row.get("error"):
                cells.append("-")
                continue
            value = row["ext_floor_ratio"] if against_floor else row["ratio"]
            cells.append(ratio_text(value) + (MISS if row["met"] is False else ""))
        rows.append(cells)
    return markdown(["path", "target"] + [version for version, _ in runs], rows)


def floor_table(runs: List[Tuple[str, Run]]) -> str:
    """The C floor of each raise path against Python."""
    rows = []
    for label in labels_in_order(runs, lambda row: row.get("floor") is not None):
        note = FLOOR_NOTES.get(one_of(runs, label)["floor"])
        cells = [label + (" (%s)" % note if note else "")]
        for _, run in runs:
            row = rows_by_label(run).get(label)
            cells.append("-" if row is None else ratio_text(row.get("floor_py_ratio")))
        rows.append(cells)
    return markdown(["floor / Python"] + [version for version, _ in runs], rows)


def instruction_counts(run: Run) -> Dict[str, Dict[str, Any]]:
    # None when callgrind did not run (valgrind absent, --quick, --no-callgrind).
    return run.get("callgrind_instructions_per_call") or {}


def count_of(counts: Dict[str, Any], impl: str) -> Optional[float]:
    # A failed callgrind run leaves its error text in place of the count.
    value = counts.get(impl)
    return float(value) if isinstance(value, (int, float)) else None


def count_text(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:,.0f}"


def counted_labels(runs: List[Tuple[str, Run]], wanted: Any) -> List[str]:
    """Labels of the counted paths, in the order the runs count them."""
    labels: List[str] = []
    for _, run in runs:
        for label, counts in instruction_counts(run).items():
            if wanted(counts) and label not in labels:
                labels.append(label)
    return labels


def instruction_table(runs: List[Tuple[str, Run]]) -> str:
    """Module / Python instructions per call of each counted path, with the
    target of that interpreter: targets differ by version, so each cell says
    its own."""
    rows = []
    for label in counted_labels(runs, lambda counts: True):
        cells = [label]
        for _, run in runs:
            row = (run.get("instruction_ratios") or {}).get(label) or {}
            ratio, target = row.get("ext_py"), row.get("target")
            if ratio is None:
                cells.append("-")
                continue
            cells.append(
                ratio_text(ratio)
                + ("" if target is None else " (%s %.2f)" % (AT_MOST, target))
                + (MISS if row.get("met") is False else "")
            )
        rows.append(cells)
    return markdown(
        ["instructions, module / Python (target)"] + [version for version, _ in runs], rows
    )


def instruction_floor_table(runs: List[Tuple[str, Run]]) -> str:
    """Per path with a counted C floor: the floor's instructions per call, the
    floor / Python ratio, and how many instructions the module spends above
    the floor."""
    rows = []
    for label in counted_labels(runs, lambda counts: count_of(counts, "floor") is not None):
        timed = [rows_by_label(run).get(label) or {} for _, run in runs]
        note = FLOOR_NOTES.get(next((row["floor"] for row in timed if row.get("floor")), None))
        floor_cells = [label + (" (%s)" % note if note else "") + ": floor"]
        ratio_cells = [label + ": floor / Python"]
        above_cells = [label + ": module - floor"]
        for _, run in runs:
            counts = instruction_counts(run).get(label, {})
            ext, floor = count_of(counts, "ext"), count_of(counts, "floor")
            row = (run.get("instruction_ratios") or {}).get(label) or {}
            floor_cells.append(count_text(floor))
            ratio_cells.append(ratio_text(row.get("floor_py")))
            above_cells.append(count_text(None if ext is None or floor is None else ext - floor))
        rows += [floor_cells, ratio_cells, above_cells]
    return markdown(["instructions per call"] + [version for version, _ in runs], rows)


def ns_text(value: Optional[float]) -> str:
    if value is None:
        return "-"
    return f"{value:,.0f}" if value >= 1000 else "%.1f" % value


def builds_table(runs: List[Tuple[str, Run]], pure_runs: List[Tuple[str, Run]]) -> str:
    """ns per call of each pure-build run, beside the compiled module's on the
    same CPython where there is a run of it."""
    compiled = dict(runs)
    columns: List[Tuple[str, Run]] = []
    for name, run in pure_runs:
        implementation, version = name.split(" ")
        if implementation == "CPython" and version in compiled:
            columns.append(("CPython %s compiled" % version, compiled[version]))
        columns.append(("%s pure" % name, run))
    rows = []
    for label in labels_in_order([(n, r) for n, r in columns], lambda row: True):
        cells = [label]
        for _, run in columns:
            row = rows_by_label(run).get(label)
            cells.append("-" if row is None or row.get("error") else ns_text(row["ext_ns"]))
        rows.append(cells)
    return markdown(["ns per call"] + [name for name, _ in columns], rows)


TABLES = {"ratios": ratio_table, "floor": floor_table}
# Made only when some run carries callgrind's counts.
INSTRUCTION_TABLES = {
    "instructions": instruction_table,
    "instruction-floor": instruction_floor_table,
}
NAMES = list(TABLES) + list(INSTRUCTION_TABLES) + ["builds"]


def block_pattern(name: str) -> "re.Pattern[str]":
    return re.compile(
        r"(<!-- bench-table:%s -->\n)(.*?)(<!-- /bench-table:%s -->\n)" % (name, name), re.S
    )


def replace_tables(text: str, tables: Dict[str, str]) -> str:
    for name, table in tables.items():
        pattern = block_pattern(name)
        if len(pattern.findall(text)) != 1:
            raise TableError("the README needs one bench-table:%s block" % name)
        text = pattern.sub(lambda match, table=table: match.group(1) + table + match.group(3), text)
    return text


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("json", nargs="*", type=Path, help="run_bench.py --json files")
    parser.add_argument("--write", metavar="README", type=Path, help="rewrite the tables in it")
    parser.add_argument("--allow-quick", action="store_true", help="take --quick runs too")
    parser.add_argument(
        "--only",
        action="append",
        choices=NAMES,
        help="just this table (may be repeated)",
    )
    args = parser.parse_args(argv)
    try:
        files = args.json or [path for glob in DEFAULT_GLOBS for path in sorted(ROOT.glob(glob))]
        runs = load_runs(files, args.allow_quick)
        pure_runs = load_runs(files, args.allow_quick, pure=True)
        if not runs and not pure_runs:
            raise TableError("no bench results; run `make bench` first")
        tables = {name: make(runs) for name, make in TABLES.items()} if runs else {}
        counted = any(instruction_counts(run) for _, run in runs)
        if counted:
            tables.update((name, make(runs)) for name, make in INSTRUCTION_TABLES.items())
        if pure_runs:
            tables["builds"] = builds_table(runs, pure_runs)
        if args.only:
            missing = [name for name in args.only if name not in tables]
            if missing:
                raise TableError("no runs to make the %s table from" % ", ".join(missing))
            tables = {name: tables[name] for name in tables if name in args.only}
        elif runs and not counted:
            # Said, so that a README whose instruction tables stay as they were
            # is not taken for one run.
            print(
                "bench_tables: no callgrind counts in these runs (valgrind absent?): "
                "the instruction tables are left out"
                + ("" if args.write is None else ", %s keeps its own" % args.write),
                file=sys.stderr,
            )
        if args.write is None:
            sys.stdout.write("\n".join(tables.values()))
            return 0
        text = args.write.read_text(encoding="utf-8")
        args.write.write_text(replace_tables(text, tables), encoding="utf-8")
    except (TableError, OSError) as error:
        print("bench_tables: %s" % error, file=sys.stderr)
        return 2
    print(
        "bench_tables: %s: tables of %s"
        % (
            args.write,
            ", ".join(
                ["CPython " + version for version, _ in runs]
                + [name + " (pure build)" for name, _ in pure_runs]
            ),
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
