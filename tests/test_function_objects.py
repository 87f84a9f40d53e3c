"""The two function objects as callers see them: attributes, introspection,
weak references, pickling and the call slot.

Both builds answer the table of attributes, introspection, weak references,
pickling and copying alike; what only the compiled function objects answer
(a type of their own, code records that describe C++ functions, the
binding's own texts, a call slot entered from C) is marked so."""

import copy
import inspect
import json
import pickle
import weakref
from collections import namedtuple

import pytest

from conftest import (
    GET_QUALNAME,
    MODULE_NAME,
    PURE_BUILD,
    RAISE_QUALNAME,
    SOURCE_PATH,
    module_entries,
    run_python,
)
from support import GET_DEF_LINE, RAISE_DEF_LINE, child_code, code_fields

Expected = namedtuple("Expected", "fixture name qualname params varnames firstlineno nlocals")

EXPECTED = {
    "get": Expected(
        fixture="get_error_messages",
        name="__get_error_messages",
        qualname=GET_QUALNAME,
        params=("response_data",),
        varnames=("response_data", "error_messages", "error_key", "error_message"),
        firstlineno=GET_DEF_LINE,
        nlocals=4,
    ),
    "raise": Expected(
        fixture="raise_request_errors",
        name="__raise_request_errors_if_present",
        qualname=RAISE_QUALNAME,
        params=("status_code", "response_data"),
        varnames=("status_code", "response_data"),
        firstlineno=RAISE_DEF_LINE,
        nlocals=2,
    ),
}


@pytest.fixture(params=sorted(EXPECTED))
def function(request):
    """(function object, what it should show) for each of the two functions."""
    expected = EXPECTED[request.param]
    return request.getfixturevalue(expected.fixture), expected


# The table of attributes: what each gives, from the function's row of
# EXPECTED.  __globals__, __annotations__, __dict__ and __reduce__ (objects
# and methods of their own) are checked below.
ATTRIBUTES = {
    "__name__": lambda expected: expected.name,
    "__qualname__": lambda expected: expected.name,
    "__module__": lambda expected: MODULE_NAME,
    "__doc__": lambda expected: None,
    "__defaults__": lambda expected: None,
    "__kwdefaults__": lambda expected: None,
    "__closure__": lambda expected: None,
    "__self__": lambda expected: None,
}


@pytest.mark.parametrize("attribute", list(ATTRIBUTES))
def test_attribute_table(function, attribute):
    func, expected = function
    value = getattr(func, attribute)
    wanted = ATTRIBUTES[attribute](expected)
    assert type(value) is type(wanted)
    assert value == wanted
    assert attribute in dir(func)


@pytest.mark.compiled_only("a function type of its own, which gives the functions their __module__")
def test_module_name_comes_from_the_type_and_can_be_set_per_function(
    get_error_messages, raise_request_errors
):
    assert type(get_error_messages).__module__ == MODULE_NAME
    get_error_messages.__module__ = "elsewhere"
    try:
        assert get_error_messages.__module__ == "elsewhere"
        assert raise_request_errors.__module__ == MODULE_NAME
    finally:
        del get_error_messages.__module__
    assert get_error_messages.__module__ == MODULE_NAME


@pytest.mark.compiled_only("read-only attributes (a plain function keeps __self__ in its __dict__)")
@pytest.mark.parametrize(
    "change",
    [lambda f: setattr(f, "__self__", f), lambda f: delattr(f, "__self__")],
    ids=["set", "delete"],
)
def test_self_cannot_be_changed(function, change):
    func, _ = function
    with pytest.raises(AttributeError):
        change(func)
    assert func.__self__ is None


def test_globals_are_the_module_namespace(function, errors):
    func, _ = function
    assert func.__globals__ is vars(errors)


def constructed_record(expected, code):
    """What the interpreter's code constructor makes of the module's inputs;
    the fields it decides itself (added flags, line table forms) differ
    between versions.  The instructions, their constants, stack size and
    line table are the record's own: what running them does is checked in
    test_code_records."""
    template = (lambda: None).__code__
    inputs = dict(
        co_argcount=len(expected.params),
        co_posonlyargcount=0,
        co_kwonlyargcount=0,
        co_nlocals=expected.nlocals,
        co_stacksize=code.co_stacksize,
        co_flags=inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS,
        co_code=code.co_code,
        co_consts=code.co_consts,
        co_names=(),
        co_varnames=expected.varnames,
        co_freevars=(),
        co_cellvars=(),
        co_filename=SOURCE_PATH,
        co_name=expected.name,
        co_firstlineno=expected.firstlineno,
    )
    if hasattr(template, "co_linetable"):
        inputs["co_linetable"] = code.co_linetable
    else:
        inputs["co_lnotab"] = code.co_lnotab
    if hasattr(template, "co_qualname"):
        inputs["co_qualname"] = expected.name
    if hasattr(template, "co_exceptiontable"):
        inputs["co_exceptiontable"] = b""
    return template.replace(**inputs)


@pytest.mark.compiled_only("code records that describe C++ functions (a plain one's is its code)")
def test_code_record(function):
    func, expected = function
    code = func.__code__
    assert code is func.__code__
    assert code.co_argcount == len(expected.params)
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames == expected.varnames
    assert code.co_nlocals == expected.nlocals
    assert code.co_firstlineno == expected.firstlineno
    assert code.co_filename == SOURCE_PATH
    assert code.co_name == expected.name
    assert getattr(code, "co_qualname", expected.name) == expected.name
    flags = inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_flags & flags == flags
    assert code.co_names == ()
    assert code.co_freevars == ()
    assert code.co_cellvars == ()
    reference = constructed_record(expected, code)
    assert code_fields(code) == code_fields(reference)
    if hasattr(code, "co_lines"):
        assert list(code.co_lines()) == list(reference.co_lines())


def test_annotations_are_one_lasting_dict(function):
    func, _ = function
    annotations = func.__annotations__
    assert type(annotations) is dict
    assert func.__annotations__ is annotations


def test_dict_holds_attributes_set_on_the_function(function):
    func, _ = function
    namespace = func.__dict__
    assert type(namespace) is dict
    assert func.__dict__ is namespace
    assert "tag" not in namespace
    marker = object()
    try:
        func.tag = marker
        assert namespace["tag"] is marker
        assert func.tag is marker
        namespace["other"] = 5
        assert func.other == 5
    finally:
        namespace.pop("tag", None)
        namespace.pop("other", None)
    with pytest.raises(AttributeError):
        _ = func.tag


# What a plain function keeps in its __dict__ to answer as the compiled ones
# do (README, "Two builds"); the compiled functions' __dict__ starts empty.
PURE_DICT_KEYS = ["__reduce__", "__self__"]


def test_fresh_annotations_and_dict():
    # In a fresh process nothing else has touched the attributes yet.
    result = run_python(child_code("function_object_children", "fresh_attributes_main"))
    assert result.returncode == 0, result.stderr
    keys = PURE_DICT_KEYS if PURE_BUILD else []
    assert json.loads(result.stdout) == [[{}, keys, True], [{}, keys, True]]


def test_signature_lists_parameters_without_defaults(function):
    func, expected = function
    signature = inspect.signature(func)
    assert [
        (parameter.name, parameter.kind, parameter.default)
        for parameter in signature.parameters.values()
    ] == [
        (name, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
        for name in expected.params
    ]
    assert str(signature) == "(" + ", ".join(expected.params) + ")"


def test_weak_references(get_error_messages):
    ref = weakref.ref(get_error_messages)
    assert ref() is get_error_messages
    assert weakref.getweakrefcount(get_error_messages) >= 1
    proxy = weakref.proxy(get_error_messages)
    value = object()
    assert proxy({"error": value}) is value


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_stores_a_reference(function, protocol):
    func, expected = function
    data = pickle.dumps(func, protocol)
    assert pickle.loads(data) is func
    assert expected.name.encode() in data
    assert MODULE_NAME.encode() in data


def test_reduce_gives_the_qualified_name_and_copies_are_the_function(function):
    func, expected = function
    assert func.__reduce__() == expected.name
    assert func.__reduce__.__self__ is func
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func


@pytest.mark.compiled_only("a __reduce_ex__ that asks __reduce__ (a plain function's refuses)")
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_reduce_ex_gives_the_qualified_name(function, protocol):
    func, expected = function
    assert func.__reduce_ex__(protocol) == expected.name


# --- the call slot (tuple and dict) ---------------------------------------


def test_call_slot_binds_like_a_call(get_error_messages, raise_request_errors):
    value = object()
    body = {"error": value}
    assert get_error_messages.__call__(body) is value
    assert get_error_messages.__call__(response_data=body) is value
    assert get_error_messages.__call__(**{"response_data": body}) is value
    assert get_error_messages.__call__(body, **{}) is value

    # With the two values swapped the status would be a plain object, which
    # is unequal to 200 and ends in an exception.
    other = object()
    assert raise_request_errors.__call__(200, other) is None
    assert raise_request_errors.__call__(200, response_data=other) is None
    assert raise_request_errors.__call__(response_data=other, status_code=200) is None
    assert raise_request_errors.__call__(**{"response_data": other, "status_code": 200}) is None


G = "__get_error_messages"
R = "__raise_request_errors_if_present"


@pytest.mark.compiled_only("the binding's own failure texts and its traceback entry")
@pytest.mark.parametrize(
    "which, call, message",
    [
        pytest.param(
            "get",
            lambda f: f.__call__(),
            f"{G}() takes exactly 1 positional argument (0 given)",
            id="get-no-arguments",
        ),
        pytest.param(
            "get",
            lambda f: f.__call__(**{"y": 1, "response_data": {}, "x": 2}),
            f"{G}() got an unexpected keyword argument 'y'",
            id="get-dict-order-y-first",
        ),
        pytest.param(
            "get",
            lambda f: f.__call__(**{"x": 2, "response_data": {}, "y": 1}),
            f"{G}() got an unexpected keyword argument 'x'",
            id="get-dict-order-x-first",
        ),
        pytest.param(
            "get",
            lambda f: f.__call__({}, response_data={}),
            f"{G}() got multiple values for keyword argument 'response_data'",
            id="get-multiple-values",
        ),
        pytest.param(
            "raise",
            lambda f: f.__call__(1, 2, 3),
            f"{R}() takes exactly 2 positional arguments (3 given)",
            id="raise-three-positional",
        ),
        pytest.param(
            "raise",
            lambda f: f.__call__(status_code=200),
            f"{R}() takes exactly 2 positional arguments (1 given)",
            id="raise-only-status-code",
        ),
    ],
)
def test_call_slot_binding_failures(request, which, call, message):
    expected = EXPECTED[which]
    func = request.getfixturevalue(expected.fixture)
    with pytest.raises(TypeError) as info:
        call(func)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert module_entries(info.value) == [(expected.qualname, expected.firstlineno)]


# Python syntax turns away keyword dicts with non-text keys before any call,
# so this enters the call slot (through the method wrapper `__call__`, which
# hands tuple and dict straight to it) from C.
@pytest.fixture(scope="module")
def call_slot():
    import ctypes  # its pythonapi is CPython's C API: the tests using it say so

    py_object_call = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object
    )(("PyObject_Call", ctypes.pythonapi))
    return lambda func, args, kwargs: py_object_call(func.__call__, args, kwargs)


@pytest.mark.cpython_only("C API, reached through ctypes.pythonapi")
def test_call_slot_from_c_with_text_keys(call_slot, get_error_messages, raise_request_errors):
    value = object()
    assert call_slot(get_error_messages, ({"error": value},), {}) is value
    assert call_slot(get_error_messages, (), {"response_data": {"error": value}}) is value
    assert call_slot(raise_request_errors, (), {"response_data": 1, "status_code": 200}) is None


@pytest.mark.compiled_only("a call slot of its own, entered from C (ctypes.pythonapi)")
@pytest.mark.parametrize(
    "which, args, kwargs",
    [
        pytest.param("get", ({},), {1: 2}, id="get-after-positional"),
        pytest.param("get", (), {1: 2}, id="get-no-positional"),
        pytest.param("get", (), {"response_data": {}, 1: 2}, id="get-after-text-key"),
        pytest.param("raise", (200, {}), {(): 2}, id="raise-both-positional"),
        pytest.param(
            "raise", (), {"x": 1, None: 2, "status_code": 200}, id="raise-among-text-keys"
        ),
    ],
)
def test_call_slot_non_text_key(request, call_slot, which, args, kwargs):
    func = request.getfixturevalue(EXPECTED[which].fixture)
    with pytest.raises(TypeError) as info:
        call_slot(func, args, kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == "keywords must be strings"
    assert module_entries(info.value) == []
