"""Connector code as the package's users write it, checked with ``mypy --strict``.

tools/typecheck.sh type-checks this file against the installed stubs and then
runs it, so every use below is also known to behave as its types claim.
"""
# mypy: warn-unreachable

import json
import urllib.request
from http import HTTPStatus
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Type
from urllib.error import HTTPError

from velmo.__internal.connectors import errors, exceptions

if TYPE_CHECKING:
    from typing_extensions import assert_type

Reply = Tuple[int, Any]

# The README's aliases: at module level the names are spelled as they are and
# keep the stubs' types (getattr would give Any); a class body would mangle them.
raise_request_errors_if_present = errors.__raise_request_errors_if_present
get_error_messages = errors.__get_error_messages


# The README's two functions, as it shows them (tests/test_readme_example.py
# checks that they are the same, and runs the README's code).
def checked_reply(status: int, raw: bytes) -> Any:
    """The reply's body; for any status but 200, the client's exception."""
    try:
        body = json.loads(raw) if raw.strip() else {}  # an empty body is {}
    except (ValueError, RecursionError):  # not JSON, or nested too deep to decode
        # A proxy's HTML page for a 502, say: its text is the error value, and
        # any status but 200 raises as usual.
        raise_request_errors_if_present(status, {"error": raw.decode("utf-8", "replace")})
        raise exceptions.UnknownServerError("status 200 with a body that is not JSON") from None
    try:
        raise_request_errors_if_present(status, body)  # None for 200, else raises
    except (AttributeError, TypeError):
        # A 400, 401, 403 or 404 whose messages cannot be joined (a body that
        # is a list, null, a number or a text; a number under a key): the
        # body itself is the error value.
        raise_request_errors_if_present(status, {"error": body})
    return body


def fetch(url: str) -> Any:
    try:
        with urllib.request.urlopen(url) as reply:
            status, raw = reply.status, reply.read()
    except HTTPError as reply:
        status, raw = reply.code, reply.read()
    return checked_reply(status, raw)


class Connector:
    """A method reaches the functions through the module-level aliases."""

    def user(self, status: int, raw: bytes) -> Any:
        return checked_reply(status, raw)


def failure_of(status: int, raw: bytes) -> Tuple[str, Any]:
    try:
        Connector().user(status, raw)
    except exceptions.VelmoError as error:
        return type(error).__name__, error.error_value
    return "none", None


def checked_body(reply: Reply) -> Any:
    """What connector code does after every request: check, then use the body."""
    status_code, body = reply
    errors.__raise_request_errors_if_present(status_code, body)
    # Reached only for status 200; unreachable if the check were typed NoReturn.
    return body


def describe(reply: Reply) -> str:
    try:
        body = checked_body(reply)
    except exceptions.NotFound as error:
        return "missing: %s" % error.error_value
    except (exceptions.BadRequest, exceptions.Unauthorized, exceptions.Forbidden) as error:
        status: Optional[HTTPStatus] = error.status
        return "rejected (%s): %s" % (status, error.error_value)
    except exceptions.UnkownServerError as error:
        return "server: %s" % error
    return "ok: %r" % (body,)


def error_text(body: Dict[str, Any]) -> str:
    # The error value is whatever the body's "error" entry holds, so callers
    # narrow it themselves.
    value = errors.__get_error_messages(body)
    return value if isinstance(value, str) else repr(value)


def catch_all(status_code: object) -> Optional[exceptions.VelmoError]:
    # The status code is never converted: any object may be passed.
    try:
        errors.__raise_request_errors_if_present(status_code, {})
    except exceptions.VelmoError as error:
        return error
    return None


if TYPE_CHECKING:
    # Exact types: through getattr both calls would be Any and fail here.
    assert_type(raise_request_errors_if_present(200, None), None)
    assert_type(get_error_messages({"error": 1}), Any)
    assert_type(failure_of(200, b""), Tuple[str, Any])
    assert_type(errors.__get_error_messages({}), Any)
    assert_type(errors.__raise_request_errors_if_present(200, None), None)
    assert_type(exceptions.NotFound("x").error_value, Any)
    assert_type(exceptions.VelmoError.status, Optional[HTTPStatus])
    not_found: HTTPStatus = errors.HTTPStatus(404)
    assert_type(errors.exceptions.UnknownServerError, Type[exceptions.UnkownServerError])
    assert_type(errors.__test__, Dict[str, Any])


if __name__ == "__main__":
    assert describe((200, {"id": 7})) == "ok: {'id': 7}"
    assert describe((404, {"id": ["is unknown."]})) == "missing: is unknown. "
    # How a member prints is the interpreter's (its name up to 3.10, its number after).
    assert describe((HTTPStatus(403), {"error": "No access."})) == (
        "rejected (%s): No access." % (HTTPStatus(403),)
    )
    assert describe((500, None)).startswith("server: an unkown error occured in our servers.")
    assert error_text({"error": ["a", "b"]}) == "['a', 'b']"
    assert error_text({"name": ["is taken."]}) == "is taken. "
    caught = catch_all("400")
    assert isinstance(caught, exceptions.UnknownServerError) and caught.status is None
    assert catch_all(HTTPStatus(200)) is None
    # A body that is not JSON stays inside the documented exception family.
    page = b"<html><body>502 Bad Gateway</body></html>"
    assert failure_of(502, page)[0] == "UnkownServerError"
    assert failure_of(400, page) == ("BadRequest", page.decode())
    assert failure_of(200, page) == (
        "UnkownServerError",
        "status 200 with a body that is not JSON",
    )
    assert failure_of(404, b"\xff\xfe\x00")[0] == "NotFound"
    assert failure_of(400, b"[" * 100000)[0] == "BadRequest"  # too deep for json.loads
    # Bodies whose messages cannot be joined: the body is the error value.
    assert failure_of(400, b'["is not valid."]') == ("BadRequest", ["is not valid."])
    assert failure_of(401, b"null") == ("Unauthorized", None)
    assert failure_of(403, b'"an error"') == ("Forbidden", "an error")
    assert failure_of(404, b'{"id": 7}') == ("NotFound", {"id": 7})
    # A text under a key is joined character by character.
    assert failure_of(400, b'{"id": "unknown"}') == ("BadRequest", "u n k n o w n ")
    assert checked_reply(200, b" \n") == {} and checked_reply(200, b'{"id": 7}') == {"id": 7}
    print("typing_usage: connector calls behave as typed")
