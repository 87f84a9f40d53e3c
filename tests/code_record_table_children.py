"""Failures at every line the module's traceback entries can name, and the
child-process halves of test_code_record_table.

`FAILURES` maps each (function, line) pair to a call that fails there; the
test runs them in its own process, and `records_main` runs them in a child
(an embedding program's interpreter lives, or a plain child).  Each `*_main`
prints one line "RESULT <json>" and returns.
"""

import importlib
import json
import sys
from http import HTTPStatus

from support import (
    APPEND_LINE,
    ERROR_RETURN_LINE,
    ERROR_TEST_LINE,
    GET_DEF_LINE,
    KEYS_LOOP_LINE,
    MESSAGES_LOOP_LINE,
    MODULE_NAME,
    RAISE_DEF_LINE,
    ROW_STATUSES,
    ROWS,
    SOURCE_PATH,
)


class Refused(Exception):
    """Raised by a status code's comparison with one member."""


class FailsAgainst:
    """A status code whose comparison with one member of the status
    enumeration raises, and is false with every other."""

    def __init__(self, member):
        self.member = member

    def __eq__(self, other):
        if other is self.member:
            raise Refused(self.member.name)
        return False

    def __ne__(self, other):
        if other is self.member:
            raise Refused(self.member.name)
        return True

    __hash__ = object.__hash__


class ClaimsAnError(dict):
    """Says it has an "error" entry, then has none."""

    def __contains__(self, key):
        return True


def _get_failures():
    return {
        GET_DEF_LINE: lambda g, f: g(),
        ERROR_TEST_LINE: lambda g, f: g(None),
        ERROR_RETURN_LINE: lambda g, f: g(ClaimsAnError()),
        KEYS_LOOP_LINE: lambda g, f: g([]),
        MESSAGES_LOOP_LINE: lambda g, f: g({"a": 1}),
        APPEND_LINE: lambda g, f: g({"a": [1]}),
    }


def _raise_failures():
    failures = {RAISE_DEF_LINE: lambda g, f: f(1)}
    for row, code in zip(ROWS, ROW_STATUSES):
        status = FailsAgainst(HTTPStatus[row.member])
        failures[row.test_line] = lambda g, f, status=status: f(status, {})
        # The status its row takes: the row raises its class there.
        failures[row.raise_line] = lambda g, f, code=code: f(code, {})
    return failures


# ("get" or "raise", line) -> call(get, check) that fails there, with one
# entry of the module, of that function at that line.
FAILURES = {
    **{("get", line): call for line, call in _get_failures().items()},
    **{("raise", line): call for line, call in _raise_failures().items()},
}


def innermost_entry(exc, filename):
    """(name, line, code) of the innermost traceback entry in `filename`."""
    found = None
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == filename:
            found = (code.co_name, tb.tb_lineno, code)
        tb = tb.tb_next
    return found


def failure_entries(get, check, call, filename=SOURCE_PATH):
    """(name, line, code) of the innermost entry of each of two failures of `call`."""
    entries = []
    for _ in range(2):
        try:
            call(get, check)
        except Exception as exc:  # the entry is what is judged
            entries.append(innermost_entry(exc, filename))
        else:
            entries.append(None)
    return entries


def record_report(get, check, addresses=None):
    """For each pair: [name, line, record's name, first line, file, same record
    twice]; each record's address is added to `addresses`."""
    report = []
    for (which, line), call in sorted(FAILURES.items()):
        first, second = failure_entries(get, check, call)
        code = first[2]
        report.append(
            [
                which,
                line,
                first[0],
                first[1],
                code.co_name,
                code.co_firstlineno,
                code.co_filename,
                code is second[2],
            ]
        )
        if addresses is not None:
            addresses.append(id(code))
    return report


def records_main():
    """Every pair's record in this interpreter (one life of an embedder), and
    the records' addresses: an ended life's records are never freed, so a
    record made anew can never sit where one of them does."""
    module = importlib.import_module(MODULE_NAME)
    get = getattr(module, "__get_error_messages")
    check = getattr(module, "__raise_request_errors_if_present")
    addresses = []
    report = record_report(get, check, addresses)
    print("RESULT " + json.dumps({"records": report, "addresses": addresses}), flush=True)


def _failed_load_entry():
    try:
        importlib.import_module(MODULE_NAME)
    except ImportError as exc:
        return innermost_entry(exc, SOURCE_PATH)
    return None


def failed_loads_main():
    """Fails the load twice at each of its import statements (the package's
    exceptions module, then the status enumeration's module, refused by
    sys.modules), then loads it: the entries of each pair of failures."""
    exceptions_name = MODULE_NAME.rsplit(".", 1)[0] + ".exceptions"
    report = []
    for blocked in (exceptions_name, "http"):
        if blocked == "http":
            importlib.import_module(exceptions_name)  # which reads it too
        saved = sys.modules.pop(blocked, None)
        sys.modules[blocked] = None
        try:
            first, second = _failed_load_entry(), _failed_load_entry()
        finally:
            del sys.modules[blocked]
            if saved is not None:
                sys.modules[blocked] = saved
        report.append(
            [first[0], first[1], first[2].co_name, first[2].co_firstlineno, first[2] is second[2]]
        )
    module = importlib.import_module(MODULE_NAME)
    report.append(getattr(module, "__get_error_messages")({"a": ["b"]}))
    print("RESULT " + json.dumps(report), flush=True)
