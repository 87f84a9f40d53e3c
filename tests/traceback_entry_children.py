"""Child side of tests/test_traceback_entries.py: entries seen in a fresh process.

Each `*_main` function runs in a process of its own and prints what the parent
checks (JSON), or lets the interpreter print an uncaught failure.
"""

import importlib
import importlib.util
import json
import os
import shutil
import sys

import support
import watcher_children


def entries(exc):
    """[code name, line] of each of the module's entries in exc's traceback."""
    return [[name, line] for name, line in support.traceback_entries(exc)]


def failure(call):
    try:
        call()
    except Exception as exc:
        return entries(exc)
    return None


def uncaught_binding_failure_main():
    module = importlib.import_module(support.MODULE_NAME)
    getattr(module, support.RAISE_NAME)(400)


def retried_load_main(tree, exceptions_file):
    """Load from `tree` while it lacks `exceptions`, then again once it has it."""
    # support found the installed build through its parent packages: forget
    # them, so that the tree's are imported.
    assert support.MODULE_NAME not in sys.modules
    for name in [name for name in sys.modules if name.split(".")[0] == "velmo"]:
        del sys.modules[name]
    sys.path.insert(0, tree)
    report = {"load": failure(lambda: importlib.import_module(support.MODULE_NAME))}
    shutil.copy(exceptions_file, os.path.join(tree, "velmo/__internal/connectors/exceptions.py"))
    importlib.invalidate_caches()
    module = importlib.import_module(support.MODULE_NAME)
    report["origin"] = module.__file__
    get = getattr(module, support.GET_NAME)
    raise_ = getattr(module, support.RAISE_NAME)
    report["get"] = [failure(lambda: get()), failure(lambda: get()), failure(lambda: get(None))]
    report["raise"] = [failure(lambda: raise_(1)), failure(lambda: raise_(400, None))]
    print(json.dumps(report))


def _load(module_spec):
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def failed_load_sweep_main(folder_root, library, init_qualname):
    """Each attempt fails one allocation of the exec step of a fresh copy of
    `library`, then loads that copy again and makes both functions fail at
    their `def` lines; prints every attempt's entries."""
    import _testcapi
    import http  # noqa: F401 (so the load's imports are cheap)

    import velmo.__internal.connectors.exceptions  # noqa: F401

    # From 3.12 each loaded copy takes one of the interpreter's few dict
    # watchers: they are given back after each attempt, when the copy is
    # done with.
    free_dict_watchers = watcher_children.free_watcher_ids("dict")
    attempts, clean_loads, past_the_body = [], 0, False
    for attempt in range(4000):
        start = attempt // 2
        folder = os.path.join(folder_root, str(attempt))
        os.mkdir(folder)
        path = shutil.copy(library, folder)
        module_spec = importlib.util.spec_from_file_location(support.MODULE_NAME, path)
        module = importlib.util.module_from_spec(module_spec)
        try:
            _testcapi.set_nomemory(start, start + 1)
            module_spec.loader.exec_module(module)
            load_entries = None
        except Exception as exc:
            load_entries = entries(exc)
        finally:
            _testcapi.remove_mem_hooks()
        if load_entries is not None:
            module = _load(module_spec)
        os.remove(path)
        attempts.append(
            {
                "load": load_entries,
                "get": failure(getattr(module, support.GET_NAME)),
                "raise": failure(getattr(module, support.RAISE_NAME)),
            }
        )
        watcher_children.give_back_any("dict", free_dict_watchers)
        # Once the one failing allocation lies past the load, every load succeeds.
        clean_loads = clean_loads + 1 if load_entries is None else 0
        past_the_body = past_the_body or load_entries == [[init_qualname, support.RAISE_DEF_LINE]]
        if attempt % 2 == 1 and (past_the_body or clean_loads >= 60):
            break  # after both tries at a start
    print(json.dumps(attempts))
