"""Child side of test_code_records: runs a code record the module hands out
the way callers run Python code, in a fresh interpreter (a record that is not
safe to run can take the process down).  The parent imports this file in the
child and calls one of the `*_main` functions; each prints one JSON line with
the outcomes."""

import ctypes
import json
import sys
import types

from conftest import MODULE_NAME, load_reference

# Enough calls for the interpreter to try, more than once, to specialise the
# instructions it runs (3.11+: a call of a class stays adaptive).
WARM_CALLS = 200


class HarnessFailure(Exception):
    """A way of running that did not go as it must: ends the child."""


def outcome(run, code):
    """What running `code` one way raised (type name, text, innermost
    entry) and the events that the way's hook saw in the record."""
    events = []
    report = {"type": None, "text": None, "where": None, "events": events}
    try:
        run(code, events)
    except HarnessFailure:
        raise
    except Exception as exc:  # the outcome itself is what the parent judges
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        where = tb.tb_frame.f_code
        report.update(
            type=type(exc).__name__,
            text=str(exc),
            where=[where.co_filename, tb.tb_lineno, where.co_name],
        )
    return report


def arguments_of(code):
    return [{"error": "x"}] * code.co_argcount


def as_function(code):
    return types.FunctionType(code, {})


def run_called(code, events):
    as_function(code)(*arguments_of(code))


def run_with_keywords(code, events):
    names = code.co_varnames[: code.co_argcount]
    as_function(code)(**dict(zip(names, arguments_of(code))))


def run_replaced(code, events):
    """A copy made by CodeType.replace, as tools that adjust code make."""
    run_called(code.replace(), events)


def run_too_few(code, events):
    as_function(code)(*arguments_of(code)[1:])


def run_too_many(code, events):
    as_function(code)(*arguments_of(code), None)


def run_executed(code, events):
    exec(code, {})


def run_warmed(code, events):
    """The same outcome on every call while the interpreter specialises."""
    first = outcome(run_called, code)
    for _ in range(WARM_CALLS):
        again = outcome(run_called, code)
        if again != first:
            raise HarnessFailure("call outcome changed: %r then %r" % (first, again))
    run_called(code, events)


def hook(code, events):
    """A trace or profile function that logs the record's events."""

    def seen(frame, event, arg):
        if frame.f_code is code:
            events.append([event, frame.f_lineno])
        return seen

    return seen


def run_traced(code, events):
    sys.settrace(hook(code, events))
    try:
        run_called(code, events)
    finally:
        sys.settrace(None)


def run_profiled(code, events):
    sys.setprofile(hook(code, events))
    try:
        run_called(code, events)
    finally:
        sys.setprofile(None)


def run_monitored(code, events):
    """Under a sys.monitoring tool that sees starts, lines and raises."""
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    kinds = monitoring.events

    def on_start(start_code, offset):
        if start_code is code:
            events.append(["start", None])

    def on_line(line_code, line):
        if line_code is code:
            events.append(["line", line])

    def on_raise(raise_code, offset, exc):
        if raise_code is code:
            events.append(["raise", None])

    monitoring.use_tool_id(tool, "code record test")
    try:
        monitoring.register_callback(tool, kinds.PY_START, on_start)
        monitoring.register_callback(tool, kinds.LINE, on_line)
        monitoring.register_callback(tool, kinds.RAISE, on_raise)
        monitoring.set_events(tool, kinds.PY_START | kinds.LINE | kinds.RAISE)
        try:
            run_called(code, events)
        finally:
            monitoring.set_events(tool, 0)
    finally:
        monitoring.free_tool_id(tool)


WAYS = {
    "called": run_called,
    "keywords": run_with_keywords,
    "replaced": run_replaced,
    "too few": run_too_few,
    "too many": run_too_many,
    "exec": run_executed,
    "warmed": run_warmed,
    "traced": run_traced,
    "profiled": run_profiled,
    "monitored": run_monitored,
}


def one_line_oracle(code):
    """Python code of the same name and parameters whose instructions all
    sit on one line and raise: what hooks see of such code."""
    parameters = ", ".join(code.co_varnames[: code.co_argcount])
    source = "def %s(%s): return 1 // 0\n" % (code.co_name, parameters)
    namespace = {}
    exec(compile(source, "<one-line oracle>", "exec"), namespace)
    return namespace[code.co_name].__code__


def function_record_main(function_name, way):
    """The module function's record, and a one-line Python oracle, run one way."""
    module = __import__(MODULE_NAME, fromlist=["_"])
    ours = getattr(module, function_name).__code__
    run = WAYS[way]
    report = {"ours": outcome(run, ours), "oracle": outcome(run, one_line_oracle(ours))}
    print(json.dumps(report), flush=True)


def binding_main(function_name, way):
    """The module function's record and the pure-Python twin's, run one way
    that the interpreter refuses before it runs any instruction."""
    module = __import__(MODULE_NAME, fromlist=["_"])
    twin = load_reference("code_record_twin")
    run = WAYS[way]
    ours = getattr(module, function_name).__code__
    theirs = getattr(twin, function_name).__code__
    report = {"ours": outcome(run, ours), "twin": outcome(run, theirs)}
    print(json.dumps(report), flush=True)


def interpreters_empty_record(filename, name, line):
    make = ctypes.pythonapi.PyCode_NewEmpty
    make.restype = ctypes.py_object
    make.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int)
    return make(filename.encode(), name.encode(), line)


def traceback_record_main(way):
    """The record behind a traceback entry (a binding failure at the check's def line)
    and the interpreter's own empty record of the same place, run one way."""
    module = __import__(MODULE_NAME, fromlist=["_"])
    check = getattr(module, "__raise_request_errors_if_present")
    try:
        check()
    except TypeError as exc:
        tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    ours = tb.tb_frame.f_code
    theirs = interpreters_empty_record(ours.co_filename, ours.co_name, ours.co_firstlineno)
    run = WAYS[way]
    report = {"ours": outcome(run, ours), "twin": outcome(run, theirs)}
    print(json.dumps(report), flush=True)
