"""Child-process halves of test_call_slot_soundness.

Each `*_main` function runs in a fresh interpreter (the test starts it with
`sys.path.insert(0, tests_dir); import call_slot_children; ...`), since it
changes what the whole process sees: the function type's attributes, the
collector's thresholds and callbacks, or the allocator.  It prints one line
"RESULT <json>" and returns; a crash shows as the child's exit status.
"""

import contextlib
import copy
import copyreg
import gc
import json
import sys

from velmo.__internal.connectors import errors

GET = getattr(errors, "__get_error_messages")
CHECK = getattr(errors, "__raise_request_errors_if_present")
FUNCTION_TYPE = type(GET)


def report(**values):
    print("RESULT " + json.dumps(values), flush=True)


def instances_of_the_function_type():
    return [obj for obj in gc.get_objects() if type(obj) is FUNCTION_TYPE]


# --- routes to memory of the function type ------------------------------------


def _object_new(cls, *args, **kwargs):
    return object.__new__(cls)


def _tamper(**attributes):
    """Sets on the function type whatever it lets be set (up to 3.9 its
    attributes stay settable); an immutable type refuses, which is fine."""
    for name, value in attributes.items():
        with contextlib.suppress(TypeError):
            setattr(FUNCTION_TYPE, name, value)


def _same_layout_object():
    """An object of a Python class whose instances are as large as the
    function type's, for a __class__ assignment."""
    pointer = 8 if sys.maxsize > 2**32 else 4
    extra = (FUNCTION_TYPE.__basicsize__ - object.__basicsize__) // pointer
    cls = type("SameSize", (), {"__slots__": tuple("s%d" % i for i in range(extra))})
    return cls()


def _route_call():
    return FUNCTION_TYPE()


def _route_object_new():
    return object.__new__(FUNCTION_TYPE)


def _route_new_given_to_the_type():
    _tamper(__new__=_object_new)
    return FUNCTION_TYPE()


def _route_new_given_then_called():
    _tamper(__new__=_object_new)
    return FUNCTION_TYPE.__new__(FUNCTION_TYPE)


def _route_reconstructor():
    _tamper(__new__=_object_new)
    return copyreg._reconstructor(FUNCTION_TYPE, object, None)


def _route_newobj():
    _tamper(__new__=_object_new)
    return copyreg.__newobj__(FUNCTION_TYPE)


def _route_copy_by_reduce():
    _tamper(__new__=_object_new, __reduce__=object.__reduce__)
    return copy.copy(GET)


def _route_deepcopy_by_reduce_ex():
    _tamper(__new__=_object_new, __reduce_ex__=object.__reduce_ex__, __reduce__=object.__reduce__)
    return copy.deepcopy(CHECK)


def _route_class_assignment():
    obj = _same_layout_object()
    obj.__class__ = FUNCTION_TYPE
    return obj


def _route_subclass():
    sub = type("Sub", (FUNCTION_TYPE,), {})
    return sub()


ROUTES = {
    "call": _route_call,
    "object.__new__": _route_object_new,
    "__new__ given to the type": _route_new_given_to_the_type,
    "__new__ given, then called": _route_new_given_then_called,
    "copyreg._reconstructor": _route_reconstructor,
    "copyreg.__newobj__": _route_newobj,
    "copy by __reduce__": _route_copy_by_reduce,
    "deepcopy by __reduce_ex__": _route_deepcopy_by_reduce_ex,
    "__class__ assignment": _route_class_assignment,
    "subclass": _route_subclass,
}


def foreign_instance_main(route):
    """Tries one route; reports how it ended and which instances exist."""
    own = (GET, CHECK)
    try:
        made = ROUTES[route]()
    except TypeError as exc:
        made = None
        refused = str(exc)
    else:
        refused = None
    found = instances_of_the_function_type()
    report(
        refused=refused,
        made_own=any(made is function for function in own),
        instances=len(found),
        all_own=all(any(obj is function for function in own) for obj in found),
    )


# --- the call slot's names tuple under collections --------------------------------

# Keyword dicts whose copy fails; past the free lists' sizes where long, so
# that making the names tuple is a real allocation.
_PADDING = [("k%02d" % i, i) for i in range(24)]


def _second_key_no_text():
    return {"response_data": {}, 1: 2}


def _last_of_many_keys_no_text():
    kw = dict(_PADDING)
    kw["response_data"] = {}
    kw[1] = 2
    return kw


def _first_key_no_text():
    kw = {1: 2}
    kw.update(_PADDING)
    return kw


KEYWORD_DICTS = {
    "first key no text": _first_key_no_text,
    "second key no text": _second_key_no_text,
    "last of many keys no text": _last_of_many_keys_no_text,
}


class _Collections:
    """A gc callback that, at every collection, reads every item of every
    tuple the collector tracks in its youngest generation: a tuple with an
    empty slot crashes it."""

    def __init__(self):
        self.in_call = False
        self.during_call = 0

    def __call__(self, phase, info):
        if phase != "start":
            return
        if self.in_call:
            self.during_call += 1
        for obj in gc.get_objects(0):
            if type(obj) is tuple:
                for item in obj:
                    id(item)


class _Kept:
    """Tracked by the collector, made with no free list."""


class _SizeChanger:
    """Garbage in a cycle whose finalizer grows the keyword dict and leaves
    the next such cycle behind, so that every collection changes its size;
    the objects it keeps leave the collector's count high enough that the
    next allocation collects again."""

    kw = None
    kept = []
    pending = 0

    def __init__(self):
        _SizeChanger.pending += 1
        self.cycle = self

    def __del__(self):
        _SizeChanger.pending -= 1
        kw = _SizeChanger.kw
        if kw is not None:
            kw["pad%d" % len(kw)] = 0
            for _ in range(4):
                _SizeChanger.kept.append(_Kept())
            _SizeChanger()

    @staticmethod
    def seed():
        # No collection while it is made: one then would find it still
        # referenced and move it out of the youngest generation.
        gc.disable()
        try:
            _SizeChanger()
        finally:
            gc.enable()


def half_built_names_main(case, rounds=60):
    """Fails the call slot's copy many times, inside an `except` block (so
    the exception is made at once, an allocation), while every collection
    reads every young tuple."""
    hook = _Collections()
    seen = set()
    changing = case == "dict changed at every try"
    kw = {} if changing else KEYWORD_DICTS[case]()
    gc.collect()
    gc.callbacks.append(hook)
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(rounds):
            if changing:
                _SizeChanger.kw = None
                kw.clear()
                kw.update(_PADDING)
                kw["response_data"] = {}
                del _SizeChanger.kept[:]
                _SizeChanger.kw = kw
                if _SizeChanger.pending == 0:
                    _SizeChanger.seed()
            try:
                raise LookupError("being handled")
            except LookupError:
                hook.in_call = True
                try:
                    GET.__call__(**kw)
                except (TypeError, RuntimeError) as exc:
                    seen.add("%s: %s" % (type(exc).__name__, exc))
                else:
                    seen.add("no error")
                finally:
                    hook.in_call = False
    finally:
        _SizeChanger.kw = None
        del _SizeChanger.kept[:]
        gc.set_threshold(*threshold)
        gc.callbacks.remove(hook)
    gc.collect()
    report(seen=sorted(seen), collections_during_calls=hook.during_call)


# --- references under failing allocations --------------------------------------------


def _failing_allocation_calls():
    """(description, call, values whose counts must not change) for each call
    the loop fails allocations of."""
    body = {"error": object()}
    other = object()
    return [
        ("binds", lambda: GET.__call__(**{"response_data": body}), [body]),
        (
            "binds, two keywords",
            lambda: CHECK.__call__(**{"response_data": body, "status_code": 200}),
            [body],
        ),
        (
            "binding fails after the copy",
            lambda: GET.__call__(**{"response_data": body, "x": other}),
            [body, other],
        ),
        (
            "copy fails at the last key",
            lambda: GET.__call__(**{"response_data": body, "x": other, 1: 2}),
            [body, other],
        ),
    ]


def failing_allocations_main(limit=40):
    """Fails each allocation of each call in turn (the n-th from the call
    on); reports every call whose values gained or lost references."""
    import _testcapi

    changed = []
    failures = 0
    for description, call, values in _failing_allocation_calls():
        call_and_forget(call)
        before = [sys.getrefcount(value) for value in values]
        for n in range(limit):
            _testcapi.set_nomemory(n, n + 1)
            try:
                call()
            except MemoryError:
                failures += 1
            except TypeError:
                pass
            finally:
                _testcapi.remove_mem_hooks()
        after = [sys.getrefcount(value) for value in values]
        if after != before:
            changed.append([description, before, after])
    report(changed=changed, memory_errors=failures)


def call_and_forget(call):
    with contextlib.suppress(TypeError):
        call()
