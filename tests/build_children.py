"""Child code of test_builds (run in a fresh interpreter, with the tests
directory on sys.path)."""

import importlib
import sys

from support import MODULE_NAME


def import_damaged_main(library):
    """Imports the module from PYTHONPATH's damaged copy; says how that ended."""
    try:
        importlib.import_module(MODULE_NAME)
    except ImportError as error:
        print("ImportError", error.path == library)
    else:
        print("imported from", sys.modules[MODULE_NAME].__file__)
