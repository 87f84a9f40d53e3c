"""Instructions per call, module / pure module, against the committed figures.

Counts with callgrind, as bench/run_bench.py does (same driver, N and 2N
calls, PYTHONHASHSEED=0, so the counts repeat exactly on one tree), the
paths whose instruction ratios the README shows, for the compiled module
and its pure-Python twin on the running interpreter.  Each path's ratio is compared
with the figure committed for this minor version in
bench/instruction_baseline.json:

- more than the margin (NOISE_MARGIN, --margin) above it fails, naming the
  path and both figures;
- more than the margin below it passes, with a hint to update the figures;
- a version with no figures, a path measured but not committed or committed
  but not measured, and a path that could not be counted fail, so that new
  figures are always committed on purpose.

--update writes this version's figures in place of the committed ones (the
other versions' stay); commit them with the change that moved them, saying
why.  --counts FILE takes the counts of a run_bench.py --json run instead of
counting (its version is the run's).

    bench/bench_check.py [--update] [--margin M] [--calls N] [--baseline FILE]
                         [--counts FILE]

Exit status: 0 passed (or updated), 1 a figure failed the check, 2 nothing
could be checked (no valgrind, the pure build installed, unreadable input).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import bench_paths
import run_bench

BENCH_DIR = Path(__file__).resolve().parent
BASELINE = BENCH_DIR / "instruction_baseline.json"
DRIVER = BENCH_DIR / "callgrind_driver.py"
REPO = BENCH_DIR.parent
# A rise above this share of the committed ratio fails.  The counts repeat
# exactly on one tree; where the tree lies moves the pure module's count on
# some paths by up to 1 % (see counted_here), N by less than 0.1 %.
NOISE_MARGIN = 0.03
# Calls of the N / 2N runs: the difference is the same within 0.1 % as at
# 10000, and the run is start-up bound.
CALLS = 1000
IMPLS = ("ext", "py")
RATIO_DIGITS = 5


class CheckError(Exception):
    """Nothing to check: one line, exit status 2."""


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--update", action="store_true", help="write this version's figures to the baseline"
    )
    for name, kind, default, metavar, text in (
        ("--margin", float, NOISE_MARGIN, "M", "share a ratio may rise by before it fails"),
        ("--calls", int, CALLS, "N", "N of the N / 2N callgrind runs"),
        ("--baseline", Path, BASELINE, "FILE", "the committed figures"),
    ):
        parser.add_argument(
            name, type=kind, default=default, metavar=metavar, help=text + " (default %(default)s)"
        )
    parser.add_argument(
        "--counts", type=Path, metavar="FILE", help="the counts of a run_bench.py --json run"
    )
    args = parser.parse_args(argv)
    if args.margin < 0 or args.calls < 1:
        parser.error("--margin must not be negative, --calls must be positive")
    return args


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def ratios_of(counts):
    """{label: module / pure instructions, or why the path has no ratio}."""
    ratios = {}
    for label, row in run_bench.instruction_ratios(counts).items():
        ratios[label] = row["ext_py"]
        if ratios[label] is None:
            # A failed run leaves its error text in place of the count.
            texts = [counts[label].get(impl) for impl in IMPLS]
            ratios[label] = "; ".join(t for t in texts if isinstance(t, str)) or "not counted"
    return ratios


def counted_here(calls):
    """(X.Y, counts) of this interpreter, counted now."""
    if bench_paths.installed_build() != "compiled":
        raise CheckError("the pure-Python build is installed: there is no module to count")
    if shutil.which("valgrind") is None:
        raise CheckError("valgrind is not on PATH")
    wanted = [(label, IMPLS) for label, _ in run_bench.CALLGRIND_RUNS]
    # What a run allocates before its calls moves where the allocator's pools
    # lie, and so what the pure module's string building spends per call: by
    # up to 4 % (the 500-message path on 3.8) between code read back from
    # bytecode and code compiled from source, by about 1 % for one more
    # variable in the environment or one name more in the bench's directory,
    # and by up to 1 % for the names of the directories on the way.  So the
    # runs get the same few variables everywhere and read all their bytecode
    # from a cache of their own at a fixed place, made afresh by one
    # uncounted run: the tree's caches, and whether the caller writes any,
    # play no part.
    cache = REPO / "build" / ("bench-check-%d.%d" % sys.version_info[:2])
    shutil.rmtree(cache, ignore_errors=True)
    # The runs list this directory as they import the bench's modules: the
    # bytecode cache an earlier run may have left in it would be a name more.
    shutil.rmtree(BENCH_DIR / "__pycache__", ignore_errors=True)
    environment = {"PATH": os.environ.get("PATH", os.defpath), "PYTHONPYCACHEPREFIX": str(cache)}
    primed = subprocess.run(
        [sys.executable, str(DRIVER), wanted[0][0], "1", IMPLS[0]],
        env=dict(environment, PYTHONHASHSEED="0"),
        capture_output=True,
        text=True,
    )
    if primed.returncode != 0:
        raise CheckError("the driver failed: %s" % primed.stderr.strip()[-500:])
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    counts = run_bench.callgrind_counts(wanted, calls, environment)
    return "%d.%d" % sys.version_info[:2], counts


def counted_in(path):
    """(X.Y, counts) of a run_bench.py --json run."""
    try:
        run = json.loads(path.read_text(encoding="utf-8"))
        version = ".".join(run["python"].split(".")[:2])
        counts = run["callgrind_instructions_per_call"]
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        raise CheckError("%s is no run_bench.py --json output: %s" % (path, error)) from None
    if not counts:
        raise CheckError("%s has no callgrind counts (valgrind absent, or --quick)" % path)
    # JSON may give a whole count as an int; the ratios take floats.
    return version, {
        label: {impl: float(v) if isinstance(v, int) else v for impl, v in row.items()}
        for label, row in counts.items()
    }


def read_baseline(path):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        raise CheckError("cannot read %s: %s" % (path, error)) from None


def write_baseline(path, baseline, version, ratios):
    unusable = {label: r for label, r in ratios.items() if isinstance(r, str)}
    if unusable:
        raise CheckError(
            "not updated, some paths were not counted: "
            + "; ".join("%s: %s" % item for item in unusable.items())
        )
    baseline = dict(baseline)
    baseline[version] = {label: round(r, RATIO_DIGITS) for label, r in ratios.items()}
    ordered = {v: baseline[v] for v in sorted(baseline, key=version_key)}
    path.write_text(json.dumps(ordered, indent=2) + "\n", encoding="utf-8")


def compare(ratios, committed, margin):
    """(failures, hints, rows): a text per failed and per faster path, and a
    (label, measured, committed, verdict) row per path."""
    failures, hints, rows = [], [], []
    for label in list(ratios) + [label for label in committed if label not in ratios]:
        measured, figure = ratios.get(label), committed.get(label)
        verdict = "ok"
        if isinstance(measured, str):
            verdict = "NOT COUNTED"
            failures.append("%s: not counted: %s" % (label, measured))
        elif measured is None:
            verdict = "NOT MEASURED"
            failures.append(
                "%s: committed %.5f, but the path is no longer counted" % (label, figure)
            )
        elif figure is None:
            verdict = "NO FIGURE"
            failures.append("%s: measured %.5f, but no figure is committed" % (label, measured))
        elif measured > figure * (1 + margin):
            verdict = "SLOWER"
            failures.append(
                "%s: module / pure instructions %.5f, committed %.5f (%+.1f %%, more than %.1f %%)"
                % (label, measured, figure, change(measured, figure), 100 * margin)
            )
        elif measured < figure * (1 - margin):
            verdict = "faster"
            hints.append(
                "%s: module / pure instructions %.5f, committed %.5f (%+.1f %%)"
                % (label, measured, figure, change(measured, figure))
            )
        rows.append((label, measured, figure, verdict))
    return failures, hints, rows


def change(measured, figure):
    return 100 * (measured / figure - 1)


def print_rows(rows):
    width = max(len(label) for label, _, _, _ in rows)
    print("%-*s  %9s  %9s  %8s" % (width, "path", "measured", "committed", "change"))
    for label, measured, figure, verdict in rows:
        number = isinstance(measured, float) and figure is not None
        print(
            "%-*s  %9s  %9s  %8s  %s"
            % (
                width,
                label,
                "%.5f" % measured if isinstance(measured, float) else "-",
                "-" if figure is None else "%.5f" % figure,
                "%+.1f %%" % change(measured, figure) if number else "-",
                verdict,
            )
        )


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    started = time.perf_counter()
    try:
        baseline = read_baseline(args.baseline)
        version, counts = counted_in(args.counts) if args.counts else counted_here(args.calls)
        ratios = ratios_of(counts)
        committed = baseline.get(version)
        if args.update:
            write_baseline(args.baseline, baseline, version, ratios)
    except CheckError as error:
        print("bench-check: %s" % error, file=sys.stderr)
        return 2
    source = "from %s" % args.counts if args.counts else "N = %d" % args.calls
    print(
        "bench-check: CPython %s, module / pure instructions per call (callgrind, %s), "
        "in %.1f s" % (version, source, time.perf_counter() - started)
    )
    failures, hints, rows = compare(ratios, committed or {}, args.margin)
    # Against the figures as they were, so that an update shows what it moves.
    print_rows(rows if committed is not None else [row[:3] + ("",) for row in rows])
    if args.update:
        print(
            "bench-check: %s: figures of %s written; commit them with the change that moved "
            "them, saying why" % (args.baseline, version)
        )
        return 0
    if committed is None:
        print(
            "bench-check: FAILED: no figures of %s in %s; a new version gets them on "
            "purpose: make bench-check-update PYTHON=/path/to/python%s, then commit them"
            % (version, args.baseline, version)
        )
        return 1
    for hint in hints:
        print("bench-check: faster: %s" % hint)
    if hints:
        print(
            "bench-check: update the figures (make bench-check-update) in the commit that "
            "made it faster, saying why"
        )
    for failure in failures:
        print("bench-check: FAILED: %s" % failure)
    if failures:
        return 1
    print("bench-check: passed (margin %.1f %%)" % (100 * args.margin))
    return 0


if __name__ == "__main__":
    sys.exit(main())
