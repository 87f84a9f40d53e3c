"""Binding and the 200 path allocate nothing: they succeed with every allocation failing."""

import functools

import pytest

from conftest import run_python

MEMBER_GET_ALLOCATES = (
    "the interpreter's own part of reading HTTPStatus.OK allocates: the member in the class"
    " dictionary is a descriptor whose __get__ (Python code) allocates, so no 200 check can"
    " run with every allocation failing"
)


@functools.lru_cache(maxsize=None)
def member_get_allocates():
    """Whether what the interpreter runs, past a dictionary lookup, to read
    HTTPStatus.OK allocates (the member may be a descriptor, e.g. an
    enum.property whose __get__ reads attributes of the class)."""
    result = run_python(
        """
        from http import HTTPStatus
        import _testcapi
        member = vars(HTTPStatus)["OK"]
        get = getattr(type(member), "__get__", None)
        allocates = False
        if get is not None:
            for _ in range(3):
                get(member, None, HTTPStatus)
            _testcapi.set_nomemory(0)
            try:
                get(member, None, HTTPStatus)
            except MemoryError:
                allocates = True
            finally:
                _testcapi.remove_mem_hooks()
        print(allocates)
        """
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip() == "True"


CALLS = {
    "200 by position": "check(200, body)",
    "200 by keyword": "check(status_code=200, response_data=body)",
    "200 by keyword, reversed": "check(response_data=body, status_code=200)",
    "200 as HTTPStatus.OK": "check(OK, body)",
    "error entry by keyword": "extract(response_data=error_body)",
    "error entry, non-interned keyword name": "vectorcall(extract, (error_body,), (name,))",
}


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_succeeds_with_every_allocation_failing(call):
    if "check" in call and member_get_allocates():
        pytest.skip(MEMBER_GET_ALLOCATES)
    result = run_python(
        """
        import http, _testcapi
        from _testcapi import pyobject_vectorcall as vectorcall
        import velmo.__internal.connectors.errors as errors
        check = getattr(errors, "__raise_request_errors_if_present")
        extract = getattr(errors, "__get_error_messages")
        body = {"email": ["is not valid."]}
        error_body = {"error": "denied"}
        OK = http.HTTPStatus.OK
        name = "".join(["response", "_data"])
        for _ in range(3):  # fill the lookup caches first
            warm = %s
        _testcapi.set_nomemory(0)
        try:
            outcome = %s
        finally:
            _testcapi.remove_mem_hooks()
        print(repr(outcome))
        """
        % (call, call)
    )
    assert result.returncode == 0, result.stderr
    expected = "'denied'" if "extract" in call else "None"
    assert result.stdout.strip() == expected
