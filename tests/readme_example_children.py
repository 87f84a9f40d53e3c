"""Child side of tests/test_readme_example.py: the README's connector example,
run in a fresh process against a local HTTP server.

The example is taken from the README as it stands and run as a reader would
run it, with one change of the process, not of the code: `urlopen` reaches
the local server whatever the URL, which answers each run with the reply
the parent named.  What the example's handlers catch is seen through its
own `print`, called inside them: the exception being handled then.
"""

import http.server
import json
import re
import sys
import threading
import urllib.request
from pathlib import Path

from support import TESTS_DIR

README = Path(TESTS_DIR).parent / "README.md"
BLOCKS = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# The connector example is the README's one Python block that catches this.
MARK = "except exceptions.VelmoError"


def connector_example():
    """The source of the README's connector example."""
    (block,) = [block for block in BLOCKS.findall(README.read_text("utf-8")) if MARK in block]
    return block


class _Reply(http.server.BaseHTTPRequestHandler):
    status = 200
    body = b""

    def do_GET(self):
        self.send_response(self.status)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def _described(exc):
    if exc is None:
        return None
    return {
        "class": type(exc).__name__,
        "error_value": getattr(exc, "error_value", None),
        "status": None if getattr(exc, "status", None) is None else int(exc.status),
    }


def run_example(code, status, body):
    """What one run of the example does with the reply (status, body)."""
    _Reply.status, _Reply.body = status, body
    handled = []

    def print(*args):  # the example's print, called in its handlers
        handled.append(_described(sys.exc_info()[1]))

    namespace = {"__name__": "connector_example", "print": print}
    try:
        exec(compile(code, str(README) + " (connector example)", "exec"), namespace)
    except BaseException as exc:  # whatever escapes is the report
        return {"escaped": [type(exc).__name__, str(exc)], "handled": handled}
    return {"escaped": None, "handled": handled, "user": namespace.get("user")}


def replies_main(path):
    """Runs the example once per [status, body as hex] in the JSON file at
    `path` (a long body would pass no command line) and prints the reports."""
    replies = json.loads(Path(path).read_text("utf-8"))
    server = http.server.HTTPServer(("127.0.0.1", 0), _Reply)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    local = "http://127.0.0.1:%d/" % server.server_address[1]
    urlopen = urllib.request.urlopen

    def to_local(url, *args, **kwargs):
        # A bound on the wait, so that a reply that never comes fails the run.
        kwargs.setdefault("timeout", 60)
        return urlopen(local, *args, **kwargs)

    urllib.request.urlopen = to_local
    code = connector_example()
    reports = [run_example(code, status, bytes.fromhex(body)) for status, body in replies]
    server.shutdown()
    print(json.dumps(reports))
