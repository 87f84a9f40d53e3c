"""The exceptions the velmo client raises for failed replies.

Every class takes one positional argument, the error value that the server
sent: the body's "error" entry (of whatever type) or the joined message text.
It stays the exception's first argument, unchanged, and is what ``str()``
shows.  ``status`` names the HTTP status a class stands for.
"""

from http import HTTPStatus
from typing import Any, Optional

__all__ = [
    "VelmoError",
    "BadRequest",
    "Unauthorized",
    "Forbidden",
    "NotFound",
    "UnkownServerError",
    "UnknownServerError",
]


class VelmoError(Exception):
    """Base class of every error the client raises for a reply."""

    #: The HTTP status this class stands for; ``None`` where no single one does.
    status: Optional[HTTPStatus] = None

    # No __init__ or __str__ of its own: the base class keeps the one
    # argument as args[0] and shows it in str(), at no extra cost on the path
    # that raises after every failed request.

    @property
    def error_value(self) -> Any:
        """The error value the server sent, unchanged (None if none was given)."""
        return self.args[0] if self.args else None


class BadRequest(VelmoError):
    """The server rejected the request as malformed or invalid (400)."""

    status = HTTPStatus.BAD_REQUEST


class Unauthorized(VelmoError):
    """The request carried no valid credentials (401)."""

    status = HTTPStatus.UNAUTHORIZED


class Forbidden(VelmoError):
    """The credentials are valid but lack the right for this request (403)."""

    status = HTTPStatus.FORBIDDEN


class NotFound(VelmoError):
    """The requested resource does not exist (404)."""

    status = HTTPStatus.NOT_FOUND


class UnkownServerError(VelmoError):
    """Any other status but 200: the server failed in a way the client cannot name.

    The misspelt name is the interface the connector layer looks up;
    ``UnknownServerError`` is the same class under its correct spelling.
    """

    status = None


UnknownServerError = UnkownServerError
