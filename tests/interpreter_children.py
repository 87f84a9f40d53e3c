"""Code that test_interpreters runs in fresh interpreters (and in their
subinterpreters), one *_main function per child process.

Each child prints one line "RESULT <json>" when it has done its steps; the
steps of a subinterpreter print their own "SUB <json>" line, since a
subinterpreter hands nothing back to the interpreter that ran it.  Whether
the child then exits cleanly is for the test to see.
"""

import importlib
import json
import os

MODULE_NAME = "velmo.__internal.connectors.errors"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Bodies and statuses whose outcomes show that a loaded module works.
CALLS = [
    ("__raise_request_errors_if_present", (200, {})),
    ("__raise_request_errors_if_present", (404, {"name": ["is taken."]})),
    ("__raise_request_errors_if_present", (500, {})),
    ("__get_error_messages", ({"email": ["is not valid."], "name": ["is short.", "x"]},)),
    ("__get_error_messages", ({"error": ["kept", 1]},)),
]


def outcomes(module):
    """What each of CALLS gives on `module`: [returned repr] or [type, args repr]."""
    found = []
    for name, args in CALLS:
        try:
            value = getattr(module, name)(*args)
        except Exception as exc:
            found.append([type(exc).__name__, repr(exc.args)])
        else:
            found.append([repr(value)])
    return found


def report(tag, **values):
    print(tag, json.dumps(values), flush=True)


def import_module():
    """The import's outcome: ["loaded", outcomes] or [type name, text]."""
    try:
        module = importlib.import_module(MODULE_NAME)
    except BaseException as exc:
        return [type(exc).__name__, str(exc)]
    return ["loaded", outcomes(module)]


# --- subinterpreters with an allocator of their own --------------------------------

# How each kind of subinterpreter is asked for.  Both make objects with an
# allocator of their own; "shared GIL" leaves the interpreter's own check of
# extension modules on (it lets a module without a declaration in, since the
# GIL is shared), "own GIL, check off" switches that check off in a
# subinterpreter that has a GIL of its own, where it would refuse the module.
OWN_ALLOCATOR_KINDS = {
    "shared GIL": {"gil": "shared", "unchecked": False},
    "own GIL, check off": {"gil": "own", "unchecked": True},
}


def _interpreters_module():
    try:
        import _interpreters
    except ImportError:
        return None
    return _interpreters if hasattr(_interpreters, "new_config") else None


def _testcapi_runner():
    try:
        import _testcapi
    except ImportError:
        return None
    return getattr(_testcapi, "run_in_subinterp_with_config", None)


def own_allocator_facility():
    """The name of what makes subinterpreters with an allocator of their own
    here, or None.  Imports test modules only: run it in a child."""
    if _interpreters_module() is not None:
        return "_interpreters"
    runner = _testcapi_runner()
    if runner is None:
        return None
    import _imp

    # The allocator became a choice together with the check of extension
    # modules; a run_in_subinterp_with_config from before has neither.
    if not hasattr(_imp, "_override_multi_interp_extensions_check"):
        return None
    return "_testcapi"


def facility_main():
    report("RESULT", facility=own_allocator_facility())


def _bootstrap(call):
    return "import sys\nsys.path.insert(0, %r)\nimport interpreter_children\n" % (
        TESTS_DIR
    ) + "interpreter_children.%s\n" % (call,)


def run_in_own_allocator_subinterpreter(kind, call):
    """Runs `call` (text calling a function of this file) in a new
    subinterpreter of `kind` (a key of OWN_ALLOCATOR_KINDS), then ends it."""
    settings = OWN_ALLOCATOR_KINDS[kind]
    code = _bootstrap(call)
    interpreters = _interpreters_module()
    if interpreters is not None:
        config = interpreters.new_config("isolated", gil=settings["gil"])
        assert not config.use_main_obmalloc, config
        interp = interpreters.create(config)
        try:
            failure = interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
        assert failure is None, failure
        return
    # The 3.12 form: every field given, the GIL as a number (1 shared, 2 own).
    status = _testcapi_runner()(
        code,
        use_main_obmalloc=False,
        allow_fork=False,
        allow_exec=False,
        allow_threads=True,
        allow_daemon_threads=False,
        check_multi_interp_extensions=True,
        gil={"shared": 1, "own": 2}[settings["gil"]],
    )
    assert status == 0, status


def import_in_subinterpreter(unchecked):
    """Runs in the subinterpreter: imports the module there, twice."""
    if unchecked:
        import _imp

        _imp._override_multi_interp_extensions_check(-1)
    first = import_module()
    report("SUB", first=first, again=import_module())


def own_allocator_main(kind, order):
    """`order` is "sub, main" or "main, sub": which interpreter imports first.
    The main interpreter imports again after the subinterpreter in both."""
    unchecked = OWN_ALLOCATOR_KINDS[kind]["unchecked"]
    results = {}
    for step in order.split(", ") + ["main again"]:
        if step == "sub":
            run_in_own_allocator_subinterpreter(kind, "import_in_subinterpreter(%r)" % (unchecked,))
        else:
            results[step] = import_module()
    report("RESULT", **results)
