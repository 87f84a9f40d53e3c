"""Shared helpers: the module under test, its traceback entries, subprocesses."""

import contextlib
import importlib
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from support import (  # noqa: F401 (names the tests import from here)  # noqa: F401
    CLASS_NAMES,
    GET_QUALNAME,
    INSTALLED_BUILD,
    MODULE_NAME,
    PURE_BUILD,
    RAISE_QUALNAME,
    REFERENCE_PATH,
    SOURCE_PATH,
    TESTS_DIR,
    row_for,
    traceback_codes,
    traceback_entries,
)

INIT_QUALNAME = "init " + MODULE_NAME
# The package's sources in the repository.
PACKAGE_SRC = Path(__file__).resolve().parent.parent / "src" / "velmo"

# The builds of the compiled module that tests start (wheels, the sdist's
# install, modules for other versions) run BUILD_JOBS compiler processes
# each, and at most one build per BUILD_JOBS cores runs at once in the work
# tree, whatever runs beside it (parallel workers, the versions of make
# test-all, the sanitizer runs): so many builds each on every core would
# crowd out the tests.
BUILD_JOBS = 2
BUILD_SLOTS = PACKAGE_SRC.parent.parent / "build" / "test-builds"


@pytest.fixture(scope="session")
def errors():
    return importlib.import_module(MODULE_NAME)


@pytest.fixture(scope="session")
def get_error_messages(errors):
    return getattr(errors, "__get_error_messages")


@pytest.fixture(scope="session")
def raise_request_errors(errors):
    return getattr(errors, "__raise_request_errors_if_present")


@pytest.fixture
def module_globals(errors):
    """The module namespace; every binding a test changes is put back after it."""
    namespace = vars(errors)
    saved = dict(namespace)
    yield namespace
    for key in list(namespace):
        if key not in saved:
            del namespace[key]
    namespace.update(saved)


_COMPILED_ONLY = "only the compiled build has %s (this is the pure-Python build)"


_CPYTHON_ONLY = "spells out CPython's own %s; %s differs"
_NOT_CPYTHON = sys.implementation.name != "cpython"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "compiled_only(what): a test (or, as pytestmark, a module) only the compiled"
        " build can pass; skipped in the pure-Python build, the reason naming `what`",
    )
    config.addinivalue_line(
        "markers",
        "cpython_only(what): a test whose expected outcome is CPython's own `what`"
        " (its texts, its object model, _testcapi); skipped on other interpreters",
    )
    # pytest-xdist's own (the tests of one costly build run in one worker);
    # named here too for a run without it.
    config.addinivalue_line(
        "markers", "xdist_group(name): run in one worker with the other tests of the group"
    )


def pytest_collection_modifyitems(config, items):
    if os.environ.get("PYTEST_XDIST_WORKER"):
        # Each worker collects alike; the scheduler hands out tests in this
        # order, so the longest (a group sharing a build, then what is slow)
        # start first rather than keep one worker busy at the end.
        items.sort(
            key=lambda item: (
                item.get_closest_marker("xdist_group") is None,
                item.get_closest_marker("slow") is None,
            )
        )
    for item in items:
        marker = item.get_closest_marker("compiled_only")
        if PURE_BUILD and marker is not None:
            item.add_marker(pytest.mark.skip(reason=_COMPILED_ONLY % marker.args[0]))
        marker = item.get_closest_marker("cpython_only")
        if _NOT_CPYTHON and marker is not None:
            reason = _CPYTHON_ONLY % (marker.args[0], sys.implementation.name)
            item.add_marker(pytest.mark.skip(reason=reason))


def skip_module_unless_compiled(what):
    """The same for a module that reads CPython-only facts as it is imported
    (PyPy has no ctypes.pythonapi, say): called before them, it skips the
    whole module with the same reason."""
    if PURE_BUILD:
        pytest.skip(_COMPILED_ONLY % what, allow_module_level=True)


def build_env(**extra):
    """The environment of a build that a test starts.  Under the sanitizers
    the toolchain runs without their runtimes (which the tests' processes
    preload): what it builds is not the sanitized module, and a compiler
    under them takes several times the memory."""
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(BUILD_JOBS), **extra)
    if os.environ.get("VELMO_SANITIZED") == "1":
        env.pop("LD_PRELOAD", None)
    return env


def _cores():
    affinity = getattr(os, "sched_getaffinity", None)
    return len(affinity(0)) if affinity else os.cpu_count() or 1


@contextlib.contextmanager
def build_slot():
    """Waits for a free build slot of the work tree and holds it for the
    block, in which a build runs with build_env()."""
    import fcntl

    BUILD_SLOTS.mkdir(parents=True, exist_ok=True)
    slots = max(1, _cores() // BUILD_JOBS)
    while True:
        for index in range(slots):
            # Closed at the end of the block, and the lock goes with it.
            with open(str(BUILD_SLOTS / ("slot-%d.lock" % index)), "a") as slot:
                try:
                    fcntl.flock(slot, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue
                yield
                return
        time.sleep(0.2)


@contextlib.contextmanager
def this_thread_alone():
    """No other thread of the process runs Python code until this one waits
    (sleeps, reads, ends the block): for counts that are the whole process's
    and for process-wide settings that another thread would meet -- that of
    a parallel run's worker, which talks to its controller, or a server a
    test left running."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        # A thread that waited already was timed on the old interval: it
        # has its turn now, and every later wait is timed on the new one.
        time.sleep(0.01)
        yield
    finally:
        sys.setswitchinterval(interval)


def load_reference(module_name):
    """A fresh copy of the pure-Python build from the work tree under
    `module_name` (its globals its own): the twin the tests compare with.  Under
    any name but the module's it keeps its file and plain function names in
    tracebacks."""
    spec = importlib.util.spec_from_file_location(module_name, REFERENCE_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def module_entries(exc):
    """(function name, line) of each traceback entry of the module, outermost first."""
    return traceback_entries(exc, SOURCE_PATH)


def module_codes(exc):
    """The code objects behind the module's traceback entries, outermost first."""
    return traceback_codes(exc, SOURCE_PATH)


def run_python(code, *, cwd=None, env=None, python=None, timeout=120):
    """Run `code` (dedented) in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [python or sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# What a child's stderr shows when it crashed or a sanitizer caught it.
CRASH_MARKERS = ("Fatal Python error", "AddressSanitizer", "runtime error:")


def debug_allocator():
    """The allocator of a child in which freed memory must show: under the
    sanitizers the debug hooks sit on malloc, so the sanitizer sees every
    release too."""
    return "malloc_debug" if os.environ.get("VELMO_SANITIZED") == "1" else "debug"


def child_detail(proc):
    """What a failing check of a child's end shows of it."""
    return "exit status %s\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode,
        proc.stdout[-3000:],
        proc.stderr[-6000:],
    )


def assert_clean_exit(proc, markers=CRASH_MARKERS, detail=None):
    """Fails unless the child exited with status 0 and its stderr shows none
    of `markers`; returns the detail its failures carry."""
    detail = child_detail(proc) if detail is None else detail
    assert proc.returncode == 0, detail
    for marker in markers:
        assert marker not in proc.stderr, detail
    return detail


def result_values(stdout):
    """The values of each "RESULT <json>" line a child printed."""
    return [
        json.loads(line[len("RESULT ") :])
        for line in stdout.splitlines()
        if line.startswith("RESULT ")
    ]


def single_result(proc, markers=CRASH_MARKERS):
    """The values of the one RESULT line of a child that exited cleanly."""
    detail = assert_clean_exit(proc, markers)
    results = result_values(proc.stdout)
    assert len(results) == 1, detail
    return results[0]


def last_line_values(proc, markers=CRASH_MARKERS):
    """The JSON of the last line of a child that exited cleanly."""
    assert_clean_exit(proc, markers)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def build_two_lives_embedder(directory):
    """tests/two_lives_embedder.c built against this interpreter's libpython
    in `directory`; skips the test where there is none to embed or no compiler."""
    import shutil
    import sysconfig

    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter has no shared libpython to embed")
    libdir = sysconfig.get_config_var("LIBDIR")
    library = sysconfig.get_config_var("LDLIBRARY")
    if not os.path.exists(os.path.join(libdir, library)):
        pytest.skip("shared libpython %s not found in %s" % (library, libdir))
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    program = Path(directory) / "two_lives_embedder"
    version = sysconfig.get_config_var("VERSION") + (sysconfig.get_config_var("ABIFLAGS") or "")
    command = [
        compiler,
        os.path.join(TESTS_DIR, "two_lives_embedder.c"),
        "-o",
        str(program),
        "-I" + sysconfig.get_config_var("INCLUDEPY"),
        "-L" + libdir,
        "-Wl,-rpath," + libdir,
        "-lpython" + version,
    ]
    for name in ("LIBS", "SYSLIBS"):
        command += (sysconfig.get_config_var(name) or "").split()
    built = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    return program


def run_in_two_lives(embedder, code, env=None):
    """`code` run by the embedding program in two interpreter lives over the
    installed package; returns the CompletedProcess."""
    import velmo

    package_root = os.path.dirname(os.path.dirname(velmo.__file__))
    full_env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=package_root, **(env or {}))
    return subprocess.run(
        [str(embedder), code],
        capture_output=True,
        text=True,
        errors="backslashreplace",  # a crash may print what freed memory holds
        env=full_env,
        timeout=120,
    )


def python_files_of_package():
    """The package's own files as wheel paths: modules, stubs and py.typed."""
    return {
        path.relative_to(PACKAGE_SRC.parent).as_posix()
        for path in PACKAGE_SRC.rglob("*")
        if path.is_file()
        and "__pycache__" not in path.parts
        and (path.suffix in (".py", ".pyi") or path.name == "py.typed")
    }


# A stand-in for the sibling module: just the classes the status check reads.
EXCEPTION_CLASSES = """
class VelmoError(Exception):
    pass
""" + "".join(
    """
class %s(VelmoError):
    pass
"""
    % name
    for name in CLASS_NAMES
)


# Run by an interpreter the package is installed in, given a body (%r):
# where it comes from, and how a 200 and a 404 end, as JSON.
USE_INSTALLED = """
    import json, sys, sysconfig
    from velmo.__internal.connectors import errors, exceptions
    check = getattr(errors, "__raise_request_errors_if_present")
    ok = check(200, None)
    try:
        check(404, %%r)
    except getattr(exceptions, %r) as error:
        raised = [type(error).__name__, error.error_value]
    else:
        raised = None
    print(json.dumps({"file": errors.__file__, "prefix": sys.prefix,
                      "site": sysconfig.get_path("platlib"), "ok": repr(ok), "raised": raised}))
""" % (row_for(404).class_name,)
