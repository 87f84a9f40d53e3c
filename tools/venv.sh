#!/usr/bin/env bash
# Makes VENV a virtual environment of PYTHON with the package installed by
# pip (with its test extra), as a user would:
#
#   bash tools/venv.sh PYTHON VENV
#
# A venv made with another interpreter, or broken, is made again; the
# package is reinstalled when a source is newer than the last install.  An
# interpreter the package does not support is refused before anything is
# made, so a later run with a good one finds nothing half-made.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

PYTHON=${1:-}
VENV=${2:-.venv}
[[ -n $PYTHON ]] || {
    echo "no supported Python (3.8 to 3.13) found; set PYTHON=/path/to/python3.X" >&2
    exit 1
}
IDENTITY='import sys; print("%d.%d" % sys.version_info[:2], sys.base_prefix)'
if ! wanted=$("$PYTHON" -c "$IDENTITY" 2>/dev/null); then
    echo "PYTHON=$PYTHON does not run" >&2
    exit 1
fi
version=${wanted%% *}
case $version in
3.8 | 3.9 | 3.10 | 3.11 | 3.12 | 3.13) ;;
*)
    echo "PYTHON=$PYTHON is Python $version; velmo supports CPython 3.8 to 3.13" >&2
    exit 1
    ;;
esac

VPY=$VENV/bin/python
if [[ -e $VENV ]] && [[ $("$VPY" -c "$IDENTITY" 2>/dev/null || true) != "$wanted" ]]; then
    echo "== $VENV was made with another interpreter (or is broken): making it again"
    rm -rf "$VENV"
fi
if [[ ! -x $VPY ]]; then
    "$PYTHON" -m venv "$VENV"
    "$VPY" -m pip install --quiet --upgrade pip
fi

STAMP=$VENV/.installed
if [[ ! -e $STAMP ]] ||
    [[ -n $(find src pyproject.toml CMakeLists.txt -newer "$STAMP" -print -quit) ]]; then
    "$VPY" -m pip install --quiet ".[test]"
    touch "$STAMP"
fi
