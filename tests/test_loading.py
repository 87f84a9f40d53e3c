"""How the extension module loads: its definition, the create and exec steps,
the namespace they leave, and the process-wide rules of loading.

Everything that depends on the module's process-wide state runs in a fresh
interpreter; the script there prints one RESULT line of JSON for the test.
"""

import builtins
import http
import importlib
import json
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

from conftest import EXCEPTION_CLASSES, INIT_QUALNAME, MODULE_NAME, run_python
from support import INTERPRETER_CHANGE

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


# Common head of every child script: the module's paths come in through the
# environment, failures are reduced to (type, text, module traceback entries).
PRELUDE = r'''
import ctypes, json, os, sys

NAME = "velmo.__internal.connectors.errors"
SOURCE_PATH = "velmo/__internal/connectors/errors"
PATH = os.environ.get("VELMO_SO")
TREE = os.environ.get("VELMO_TREE")


def entries(exc):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_PATH:
            found.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return found


def failure(exc):
    return {"type": type(exc).__name__, "message": str(exc), "entries": entries(exc)}


def report(**values):
    print("RESULT " + json.dumps(values))


class ModuleDefBase(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                ("m_copy", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    _fields_ = [("m_base", ModuleDefBase), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.c_void_p),
                ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
                ("m_free", ctypes.c_void_p)]


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class MethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]


def definition_address():
    # PyDLL keeps the GIL held across the call, as the import system does.
    init = ctypes.PyDLL(PATH).PyInit_errors
    init.restype = ctypes.c_void_p
    return init()


def slots(address):
    table = ModuleDef.from_address(address).m_slots
    found = []
    while True:
        slot = ModuleDefSlot.from_address(table + len(found) * ctypes.sizeof(ModuleDefSlot))
        found.append((slot.slot, slot.value))
        if slot.slot == 0:
            return found


def create_step():
    """The definition's create slot, callable as create(spec)."""
    value = dict(slots(definition_address()))[1]
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p)
    create = proto(value)
    return lambda spec: create(spec, None)


if TREE:
    # The copied package must win over the installed one.
    import velmo
    if not velmo.__file__.startswith(os.path.join(TREE, "velmo") + os.sep):
        raise SystemExit("velmo taken from " + velmo.__file__ + ", not from " + TREE)
'''


EXCEPTIONS_PY = "velmo/__internal/connectors/exceptions.py"
CONNECTORS_INIT = "velmo/__internal/connectors/__init__.py"


def start_script(code, *, so_path, tree=None, python=None):
    """Run PRELUDE + code in a fresh interpreter; the CompletedProcess."""
    env = {"VELMO_SO": str(so_path), "PYTHONPATH": str(tree) if tree else ""}
    if tree:
        env["VELMO_TREE"] = str(tree)
    return run_python(PRELUDE + textwrap.dedent(code), env=env, python=python)


def result_of(proc):
    """The RESULT values of a script that ended well."""
    details = "exit status %s\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode,
        proc.stdout,
        proc.stderr,
    )
    assert proc.returncode == 0, details
    results = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(results) == 1, details
    return json.loads(results[0][len("RESULT ") :])


def run_script(code, **where):
    """Run PRELUDE + code in a fresh interpreter and return its RESULT values."""
    return result_of(start_script(code, **where))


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


def test_definition_table(so_path):
    result = run_script(
        """
        first = definition_address()
        definition = ModuleDef.from_address(first)
        methods = MethodDef.from_address(definition.m_methods) if definition.m_methods else None
        module_def_type = ctypes.addressof(
            ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
        report(
            same_on_second_call=definition_address() == first,
            is_module_def=definition.m_base.ob_type == module_def_type,
            name=definition.m_name.decode(),
            doc=definition.m_doc,
            size=definition.m_size,
            methods_terminator_only=(
                methods is not None and methods.ml_name is None and not methods.ml_meth),
            slots=[[slot, bool(value)] for slot, value in slots(first)],
            distinct_steps=len({value for slot, value in slots(first) if slot}) == 2,
            hooks=[definition.m_traverse, definition.m_clear, definition.m_free],
        )
        """,
        so_path=so_path,
    )
    assert result == {
        "same_on_second_call": True,
        "is_module_def": True,
        "name": "errors",
        "doc": None,
        "size": 0,
        "methods_terminator_only": True,
        "slots": [[1, True], [2, True], [0, False]],
        "distinct_steps": True,
        "hooks": [None, None, None],
    }


# --- the namespace after a load --------------------------------------------


def test_namespace_key_order_after_import(so_path):
    result = run_script(
        """
        import velmo.__internal.connectors.errors as errors
        report(keys=list(vars(errors)))
        """,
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

# Each case builds `spec` (PATH is the compiled file), runs the create step
# directly ("slot") or through the interpreter's extension loader ("imp"),
# and expects the new namespace as (key, repr) pairs or a failure type.
SPEC_CASES = [
    pytest.param(
        "slot",
        """
        spec.name = "pkg.mod"; spec.loader = Loader(); spec.origin = PATH
        spec.parent = "pkg"; spec.submodule_search_locations = ["/loc"]
        """,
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
        """
        spec.name = "pkg.mod"; spec.loader = Loader(); spec.origin = PATH
        spec.parent = "pkg"; spec.submodule_search_locations = None
        """,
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
        """
        spec.name = "pkg.mod"; spec.submodule_search_locations = []
        """,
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
        """
        spec.name = "pkg.mod"; spec.loader = Loader(); spec.origin = None
        spec.parent = None
        """,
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
        """
        spec.name = "pkg.mod"
        """,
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
        """
        class Missing(AttributeError):
            pass
        class Spec:
            name = "pkg.mod"
            loader = property(lambda self: Loader())
            @property
            def origin(self):
                raise Missing("origin")
        spec = Spec()
        """,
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
        """
        class Spec:
            name = "pkg.mod"
            @property
            def parent(self):
                raise LookupError("parent")
        spec = Spec()
        """,
        "LookupError",
        id="other-error-fails",
    ),
    pytest.param("slot", "", "AttributeError", id="no-name-fails"),
    pytest.param(
        "imp",
        """
        spec.name = NAME; spec.origin = PATH; spec.parent = "velmo.__internal.connectors"
        spec.submodule_search_locations = None
        """,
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
        """
        spec.name = NAME; spec.origin = PATH; spec.loader = Loader()
        spec.submodule_search_locations = ["/loc"]
        """,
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
    code = (
        "import _imp\n"
        "class Loader:\n"
        "    def __repr__(self):\n"
        "        return '<loader>'\n"
        "class Spec:\n"
        "    pass\n"
        "spec = Spec()\n"
        + textwrap.dedent(setup)
        + "\ncreate = create_step() if %r == 'slot' else _imp.create_dynamic\n"
        "try:\n"
        "    module = create(spec)\n"
        "except Exception as exc:\n"
        "    report(failure=type(exc).__name__, loaded=NAME in sys.modules)\n"
        "else:\n"
        "    report(items=[[k, 'PATH' if v == PATH else repr(v)]\n"
        "                  for k, v in vars(module).items()],\n"
        "           is_module=type(module).__name__ == 'module', loaded=NAME in sys.modules)\n"
    ) % via
    result = run_script(code, so_path=so_path)
    assert result["loaded"] is False
    if isinstance(expected, str):
        assert result == {"failure": expected, "loaded": False}
    else:
        assert result["is_module"] is True
        assert [tuple(item) for item in result["items"]] == expected


def test_create_step_returns_held_module(so_path):
    result = run_script(
        """
        import _imp
        import velmo.__internal.connectors.errors as errors
        before = dict(vars(errors))

        class Spec:
            name = "other.errors"
            origin = PATH

        report(
            slot=create_step()(object()) is errors,
            imp=_imp.create_dynamic(Spec()) is errors,
            unchanged=[k for k in before if vars(errors).get(k) is not before[k]],
            keys=list(vars(errors)),
        )
        """,
        so_path=so_path,
    )
    assert result == {"slot": True, "imp": True, "unchanged": [], "keys": LOADED_KEYS}


# --- loading again in one process --------------------------------------------

AGAIN = {
    "reimport": "del sys.modules[NAME]\nsecond = importlib.import_module(NAME)",
    "reload": "second = importlib.reload(first)",
}


@pytest.mark.parametrize("how", sorted(AGAIN))
def test_second_load_leaves_bindings(so_path, how):
    result = run_script(
        """
        import importlib
        first = importlib.import_module(NAME)
        namespace = vars(first)
        functions = [namespace["__get_error_messages"],
                     namespace["__raise_request_errors_if_present"]]
        # Bindings a rerun of the body would put back.
        namespace["exceptions"] = "rebound exceptions"
        namespace["HTTPStatus"] = "rebound HTTPStatus"
        del namespace["__test__"]
        """
        + textwrap.dedent(AGAIN[how]).replace("\n", "\n        ")
        + """
        report(
            same=second is first,
            registered=sys.modules[NAME] is first,
            exceptions=namespace["exceptions"],
            http_status=namespace["HTTPStatus"],
            test_bound="__test__" in namespace,
            same_functions=[namespace[f.__name__] is f for f in functions],
        )
        """,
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
        """
        import importlib, types
        errors = importlib.import_module(NAME)
        before = dict(vars(errors))
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        other = types.ModuleType(NAME)
        try:
            status = exec_def(other, definition_address())
        except BaseException as exc:
            outcome = failure(exc)
        else:
            outcome = {"returned": status}
        # The held module must still be the one handed back on a new import.
        del sys.modules[NAME]
        again = importlib.import_module(NAME)
        report(
            outcome=outcome,
            other_keys=list(vars(other)),
            held=again is errors,
            changed=[k for k in before if k != "__spec__" and vars(errors).get(k) is not before[k]],
            keys=list(vars(errors)),
        )
        """,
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
    pytest.param({}, "ImportError", "cannot import name exceptions", 1, id="no-exceptions-module"),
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
        1,
        id="exceptions-only-in-module-table",
    ),
    pytest.param(
        {EXCEPTIONS_PY: "raise LookupError('exceptions broke')\n"},
        "LookupError",
        "exceptions broke",
        1,
        id="exceptions-raises",
    ),
    pytest.param(
        {EXCEPTIONS_PY: "raise AttributeError('inside exceptions')\n"},
        "AttributeError",
        "inside exceptions",
        1,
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
        2,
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
        2,
        id="http-other-error",
    ),
]


@pytest.mark.parametrize("files, exc_type, message, line", FAILING_TREES)
def test_failed_load(make_tree, files, exc_type, message, line):
    tree, copied = make_tree(files)
    result = run_script(
        """
        try:
            import velmo.__internal.connectors.errors
        except BaseException as exc:
            report(failure=failure(exc))
        else:
            report(loaded_from=velmo.__internal.connectors.errors.__file__)
        """,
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
        """
        import importlib
        try:
            importlib.import_module(NAME)
        except LookupError as exc:
            first = failure(exc)
        errors = importlib.import_module(NAME)
        exceptions = sys.modules["velmo.__internal.connectors.exceptions"]
        try:
            getattr(errors, "__raise_request_errors_if_present")(404, {"error": "gone"})
        except Exception as exc:
            raised = [type(exc).__module__, type(exc).__name__, list(exc.args)]
        else:
            raised = None
        report(
            first=first,
            file=errors.__file__ == PATH,
            keys=list(vars(errors)),
            exceptions=errors.exceptions is exceptions,
            functions_see_new_namespace=[
                getattr(errors, name).__globals__ is vars(errors)
                for name in ("__get_error_messages", "__raise_request_errors_if_present")],
            raised=raised,
        )
        """,
        so_path=copied,
        tree=tree,
    )
    assert result == {
        "first": {
            "type": "LookupError",
            "message": "first attempt",
            "entries": [[INIT_QUALNAME, 1]],
        },
        "file": True,
        "keys": LOADED_KEYS,
        "exceptions": True,
        "functions_see_new_namespace": [True, True],
        "raised": [PACKAGE + ".exceptions", "NotFound", ["gone"]],
    }


def test_package_attribute_bound_unexamined(make_tree):
    # Whatever the package yields under `exceptions` is bound as it is.
    tree, copied = make_tree({CONNECTORS_INIT: "exceptions = ('not', 'a', 'module')\n"})
    result = run_script(
        """
        import velmo.__internal.connectors.errors as errors
        report(file=errors.__file__ == PATH, exceptions=errors.exceptions, keys=list(vars(errors)))
        """,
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
        """
        import velmo.__internal.connectors.errors as errors
        exceptions = sys.modules["velmo.__internal.connectors.exceptions"]
        report(
            file=errors.__file__ == PATH,
            nested=exceptions.nested is errors,
            rerun=exceptions.rerun is errors,
            nested_keys=exceptions.nested_keys,
            rerun_keys=exceptions.rerun_keys,
            keys=list(vars(errors)),
            exceptions=errors.exceptions is exceptions,
        )
        """,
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

LOAD_UNDER_ALIAS = """
    import importlib.util
    import velmo.__internal.connectors
    # The loader looks for PyInit_<last part of the name>, so the other name
    # ends in "errors"; its parent stands for the real package, so that the
    # relative import finds `exceptions` there.
    sys.modules["connectors_alias"] = velmo.__internal.connectors
    ALIAS = "connectors_alias.errors"
    occupant = {occupant}
    if occupant is not None:
        sys.modules[NAME] = occupant
    spec = importlib.util.spec_from_file_location(ALIAS, PATH)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except BaseException as exc:
        outcome = failure(exc)
    else:
        outcome = None
    names = [getattr(module, f).__module__
             for f in ("__get_error_messages", "__raise_request_errors_if_present")
             if f in vars(module)]
    report(
        outcome=outcome,
        name=module.__name__,
        package=module.__package__,
        registered="module" if sys.modules.get(NAME) is module else repr(sys.modules.get(NAME)),
        alias_registered=ALIAS in sys.modules,
        function_modules=names,
    )
"""


@pytest.mark.parametrize(
    "occupant, registered",
    [
        ("None", "module"),
        ("'already here'", "'already here'"),
    ],
    ids=["name-free", "name-taken"],
)
def test_load_under_another_name(so_path, occupant, registered):
    result = run_script(LOAD_UNDER_ALIAS.format(occupant=occupant), so_path=so_path)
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
    result = run_script(LOAD_UNDER_ALIAS.format(occupant="None"), so_path=copied, tree=tree)
    assert result == {
        "outcome": {
            "type": "ImportError",
            "message": "cannot import name exceptions",
            "entries": [[INIT_QUALNAME, 1]],
        },
        "name": "connectors_alias.errors",
        "package": "connectors_alias",
        "registered": "None",
        "alias_registered": False,
        "function_modules": [],
    }


# --- one interpreter per process ---------------------------------------------

# Subinterpreters come in two kinds.  A legacy one shares the main
# interpreter's GIL and leaves extension modules to their own checks; an
# isolated one has a GIL of its own, and there the interpreter itself refuses
# a module that does not declare it can live in one (this module declares
# nothing), before any step of the module runs.  An interpreter that offers
# no choice makes legacy ones only.
SUBINTERPRETER = textwrap.dedent(
    r"""
    import re
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    import _imp
    # Whether a run's failure comes back as a record rather than raised.
    FAILURE_RECORDS = hasattr(interpreters, "new_config")
    # Whether the interpreter checks extension modules in subinterpreters.
    CHECKS_EXTENSIONS = hasattr(_imp, "_override_multi_interp_extensions_check")

    def new_interpreter(kind):
        # None when this interpreter makes no subinterpreter of that kind.
        if FAILURE_RECORDS:
            return interpreters.create(kind)
        if CHECKS_EXTENSIONS:
            return interpreters.create(isolated=kind == "isolated")
        # Without the check every subinterpreter is legacy; an `isolated`
        # flag, where there is one, only forbids threads and processes.
        return interpreters.create() if kind == "legacy" else None

    def import_in_main():
        try:
            __import__(NAME)
        except BaseException as exc:
            return failure(exc)
        return "loaded"

    def import_in_sub(kind, setup=""):
        # "loaded", or [type name, text] of the failure there.
        interp = new_interpreter(kind)
        code = setup + "import " + NAME
        if FAILURE_RECORDS:
            info = interpreters.run_string(interp, code)
            return "loaded" if info is None else [info.type.__name__, info.msg]
        try:
            interpreters.run_string(interp, code)
        except interpreters.RunFailedError as exc:
            # The failure comes over as text: "<class 'ImportError'>: message".
            found = re.fullmatch(r"<class '(\w+)'>: (.*)", str(exc), re.S)
            return list(found.groups()) if found else str(exc)
        return "loaded"
"""
)

SUBINTERPRETER_KINDS = ["legacy", "isolated"]
NO_SUBINTERPRETERS_OF_KIND = (
    "this interpreter makes no %s subinterpreters: it does not check extension modules "
    "in subinterpreters (each shares the main interpreter's GIL), so the module's own "
    "check answers in every one"
)


@pytest.fixture(scope="module")
def subinterpreter_kinds(so_path):
    """The kinds of subinterpreter this interpreter makes."""
    code = SUBINTERPRETER + "report(kinds=[k for k in %r if new_interpreter(k) is not None])"
    return run_script(code % SUBINTERPRETER_KINDS, so_path=so_path)["kinds"]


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
    return run_script(SUBINTERPRETER + "report(sub=import_in_sub('isolated'))", so_path=so_path)[
        "sub"
    ]


@pytest.fixture
def refusal_in_sub(request, kind):
    """How a subinterpreter of the kind refuses the module once it has been
    loaded (or failed to load) in the main interpreter."""
    if kind == "isolated":
        return request.getfixturevalue("isolated_refusal")
    return ["ImportError", INTERPRETER_CHANGE]


def test_subinterpreter_refused_after_main_load(so_path, kind, refusal_in_sub):
    result = run_script(
        SUBINTERPRETER + "report(main=import_in_main(), sub=import_in_sub(%r))" % kind,
        so_path=so_path,
    )
    assert result == {"main": "loaded", "sub": refusal_in_sub}


def test_subinterpreter_refused_after_failed_main_load(make_tree, kind, refusal_in_sub):
    tree, copied = make_tree()
    result = run_script(
        SUBINTERPRETER + "report(main=import_in_main(), sub=import_in_sub(%r))" % kind,
        so_path=copied,
        tree=tree,
    )
    assert result == {
        "main": {
            "type": "ImportError",
            "message": "cannot import name exceptions",
            "entries": [[INIT_QUALNAME, 1]],
        },
        "sub": refusal_in_sub,
    }


def test_main_refused_after_subinterpreter_load(so_path, kind, request):
    # The interpreter recorded is the first one to load, not the main one; a
    # refusal by the interpreter itself records none.
    result = run_script(
        SUBINTERPRETER + "report(sub=import_in_sub(%r), main=import_in_main())" % kind,
        so_path=so_path,
    )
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
    unchecked = "import _imp\n_imp._override_multi_interp_extensions_check(-1)\n"
    result = run_script(
        SUBINTERPRETER
        + "report(main=import_in_main(), sub=import_in_sub('isolated', %r))" % unchecked,
        so_path=so_path,
    )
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
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import velmo.__internal.connectors.errors as errors
        report(warnings=[[w.category.__name__, str(w.message)] for w in caught],
               keys=list(vars(errors)))
        """,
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
            proc = subprocess.run(
                [pythons[version], "-m", "pip", "wheel", "--no-deps", "-w", "wheels", str(ROOT)],
                cwd=str(out),
                env=dict(os.environ, SKBUILD_BUILD_DIR=str(out / "build")),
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


CROSS_LOAD = """
    import importlib.machinery, importlib.util, types, warnings
    import velmo.__internal.connectors.exceptions as exceptions
    loader = importlib.machinery.ExtensionFileLoader(NAME, PATH)
    spec = importlib.util.spec_from_file_location(NAME, PATH, loader=loader)
    module = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(%r)
        try:
            module = importlib.util.module_from_spec(spec)
            loader.exec_module(module)
        except BaseException as exc:
            outcome = failure(exc)
        else:
            outcome = None
    answers = None
    if outcome is None:
        check = getattr(module, "__raise_request_errors_if_present")
        answers = [repr(check(200, None))]
        try:
            check(404, {"error": "gone"})
        except exceptions.NotFound as exc:
            answers.append(list(exc.args))
    report(
        version="%%d.%%d" %% sys.version_info[:2],
        new_module_keys=list(vars(types.ModuleType(NAME))),
        warnings=[[w.category.__name__, str(w.message)] for w in caught],
        outcome=outcome,
        exceptions=module is not None and vars(module).get("exceptions") is exceptions,
        keys=module and list(vars(module)),
        answers=answers,
    )
"""


@pytest.mark.parametrize("action", ["always", "error"])
@pytest.mark.parametrize("built, running", VERSION_PAIRS)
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
    probe = start_script(CROSS_LOAD % "ignore", **where)
    if probe.returncode != 0:
        ending = probe.stderr.strip().splitlines()[-1:] or ["no message"]
        if probe.returncode < 0:
            ending = [signal.Signals(-probe.returncode).name]
        pytest.skip(
            "CPython %s does not run a build for %s: the process ends with %s"
            % (running, built, ending[0])
        )
    refused = result_of(probe)["outcome"]
    if refused is not None:
        pytest.skip(
            "CPython %s does not load a build for %s: %s: %s"
            % (running, built, refused["type"], refused["message"])
        )

    result = run_script(CROSS_LOAD % action, **where)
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
                "entries": [[INIT_QUALNAME, 1]],
            },
            "exceptions": False,
            # The check runs right after __builtins__ is bound.
            "keys": up_to_builtins(loaded_keys),
            "answers": None,
        }
    assert result == dict(expected, version=running)
