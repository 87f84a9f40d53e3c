from velmo.__internal.connectors import exceptions
from http import HTTPStatus

def __get_error_messages(response_data):
    if "error" in response_data:
        return response_data["error"]

    error_messages = ""

    for error_key in response_data.keys():
        for error_message in response_data[error_key]:
            error_messages += error_message + " "

    return error_messages

def __raise_request_errors_if_present(status_code, response_data):
    if status_code == HTTPStatus.BAD_REQUEST:
        raise exceptions.BadRequest(__get_error_messages(response_data))
    if status_code == HTTPStatus.UNAUTHORIZED:
        raise exceptions.Unauthorized(__get_error_messages(response_data))
    if status_code == HTTPStatus.FORBIDDEN:
        raise exceptions.Forbidden(__get_error_messages(response_data))
    if status_code == HTTPStatus.NOT_FOUND:
        raise exceptions.NotFound(__get_error_messages(response_data))
    if status_code != HTTPStatus.OK:
        raise exceptions.UnkownServerError(SERVER_ERROR_TEXT)

# The compiled module's text, so that both raise the same value.
from velmo.__internal.connectors import errors as _compiled  # noqa: E402

try:
    _compiled.__raise_request_errors_if_present(500, None)
except exceptions.UnkownServerError as _error:
    SERVER_ERROR_TEXT = _error.args[0]
del _compiled
