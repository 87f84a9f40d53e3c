"""Callers' code that frees, mutates or re-enters while the module works.

A finalizer that empties or grows the keyword dict of a call, a caller that
drops the arguments it lent, classes replaced behind kept member reads,
class-dict keys whose comparison swaps a metaclass, a dict rekeyed while
walked, lookups that fail while a failure is pending or fail with more than
absence, and the module's life across interpreter lives and failed loads.

Whatever can crash runs in a fresh interpreter with the debug allocator,
which fills freed memory, so that a read through a freed pointer shows as a
crash or a wrong answer.  Where the pure-Python twin can run the same case,
the compiled module must end exactly as it does.
"""

import importlib
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import (
    EXCEPTION_CLASSES,
    GET_QUALNAME,
    MODULE_NAME,
    RAISE_QUALNAME,
    REFERENCE_PATH,
    SOURCE_PATH,
    load_reference,
    module_entries,
    run_python,
    traceback_entries,
)
from support import BAD_REQUEST_LINE, KEYS_LOOP_LINE

DEBUG_ENV = {"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"}

# Head of every child script: the compiled module and a fresh twin, and
# outcome(module, call, *args): ["result", repr] or ["raised", type name,
# text, entries], the entries being [short name, line] of the module's frames.
_HEAD = r"""
import gc, importlib, importlib.util, json, sys
compiled = importlib.import_module(%(module)r)
_spec = importlib.util.spec_from_file_location("_regression_twin", %(reference)r)
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)
FILES = {compiled: %(source)r, reference: %(reference)r}
SHORT = {"__get_error_messages": "get", "__raise_request_errors_if_present": "raise"}


def functions(module):
    return (getattr(module, "__get_error_messages"),
            getattr(module, "__raise_request_errors_if_present"))


def outcome(module, call, *args):
    try:
        value = call(*args)
    except BaseException as exc:
        found = []
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == FILES[module]:
                name = code.co_name.rpartition(".")[2]
                found.append([SHORT.get(name, name), tb.tb_lineno])
            tb = tb.tb_next
        return ["raised", type(exc).__name__, str(exc), found]
    return ["result", repr(value)]


def churn():
    # Reuse freed memory, so that anything still read through it shows.
    return [[None, None] for _ in range(3000)]


def report(**values):
    print("RESULT " + json.dumps(values), flush=True)
""" % dict(module=MODULE_NAME, reference=REFERENCE_PATH, source=SOURCE_PATH)

# Tail for cases that define case(module): run it under both, twin first.
_BOTH = """
outcomes = {}
for name, module in (("reference", reference), ("compiled", compiled)):
    outcomes[name] = case(module)
    gc.collect()
    churn()
report(**outcomes)
"""


def result_of(proc):
    """The values of the RESULT line of a child that must have exited 0."""
    details = "exit status %s\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode,
        proc.stdout[-3000:],
        proc.stderr[-3000:],
    )
    assert proc.returncode == 0, details
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, details
    return json.loads(lines[0][len("RESULT ") :])


def run_child(code):
    """Run _HEAD + code in a fresh interpreter; the values of its RESULT line."""
    return result_of(run_python(_HEAD + textwrap.dedent(code), env=DEBUG_ENV))


def run_both(case):
    """Outcomes of the case's case(module) under the twin and the module."""
    return run_child(textwrap.dedent(case) + _BOTH)


# --- the call slot with a keyword dict a finalizer changes ---------------------

_CHANGES = {
    "emptied": "kw.clear()",
    "grown": "kw.update(('z%02d' % i, i) for i in range(50))",
}


@pytest.mark.parametrize("change", list(_CHANGES))
def test_keyword_dict_changed_by_a_finalizer_during_the_call(change):
    # The call slot gets the caller's own dict; a collection started by any
    # allocation of the call may run a finalizer that changes it.
    code = """
        get = functions(compiled)[0]
        kw = {}

        def fill():
            kw.clear()
            kw["response_data"] = 0
            kw.update(("k%02d" % i, i) for i in range(24))

        def change():
            CHANGE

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

        in_call = False
        during = []

        class Garbage:
            def __del__(self):
                during.append(in_call)
                change()

        seen = []
        for threshold in range(1, 8):
            fill()
            gc.collect()
            gc.set_threshold(threshold)
            g = Garbage()
            g.cycle = g
            del g
            in_call = True
            try:
                get.__call__(**kw)
            except TypeError as exc:
                seen.append(str(exc))
            else:
                seen.append("no error")
            finally:
                in_call = False
                gc.set_threshold(700)
            gc.collect()
        report(consistent=sorted(consistent), seen=seen, during=during)
    """.replace("CHANGE", _CHANGES[change])
    result = run_child(code)
    assert True in result["during"], "no finalizer ran inside a call"
    assert set(result["seen"]) <= set(result["consistent"]), result


# --- arguments the caller drops while the call runs -------------------------------

# Each case calls a functools.partial whose hook replaces the partial's
# state, dropping the only other reference to the arguments it passed.
_DROPPED_ARGUMENTS = {
    "body-of-the-extraction": """
        def case(module):
            get, raise_ = functions(module)
            class Body(dict):
                def __contains__(self, key):
                    p.__setstate__((get, (), {}, None))
                    churn()
                    return False
            p = functools.partial(get, Body(a=["x"], b=["y"]))
            return outcome(module, p)
    """,
    "body-of-the-status-check": """
        def case(module):
            get, raise_ = functions(module)
            class Body(dict):
                def __contains__(self, key):
                    p.__setstate__((raise_, (), {}, None))
                    churn()
                    return False
            p = functools.partial(raise_, 400, Body(a=["x"], b=["y"]))
            return outcome(module, p)
    """,
    "status-of-the-status-check": """
        def case(module):
            get, raise_ = functions(module)
            class Status:
                __hash__ = None
                def __eq__(self, other):
                    p.__setstate__((raise_, (), {}, None))
                    churn()
                    return False
            p = functools.partial(raise_, Status(), {"a": ["x"]})
            return outcome(module, p)
    """,
}


@pytest.mark.parametrize("case", list(_DROPPED_ARGUMENTS))
def test_arguments_dropped_by_the_caller_mid_call(case):
    outcomes = run_both("import functools\n" + textwrap.dedent(_DROPPED_ARGUMENTS[case]))
    assert outcomes["compiled"] == outcomes["reference"]
    if case == "body-of-the-extraction":
        assert outcomes["compiled"] == ["result", "'x y '"]


# --- member reads after the interpreter's type tags restart -------------------------

# Each round makes the status class anew (or changes the one it has), then
# resets the type tags and walks every class so that they are handed out
# again in the same order: the class then carries the tag its predecessor
# had in the round before.
_TAG_ROUNDS = r"""
import enum
MODE = %(mode)r
raise_ = functions(compiled)[1]
twin_raise = functions(reference)[1]
CALLS = [(200, None), (201, None), (404, {"a": ["b"]}), (400, {"a": ["b"]})]


def make(ok):
    members = [("BAD_REQUEST", 400), ("UNAUTHORIZED", 401), ("FORBIDDEN", 403),
               ("NOT_FOUND", 404), ("OK", ok)]
    if MODE == "enum":
        return enum.IntEnum("Status", members)
    # Numbers made from text: objects no one else holds, freed with the class.
    return type("Status", (), {name: int(str(value)) for name, value in members})


def retag():
    stack = [object]
    while stack:
        cls = stack.pop()
        getattr(cls, "_absent_attribute", None)
        stack.extend(type.__subclasses__(cls))


def bind(status):
    vars(compiled)["HTTPStatus"] = status
    vars(reference)["HTTPStatus"] = status


status = make(200)
rounds = []
for number in range(6):
    ok = 200 + number %% 2
    if MODE == "attribute":
        status.OK = ok
    else:
        bind(None)
        del status
        gc.collect()
        churn()
        status = make(ok)
    bind(status)
    sys._clear_type_cache()
    retag()
    compiled_round = [outcome(compiled, raise_, *args) for args in CALLS]
    reference_round = [outcome(reference, twin_raise, *args) for args in CALLS]
    rounds.append([compiled_round, reference_round])
report(rounds=rounds)
"""


@pytest.mark.parametrize("mode", ["attribute", "class", "enum"])
def test_member_reads_after_type_tags_are_handed_out_again(mode):
    rounds = run_child(_TAG_ROUNDS % dict(mode=mode))["rounds"]
    for number, (compiled_round, reference_round) in enumerate(rounds):
        assert compiled_round == reference_round, number


# --- a class-dict key whose comparison swaps the metaclass --------------------------

# The members come from the metaclass's __getattr__, so which metaclass
# answers shows in the result; a key colliding with TARGET, in the class's or
# the metaclass's dict, gives the class another metaclass the first time it
# is compared and frees the old one.
_METACLASS_SWAP = """
TARGET, WHERE = %r, %r
MEMBERS = dict(BAD_REQUEST=400, UNAUTHORIZED=401, FORBIDDEN=403, NOT_FOUND=404, OK=200)


def case(module):
    raise_ = functions(module)[1]
    state = {"armed": False}

    class OtherMeta(type):
        def __getattr__(cls, name):
            if name in MEMBERS:
                return MEMBERS[name] + 1
            raise AttributeError(name)

    class Collide:
        def __hash__(self):
            return hash(TARGET)
        def __eq__(self, other):
            if state["armed"]:
                state["armed"] = False
                state["status"].__class__ = OtherMeta
                gc.collect()
                churn()
            return False

    def build():
        def members(cls, name):
            if name in MEMBERS:
                return MEMBERS[name]
            raise AttributeError(name)
        meta_ns, class_ns = {"__getattr__": members}, {}
        (meta_ns if WHERE == "metaclass" else class_ns)[Collide()] = 1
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
"""


@pytest.mark.parametrize(
    "target, where",
    [
        ("__getattribute__", "metaclass"),
        ("__getattr__", "metaclass"),
        ("OK", "class"),
        ("NOT_FOUND", "metaclass"),
    ],
)
def test_metaclass_swapped_by_a_colliding_class_dict_key(target, where):
    outcomes = run_both(_METACLASS_SWAP % (target, where))
    assert outcomes["compiled"] == outcomes["reference"]


def test_member_kept_from_a_metaclass_freed_during_the_checks():
    # The checks that let a read of OK be kept are lookups; here their keys'
    # comparisons reset the type tags, swap the metaclass, then free the old
    # one and make a new one (with OK of its own) where it was.  What is
    # read afterwards must be what the new metaclass gives.
    code = r"""
        def hook(cls, name):
            raise AttributeError(name)

        class Other(type):
            __getattr__ = hook

        def make_new():
            new = type("New", (type,), {"__getattr__": hook, "OK": property(lambda cls: 201)})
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
            meta_ns = {Collide("__getattribute__", "metaclass"): 1,
                       Collide("OK", "metaclass"): 1, "__getattr__": hook}
            class_ns = {Collide("OK", "class"): 1, "BAD_REQUEST": 400, "UNAUTHORIZED": 401,
                        "FORBIDDEN": 403, "NOT_FOUND": 404, "OK": 200}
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
    """
    result = run_child(code)
    assert result["compiled"] == result["reference"], result


# --- an exact dict rekeyed at the same size while walked ----------------------------


def _rekeyed_body(change):
    """A body whose first value changes the body when iterated."""
    body = {}

    class Swap:
        def __iter__(self):
            change(body)
            return iter(["a-msg"])

    body.update(a=Swap(), b=["b-msg"], c=["c-msg"])
    return body


def _same_size(body):
    del body["a"]
    body["z"] = ["z-msg"]


def _grown(body):
    body["z"] = ["z-msg"]


def _python_walk_failure(body):
    """What the twin's loops over the keys raise for the same body."""
    try:
        for key in body.keys():  # noqa: SIM118 -- as the twin does
            for _ in body[key]:
                pass
    except RuntimeError as exc:
        return exc
    raise AssertionError("the interpreter's walk did not fail")


@pytest.mark.parametrize("change", [_same_size, _grown], ids=["same-size", "grown"])
@pytest.mark.parametrize("via", ["get", "raise"])
def test_dict_changed_while_walked_fails_as_iteration_does(
    get_error_messages, raise_request_errors, change, via
):
    expected = _python_walk_failure(_rekeyed_body(change))
    body = _rekeyed_body(change)
    with pytest.raises(RuntimeError) as info:
        if via == "get":
            get_error_messages(body)
        else:
            raise_request_errors(400, body)
    assert str(info.value) == str(expected)
    outer = [(RAISE_QUALNAME, BAD_REQUEST_LINE)] if via == "raise" else []
    assert module_entries(info.value) == outer + [(GET_QUALNAME, KEYS_LOOP_LINE)]


# --- the traceback entry made while the failure is pending -------------------------


@pytest.mark.parametrize("eq", ["return False", "raise ValueError('compare')"])
def test_entry_over_a_namespace_with_a_key_colliding_with_builtins(eq):
    # The entry's frame reads the namespace's __builtins__, which compares the
    # colliding key first and so runs its __eq__.  Whether a frame can be made
    # over a namespace whose lookup fails is the interpreter's call (it may
    # pass the failure on); where it cannot, the entry cannot be made and the
    # original failure goes out alone.
    code = """
        import types
        get = functions(compiled)[0]
        ns = vars(compiled)
        try:
            "error" in None
        except TypeError as exc:
            expected = str(exc)

        armed = False

        class Collide:
            def __hash__(self):
                return hash("__builtins__")
            def __eq__(self, other):
                if armed:
                    EQ
                return False

        # The key comes first in the probe for "__builtins__".
        builtins_module = ns.pop("__builtins__")
        ns[Collide()] = 1
        ns["__builtins__"] = builtins_module
        armed = True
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
                if code.co_filename != "<string>":
                    entries.append([code.co_name, code.co_filename, tb.tb_lineno])
                tb = tb.tb_next
            report(expected=expected, type=type(exc).__name__, text=str(exc),
                   context=repr(exc.__context__), entries=entries, frame_made=frame_made)
    """.replace("EQ", eq)
    result = run_child(code)
    assert (result["type"], result["text"], result["context"]) == (
        "TypeError",
        result["expected"],
        "None",
    )
    expected_entries = [[GET_QUALNAME, SOURCE_PATH, 5]] if result["frame_made"] else []
    assert result["entries"] == expected_entries


# --- a __class_getitem__ lookup that fails with more than absence -------------------


class _Interrupt(BaseException):
    pass


def _class_body(error, hook):
    """A class as body: its metaclass says it has no "error", gives the keys
    ["k"], and refuses __class_getitem__ with `error` from `hook`."""

    def refuse(cls, name):
        if name == "__class_getitem__":
            raise error(name)
        return type.__getattribute__(cls, name)

    namespace = {
        "__contains__": lambda cls, key: False,
        "keys": lambda cls: ["k"],
        hook: refuse,
    }
    return type("Meta", (type,), namespace)("Body", (), {})


@pytest.fixture(scope="module")
def twin():
    return load_reference("_regression_twin")


@pytest.mark.parametrize("hook", ["__getattr__", "__getattribute__"])
@pytest.mark.parametrize("error", [_Interrupt, ValueError, AttributeError])
def test_class_subscription_lookup_failure(get_error_messages, twin, error, hook):
    def failure(call, filename):
        with pytest.raises(BaseException) as info:
            call(_class_body(error, hook))
        exc = info.value
        lines = [line for _, line in traceback_entries(exc, filename)]
        return type(exc), str(exc), lines

    compiled = failure(get_error_messages, SOURCE_PATH)
    assert compiled == failure(getattr(twin, "__get_error_messages"), REFERENCE_PATH)
    assert compiled[0] is (TypeError if error is AttributeError else error)
    assert compiled[2] == [11]


# --- a second interpreter life in an embedding program ------------------------------

_EMBEDDER = r"""
#include <Python.h>
#include <stdio.h>

static const char script[] =
    "import velmo.__internal.connectors.errors as m\n"
    "raise_ = getattr(m, '__raise_request_errors_if_present')\n"
    "get = getattr(m, '__get_error_messages')\n"
    "print('status 200:', repr(raise_(200, {})))\n"
    "try:\n"
    "    raise_(404, {'a': ['b']})\n"
    "except Exception as exc:\n"
    "    print('status 404:', type(exc).__name__, repr(exc.error_value))\n"
    "print('messages:', repr(get({'x': ['y']})))\n";

int main(void)
{
    int status = 0;
    for (int life = 1; life <= 2; ++life) {
        Py_Initialize();
        printf("life %d\n", life);
        fflush(stdout);
        if (PyRun_SimpleString(script) != 0) {
            status = 1;
        }
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            status = 1;
        }
    }
    return status;
}
"""


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    """A program that runs the module in two interpreter lives, one after the other."""
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter has no shared libpython to embed")
    libdir = sysconfig.get_config_var("LIBDIR")
    library = sysconfig.get_config_var("LDLIBRARY")
    if not os.path.exists(os.path.join(libdir, library)):
        pytest.skip("shared libpython %s not found in %s" % (library, libdir))
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    directory = tmp_path_factory.mktemp("embedder")
    source = directory / "embedder.c"
    source.write_text(_EMBEDDER)
    program = directory / "embedder"
    version = sysconfig.get_config_var("VERSION") + (sysconfig.get_config_var("ABIFLAGS") or "")
    command = [
        compiler,
        str(source),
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


def test_module_works_in_a_second_interpreter_life(embedder):
    package_root = os.path.dirname(os.path.dirname(importlib.import_module("velmo").__file__))
    env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=package_root, **DEBUG_ENV)
    proc = subprocess.run([str(embedder)], capture_output=True, text=True, env=env, timeout=120)
    life = ["status 200: None", "status 404: NotFound 'b '", "messages: 'y '"]
    assert proc.stdout.splitlines() == ["life 1"] + life + ["life 2"] + life, proc.stderr
    assert proc.returncode == 0, proc.stderr


# --- a failed load under another name -------------------------------------------------

# The package tree around a copy of the module: exceptions.py fails the first
# time it is imported (counted in attempts.py), or is absent until written.
_FLAKY_EXCEPTIONS = (
    """
import attempts
attempts.count += 1
if attempts.count == 1:
    raise LookupError("first attempt")
"""
    + EXCEPTION_CLASSES
)

_LOAD_UNDER_ALIAS_THEN_CANONICAL = """
    import importlib, importlib.util, json, os, sys
    NAME = %(name)r
    PATH, TREE, FAILURE = os.environ["VELMO_SO"], os.environ["VELMO_TREE"], %(failure)r
    import velmo.__internal.connectors as connectors
    assert connectors.__file__.startswith(TREE), connectors.__file__
    # The loader looks for PyInit_<last part>; the alias's parent stands for
    # the real package, so the relative import looks for exceptions there.
    sys.modules["connectors_alias"] = connectors
    occupant = object() if %(occupied)r else None
    if occupant is not None:
        sys.modules[NAME] = occupant
    spec = importlib.util.spec_from_file_location("connectors_alias.errors", PATH)
    alias = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(alias)
    except BaseException as exc:
        failed = [type(exc).__name__, str(exc)]
    else:
        failed = None
    entry = sys.modules.get(NAME)
    if occupant is not None and entry is occupant:
        registered = "occupant"
    else:
        registered = "failed module" if entry is alias else repr(entry)
    if occupant is not None:
        del sys.modules[NAME]
    if FAILURE == "missing":
        with open(os.path.join(os.path.dirname(connectors.__file__), "exceptions.py"), "w") as f:
            f.write(os.environ["VELMO_EXCEPTIONS"])
        importlib.invalidate_caches()
    try:
        errors = importlib.import_module(NAME)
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
    print("RESULT " + json.dumps(dict(failed=failed, registered=registered, later=later)))
"""


@pytest.mark.parametrize("occupied", [False, True], ids=["name-free", "name-taken"])
@pytest.mark.parametrize("failure", ["raises", "missing"])
def test_failed_load_under_another_name_leaves_no_canonical_entry(
    tmp_path, errors, failure, occupied
):
    root = tmp_path / "tree"
    package = root / "velmo" / "__internal" / "connectors"
    package.mkdir(parents=True)
    for directory in (root / "velmo", root / "velmo" / "__internal", package):
        (directory / "__init__.py").write_text("")
    (root / "attempts.py").write_text("count = 0\n")
    if failure == "raises":
        (package / "exceptions.py").write_text(_FLAKY_EXCEPTIONS)
    copied = package / os.path.basename(errors.__file__)
    shutil.copy(errors.__file__, copied)
    env = dict(
        DEBUG_ENV,
        PYTHONPATH=str(root),
        VELMO_SO=str(copied),
        VELMO_TREE=str(root),
        # Imported on its first attempt: the load before it found no file.
        VELMO_EXCEPTIONS=_FLAKY_EXCEPTIONS.replace("attempts.count == 1", "False"),
    )
    code = _LOAD_UNDER_ALIAS_THEN_CANONICAL % dict(
        name=MODULE_NAME, failure=failure, occupied=occupied
    )
    result = result_of(run_python(code, env=env))
    expected_failure = (
        ["LookupError", "first attempt"]
        if failure == "raises"
        else ["ImportError", "cannot import name exceptions"]
    )
    assert result == {
        "failed": expected_failure,
        "registered": "occupant" if occupied else "None",
        "later": [MODULE_NAME, "y ", "NotFound", "b "],
    }
