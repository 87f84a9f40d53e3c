#!/usr/bin/env bash
# usage: bash tools/venv.sh PYTHON [VENV]
#
# Makes VENV (default .venv) a virtual environment of PYTHON with the
# package installed by pip (with its test extra), as a user would.
# A venv made with another interpreter, or broken, is made again; the
# package is reinstalled when a source is newer than the last install.  An
# interpreter the package does not support is refused before anything is
# made, so a later run with a good one finds nothing half-made.
set -euo pipefail
# -h or --help: this comment, from its usage line on, and nothing run.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
    exit 0
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

PYTHON=${1:-}
VENV=${2:-.venv}
if [[ -z $PYTHON ]]; then
    # Make passes what tools/pythons.sh printed: nothing, when it found none
    # or was asked for a version it did not find (it said why above).
    if found=$(bash tools/pythons.sh --list 2>/dev/null | cut -d' ' -f1 | tr '\n' ' ') &&
        [[ -n $found ]]; then
        echo "PYTHON is empty: no interpreter given; supported ones found: ${found% }" \
            "('bash tools/pythons.sh --version 3.X' prints one's path)" >&2
    else
        echo "no CPython 3.8 to 3.13 found; set PYTHON=/path/to/python3.X (or PyPy's pypy3)" >&2
    fi
    exit 1
fi
IDENTITY='import platform, sys; print("%d.%d" % sys.version_info[:2], sys.base_prefix, platform.python_implementation() + "-" + platform.python_version())'
if ! wanted=$("$PYTHON" -c "$IDENTITY" 2>/dev/null); then
    if [[ ${PYTHON##*/} =~ ^python(3\.[0-9]+)$ ]]; then
        hint="'bash tools/pythons.sh --version ${BASH_REMATCH[1]}' prints one that does"
    else
        hint="'bash tools/pythons.sh --list' shows the supported ones found"
    fi
    echo "PYTHON=$PYTHON does not run; $hint" >&2
    exit 1
fi
version=${wanted%% *}
release=${wanted##* }
wanted=${wanted% *}
case $release in
CPython-3.8.* | CPython-3.9.* | CPython-3.10.* | CPython-3.11.* | CPython-3.12.* | CPython-3.13.*) ;;
# PyPy gets the pure-Python build (pyproject.toml chooses it); the package
# needs Python 3.8 or newer there too.
PyPy-3.[89].* | PyPy-3.[1-9][0-9].*) ;;
*)
    echo "PYTHON=$PYTHON is ${release%%-*} $version; the make targets take CPython 3.8 to 3.13" \
        "and PyPy 3.8 or newer (PyPy gets the pure-Python build)" >&2
    exit 1
    ;;
esac

VPY=$VENV/bin/python
CURRENT='import sys; print("%d.%d" % sys.version_info[:2], sys.base_prefix)'
if [[ -e $VENV ]] && [[ $("$VPY" -c "$CURRENT" 2>/dev/null || true) != "$wanted" ]]; then
    echo "== $VENV was made with another interpreter (or is broken): making it again"
    rm -rf "$VENV"
fi
if [[ ! -x $VPY ]]; then
    # The venv's own pip, as a user's new venv has it: what works here
    # works by hand (3.8's is pip 23.0).
    echo "== making $VENV with $PYTHON (${release/-/ })"
    "$PYTHON" -m venv "$VENV"
fi

# VELMO_NO_EXTENSIONS=1 asks the build backend for the pure-Python build
# (pyproject.toml chooses it by itself on other interpreters); the stamp
# records which was asked for, so that a change of mind reinstalls.
STAMP=$VENV/.installed
asked="VELMO_NO_EXTENSIONS=${VELMO_NO_EXTENSIONS:-}"
if [[ ! -e $STAMP ]] || [[ $(cat "$STAMP") != "$asked" ]] ||
    [[ -n $(find src pyproject.toml CMakeLists.txt -newer "$STAMP" -print -quit) ]]; then
    # The build tree is kept (build/<wheel tag>/), so that the next install
    # after a change compiles less; a plain pip install keeps none.  The
    # project's own builds turn warnings into errors; a user's pip install
    # does not.
    echo "== building velmo and installing it with its test extra into $VENV (pip)"
    "$VPY" -m pip install --quiet --disable-pip-version-check ".[test]" \
        "--config-settings=build-dir=build/{wheel_tag}" \
        "--config-settings=cmake.define.VELMO_WERROR=ON"
    echo "$asked" >"$STAMP"
fi
