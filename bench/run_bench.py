"""Time the compiled errors module against its pure-Python twin and a C floor.

Every path is timed with stdlib timeit for every implementation in one run,
interleaved: each round times every path once per implementation, and the
order rotates from round to round so that drift (frequency scaling, other
load) hits all alike.  The figure per path is the median of the rounds, in
ns per call, timeit's loop included (its own cost is printed once); a ratio
is the median of the per-round ratios, each taken from timings made within
one round.  A missed target is reported, never an error: the exit status is
0 unless a statement could not run at all.

The C floor (bench/floor/floor.c, compiled for the running interpreter into
build/bench-floor-X.Y/) stands, on each raise path, for the least any C
function can spend on the module's observable outcome: the same exception
class and arguments and one traceback entry with the module's file, function
name and line (checked against the module's before timing).  What the module
has to find out per call but a C function could know beforehand is cached at
set-up: the classes, the code record of each entry, the binding error's text
(a C function can make it once per count given).  So is the 404 message,
which any implementation must extract from the body: that floor is lower
still.  Which row of the status check each raise path ends in, the statuses
of the rows before it and the lines come from the rows the tests read from
the pure-Python build's source (bench_paths.row_reader), so that a row added
to the module moves the floor with it.  The status is an exact int compared
as a C long; the 400 body is read with one dict lookup.  What is left no
implementation can skip: the call itself, making and raising the exception,
and the entry, a fresh frame over the cached record (on 3.11+ PyFrame_New
builds a function object for it) and a traceback object.  The raise takes the
module's sound shortcut: a plain exception class, while nothing is being
handled, is made by the base exception's slots and set with its entry in one
step.  So the floor is a lower bound, ext/floor is what the module spends
above it, and on 3.11+ the bound alone comes close to what the pure-Python
twin pays for the same raise.  The "400 error entry" target is stated against
it.  The floor also runs without its entry (the "no entry" rows) so the
entry's share shows.  Without a compiler the floor rows say so and the rest
still runs.

With the pure-Python build installed (VELMO_NO_EXTENSIONS=1, or PyPy) "ext"
is that build: its ns per call are the figures such a run is for, there is
no floor or callgrind count, and the targets (the compiled module's) are not
evaluated.

Where valgrind is on PATH, callgrind counts instructions per call for a few
paths, the twin's and the floor's included: a driver runs N and then 2N
calls, and the difference divided by N cancels interpreter start-up.  The
module / twin instruction ratio is checked against the path's target for the
running interpreter (bench_paths.INSTRUCTION_TARGETS), and the module's
count above the floor's is shown.

    bench/run_bench.py [--quick] [--json FILE] [--rounds R] [--round-time S]
                       [--no-callgrind] [--callgrind-calls N]
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

import bench_paths
from bench_paths import FLOOR_IMPLS

BENCH_DIR = Path(__file__).resolve().parent
# (label, implementations); the floor's runs are dropped when there is none.
CALLGRIND_RUNS = (
    ("200 positional", ("ext", "py")),
    ("200 keyword", ("ext", "py")),
    ("404 NotFound", ("ext", "py") + FLOOR_IMPLS),
    ("400 error entry", ("ext", "py") + FLOOR_IMPLS),
    ("500 server error", ("ext", "py") + FLOOR_IMPLS),
    ("get_error_messages typical", ("ext", "py")),
    ("get_error_messages error entry", ("ext", "py")),
    ("get_error_messages 500 msgs", ("ext", "py")),
    ("binding failure (no args)", ("ext", "py") + FLOOR_IMPLS),
)
CALLGRIND_IMPLS = ("ext", "py") + FLOOR_IMPLS
# A long path runs fewer calls: its count per call is large enough already.
CALLGRIND_CALL_DIVISOR = {"get_error_messages 500 msgs": 50}
# Runs at once; each is one valgrind process.
CALLGRIND_JOBS = 8


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="few short rounds, no callgrind: a smoke run"
    )
    parser.add_argument("--json", metavar="FILE", help="also write the results to FILE")
    parser.add_argument("--rounds", type=int, help="rounds per path (default 9, quick 3)")
    parser.add_argument(
        "--round-time",
        type=float,
        metavar="S",
        help="seconds per round per implementation (default 0.04, quick 0.002)",
    )
    parser.add_argument("--no-callgrind", action="store_true", help="skip the callgrind counts")
    parser.add_argument(
        "--callgrind-calls",
        type=int,
        default=10000,
        metavar="N",
        help="N of the N / 2N callgrind runs (default 10000)",
    )
    args = parser.parse_args(argv)
    if args.rounds is None:
        args.rounds = 3 if args.quick else 9
    if args.round_time is None:
        args.round_time = 0.002 if args.quick else 0.04
    if args.rounds < 1 or args.round_time <= 0 or args.callgrind_calls < 1:
        parser.error("--rounds, --round-time and --callgrind-calls must be positive")
    return args


def calibrate(timer, round_time):
    """Number of calls that makes one round last about `round_time` seconds."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= round_time / 5 or number >= 10**8:
            break
        number *= 10
    return max(1, round(number * round_time / max(elapsed, 1e-9)))


def outcome(path, ns):
    """What the call does, for checking that the implementations agree.

    A raise also gives its innermost traceback entry (file, function name,
    line, last instruction): the part of the outcome the floor must match.
    """
    try:
        return ("returned", eval(path.call, dict(ns)))
    except Exception as exc:  # noqa: BLE001 - any outcome is data here
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        code = tb.tb_frame.f_code
        entry = (code.co_filename, code.co_name, tb.tb_lineno, tb.tb_lasti)
        return ("raised", type(exc), exc.args, entry)


def same_outcome(path, ext, other, impl="py"):
    """Whether `impl` ends like the extension on `path`."""
    if impl == "floor":
        return ext == other  # the entry included, and the module's very text
    if impl == "py" and path.catch == "TypeError":
        return ext[:2] == other[:2]  # binding messages differ by design
    return ext[:3] == other[:3]  # entries differ by design


def path_impls(path, floor):
    return ("ext", "py") + (FLOOR_IMPLS if path.floor is not None and floor is not None else ())


def prepare(paths, impls, exceptions, round_time, floor=None):
    """Build a timer per path and implementation; record what cannot run.

    `error` is a path the extension or the twin cannot run; `floor_error`
    one the floor cannot, which leaves the floor out of that path only.
    """
    prepared = []
    for path in paths:
        body = path.make_body()
        entry = {
            "path": path,
            "impls": [],
            "timers": {},
            "number": {},
            "error": None,
            "note": None,
            "floor_error": None,
        }
        outcomes = {}
        for name in path_impls(path, floor):
            if name in FLOOR_IMPLS and entry["floor_error"] is not None:
                continue
            functions = bench_paths.functions_for(path, name, impls, floor)
            ns = bench_paths.namespace(path, functions, exceptions, body)
            outcomes[name] = outcome(path, ns)
            timer = timeit.Timer(path.stmt, globals=ns)
            try:
                timer.timeit(1)
                number = calibrate(timer, round_time)
            except Exception as exc:  # noqa: BLE001 - reported in the table
                text = "%s: %s raised %s: %s" % (path.label, name, type(exc).__name__, exc)
                if name in FLOOR_IMPLS:
                    entry["floor_error"] = text
                    continue
                entry["error"] = text
                break
            entry["impls"].append(name)
            entry["timers"][name] = timer
            entry["number"][name] = number
        if entry["error"] is None:
            notes = []
            for name in entry["impls"][1:]:
                if not same_outcome(path, outcomes["ext"], outcomes[name], name):
                    shown = 4 if name == "floor" else 3
                    notes.append(
                        "%s: outcomes differ: ext %r, %s %r"
                        % (path.label, outcomes["ext"][:shown], name, outcomes[name][:shown])
                    )
            entry["note"] = "; ".join(notes) or None
        prepared.append(entry)
    return prepared


def round_order(impls, r):
    """Round r's order: a rotation, so each takes every place equally often."""
    shift = r % len(impls)
    return impls[shift:] + impls[:shift]


def run_rounds(prepared, rounds):
    for entry in prepared:
        entry["samples"] = {name: [] for name in entry["impls"]}
    for r in range(rounds):
        for entry in prepared:
            if entry["error"] is not None:
                continue
            for name in round_order(entry["impls"], r):
                number = entry["number"][name]
                elapsed = entry["timers"][name].timeit(number)
                entry["samples"][name].append(elapsed / number * 1e9)


def loop_overhead_ns(round_time):
    timer = timeit.Timer("pass")
    number = calibrate(timer, round_time)
    return statistics.median(timer.timeit(number) / number * 1e9 for _ in range(3))


def parse_callgrind_total(out_file):
    """The Ir total of a callgrind out file ("totals:" else "summary:")."""
    summary = None
    with open(out_file) as handle:
        for line in handle:
            if line.startswith("totals:"):
                return int(line.split()[1])
            if line.startswith("summary:"):
                summary = int(line.split()[1])
    if summary is None:
        raise ValueError("no totals or summary line in %s" % out_file)
    return summary


def callgrind_counts(runs_wanted, calls, environment=None):
    """{label: {impl: instructions per call}}, an error text in place of a count.

    The drivers get `environment` (default: this process's) and PYTHONHASHSEED=0.
    """
    env = dict(os.environ if environment is None else environment, PYTHONHASHSEED="0")
    results = {}
    pairs = [(label, impl) for label, impls in runs_wanted for impl in impls]
    calls_of = {label: max(1, calls // CALLGRIND_CALL_DIVISOR.get(label, 1)) for label, _ in pairs}
    with tempfile.TemporaryDirectory(prefix="bench-callgrind-") as tmp:
        runs = {}
        stderr = {}
        # The runs count instructions, not time, so they may share the CPUs;
        # a few at a time, to leave the machine usable.
        for label, impl in pairs:
            count = calls_of[label]
            for n in (count, 2 * count):
                running = [key for key in runs if key not in stderr]
                if len(running) >= CALLGRIND_JOBS:
                    stderr[running[0]] = runs[running[0]][1].communicate()[1]
                out = os.path.join(tmp, "%s-%s-%d.out" % (label.replace(" ", "_"), impl, n))
                cmd = [
                    "valgrind",
                    "--tool=callgrind",
                    "--callgrind-out-file=" + out,
                    sys.executable,
                    str(BENCH_DIR / "callgrind_driver.py"),
                    label,
                    str(n),
                    impl,
                ]
                runs[label, impl, n] = (
                    out,
                    subprocess.Popen(
                        cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
                    ),
                )
        for key, (_, proc) in runs.items():
            if key not in stderr:
                stderr[key] = proc.communicate()[1]
        for label, impl in pairs:
            totals = []
            count = calls_of[label]
            for n in (count, 2 * count):
                out, proc = runs[label, impl, n]
                err = stderr[label, impl, n]
                if proc.returncode != 0:
                    own = [
                        line
                        for line in err.decode(errors="replace").splitlines()
                        if not line.startswith("==")
                    ]  # drop valgrind's banner
                    totals = "driver failed (exit %d): %s" % (proc.returncode, " / ".join(own[-3:]))
                    break
                try:
                    totals.append(parse_callgrind_total(out))
                except (OSError, ValueError) as exc:
                    totals = "unreadable callgrind output: %s" % exc
                    break
            value = totals if isinstance(totals, str) else (totals[1] - totals[0]) / count
            results.setdefault(label, {})[impl] = value
    return results


def _median_ratio(samples, a, b):
    # Each round times every implementation within it, so the ratio of a
    # round is immune to drift between rounds; take the median of those.
    return statistics.median(x / y for x, y in zip(samples[a], samples[b]))


def summarise(prepared):
    rows = []
    for entry in prepared:
        path = entry["path"]
        samples = entry["samples"]
        row = {
            "label": path.label,
            "stmt": path.stmt,
            "target": path.target,
            "target_of": path.target_of,
            "error": entry["error"],
            "note": entry["note"],
            "floor": path.floor,
            "floor_error": entry["floor_error"],
            "number": entry["number"],
            "ext_ns": None,
            "py_ns": None,
            "ratio": None,
            "floor_ns": None,
            "floor_py_ratio": None,
            "ext_floor_ratio": None,
            "floor_no_entry_ns": None,
            "floor_no_entry_py_ratio": None,
            "entry_ns": None,
            "met": None,
        }
        for name in ("ext", "py") + FLOOR_IMPLS:
            row[name + "_samples_ns"] = samples.get(name, [])
        if entry["error"] is None:
            row["ext_ns"] = statistics.median(samples["ext"])
            row["py_ns"] = statistics.median(samples["py"])
            row["ratio"] = _median_ratio(samples, "ext", "py")
            if "floor" in samples:
                row["floor_ns"] = statistics.median(samples["floor"])
                row["floor_py_ratio"] = _median_ratio(samples, "floor", "py")
                row["ext_floor_ratio"] = _median_ratio(samples, "ext", "floor")
            if "floor_no_entry" in samples:
                row["floor_no_entry_ns"] = statistics.median(samples["floor_no_entry"])
                row["floor_no_entry_py_ratio"] = _median_ratio(samples, "floor_no_entry", "py")
                if "floor" in samples:
                    row["entry_ns"] = statistics.median(
                        f - b for f, b in zip(samples["floor"], samples["floor_no_entry"])
                    )
            measured = row["ratio"] if path.target_of == "ext/py" else row["ext_floor_ratio"]
            if path.target is not None and measured is not None:
                row["met"] = measured <= path.target
        rows.append(row)
    return rows


def _ns(value):
    return f"{value:,.1f}" if value < 1e5 else f"{value:,.0f}"


def _cell(value, form):
    return "-" if value is None else form(value)


def _ratio(value):
    return "%.3f" % value


def print_table(rows):
    width = max(len(r["label"]) for r in rows)
    columns = "%-*s  %13s  %13s  %7s  %13s  %8s  %9s  %-17s  %s"
    header = columns % (
        width,
        "path",
        "ext ns/call",
        "py ns/call",
        "ext/py",
        "floor ns/call",
        "floor/py",
        "ext/floor",
        "target",
        "",
    )
    print(header.rstrip())
    print("-" * len(header.rstrip()))
    for r in rows:
        target = "-" if r["target"] is None else "%s <= %.2f" % (r["target_of"], r["target"])
        if r["error"] is not None:
            cells = ("-",) * 6 + (target, "ERROR")
        else:
            mark = {True: "ok", False: "MISS", None: ""}[r["met"]]
            if r["met"] is None and r["target"] is not None:
                mark = "not evaluated"
            cells = (
                _ns(r["ext_ns"]),
                _ns(r["py_ns"]),
                _ratio(r["ratio"]),
                _cell(r["floor_ns"], _ns),
                _cell(r["floor_py_ratio"], _ratio),
                _cell(r["ext_floor_ratio"], _ratio),
                target,
                mark,
            )
        print((columns % ((width, r["label"]) + cells)).rstrip())


def print_no_entry_table(rows, floor_status):
    """The floor without its traceback entry, so the entry's share shows."""
    floor_rows = [r for r in rows if r["floor"] is not None]
    labels = [r["label"] + " (no entry)" for r in floor_rows]
    width = max(len(label) for label in labels)
    columns = "%-*s  %16s  %11s  %13s  %11s"
    header = columns % (
        width,
        "C floor without its entry",
        "no-entry ns/call",
        "no-entry/py",
        "entry ns/call",
        "entry/floor",
    )
    print(header)
    print("-" * len(header))
    for r, label in zip(floor_rows, labels):
        if r["floor_no_entry_ns"] is None:
            reason = floor_status["unavailable"] or r["floor_error"] or r["error"] or "not timed"
            print("%-*s  %s" % (width, label, reason))
            continue
        share = None
        if r["entry_ns"] is not None and r["floor_ns"]:
            share = "%.0f%%" % (100.0 * r["entry_ns"] / r["floor_ns"])
        print(
            columns
            % (
                width,
                label,
                _ns(r["floor_no_entry_ns"]),
                _ratio(r["floor_no_entry_py_ratio"]),
                _cell(r["entry_ns"], _ns),
                share or "-",
            )
        )


def instruction_ratios(callgrind):
    """{label: row} of the instruction ratios and each target's outcome."""
    ratios = {}
    for label, counts in callgrind.items():
        ext, py, floor = (counts.get(impl) for impl in ("ext", "py", "floor"))
        number = lambda value: isinstance(value, float) and value > 0  # noqa: E731
        row = {
            "ext_py": ext / py if number(ext) and number(py) else None,
            "floor_py": floor / py if number(floor) and number(py) else None,
            "ext_floor": ext / floor if number(ext) and number(floor) else None,
            "target": bench_paths.instruction_target(label),
            "met": None,
        }
        if row["target"] is not None and row["ext_py"] is not None:
            row["met"] = row["ext_py"] <= row["target"]
        ratios[label] = row
    return ratios


def print_callgrind(callgrind, calls, ratios):
    print(
        "callgrind, instructions per call ((Ir(2N) - Ir(N)) / N, N = %d, fewer for a long "
        "path; timeit loop included):" % calls
    )
    columns = "  %-31s %9s %9s %9s %9s %7s %9s %8s %-14s %s"
    print(
        (
            columns
            % (
                "path",
                "ext",
                "py",
                "floor",
                "no entry",
                "ext/py",
                "floor/py",
                "ext-floor",
                "target",
                "",
            )
        ).rstrip()
    )
    for label, counts in callgrind.items():
        cells = []
        for impl in CALLGRIND_IMPLS:
            value = counts.get(impl, "-")
            cells.append(f"{value:,.0f}" if isinstance(value, float) else value)
        row = ratios[label]
        ext, floor = counts.get("ext"), counts.get("floor")
        above = (
            f"{ext - floor:,.0f}" if isinstance(ext, float) and isinstance(floor, float) else "-"
        )
        target = "-" if row["target"] is None else "ext/py <= %.2f" % row["target"]
        mark = {True: "ok", False: "MISS", None: ""}[row["met"]]
        cells += [
            _cell(row["ext_py"], _ratio),
            _cell(row["floor_py"], _ratio),
            above,
            target,
            mark,
        ]
        print((columns % ((label,) + tuple(cells))).rstrip())


def describe_floor(status):
    if status["unavailable"] is not None:
        return "C floor: %s; its rows are left empty" % status["unavailable"]
    return "C floor: %s (%s)" % (status["path"], "built now" if status["built_now"] else "reused")


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    started = time.perf_counter()
    impls, exceptions = bench_paths.load_implementations()
    paths = bench_paths.build_paths()
    floor, floor_status = bench_paths.load_floor(impls, exceptions)
    build = bench_paths.installed_build()

    prepared = prepare(paths, impls, exceptions, args.round_time, floor)
    run_rounds(prepared, args.rounds)
    rows = summarise(prepared)
    if build == "pure":
        for row in rows:
            row["met"] = None
    overhead = loop_overhead_ns(args.round_time)

    print(
        "%s %s on %s; %s %s"
        % (
            platform.python_implementation(),
            platform.python_version(),
            platform.machine(),
            "extension" if build == "compiled" else "pure-Python build",
            sys.modules["velmo.__internal.connectors.errors"].__file__,
        )
    )
    print(describe_floor(floor_status))
    print("%d rounds, about %.3f s per round per implementation" % (args.rounds, args.round_time))
    print(
        "median ns per call, timeit loop included (%.1f ns per iteration); "
        "a ratio is the median of the per-round ratios" % overhead
    )
    print()
    print_table(rows)
    for r in rows:
        for text in (r["error"], r["note"], r["floor_error"]):
            if text:
                print("  note: " + text)
    print()
    print_no_entry_table(rows, floor_status)

    misses = [r["label"] for r in rows if r["met"] is False]
    unevaluated = [
        r["label"]
        for r in rows
        if r["target"] is not None and r["met"] is None and not r["error"] and build == "compiled"
    ]
    print()
    print("targets missed: " + (", ".join(misses) if misses else "none"))
    if unevaluated:
        print("targets not evaluated (no C floor): " + ", ".join(unevaluated))

    callgrind = None
    instruction_rows = None
    instruction_misses = None
    if args.quick or args.no_callgrind or build == "pure":
        print("callgrind: skipped")
    elif shutil.which("valgrind") is None:
        print("callgrind: valgrind not on PATH, skipped")
    else:
        wanted = [
            (label, tuple(i for i in impls_of if floor is not None or i not in FLOOR_IMPLS))
            for label, impls_of in CALLGRIND_RUNS
        ]
        callgrind = callgrind_counts(wanted, args.callgrind_calls)
        instruction_rows = instruction_ratios(callgrind)
        instruction_misses = [
            label for label, row in instruction_rows.items() if row["met"] is False
        ]
        print()
        print_callgrind(callgrind, args.callgrind_calls, instruction_rows)
        print()
        print(
            "instruction targets missed: "
            + (", ".join(instruction_misses) if instruction_misses else "none")
        )

    elapsed = time.perf_counter() - started
    print()
    print("total %.1f s" % elapsed)

    if args.json:
        result = {
            "python": platform.python_version(),
            "implementation": platform.python_implementation(),
            "build": build,
            "machine": platform.machine(),
            "rounds": args.rounds,
            "round_time_s": args.round_time,
            "quick": args.quick,
            "loop_overhead_ns": overhead,
            "floor": floor_status,
            "paths": rows,
            "targets_missed": misses,
            "targets_not_evaluated": unevaluated,
            "callgrind_calls": None if callgrind is None else args.callgrind_calls,
            "callgrind_instructions_per_call": callgrind,
            "instruction_ratios": instruction_rows,
            "instruction_targets_missed": instruction_misses,
            "elapsed_s": elapsed,
        }
        with open(args.json, "w") as handle:
            json.dump(result, handle, indent=2)
            handle.write("\n")

    # A missed target is information; only something that could not run
    # fails, the floor's build included, unless no compiler is there at all.
    floor_broken = floor_status["unavailable"] is not None and not floor_status["missing_compiler"]
    failed = floor_broken or any(r["error"] or r["floor_error"] for r in rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
