"""How the extraction's time grows with the number of messages in a body.

`__get_error_messages` joins every message of a body without an "error"
entry into one text.  Done by concatenating, each step copies the text so
far and n messages cost O(n^2); the module must stay O(n) on every
interpreter, PyPy included, whose texts are never resized in place.  This
times one call on bodies of 20,000 and 200,000 messages and on one whose
JSON text is about 35 MB, for the installed module (compiled or pure, as
installed) and for the pure-Python build's source in the work tree (the
"twin"), and prints each time with its ratio to the smallest body's: about
10 for ten times the messages when the cost is linear, about 100 or more
when it is quadratic.

A benchmark, not a test: nothing is asserted, and the figures are the
fastest of a few calls (one for the large body).  Run it with the
interpreter of the venv to measure:

    .venv/bin/python bench/growth.py [--sizes 20000,200000] [--big-mb 35 | --no-big]
                                     [--repeats 3] [--impls installed,twin]
                                     [--source FILE]

--source times another copy of the pure build's source as the twin (an
earlier revision's, say: `git show REV:src/velmo/__internal/connectors/errors.py`).
"""

import argparse
import gc
import importlib.util
import json
import platform
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PURE_SOURCE = REPO / "src" / "velmo" / "__internal" / "connectors" / "errors.py"
GET_NAME = "__get_error_messages"
MESSAGES_PER_KEY = 5


def body_of(messages, filler=""):
    """A body of `messages` distinct texts, five under each key; `filler`
    lengthens each (the large body's texts are of a usual message's length)."""
    return {
        "field%d" % k: [
            "value %d%s" % (k * MESSAGES_PER_KEY + i, filler) for i in range(MESSAGES_PER_KEY)
        ]
        for k in range(messages // MESSAGES_PER_KEY)
    }


BIG_FILLER = " is not valid for this field."


def big_body(megabytes):
    """(body, size of its JSON text in bytes): as many messages as make the
    JSON text about `megabytes` MB (a guess from a sample, then corrected
    once by the size the guess gave)."""
    messages = MESSAGES_PER_KEY * 1000
    for _ in range(2):
        size = len(json.dumps(body_of(messages, BIG_FILLER)))
        messages = int(messages * megabytes * 1e6 / size) // MESSAGES_PER_KEY * MESSAGES_PER_KEY
    body = body_of(messages, BIG_FILLER)
    return body, len(json.dumps(body))


def implementations(wanted, source):
    """[(label, get function)] of the implementations asked for."""
    found = []
    if "installed" in wanted:
        from velmo.__internal.connectors import errors

        build = "compiled" if errors.__file__.endswith((".so", ".pyd")) else "pure"
        found.append(("installed (%s)" % build, getattr(errors, GET_NAME)))
    if "twin" in wanted:
        spec = importlib.util.spec_from_file_location("growth_twin", source)
        twin = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(twin)
        found.append(("twin (%s)" % source.name, getattr(twin, GET_NAME)))
    return found


def fastest(function, body, repeats):
    """The least time of `repeats` calls, in seconds, and the last result's length."""
    best = None
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        result = function(body)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, len(result)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--sizes",
        default="20000,200000",
        help="message counts, comma-separated, the first the ratios' base (default 20000,200000)",
    )
    parser.add_argument(
        "--big-mb", type=float, default=35.0, help="the large body's JSON size in MB (default 35)"
    )
    parser.add_argument("--no-big", action="store_true", help="skip the large body")
    parser.add_argument("--repeats", type=int, default=3, help="calls per small body (default 3)")
    parser.add_argument(
        "--impls",
        default="installed,twin",
        help="which to time: installed, twin or both (default installed,twin)",
    )
    parser.add_argument(
        "--source", type=Path, default=PURE_SOURCE, help="the twin's source (default: work tree's)"
    )
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    sizes = [int(size) for size in args.sizes.split(",")]
    wanted = set(args.impls.split(","))
    print(
        "%s %s on %s" % (platform.python_implementation(), platform.python_version(), sys.platform)
    )
    bodies = [("%s messages" % format(size, ","), body_of(size), args.repeats) for size in sizes]
    if not args.no_big:
        body, size = big_body(args.big_mb)
        messages = sum(len(value) for value in body.values())
        label = "%.1f MB JSON (%s messages)" % (size / 1e6, format(messages, ","))
        bodies.append((label, body, 1))
    for label, function in implementations(wanted, args.source):
        print("\n%s" % label)
        # Warm-up (PyPy's JIT compiles the loops on the first calls).
        for _ in range(3):
            function(body_of(sizes[0]))
        base = None
        for name, body, repeats in bodies:
            messages = sum(len(value) for value in body.values())
            seconds, length = fastest(function, body, repeats)
            ratio = seconds / base[0] if base else 1.0
            growth = messages / base[1] if base else 1.0
            if base is None:
                base = (seconds, messages)
            print(
                "  %-36s %10.4f s  %8.1f ns/message  x%-8.1f (x%.1f messages)  %s chars"
                % (name, seconds, seconds * 1e9 / messages, ratio, growth, format(length, ","))
            )
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
