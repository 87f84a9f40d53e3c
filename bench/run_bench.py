"""Time the compiled errors module against its pure-Python twin.

Every path is timed with stdlib timeit for both implementations in one run,
interleaved: each round times every path once per implementation, and the
order of the two alternates from round to round so that drift (frequency
scaling, other load) hits both alike.  The figure per path is the median of
the rounds, in ns per call, timeit's loop included (its own cost is printed
once); the ratio is the median of the per-round ratios, each taken from
two timings made back to back.  A missed target is reported, never an
error: the exit status is 0 unless a statement could not run at all.

Where valgrind is on PATH, callgrind counts the extension's instructions per
call for a few paths: a driver runs N and then 2N calls, and the difference
divided by N cancels interpreter start-up.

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

BENCH_DIR = Path(__file__).resolve().parent
CALLGRIND_LABELS = ("200 positional", "404 NotFound", "get_error_messages typical")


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
    """What the call does, for checking that both implementations agree."""
    try:
        return ("returned", eval(path.call, dict(ns)))
    except Exception as exc:  # noqa: BLE001 - any outcome is data here
        return ("raised", type(exc), exc.args)


def same_outcome(path, ext, py):
    if path.catch == "TypeError":
        return ext[:2] == py[:2]  # binding messages differ by design
    return ext == py


def prepare(paths, impls, exceptions, round_time):
    """Build a timer per path and implementation; record paths that cannot run."""
    prepared = []
    for path in paths:
        body = path.make_body()
        entry = {"path": path, "timers": {}, "number": {}, "error": None, "note": None}
        outcomes = {}
        for name in ("ext", "py"):
            ns = bench_paths.namespace(path, impls[name], exceptions, body)
            outcomes[name] = outcome(path, ns)
            timer = timeit.Timer(path.stmt, globals=ns)
            try:
                timer.timeit(1)
                entry["number"][name] = calibrate(timer, round_time)
            except Exception as exc:  # noqa: BLE001 - reported in the table
                entry["error"] = "%s: %s raised %s: %s" % (
                    path.label,
                    name,
                    type(exc).__name__,
                    exc,
                )
                break
            entry["timers"][name] = timer
        if entry["error"] is None and not same_outcome(path, outcomes["ext"], outcomes["py"]):
            entry["note"] = "%s: outcomes differ: ext %r, py %r" % (
                path.label,
                outcomes["ext"][:2],
                outcomes["py"][:2],
            )
        prepared.append(entry)
    return prepared


def run_rounds(prepared, rounds):
    for entry in prepared:
        entry["samples"] = {"ext": [], "py": []}
    for r in range(rounds):
        order = ("ext", "py") if r % 2 == 0 else ("py", "ext")
        for entry in prepared:
            if entry["error"] is not None:
                continue
            for name in order:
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


def callgrind_counts(labels, calls):
    """{label: instructions per call of the extension}, or {label: error text}."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    results = {}
    with tempfile.TemporaryDirectory(prefix="bench-callgrind-") as tmp:
        runs = {}
        # The runs count instructions, not time, so they may share the CPUs.
        for label in labels:
            for n in (calls, 2 * calls):
                out = os.path.join(tmp, "%s-%d.out" % (label.replace(" ", "_"), n))
                cmd = [
                    "valgrind",
                    "--tool=callgrind",
                    "--callgrind-out-file=" + out,
                    sys.executable,
                    str(BENCH_DIR / "callgrind_driver.py"),
                    label,
                    str(n),
                ]
                runs[label, n] = (
                    out,
                    subprocess.Popen(
                        cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
                    ),
                )
        stderr = {key: proc.communicate()[1] for key, (_, proc) in runs.items()}
        for label in labels:
            totals = []
            for n in (calls, 2 * calls):
                out, proc = runs[label, n]
                err = stderr[label, n]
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
            if isinstance(totals, str):
                results[label] = totals
            else:
                results[label] = (totals[1] - totals[0]) / calls
    return results


def summarise(prepared):
    rows = []
    for entry in prepared:
        path = entry["path"]
        row = {
            "label": path.label,
            "stmt": path.stmt,
            "target": path.target,
            "error": entry["error"],
            "note": entry["note"],
            "number": entry["number"],
            "ext_ns": None,
            "py_ns": None,
            "ratio": None,
            "met": None,
            "ext_samples_ns": entry["samples"]["ext"],
            "py_samples_ns": entry["samples"]["py"],
        }
        if entry["error"] is None:
            row["ext_ns"] = statistics.median(entry["samples"]["ext"])
            row["py_ns"] = statistics.median(entry["samples"]["py"])
            # Each round times the two back to back, so the ratio of a round
            # is immune to drift between rounds; take the median of those.
            row["ratio"] = statistics.median(
                e / p for e, p in zip(entry["samples"]["ext"], entry["samples"]["py"])
            )
            if path.target is not None:
                row["met"] = row["ratio"] <= path.target
        rows.append(row)
    return rows


def print_table(rows):
    width = max(len(r["label"]) for r in rows)
    header = "%-*s  %13s  %13s  %7s  %7s  %s" % (
        width,
        "path",
        "ext ns/call",
        "py ns/call",
        "ext/py",
        "target",
        "",
    )
    print(header)
    print("-" * len(header))
    for r in rows:
        target = "<= %.2f" % r["target"] if r["target"] is not None else "-"
        if r["error"] is not None:
            print("%-*s  %13s  %13s  %7s  %7s  ERROR" % (width, r["label"], "-", "-", "-", target))
            continue
        mark = {True: "ok", False: "MISS", None: ""}[r["met"]]
        print(
            "%-*s  %13s  %13s  %7.3f  %7s  %s"
            % (width, r["label"], _ns(r["ext_ns"]), _ns(r["py_ns"]), r["ratio"], target, mark)
        )


def _ns(value):
    return f"{value:,.1f}" if value < 1e5 else f"{value:,.0f}"


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    started = time.perf_counter()
    impls, exceptions = bench_paths.load_implementations()
    paths = bench_paths.build_paths()

    prepared = prepare(paths, impls, exceptions, args.round_time)
    run_rounds(prepared, args.rounds)
    rows = summarise(prepared)
    overhead = loop_overhead_ns(args.round_time)

    print(
        "Python %s on %s; extension %s"
        % (
            platform.python_version(),
            platform.machine(),
            sys.modules["velmo.__internal.connectors.errors"].__file__,
        )
    )
    print("%d rounds, about %.3f s per round per implementation" % (args.rounds, args.round_time))
    print(
        "median ns per call, timeit loop included (%.1f ns per iteration); "
        "ext/py is the median of the per-round ratios" % overhead
    )
    print()
    print_table(rows)
    for r in rows:
        for text in (r["error"], r["note"]):
            if text:
                print("  note: " + text)

    misses = [r["label"] for r in rows if r["met"] is False]
    print()
    print("targets missed: " + (", ".join(misses) if misses else "none"))

    callgrind = None
    if args.quick or args.no_callgrind:
        print("callgrind: skipped")
    elif shutil.which("valgrind") is None:
        print("callgrind: valgrind not on PATH, skipped")
    else:
        callgrind = callgrind_counts(CALLGRIND_LABELS, args.callgrind_calls)
        print()
        print(
            "callgrind, extension, instructions per call ((Ir(2N) - Ir(N)) / N, N = %d; "
            "timeit loop included):" % args.callgrind_calls
        )
        for label in CALLGRIND_LABELS:
            value = callgrind[label]
            shown = f"{value:,.0f}" if isinstance(value, float) else value
            print("  %-28s %s" % (label, shown))

    elapsed = time.perf_counter() - started
    print()
    print("total %.1f s" % elapsed)

    if args.json:
        result = {
            "python": platform.python_version(),
            "machine": platform.machine(),
            "rounds": args.rounds,
            "round_time_s": args.round_time,
            "quick": args.quick,
            "loop_overhead_ns": overhead,
            "paths": rows,
            "targets_missed": misses,
            "callgrind_calls": None if callgrind is None else args.callgrind_calls,
            "callgrind_instructions_per_call": callgrind,
            "elapsed_s": elapsed,
        }
        with open(args.json, "w") as handle:
            json.dump(result, handle, indent=2)
            handle.write("\n")

    # A missed target is information; only a path that could not run fails.
    return 1 if any(r["error"] for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
