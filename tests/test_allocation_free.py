"""Binding and the 200 path allocate nothing: they succeed with every allocation failing.

Also where the interpreter's own read of an HTTPStatus member allocates (3.11:
the class dictionary holds a descriptor whose __get__ is Python code): a warm
read site serves the member without calling it.
"""

import importlib.util

import pytest

from conftest import run_python

CALLS = {
    "200 by position": "check(200, body)",
    "200 by keyword": "check(status_code=200, response_data=body)",
    "200 by keyword, reversed": "check(response_data=body, status_code=200)",
    "200 as its HTTPStatus member": "check(member, body)",
    "error entry by keyword": "extract(response_data=error_body)",
    "error entry, non-interned keyword name": "vectorcall(extract, (error_body,), (name,))",
}

# Its child processes fail allocations through _testcapi's hooks.
pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi"
)


@pytest.mark.cpython_only("_testcapi's allocation hooks")
@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_succeeds_with_every_allocation_failing(call):
    result = run_python(
        """
        import http, _testcapi
        from _testcapi import pyobject_vectorcall as vectorcall
        import velmo.__internal.connectors.errors as errors
        check = getattr(errors, "__raise_request_errors_if_present")
        extract = getattr(errors, "__get_error_messages")
        body = {"email": ["is not valid."]}
        error_body = {"error": "denied"}
        member = http.HTTPStatus(200)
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
