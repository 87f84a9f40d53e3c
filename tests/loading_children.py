"""What test_loading runs in its child processes.

The module's paths come in through the environment (VELMO_SO, the compiled
file; VELMO_TREE, a package tree on PYTHONPATH), failures are reduced to
(type, text, module traceback entries), and each *_main prints one line,
"RESULT " and its values as JSON.  Importing this file imports nothing of
the package but, with a tree, the package itself (to check that the tree's
copy wins); a child may run under another supported interpreter.
"""

import ctypes
import importlib
import json
import os
import sys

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


def raised_by_a_404(errors):
    """[module, class name, args] of what the loaded module's status check
    raises for a 404 with an error entry, or None when it raises nothing."""
    try:
        getattr(errors, "__raise_request_errors_if_present")(404, {"error": "gone"})
    except Exception as exc:
        return [type(exc).__module__, type(exc).__name__, list(exc.args)]
    return None


class ModuleDefBase(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
    ]


class ModuleDef(ctypes.Structure):
    _fields_ = [
        ("m_base", ModuleDefBase),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.c_void_p),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class MethodDef(ctypes.Structure):
    _fields_ = [
        ("ml_name", ctypes.c_char_p),
        ("ml_meth", ctypes.c_void_p),
        ("ml_flags", ctypes.c_int),
        ("ml_doc", ctypes.c_char_p),
    ]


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


# --- the module definition -------------------------------------------------


def definition_table_main():
    first = definition_address()
    definition = ModuleDef.from_address(first)
    methods = MethodDef.from_address(definition.m_methods) if definition.m_methods else None
    module_def_type = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
    report(
        same_on_second_call=definition_address() == first,
        is_module_def=definition.m_base.ob_type == module_def_type,
        name=definition.m_name.decode(),
        doc=definition.m_doc,
        size=definition.m_size,
        methods_terminator_only=(
            methods is not None and methods.ml_name is None and not methods.ml_meth
        ),
        slots=[[slot, bool(value)] for slot, value in slots(first)],
        distinct_steps=len({value for slot, value in slots(first) if slot in (1, 2)}) == 2,
        hooks=[definition.m_traverse, definition.m_clear, definition.m_free],
    )


def namespace_keys_main():
    errors = importlib.import_module(NAME)
    report(keys=list(vars(errors)))


def no_version_warning_main():
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        errors = importlib.import_module(NAME)
    report(
        warnings=[[w.category.__name__, str(w.message)] for w in caught], keys=list(vars(errors))
    )


# --- the create step ---------------------------------------------------------


class Loader:
    def __repr__(self):
        return "<loader>"


class Spec:
    pass


def _set(**attributes):
    def setup():
        spec = Spec()
        for name, value in attributes.items():
            setattr(spec, name, PATH if value is _PATH else value)
        return spec

    return setup


_PATH = object()  # stands for the compiled file's path, known in the child only


def _attribute_error_subclass_skips():
    class Missing(AttributeError):
        pass

    class MissingOrigin:
        name = "pkg.mod"
        loader = property(lambda self: Loader())

        @property
        def origin(self):
            raise Missing("origin")

    return MissingOrigin()


def _other_error_fails():
    class FailingParent:
        name = "pkg.mod"

        @property
        def parent(self):
            raise LookupError("parent")

    return FailingParent()


# Each builds the spec a case hands the create step.
SPEC_SETUPS = {
    "every-attribute": _set(
        name="pkg.mod",
        loader=Loader(),
        origin=_PATH,
        parent="pkg",
        submodule_search_locations=["/loc"],
    ),
    "search-locations-none": _set(
        name="pkg.mod", loader=Loader(), origin=_PATH, parent="pkg", submodule_search_locations=None
    ),
    "search-locations-empty-list": _set(name="pkg.mod", submodule_search_locations=[]),
    "origin-none": _set(name="pkg.mod", loader=Loader(), origin=None, parent=None),
    "name-only": _set(name="pkg.mod"),
    "attribute-error-subclass-skips": _attribute_error_subclass_skips,
    "other-error-fails": _other_error_fails,
    "no-name-fails": _set(),
    "import-system-no-loader": _set(
        name=NAME,
        origin=_PATH,
        parent="velmo.__internal.connectors",
        submodule_search_locations=None,
    ),
    "import-system-package-spec": _set(
        name=NAME, origin=_PATH, loader=Loader(), submodule_search_locations=["/loc"]
    ),
}


def create_step_main(via, setup):
    import _imp

    spec = SPEC_SETUPS[setup]()
    create = create_step() if via == "slot" else _imp.create_dynamic
    try:
        module = create(spec)
    except Exception as exc:
        report(failure=type(exc).__name__, loaded=NAME in sys.modules)
    else:
        report(
            items=[[k, "PATH" if v == PATH else repr(v)] for k, v in vars(module).items()],
            is_module=type(module).__name__ == "module",
            loaded=NAME in sys.modules,
        )


def create_step_returns_held_module_main():
    import _imp

    errors = importlib.import_module(NAME)
    before = dict(vars(errors))

    class OtherSpec:
        name = "other.errors"
        origin = PATH

    report(
        slot=create_step()(object()) is errors,
        imp=_imp.create_dynamic(OtherSpec()) is errors,
        unchanged=[k for k in before if vars(errors).get(k) is not before[k]],
        keys=list(vars(errors)),
    )


# --- loading again in one process --------------------------------------------


def _reimport(first):
    del sys.modules[NAME]
    return importlib.import_module(NAME)


AGAIN = {"reimport": _reimport, "reload": importlib.reload}


def second_load_main(how):
    first = importlib.import_module(NAME)
    namespace = vars(first)
    functions = [namespace["__get_error_messages"], namespace["__raise_request_errors_if_present"]]
    # Bindings a rerun of the body would put back.
    namespace["exceptions"] = "rebound exceptions"
    namespace["HTTPStatus"] = "rebound HTTPStatus"
    del namespace["__test__"]
    second = AGAIN[how](first)
    report(
        same=second is first,
        registered=sys.modules[NAME] is first,
        exceptions=namespace["exceptions"],
        http_status=namespace["HTTPStatus"],
        test_bound="__test__" in namespace,
        same_functions=[namespace[f.__name__] is f for f in functions],
    )


def exec_step_refuses_another_module_main():
    import types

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


# --- loads that fail ---------------------------------------------------------


def failed_load_main():
    try:
        errors = importlib.import_module(NAME)
    except BaseException as exc:
        report(failure=failure(exc))
    else:
        report(loaded_from=errors.__file__)


def retry_after_failed_load_main():
    try:
        importlib.import_module(NAME)
    except LookupError as exc:
        first = failure(exc)
    errors = importlib.import_module(NAME)
    exceptions = sys.modules["velmo.__internal.connectors.exceptions"]
    raised = raised_by_a_404(errors)
    report(
        first=first,
        file=errors.__file__ == PATH,
        keys=list(vars(errors)),
        exceptions=errors.exceptions is exceptions,
        functions_see_new_namespace=[
            getattr(errors, name).__globals__ is vars(errors)
            for name in ("__get_error_messages", "__raise_request_errors_if_present")
        ],
        raised=raised,
    )


def package_attribute_main():
    errors = importlib.import_module(NAME)
    report(file=errors.__file__ == PATH, exceptions=errors.exceptions, keys=list(vars(errors)))


def nested_import_main():
    errors = importlib.import_module(NAME)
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


# --- a spec with another name ------------------------------------------------


def alias_spec():
    """The spec that loads PATH as connectors_alias.errors, so that the import
    system enters nothing under the module's own name."""
    import importlib.util

    import velmo.__internal.connectors

    # The loader looks for PyInit_<last part of the name>, so the other name
    # ends in "errors"; its parent stands for the real package, so that the
    # relative import finds `exceptions` there.
    sys.modules["connectors_alias"] = velmo.__internal.connectors
    return importlib.util.spec_from_file_location("connectors_alias.errors", PATH)


def load_under_alias_main(occupant):
    """Loads PATH as connectors_alias.errors, with `occupant` (None: nothing)
    registered under the module's own name meanwhile."""
    import importlib.util

    spec = alias_spec()
    if occupant is not None:
        sys.modules[NAME] = occupant
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except BaseException as exc:
        outcome = failure(exc)
    else:
        outcome = None
    names = [
        getattr(module, f).__module__
        for f in ("__get_error_messages", "__raise_request_errors_if_present")
        if f in vars(module)
    ]
    report(
        outcome=outcome,
        name=module.__name__,
        package=module.__package__,
        registered="module" if sys.modules.get(NAME) is module else repr(sys.modules.get(NAME)),
        alias_registered=spec.name in sys.modules,
        function_modules=names,
    )


class CollidingName:
    """A module-table key with the module name's hash, entered before the
    module's own entry and so compared first by every lookup of the name.
    Once armed, comparing it raises KeyboardInterrupt, as an interrupt that
    arrives in its __eq__ would."""

    def __init__(self):
        self.armed = False
        self.raised = None

    def __hash__(self):
        return hash(NAME)

    def __eq__(self, other):
        if not self.armed:
            return NotImplemented
        self.raised = KeyboardInterrupt()
        raise self.raised


class NoExceptionsModule:
    """A finder that stands for a package without `exceptions`, so that the
    load fails after it registered the module; it arms `key` first."""

    def __init__(self, key):
        self.key = key

    def find_spec(self, fullname, path=None, target=None):
        if fullname != "velmo.__internal.connectors.exceptions":
            return None
        self.key.armed = True
        raise ModuleNotFoundError("No module named %r" % fullname, name=fullname)


def interrupted_take_back_main():
    """A failed load whose take-back of its module-table entry is interrupted;
    then the module imported again, once the interrupt has gone."""
    import importlib.util

    spec = alias_spec()
    key = CollidingName()
    sys.modules[key] = None
    finder = NoExceptionsModule(key)
    sys.meta_path.insert(0, finder)
    failed = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(failed)
    except BaseException as exc:
        outcome = failure(exc)
        outcome["is_the_keys"] = exc is key.raised
        outcome["context"] = failure(exc.__context__) if exc.__context__ is not None else None
        outcome["suppress_context"] = exc.__suppress_context__
    else:
        outcome = None
    key.armed = False
    sys.meta_path.remove(finder)
    del sys.modules[key]
    # The lookup that would have taken the entry back failed, so it stays:
    # the next import must not be handed the failed module.
    left_registered = sys.modules.pop(NAME, None) is failed
    errors = importlib.import_module(NAME)
    raised = raised_by_a_404(errors)
    report(
        outcome=outcome,
        left_registered=left_registered,
        fresh=errors is not failed,
        keys=list(vars(errors)),
        raised=raised,
    )


# --- one interpreter per process ---------------------------------------------


def _interpreters():
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    return interpreters


def _failure_records():
    # Whether a run's failure comes back as a record rather than raised.
    return hasattr(_interpreters(), "new_config")


def _checks_extensions():
    # Whether the interpreter checks extension modules in subinterpreters.
    import _imp

    return hasattr(_imp, "_override_multi_interp_extensions_check")


def new_interpreter(kind):
    # None when this interpreter makes no subinterpreter of that kind.
    interpreters = _interpreters()
    if _failure_records():
        return interpreters.create(kind)
    if _checks_extensions():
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


# Run in the subinterpreter before the import: the interpreter's own check off.
UNCHECKED = "import _imp\n_imp._override_multi_interp_extensions_check(-1)\n"


def import_in_sub(kind, unchecked=False):
    # "loaded", or [type name, text] of the failure there.
    import re

    interpreters = _interpreters()
    interp = new_interpreter(kind)
    code = (UNCHECKED if unchecked else "") + "import " + NAME
    if _failure_records():
        info = interpreters.run_string(interp, code)
        return "loaded" if info is None else [info.type.__name__, info.msg]
    try:
        interpreters.run_string(interp, code)
    except interpreters.RunFailedError as exc:
        # The failure comes over as text: "<class 'ImportError'>: message".
        found = re.fullmatch(r"<class '(\w+)'>: (.*)", str(exc), re.S)
        return list(found.groups()) if found else str(exc)
    return "loaded"


def subinterpreter_kinds_main(kinds):
    report(kinds=[k for k in kinds if new_interpreter(k) is not None])


def subinterpreter_main(order, kind, unchecked=False):
    """Imports in the main interpreter and a subinterpreter of `kind`, in
    `order` ("main" or "sub" first, or "sub" alone)."""
    done = {}
    for where in order:
        done[where] = import_in_main() if where == "main" else import_in_sub(kind, unchecked)
    report(**done)


# --- interpreter version -----------------------------------------------------


def cross_load_main(action, not_found):
    """Loads the build for another version under the warning `action`; a 404
    raises the class named `not_found`."""
    import importlib.machinery
    import importlib.util
    import types
    import warnings

    import velmo.__internal.connectors.exceptions as exceptions

    loader = importlib.machinery.ExtensionFileLoader(NAME, PATH)
    spec = importlib.util.spec_from_file_location(NAME, PATH, loader=loader)
    module = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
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
        except getattr(exceptions, not_found) as exc:
            answers.append(list(exc.args))
    report(
        version="%d.%d" % sys.version_info[:2],
        new_module_keys=list(vars(types.ModuleType(NAME))),
        warnings=[[w.category.__name__, str(w.message)] for w in caught],
        outcome=outcome,
        exceptions=module is not None and vars(module).get("exceptions") is exceptions,
        keys=module and list(vars(module)),
        answers=answers,
    )
