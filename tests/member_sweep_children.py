"""Child side of the failing-allocation sweep of members read behind descriptors.

Run by tests/test_member_descriptors.py in a process of its own
(`memory_sweep_main`).  Each attempt fails one allocation of one call, in a
fork of a process set up for it: warmed, and -- with `change_first` --
changed since, so the call is the first after the change.  The call must
give the members getattr() gives, or MemoryError, or the SystemError that
the plain reads without the module give under some failing allocation (from
3.11 the interpreter itself can lose the exception of the Python code
__get__ runs).  After it, with the hooks removed, the module must read alike
again and answer 200 and 404 as usual.  The last line printed is the JSON
report.
"""

import enum
import faulthandler
import gc
import json
import os
import sys
import traceback
import types

import support

NORMAL, MEMORY, WRONG, PAST_END = 0, 3, 4, 10


def make_status(members, construction):
    values = {name: support.stand_in_members()[name] for name in members}
    if construction == "like HTTPStatus" and hasattr(enum, "_simple_enum"):
        return enum._simple_enum(enum.IntEnum)(type("Status", (), dict(values)))
    if construction == "like HTTPStatus":
        return enum.IntEnum("Status", list(values.items()))

    class Mixin:
        pass

    for name in members:
        setattr(Mixin, name, types.DynamicClassAttribute(lambda self: None))

    class Base(Mixin, enum.Enum):
        pass

    return Base("Status", list(values.items()))


def make_recorder_class(size):
    class Recorder:
        # Notes each member into room made beforehand: no allocation of its own.
        __slots__ = ("seen", "count")

        def __init__(self):
            self.seen = [None] * size
            self.count = 0

        def __eq__(self, other):
            self.seen[self.count] = other
            self.count += 1
            return False

        __ne__ = __eq__
        __hash__ = object.__hash__

    return Recorder


def same(seen, expected):
    return len(seen) == len(expected) and all(a is b for a, b in zip(seen, expected))


class Sweep:
    def __init__(self, members, construction, change_first):
        import velmo.__internal.connectors.errors as errors
        from velmo.__internal.connectors import exceptions

        self.members = members
        self.exceptions = exceptions
        self.check = getattr(errors, support.RAISE_NAME)
        self.ns = vars(errors)
        self.real = self.ns["HTTPStatus"]
        self.status = make_status(members, construction)
        self.recorder_class = make_recorder_class(len(members))

        self.ns["HTTPStatus"] = self.status
        for _ in range(3):
            recorder = self.recorder_class()
            assert self.check(recorder, None) is None and same(recorder.seen, self.by_getattr())
        if change_first:
            # The last row's member made to give the 404 row's.
            last, other = members[-1], support.row_for(404).member
            entry = vars(self.status).get(last)
            if isinstance(entry, support.ENUM_PROPERTY):
                entry.member = getattr(self.status, other)
                entry.name = other
            else:
                type.__setattr__(self.status, last, getattr(self.status, other))
        self.expected = self.by_getattr()
        for _ in range(3):
            self.twin()

    def by_getattr(self):
        return [getattr(self.status, name) for name in self.members]

    def twin(self):
        """The reads in plain Python, as the status check makes them."""
        recorder = self.recorder_class()
        for name in self.members[:-1]:
            if recorder == getattr(self.status, name):
                return None
        return recorder != getattr(self.status, self.members[-1])

    def attempt(self, n):
        import _testcapi

        recorder = self.recorder_class()
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = self.check(recorder, None)
        except BaseException as exc:
            result = exc
        try:
            object()
        except MemoryError:
            _testcapi.remove_mem_hooks()
            return recorder, result, True
        _testcapi.remove_mem_hooks()
        return recorder, result, False

    def judge(self, recorder, result, lost):
        if result is None:
            if recorder.count == len(self.members) and same(recorder.seen, self.expected):
                return None
            return "returned after reading %r, expected %r" % (recorder.seen, self.expected)
        if type(result) is MemoryError:
            return None
        if type(result) is SystemError and str(result) in lost:
            return None
        return "raised %r" % (result,)

    def afterwards(self):
        recorder = self.recorder_class()
        result = self.check(recorder, None)
        if result is not None or not same(recorder.seen, self.expected):
            return "afterwards: %r after reading %r" % (result, recorder.seen)
        self.ns["HTTPStatus"] = self.real
        if self.check(support.NONE_STATUS, None) is not None:
            return "200 afterwards did not return None"
        try:
            self.check(404, {"error": "gone"})
        except getattr(self.exceptions, support.row_for(404).class_name) as exc:
            if exc.args != ("gone",):
                return "404 afterwards: %r" % (exc,)
        except BaseException as exc:
            return "404 afterwards raised %r" % (exc,)
        else:
            return "404 afterwards returned"
        return None

    def forked(self, n, lost):
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = WRONG
            try:
                recorder, result, past_end = self.attempt(n)
                problem = self.judge(recorder, result, lost) or self.afterwards()
                if problem is None:
                    code = PAST_END if past_end else MEMORY if result is not None else NORMAL
                else:
                    os.write(2, ("allocation %d failing: %s\n" % (n, problem)).encode())
            except BaseException:
                os.write(2, traceback.format_exc().encode())
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            return "crashed with signal %d" % os.WTERMSIG(status)
        return os.WEXITSTATUS(status)


def memory_sweep_main(members, limit, construction, change_first):
    faulthandler.enable()
    sweep = Sweep(members, construction, change_first)
    gc.disable()
    lost = support.lost_exceptions_of_plain_code(sweep.twin, limit)
    problems = []
    counts = {"memory_errors": 0, "normal": 0}
    n = 0
    while n < limit and len(problems) < 20:
        verdict = sweep.forked(n, lost)
        if verdict == PAST_END:
            break
        if verdict == NORMAL:
            counts["normal"] += 1
        elif verdict == MEMORY:
            counts["memory_errors"] += 1
        else:
            if not isinstance(verdict, str):
                verdict = "wrong outcome, exit code %d (see stderr)" % verdict
            problems.append("allocation %d failing: %s" % (n, verdict))
        n += 1
    print(json.dumps({"points": n, "problems": problems, **counts}))
