"""Build bench/floor/floor.c for the running interpreter and load it.

The module goes to build/bench-floor-X.Y/ and is reused while it is newer
than its source, so the callgrind drivers load what the parent built.
"""

import importlib.util
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
SOURCE = BENCH_DIR / "floor" / "floor.c"
MODULE_NAME = "bench_floor"
FLAGS = ["-O2", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror"]


class FloorUnavailable(Exception):
    """The floor cannot be had; `missing_compiler` tells a normal absence from a fault."""

    def __init__(self, text, missing_compiler=False):
        super().__init__(text)
        self.missing_compiler = missing_compiler


def build_dir():
    return BENCH_DIR.parent / "build" / ("bench-floor-%d.%d" % sys.version_info[:2])


def module_path():
    return build_dir() / (MODULE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))


def compiler_command():
    """The compiler's argv: $CC, else cc."""
    return shlex.split(os.environ.get("CC") or "cc") or ["cc"]


def compiler():
    """compiler_command(), or None when its program is not found."""
    argv = compiler_command()
    return argv if shutil.which(argv[0]) is not None else None


def build():
    """(path of the module, True if compiled now); raises FloorUnavailable."""
    target = module_path()
    if target.exists() and target.stat().st_mtime > SOURCE.stat().st_mtime:
        return target, False
    cc = compiler()
    if cc is None:
        raise FloorUnavailable(
            "no compiler (%s not found)" % compiler_command()[0], missing_compiler=True
        )
    target.parent.mkdir(parents=True, exist_ok=True)
    # Written aside and renamed, so that a concurrent reader never loads half a file.
    fd, partial = tempfile.mkstemp(dir=str(target.parent), prefix=".partial-", suffix=".so")
    os.close(fd)
    include = sysconfig.get_paths()["include"]
    cmd = cc + FLAGS + ["-I" + include, "-o", partial, str(SOURCE)]
    try:
        result = subprocess.run(cmd, capture_output=True, text=True)
        if result.returncode != 0:
            lines = (result.stderr or result.stdout).strip().splitlines()
            raise FloorUnavailable(
                "build failed (%s): %s" % (" ".join(cmd), " / ".join(lines[:4]) or "no output")
            )
        os.replace(partial, str(target))
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return target, True


def load(path):
    spec = importlib.util.spec_from_file_location(MODULE_NAME, str(path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
