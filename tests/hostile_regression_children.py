"""What test_hostile_regressions runs in its child processes.

Each *_main runs in a fresh interpreter (started with the debug allocator)
and prints one line, "RESULT " and its values as JSON.  The module and a
fresh pure-Python twin are loaded only by the cases that use them: the load
under another name must find nothing loaded.
"""

import functools
import gc
import importlib
import importlib.util
import json
import os
import sys
import types

from support import FALLBACK_ROW, MODULE_NAME, REFERENCE_PATH, SOURCE_PATH, churn, stand_in_members

_SHORT = {"__get_error_messages": "get", "__raise_request_errors_if_present": "raise"}


@functools.lru_cache(maxsize=None)
def modules():
    """(compiled, twin, {module: its functions' file name})."""
    compiled = importlib.import_module(MODULE_NAME)
    spec = importlib.util.spec_from_file_location("_regression_twin", REFERENCE_PATH)
    reference = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reference)
    return compiled, reference, {compiled: SOURCE_PATH, reference: REFERENCE_PATH}


def functions(module):
    return (
        getattr(module, "__get_error_messages"),
        getattr(module, "__raise_request_errors_if_present"),
    )


# This file's own frames, left out where a traceback's other entries are reported.
_THIS_FILE = functions.__code__.co_filename


def outcome(module, call, *args):
    """["result", repr] or ["raised", type name, text, entries], the entries
    being [short name, line] of the module's frames."""
    files = modules()[2]
    try:
        value = call(*args)
    except BaseException as exc:
        found = []
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == files[module]:
                name = code.co_name.rpartition(".")[2]
                found.append([_SHORT.get(name, name), tb.tb_lineno])
            tb = tb.tb_next
        return ["raised", type(exc).__name__, str(exc), found]
    return ["result", repr(value)]


def report(**values):
    print("RESULT " + json.dumps(values), flush=True)


def report_both(case):
    """Runs case(module) under the twin, then the module; reports both."""
    compiled, reference, _ = modules()
    outcomes = {}
    for name, module in (("reference", reference), ("compiled", compiled)):
        outcomes[name] = case(module)
        gc.collect()
        churn()
    report(**outcomes)


# --- the call slot with a keyword dict a finalizer changes ---------------------

KEYWORD_CHANGES = {
    "emptied": lambda kw: kw.clear(),
    "grown": lambda kw: kw.update(("z%02d" % i, i) for i in range(50)),
}


def keyword_dict_changed_main(change_name):
    get = functions(modules()[0])[0]
    kw = {}
    changing = KEYWORD_CHANGES[change_name]

    def fill():
        kw.clear()
        kw["response_data"] = 0
        kw.update(("k%02d" % i, i) for i in range(24))

    def change():
        changing(kw)

    def binding_error(**kwargs):
        try:
            get.__call__(**kwargs)
        except TypeError as exc:
            return str(exc)
        return "no error"

    # What a call reports that copied the dict before or after the change.
    fill()
    consistent = {binding_error(**kw)}
    change()
    consistent.add(binding_error(**kw))

    state = {"in_call": False}
    during = []

    class Garbage:
        def __del__(self):
            during.append(state["in_call"])
            change()

    seen = []
    for threshold in range(1, 8):
        fill()
        gc.collect()
        gc.set_threshold(threshold)
        g = Garbage()
        g.cycle = g
        del g
        state["in_call"] = True
        try:
            get.__call__(**kw)
        except TypeError as exc:
            seen.append(str(exc))
        else:
            seen.append("no error")
        finally:
            state["in_call"] = False
            gc.set_threshold(700)
        gc.collect()
    report(consistent=sorted(consistent), seen=seen, during=during)


# --- arguments the caller drops while the call runs -------------------------------

# Each case calls a functools.partial whose hook replaces the partial's
# state, dropping the only other reference to the arguments it passed.


def _body_of_the_extraction(module):
    get, raise_ = functions(module)

    class Body(dict):
        def __contains__(self, key):
            p.__setstate__((get, (), {}, None))
            churn()
            return False

    p = functools.partial(get, Body(a=["x"], b=["y"]))
    return outcome(module, p)


def _body_of_the_status_check(module):
    get, raise_ = functions(module)

    class Body(dict):
        def __contains__(self, key):
            p.__setstate__((raise_, (), {}, None))
            churn()
            return False

    p = functools.partial(raise_, 400, Body(a=["x"], b=["y"]))
    return outcome(module, p)


def _status_of_the_status_check(module):
    get, raise_ = functions(module)

    class Status:
        __hash__ = None

        def __eq__(self, other):
            p.__setstate__((raise_, (), {}, None))
            churn()
            return False

    p = functools.partial(raise_, Status(), {"a": ["x"]})
    return outcome(module, p)


DROPPED_ARGUMENTS = {
    "body-of-the-extraction": _body_of_the_extraction,
    "body-of-the-status-check": _body_of_the_status_check,
    "status-of-the-status-check": _status_of_the_status_check,
}


def dropped_arguments_main(case):
    report_both(DROPPED_ARGUMENTS[case])


# --- member reads after the interpreter's type tags restart -------------------------

_TAG_CALLS = [(200, None), (201, None), (404, {"a": ["b"]}), (400, {"a": ["b"]})]


def _make_status(mode, ok):
    import enum

    # Every member the rows read; the fallback row's is `ok`.
    members = list(stand_in_members({FALLBACK_ROW.member: ok}).items())
    if mode == "enum":
        return enum.IntEnum("Status", members)
    # Numbers made from text: objects no one else holds, freed with the class.
    return type("Status", (), {name: int(str(value)) for name, value in members})


def _retag():
    stack = [object]
    while stack:
        cls = stack.pop()
        getattr(cls, "_absent_attribute", None)
        stack.extend(type.__subclasses__(cls))


def tag_rounds_main(mode):
    """Each round makes the status class anew (or changes the one it has),
    then resets the type tags and walks every class so that they are handed
    out again in the same order: the class then carries the tag its
    predecessor had in the round before."""
    compiled, reference, _ = modules()
    raise_ = functions(compiled)[1]
    twin_raise = functions(reference)[1]

    def bind(status):
        vars(compiled)["HTTPStatus"] = status
        vars(reference)["HTTPStatus"] = status

    status = _make_status(mode, 200)
    rounds = []
    for number in range(6):
        ok = 200 + number % 2
        if mode == "attribute":
            setattr(status, FALLBACK_ROW.member, ok)
        else:
            bind(None)
            del status
            gc.collect()
            churn()
            status = _make_status(mode, ok)
        bind(status)
        sys._clear_type_cache()
        _retag()
        compiled_round = [outcome(compiled, raise_, *args) for args in _TAG_CALLS]
        reference_round = [outcome(reference, twin_raise, *args) for args in _TAG_CALLS]
        rounds.append([compiled_round, reference_round])
    report(rounds=rounds)


# --- a class-dict key whose comparison swaps the metaclass --------------------------

# Member values by name, of every member the rows read.
_MEMBER_VALUES = stand_in_members()


def metaclass_swap_main(target, where):
    """The members come from the metaclass's __getattr__, so which metaclass
    answers shows in the result; a key colliding with `target`, in the
    class's or the metaclass's dict (`where`), gives the class another
    metaclass the first time it is compared and frees the old one."""

    def case(module):
        raise_ = functions(module)[1]
        state = {"armed": False}

        class OtherMeta(type):
            def __getattr__(cls, name):
                if name in _MEMBER_VALUES:
                    return _MEMBER_VALUES[name] + 1
                raise AttributeError(name)

        class Collide:
            def __hash__(self):
                return hash(target)

            def __eq__(self, other):
                if state["armed"]:
                    state["armed"] = False
                    state["status"].__class__ = OtherMeta
                    gc.collect()
                    churn()
                return False

        def build():
            def members(cls, name):
                if name in _MEMBER_VALUES:
                    return _MEMBER_VALUES[name]
                raise AttributeError(name)

            meta_ns, class_ns = {"__getattr__": members}, {}
            (meta_ns if where == "metaclass" else class_ns)[Collide()] = 1
            return type("Meta", (type,), meta_ns)("Status", (), class_ns)

        seen = []
        for args in [(404, {"a": ["b"]}), (200, None), (201, None), (400, {"a": ["b"]})]:
            status = build()
            gc.collect()
            state["status"] = status
            vars(module)["HTTPStatus"] = status
            state["armed"] = True
            seen.append(outcome(module, raise_, *args))
            seen.append(outcome(module, raise_, *args))
            del status
        return seen

    report_both(case)


def metaclass_freed_main():
    """The checks that let a read of the fallback row's member be kept are
    lookups; here their keys' comparisons reset the type tags, swap the
    metaclass, then free the old one and make a new one (with that member of
    its own) where it was."""
    compiled, reference, _ = modules()

    def hook(cls, name):
        raise AttributeError(name)

    class Other(type):
        __getattr__ = hook

    def make_new():
        namespace = {"__getattr__": hook, FALLBACK_ROW.member: property(lambda cls: 201)}
        new = type("New", (type,), namespace)
        getattr(new, "_absent_attribute", None)
        return new

    state = {"armed": False, "class_compares": 0}

    class Collide:
        def __init__(self, name, where):
            self.name, self.where = name, where

        def __hash__(self):
            return hash(self.name)

        def __eq__(self, other):
            if not state["armed"]:
                return False
            if self.where == "class":
                state["class_compares"] += 1
                if state["class_compares"] == 1:
                    sys._clear_type_cache()
                elif state["class_compares"] == 2:
                    state["armed"] = False
                    gc.collect()
                    state["status"].__class__ = make_new()
            elif state["class_compares"] == 1 and self.name == "__getattribute__":
                state["status"].__class__ = Other
            return False

    def build():
        meta_ns = {
            Collide("__getattribute__", "metaclass"): 1,
            Collide(FALLBACK_ROW.member, "metaclass"): 1,
            "__getattr__": hook,
        }
        class_ns = {Collide(FALLBACK_ROW.member, "class"): 1, **_MEMBER_VALUES}
        return type("Meta", (type,), meta_ns)("Status", (), class_ns)

    raise_ = functions(compiled)[1]
    status = build()
    gc.collect()
    state["status"] = status
    vars(compiled)["HTTPStatus"] = status
    state["armed"] = True
    first = outcome(compiled, raise_, 200, None)
    state["armed"] = False
    vars(reference)["HTTPStatus"] = status
    report(
        first=first,
        compiled=outcome(compiled, raise_, 200, None),
        reference=outcome(reference, functions(reference)[1], 200, None),
    )


# --- the traceback entry made while the failure is pending -------------------------


def colliding_builtins_key_main(comparison_raises):
    """The entry's frame reads the namespace's __builtins__, which compares
    the colliding key first and so runs its __eq__ (False, or raising)."""
    compiled = modules()[0]
    get = functions(compiled)[0]
    ns = vars(compiled)
    try:
        "error" in None  # noqa: B015 (the interpreter's own text is wanted)
    except TypeError as exc:
        expected = str(exc)

    state = {"armed": False}

    class Collide:
        def __hash__(self):
            return hash("__builtins__")

        def __eq__(self, other):
            if state["armed"] and comparison_raises:
                raise ValueError("compare")
            return False

    # The key comes first in the probe for "__builtins__".
    builtins_module = ns.pop("__builtins__")
    ns[Collide()] = 1
    ns["__builtins__"] = builtins_module
    state["armed"] = True
    try:
        types.FunctionType(compile("0", "<probe>", "eval"), ns)()
    except ValueError:
        frame_made = False
    else:
        frame_made = True
    try:
        get(None)
    except BaseException as exc:
        entries = []
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename not in ("<string>", _THIS_FILE):
                entries.append([code.co_name, code.co_filename, tb.tb_lineno])
            tb = tb.tb_next
        report(
            expected=expected,
            type=type(exc).__name__,
            text=str(exc),
            context=repr(exc.__context__),
            entries=entries,
            frame_made=frame_made,
        )


# --- a failed load under another name -------------------------------------------------


def load_under_alias_then_canonical_main(name, failure, occupied):
    """Loads the copy in VELMO_SO as connectors_alias.errors (it fails: its
    exceptions module raises or is missing), then imports `name`."""
    path, tree = os.environ["VELMO_SO"], os.environ["VELMO_TREE"]
    import velmo.__internal.connectors as connectors

    assert connectors.__file__.startswith(tree), connectors.__file__
    # The loader looks for PyInit_<last part>; the alias's parent stands for
    # the real package, so the relative import looks for exceptions there.
    sys.modules["connectors_alias"] = connectors
    occupant = object() if occupied else None
    if occupant is not None:
        sys.modules[name] = occupant
    spec = importlib.util.spec_from_file_location("connectors_alias.errors", path)
    alias = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(alias)
    except BaseException as exc:
        failed = [type(exc).__name__, str(exc)]
    else:
        failed = None
    entry = sys.modules.get(name)
    if occupant is not None and entry is occupant:
        registered = "occupant"
    else:
        registered = "failed module" if entry is alias else repr(entry)
    if occupant is not None:
        del sys.modules[name]
    if failure == "missing":
        exceptions_path = os.path.join(os.path.dirname(connectors.__file__), "exceptions.py")
        with open(exceptions_path, "w") as f:
            f.write(os.environ["VELMO_EXCEPTIONS"])
        importlib.invalidate_caches()
    try:
        errors = importlib.import_module(name)
        get = getattr(errors, "__get_error_messages")
        raise_ = getattr(errors, "__raise_request_errors_if_present")
        try:
            raise_(404, {"a": ["b"]})
        except Exception as exc:
            later = [errors.__name__, get({"x": ["y"]}), type(exc).__name__] + list(exc.args)
        else:
            later = ["nothing raised"]
    except Exception as exc:
        later = ["failed", type(exc).__name__, str(exc)]
    report(failed=failed, registered=registered, later=later)


def second_life_main():
    """What the embedding program checks in each interpreter life."""
    module = importlib.import_module(MODULE_NAME)
    raise_ = getattr(module, "__raise_request_errors_if_present")
    get = getattr(module, "__get_error_messages")
    print("status 200:", repr(raise_(200, {})))
    try:
        raise_(404, {"a": ["b"]})
    except Exception as exc:
        print("status 404:", type(exc).__name__, repr(exc.error_value))
    print("messages:", repr(get({"x": ["y"]})))
