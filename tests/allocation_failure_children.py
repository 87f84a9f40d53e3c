"""Helpers that sweeps of failing allocations run in their child processes.

What the interpreter itself raises, in plain Python, when one allocation of
an operation fails is asked of it here, operation by operation, so that a
sweep can accept the same from the module where the module does the same.
"""

import enum
from http import HTTPStatus
from typing import Callable, Set, Tuple

import support

Failure = Tuple[str, str]  # the exception's type name and repr(args)


def failure_of(error: BaseException) -> Failure:
    return (type(error).__qualname__, repr(error.args))


def failures_of_plain_code(operation: Callable[[], object], limit: int) -> Set[Failure]:
    """What `operation` raises, other than MemoryError, with each of its
    allocations failing in turn, each in a forked child."""
    operation()
    return {
        (outcome[0], outcome[1])
        for outcome in support.each_failing_allocation(operation, limit)
        if outcome is not None and outcome[0] != "MemoryError"
    }


def read_enumeration_code() -> object:
    """The enumeration module's code, read through its own loader."""
    return enum.__spec__.loader.get_code("enum")


def members_behind_descriptors() -> bool:
    """Whether HTTPStatus keeps its members behind the enumeration module's
    descriptors, whose code the load reads to know it."""
    descriptor_type = getattr(enum, "property", None)
    entry = vars(HTTPStatus).get(support.FALLBACK_ROW.member)
    return descriptor_type is not None and isinstance(entry, descriptor_type)


def failures_of_the_loads_code_read(limit: int) -> Set[Failure]:
    """What the load may raise for a failing allocation while it reads the
    enumeration module's code, as plain Python's same read does: nothing
    where it does not read it."""
    if not members_behind_descriptors():
        return set()
    return failures_of_plain_code(read_enumeration_code, limit)
