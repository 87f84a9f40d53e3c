"""How the extension module loads: its definition, the create and exec steps,
the namespace they leave, and the process-wide rules of loading.

Everything that depends on the module's process-wide state runs in a fresh
interpreter; the script there prints one RESULT line of JSON for the test.
"""

import builtins
import http
import importlib
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import types
import zipfile
from pathlib import Path

import pytest

import loading_children as children
from conftest import (
    EXCEPTION_CLASSES,
    INIT_QUALNAME,
    MODULE_NAME,
    build_env,
    build_slot,
    run_python,
    single_result,
)
from support import (
    EXCEPTIONS_IMPORT_LINE,
    HTTP_IMPORT_LINE,
    INTERPRETER_CHANGE,
    child_code,
    row_for,
)

pytestmark = [
    pytest.mark.compiled_only("a C-level load (create and exec steps, its guards)"),
    # A fresh interpreter per case, and builds for other versions.
    pytest.mark.slow,
]

PACKAGE = "velmo.__internal.connectors"

REINIT = "Module 'errors' has already been imported. Re-initialisation is not supported."

# What a fresh module object holds before the create step copies anything:
# the interpreter's choice, so asked of it.
NEW_MODULE_KEYS = list(vars(types.ModuleType(MODULE_NAME)))
# What a successful import adds to those, in order: the create step's
# __file__, then the keys the exec step binds.
ADDED_KEYS = [
    "__file__",
    "__builtins__",
    "exceptions",
    "HTTPStatus",
    "__get_error_messages",
    "__raise_request_errors_if_present",
    "__test__",
]
LOADED_KEYS = NEW_MODULE_KEYS + ADDED_KEYS


def up_to_builtins(keys):
    """The namespace while the exec step's checks and imports run: __builtins__
    is bound before them."""
    return keys[: keys.index("__builtins__") + 1]


EXCEPTIONS_PY = "velmo/__internal/connectors/exceptions.py"
CONNECTORS_INIT = "velmo/__internal/connectors/__init__.py"


def start_script(function, *args, so_path, tree=None, python=None):
    """loading_children.`function`(*args) in a fresh interpreter; the CompletedProcess."""
    env = {"VELMO_SO": str(so_path), "PYTHONPATH": str(tree) if tree else ""}
    if tree:
        env["VELMO_TREE"] = str(tree)
    code = child_code("loading_children", function, *args)
    return run_python(code, env=env, python=python)


def run_script(function, *args, **where):
    """loading_children.`function`(*args) in a fresh interpreter; its RESULT values."""
    return single_result(start_script(function, *args, **where), markers=())


@pytest.fixture(scope="module")
def so_path(errors):
    return errors.__file__


@pytest.fixture
def make_tree(tmp_path, so_path):
    """Build velmo/__internal/connectors around a copy of the compiled module.

    `files` maps paths relative to the tree root to their text; the three
    package __init__ files are empty unless given. There is no exceptions.py
    unless one is given. `module` is the compiled file to copy (else the one
    under test) and `suffix` the extension suffix the copy is given (else its
    own name is kept). Returns (tree root, path of the copied module).
    """

    def build(files=None, module=so_path, suffix=None):
        root = tmp_path / "tree"
        contents = {
            "velmo/__init__.py": "",
            "velmo/__internal/__init__.py": "",
            CONNECTORS_INIT: "",
        }
        contents.update(files or {})
        for relative, text in contents.items():
            target = root / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(text))
        name = "errors" + suffix if suffix else os.path.basename(module)
        copied = root / "velmo/__internal/connectors" / name
        shutil.copy(module, copied)
        return root, copied

    return build


# --- the module definition -------------------------------------------------


# From 3.12 the definition also says it supports no subinterpreter: slot
# Py_mod_multiple_interpreters (3) with the value that says so (null).
INTERPRETERS_SLOT = [[3, False]] if sys.version_info >= (3, 12) else []


def test_definition_table(so_path):
    result = run_script(
        "definition_table_main",
        so_path=so_path,
    )
    assert result == {
        "same_on_second_call": True,
        "is_module_def": True,
        "name": "errors",
        "doc": None,
        "size": 0,
        "methods_terminator_only": True,
        "slots": [[1, True], [2, True], *INTERPRETERS_SLOT, [0, False]],
        "distinct_steps": True,
        "hooks": [None, None, None],
    }


# --- the namespace after a load --------------------------------------------


def test_namespace_key_order_after_import(so_path):
    result = run_script(
        "namespace_keys_main",
        so_path=so_path,
    )
    assert result["keys"] == LOADED_KEYS


def test_namespace_values(errors):
    namespace = vars(errors)
    assert namespace["__builtins__"] is builtins
    assert namespace["exceptions"] is importlib.import_module(PACKAGE + ".exceptions")
    assert namespace["HTTPStatus"] is http.HTTPStatus
    for name in ("__get_error_messages", "__raise_request_errors_if_present"):
        assert namespace[name].__name__ == name
        assert namespace[name].__globals__ is namespace
    assert type(namespace["__test__"]) is dict and namespace["__test__"] == {}


def test_module_attributes_come_from_the_spec(errors):
    spec = errors.__spec__
    assert errors.__name__ == MODULE_NAME == spec.name
    assert errors.__doc__ is None
    assert errors.__file__ == spec.origin
    assert os.path.isfile(errors.__file__)
    assert errors.__loader__ is spec.loader
    assert errors.__package__ == PACKAGE == spec.parent
    assert "__path__" not in vars(errors)


# --- the create step ---------------------------------------------------------

# Each case builds a spec (loading_children.SPEC_SETUPS, by the case's name;
# PATH is the compiled file), runs the create step
# directly ("slot") or through the interpreter's extension loader ("imp"),
# and expects the new namespace as (key, repr) pairs or a failure type.
SPEC_CASES = [
    pytest.param(
        "slot",
        "every-attribute",
        [
            ("__name__", "'pkg.mod'"),
            ("__doc__", "None"),
            ("__package__", "'pkg'"),
            ("__loader__", "<loader>"),
            ("__spec__", "None"),
            ("__file__", "PATH"),
            ("__path__", "['/loc']"),
        ],
        id="every-attribute",
    ),
    pytest.param(
        "slot",
        "search-locations-none",
        [
            ("__name__", "'pkg.mod'"),
            ("__doc__", "None"),
            ("__package__", "'pkg'"),
            ("__loader__", "<loader>"),
            ("__spec__", "None"),
            ("__file__", "PATH"),
        ],
        id="search-locations-none",
    ),
    pytest.param(
        "slot",
        "search-locations-empty-list",
        [
            ("__name__", "'pkg.mod'"),
            ("__doc__", "None"),
            ("__package__", "None"),
            ("__loader__", "None"),
            ("__spec__", "None"),
            ("__path__", "[]"),
        ],
        id="search-locations-empty-list",
    ),
    pytest.param(
        "slot",
        "origin-none",
        [
            ("__name__", "'pkg.mod'"),
            ("__doc__", "None"),
            ("__package__", "None"),
            ("__loader__", "<loader>"),
            ("__spec__", "None"),
            ("__file__", "None"),
        ],
        id="origin-none",
    ),
    pytest.param(
        "slot",
        "name-only",
        [
            ("__name__", "'pkg.mod'"),
            ("__doc__", "None"),
            ("__package__", "None"),
            ("__loader__", "None"),
            ("__spec__", "None"),
        ],
        id="name-only",
    ),
    pytest.param(
        "slot",
        "attribute-error-subclass-skips",
        [
            ("__name__", "'pkg.mod'"),
            ("__doc__", "None"),
            ("__package__", "None"),
            ("__loader__", "<loader>"),
            ("__spec__", "None"),
        ],
        id="attribute-error-subclass-skips",
    ),
    pytest.param(
        "slot",
        "other-error-fails",
        "LookupError",
        id="other-error-fails",
    ),
    pytest.param("slot", "no-name-fails", "AttributeError", id="no-name-fails"),
    pytest.param(
        "imp",
        "import-system-no-loader",
        [
            ("__name__", repr(MODULE_NAME)),
            ("__doc__", "None"),
            ("__package__", repr(PACKAGE)),
            ("__loader__", "None"),
            ("__spec__", "None"),
            ("__file__", "PATH"),
        ],
        id="import-system-no-loader",
    ),
    pytest.param(
        "imp",
        "import-system-package-spec",
        [
            ("__name__", repr(MODULE_NAME)),
            ("__doc__", "None"),
            ("__package__", "None"),
            ("__loader__", "<loader>"),
            ("__spec__", "None"),
            ("__file__", "PATH"),
            ("__path__", "['/loc']"),
        ],
        id="import-system-package-spec",
    ),
]


@pytest.mark.parametrize("via, setup, expected", SPEC_CASES)
def test_create_step_copies_spec_attributes(so_path, via, setup, expected):
    # A fresh process: the create step hands back the held module once a load
    # has begun, so nothing may have imported the module before.
    result = run_script("create_step_main", via, setup, so_path=so_path)
    assert result["loaded"] is False
    if isinstance(expected, str):
        assert result == {"failure": expected, "loaded": False}
    else:
        assert result["is_module"] is True
        assert [tuple(item) for item in result["items"]] == expected


def test_create_step_returns_held_module(so_path):
    result = run_script(
        "create_step_returns_held_module_main",
        so_path=so_path,
    )
    assert result == {"slot": True, "imp": True, "unchanged": [], "keys": LOADED_KEYS}


# --- loading again in one process --------------------------------------------


@pytest.mark.parametrize("how", sorted(children.AGAIN))
def test_second_load_leaves_bindings(so_path, how):
    result = run_script(
        "second_load_main",
        how,
        so_path=so_path,
    )
    assert result == {
        "same": True,
        "registered": True,
        "exceptions": "rebound exceptions",
        "http_status": "rebound HTTPStatus",
        "test_bound": False,
        "same_functions": [True, True],
    }


def test_exec_step_refuses_another_module(so_path):
    result = run_script(
        "exec_step_refuses_another_module_main",
        so_path=so_path,
    )
    assert result == {
        "outcome": {"type": "RuntimeError", "message": REINIT, "entries": []},
        "other_keys": NEW_MODULE_KEYS,
        "held": True,
        "changed": [],
        "keys": LOADED_KEYS,
    }


# --- loads that fail ---------------------------------------------------------

FAILING_TREES = [
    pytest.param(
        {},
        "ImportError",
        "cannot import name exceptions",
        EXCEPTIONS_IMPORT_LINE,
        id="no-exceptions-module",
    ),
    pytest.param(
        {
            CONNECTORS_INIT: """
            import sys, types
            # Registered, but never set as an attribute of the package.
            sys.modules[__name__ + ".exceptions"] = types.ModuleType(__name__ + ".exceptions")
            """
        },
        "ImportError",
        "cannot import name exceptions",
        EXCEPTIONS_IMPORT_LINE,
        id="exceptions-only-in-module-table",
    ),
    pytest.param(
        {EXCEPTIONS_PY: "raise LookupError('exceptions broke')\n"},
        "LookupError",
        "exceptions broke",
        EXCEPTIONS_IMPORT_LINE,
        id="exceptions-raises",
    ),
    pytest.param(
        {EXCEPTIONS_PY: "raise AttributeError('inside exceptions')\n"},
        "AttributeError",
        "inside exceptions",
        EXCEPTIONS_IMPORT_LINE,
        id="exceptions-raises-attribute-error",
    ),
    pytest.param(
        {
            EXCEPTIONS_PY: EXCEPTION_CLASSES,
            "http.py": """
            class Gone(AttributeError):
                pass
            def __getattr__(name):
                raise Gone(name)
            """,
        },
        "ImportError",
        "cannot import name HTTPStatus",
        HTTP_IMPORT_LINE,
        id="http-attribute-error-subclass",
    ),
    pytest.param(
        {
            EXCEPTIONS_PY: EXCEPTION_CLASSES,
            "http.py": """
            def __getattr__(name):
                if name == "HTTPStatus":
                    raise KeyError(name)
                raise AttributeError(name)
            """,
        },
        "KeyError",
        "'HTTPStatus'",
        HTTP_IMPORT_LINE,
        id="http-other-error",
    ),
]


@pytest.mark.parametrize("files, exc_type, message, line", FAILING_TREES)
def test_failed_load(make_tree, files, exc_type, message, line):
    tree, copied = make_tree(files)
    result = run_script(
        "failed_load_main",
        so_path=copied,
        tree=tree,
    )
    assert result == {
        "failure": {"type": exc_type, "message": message, "entries": [[INIT_QUALNAME, line]]}
    }


def test_retry_after_failed_load_runs_whole_load(make_tree):
    tree, copied = make_tree(
        {
            "attempts.py": "count = 0\n",
            EXCEPTIONS_PY: textwrap.dedent("""
            import attempts
            attempts.count += 1
            if attempts.count == 1:
                raise LookupError("first attempt")
            """)
            + EXCEPTION_CLASSES,
        }
    )
    result = run_script(
        "retry_after_failed_load_main",
        so_path=copied,
        tree=tree,
    )
    assert result == {
        "first": {
            "type": "LookupError",
            "message": "first attempt",
            "entries": [[INIT_QUALNAME, EXCEPTIONS_IMPORT_LINE]],
        },
        "file": True,
        "keys": LOADED_KEYS,
        "exceptions": True,
        "functions_see_new_namespace": [True, True],
        "raised": [PACKAGE + ".exceptions", row_for(404).class_name, ["gone"]],
    }


def test_package_attribute_bound_unexamined(make_tree):
    # Whatever the package yields under `exceptions` is bound as it is.
    tree, copied = make_tree({CONNECTORS_INIT: "exceptions = ('not', 'a', 'module')\n"})
    result = run_script(
        "package_attribute_main",
        so_path=copied,
        tree=tree,
    )
    assert result == {"file": True, "exceptions": ["not", "a", "module"], "keys": LOADED_KEYS}


def test_nested_import_during_load_gets_partial_module(make_tree):
    tree, copied = make_tree(
        {
            EXCEPTIONS_PY: textwrap.dedent("""
        import importlib, sys
        NAME = "velmo.__internal.connectors.errors"
        nested = importlib.import_module(NAME)
        nested_keys = list(vars(nested))
        # Force the load steps to run again for the module being executed.
        del sys.modules[NAME]
        rerun = importlib.import_module(NAME)
        rerun_keys = list(vars(rerun))
        """)
            + EXCEPTION_CLASSES
        }
    )
    result = run_script(
        "nested_import_main",
        so_path=copied,
        tree=tree,
    )
    assert result == {
        "file": True,
        "nested": True,
        "rerun": True,
        "nested_keys": up_to_builtins(LOADED_KEYS),
        "rerun_keys": up_to_builtins(LOADED_KEYS),
        "keys": LOADED_KEYS,
        "exceptions": True,
    }


# --- a spec with another name ------------------------------------------------


@pytest.mark.parametrize(
    "occupant, registered",
    [
        (None, "module"),
        ("already here", "'already here'"),
    ],
    ids=["name-free", "name-taken"],
)
def test_load_under_another_name(so_path, occupant, registered):
    result = run_script("load_under_alias_main", occupant, so_path=so_path)
    assert result == {
        "outcome": None,
        "name": "connectors_alias.errors",
        "package": "connectors_alias",
        "registered": registered,
        "alias_registered": False,
        "function_modules": [MODULE_NAME, MODULE_NAME],
    }


def test_failed_load_takes_back_its_registration(make_tree):
    # Else every later import of the full name would get the failed, empty module.
    tree, copied = make_tree()
    result = run_script("load_under_alias_main", None, so_path=copied, tree=tree)
    assert result == {
        "outcome": {
            "type": "ImportError",
            "message": "cannot import name exceptions",
            "entries": [[INIT_QUALNAME, EXCEPTIONS_IMPORT_LINE]],
        },
        "name": "connectors_alias.errors",
        "package": "connectors_alias",
        "registered": "None",
        "alias_registered": False,
        "function_modules": [],
    }


def test_interrupt_while_taking_back_the_registration_keeps_the_failure(so_path):
    # The take-back looks the name up with the load's failure set aside; a key
    # of the module table that collides with the name raises KeyboardInterrupt
    # from its comparison.  That interrupt must go out with the failure as its
    # context: neither dropped, nor dropping the failure.  The entry then
    # stays, but the failed module is not held: once it is gone from the
    # table, the next import runs the whole load again.
    result = run_script("interrupted_take_back_main", so_path=so_path)
    assert result == {
        "outcome": {
            "type": "KeyboardInterrupt",
            "message": "",
            "entries": [],
            "is_the_keys": True,
            "context": {
                "type": "ImportError",
                "message": "cannot import name exceptions",
                "entries": [[INIT_QUALNAME, EXCEPTIONS_IMPORT_LINE]],
            },
            "suppress_context": False,
        },
        "left_registered": True,
        "fresh": True,
        "keys": LOADED_KEYS,
        "raised": [PACKAGE + ".exceptions", row_for(404).class_name, ["gone"]],
    }


# --- one interpreter per process ---------------------------------------------

# Subinterpreters come in two kinds.  A legacy one shares the main
# interpreter's GIL and leaves extension modules to their own checks; an
# isolated one has a GIL of its own, and there the interpreter itself refuses
# a module that does not declare it can live in one (this module declares it
# cannot), before any step of the module runs.  An interpreter that offers
# no choice makes legacy ones only.
SUBINTERPRETER_KINDS = ["legacy", "isolated"]
NO_SUBINTERPRETERS_OF_KIND = (
    "this interpreter makes no %s subinterpreters: it does not check extension modules "
    "in subinterpreters (each shares the main interpreter's GIL), so the module's own "
    "check answers in every one"
)


@pytest.fixture(scope="module")
def subinterpreter_kinds(so_path):
    """The kinds of subinterpreter this interpreter makes."""
    return run_script("subinterpreter_kinds_main", SUBINTERPRETER_KINDS, so_path=so_path)["kinds"]


@pytest.fixture(params=SUBINTERPRETER_KINDS)
def kind(request, subinterpreter_kinds):
    if request.param not in subinterpreter_kinds:
        pytest.skip(NO_SUBINTERPRETERS_OF_KIND % request.param)
    return request.param


@pytest.fixture(scope="module")
def isolated_refusal(so_path, subinterpreter_kinds):
    """The interpreter's own refusal of the module in an isolated
    subinterpreter, as [type name, text], asked by a first import there."""
    if "isolated" not in subinterpreter_kinds:
        pytest.skip(NO_SUBINTERPRETERS_OF_KIND % "isolated")
    return run_script("subinterpreter_main", ["sub"], "isolated", so_path=so_path)["sub"]


@pytest.fixture
def refusal_in_sub(request, kind):
    """How a subinterpreter of the kind refuses the module once it has been
    loaded (or failed to load) in the main interpreter."""
    if kind == "isolated":
        return request.getfixturevalue("isolated_refusal")
    return ["ImportError", INTERPRETER_CHANGE]


def test_subinterpreter_refused_after_main_load(so_path, kind, refusal_in_sub):
    result = run_script("subinterpreter_main", ["main", "sub"], kind, so_path=so_path)
    assert result == {"main": "loaded", "sub": refusal_in_sub}


def test_subinterpreter_refused_after_failed_main_load(make_tree, kind, refusal_in_sub):
    tree, copied = make_tree()
    result = run_script("subinterpreter_main", ["main", "sub"], kind, so_path=copied, tree=tree)
    assert result == {
        "main": {
            "type": "ImportError",
            "message": "cannot import name exceptions",
            "entries": [[INIT_QUALNAME, EXCEPTIONS_IMPORT_LINE]],
        },
        "sub": refusal_in_sub,
    }


def test_main_refused_after_subinterpreter_load(so_path, kind, request):
    # The interpreter recorded is the first one to load, not the main one; a
    # refusal by the interpreter itself records none.
    result = run_script("subinterpreter_main", ["sub", "main"], kind, so_path=so_path)
    if kind == "isolated":
        expected = {"sub": request.getfixturevalue("isolated_refusal"), "main": "loaded"}
    else:
        expected = {
            "sub": "loaded",
            "main": {"type": "ImportError", "message": INTERPRETER_CHANGE, "entries": []},
        }
    assert result == expected


def test_isolated_refusal_is_the_interpreters_own(so_path, isolated_refusal):
    # With the interpreter's check switched off in an isolated subinterpreter,
    # the import goes on to the module's own check.
    result = run_script("subinterpreter_main", ["main", "sub"], "isolated", True, so_path=so_path)
    assert result == {"main": "loaded", "sub": ["ImportError", INTERPRETER_CHANGE]}
    assert isolated_refusal[0] == "ImportError"
    assert isolated_refusal[1] not in (INTERPRETER_CHANGE, REINIT)


# --- interpreter version -----------------------------------------------------

ROOT = Path(__file__).resolve().parent.parent
RUNNING = "%d.%d" % sys.version_info[:2]

# (built for, run by): versions where a build for one loads and runs in the
# other, the module warning of the mismatch.  Between other versions the
# interpreters' binary interfaces part: the dynamic loader refuses the build
# (a function gone or not there yet), or it crashes.
VERSION_PAIRS = [("3.9", "3.10"), ("3.10", "3.9"), ("3.12", "3.13"), ("3.13", "3.12")]


def test_no_version_warning_when_built_for_the_running_version(so_path):
    result = run_script(
        "no_version_warning_main",
        so_path=so_path,
    )
    assert result == {"warnings": [], "keys": LOADED_KEYS}


@pytest.fixture(scope="session")
def pythons():
    """The supported interpreters found: {"3.X": path}."""
    proc = subprocess.run(
        ["bash", str(ROOT / "tools" / "pythons.sh"), "--list"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    return dict(line.split(" ", 1) for line in proc.stdout.splitlines() if " " in line)


@pytest.fixture(scope="session")
def module_built_for(tmp_path_factory, pythons, errors):
    """module_built_for("3.X"): the compiled module for CPython 3.X, built (by
    that interpreter's pip, in a directory of its own) at most once a session."""
    built = {RUNNING: errors.__file__}
    failed = {}

    def build(version):
        if version in failed:
            pytest.fail(failed[version])
        if version not in built:
            out = tmp_path_factory.mktemp("build-" + version)
            command = [pythons[version], "-m", "pip", "wheel", "--no-deps", "-w", "wheels"]
            with build_slot():
                proc = subprocess.run(
                    command + [str(ROOT)],
                    cwd=str(out),
                    env=build_env(SKBUILD_BUILD_DIR=str(out / "build")),
                    capture_output=True,
                    text=True,
                    timeout=900,
                )
            wheels = sorted((out / "wheels").glob("*.whl"))
            if proc.returncode != 0 or len(wheels) != 1:
                failed[version] = "no build for %s: %s\n%s\n%s" % (
                    version,
                    [wheel.name for wheel in wheels],
                    proc.stdout[-3000:],
                    proc.stderr[-3000:],
                )
                pytest.fail(failed[version])
            with zipfile.ZipFile(str(wheels[0])) as archive:
                members = [
                    name
                    for name in archive.namelist()
                    if name.startswith("velmo/__internal/connectors/errors.")
                    and not name.endswith(".pyi")
                ]
                assert len(members) == 1, members
                target = out / Path(members[0]).name
                target.write_bytes(archive.read(members[0]))
            built[version] = str(target)
        return built[version]

    return build


@pytest.mark.parametrize("action", ["always", "error"])
@pytest.mark.parametrize(
    "built, running",
    # The cases of one build share it (module_built_for), in one worker of a
    # parallel run.
    [
        pytest.param(built, running, marks=pytest.mark.xdist_group("loading-build-" + built))
        for built, running in VERSION_PAIRS
    ],
)
def test_version_mismatch(make_tree, pythons, module_built_for, built, running, action):
    missing = [version for version in (built, running) if version not in pythons]
    if missing:
        pytest.skip("no CPython %s found by tools/pythons.sh" % " or ".join(missing))
    python = pythons[running]
    suffix = run_python(
        "import importlib.machinery; print(importlib.machinery.EXTENSION_SUFFIXES[0])",
        python=python,
    ).stdout.strip()
    tree, copied = make_tree(
        {EXCEPTIONS_PY: EXCEPTION_CLASSES}, module=module_built_for(built), suffix=suffix
    )
    where = {"so_path": copied, "tree": tree, "python": python}
    # Whether the running interpreter takes the build at all is its decision.
    not_found = row_for(404).class_name
    probe = start_script("cross_load_main", "ignore", not_found, **where)
    if probe.returncode != 0:
        ending = probe.stderr.strip().splitlines()[-1:] or ["no message"]
        if probe.returncode < 0:
            ending = [signal.Signals(-probe.returncode).name]
        pytest.skip(
            "CPython %s does not run a build for %s: the process ends with %s"
            % (running, built, ending[0])
        )
    refused = single_result(probe, markers=())["outcome"]
    if refused is not None:
        pytest.skip(
            "CPython %s does not load a build for %s: %s: %s"
            % (running, built, refused["type"], refused["message"])
        )

    result = run_script("cross_load_main", action, not_found, **where)
    loaded_keys = result.pop("new_module_keys") + ADDED_KEYS
    message = "compiletime version %s of module '%s' does not match runtime version %s" % (
        built,
        MODULE_NAME,
        running,
    )
    if action == "always":
        expected = {
            "warnings": [["RuntimeWarning", message]],
            "outcome": None,
            "exceptions": True,
            "keys": loaded_keys,
            "answers": ["None", ["gone"]],
        }
    else:
        expected = {
            "warnings": [],
            "outcome": {
                "type": "RuntimeWarning",
                "message": message,
                "entries": [[INIT_QUALNAME, EXCEPTIONS_IMPORT_LINE]],
            },
            "exceptions": False,
            # The check runs right after __builtins__ is bound.
            "keys": up_to_builtins(loaded_keys),
            "answers": None,
        }
    assert result == dict(expected, version=running)
