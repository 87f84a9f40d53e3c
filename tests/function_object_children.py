"""Child side of tests/test_function_objects.py: the function objects in a
fresh process, before anything else has read or set their attributes."""

import importlib
import json

from support import GET_NAME, MODULE_NAME, RAISE_NAME


def fresh_attributes_main():
    """Prints, for each function as JSON: its __annotations__, the keys of
    its __dict__ and whether vars() gives that same dict."""
    module = importlib.import_module(MODULE_NAME)
    found = []
    for name in (GET_NAME, RAISE_NAME):
        func = getattr(module, name)
        found.append([func.__annotations__, sorted(func.__dict__), vars(func) is func.__dict__])
    print(json.dumps(found))
