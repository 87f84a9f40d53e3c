"""Child side of tests/test_get_error_messages.py's bodies changed while walked.

Each case builds a body whose messages, keys or hashes change the body (or
what the walk holds of it) in the middle of the extraction, and reuse the
freed memory at once, so that anything still read through it shows.  The
child (`walk_main`) prints the outcome, then "end" once the body is gone and
collected; a fault takes down only the child.
"""

import gc
import importlib

import support

CASES = {}


def case(function):
    CASES[function.__name__.replace("_", "-")] = function
    return function


def churn():
    # Reuse freed memory, so that anything still read through it shows.
    return support.churn(2000)


@case
def replace_current_value():
    class M:
        def __add__(self, other):
            body["k"] = ["X"]
            churn()
            return "m" + other

    body = {"k": [M(), "".join(["B", "b"])], "z": ["Z"]}
    return body


@case
def delete_current_key():
    class M:
        def __add__(self, other):
            del body["k1"]
            churn()
            return "m" + other

    class Seen:
        def __add__(self, other):
            print("second message seen")
            return "s" + other

    body = {"".join(["k", "1"]): [M(), Seen()], "z": ["Z"]}
    return body


@case
def clear_current_list():
    class M:
        def __add__(self, other):
            body["k"].clear()
            churn()
            return "m" + other

    body = {"k": [M(), "".join(["B", "b"])], "z": ["Z"]}
    return body


@case
def grow_current_list():
    class M:
        def __add__(self, other):
            body["k"].append("X")
            return "m" + other

    body = {"k": [M(), "B"]}
    return body


@case
def replace_current_iterator():
    class M:
        def __add__(self, other):
            body["k"] = []
            churn()
            return "m" + other

    body = {"k": (m for m in [M(), "B"]), "z": ["Z"]}
    return body


@case
def swap_other_key_same_count():
    class M:
        def __add__(self, other):
            del body["gone"]
            body["new"] = ["N"]
            churn()
            return "m" + other

    body = {"k": [M()], "gone": ["G"]}
    return body


@case
def replace_other_value():
    class M:
        def __add__(self, other):
            body["z"] = ["Y"]
            return "m" + other

    body = {"k": [M()], "z": ["Z"]}
    return body


@case
def key_hash_deletes_itself():
    class K:
        armed = False

        def __hash__(self):
            if K.armed:
                K.armed = False
                del body[self]
                churn()
            return 12345

        def __repr__(self):
            return "K"

    body = {K(): ["A"]}
    K.armed = True
    return body


@case
def key_eq_clears_body_during_membership():
    class K:
        def __hash__(self):
            return hash("error")

        def __eq__(self, other):
            body.clear()
            churn()
            return False

    body = {K(): ["A"], "b": ["B"]}
    return body


@case
def colliding_key_eq_replaces_value_during_subscription():
    class K:
        armed = False

        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 777

        def __eq__(self, other):
            if K.armed:
                K.armed = False
                body[other] = ["R"]  # drops the value the lookup is heading for
                churn()
            return self is other

    body = {K("first"): ["A"], K("second"): ["B"]}
    K.armed = True
    return body


@case
def dict_subclass_body_shrinks():
    class D(dict):
        pass

    class M:
        def __add__(self, other):
            del body["z"]
            churn()
            return "m" + other

    body = D(k=[M()], z=["Z"])
    return body


@case
def keys_list_emptied():
    class B:
        def __init__(self):
            self.key_list = ["".join(["k", "1"]), "z"]

        def __contains__(self, key):
            return False

        def __getitem__(self, key):
            return {"k1": [M()], "z": ["Z"]}[key]

        def keys(self):
            return self.key_list

    class M:
        def __add__(self, other):
            body.key_list.clear()
            body.key_list = None
            churn()
            return "m" + other

    body = B()
    return body


def walk_main(case_name):
    get = getattr(importlib.import_module(support.MODULE_NAME), support.GET_NAME)
    body = CASES[case_name]()
    try:
        result = get(body)
    except BaseException as exc:
        lines = [line for _, line in support.short_entries(exc)]
        print("raised", type(exc).__name__, repr(exc.args), lines)
        del exc
    else:
        print("result", repr(result))
        del result
    del body
    gc.collect()
    churn()
    print("end")
