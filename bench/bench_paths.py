"""The timed paths, shared by run_bench.py and callgrind_driver.py.

Each path is one statement run under ``timeit``, with globals of the same
shape for every implementation: only the function objects differ.  Raising
paths catch their exception inside the statement, the same way for all.

Besides the extension ("ext") and its pure-Python twin ("py"), the raise
paths have a C floor (bench/floor/floor.c): "floor", with the traceback
entry, and "floor_no_entry", without it.
"""

import functools
import importlib.util
import sys
from pathlib import Path

import floor_build

REPO = Path(__file__).resolve().parent.parent
# The pure-Python build's source: the twin the compiled module is timed against.
PURE_SOURCE = REPO / "src" / "velmo" / "__internal" / "connectors" / "errors.py"
# Where the tests read the status check's rows from that source.
TEST_SUPPORT = REPO / "tests" / "support.py"

TYPICAL_BODY = {
    "email": ["is not valid."],
    "password": ["is too short.", "is too common."],
}
# Two keys, three messages, as a 404 reply usually carries.
BODY_404 = {
    "detail": ["Not found."],
    "resource": ["has been removed.", "may have moved."],
}
ERROR_ENTRY_BODY = {"error": "Invalid request.", "ignored": ["never read."]}

FLOOR_IMPLS = ("floor", "floor_no_entry")

# Instructions per call, module / Python, at most this on each interpreter
# (callgrind, where valgrind is present): the paths whose cost is mostly the
# interpreter's own work of raising or calling, so a target per version.
INSTRUCTION_TARGETS = {
    "404 NotFound": (0.32, 0.32, 0.32, 0.25, 0.37, 0.50),
    "400 error entry": (0.63, 0.63, 0.63, 0.56, 0.78, 0.95),
    "500 server error": (0.36, 0.36, 0.36, 0.24, 0.41, 0.72),
    "get_error_messages error entry": (0.55, 0.55, 0.55, 0.75, 0.75, 0.75),
}
TARGET_VERSIONS = ((3, 8), (3, 9), (3, 10), (3, 11), (3, 12), (3, 13))


def instruction_target(label, version=None):
    """The instruction-ratio target of `label` on `version` (default: this one), or None."""
    targets = INSTRUCTION_TARGETS.get(label)
    version = tuple(sys.version_info[:2]) if version is None else version
    if targets is None or version not in TARGET_VERSIONS:
        return None
    return targets[TARGET_VERSIONS.index(version)]


MESSAGES_PER_KEY = 5
SIZES = (5, 500, 5000, 50000)


def sized_body(messages):
    """A body of `messages` short distinct texts, five under each key."""
    return {
        "k%d" % k: ["m%d" % (k * MESSAGES_PER_KEY + i) for i in range(MESSAGES_PER_KEY)]
        for k in range(messages // MESSAGES_PER_KEY)
    }


@functools.lru_cache(maxsize=None)
def row_reader():
    """The tests' support module, for its reading of the status check's rows
    (ROWS, row_for, ...) from the pure build's source: the paths and the floor
    take statuses, classes and lines from there, so that a row added to the
    module moves them too.  Loaded on first use only, so that a script's
    --help runs without the tests' directory."""
    module = sys.modules.get("support")
    if module is None or Path(getattr(module, "__file__", "")).resolve() != TEST_SUPPORT:
        spec = importlib.util.spec_from_file_location("support", TEST_SUPPORT)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module


def class_for(status):
    """The name of the class the status check raises for `status`."""
    return row_reader().row_for(status).class_name


class BenchPath:
    """One path: its label, the call, the class it catches, its target ratio."""

    def __init__(self, label, call, make_body, target, catch=None, floor=None, target_of="ext/py"):
        self.label = label
        self.call = call  # the expression, without the handler
        self.make_body = make_body  # built lazily: the driver needs one body only
        self.target = target  # highest acceptable `target_of` ratio, or None
        self.catch = catch  # exception class name caught in the statement
        self.floor = floor  # the bench_floor function of this path, or None
        self.target_of = target_of  # "ext/py" or "ext/floor"

    @property
    def stmt(self):
        if self.catch is None:
            return self.call
        return "try:\n    %s\nexcept %s:\n    pass" % (self.call, self.catch)


def build_paths():
    typical = lambda: TYPICAL_BODY  # noqa: E731
    paths = [
        BenchPath("200 positional", "f(200, body)", typical, 0.30),
        BenchPath("200 keyword", "f(status_code=200, response_data=body)", typical, 0.30),
        BenchPath(
            "404 NotFound",
            "f(404, body)",
            lambda: BODY_404,
            0.50,
            class_for(404),
            "raise_404",
        ),
        # Measured against what any C function must spend on this outcome.
        BenchPath(
            "400 error entry",
            "f(400, body)",
            lambda: ERROR_ENTRY_BODY,
            1.30,
            class_for(400),
            "raise_400",
            target_of="ext/floor",
        ),
        # The fallback row's path: a status no other row takes.
        BenchPath("500 server error", "f(500, body)", typical, 0.50, class_for(500), "raise_500"),
        BenchPath("get_error_messages typical", "g(body)", typical, 0.40),
        # The body's own error value, returned as it is: the 400 path's extraction.
        BenchPath("get_error_messages error entry", "g(body)", lambda: ERROR_ENTRY_BODY, 0.75),
    ]
    for size in SIZES:
        paths.append(
            BenchPath(
                "get_error_messages %d msgs" % size,
                "g(body)",
                lambda size=size: sized_body(size),
                0.40,
            )
        )
    # A caller's bug, not a hot path: it only must not cost more than in Python.
    paths.append(
        BenchPath("binding failure (no args)", "g()", lambda: None, 1.0, "TypeError", "bind_fail")
    )
    return paths


def installed_build():
    """ "compiled" or "pure": which build of the module is installed."""
    import importlib.machinery

    from velmo.__internal.connectors import errors

    if errors.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        return "compiled"
    return "pure"


def load_implementations():
    """({"ext": (raise_fn, get_fn), "py": (raise_fn, get_fn)}, exceptions module)."""
    from velmo.__internal.connectors import errors, exceptions

    spec = importlib.util.spec_from_file_location("pure_python_errors", PURE_SOURCE)
    pure_python_errors = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(pure_python_errors)

    impls = {}
    for name, mod in (("ext", errors), ("py", pure_python_errors)):
        impls[name] = (
            getattr(mod, "__raise_request_errors_if_present"),
            getattr(mod, "__get_error_messages"),
        )
    return impls, exceptions


def load_floor(impls, exceptions):
    """(bench_floor set up against the extension, or None; a status dict).

    The status says where the module is and whether it was compiled now, or
    why there is none: `missing_compiler` marks the one expected reason.
    """
    status = {"path": None, "built_now": False, "unavailable": None, "missing_compiler": False}
    if installed_build() == "pure":
        # Nothing compiled to hold a C floor against; the pure build's own
        # figures are what such a run is for.
        status["unavailable"] = "the pure-Python build is installed, no floor"
        status["missing_compiler"] = True
        return None, status
    try:
        path, status["built_now"] = floor_build.build()
        status["path"] = str(path)
        floor = floor_build.load(path)
        setup_floor(floor, impls, exceptions)
    except floor_build.FloorUnavailable as exc:
        status["unavailable"] = str(exc)
        status["missing_compiler"] = exc.missing_compiler
        return None, status
    except Exception as exc:  # noqa: BLE001 - reported, the rest still runs
        status["unavailable"] = "cannot load or set up: %s: %s" % (type(exc).__name__, exc)
        return None, status
    return floor, status


# The floor's raise paths, in the order its setup() takes their sites: each
# by the status of its bench path.
FLOOR_STATUSES = (400, 404, 500)


def floor_row(status, exceptions):
    """(class, earlier rows' statuses, own row's status, raises on ==) of the
    row that raises for `status`, as bench_floor.setup() takes it."""
    support = row_reader()
    row = support.row_for(status)
    earlier = support.ROWS[: support.ROWS.index(row)]
    return (
        getattr(exceptions, row.class_name),
        tuple(support.member_value(other) for other in earlier),
        support.member_value(row),
        row.operator == "==",
    )


def setup_floor(floor, impls, exceptions):
    from velmo.__internal.connectors import errors

    support = row_reader()
    raise_fn, get_fn = impls["ext"]
    fallback = getattr(exceptions, support.FALLBACK_ROW.class_name)
    try:
        raise_fn(500, TYPICAL_BODY)
    except fallback as exc:
        server_error_text = exc.args[0]
    else:
        raise RuntimeError("the extension's 500 path raised nothing")
    # Precomputed: the floor does not extract, which only lowers it.
    not_found_message = get_fn(BODY_404)
    lines = tuple(support.row_for(status).raise_line for status in FLOOR_STATUSES)
    floor.setup(
        vars(errors),
        server_error_text,
        not_found_message,
        get_fn,
        lines + (support.GET_DEF_LINE,),
        tuple(floor_row(status, exceptions) for status in FLOOR_STATUSES),
    )


def functions_for(path, impl, impls, floor):
    """The (f, g) pair of `impl` on `path`; a floor function serves as both."""
    if impl in impls:
        return impls[impl]
    function = getattr(floor, path.floor + ("" if impl == "floor" else "_no_entry"))
    return function, function


def namespace(path, functions, exceptions, body):
    """Globals of the timed statement; `body` is shared by all implementations."""
    raise_fn, get_fn = functions
    ns = {"f": raise_fn, "g": get_fn, "body": body}
    if path.catch is not None and hasattr(exceptions, path.catch):
        ns[path.catch] = getattr(exceptions, path.catch)
    return ns
