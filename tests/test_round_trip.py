"""Real HTTP replies, read the way connector code reads them, through the status check."""

import json
import re
import threading
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import RAISE_QUALNAME, module_entries
from support import FALLBACK_ROW, MESSAGES, MESSAGES_TEXT, ROW_STATUSES, ROWS
from velmo.__internal.connectors import exceptions

SERVER_TEXT = re.compile(
    r"an unkown error occured in our servers\. If this keeps happening, "
    r"please contact us at [^\s@]+@[^\s@]+\.[^\s@]+"
)

SERVER_CLASS = getattr(exceptions, FALLBACK_ROW.class_name)

# path -> (status, body the server sends, expected class or None, expected error value)
REPLIES = {
    "/ok": (200, {"data": {"id": 7, "name": "Ada"}}, None, None),
    "/ok-with-error-entry": (200, {"error": "not looked at"}, None, None),
    "/validation": (
        400,
        {"email": ["is not a valid address."], "password": ["is too short.", "needs a digit."]},
        exceptions.BadRequest,
        "is not a valid address. is too short. needs a digit. ",
    ),
    "/bad-key": (401, {"error": "Invalid API key."}, exceptions.Unauthorized, "Invalid API key."),
    "/forbidden": (
        403,
        {"error": {"code": 17, "detail": "plan lacks this feature"}},
        exceptions.Forbidden,
        {"code": 17, "detail": "plan lacks this feature"},
    ),
    "/missing": (404, {"resource": ["does not exist."]}, exceptions.NotFound, "does not exist. "),
    "/missing-empty": (404, {}, exceptions.NotFound, ""),
    "/crash": (500, {"error": "database down"}, SERVER_CLASS, SERVER_TEXT),
    "/maintenance": (503, {"detail": ["back soon"]}, SERVER_CLASS, SERVER_TEXT),
}
# And one reply per row of the check, with the usual messages.
REPLIES.update(
    (
        "/row/" + row.member.lower(),
        (
            status,
            MESSAGES,
            getattr(exceptions, row.class_name),
            MESSAGES_TEXT if row.extracts_messages else SERVER_TEXT,
        ),
    )
    for row, status in zip(ROWS, ROW_STATUSES)
)


class ReplyHandler(BaseHTTPRequestHandler):
    def do_GET(self):
        status, body, _, _ = REPLIES[self.path]
        payload = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, format, *args):
        pass


@pytest.fixture(scope="module")
def base_url():
    server = ThreadingHTTPServer(("127.0.0.1", 0), ReplyHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        host, port = server.server_address[:2]
        yield "http://%s:%d" % (host, port)
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


# No proxy from the environment may stand between the client and loopback.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(url):
    """(status code, decoded body) of a GET, whatever the status."""
    try:
        with OPENER.open(url, timeout=30) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        with error:
            return error.code, json.loads(error.read())


@pytest.mark.parametrize("path", REPLIES)
def test_reply_goes_through_the_status_check(base_url, raise_request_errors, path):
    sent_status, sent_body, expected_class, expected_value = REPLIES[path]
    status, body = fetch(base_url + path)
    assert (status, body) == (sent_status, sent_body)

    if expected_class is None:
        assert raise_request_errors(status, body) is None
        return
    with pytest.raises(exceptions.VelmoError) as info:
        raise_request_errors(status, body)
    assert type(info.value) is expected_class
    if isinstance(expected_value, re.Pattern):
        assert expected_value.fullmatch(info.value.error_value)
    else:
        assert info.value.error_value == expected_value
        assert type(info.value.error_value) is type(expected_value)
        if "error" in body:
            assert info.value.error_value is body["error"]
    assert module_entries(info.value)[0][0] == RAISE_QUALNAME
