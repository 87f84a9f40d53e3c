"""Child processes of test_member_descriptor_trust: code run before the module is first used.

Each *_main function runs in a fresh interpreter (test_member_descriptor_trust
imports this file there) and prints one line of JSON.
"""

import enum
import json
import types
from http import HTTPStatus

import support

# The last row's member, whose descriptor the children change.
LAST_MEMBER = support.FALLBACK_ROW.member

# The replacement __get__: it answers from ANSWERS where that has an entry
# for the descriptor's member name, else as the real one does.
REPLACEMENT_SOURCE = """
def __get__(self, instance, ownerclass=None):
    if instance is None and self.name in ANSWERS:
        return ANSWERS[self.name]
    return ORIGINAL(self, instance, ownerclass)
"""


def compiled_as_enum(namespace):
    """The replacement compiled under the enumeration module's file name."""
    exec(compile(REPLACEMENT_SOURCE, enum.__file__, "exec"), namespace)
    return namespace["__get__"]


def renamed_to_enum(namespace):
    """The replacement compiled elsewhere, its code then given that file name."""
    exec(compile(REPLACEMENT_SOURCE, "<replacement>", "exec"), namespace)
    code = namespace["__get__"].__code__.replace(co_filename=enum.__file__)
    return types.FunctionType(code, namespace, "__get__", (None,))


REPLACEMENTS = {"compiled as enum's": compiled_as_enum, "renamed to enum's file": renamed_to_enum}


class WithoutGetCode:
    """A loader that cannot give code."""


class GivesNoCode:
    def get_code(self, name):
        return None


class Failing:
    def __init__(self, error):
        self.error = error

    def get_code(self, name):
        raise self.error("no code for %s here" % name)


LOADERS = {
    "as loaded": lambda: None,
    "without get_code": WithoutGetCode,
    "get_code gives None": GivesNoCode,
    "get_code raises ImportError": lambda: Failing(ImportError),
    "get_code raises OSError": lambda: Failing(OSError),
}


def outcome(function, *args):
    try:
        return ["returned", repr(function(*args))]
    except Exception as error:
        return ["raised", type(error).__name__, [repr(arg) for arg in error.args]]


def replaced_getter_main(replacement, loader):
    """enum.property.__get__ replaced before the module's first read; its answer
    then changes where nothing the module can see changes."""
    entry = vars(HTTPStatus).get(LAST_MEMBER)
    if not isinstance(entry, getattr(enum, "property", ())):
        print(json.dumps({"skip": type(entry).__qualname__}))
        return
    answers = {}
    original = vars(enum.property)["__get__"]
    get = REPLACEMENTS[replacement]({"ANSWERS": answers, "ORIGINAL": original})
    enum.property.__get__ = get
    stand_in = LOADERS[loader]()
    if stand_in is not None:
        enum.__spec__.loader = stand_in

    from conftest import load_reference
    from velmo.__internal.connectors import errors

    check = getattr(errors, "__raise_request_errors_if_present")
    twin = getattr(load_reference("replaced_getter_twin"), "__raise_request_errors_if_present")
    calls = [(support.NONE_STATUS, None), (404, {"error": "gone"})]
    for _ in range(3):  # warm: the reads may be kept from here on
        before = [outcome(check, *args) for args in calls]
    answers[LAST_MEMBER] = HTTPStatus(404)
    print(
        json.dumps(
            {
                "before": before,
                "module": [outcome(check, *args) for args in calls],
                "twin": [outcome(twin, *args) for args in calls],
            }
        )
    )


# --- errors of the lookups made to learn the getter's code --------------------

ERRORS = {
    "KeyboardInterrupt": KeyboardInterrupt,
    "MemoryError": MemoryError,
    "RecursionError": RecursionError,
}


class RaisingOnce:
    """Raises `error` from the first use of `name`, then gives `value`'s."""

    def __init__(self, value, name, error, uses):
        self.value = value
        self.name = name
        self.error = error
        self.uses = uses

    def __getattr__(self, name):
        found = getattr(self.value, name)
        if name != self.name:
            return found
        self.uses.append(name)
        if len(self.uses) > 1:
            return found

        def raising(*args, **kwargs):
            raise self.error("raised by %s" % name)

        # An attribute read raises at once; a method raises when called.
        if not callable(found):
            raise self.error("raised by %s" % name)
        return raising


def loader_raising(error, uses):
    enum.__spec__.loader = RaisingOnce(enum.__spec__.loader, "get_code", error, uses)


def spec_raising(error, uses):
    enum.__spec__ = RaisingOnce(enum.__spec__, "loader", error, uses)


LOOKUPS = {"the loader's get_code": loader_raising, "the spec's loader": spec_raising}


def module_entry_lines(exc):
    from conftest import INIT_QUALNAME, SOURCE_PATH, traceback_entries

    return [line for name, line in traceback_entries(exc, SOURCE_PATH) if name == INIT_QUALNAME]


def lookup_error_goes_out_main(lookup, error_name):
    """One lookup made to learn what the getter's code is raises `error_name`
    once; reports where it came out, and how the module then compares with
    its twin."""
    entry = vars(HTTPStatus).get(LAST_MEMBER)
    if not isinstance(entry, getattr(enum, "property", ())):
        print(json.dumps({"skip": type(entry).__qualname__}))
        return
    error = ERRORS[error_name]
    uses = []
    LOOKUPS[lookup](error, uses)
    escaped = []
    import importlib

    from conftest import load_reference

    name = "velmo.__internal.connectors.errors"
    calls = [
        (support.NONE_STATUS, None),
        (404, {"error": "gone"}),
        (support.ROW_STATUSES[-1], None),
    ]
    try:
        module = importlib.import_module(name)
    except error as exc:
        escaped.append(["import", type(exc).__name__, module_entry_lines(exc)])
        module = importlib.import_module(name)  # the error was raised once
    check = getattr(module, "__raise_request_errors_if_present")
    by_module = []
    for _ in range(3):
        for args in calls:
            try:
                by_module.append(outcome(check, *args))
            except error as exc:
                escaped.append(["call", type(exc).__name__, []])
    twin = getattr(load_reference("lookup_error_twin"), "__raise_request_errors_if_present")
    by_twin = [outcome(twin, *args) for _ in range(3) for args in calls]
    print(json.dumps({"uses": len(uses), "escaped": escaped, "module": by_module, "twin": by_twin}))
