"""How the extension module loads: its definition, the create and exec steps,
the namespace they leave, and the process-wide rules of loading.

Everything that depends on the module's process-wide state runs in a fresh
interpreter; the script there prints one RESULT line of JSON for the test.
"""

import builtins
import glob
import http
import importlib
import json
import os
import shutil
import textwrap

import pytest

from conftest import INIT_QUALNAME, MODULE_NAME, run_python

PACKAGE = "velmo.__internal.connectors"

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REINIT = "Module 'errors' has already been imported. Re-initialisation is not supported."

# Keys a successful import leaves, in order: the interpreter's and the create
# step's first, then the ones the exec step binds.
LOADED_KEYS = [
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__builtins__",
    "exceptions",
    "HTTPStatus",
    "__get_error_messages",
    "__raise_request_errors_if_present",
    "__test__",
]
# What a fresh module object holds before the create step copies anything.
NEW_MODULE_KEYS = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]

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

# A stand-in for the sibling module: just the classes the status check reads.
EXCEPTION_CLASSES = """
class VelmoError(Exception):
    pass

class BadRequest(VelmoError):
    pass

class Unauthorized(VelmoError):
    pass

class Forbidden(VelmoError):
    pass

class NotFound(VelmoError):
    pass

class UnkownServerError(VelmoError):
    pass
"""

EXCEPTIONS_PY = "velmo/__internal/connectors/exceptions.py"
CONNECTORS_INIT = "velmo/__internal/connectors/__init__.py"


def run_script(code, *, so_path, tree=None, python=None):
    """Run PRELUDE + code in a fresh interpreter and return its RESULT values."""
    env = {"VELMO_SO": str(so_path), "PYTHONPATH": str(tree) if tree else ""}
    if tree:
        env["VELMO_TREE"] = str(tree)
    proc = run_python(PRELUDE + textwrap.dedent(code), env=env, python=python)
    details = "exit status %s\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode,
        proc.stdout,
        proc.stderr,
    )
    assert proc.returncode == 0, details
    results = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(results) == 1, details
    return json.loads(results[0][len("RESULT ") :])


@pytest.fixture(scope="module")
def so_path(errors):
    return errors.__file__


@pytest.fixture
def make_tree(tmp_path, so_path):
    """Build velmo/__internal/connectors around a copy of the compiled module.

    `files` maps paths relative to the tree root to their text; the three
    package __init__ files are empty unless given. There is no exceptions.py
    unless one is given. Returns (tree root, path of the copied module).
    """

    def build(files=None):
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
        copied = root / "velmo/__internal/connectors" / os.path.basename(so_path)
        shutil.copy(so_path, copied)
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
    partial = LOADED_KEYS[: LOADED_KEYS.index("__builtins__") + 1]
    assert result == {
        "file": True,
        "nested": True,
        "rerun": True,
        "nested_keys": partial,
        "rerun_keys": partial,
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

SUBINTERPRETER = """
    import _xxsubinterpreters as interpreters

    def import_in_main():
        try:
            __import__(NAME)
        except BaseException as exc:
            return failure(exc)
        return "loaded"

    def import_in_sub():
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import " + NAME)
        except interpreters.RunFailedError as exc:
            return str(exc)
        return "loaded"
"""

SUB_REFUSED = "%s: %s" % (ImportError, INTERPRETER_CHANGE)


def test_subinterpreter_refused_after_main_load(so_path):
    result = run_script(
        SUBINTERPRETER
        + """
    report(main=import_in_main(), sub=import_in_sub())
    """,
        so_path=so_path,
    )
    assert result == {"main": "loaded", "sub": SUB_REFUSED}


def test_subinterpreter_refused_after_failed_main_load(make_tree):
    tree, copied = make_tree()
    result = run_script(
        SUBINTERPRETER
        + """
    report(main=import_in_main(), sub=import_in_sub())
    """,
        so_path=copied,
        tree=tree,
    )
    assert result == {
        "main": {
            "type": "ImportError",
            "message": "cannot import name exceptions",
            "entries": [[INIT_QUALNAME, 1]],
        },
        "sub": SUB_REFUSED,
    }


def test_main_refused_after_subinterpreter_load(so_path):
    # The interpreter recorded is the first one to load, not the main one.
    result = run_script(
        SUBINTERPRETER
        + """
    report(sub=import_in_sub(), main=import_in_main())
    """,
        so_path=so_path,
    )
    assert result == {
        "sub": "loaded",
        "main": {"type": "ImportError", "message": INTERPRETER_CHANGE, "entries": []},
    }


# --- interpreter version -----------------------------------------------------


def test_no_version_warning_on_38(so_path):
    result = run_script(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import velmo.__internal.connectors.errors as errors
        report(warnings=[[w.category.__name__, str(w.message)] for w in caught],
               version=list(sys.version_info[:2]), keys=list(vars(errors)))
        """,
        so_path=so_path,
    )
    assert result == {"warnings": [], "version": [3, 8], "keys": LOADED_KEYS}


PYTHON39 = sorted(glob.glob("/root/.pyenv/versions/3.9.*/bin/python3.9"))

LOAD_ON_39 = """
    import importlib.machinery, importlib.util, warnings
    import velmo.__internal.connectors.exceptions as exceptions
    loader = importlib.machinery.ExtensionFileLoader(NAME, PATH)
    spec = importlib.util.spec_from_file_location(NAME, PATH, loader=loader)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter({action!r})
        module = importlib.util.module_from_spec(spec)
        try:
            loader.exec_module(module)
        except BaseException as exc:
            outcome = failure(exc)
        else:
            outcome = None
    report(
        version=list(sys.version_info[:2]),
        warnings=[[w.category.__name__, str(w.message)] for w in caught],
        outcome=outcome,
        exceptions=vars(module).get("exceptions") is exceptions,
        keys=list(vars(module)),
    )
"""

MISMATCH = (
    "compiletime version 3.8 of module 'velmo.__internal.connectors.errors' "
    "does not match runtime version 3.9"
)


@pytest.fixture
def tree39(tmp_path, so_path):
    """The installed package's Python files for 3.9, and the 3.8-built module."""
    if not PYTHON39:
        pytest.skip("no Python 3.9 under /root/.pyenv/versions")
    package = os.path.dirname(importlib.import_module("velmo").__file__)
    root = tmp_path / "tree39"
    shutil.copytree(package, root / "velmo", ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    return root


@pytest.mark.parametrize("action", ["always", "error"])
def test_version_mismatch_on_39(tree39, so_path, action):
    result = run_script(
        LOAD_ON_39.format(action=action), so_path=so_path, tree=tree39, python=PYTHON39[-1]
    )
    assert result["version"] == [3, 9]
    if action == "always":
        assert result["warnings"] == [["RuntimeWarning", MISMATCH]]
        assert result["outcome"] is None
        assert result["exceptions"] is True
        assert result["keys"] == LOADED_KEYS
    else:
        assert result["warnings"] == []
        assert result["outcome"] == {
            "type": "RuntimeWarning",
            "message": MISMATCH,
            "entries": [[INIT_QUALNAME, 1]],
        }
        # The check runs right after __builtins__ is set.
        assert result["keys"] == LOADED_KEYS[: LOADED_KEYS.index("__builtins__") + 1]
