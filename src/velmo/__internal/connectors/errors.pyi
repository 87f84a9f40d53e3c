"""Types of the compiled connector-layer module ``errors``.

Connector code calls ``__raise_request_errors_if_present`` after every
request; it returns ``None`` for status 200 and otherwise raises one of the
classes in :mod:`velmo.__internal.connectors.exceptions`.  Both functions are
reached through the module (``errors.__raise_request_errors_if_present``) or
``getattr``, since inside a class body their names would be mangled.
"""

from http import HTTPStatus as HTTPStatus
from typing import Any

from . import exceptions as exceptions

def __get_error_messages(response_data: Any) -> Any:
    """The body's "error" entry, unchanged and of any type; otherwise every
    message under every key joined into one ``str``, each followed by a space."""

def __raise_request_errors_if_present(status_code: object, response_data: Any) -> None:
    """Return for status 200; raise ``BadRequest``, ``Unauthorized``,
    ``Forbidden`` or ``NotFound`` (with the body's error value) for 400, 401,
    403 or 404, and ``UnkownServerError`` for every other status."""

# Always empty: the module has no doctests.
__test__: dict[str, Any]
