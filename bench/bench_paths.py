"""The timed paths, shared by run_bench.py and callgrind_driver.py.

Each path is one statement run under ``timeit``, with globals of the same
shape for both implementations: only the function objects differ.  Raising
paths catch their exception inside the statement, the same way for both.
"""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
REFERENCE_DIR = REPO / "reference"

TYPICAL_BODY = {
    "email": ["is not valid."],
    "password": ["is too short.", "is too common."],
}
# Two keys, three messages, as a 404 reply usually carries.
NOT_FOUND_BODY = {
    "detail": ["Not found."],
    "resource": ["has been removed.", "may have moved."],
}
ERROR_ENTRY_BODY = {"error": "Invalid request.", "ignored": ["never read."]}

MESSAGES_PER_KEY = 5
SIZES = (5, 500, 5000, 50000)


def sized_body(messages):
    """A body of `messages` short distinct texts, five under each key."""
    return {
        "k%d" % k: ["m%d" % (k * MESSAGES_PER_KEY + i) for i in range(MESSAGES_PER_KEY)]
        for k in range(messages // MESSAGES_PER_KEY)
    }


class BenchPath:
    """One path: its label, the call, the class it catches, its target ratio."""

    def __init__(self, label, call, make_body, target, catch=None):
        self.label = label
        self.call = call  # the expression, without the handler
        self.make_body = make_body  # built lazily: the driver needs one body only
        self.target = target  # highest acceptable ext/py ratio, or None
        self.catch = catch  # exception class name caught in the statement

    @property
    def stmt(self):
        if self.catch is None:
            return self.call
        return "try:\n    %s\nexcept %s:\n    pass" % (self.call, self.catch)


def build_paths():
    typical = lambda: TYPICAL_BODY  # noqa: E731
    paths = [
        BenchPath("200 positional", "f(200, body)", typical, 0.30),
        BenchPath("200 keyword", "f(status_code=200, response_data=body)", typical, 0.30),
        BenchPath("404 NotFound", "f(404, body)", lambda: NOT_FOUND_BODY, 0.50, "NotFound"),
        BenchPath("400 error entry", "f(400, body)", lambda: ERROR_ENTRY_BODY, 0.50, "BadRequest"),
        BenchPath("500 server error", "f(500, body)", typical, 0.50, "UnkownServerError"),
        BenchPath("get_error_messages typical", "g(body)", typical, 0.40),
    ]
    for size in SIZES:
        paths.append(
            BenchPath(
                "get_error_messages %d msgs" % size,
                "g(body)",
                lambda size=size: sized_body(size),
                0.40,
            )
        )
    # No target: a binding failure is a caller's bug, not a hot path.
    paths.append(BenchPath("binding failure (no args)", "g()", lambda: None, None, "TypeError"))
    return paths


def load_implementations():
    """({"ext": (raise_fn, get_fn), "py": (raise_fn, get_fn)}, exceptions module)."""
    from velmo.__internal.connectors import errors, exceptions

    if str(REFERENCE_DIR) not in sys.path:
        sys.path.insert(0, str(REFERENCE_DIR))
    import pure_python_errors

    impls = {}
    for name, mod in (("ext", errors), ("py", pure_python_errors)):
        impls[name] = (
            getattr(mod, "__raise_request_errors_if_present"),
            getattr(mod, "__get_error_messages"),
        )
    return impls, exceptions


def namespace(path, functions, exceptions, body):
    """Globals of the timed statement; `body` is shared by both implementations."""
    raise_fn, get_fn = functions
    ns = {"f": raise_fn, "g": get_fn, "body": body}
    if path.catch is not None and hasattr(exceptions, path.catch):
        ns[path.catch] = getattr(exceptions, path.catch)
    return ns
