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
