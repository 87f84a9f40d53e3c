"""The README's connector example catches what a connector meets.

Its code is read from the README itself and run in a child process against
a local server (readme_example_children), once per reply: bodies that are
not JSON, bodies whose messages the module cannot join (a list, null, a
text...), a text under a key, ordinary messages.  Each must end inside the
example's handlers with the exception the module raises for the status,
carrying the error value the README says: the page's text, the body itself,
or the module's own joined messages.  The README's two functions are also
the ones tests/typing_usage.py type-checks, word for word.
"""

import ast
import json
from pathlib import Path

import pytest

import readme_example_children as children
from conftest import run_python
from support import TESTS_DIR, child_code

HTML_PAGE = b"<html><body>502 Bad Gateway</body></html>"

# (status, raw body, where the error value comes from): "text", the body's
# text (not JSON); "body", the decoded body itself (its messages cannot be
# joined); "module", the module's own error value of the decoded body.
REPLIES = {
    "list": (400, b'["is not valid."]', "body"),
    "list holding error": (404, b'["error"]', "body"),
    "null": (401, b"null", "body"),
    "text": (403, b'"not for you"', "body"),
    "text holding error": (400, b'"an error occurred"', "body"),
    "number": (400, b"7", "body"),
    "true": (404, b"true", "body"),
    "number under a key": (400, b'{"id": 7}', "body"),
    "null under a key": (401, b'{"id": null}', "body"),
    "number among messages": (400, b'{"id": ["is taken.", 7]}', "body"),
    "object among messages": (403, b'{"id": [{"code": 1}]}', "body"),
    "text under a key": (400, b'{"name": "is taken."}', "module"),
    "object under a key": (404, b'{"name": {"is taken.": 1}}', "module"),
    "messages": (400, b'{"email": ["is not valid."], "name": ["is taken."]}', "module"),
    "error entry": (401, b'{"error": ["any", 1, "value"]}', "module"),
    "empty": (404, b"", "module"),
    "page for a 502": (502, HTML_PAGE, "text"),
    "page for a 400": (400, HTML_PAGE, "text"),
    "nested too deep": (400, b"[" * 100000, "text"),
    "bytes of no UTF": (404, b"\xff\xfe\x00", "text"),
}


def run_example(directory, replies):
    """The child's report of each (status, raw body) in `replies`."""
    path = directory / "replies.json"
    path.write_text(json.dumps([[status, raw.hex()] for status, raw in replies]), "utf-8")
    proc = run_python(child_code("readme_example_children", "replies_main", str(path)))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    """{reply name: what the example did with it}, from one child for all."""
    replies = [(status, raw) for status, raw, _ in REPLIES.values()]
    return dict(zip(REPLIES, run_example(tmp_path_factory.mktemp("replies"), replies)))


def decoded(raw):
    return json.loads(raw) if raw.strip() else {}


def raised_by_module(raise_request_errors, status, body):
    try:
        raise_request_errors(status, body)
    except Exception as exc:
        return exc
    return None


@pytest.mark.parametrize("name", list(REPLIES))
def test_example_catches_the_reply(reports, raise_request_errors, get_error_messages, name):
    status, raw, source = REPLIES[name]
    if source == "text":
        value = raw.decode("utf-8", "replace")
    elif source == "body":
        value = decoded(raw)
        # Without the example's handling the module's failure is no VelmoError.
        escaping = raised_by_module(raise_request_errors, status, value)
        assert type(escaping) in (AttributeError, TypeError), escaping
    else:
        value = get_error_messages(decoded(raw))
    # What the module raises for the status with that error value.
    expected = raised_by_module(raise_request_errors, status, {"error": value})
    report = reports[name]
    assert report["escaped"] is None, report
    assert report["handled"] == [
        {
            "class": type(expected).__name__,
            "error_value": expected.error_value,
            "status": None if expected.status is None else int(expected.status),
        }
    ]


def test_example_returns_the_body_of_a_200(tmp_path, raise_request_errors):
    body = {"id": 7, "name": ["is not an error"]}
    (report,) = run_example(tmp_path, [(200, json.dumps(body).encode())])
    assert report == {"escaped": None, "handled": [], "user": body}
    assert raise_request_errors(200, body) is None


def functions_of(source):
    """{name: source text} of the top-level functions in `source`."""
    tree = ast.parse(source)
    return {
        node.name: ast.get_source_segment(source, node)
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }


def test_typing_usage_holds_the_readme_functions():
    readme = functions_of(children.connector_example())
    typed = functions_of((Path(TESTS_DIR) / "typing_usage.py").read_text("utf-8"))
    assert sorted(readme) == ["checked_reply", "fetch"]
    for name, source in readme.items():
        assert typed[name] == source, name
